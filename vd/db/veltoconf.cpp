/*
 * Holds the client's settings in one record in memory and mirrors it to a JSON file. Load fills
 * the record key by key, repairs an absent data path and an outdated version, and writes the file
 * back if it had to. SetSettings replaces the record and saves it, GetSettings hands out a copy.
 * One mutex guards the record and the remembered path. Save expects it to be held already, and
 * since it is not recursive, no method may call a locking one while holding it.
 */
#include "vd/db/veltoconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/JsonParse.h"
#include "base/Vendor/md5.h"

namespace {

using json = nlohmann::json;

// Load compares the file's version with this and stamps it into the file when they differ, so
// raising it rewrites the configuration at the next start.
const int32_t kClientVersion[4] = {5, 4, 4, 1};

// 32-bit values accept any number or a boolean; a fraction is cut off.
int32_t ReadInt32(const json& v) {
    if (v.is_boolean()) {
        return v.get<bool>() ? 1 : 0;
    }
    if (!v.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
    return v.get<int32_t>();
}

// 64-bit values accept numbers only.
int64_t ReadInt64(const json& v) {
    if (!v.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
    return v.get<int64_t>();
}

// The whole file; false when it cannot be opened or read (a folder, no permission, an I/O error).
bool ReadWholeFile(const std::string& strPath, std::string& strText) {
    int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    strText.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; the same read is tried again.
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return false;
        }
        // Zero bytes mean the end of the file, so an empty file succeeds with empty text.
        if (n == 0) {
            break;
        }
        strText.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool WriteAll(int fd, const std::string& strText) {
    size_t nDone = 0;
    while (nDone < strText.size()) {
        ssize_t n = ::write(fd, strText.data() + nDone, strText.size() - nDone);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may take only part of the text, so the next round goes on behind the bytes already
        // written.
        nDone += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SyncMode TextToSyncMode(const std::string& strText) {
    if (strText == "FileMeta") {
        return SyncMode_FileMeta;
    }
    if (strText == "Intelligent") {
        return SyncMode_Intelligent;
    }
    if (strText == "All") {
        return SyncMode_All;
    }
    return SyncMode_FileMeta;
}

std::string SyncModeToText(int32_t nMode) {
    switch (nMode) {
        case SyncMode_Intelligent:
            return "Intelligent";
        case SyncMode_All:
            return "All";
        default:
            return "FileMeta";
    }
}

std::string GetClientVersionText() {
    char sz[64];
    snprintf(sz, sizeof sz, "%d.%d.%d.%d", kClientVersion[0], kClientVersion[1], kClientVersion[2], kClientVersion[3]);
    return sz;
}

CServiceConfig* CServiceConfig::Instance() {
    static CServiceConfig* s_pConfig = new CServiceConfig();
    return s_pConfig;
}

bool CServiceConfig::Load(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    boost::system::error_code ec;
    if (!boost::filesystem::exists(strPath, ec)) {
        LOG(FATAL) << strPath << " not exist!";
    }
    m_strConfigPath = strPath;

    // Stays false when the file could not be read, which keeps both Save calls below from running.
    bool bRead = false;
    std::string strText;
    if (!ReadWholeFile(strPath, strText)) {
        LOG(ERROR) << strPath << " open error!";
    } else {
        json j = pbase::ParseJson(strText);
        if (j.contains("Version")) {
            std::vector<int32_t> vecVersion;
            for (const json& v : j.at("Version")) {
                vecVersion.push_back(ReadInt32(v));
            }
            if (vecVersion.size() == 4) {
                for (size_t i = 0; i < 4; ++i) {
                    m_settings.Version[i] = vecVersion[i];
                }
            }
        }
        // Optional: without the key the path already in memory stays.
        if (j.contains("UserDataPath")) {
            m_settings.UserDataPath = j.at("UserDataPath").get<std::string>();
        }
        // From here on at() makes the keys required, apart from ServerHosts; a missing one throws
        // out of Load, and the lock is released on the way.
        m_settings.MaxCacheSize = ReadInt64(j.at("MaxCacheSize"));
        m_settings.ShareSyncMode = TextToSyncMode(j.at("ShareSyncMode").get<std::string>());
        m_settings.MySyncMode = TextToSyncMode(j.at("MySyncMode").get<std::string>());
        m_settings.UploadSpeed = ReadInt64(j.at("UploadSpeed"));
        m_settings.DownloadSpeed = ReadInt64(j.at("DownloadSpeed"));
        const json& mountName = j.at("ShareMountName");
        // Null is allowed here and keeps the name in memory; if that is empty too, the default
        // below applies. "0" is not empty and stays.
        if (!mountName.is_null()) {
            m_settings.ShareMountName = mountName.get<std::string>();
        }
        if (m_settings.ShareMountName.empty()) {
            m_settings.ShareMountName = "Y:\\";
        }
        m_settings.MinLogLevel = ReadInt32(j.at("MinLogLevel"));
        m_settings.AutoRun = ReadInt32(j.at("AutoRun")) != 0;
        // Emptied first, so that a Reload replaces the hosts rather than adding them a second
        // time.
        m_settings.ServerHosts.clear();
        const auto itHosts = j.find("ServerHosts");
        if (itHosts != j.end() && itHosts->is_array()) {
            for (const json& h : *itHosts) {
                // Entries that are not text, or are empty, are skipped without failing the load.
                if (h.is_string() && !h.get<std::string>().empty()) m_settings.ServerHosts.push_back(h.get<std::string>());
            }
        }
        bRead = true;
    }

    // A path whose folder is not there counts as missing too. The replacement is only recorded
    // here; the folder itself is not created.
    if (bRead && (m_settings.UserDataPath.empty() || !boost::filesystem::exists(m_settings.UserDataPath, ec))) {
        m_settings.UserDataPath = GetMaxFreeDrive() + "veltodata";
        Save();
    }
    bool bVersionOk = true;
    for (size_t i = 0; i < 4; ++i) {
        bVersionOk = bVersionOk && m_settings.Version[i] == kClientVersion[i];
    }
    if (!bVersionOk) {
        for (size_t i = 0; i < 4; ++i) {
            m_settings.Version[i] = kClientVersion[i];
        }
        // A file that could not be read is never replaced by the settings held in memory.
        if (bRead) {
            Save();
        }
    }
    return true;
}

bool CServiceConfig::Reload() {
    // GetConfigPath releases the mutex before Load takes it; holding it across the call would
    // deadlock.
    std::string strPath = GetConfigPath();
    return Load(strPath);
}

ServiceSettings CServiceConfig::GetSettings() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

void CServiceConfig::SetSettings(const ServiceSettings& settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces UserDir and ServerHosts as well, so a caller changing one setting should start from
    // a copy made by GetSettings.
    m_settings = settings;
    Save();
}

std::string CServiceConfig::AccountFolderName(const std::string& strAccount) {
    std::string strName;
    for (char c : strAccount) {
        // "%" is encoded as well, so two accounts never share a form: "a/b" gives "a%2Fb", while
        // "a%2Fb" gives "a%252Fb".
        if (c == '/' || c == '\\' || c == '%' || c == '\0') {
            // Room for "%", two hex digits and the closing NUL. The cast below keeps a negative
            // char from printing as more than two digits.
            char sz[4];
            snprintf(sz, sizeof sz, "%%%02X", static_cast<unsigned char>(c));
            strName += sz;
        } else {
            strName += c;
        }
    }
    return strName;
}

void CServiceConfig::GetUserDir(const std::string& strWebUrl, const std::string& strAccount) {
    // The digits from the URL separate equal account names on different servers, as long as their
    // first four differ.
    std::string strName = AccountFolderName(strAccount) + pbase::GetStringMd5(strWebUrl).substr(0, 4);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Built from the current UserDataPath and not updated when that changes later; call this again
    // then.
    m_settings.UserDir = (boost::filesystem::path(m_settings.UserDataPath) / "db" / "users" / strName).generic_string();
}

std::string CServiceConfig::GetConfigPath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strConfigPath;
}

bool CServiceConfig::Save() {
    json j = json::object();
    j["Version"] = json::array();
    for (int32_t n : m_settings.Version) {
        j["Version"].push_back(n);
    }
    j["ServicePort"] = m_settings.ServicePort;
    j["UserDataPath"] = m_settings.UserDataPath;
    j["MaxCacheSize"] = m_settings.MaxCacheSize;
    j["ShareSyncMode"] = SyncModeToText(m_settings.ShareSyncMode);
    j["MySyncMode"] = SyncModeToText(m_settings.MySyncMode);
    j["UploadSpeed"] = m_settings.UploadSpeed;
    j["DownloadSpeed"] = m_settings.DownloadSpeed;
    j["ShareMountName"] = m_settings.ShareMountName;
    j["MinLogLevel"] = m_settings.MinLogLevel;
    j["AutoRun"] = m_settings.AutoRun ? 1 : 0;
    // Left out when empty, which Load reads back as an empty list.
    if (!m_settings.ServerHosts.empty()) j["ServerHosts"] = m_settings.ServerHosts;
    // Invalid UTF-8 in a setting is replaced rather than failing the whole write.
    std::string strText = j.dump(4, ' ', false, json::error_handler_t::replace) + "\n";

    // No path is remembered until Load has run, so an earlier save writes nothing.
    if (m_strConfigPath.empty()) {
        return false;
    }
    // Written beside the file and renamed over it: a crash or a full disk never leaves a
    // truncated configuration behind.
    std::string strTemp = m_strConfigPath + ".XXXXXX";
    // mkstemp writes the name it chose over the X's, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> vecTemplate(strTemp.begin(), strTemp.end());
    vecTemplate.push_back('\0');
    int fd = ::mkstemp(vecTemplate.data());
    if (fd < 0) {
        return false;
    }
    std::string strTempPath(vecTemplate.data());
    struct stat st;
    // mkstemp creates the file for its owner only. The old file's permission bits are carried
    // over, so programs that could read the configuration still can after the rename.
    mode_t mode = ::stat(m_strConfigPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    bool bOk = ::fchmod(fd, mode) == 0 && WriteAll(fd, strText) && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failure; its own error also counts, as it
    // may report a failed write.
    bOk = (::close(fd) == 0) && bOk;
    // The rename swaps the file in one step because both names lie in the same folder. On failure
    // the old configuration stays and the temporary file is removed.
    if (!bOk || ::rename(strTempPath.c_str(), m_strConfigPath.c_str()) != 0) {
        ::unlink(strTempPath.c_str());
        return false;
    }
    return true;
}
