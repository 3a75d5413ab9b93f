// The service's one facade to the server: the login with the client's device id, the set-up after
// it, and thin calls that pick a store's SDK object, make one server call and reduce its result to
// a bool (code "OK"), the code text or the whole reply. Also maps server codes to errno values for
// the drive's handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/DB/PFileInfo.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/Login.h"

class INodeChanges;
namespace psdk {
struct StoreInfo;
}

class CProtocol {
public:
    // The user folder the client configuration gives for a login's web URL and account.
    using UserDirFunc = std::function<std::string(const std::string& strWebUrl, const std::string& strAccount)>;

    CProtocol() = default;
    ~CProtocol();
    CProtocol(const CProtocol&) = delete;
    CProtocol& operator=(const CProtocol&) = delete;

    // ---- login ----
    // Checks the arguments (status 400 "InvalidArgument" when one is empty), logs in with the
    // device id and keeps the reply; "OK" runs the set-up after login, "VersionNotMatched" the
    // upgrade check, whose answer is returned instead.
    psdk::HttpResult Login(const std::string& strServerUrl, const std::string& strAccount,
                           const std::string& strPassword);
    // The id in clientId.json of the current user folder, created there on first use. A file that
    // is not JSON with a text "ClientId" raises the JSON library's error.
    std::string GetDeviceId();
    // The logged-in user's id; empty (with an error line) before the first login.
    const std::string& GetUserId() const;
    const psdk::LoginInfo& GetLoginInfo() const { return m_resLoginInfo; }
    const psdk::HttpResult& GetLoginResult() const { return m_loginResult; }
    // Minus the errno of a server code; -22 for a code it does not know.
    static int ErrorCodeToErrno(const std::string& strCode);
    // PUT /Token with a new client id; a 2xx reply's data becomes the sender's bearer token.
    bool RegisterClientId();
    // Where clientId.json lives: by default the configuration's user folder of the login.
    void SetUserDirFunc(UserDirFunc fn) { m_fnUserDir = std::move(fn); }

    // ---- one server call each ----
    psdk::HttpResult BatchFileMeta(const std::string& strStoreId, const std::vector<pbase::CPFileInfo>& vecFiles);
    bool GetDirectSubFiles(const std::string& strStoreId, const std::string& strDirId,
                           std::vector<pbase::CPFileInfo>& vecFiles);
    bool GetFilesByTimestamp(const std::string& strStoreId, uint32_t& nTimestamp,
                             std::vector<pbase::CPFileInfo>& vecFiles);
    bool GetFileCountByTimestamp(const std::string& strStoreId, uint32_t nTimestamp, int32_t& nCount);
    bool GetDeletedFilesByTimestamp(const std::string& strStoreId, uint32_t& nTimestamp,
                                    std::vector<std::string>& vecIds);
    bool GetAllSubFiles(const std::string& strStoreId, const std::string& strDirId, uint32_t nRecordBegin,
                        uint32_t nRecordCount, uint32_t nStoreTime, std::vector<pbase::CPFileInfo>& vecFiles);
    std::string RenameFile(const std::string& strStoreId, const std::string& strFileId, const std::string& strNewName);
    std::string MoveItems(const std::string& strStoreId, const std::string& strFileId,
                          const std::string& strDestStoreId, const std::string& strDestDirId);
    std::string CopyItems(const std::string& strStoreId, const std::string& strFileId,
                          const std::string& strDestStoreId, const std::string& strDestDirId);
    // Status 200 with the call's code, message and data.
    psdk::HttpResult LockFile(const std::string& strStoreId, const std::string& strFileId);
    psdk::HttpResult UnLockFile(const std::string& strStoreId, const std::string& strFileId);
    bool SetFileWinAttr(const std::string& strStoreId, const std::string& strFileId, uint32_t nAttr);
    bool SetFileTime(const std::string& strStoreId, const std::string& strFileId, uint32_t nCTime, uint32_t nATime,
                     uint32_t nMTime, uint32_t nChTime);
    bool GetBlockCluster(const std::string& strCluster, std::vector<BlockInfo>& vecBlocks);
    // The file name gives the request's content type.
    bool GetBlock(const std::string& strFileName, const std::string& strBlock, std::string& strData,
                  uint64_t llBlockSize, psdk::ProgressFunc f);
    bool GetBlockRange(const std::string& strFileName, const std::string& strBlock, uint64_t llFrom, uint64_t llTo,
                       std::string& strData, uint64_t llBlockSize, psdk::ProgressFunc f);
    // Into the recycle bin.
    std::string DeleteFiles(const std::string& strStoreId, const std::vector<std::string>& vecIds);
    // For good.
    std::string RemoveFiles(const std::string& strStoreId, const std::vector<std::string>& vecIds);

    // ---- server-side move and copy ----
    // Creates the task and polls it until it ends, asking the user at each name conflict: "OK"
    // when done, "FileNameRepeat" when a conflict was skipped or cancelled (the node stays where it
    // was), "PermissionDenied" when it failed (shown when bShowError), the SDK's code when it could
    // not be created or when the server stopped answering the polls.
    std::string RunFileTask(const std::string& strOperate, const std::string& strStoreId, const std::string& strFileId,
                            const std::string& strDestStoreId, const std::string& strDestDirId, bool bShowError);
    // Pause between two polls (tests shorten it).
    void SetTaskPollInterval(int32_t nMs) { m_nTaskPollMs = nMs; }

    // ---- after login and upgrade ----
    // The user's folders, settings and stores, the root disk and the upload manager; false (with
    // the login result no longer "OK") when a step failed.
    bool AfterLogin();
    // Mounts the store's disk; false with why in strWhy when the mount could not be made.
    bool MountStore(const psdk::StoreInfo& storeInfo, int32_t nFlag, std::string& strWhy);
    // The answer to a login refused for the client's version: a newer offered version starts its
    // download in the background; otherwise the answer explains the mismatch.
    psdk::HttpResult OnVersionNotMatched(const nlohmann::json& data);
    // Runs on the background task: fetches the installer beside the configuration file with
    // progress notifications, then starts it, or sends the upgrade error notice.
    bool DownloadUpgrade(const std::string& strVersion, const std::string& strUrl);
    void RunInstaller(const std::string& strInstallerPath);
    // Whether a fetched installer may run: it came over HTTPS from the login server's host and port.
    static bool IsTrustedUpgradeUrl(const std::string& strFetchedUrl, const std::string& strServerUrl);

private:
    psdk::LoginInfo m_resLoginInfo;
    psdk::HttpResult m_loginResult;
    std::string m_strServerUrl;
    std::string m_strAccount;
    std::string m_strPassword;
    std::string m_strClientIdJsonFile;
    std::future<bool> m_upgradeTask;
    UserDirFunc m_fnUserDir;
    int32_t m_nTaskPollMs = 1000;
};

// Takes the edit lock off on the server; once the server agreed, the record's lock bit too, and the
// drive (when given) refreshes the file's folder.
void UnlockFileOnServer(const std::string& strStoreId, const std::string& strFileId, INodeChanges* pChanges);

class SCProtocol {
public:
    // The process's one facade, created on first use without a lock and never freed.
    static CProtocol* instance();
};

class SCLoginRecord {
public:
    // The login record passed to every login: created on first use (empty texts, standalone) and
    // never freed.
    static psdk::LoginRecord* instance();
};
