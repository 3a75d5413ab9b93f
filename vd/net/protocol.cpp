/*
 * Logs the client in to a file server and turns operations on stores, files and blocks into psdk
 * calls, whose results come back as a bool, a code text or a whole reply. Login comes first: it
 * fills the login info and server URL that later steps read, then runs AfterLogin or, when the
 * server refuses the client's version, OnVersionNotMatched. That one may start DownloadUpgrade on
 * a background task, which fetches the installer, checks where it came from and hands it to
 * RunInstaller. Move and copy are server-side tasks that RunFileTask creates and then polls on the
 * calling thread until they end.
 */
#include "vd/net/protocol.h"

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <Poco/URI.h>
#include <curl/curl.h>
#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"
#include "base/Common/HttpDownload.h"
#include "base/Common/JsonParse.h"
#include "base/Common/LangCfg.h"
#include "base/Common/TransCount.h"
#include "platform/Process.h"
#include "platform/UserPrompt.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pfileupload_batch.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MsgNotify.h"
#include "vd/db/veltoconf.h"

namespace fs = boost::filesystem;
using psdk::HttpResult;
using psdk::Result;

namespace {

// The directory id that the three timestamp queries pass to the SDK, so their callers name only a
// store.
const char* const kRootDirId = "00000000000000010000000000000001";
// Polls of a server-side task that may fail in a row before the task is given up.
const int kMaxFailedPolls = 10;
// A task that ended without its node because its name is taken in the destination.
const char* const kFileNameRepeat = "FileNameRepeat";

// The store id has to be one for which the SDK context returns an object: File() and the calls
// below use the pointer directly.
psdk::CRemoteStore* Store(const std::string& strStoreId) {
    return psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId);
}

psdk::CRemoteFile* File(const std::string& strStoreId) { return Store(strStoreId)->GetRemoteFile(); }

// The status is 200 whatever the result, so a caller has to look at the code in the reply, not at
// the HTTP status, to learn whether the call worked.
HttpResult Reply200(const Result& result) { return HttpResult(result, 200); }

}  // namespace

// The upgrade task captures this and uses the object's members, so it has to end before they are
// destroyed. The valid() test is needed because waiting on a future that holds no task is
// undefined.
CProtocol::~CProtocol() {
    if (m_upgradeTask.valid()) m_upgradeTask.wait();
}

// ---- login ----

HttpResult CProtocol::Login(const std::string& strServerUrl, const std::string& strAccount,
                            const std::string& strPassword) {
    // The three argument checks return before any member is touched, so a call with an empty
    // argument leaves the state of an earlier login as it was.
    if (strServerUrl.empty())
        return HttpResult(Result(psdk::CODE_InvalidArgument, "Login server url can't is empty!"), 400);
    if (strAccount.empty()) return HttpResult(Result(psdk::CODE_InvalidArgument, "Login account can't is empty!"), 400);
    if (strPassword.empty())
        return HttpResult(Result(psdk::CODE_InvalidArgument, "Login password can't is empty!"), 400);

    // Runs before m_resLoginInfo is passed to the login below, so the folder is chosen from the
    // web URL and account held from before this call. A JSON error from a damaged clientId.json
    // leaves Login from here, before any request is made.
    const std::string strDeviceId = GetDeviceId();
    LOG(INFO) << "Login device id is " << strDeviceId;

    psdk::SetAnnouncedHosts(CServiceConfig::Instance()->GetSettings().ServerHosts);
    Result res = psdk::LoginInfo::Login(*SCLoginRecord::instance(), strServerUrl, strAccount, strPassword, strDeviceId,
                                        m_resLoginInfo);
    // The reply and the credentials are kept for a refused login too, and before the branches
    // below: the version branch builds its download URL from m_strServerUrl, and a failed
    // AfterLogin leaves its reason in m_loginResult, which is then returned.
    HttpResult reply = Reply200(res);
    m_loginResult = reply;
    m_strServerUrl = strServerUrl;
    m_strAccount = strAccount;
    m_strPassword = strPassword;

    if (reply.m_strCode == psdk::CODE_OK) {
        // A set-up that failed leaves the login undone, so that the next login tries again.
        if (!AfterLogin()) reply = m_loginResult;
    } else if (reply.m_strCode == psdk::CODE_VersionNotMatched) {
        // Only the returned reply changes here; m_loginResult keeps the server's own answer. Codes
        // other than OK and VersionNotMatched are returned as they came.
        reply = OnVersionNotMatched(reply.GetDataJson());
    }
    return reply;
}

