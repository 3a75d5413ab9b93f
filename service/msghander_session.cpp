// The session and system routes of the local API: login, exit, who, autorun, the free drive
// letters and the path of a server file on the drive.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Vendor/md5.h"
#include "platform/Drives.h"
#include "platform/Folders.h"
#include "platform/SysError.h"
#include "psdk/sdk/pfile.h"
#include "service/msghander.h"
#include "service/winmain.h"
#include "vd/db/veltoconf.h"
#include "vd/db/ServerPath.h"
#include "vd/net/protocol.h"

namespace fs = boost::filesystem;

namespace {

// The one autorun entry that the UI program and the service share: registering either replaces
// the other.
const char* const kAutorunName = "veltoservice";

std::string PasswordDigest(const std::string& strPassword) {
    return pbase::GetBufferMd5(strPassword.data(), static_cast<uint32_t>(strPassword.size()));
}

// One argument of a desktop entry's Exec, quoted: inside the quotes ", `, $ and \ take a backslash.
std::string QuotedExecArgument(const std::string& strArg) {
    std::string strOut = "\"";
    for (char c : strArg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') strOut.push_back('\\');
        strOut.push_back(c);
    }
    return strOut + "\"";
}

// The service started at log-in as it runs now: it finds its configuration through the
// environment (<XDG_CONFIG_HOME>/velto/veltoservice.conf) and takes no option naming one, so the
// entry sets the configuration folder this configuration lies in, and the folders that the
// configuration's drive and data are found through when they were set for this run.
std::string ServiceAutorunCommand() {
    const fs::path config(CServiceConfig::Instance()->GetConfigPath());
    std::string strCommand = "env " + QuotedExecArgument("XDG_CONFIG_HOME=" + config.parent_path().parent_path().string());
    for (const char* szName : {"XDG_DATA_HOME", "VELTO_DRIVE_ROOT"}) {
        const char* szValue = std::getenv(szName);
        if (szValue != nullptr && szValue[0] == '/') {
            strCommand += " " + QuotedExecArgument(std::string(szName) + "=" + szValue);
        }
    }
    return strCommand + " " + QuotedExecArgument(GetModulePath(GetExeFileName()));
}

}  // namespace

psdk::HttpResult CMsgHander::OnLogin(CHttpExchange& con) {
    const std::string strServerUrl = pbase::RemoveTrailingSeparators(con.GetHeader("X-PFS-ServerUrl"));
    return Login(strServerUrl, con.GetHeader("X-PFS-Account"), con.GetHeader("X-PFS-Password"));
}

psdk::HttpResult CMsgHander::Login(const std::string& strServerUrl, const std::string& strAccount,
                                   const std::string& strPassword) {
    std::lock_guard<std::mutex> lock(m_mutexLogin);
    CProtocol* pProtocol = SCProtocol::instance();
    psdk::HttpResult result = pProtocol->GetLoginResult();
    if (result.m_strCode != psdk::CODE_OK) {
        result = pProtocol->Login(strServerUrl, strAccount, strPassword);
        m_bLogined = !pProtocol->GetLoginInfo().strToken.empty();
        if (result.m_strCode == psdk::CODE_OK) {
            m_strSessionServerUrl = strServerUrl;
            m_strSessionAccount = strAccount;
            m_strSessionPasswordMd5 = PasswordDigest(strPassword);
            // Pages of the login server may use the API; a web address its reply names is no
            // origin of its own (the UI's others are listed in $VELTO_UI_ORIGINS).
            std::lock_guard<std::mutex> lockOrigins(m_mutexOrigins);
            m_setSessionOrigins.insert(OriginOf(strServerUrl));
            m_setSessionOrigins.erase("");
        }
    } else {
        // The session's token goes only to a caller who names the session: the same server and
        // account with the same password. Anything else is refused, never logged in over it.
        if (strServerUrl.empty()) {
            return psdk::HttpResult(400, psdk::CODE_InvalidArgument, "Login server url can't is empty!", nullptr);
        }
        if (strAccount.empty()) {
            return psdk::HttpResult(400, psdk::CODE_InvalidArgument, "Login account can't is empty!", nullptr);
        }
        if (strPassword.empty()) {
            return psdk::HttpResult(400, psdk::CODE_InvalidArgument, "Login password can't is empty!", nullptr);
        }
        if (strServerUrl != m_strSessionServerUrl || strAccount != m_strSessionAccount) {
            return psdk::HttpResult(200, "PermissionDenied",
                                    "Another account is logged in; exit the service to log in with this one", nullptr);
        }
        if (PasswordDigest(strPassword) != m_strSessionPasswordMd5) {
            return psdk::HttpResult(200, "PermissionDenied", "The password does not match the logged-in session",
                                    nullptr);
        }
    }
    if (result.m_strCode == psdk::CODE_OK) {
        const nlohmann::json data = result.GetDataJson();
        auto member = [&data](const char* szName) -> nlohmann::json {
            return data.is_object() && data.contains(szName) ? data[szName] : nlohmann::json(nullptr);
        };
        nlohmann::json reply = {{"token", member("token")},
                                {"sessionId", member("sessionId")},
                                {"productName", member("productName")},
                                {"userInfo", member("userInfo")},
                                {"webUrl", pProtocol->GetLoginInfo().strWebUrl}};
        result = psdk::HttpResult(result.m_nHttpStatus, result.m_strCode, result.m_strMessage, reply);
    }
    return result;
}

