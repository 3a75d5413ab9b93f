// The download route: a store file or folder, a version of a store file or a message's attachment
// into the cache, onto the desktop or into a folder the UI names. Before a transfer starts it decides
// whether the local copy can be opened as it is, is being edited or is in use, has to be set aside as
// a conflict copy, or may be replaced.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/ReadFileObject.h"
#include "platform/DocumentOpener.h"
#include "platform/PrivateFiles.h"
#include "platform/SysError.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "service/EditFinishedMonitor.h"
#include "service/OpenedFile.h"
#include "service/TransferEngines.h"
#include "service/msghander.h"
#include "service/msghander_common.h"
#include "vd/db/ServerPath.h"
#include "vd/net/Setting.h"
#include "vd/net/protocol.h"

namespace fs = boost::filesystem;
using namespace msgroute;

namespace {

// Turns a download request into either an immediate answer about the local copy or a task for the
// transfer engine. OnDownload reads the headers and picks DownloadByMessageId or DownloadById;
// both settle the target folder, fetch the node's details, check its name, create the folder and
// then branch into file or folder handling. For a store file, CheckDownloadTarget weighs the
// existing copy before StartFileDownload queues the task. COpenedFile rows remember which version
// and content a cached copy was opened with, and the edit monitor knows the files still being
// edited. Tasks whose result is to be opened are kept in m_mapOpenAfterDownload by task id, under
// its mutex.
const char* const kTrue = "true";

// Follows links, so a link whose target is gone counts as missing; that is why the download paths
// ask IsLink first.
bool PathExists(const std::string& strPath) {
    boost::system::error_code ec;
    return fs::exists(strPath, ec);
}

// A link where the download's file or folder belongs: another user may have planted it in a shared
// folder, and neither a replace nor the files of a folder may go through it.
bool IsLink(const std::string& strPath) {
    // symlink_status looks at the entry itself and not at its target. A missing path or a failed
    // look gives false.
    boost::system::error_code ec;
    return fs::is_symlink(fs::symlink_status(strPath, ec));
}

psdk::Result LinkRefused(const std::string& strPath) {
    return psdk::Result(psdk::CODE_InvalidFileName,
                        strPath + " is a symbolic link: a download never replaces or enters one");
}

psdk::Result Invalid(const std::string& strMessage) { return psdk::Result(psdk::CODE_InvalidArgument, strMessage); }

// {"fileName", "fileLocalPath"} of a reply about the local copy.
std::string NameData(const pbase::CPFileInfo& fileInfo) {
    // fileLocalPath is the folder, not the full path. The replace handler puts a substitute
    // character for bytes that are not valid UTF-8, where a plain dump would throw.
    return nlohmann::json({{"fileName", fileInfo.strName}, {"fileLocalPath", fileInfo.strLocalDir}})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reply of a started task: the task's id when the engine kept no reply data.
psdk::Result TaskReply(psdk::Result result, const std::string& strTaskId) {
    // Reply data from the engine is kept as it is, and a failed result passes through unchanged.
    if (result.IsOK() && result.m_strData.empty() && !strTaskId.empty()) {
        nlohmann::json data = nlohmann::json::object();
        try {
            // Task "42" is sent as the number 42; an id that stoll can't convert is sent as a
            // string.
            data["id"] = std::stoll(strTaskId);
        } catch (const std::exception&) {
            data["id"] = strTaskId;
        }
        result.m_strData = data.dump();
    }
    return result;
}

// Creates the target folder (the folders made are the owner's alone); "FileNotExist" when it can't be made.
psdk::Result MakeTargetDir(const std::string& strDir) {
    if (!platform::MakePrivateDirs(strDir, nullptr)) {
        return psdk::Result(psdk::CODE_FileNotExist,
                            strDir + "create failed, error code " + std::to_string(platform::LastError()));
    }
    return psdk::Result(psdk::CODE_OK);
}

// CheckCachedCopy asks this before it reads a row, and its later row changes are reached only
// after that check has passed.
bool OpenedFilesReady() { return COpenedFile::Instance()->IsOpen(); }

// A folder's files replace what they find only when the caller said so.
psdk::DownloadAsk FolderAsk(const std::string& strReplace) {
    psdk::DownloadAsk ask;
    ask.nType = 0;
    // Both "none" and "skip" leave this false.
    ask.bReplace = strReplace == "replace";
    return ask;
}

}  // namespace

// One rule for names, used by the local path queries and by the downloads, so both accept the same
// set.
bool CMsgHander::IsSafeName(const std::string& strName) { return pbase::IsLocalNodeName(strName); }

bool CMsgHander::MakeCachePath(const std::string& strUserDir, const std::string& strServerPath, std::string& strPath) {
    const std::string strCacheDir = strUserDir + "/cache";
    std::string strOut;
    // A path equal to the cache folder itself is refused: GetCacheDir takes the parent of the
    // result, which would then be the user folder, outside the cache. strPath is written only on
    // success.
    if (strUserDir.empty() || !serverpath::Below(strCacheDir, strServerPath, strOut) || strOut == strCacheDir) {
        return false;
    }
    strPath = strOut;
    return true;
}

// Resolves the path option to a folder. "cache" maps the file's server path below the user's cache
// folder and returns the parent: a cache path of /data/u1/cache/A/b.txt gives /data/u1/cache/A.
// "desktop" gives the desktop, and other text is taken as the folder itself. On failure strDir is
// left as it was.
psdk::Result CMsgHander::GetCacheDir(const std::string& strStoreId, const std::string& strFileId,
                                     const std::string& strPathOption, std::string& strDir) {
    if (strPathOption == "cache") {
        std::string strServerPath;
        psdk::Result result = psdk::CRemoteFile::GetFileAbsolutePath(strStoreId, strFileId, strServerPath);
        if (!result.IsOK()) return result;
        const std::string strUserDir = UserDir();
        if (strUserDir.empty()) return psdk::Result(psdk::CODE_FileNotExist, kNoUserDir);
        std::string strCachePath;
        if (!MakeCachePath(strUserDir, strServerPath, strCachePath)) {
            return psdk::Result(psdk::CODE_InvalidFileName, strServerPath + " is not a path inside the cache folder");
        }
        // Recorded before any file is there, even when the caller is just a query. A reader must
        // still test the disk.
        psdk::CGobalSetting::Instance()->SetValue<std::string>(CacheKey(strFileId), strCachePath);
        strDir = pbase::GetParentPath(strCachePath);
        return result;
    }
    if (strPathOption == "desktop") {
        strDir = GetDesktopPath();
        return psdk::Result(psdk::CODE_OK);
    }
    // Taken as it stands, empty text included, so handlers that pass on a caller's option reject
    // an empty one first.
    strDir = strPathOption;
    return psdk::Result(psdk::CODE_OK);
}

// Message 17 with "cache" gives the folder msg/17 below the user folder, with no server lookup. An
// empty result means there is no user folder yet, and callers test for it before joining a name.
std::string CMsgHander::GetMessageDir(int32_t nMessageId, const std::string& strPathOption) {
    if (strPathOption == "cache") {
        const std::string strUserDir = UserDir();
        if (strUserDir.empty()) return std::string();
        return strUserDir + "/msg/" + std::to_string(nMessageId);
    }
    if (strPathOption == "desktop") return GetDesktopPath();
    return strPathOption;
}

psdk::HttpResult CMsgHander::OnDownload(CHttpExchange& con) {
    const std::string strMessageId = con.GetHeader("X-PFS-MessageId");
    std::string strPathOption = con.GetHeader("X-PFS-PathOptions");
    // The exact word "desttop" becomes the user's desktop path here. Other values, "desktop" among
    // them, are percent-decoded and left for GetCacheDir or GetMessageDir to resolve.
    strPathOption = strPathOption == "desttop" ? GetUserDesktopPath() : Decode(strPathOption);
    const std::string strReplace = ConflictOf(con.GetHeader("X-PFS-Replace"));
    const std::string strOpenAfter = con.GetHeader("X-PFS-OpenAfterDownload");
    // A message id takes precedence: the store, file and version headers are then not read.
    if (!strMessageId.empty()) {
        return psdk::HttpResult(200, DownloadByMessageId(strMessageId, strPathOption, strReplace, strOpenAfter));
    }
    const std::string strVersion = con.GetHeader("X-PFS-Version");
    // 0 stands for the current version throughout the calls below, so a missing header and an
    // explicit "0" mean the same. Text that is not a number throws.
    const int32_t nVersion = strVersion.empty() ? 0 : ToInt32(strVersion);
    return psdk::HttpResult(200, DownloadById(con.GetHeader("X-PFS-StoreId"), con.GetHeader("X-PFS-FileId"),
                                              strPathOption, strReplace, strOpenAfter, nVersion));
}

// Resolves the folder, checks the download permission and fetches the node's details before
// touching the disk, so a refusal at one of these steps creates no folder.
psdk::Result CMsgHander::DownloadById(const std::string& strStoreId, const std::string& strFileId,
                                      const std::string& strPathOption, const std::string& strReplace,
                                      const std::string& strOpenAfterIn, int32_t nVersion) {
    // Each missing header replaces the answer of the one before.
    psdk::Result result(psdk::CODE_OK);
    if (strStoreId.empty()) {
        LOG(ERROR) << "X-PFS-StoreId can't is empty!";
        result = Invalid("X-PFS-StoreId can't is empty!");
    }
    if (strFileId.empty()) result = Invalid("X-PFS-FileId can't is empty!");
    if (strPathOption.empty()) result = Invalid("X-PFS-PathOptions can't is empty!");
    if (!result.IsOK()) return result;
    const std::string strOpenAfter = strOpenAfterIn.empty() ? "false" : strOpenAfterIn;

    std::string strDir;
    result = GetCacheDir(strStoreId, strFileId, strPathOption, strDir);
    if (!result.IsOK()) return result;

    result = psdk::CRemoteFile::CheckPermissions(strStoreId, strFileId, "download");
    if (!result.IsOK()) return result;

    psdk::CRemoteFile* pRemote = psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetRemoteFile();
    pbase::CPFileInfo fileInfo(false);
    if (nVersion == 0) {
        result = pRemote->GetFileInfo(strFileId, fileInfo);
    } else {
        psdk::FileVersionInfo versionInfo;
        result = pRemote->GetFileVersion(strFileId, versionInfo, nVersion);
        if (result.IsOK()) {
            // The version becomes part of the name: "plan.docx" in version 4 is stored as
            // "plan_4.docx", next to the current file instead of over it. OnExistedLocalPaths
            // builds the same name to find it.
            fileInfo = versionInfo.ToFileInfo();
            fileInfo.strName = pbase::GetFileStem(versionInfo.name) + "_" + versionInfo.version +
                               pbase::GetFileExtension(versionInfo.name);
        }
    }
    if (!result.IsOK()) return result;
    // The name is the server's: it must stay one name inside the target folder.
    if (!IsSafeName(fileInfo.strName)) {
        return psdk::Result(psdk::CODE_InvalidFileName, fileInfo.strName + " is not a valid file name");
    }
    // Made only for a name that is taken: a refused one leaves nothing behind.
    result = MakeTargetDir(strDir);
    if (!result.IsOK()) return result;
    // Must be set before the branches below, since GetLocalPath joins this folder with the node's
    // name.
    fileInfo.strLocalDir = strDir;
    // The open-after wish is not passed on for a folder.
    if (fileInfo.type == pbase::TYPE_DIR) return DownloadFolder(fileInfo, "", strDir, strReplace);
    return CheckDownloadTarget(fileInfo, strPathOption, strOpenAfter, strReplace, nVersion);
}

// Decides what happens to a copy already at the target. A numbered version is reused, a cached
// file that is to be opened goes to CheckCachedCopy, and elsewhere the caller must have asked for
// a replace. With nothing at the target the download starts at once.
psdk::Result CMsgHander::CheckDownloadTarget(pbase::CPFileInfo& fileInfo, const std::string& strPathOption,
                                             const std::string& strOpenAfter, const std::string& strReplace,
                                             int32_t nVersion) {
    bool bReadOnly = false;
    psdk::Result result = DownloadReadOnly(fileInfo, nVersion, bReadOnly);
    if (!result.IsOK()) return result;

    const std::string strLocalPath = fileInfo.GetLocalPath();
    // Comes before the existence test, which follows links and would report a dangling one as a
    // free place.
    if (IsLink(strLocalPath)) return LinkRefused(strLocalPath);
    const bool bExists = PathExists(strLocalPath);
    // A copy with the version in its name is taken as that version and opened read-only, whatever
    // strOpenAfter says; no task is started.
    if (bExists && nVersion != 0) {
        OpenDownloadedFile(fileInfo.strStoreId, fileInfo.strParentID, fileInfo.strID, fileInfo.strFileObject,
                           strLocalPath, true);
        return psdk::Result("FileExisted", Text("FileExisted"));
    }
    if (strPathOption == "cache" && strOpenAfter == kTrue && nVersion == 0) {
        if (bExists) {
            bool bDownload = true;
            result = CheckCachedCopy(fileInfo, bReadOnly, bDownload);
            // Both tests are needed: an opened copy is signalled through bDownload, while the
            // editing and conflict replies leave bDownload true and stop here by their result
            // code.
            if (!result.IsOK() || !bDownload) return result;
        }
    } else if (bExists) {
        // "skip" gets the same answer as "none" here: without "replace" an existing file is
        // reported back and left alone.
        if (strReplace != "replace") return psdk::Result("FileNameRepeat", "", NameData(fileInfo));
        if (pbase::IsFileLocked(strLocalPath)) return psdk::Result("FileOccupied", "", NameData(fileInfo));
    }
    return StartFileDownload(fileInfo, strOpenAfter, strReplace, nVersion, bReadOnly, bExists);
}

// Tells whether the local copy should be opened without write access. A failed store lookup is
// returned as an error; a failed permission or lock query only influences the flag.
psdk::Result CMsgHander::DownloadReadOnly(const pbase::CPFileInfo& fileInfo, int32_t nVersion, bool& bReadOnly) {
    psdk::StoreInfo storeInfo;
    psdk::Result result = GetStoreInfo(fileInfo.strStoreId, storeInfo);
    if (!result.IsOK()) return result;
    bReadOnly = false;
    // For a numbered version, false does not mean editable: CheckDownloadTarget opens an existing
    // one read-only itself, and the task entry carries its own version flag.
    if (storeInfo.type == "private" || nVersion != 0) return result;
    // A shared store's file is written back only by the user who may edit it and holds its lock alone.
    const psdk::Result edit = psdk::CRemoteFile::CheckPermissions(fileInfo.strStoreId, fileInfo.strID, "edit");
    // Only this code settles the matter; any other outcome goes on to the lock.
    if (edit.m_strCode == "PermissionDenied") {
        bReadOnly = true;
        return result;
    }
    psdk::FileLockInfo lockInfo;
    const psdk::Result lock = psdk::CRemoteFile::GetFileLock(fileInfo.strStoreId, fileInfo.strID, lockInfo);
    if (lock.IsOK()) {
        // A lock held by someone else, or a shared lock even if it is the user's own, makes the
        // copy read-only. The user's own lock of another type leaves it writable.
        bReadOnly = lockInfo.lockedBy != SCProtocol::instance()->GetUserId() || lockInfo.type == "shared";
    } else {
        // An unlocked file stays writable. If the lock state can't be learned for another reason,
        // the copy is treated as read-only.
        bReadOnly = lock.m_strCode != "FileIsNotLocked";
    }
    return result;
}

// Compares the cached copy with the server's current version by way of its COpenedFile row.
// bDownload starts true and turns false only when the copy has been handed over for opening.
psdk::Result CMsgHander::CheckCachedCopy(pbase::CPFileInfo& fileInfo, bool bReadOnly, bool& bDownload) {
    const std::string strLocalPath = fileInfo.GetLocalPath();
    bDownload = true;
    // Asked before any version check: a file still in an editor must not be replaced or renamed
    // under it, so its window is raised instead.
    if (SCEditFinishedMonitor::instance()->IsMonitored(fileInfo.strID)) {
        SCEditFinishedMonitor::instance()->BringEditorToFront(fileInfo.strID);
        return psdk::Result("FileEditing", Text("FileEditing"));
    }
    OpenedFileInfo row;
    // Without a row there is no version to compare, so bDownload stays true and the server's file
    // is fetched.
    if (!OpenedFilesReady() || !COpenedFile::Instance()->Get(fileInfo.strID, row)) return psdk::Result(psdk::CODE_OK);
    // With row version 3 and server version 5 the copy is outdated. If its content id still equals
    // the one in the row, it was not edited and may be replaced; if not, it holds local work and
    // is set aside.
    if (row.nVersion < fileInfo.version) {
        if (pbase::GetFileObjectId(strLocalPath) != row.strBlkCluser) return SetAsideEditedCopy(fileInfo);
        return psdk::Result(psdk::CODE_OK);
    }
    // A row newer than the server's version is logged, and the server's file is fetched.
    if (row.nVersion > fileInfo.version) {
        LOG(ERROR) << fileInfo.strFileObject << " , The remote version number " << fileInfo.version
                   << " is less than the local version number " << row.nVersion << ", which is an exception.";
        return psdk::Result(psdk::CODE_OK);
    }
    // Same version on both sides: the local copy is opened as it is, edits included, and nothing
    // is transferred.
    OpenDownloadedFile(fileInfo.strStoreId, fileInfo.strParentID, fileInfo.strID, fileInfo.strFileObject, strLocalPath,
                       bReadOnly);
    // The row is renewed only for a writable copy; a read-only opening leaves it unchanged.
    if (!bReadOnly) {
        // The row's cluster describes this version's content in the form the copy is compared in;
        // the server's may name a block shared with other files.
        COpenedFile::Instance()->Insert(OpenedFileInfo(fileInfo.strStoreId, fileInfo.strParentID, fileInfo.strID,
                                                       row.strBlkCluser, strLocalPath, fileInfo.version,
                                                       OPENED_FILE_OPENED));
    }
    bDownload = false;
    return psdk::Result("FileExisted", Text("FileExisted"));
}

psdk::Result CMsgHander::SetAsideEditedCopy(const pbase::CPFileInfo& fileInfo) {
    // The local copy holds edits of an older version: set aside, never overwritten.
    const std::string strLocalPath = fileInfo.GetLocalPath();
    // Someone still has the file in use, so it is neither renamed nor downloaded; the caller can
    // try again later.
    if (pbase::IsFileLocked(strLocalPath))
        return psdk::Result("FileOccupied", Text("FileOccupied"), NameData(fileInfo));
    // Only a proposal: the name is free at the moment of the look, and the rename below is what
    // enforces it.
    const std::string strConflictName = MakeConflictName(strLocalPath);
    const std::string strConflictPath = fileInfo.strLocalDir + "/" + strConflictName;
    // Never over a file that took the name meanwhile.
    if (::renameat2(AT_FDCWD, strLocalPath.c_str(), AT_FDCWD, strConflictPath.c_str(), RENAME_NOREPLACE) != 0) {
        throw std::runtime_error("rename " + strLocalPath + " to " + strConflictPath + ": " +
                                 platform::ErrorText(platform::LastError()));
    }
    // The row described the copy that was just moved away. Deleting it after the rename keeps it
    // intact if the rename fails.
    COpenedFile::Instance()->Delete(fileInfo.strID);
    // No download starts in this call. The reply names the conflict copy, and when the request is
    // repeated the path is free and the transfer begins.
    return psdk::Result(
        "FileDownloadConflict", "",
        nlohmann::json({{"conflict", {{"fileName", strConflictName}, {"absPath", strConflictPath}}}}).dump());
}

psdk::Result CMsgHander::StartFileDownload(const pbase::CPFileInfo& fileInfo, const std::string& strOpenAfter,
                                           const std::string& strReplace, int32_t nVersion, bool bReadOnly,
                                           bool bExists) {
    // A task names the node's own path (the target folder and the node's name), and the engine
    // writes exactly there.
    const std::string strLocalPath = fileInfo.GetLocalPath();
    std::string strTaskId;
    // Held until the entry is in: the task's last report, on a worker, must find it.
    std::lock_guard<std::mutex> lock(m_mutexOpenAfterDownload);
    // A copy found here was judged above: replaced by the download. One that comes later is
    // replaced only when the caller said so.
    psdk::DownloadAsk ask;
    // bExists counts as consent because CheckDownloadTarget has already turned away the copies
    // that must stay.
    ask.bReplace = bExists || strReplace == "replace";
    const psdk::Result result =
        psdk::SCFileDownload2::instance()->AddTask(fileInfo.strStoreId, fileInfo.strID, "", strLocalPath, strReplace,
                                                   static_cast<uint32_t>(nVersion), ask, strTaskId);
    // Recorded only for an accepted task, since the id is the key by which the finished download
    // is matched.
    if (strOpenAfter == kTrue && result.IsOK()) {
        // The values are positional and must follow the order of OpenAfterDownloadInfo's fields.
        // The 0 sits where the message downloads put their message id, and the last value marks a
        // numbered version.
        OpenAfterDownloadInfo& entry = m_mapOpenAfterDownload[strTaskId];
        entry = OpenAfterDownloadInfo{strLocalPath,   fileInfo.strParentID,   fileInfo.strStoreId, bReadOnly,
                                      fileInfo.strID, fileInfo.strFileObject, fileInfo.version,    0,
                                      nVersion != 0};
    }
    return TaskReply(result, strTaskId);
}

// Queues a store folder as one task. No open-after entry is made, so the mutex is not needed here.
psdk::Result CMsgHander::DownloadFolder(pbase::CPFileInfo& fileInfo, const std::string& strMessageId,
                                        const std::string& /*strLocalDir*/, const std::string& strReplace) {
    const std::string strLocalPath = fileInfo.GetLocalPath();
    if (IsLink(strLocalPath)) return LinkRefused(strLocalPath);
    // Unlike for a single file, only "none" stops at an existing folder. "skip" goes on into it,
    // and FolderAsk then keeps bReplace false for the files inside.
    if (PathExists(strLocalPath) && strReplace == "none") {
        return psdk::Result("FileNameRepeat", "", NameData(fileInfo));
    }
    std::string strTaskId;
    psdk::Result result =
        psdk::SCFileDownload2::instance()->AddTask(fileInfo.strStoreId, fileInfo.strID, strMessageId, strLocalPath,
                                                   strReplace, 0, FolderAsk(strReplace), strTaskId);
    return TaskReply(result, strTaskId);
}

// The message counterpart of DownloadById: the folder comes from the message id and the node's
// details from the message, so no store or file id is needed from the caller.
psdk::Result CMsgHander::DownloadByMessageId(const std::string& strMessageId, const std::string& strPathOption,
                                             const std::string& strReplace, const std::string& strOpenAfterIn) {
    const int32_t nMessageId = ToInt32(strMessageId);
    psdk::Result result(psdk::CODE_OK);
    // As in DownloadById, a later failed check overrides the earlier one: id 0 with an empty path
    // option reports the path option.
    if (nMessageId <= 0) result = Invalid("X-PFS-MsgId <= 0 , it is error!");
    if (strPathOption.empty()) result = Invalid("X-PFS-PathOptions can't is empty!");
    if (!result.IsOK()) return result;
    const std::string strOpenAfter = strOpenAfterIn.empty() ? "false" : strOpenAfterIn;

    const std::string strDir = GetMessageDir(nMessageId, strPathOption);
    if (strDir.empty()) return psdk::Result(psdk::CODE_FileNotExist, kNoUserDir);

    pbase::CPFileInfo fileInfo(false);
    result = psdk::CRemoteFile::GetMessageInfo(nMessageId, fileInfo);
    if (!result.IsOK()) return result;
    if (!IsSafeName(fileInfo.strName)) {
        return psdk::Result(psdk::CODE_InvalidFileName, fileInfo.strName + " is not a valid file name");
    }
    result = MakeTargetDir(strDir);
    if (!result.IsOK()) return result;
    fileInfo.strLocalDir = strDir;
    if (fileInfo.type == pbase::TYPE_DIR) {
        return DownloadMessageFolder(fileInfo, nMessageId, strDir, strReplace, strOpenAfter);
    }
    // strReplace is not passed on: DownloadMessageFile replaces whenever it downloads.
    return DownloadMessageFile(fileInfo, nMessageId, strPathOption, strOpenAfter);
}

psdk::Result CMsgHander::DownloadMessageFile(pbase::CPFileInfo& fileInfo, int32_t nMessageId,
                                             const std::string& /*strPathOption*/, const std::string& strOpenAfter) {
    const std::string strLocalPath = fileInfo.GetLocalPath();
    if (IsLink(strLocalPath)) return LinkRefused(strLocalPath);
    // An attachment already on disk is opened read-only and not fetched again. If it is not to be
    // opened, the download below runs and replaces it.
    if (PathExists(strLocalPath) && strOpenAfter == kTrue) {
        OpenDownloadedFile(fileInfo.strStoreId, fileInfo.strParentID, fileInfo.strID, fileInfo.strFileObject,
                           strLocalPath, true);
        return psdk::Result(psdk::CODE_OK, "The content of the cloud file and the cache file are the same!");
    }
    std::string strTaskId;
    // Held across AddTask for the same reason as in StartFileDownload: the entry must be in place
    // before a worker looks for it.
    std::lock_guard<std::mutex> lock(m_mutexOpenAfterDownload);
    psdk::DownloadAsk ask;
    ask.bReplace = true;
    psdk::Result result = psdk::SCFileDownload2::instance()->AddTask(
        fileInfo.strStoreId, fileInfo.strID, std::to_string(nMessageId), strLocalPath, "replace", 0, ask, strTaskId);
    if (strOpenAfter == kTrue && result.IsOK()) {
        m_mapOpenAfterDownload[strTaskId] = OpenAfterDownloadInfo{
            strLocalPath,           fileInfo.strParentID, fileInfo.strStoreId, false, fileInfo.strID,
            fileInfo.strFileObject, fileInfo.version,     nMessageId,          false};
    }
    return TaskReply(result, strTaskId);
}

psdk::Result CMsgHander::DownloadMessageFolder(pbase::CPFileInfo& fileInfo, int32_t nMessageId,
                                               const std::string& /*strLocalDir*/, const std::string& strReplace,
                                               const std::string& strOpenAfter) {
    const std::string strLocalPath = fileInfo.GetLocalPath();
    if (IsLink(strLocalPath)) return LinkRefused(strLocalPath);
    // The same rule as in DownloadFolder: "none" reports an existing folder, while "skip" and
    // "replace" continue into it.
    if (PathExists(strLocalPath) && strReplace == "none") {
        return psdk::Result("FileNameRepeat", "", NameData(fileInfo));
    }
    std::string strTaskId;
    std::lock_guard<std::mutex> lock(m_mutexOpenAfterDownload);
    psdk::Result result =
        psdk::SCFileDownload2::instance()->AddTask(fileInfo.strStoreId, fileInfo.strID, std::to_string(nMessageId),
                                                   strLocalPath, strReplace, 0, FolderAsk(strReplace), strTaskId);
    // A message folder can be opened when finished, unlike a store folder, so it gets an entry and
    // needs the mutex above.
    if (strOpenAfter == kTrue && result.IsOK()) {
        m_mapOpenAfterDownload[strTaskId] = OpenAfterDownloadInfo{
            strLocalPath,           fileInfo.strParentID, fileInfo.strStoreId, false, fileInfo.strID,
            fileInfo.strFileObject, fileInfo.version,     nMessageId,          false};
    }
    return TaskReply(result, strTaskId);
}

// Returns a bare name, not a path. With the word "conflict", "plan.docx" becomes
// "plan.conflict(1).docx", or "plan.conflict(2).docx" if the first is taken; the count goes up
// until a name is free.
std::string CMsgHander::MakeConflictName(const std::string& strLocalPath) {
    const std::string strDir = pbase::GetParentPath(strLocalPath);
    const std::string strStem = pbase::GetFileStem(strLocalPath);
    const std::string strExt = pbase::GetFileExtension(strLocalPath);
    const std::string strWord = Text("conflict");
    for (int n = 1;; ++n) {
        const std::string strName = strStem + "." + strWord + "(" + std::to_string(n) + ")" + strExt;
        if (!PathExists(strDir + "/" + strName)) return strName;
    }
}

// Opens the local copy with the system's program and, if it is writable, hands it to the edit
// monitor. Failures are only logged, so callers give the same reply whether or not a program came
// up.
void CMsgHander::OpenDownloadedFile(const std::string& strStoreId, const std::string& strParentId,
                                    const std::string& strFileId, const std::string& strCluster,
                                    const std::string& strLocalPath, bool bReadOnly) {
    // Set before the program starts, so that it meets the file in its final state. Called with
    // false as well, because an earlier opening may have left the copy read-only.
    pbase::SetReadOnly(strLocalPath, bReadOnly);
    platform::OpenedDocument document;
    if (!platform::OpenDocument(strLocalPath, &document)) {
        // Read at once, before the checks and log calls below can change the error number.
        const int nError = platform::LastError();
        if (nError == EACCES && platform::IsLaunchable(strLocalPath)) {
            LOG(ERROR) << strLocalPath << " is a program or a desktop entry: it is not opened";
        }
        LOG(ERROR) << platform::SystemApiLine("posix_spawnp", nError) << " " << strLocalPath;
        return;
    }
    // A read-only copy has no edits to wait for, so it is not monitored.
    if (bReadOnly) return;
    MonitorFileInfo info;
    info.strStoreId = strStoreId;
    info.strParentId = strParentId;
    info.strFileId = strFileId;
    info.strCluster = strCluster;
    info.strLocalPath = strLocalPath;
    // Process and image come from the launch just made, so the monitor entry can be built only
    // after a successful opening.
    info.hProcess = document.process;
    info.strProcessImage = document.imagePath;
    info.nWatchMode = 1;
    info.nLastWriteTime = static_cast<int32_t>(pbase::GetFileWriteTime(strLocalPath));
    info.nAddTime = 0;
    // This is the monitor CheckCachedCopy asks before it touches a cached file.
    SCEditFinishedMonitor::instance()->AddMonitor(info);
}

// Waits while a download method holds the mutex around AddTask, so a worker's question is answered
// after the entry is in. The mutex is not recursive: a thread that already holds it must not call
// this.
bool CMsgHander::HasOpenAfterDownload(const std::string& strTaskId) {
    std::lock_guard<std::mutex> lock(m_mutexOpenAfterDownload);
    return m_mapOpenAfterDownload.count(strTaskId) > 0;
}

// Uploads of edited files have their own map and mutex, so this does not wait for a download that
// is being queued.
bool CMsgHander::HasEditedUpload(const std::string& strTaskId) {
    std::lock_guard<std::mutex> lock(m_mutexEditedUpload);
    return m_mapEditedUpload.count(strTaskId) > 0;
}
