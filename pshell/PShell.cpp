/*
 * Keeps the client's settings, client id and login reply as JSON files in one data folder, and
 * turns them into a logged-in SDK context. Init comes first because it sets the file paths that
 * the other steps read from the object's fields. Login then loads the settings, tries the cached
 * reply, asks the server only if that leaves no valid login record, and passes the service urls
 * and token to the SDK. SetUser replaces the settings and drops the cached reply, so the next
 * Login starts from the new account.
 */
#include "pshell/PShell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/JsonParse.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/SdkContext.h"
#include "vd/net/Setting.h"

namespace fs = boost::filesystem;

namespace {

// A login reply kept for at most this many seconds.
constexpr uint32_t kLoginCacheSeconds = 3599;

// The data folder holds the password and the login token: only its owner may enter it.
void MakePrivateFolder(const std::string& strDir) {
    // The mode is set on each call, not only on creation, so a folder that already exists with
    // wider access is narrowed too.
    if (!fs::exists(strDir)) fs::create_directories(strDir);
    fs::permissions(strDir, fs::owner_all);
}

}  // namespace

SCPShell* SCPShell::instance() {
    // The object is left allocated because PShellExitHandler still reads it at process exit.
    static SCPShell* p = new SCPShell();
    return p;
}

int64_t SCPShell::Now() const { return m_fnNow ? m_fnNow() : pbase::SCTimeEx::instance()->GetUTC(); }

// Must run before settings are loaded or saved: with an empty m_strUserFile both LoadUserConf and
// SaveUserConf end the process through LOG(FATAL).
void SCPShell::Init() {
    std::string strAppData = GetAppDataPath("velto");
    // No home to hold it: the folder goes into the current one.
    if (strAppData.empty()) strAppData = fs::current_path().generic_string();
    m_strDataDir = strAppData + "/pshell";
    MakePrivateFolder(m_strDataDir);
    m_strUserFile = m_strDataDir + "/" + "pshUser.conf";
    m_strLoginFile = m_strDataDir + "/" + "pshLogin.conf";
    // Once per process: the store keeps its first connection.
    psdk::CGobalSetting* pSettings = psdk::CGobalSetting::Instance();
    if (!pSettings->IsOpen()) pSettings->Open(m_strDataDir + "/" + "GobalSetting.db");
}

// A missing file returns false without a message, since a first run has none; a file that exists
// but cannot be opened is reported. In both cases value stays as it was.
bool SCPShell::ReadJsonFile(const std::string& strPath, nlohmann::json& value) {
    if (!fs::exists(strPath)) return false;
    std::ifstream in(strPath, std::ios::binary);
    if (!in.is_open()) {
        *m_pOut << strPath << " open failed! error code " << 0;
        return false;
    }
    value = pbase::ParseJson(in);
    return true;
}

bool SCPShell::WriteJsonFile(const std::string& strPath, const nlohmann::json& value) {
    // symlink_status looks at the link itself, so a link whose target is gone is found and removed
    // as well. A plain exists would follow it and report nothing, and the O_EXCL open below would
    // then fail on the leftover name.
    if (fs::exists(fs::symlink_status(strPath))) fs::remove(strPath);
    // Created here, so the mode holds from the first byte; never through a link left in its place.
    const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *m_pOut << strPath << " open failed! error code " << 0;
        return false;
    }
    const std::string strText = value.dump(4) + "\n";
    size_t nDone = 0;
    bool bOk = true;
    // write may take only part of the text: if 60 of 100 bytes go out, nDone becomes 60 and the
    // next call offers the remaining 40. A call interrupted by a signal is repeated; any other
    // error, or a result of zero, ends the loop as a failure.
    while (nDone < strText.size()) {
        const ssize_t n = write(fd, strText.data() + nDone, strText.size() - nDone);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            bOk = false;
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    // close can be the first call to report a failed write, so its result counts towards success.
    if (close(fd) != 0) bOk = false;
    if (!bOk) LOG(ERROR) << strPath << " write failed: " << pbase::GetLastErrorText();
    return bOk;
}

bool SCPShell::LoadUserConf() {
    if (m_strUserFile.empty()) LOG(FATAL) << "Check failed: !SCPShell::instance()->m_strUserFile.empty() ";
    nlohmann::json j;
    if (!ReadJsonFile(m_strUserFile, j)) return false;
    // A key that is absent takes the default given here, but one of the wrong JSON type throws.
    // Login calls this outside its own try blocks, so such an error ends up in RunPShell's
    // handler.
    m_strAccount = j.value("account", std::string());
    m_strPassword = j.value("password", std::string());
    m_strServerUrl = j.value("serverUrl", std::string());
    m_bDebugModel = j.value("debugModel", false);
    m_nLogLevel = j.value("logLevel", 2);
    m_strCurrPath = j.value("currPath", std::string("~"));
    return true;
}

bool SCPShell::SaveUserConf() {
    if (m_strUserFile.empty()) LOG(FATAL) << "Check failed: !SCPShell::instance()->m_strUserFile.empty() ";
    nlohmann::json j = nlohmann::json::object();
    j["account"] = m_strAccount;
    j["currPath"] = m_strCurrPath;
    j["debugModel"] = m_bDebugModel;
    j["logLevel"] = static_cast<unsigned>(m_nLogLevel);
    j["password"] = m_strPassword;
    j["serverUrl"] = m_strServerUrl;
    return WriteJsonFile(m_strUserFile, j);
}