psdk::HttpResult CMsgHander::OnExit(CHttpExchange&) {
    std::function<void()> fnExit;
    {
        std::lock_guard<std::mutex> lock(m_mutexHooks);
        fnExit = m_fnExit;
    }
    if (fnExit) {
        fnExit();
    } else {
        ExitService();
    }
    return psdk::HttpResult();
}

psdk::HttpResult CMsgHander::OnWho(CHttpExchange&) {
    return psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, {{"status", m_bLogined ? "logined" : "none"}});
}

psdk::HttpResult CMsgHander::OnAutorun(CHttpExchange& con) {
    std::string strDeciding = con.GetHeader("X-VELTO-AutoRun");
    std::string strCommand;
    if (!strDeciding.empty()) {
        if (strDeciding == "true") {
            const std::string strUiProgram = platform::UiProgramPath(GetModulePath());
            // An entry naming a program that is not there would start nothing at the next log-in.
            if (::access(strUiProgram.c_str(), X_OK) != 0) {
                LOG(ERROR) << "Autorun entry " << kAutorunName << " was not written: the desktop UI program "
                           << strUiProgram << " is not installed";
                return psdk::HttpResult(404, psdk::CODE_FileNotExist,
                                        "The desktop UI program " + strUiProgram +
                                            " is not installed: no autostart entry names it",
                                        nullptr);
            }
            strCommand = "\"" + strUiProgram + "\"";
        }
    } else {
        strDeciding = con.GetHeader("X-VELTOSERVICE-AutoRun");
        if (strDeciding.empty()) return psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, nullptr);
        if (strDeciding == "true") {
            strCommand = ServiceAutorunCommand();
        }
    }
    const bool bEnable = strDeciding == "true";
    errno = 0;
    if (!SetAutoRun(kAutorunName, strCommand, bEnable)) {
        const int nError = platform::LastError();
        LOG(ERROR) << "Autorun entry " << kAutorunName << " was not " << (bEnable ? "written" : "removed") << ": "
                   << platform::ErrorText(nError);
        return psdk::HttpResult(500, psdk::CODE_Unknown,
                                std::string("The autorun entry could not be ") + (bEnable ? "written" : "removed") +
                                    ": " + platform::ErrorText(nError),
                                nullptr);
    }
    CServiceConfig* pConfig = CServiceConfig::Instance();
    pConfig->Reload();
    ServiceSettings settings = pConfig->GetSettings();
    settings.AutoRun = bEnable;
    pConfig->SetSettings(settings);
    return psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, nullptr);
}

psdk::HttpResult CMsgHander::OnAvailableDrive(CHttpExchange&) {
    std::set<std::string> setLetters;
    GetFreeDriveLetters(setLetters);
    // The drive's own letter counts as available while it is mounted.
    const std::string strMount = CServiceConfig::Instance()->GetSettings().ShareMountName;
    if (!strMount.empty() && std::isalpha(static_cast<unsigned char>(strMount[0]))) {
        setLetters.insert(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(strMount[0])))));
    }
    nlohmann::json drives = nlohmann::json::array();
    for (const std::string& s : setLetters) drives.push_back(s);
    return psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, {{"drive", drives}});
}

psdk::HttpResult CMsgHander::OnGetVirualDiskPath(CHttpExchange& con) {
    const std::string strStoreId = con.GetHeader("X-PFS-StoreId");
    const std::string strFileId = con.GetHeader("X-PFS-FileId");
    std::string strPath;
    psdk::Result res = psdk::CRemoteFile::GetFileAbsolutePath(strStoreId, strFileId, strPath);
    if (!res.IsOK()) return psdk::HttpResult(200, res);
    // The server's path (space, store, folders) is the path below the drive's folder.
    std::string strFull;
    if (!serverpath::Below(platform::DriveFolder(CServiceConfig::Instance()->GetSettings().ShareMountName), strPath,
                           strFull)) {
        return psdk::HttpResult(200, psdk::CODE_InvalidFileName, strPath + " is not a path inside the drive", nullptr);
    }
    return psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, {{"path", strFull}});
}