// Takes the folder from the function set by SetUserDirFunc or else from the configuration, then
// reads the id kept there or makes and stores a new one. The id therefore stays the same for as
// long as the folder and its file do.
std::string CProtocol::GetDeviceId() {
    std::string strUserDir;
    if (m_fnUserDir) {
        strUserDir = m_fnUserDir(m_resLoginInfo.strWebUrl, m_resLoginInfo.strAccount);
    } else {
        // The configuration names the folder (and keeps it as its user folder until the set-up
        // after the login computes the user's own).
        CServiceConfig::Instance()->GetUserDir(m_resLoginInfo.strWebUrl, m_resLoginInfo.strAccount);
        strUserDir = CServiceConfig::Instance()->GetSettings().UserDir;
    }
    // Without a folder nothing can be kept, so each such call returns a different id.
    if (strUserDir.empty()) return pbase::CreateGuid32();

    m_strClientIdJsonFile = strUserDir + "/clientId.json";
    if (!fs::exists(m_strClientIdJsonFile)) {
        // A failure to create the folder or to write the file is not reported: the new id is
        // returned all the same, and if no file came about, the next call makes another id.
        boost::system::error_code ec;
        fs::create_directories(strUserDir, ec);
        const std::string strId = pbase::CreateGuid32();
        nlohmann::json j = {{"ClientId", strId}};
        std::ofstream out(m_strClientIdJsonFile, std::ios::binary | std::ios::trunc);
        out << j.dump(4) << "\n";
        return strId;
    }
    std::ifstream in(m_strClientIdJsonFile, std::ios::binary);
    nlohmann::json j = pbase::ParseJson(in);
    return j.at("ClientId").get<std::string>();
}

// The reference is to the member itself, so its text changes with the next login; copy it if it
// has to outlast that.
const std::string& CProtocol::GetUserId() const {
    if (m_resLoginInfo.strUserId.empty()) LOG(ERROR) << "User id asked for before a login";
    return m_resLoginInfo.strUserId;
}

// The table holds positive errno values and the sign is turned on return: "FileIsLocked" finds 13
// and gives -13, "OK" gives 0. A code not in the table gives -22, the same as "InvalidArgument",
// so a caller cannot tell the two apart. The lookup is exact, including upper and lower case.
int CProtocol::ErrorCodeToErrno(const std::string& strCode) {
    static const std::map<std::string, int> table = {
        {"None", 22},
        {"OK", 0},
        {"Unknown", 22},
        {"InvalidArgument", 22},
        {"NoConnectServer", 5},
        {"FileIsLocked", 13},
        {"ExpiredToken", 13},
        {"PermissionDenied", 13},
        {"InvalidAuthorization", 13},
        {"ExpiredAuthorization", 13},
        {"InvalidFileName", 22},
        {"FileNameRepeat", 22},
        {"StoreNotExist", 19},
        {"FileNotExist", 2},
        {"NotDirectory", 2},
    };
    auto it = table.find(strCode);
    return it == table.end() ? -22 : -it->second;
}

// The id sent is made anew for each call and is neither kept nor related to the one in
// clientId.json. True needs all three steps: an accepted request, a text in the reply's data and a
// sender that takes the token.
bool CProtocol::RegisterClientId() {
    psdk::CHttpPkg pkg(psdk::CHttpPkg::PUT, "/Token");
    pkg.SetHeader("X-PFS-ClientId", pbase::CreateGuid32());
    HttpResult res = psdk::SCHttpSend::instance()->Send(pkg);
    if (!res.IsHttpOK()) return false;
    nlohmann::json data = res.GetDataJson();
    // Tested first because get<std::string>() throws on any other JSON type. The log line gives
    // only the size of the data, not its content.
    if (!data.is_string()) {
        LOG(ERROR) << "PUT /Token result data is not a token: " << res.DataText().size() << " bytes";
        return false;
    }
    return psdk::SCHttpSend::instance()->SetToken(data.get<std::string>());
}

// ---- one server call each ----

HttpResult CProtocol::BatchFileMeta(const std::string& strStoreId, const std::vector<pbase::CPFileInfo>& vecFiles) {
    return psdk::PostBatchFileMeta(vecFiles, strStoreId);
}

bool CProtocol::GetDirectSubFiles(const std::string& strStoreId, const std::string& strDirId,
                                  std::vector<pbase::CPFileInfo>& vecFiles) {
    return File(strStoreId)->GetDirectSubFiles(strDirId, false, vecFiles).IsOK();
}

