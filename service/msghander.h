// The local HTTP API: the frame every request goes through (origin check, request log, CORS
// preflight, route by exact path, JSON reply), the route table and the state several routes and
// callbacks share (store-information cache, the session's login key, the allowed origins).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/Common/Singleton.h"
#include "base/Common/TransCount.h"
#include "base/DB/PFileInfo.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/pstore.h"
#include "service/HttpExchange.h"
#include "service/OpenedFile.h"

// A download the UI asked to open when it ends (by download task id).
struct OpenAfterDownloadInfo {
    std::string strLocalPath;
    std::string strParentId;
    std::string strStoreId;
    bool bReadOnly = false;
    std::string strFileId;
    std::string strCluster;
    int32_t nVersion = 0;
    int32_t nMessageId = 0;
    bool bVersionDownload = false;
};

// The upload of an edited document (by upload task id): its lock comes off at the commit.
struct EditedUploadInfo {
    std::string strLocalPath;
    std::string strStoreId;
    std::string strFileId;
};

class CMsgHander {
public:
    using Handler = psdk::HttpResult (CMsgHander::*)(CHttpExchange&);

    CMsgHander();
    CMsgHander(const CMsgHander&) = delete;
    CMsgHander& operator=(const CMsgHander&) = delete;

    // Installs the transfer and edit callbacks; once, before the listener opens.
    void Init();
    // Answers one request: status, headers and body are set on the exchange. Exceptions of the
    // route handlers pass through to the caller, which answers 400. Screen, then Answer.
    void Dispatch(CHttpExchange& con);
    // Everything before the route: a request refused (its method, its length, its origin), a
    // preflight or one that names no route is answered here (true). Otherwise *pHandler is its
    // route's handler, for Answer.
    bool Screen(CHttpExchange& con, Handler* pHandler);
    // Runs the route and writes its reply. Any thread.
    void Answer(CHttpExchange& con, Handler handler);
    // Whether the route answers from this machine alone; the others call the server and are run off
    // the event loop, so that a slow server holds up no other request.
    static bool IsLocalRoute(Handler handler);
    // Pauses and cancels: they stop a task here at once and wait for the server only a moment, so
    // they run apart from the other routes that call the server.
    static bool IsControlRoute(Handler handler);
    // True when the request was a CORS preflight and has been answered.
    bool HandlePreflight(CHttpExchange& con);

    // Store information, kept 15 seconds.
    psdk::Result GetStoreInfo(const std::string& strStoreId, psdk::StoreInfo& info);
    // "just now", "3 minutes ago", "yesterday", ... in the loaded language.
    std::wstring FormatPastTime(uint32_t t);

    // Browsers name the page that sends a request in its Origin header. Requests without one come
    // from programs (the desktop UI, scripts) and are allowed; a page may use the API only when its
    // origin is the local UI's (the service's own address, or one listed in $VELTO_UI_ORIGINS,
    // separated by commas) or the logged-in server's.
    bool IsOriginAllowed(const std::string& strOrigin);
    // The Host a request names must be this machine's loopback name: a page of another site whose
    // name was made to point at 127.0.0.1 names its own.
    static bool IsLocalHost(const std::string& strHost);
    // The port the message service listens on: the service's own origins follow it.
    void SetServicePort(int nPort);
    // "scheme://host[:port]" of a URL, lower-case, without a default port; empty when it has none.
    static std::string OriginOf(const std::string& strUrl);

    // The route table, in the order it is searched.
    static const std::vector<std::pair<std::string, Handler>>& Routes();

    // ---- session and system routes ----
    psdk::HttpResult OnLogin(CHttpExchange& con);
    psdk::HttpResult Login(const std::string& strServerUrl, const std::string& strAccount,
                           const std::string& strPassword);
    psdk::HttpResult OnExit(CHttpExchange& con);
    psdk::HttpResult OnWho(CHttpExchange& con);
    psdk::HttpResult OnAutorun(CHttpExchange& con);
    psdk::HttpResult OnAvailableDrive(CHttpExchange& con);
    psdk::HttpResult OnGetVirualDiskPath(CHttpExchange& con);

    // ---- downloads ----
    psdk::HttpResult OnDownload(CHttpExchange& con);
    psdk::Result DownloadById(const std::string& strStoreId, const std::string& strFileId,
                              const std::string& strPathOption, const std::string& strReplace,
                              const std::string& strOpenAfter, int32_t nVersion);
    psdk::Result DownloadByMessageId(const std::string& strMessageId, const std::string& strPathOption,
                                     const std::string& strReplace, const std::string& strOpenAfter);
    psdk::Result CheckDownloadTarget(pbase::CPFileInfo& fileInfo, const std::string& strPathOption,
                                     const std::string& strOpenAfter, const std::string& strReplace, int32_t nVersion);
    // The steps of a file's download: whether its copy is opened read-only, what becomes of a copy
    // the cache holds (opened as it is, set aside as a conflict copy, or downloaded again) and the
    // task itself.
    psdk::Result DownloadReadOnly(const pbase::CPFileInfo& fileInfo, int32_t nVersion, bool& bReadOnly);
    psdk::Result CheckCachedCopy(pbase::CPFileInfo& fileInfo, bool bReadOnly, bool& bDownload);
    psdk::Result SetAsideEditedCopy(const pbase::CPFileInfo& fileInfo);
    psdk::Result StartFileDownload(const pbase::CPFileInfo& fileInfo, const std::string& strOpenAfter,
                                   const std::string& strReplace, int32_t nVersion, bool bReadOnly, bool bExists);
    psdk::Result DownloadFolder(pbase::CPFileInfo& fileInfo, const std::string& strMessageId,
                                const std::string& strLocalDir, const std::string& strReplace);
    psdk::Result DownloadMessageFile(pbase::CPFileInfo& fileInfo, int32_t nMessageId, const std::string& strPathOption,
                                     const std::string& strOpenAfter);
    psdk::Result DownloadMessageFolder(pbase::CPFileInfo& fileInfo, int32_t nMessageId, const std::string& strLocalDir,
                                       const std::string& strReplace, const std::string& strOpenAfter);
    // The target folder of a store download ("cache", "desktop" or a folder); "cache" records the
    // file's cache path under "CachePath_<file id>".
    psdk::Result GetCacheDir(const std::string& strStoreId, const std::string& strFileId,
                             const std::string& strPathOption, std::string& strDir);
    std::string GetMessageDir(int32_t nMessageId, const std::string& strPathOption);
    // Opens a local document with the desktop's handler; a writable one is then watched for the end
    // of its editing.
    void OpenDownloadedFile(const std::string& strStoreId, const std::string& strParentId, const std::string& strFileId,
                            const std::string& strCluster, const std::string& strLocalPath, bool bReadOnly);
    // The first "<stem>.<conflict>(n)<ext>" not taken in the file's folder.
    std::string MakeConflictName(const std::string& strLocalPath);
    // The cache path of a file from its path on the server; false when that path would leave the
    // cache folder (or there is no user folder yet).
    static bool MakeCachePath(const std::string& strUserDir, const std::string& strServerPath, std::string& strPath);
    // A name from the server that can stand as it is in a local folder (pbase::IsLocalNodeName).
    static bool IsSafeName(const std::string& strName);

