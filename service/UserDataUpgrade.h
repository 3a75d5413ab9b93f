// The user-data upgrade of start-up: a configuration of a release whose data folder this client
// can't use has that folder removed, and what was done is written to a small log.
#pragma once

#include <string>

#include "base/Common/Singleton.h"

class CUserDataUpgrade {
public:
    // Reads the version and data folder from the configuration and upgrades; writes the upgrade
    // log ("upgrade.5_4_4.log" in the log folder) only when an upgrade ran. Always true.
    bool Run(const std::string& strConfigPath);
    // Version number 0 (the fourth of the configuration's version): removes the data folder and
    // returns true, whether or not the removal worked. Otherwise false and nothing is touched.
    bool UpgradeUserData(const std::string& strDataPath, int nVersion);
    // Removes the path with everything below it when it exists; a failure goes into the log text.
    void RemovePath(const std::string& strPath);

    // The log text collected so far.
    const std::string& GetLogText() const { return m_strLog; }
    // Where Run writes the upgrade log.
    static std::string GetLogPath();

private:
    std::string m_strLog;
};

using SCUserDataUpgrade = CSingleton<CUserDataUpgrade>;