// The SDK gets nTimestamp and vecFiles by reference, and nothing here resets them on failure, so a
// caller should not build on their values after false.
bool CProtocol::GetFilesByTimestamp(const std::string& strStoreId, uint32_t& nTimestamp,
                                    std::vector<pbase::CPFileInfo>& vecFiles) {
    return Store(strStoreId)->GetFilesByTimestamp(kRootDirId, nTimestamp, vecFiles, true).IsOK();
}

bool CProtocol::GetFileCountByTimestamp(const std::string& strStoreId, uint32_t nTimestamp, int32_t& nCount) {
    return Store(strStoreId)->GetFileCountByTimestamp(kRootDirId, nTimestamp, nCount, true).IsOK();
}

bool CProtocol::GetDeletedFilesByTimestamp(const std::string& strStoreId, uint32_t& nTimestamp,
                                           std::vector<std::string>& vecIds) {
    return Store(strStoreId)->GetDeletedFilesByTimestamp(kRootDirId, nTimestamp, vecIds, true).IsOK();
}

bool CProtocol::GetAllSubFiles(const std::string& strStoreId, const std::string& strDirId, uint32_t nRecordBegin,
                               uint32_t nRecordCount, uint32_t nStoreTime, std::vector<pbase::CPFileInfo>& vecFiles) {
    return Store(strStoreId)->GetAllSubFiles(strDirId, nRecordBegin, nRecordCount, nStoreTime, vecFiles).IsOK();
}

// The code text is returned rather than a bool so that the caller can tell the reasons apart, for
// example by passing it to ErrorCodeToErrno.
std::string CProtocol::RenameFile(const std::string& strStoreId, const std::string& strFileId,
                                  const std::string& strNewName) {
    return File(strStoreId)->RenameFile(strFileId, strNewName).m_strCode;
}

// Blocks the calling thread until the server's task has ended. The last argument only silences the
// box for a failed task; a name conflict still asks the user.
std::string CProtocol::MoveItems(const std::string& strStoreId, const std::string& strFileId,
                                 const std::string& strDestStoreId, const std::string& strDestDirId) {
    return RunFileTask("move", strStoreId, strFileId, strDestStoreId, strDestDirId, false);
}

std::string CProtocol::CopyItems(const std::string& strStoreId, const std::string& strFileId,
                                 const std::string& strDestStoreId, const std::string& strDestDirId) {
    return RunFileTask("copy", strStoreId, strFileId, strDestStoreId, strDestDirId, false);
}

// Locking and unlocking are static SDK calls that take the store id themselves, so they do not go
// through File().
HttpResult CProtocol::LockFile(const std::string& strStoreId, const std::string& strFileId) {
    return Reply200(psdk::CRemoteFile::LockFile(strStoreId, strFileId));
}

HttpResult CProtocol::UnLockFile(const std::string& strStoreId, const std::string& strFileId) {
    return Reply200(psdk::CRemoteFile::UnLockFile(strStoreId, strFileId));
}

bool CProtocol::SetFileWinAttr(const std::string& strStoreId, const std::string& strFileId, uint32_t nAttr) {
    return File(strStoreId)->SetFileWinAttr(strFileId, nAttr).IsOK();
}

bool CProtocol::SetFileTime(const std::string& strStoreId, const std::string& strFileId, uint32_t nCTime,
                            uint32_t nATime, uint32_t nMTime, uint32_t nChTime) {
    return File(strStoreId)->SetFileTime(strFileId, nCTime, nATime, nMTime, nChTime).IsOK();
}

// Blocks are asked for by cluster or block name alone, so the three block calls take no store id.
bool CProtocol::GetBlockCluster(const std::string& strCluster, std::vector<BlockInfo>& vecBlocks) {
    return psdk::CRemoteFile::GetBlockCluster(strCluster, vecBlocks).IsOK();
}

// The SDK takes the progress function before the block size, the reverse of the order here; the
// same goes for GetBlockRange.
bool CProtocol::GetBlock(const std::string& strFileName, const std::string& strBlock, std::string& strData,
                         uint64_t llBlockSize, psdk::ProgressFunc f) {
    return psdk::CRemoteFile::GetBlock(strFileName, strBlock, strData, std::move(f), llBlockSize).IsOK();
}