    // ---- transfer control and progress ----
    psdk::HttpResult OnCancelDownload(CHttpExchange& con);
    psdk::HttpResult OnPauseDownload(CHttpExchange& con);
    psdk::HttpResult OnContinueDownload(CHttpExchange& con);
    psdk::HttpResult OnUpload(CHttpExchange& con);
    psdk::HttpResult OnCancelUpload(CHttpExchange& con);
    psdk::HttpResult OnPauseUpload(CHttpExchange& con);
    psdk::HttpResult OnContinueUpload(CHttpExchange& con);
    void OnDownloadProgress(const std::string& strTaskId, const TransInfo& info, const psdk::Result& result);
    void OnUploadProgress(const std::string& strTaskId, const TransInfo& info, const psdk::Result& result);

    // ---- edited documents ----
    void OnEditFinished(const std::string& strStoreId, const std::string& strParentId, const std::string& strFileId,
                        const std::string& strLocalPath);
    void UnlockFile(const std::string& strStoreId, const std::string& strFileId);
    // An edit's end that waited for the upload or the turn of its document, now ended: the monitor
    // reports it again.
    void TakeUpWaitingEditEnd(const std::optional<COpenedFile::WaitingEditEnd>& waiting);

    // ---- cache and local-path queries ----
    psdk::HttpResult OnIsFileCached(CHttpExchange& con);
    psdk::HttpResult OnGetCachePath(CHttpExchange& con);
    psdk::HttpResult OnIsExistLocalPath(CHttpExchange& con);
    psdk::HttpResult OnExistedLocalPaths(CHttpExchange& con);
    psdk::HttpResult OnIsExistedLocalMsgFile(CHttpExchange& con);

    // Entries waiting for their task (tests).
    bool HasOpenAfterDownload(const std::string& strTaskId);
    bool HasEditedUpload(const std::string& strTaskId);

    // Test seams: the clock of the store-information cache and the end of the process that the
    // exit route runs after the modules have stopped.
    void SetClock(std::function<int32_t()> fnNow);
    void SetExitAction(std::function<void()> fnExit);

private:
    // The request as the log may show it: URI, headers sorted by name, body; secrets masked.
    static std::string DescribeRequest(CHttpExchange& con);
    // The frame of a route's reply: CORS, server name, JSON body, status; logged. A result left
    // unset names no route.
    static void WriteReply(CHttpExchange& con, psdk::HttpResult result);
    int32_t Now();
    // Steps of the end of an edit, taken in the document's turn.
    void FinishEditInTurn(const COpenedFile::WaitingEditEnd& end, OpenedFileInfo row);
    // False when the person keeps the server's newer version, or the server's record can't be had.
    bool MayGoOverServer(const COpenedFile::WaitingEditEnd& end, const OpenedFileInfo& row);
    void QueueEditedUpload(const COpenedFile::WaitingEditEnd& end, const std::string& strCluster);

    // Serialises Login.
    std::mutex m_mutexLogin;
    // Whether the session's login record holds a token, as the last login left it: the who route
    // answers from it while a login runs on another thread.
    std::atomic<bool> m_bLogined{false};

    std::mutex m_mutexOpenAfterDownload;
    std::map<std::string, OpenAfterDownloadInfo> m_mapOpenAfterDownload;
    std::mutex m_mutexEditedUpload;
    std::map<std::string, EditedUploadInfo> m_mapEditedUpload;
    // What the session was logged in with: later logins reuse it only when they name the same.
    std::string m_strSessionServerUrl;
    std::string m_strSessionAccount;
    std::string m_strSessionPasswordMd5;

    std::mutex m_mutexStoreInfo;
    // store id -> (fetch time, information)
    std::map<std::string, std::pair<int32_t, psdk::StoreInfo>> m_mapStoreInfo;

    std::mutex m_mutexOrigins;
    std::set<std::string> m_setLocalOrigins;
    std::set<std::string> m_setSessionOrigins;

    std::mutex m_mutexHooks;
    std::function<int32_t()> m_fnNow;
    std::function<void()> m_fnExit;
};

using SCMsgHander = CSingleton<CMsgHander>;
