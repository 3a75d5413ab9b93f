/*
 * Removes the data folder when the configuration's fourth version number is 0 and leaves a text
 * log of the run. The steps append to one string member, which Run writes to the file at the end.
 */
#include "service/UserDataUpgrade.h"

#include <boost/filesystem.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/WeakLog.h"
#include "vd/db/veltoconf.h"

namespace fs = boost::filesystem;

std::string CUserDataUpgrade::GetLogPath() { return GetAppDataPath("velto") + "/service.log/upgrade.5_4_4.log"; }

bool CUserDataUpgrade::Run(const std::string&) {
    m_strLog += "User data upgrade start!";
    m_strLog += "\n";
    const ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
    const bool bUpgraded = UpgradeUserData(settings.UserDataPath, settings.Version[3]);
    m_strLog += "User data upgrade finished!";
    m_strLog += "\n";
    if (!bUpgraded) return true;

    const std::string strLogPath = GetLogPath();
    boost::system::error_code ec;
    // An earlier run's log goes first; with the error code, a failed check or removal doesn't
    // throw.
    if (fs::exists(strLogPath, ec)) fs::remove(strLogPath, ec);
    CWeakLog log;
    log.Open(strLogPath);
    log.Write(m_strLog);
    log.Close();
    return true;
}

bool CUserDataUpgrade::UpgradeUserData(const std::string& strDataPath, int nVersion) {
    if (nVersion != 0) return false;
    RemovePath(strDataPath);
    return true;
}

void CUserDataUpgrade::RemovePath(const std::string& strPath) {
    if (!fs::exists(strPath)) return;
    boost::system::error_code ec;
    // Doesn't throw on failure, so Run still gets to write the log with the reason in it.
    fs::remove_all(strPath, ec);
    if (ec) m_strLog += "Remove " + strPath + " failed, " + ec.message();
}