bool CProtocol::GetBlockRange(const std::string& strFileName, const std::string& strBlock, uint64_t llFrom,
                              uint64_t llTo, std::string& strData, uint64_t llBlockSize, psdk::ProgressFunc f) {
    return psdk::CRemoteFile::GetBlockRange(strFileName, strBlock, llFrom, llTo, strData, std::move(f), llBlockSize)
        .IsOK();
}

// The whole list goes out in one SDK call and one code comes back, so the code alone does not say
// which id it concerns. The same holds for RemoveFiles.
std::string CProtocol::DeleteFiles(const std::string& strStoreId, const std::vector<std::string>& vecIds) {
    return File(strStoreId)->DeleteFiles(vecIds).m_strCode;
}

std::string CProtocol::RemoveFiles(const std::string& strStoreId, const std::vector<std::string>& vecIds) {
    return File(strStoreId)->RemoveFiles(vecIds).m_strCode;
}

// ---- server-side move and copy ----

std::string CProtocol::RunFileTask(const std::string& strOperate, const std::string& strStoreId,
                                   const std::string& strFileId, const std::string& strDestStoreId,
                                   const std::string& strDestDirId, bool bShowError) {
    // Filled by CreateFileTask and needed by every later call about this task, so a failed
    // creation returns before the loop.
    std::string strTaskId;
    Result created = psdk::CRemoteFile::CreateFileTask(strOperate, {{strFileId, strStoreId}}, strDestStoreId,
                                                       strDestDirId, strTaskId);
    if (!created.IsOK()) return created.m_strCode;

    // Counts failures in a row only, as a good poll sets it back to 0. Nine failures each wait one
    // period and the tenth returns at once, so with the default 1000 ms a silent server is given
    // up after about nine seconds of waiting, plus the time the polls take.
    int nFailedPolls = 0;
    // A conflict answered otherwise than "replace": the server ends the task without the node.
    bool bHeldBack = false;
    // Good polls have no limit: a state other than "conflict", "error" or "done" just waits a
    // period and is asked for again, for as long as the server reports it.
    for (;;) {
        std::string strState, strInfo, strMessage;
        Result poll = psdk::CRemoteFile::GetFileTask(strTaskId, strState, strInfo, strMessage);
        if (!poll.IsOK()) {
            // A server that keeps failing ends the wait; each retry waits a poll period first.
            if (++nFailedPolls >= kMaxFailedPolls) return poll.m_strCode;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_nTaskPollMs));
            continue;
        }
        nFailedPolls = 0;
        if (strState == "conflict") {
            // Polling stands still while the box is open. Afterwards the loop sleeps and polls
            // again, so one task can raise several conflicts, and a state that is still "conflict"
            // asks the user once more.
            int nAnswer = ShowReplaceSkipMessageBox(pbase::Utf8ToWide(strMessage), pbase::Utf8ToWide(strInfo),
                                                    platform::MB_ICONQUESTION | platform::MB_YESNOCANCEL);
            // Replacing does not clear bHeldBack. If the first conflict is answered with No and a
            // second with Yes, the task still ends as "FileNameRepeat".
            if (nAnswer == platform::IDYES) {
                psdk::CRemoteFile::SetFileTaskOperate(strTaskId, "replace");
            } else if (nAnswer == platform::IDNO) {
                psdk::CRemoteFile::SetFileTaskOperate(strTaskId, "skip");
                bHeldBack = true;
            } else {
                // Reached by Cancel and by any answer other than Yes or No. The loop goes on even
                // then, because the result is given only once the server reports the end of the
                // task.
                psdk::CRemoteFile::PutFileTask(strTaskId);
                bHeldBack = true;
            }
        } else if (strState == "error") {
            // The server's message is seen only in this box. The caller gets the fixed code
            // "PermissionDenied" whatever the cause, which ErrorCodeToErrno maps to -13.
            if (bShowError) {
                platform::UserPrompt::Show(strMessage, strInfo,
                                           platform::MB_TOPMOST | platform::MB_ICONWARNING | platform::MB_OK);
            }
            return "PermissionDenied";
        } else if (strState == "done") {
            // The server says "done" for a held-back node as well, so without this test the caller
            // would take the node as moved or copied.
            if (bHeldBack) {
                // Skipped or cancelled: the node is where it was, its name taken in the destination.
                LOG(WARNING) << strOperate << " task " << strTaskId << " ended without its node: " << strMessage;
                return kFileNameRepeat;
            }
            // The poll succeeded to get here, so this is the OK code.
            return poll.m_strCode;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_nTaskPollMs));
    }
}

