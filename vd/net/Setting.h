// Small named values that outlive a restart: GobalSetting.db of the data folder and UserSetting.db
// of the logged-in user, both one key-value table. Header only, so the command-line client can
// keep its own GobalSetting.db without the drive's library.
//
// Keys the service stores (all in CGobalSetting): "G_ProductName" (the name the desktop shortcut
// carries), "Login_InternalUrl" (the web URL of the last login), "CachePath_<file id>" (the local
// path of a server file's cached copy). An absent key and an empty value read alike.
#pragma once

#include <string>

#include <glog/logging.h>
#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>

#include "base/DB/KeyValueDb.h"

namespace psdk {

// Reads and writes of a store that was never opened are dropped with an error line, where the
// key-value table would end the process.
template <typename Derived>
class CSettingDb : public pbase::CKeyValueDb {
public:
    // The process's one object of the kind, created on first use without a lock and never freed;
    // unusable until Open has run.
    static Derived* Instance() {
        static Derived* p = new Derived();
        return p;
    }

    template <typename T>
    T GetValue(const std::string& strKey) {
        if (!IsOpen() && !m_bOpenFailed) {
            LOG(ERROR) << "Setting " << strKey << " read before the settings were opened";
            return boost::lexical_cast<T>(std::string());
        }
        return pbase::CKeyValueDb::GetValue<T>(strKey);
    }

    template <typename T>
    void SetValue(const std::string& strKey, const T& value) {
        if (!IsOpen() && !m_bOpenFailed) {
            LOG(ERROR) << "Setting " << strKey << " written before the settings were opened";
            return;
        }
        pbase::CKeyValueDb::SetValue<T>(strKey, value);
    }

    // Opens the file, closing first a store open on another one (a login of another user);
    // a store open on this file stays as it is.
    void OpenFile(const std::string& strPath) {
        if (IsOpen()) {
            if (GetDbPath() == boost::filesystem::path(strPath).generic_string()) return;
            sqlite3_close_v2(m_dbSql);
            m_dbSql = nullptr;
        }
        pbase::CKeyValueDb::Open(strPath);
    }

    // Closes the store: a close at the end of a run leaves no log behind for the next run to
    // take for a crash and check in full.
    void Close() { CloseConnection(); }
};

class CGobalSetting : public CSettingDb<CGobalSetting> {};

class CUserSetting : public CSettingDb<CUserSetting> {};

}  // namespace psdk