bool SCPShell::SetUser(const std::string& strServerUrl, const std::string& strAccount, const std::string& strPassword) {
    // The old file is not read: the other settings start afresh.
    m_strServerUrl = strServerUrl;
    m_strAccount = strAccount;
    m_strPassword = strPassword;
    m_strCurrPath = "~";
    m_bDebugModel = false;
    m_nLogLevel = 2;
    if (!SaveUserConf()) return false;
    boost::system::error_code ec;
    // LoadCachedLogin does not compare accounts, so a reply left from the previous user would be
    // taken for the new one until it expired. The error code overload keeps a missing file from
    // throwing.
    fs::remove(m_strLoginFile, ec);
    *m_pOut << "用户信息配置完成" << std::endl;
    return true;
}

void SCPShell::ClearUserData() {
    // Asking for the link's own status also finds a dangling link. The client id file is not
    // touched, so the client keeps its id after a clear.
    if (fs::exists(fs::symlink_status(m_strUserFile))) fs::remove(m_strUserFile);
    if (fs::exists(fs::symlink_status(m_strLoginFile))) fs::remove(m_strLoginFile);
}

std::string SCPShell::GetClientId() {
    const std::string strPath = pbase::GetParentPath(m_strUserFile) + "/" + "pshellId.json";
    if (fs::exists(strPath)) {
        std::ifstream in(strPath, std::ios::binary);
        const nlohmann::json j = pbase::ParseJson(in, false);
        if (j.is_object() && j.contains("ClientId") && j["ClientId"].is_string())
            return j["ClientId"].get<std::string>();
        // A damaged file would stop every login; the client gets a new id in its place.
        LOG(WARNING) << strPath << " holds no client id, a new one is made";
    }
    const std::string strId = pbase::CreateGuid32();
    // The result is not needed: if the file cannot be written, this run still uses the new id and
    // the next run makes another.
    WriteJsonFile(strPath, nlohmann::json{{"ClientId", strId}});
    return strId;
}

void SCPShell::LoadCachedLogin() {
    if (!fs::exists(m_strLoginFile)) return;
    // The file's write time marks the start of the login's age. The unsigned cast also rejects a
    // file dated slightly ahead of the clock: an age of -1 becomes 4294967295, far above the
    // limit. An age of 3599 is still accepted, 3600 is not.
    const uint32_t nAge = static_cast<uint32_t>(Now() - static_cast<int64_t>(pbase::GetFileWriteTime(m_strLoginFile)));
    if (nAge > kLoginCacheSeconds) return;
    nlohmann::json j;
    if (!ReadJsonFile(m_strLoginFile, j)) return;
    // Read into a copy: a file that breaks off half-way must not leave half a login behind.
    psdk::LoginInfo info;
    info.ParseJson(j);
    // Thrown before m_loginInfo is assigned, so Login prints the text, finds its record unchanged
    // and goes on to a fresh login.
    if (info.strApiUrl.empty() || info.strOssUrl.empty())
        throw std::runtime_error(m_strLoginFile + " has no service url");
    m_loginInfo = info;
    m_loginInfo.strServerUrl = m_strServerUrl;
    if (!m_loginInfo.bStandalone) {
        psdk::SCS3Client::instance()->Init(m_loginInfo.strOssUrl, m_loginInfo.ossInfo);
    } else {
        // A standalone server's services are addressed through the url the user configured: only
        // the path parts of the returned urls are kept. No S3 client is set up in this case.
        m_loginInfo.strApiUrl = m_strServerUrl + psdk::GetUrlPathPart(m_loginInfo.strApiUrl);
        m_loginInfo.strOssUrl = m_strServerUrl + psdk::GetUrlPathPart(m_loginInfo.strOssUrl);
    }
}

bool SCPShell::Login() {
    // The log level comes from the settings, so logging starts only once they are loaded. A log
    // that cannot be opened is reported but does not stop the login.
    if (LoadUserConf()) {
        try {
            psdk::SCSdkContext::instance()->InitLog(pbase::GetParentPath(m_strUserFile) + "/" + "pshell.log",
                                                    m_nLogLevel, 3, "pshell", false);
        } catch (const std::exception& e) {
            *m_pOut << e.what() << std::endl;
        }
    }
    if (m_strServerUrl.empty() || m_strAccount.empty() || m_strPassword.empty()) {
        *m_pOut << "请使用 user 命令 配置用户登录信息！" << std::endl;
        PrintUsage("user");
        return false;
    }

    try {
        LoadCachedLogin();
    } catch (const std::exception& e) {
        *m_pOut << e.what() << std::endl;
    }

    if (!m_loginInfo.IsValid()) {
        const std::string strClientId = GetClientId();
        psdk::LoginInfo info;
        psdk::Result res =
            psdk::LoginInfo::Login(m_loginInfo, m_strServerUrl, m_strAccount, m_strPassword, strClientId, info);
        if (res.m_strCode != psdk::CODE_OK) {
            *m_pOut << res.m_strMessage << std::endl;
            return false;
        }
        // The server's reply is stored as received, in the form LoadCachedLogin parses. A failed
        // write does not fail the login; the next run just has no fresh cache to use.
        WriteJsonFile(m_strLoginFile, pbase::ParseJson(res.m_strData));
    }

    // Reached with either a cached or a fresh login, so the SDK context is filled from m_loginInfo
    // in one place.
    psdk::CSdkContext* pContext = psdk::SCSdkContext::instance();
    pContext->SetDataDir(m_strDataDir);
    pContext->SetServer(m_loginInfo.strApiUrl, m_loginInfo.strOssUrl, m_loginInfo.strToken);
    return true;
}