// ---- after login and upgrade ----

HttpResult CProtocol::OnVersionNotMatched(const nlohmann::json& data) {
    HttpResult answer(psdk::CODE_VersionNotMatched);
    // at() throws when the reply's data lacks "version" or "downloadUrl", and the exception passes
    // out through Login.
    const std::string strVersion = data.at("version").get<std::string>();
    const std::string strDownloadUrl = data.at("downloadUrl").get<std::string>();
    // Always fetched from the server the user logged in to, whatever host the reply names.
    const std::string strUrl = m_strServerUrl + psdk::GetUrlPathPart(strDownloadUrl);
    const std::string strOwnVersion = GetClientVersionText();

    const int nCompare = pbase::CompareVersion(strOwnVersion, strVersion);
    if (nCompare == 1) {
        // A download still running is waited for, so two tasks never write the same temporary
        // file; a second refused login blocks here until the first download ends.
        if (m_upgradeTask.valid()) m_upgradeTask.wait();
        // The strings are captured by value because this method returns while the task runs.
        // std::launch::async gives the task its own thread; the default policy could put it off
        // until someone waits for it.
        m_upgradeTask =
            std::async(std::launch::async, [this, strVersion, strUrl] { return DownloadUpgrade(strVersion, strUrl); });
        return answer;
    }
    LOG(ERROR) << "New version " << strVersion << " , now version " << strOwnVersion;
    // Reached for comparison results other than 1: -1 picks the first text and the rest, such as
    // equal versions, the second.
    const std::string strText =
        SCLangCfg::instance()->GetText(nCompare == -1 ? "upgrade-version-notmatch1" : "upgrade-version-notmatch2");
    return HttpResult(Result(psdk::CODE_VersionNotMatched, strText), 200);
}

namespace {

const char* const kInstallerName = "velto_setup.exe";

// The "code" field is "OK" in every case, so the event name marks the failure and the reason is in
// "message". An empty strError gives the message "OK".
void SendUpgradeError(const std::string& strError) {
    nlohmann::json data = {{"code", "OK"}, {"message", strError.empty() ? "OK" : strError}, {"data", nullptr}};
    MsgNotify("UpgradeError", data);
}

// An old file in the way is removed; when that fails the download is tried all the same.
void RemoveOldFile(const std::string& strPath) {
    boost::system::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed. With plain status it would be taken as absent and stay in the way.
    if (!fs::exists(fs::symlink_status(strPath, ec))) return;
    if (!fs::remove(strPath, ec) || ec) LOG(ERROR) << strPath << " " << pbase::GetSystemErrorText(ec.value());
}

std::string Lower(const std::string& s) { return pbase::ToLower(s); }

}  // namespace

// Compares the address the file finally came from with the login server's. Both must use https, so
// a login over plain http never leads to an installer being run. Host names are compared without
// regard to case but otherwise exactly, so a subdomain does not match. Poco fills in the scheme's
// default port: no port and 443 are equal, 443 and 8443 are not. An address that cannot be parsed
// gives false.
bool CProtocol::IsTrustedUpgradeUrl(const std::string& strFetchedUrl, const std::string& strServerUrl) {
    try {
        const Poco::URI fetched(strFetchedUrl);
        const Poco::URI server(strServerUrl);
        // The test for an empty host is needed because two addresses without a host would
        // otherwise compare as equal.
        return Lower(fetched.getScheme()) == "https" && Lower(server.getScheme()) == "https" &&
               !fetched.getHost().empty() && Lower(fetched.getHost()) == Lower(server.getHost()) &&
               fetched.getPort() == server.getPort();
    } catch (const std::exception&) {
        return false;
    }
}

// Returns true only after the installer was handed to RunInstaller. Failures are logged or sent as
// a notice, and standard exceptions are caught here, since the future's result is not read in this
// class.
bool CProtocol::DownloadUpgrade(const std::string& /*strVersion*/, const std::string& strUrl) {
    std::string strError;
    bool bDownloaded = false;
    try {
        pbase::CHttpDownload http;
        int64_t llLength = -1;
        // The counter below needs a total size, so a failed length request, or a length of zero or
        // less, skips the download and goes to the notice at the end with an empty error text.
        if (http.GetContentLength(strUrl, llLength) && llLength > 0) {
            pbase::CTransCount counter(llLength);
            const std::string strTmpName = std::string(kInstallerName) + ".tmp";
            const std::string strTmpPath =
                pbase::GetParentPath(CServiceConfig::Instance()->GetConfigPath()) + "/" + strTmpName;
            // The final name is the temporary one without its ".tmp", in the same folder, so the
            // later rename stays within one directory and a partial download never carries the
            // installer's name.
            const std::string strFinalPath = pbase::GetParentPath(strTmpPath) + "/" + pbase::GetFileStem(strTmpName);
            RemoveOldFile(strTmpPath);
            RemoveOldFile(strFinalPath);
            LOG(INFO) << "Download upgrade package from " << strUrl << " , Local path " << strTmpPath;

            // Holds counter by reference, which works because Download calls it only while this
            // block is still active.
            auto fnProgress = [&counter](int64_t llDone, int64_t /*llTotal*/) {
                const TransInfo info = counter.Update(llDone);
                const std::string strSpeed = pbase::FormatFileSize(info.llSpeed);
                nlohmann::ordered_json data = {{"Speed", strSpeed},
                                       {"Percent", info.nPercent},
                                       {"RemainingTime",
                                        {{"Hour", info.remainTime.nHour},
                                         {"Minute", info.remainTime.nMinute},
                                         {"Second", info.remainTime.nSecond}}}};
                MsgNotify("UpgradeDownload", data);
                LOG(INFO) << "Downloading upgrade package: Speed " << strSpeed << " , Percent " << info.nPercent
                          << " , Remaining time " << info.remainTime.nHour << ":" << info.remainTime.nMinute << ":"
                          << info.remainTime.nSecond;
            };
            const int nCode = http.Download(strUrl, strTmpPath, fnProgress, nullptr, nullptr, 0);
            // A non-zero result is read as a libcurl code for the error text. The partial file
            // stays on disk until the next attempt removes it, and the notice is sent at the end
            // of the method.
            if (nCode != 0) {
                strError = strUrl + " " + curl_easy_strerror(static_cast<CURLcode>(nCode));
            } else {
                // This overload throws on failure. bDownloaded is still false then, so the catch
                // block sends the notice; an exception after the rename is only logged.
                fs::rename(strTmpPath, strFinalPath);
                bDownloaded = true;
                // A program is started only when it came over an authenticated channel from the
                // server the user logged in to (a redirect may have led elsewhere).
                const std::string strFetchedUrl = http.GetEffectiveUrl();
                if (IsTrustedUpgradeUrl(strFetchedUrl, m_strServerUrl)) {
                    RunInstaller(strFinalPath);
                    return true;
                }
                // This branch sends its own notice and returns, so that the one at the end of the
                // method is not sent as well.
                strError = "The upgrade package " + strFinalPath + " came from " + strFetchedUrl +
                           ", not over HTTPS from the login server; it is kept but not run";
                LOG(ERROR) << strError;
                SendUpgradeError(strError);
                return false;
            }
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
        if (!bDownloaded) SendUpgradeError(strError);
        return false;
    }
    SendUpgradeError(strError);
    return false;
}

void CProtocol::RunInstaller(const std::string& strInstallerPath) {
    // Trailing separators go first so that the parent is that of the folder itself: a module path
    // of "C:/App/bin/" becomes "C:/App/bin" and then "C:/App", which the installer gets as its
    // target.
    const std::string strInstallDir = pbase::GetParentPath(pbase::RemoveTrailingSeparators(GetModulePath("")));
    // An argument vector: the folder is one argument whatever characters it holds.
    const std::vector<std::string> vecArgv = {strInstallerPath, "/Silent", "/RESTARTAPPLICATIONS", "/Upgrade",
                                              "/DIR=" + strInstallDir};
    boost::system::error_code ec;
    // Adds the owner's execute right to the rights the downloaded file already has. The error code
    // is not looked at, so the start is tried even when this fails.
    fs::permissions(strInstallerPath, fs::owner_exe | fs::add_perms, ec);
    LOG(INFO) << "Starting installer " << strInstallerPath;
    platform::SpawnProcess(vecArgv);
}

// ---- accessors ----

CProtocol* SCProtocol::instance() {
    // Nothing here deletes the object, so its destructor, and with it the wait for a running
    // upgrade, does not run for this instance at exit.
    static CProtocol* p = new CProtocol();
    return p;
}

psdk::LoginRecord* SCLoginRecord::instance() {
    // Login passes this same record each time, so a later login starts from whatever the one
    // before left in it.
    static psdk::LoginRecord* p = new psdk::LoginRecord();
    return p;
}
