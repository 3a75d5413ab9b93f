// Transfer control of the local API (pause, continue and cancel of download and upload tasks, the
// upload of a local file or folder) and the progress callbacks that turn every report of a task into
// a websocket notification.
#include <stdexcept>
#include <string>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/ReadFileObject.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "service/EditFinishedMonitor.h"
#include "service/Notice.h"
#include "service/OpenedFile.h"
#include "service/TransferEngines.h"
#include "service/msghander.h"
#include "service/msghander_common.h"

namespace fs = boost::filesystem;
using namespace msgroute;

namespace {

// The call's own code and message go to the UI with the task and the word of the control.
psdk::HttpResult Control(const char* szMsgId, const std::string& strTaskId, const char* szStatus,
                         const psdk::Result& result) {
    // The control call is an argument of Control, so it has already returned when this notice goes
    // out. A refused control is sent too, with the same word such as "paused"; the UI has to read
    // the result's code to tell whether it took effect.
    notice::Send(szMsgId, result, {{"taskId", strTaskId}, {"status", szStatus}});
    // The HTTP status stays 200 for a failed control as well; the failure travels in the result.
    return psdk::HttpResult(200, result);
}

// Shared by the download and upload reports. Speed is formatted text with a unit, while
// FinishedSize stays a plain number; the ordered JSON type keeps the members in the order written
// here.
nlohmann::ordered_json ProgressJson(const TransInfo& info) {
    return {
        {"Speed", pbase::FormatFileSize(info.llSpeed) + "B/S"},
        {"Percent", info.nPercent},
        {"FinishedFileNum", info.nFinishedFileNum},
        {"FinishedDirNum", info.nFinishedDirNum},
        {"FinishedSize", info.llFinishedSize},
        {"RemainingTime",
         {{"Hour", info.remainTime.nHour}, {"Minute", info.remainTime.nMinute}, {"Second", info.remainTime.nSecond}}}};
}

}  // namespace

psdk::HttpResult CMsgHander::OnCancelDownload(CHttpExchange& con) {
    const std::string strTaskId = con.GetHeader("X-PFS-TaskId");
    // Just the exact text "true" keeps the file; a missing header or "True" gives false.
    const bool bKeep = con.GetHeader("X-PFS-ReserveDownloadedFile") == "true";
    return Control("downloadTask", strTaskId, "canceled",
                   psdk::SCFileDownload2::instance()->CancelTask(strTaskId, bKeep));
}

psdk::HttpResult CMsgHander::OnPauseDownload(CHttpExchange& con) {
    const std::string strTaskId = con.GetHeader("X-PFS-TaskId");
    return Control("downloadTask", strTaskId, "paused", psdk::SCFileDownload2::instance()->PauseTask(strTaskId));
}

psdk::HttpResult CMsgHander::OnContinueDownload(CHttpExchange& con) {
    const std::string strTaskId = con.GetHeader("X-PFS-TaskId");
    return Control("downloadTask", strTaskId, "continued", psdk::SCFileDownload2::instance()->ResumeTask(strTaskId));
}

psdk::HttpResult CMsgHander::OnCancelUpload(CHttpExchange& con) {
    const std::string strTaskId = con.GetHeader("X-PFS-TaskId");
    const bool bKeep = con.GetHeader("X-PFS-ReserveUploadedFile") == "true";
    // The engine is asked first: if it refuses, the task may still commit, and OnUploadProgress
    // then needs the in-flight record, which is left in place.
    psdk::Result result = psdk::SCFileUpload2::instance()->CancelTask(strTaskId, bKeep);
    if (result.IsOK()) {
        // A cancelled task reports nothing more: its document may go up again.
        COpenedFile::UploadInFlight gone;
        // Filled when OnEditFinished parked an edit's end behind this upload; no commit will come
        // to release it, so it is taken up here.
        std::optional<COpenedFile::WaitingEditEnd> waiting;
        COpenedFile::Instance()->TakeUpload(strTaskId, gone, &waiting);
        TakeUpWaitingEditEnd(waiting);
    }
    return Control("uploadTask", strTaskId, "canceled", result);
}

psdk::HttpResult CMsgHander::OnPauseUpload(CHttpExchange& con) {
    const std::string strTaskId = con.GetHeader("X-PFS-TaskId");
    return Control("uploadTask", strTaskId, "paused", psdk::SCFileUpload2::instance()->PauseTask(strTaskId));
}

psdk::HttpResult CMsgHander::OnContinueUpload(CHttpExchange& con) {
    const std::string strTaskId = con.GetHeader("X-PFS-TaskId");
    return Control("uploadTask", strTaskId, "continued", psdk::SCFileUpload2::instance()->ResumeTask(strTaskId));
}

psdk::HttpResult CMsgHander::OnUpload(CHttpExchange& con) {
    const std::string strLocalPath = Decode(con.GetHeader("X-PFS-LocalPath"));
    const std::string strConflict = ConflictOf(con.GetHeader("X-PFS-Replace"));
    // Type 1 with the byte size stands for a file, type 0 with size 0 for a folder.
    int32_t nType = 1;
    int64_t llSize = 0;
    boost::system::error_code ec;
    // With the error code passed, a path that does not exist raises no exception here; it matches
    // neither branch and reaches the throw below, whose message names it.
    const fs::file_status status = fs::status(strLocalPath, ec);
    if (fs::is_directory(status)) {
        nType = 0;
    } else if (fs::is_regular_file(status)) {
        llSize = static_cast<int64_t>(fs::file_size(strLocalPath));
    } else {
        // The request ends as a failed one, naming the path.
        throw std::runtime_error(strLocalPath +
                                 (fs::exists(status) ? " is neither a file nor a folder" : " not exist!"));
    }
    // The UI kind matters at commit: OnUploadProgress updates an opened document's row for the
    // resume and edited kinds, and leaves it alone for this one.
    return psdk::HttpResult(
        200, psdk::SCFileUpload2::instance()->AddTask(con.GetHeader("X-PFS-StoreId"), con.GetHeader("X-PFS-ParentId"),
                                                      strLocalPath, nType, llSize, strConflict, psdk::UPLOAD_KIND_UI));
}

// Hands a parked edit's end to the monitor; an empty optional means that none was waiting. Just
// the ids and the path are passed on, no row or cluster, so OnEditFinished judges the copy against
// the row as it stands by then.
void CMsgHander::TakeUpWaitingEditEnd(const std::optional<COpenedFile::WaitingEditEnd>& waiting) {
    if (!waiting) return;
    // Not on this worker: the edit's end may ask the person and calls the server.
    MonitorFileInfo info;
    info.strStoreId = waiting->strStoreId;
    info.strParentId = waiting->strParentId;
    info.strFileId = waiting->strFileId;
    info.strLocalPath = waiting->strLocalPath;
    SCEditFinishedMonitor::instance()->AddEnded(info);
}

void CMsgHander::OnDownloadProgress(const std::string& strTaskId, const TransInfo& info, const psdk::Result& result) {
    // A failure ends the task at whatever percent it reached: an OK report at 99 is neither
    // finished nor ended, an error at 40 is ended but not finished.
    const bool bFinished = result.IsOK() && info.nPercent == 100;
    const bool bEnded = bFinished || !result.IsOK();
    OpenAfterDownloadInfo entry;
    bool bHasEntry = false;
    if (bEnded) {
        // The entry is copied and erased in one locked step, so a repeated final report finds
        // nothing and cannot open the document twice. The lock is released before the slower file
        // work and the opening below.
        std::lock_guard<std::mutex> lock(m_mutexOpenAfterDownload);
        auto it = m_mapOpenAfterDownload.find(strTaskId);
        if (it != m_mapOpenAfterDownload.end()) {
            entry = it->second;
            m_mapOpenAfterDownload.erase(it);
            bHasEntry = true;
        }
    }
    // Set before the document is opened, so the program that opens it already meets a read-only
    // file. This also runs when the download failed, as the entry is taken out on either end.
    if (bHasEntry && entry.bReadOnly) pbase::SetReadOnly(entry.strLocalPath, true);
    if (bHasEntry && bFinished) {
        boost::system::error_code ec;
        if (fs::is_directory(entry.strLocalPath, ec)) {
            // A folder is not opened here; the UI is told its path, as JSON text in the message
            // argument. The replace handler matters because a Linux path may hold bytes that are
            // not UTF-8, on which a default dump throws.
            notice::Send("openDirectory",
                         psdk::HttpResult(200, psdk::CODE_OK,
                                          nlohmann::json({{"localPath", entry.strLocalPath}})
                                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                          nullptr));
        } else {
            // Copies from a message and version downloads are opened read-only even when
            // entry.bReadOnly is false; in that case the file attribute was not set above.
            const bool bReadOnly = entry.bReadOnly || entry.nMessageId != 0 || entry.bVersionDownload;
            // The row goes in before the document is opened, because OnEditFinished looks it up
            // and reports an error without it. Message copies and version downloads get no row.
            if (entry.nMessageId == 0 && !entry.bVersionDownload && COpenedFile::Instance()->IsOpen()) {
                // The content opened, by the file-object id the copy is compared with later: the
                // server's cluster of a file packed with others into one block is that block's.
                std::string strCluster = entry.strCluster;
                // If the copy cannot be read, the server's cluster stays in strCluster and the row
                // is still written, so the document opens all the same.
                try {
                    // FinishEditInTurn computes the id with this same function, so a copy closed
                    // without changes compares equal and just gives back its lock.
                    strCluster = pbase::GetFileObjectId(entry.strLocalPath);
                } catch (const std::exception& e) {
                    LOG(ERROR) << entry.strLocalPath << " " << e.what();
                }
                COpenedFile::Instance()->Insert(OpenedFileInfo(entry.strStoreId, entry.strParentId, entry.strFileId,
                                                               strCluster, entry.strLocalPath, entry.nVersion,
                                                               OPENED_FILE_OPENED));
            }
            OpenDownloadedFile(entry.strStoreId, entry.strParentId, entry.strFileId, entry.strCluster,
                               entry.strLocalPath, bReadOnly);
        }
    }

    bool bOpen;
    {
        // Looked up after the erase above: reports sent while the entry is waiting say "open", and
        // the final one says "download".
        std::lock_guard<std::mutex> lock(m_mutexOpenAfterDownload);
        bOpen = m_mapOpenAfterDownload.count(strTaskId) > 0;
    }
    const nlohmann::ordered_json data = {{"taskId", strTaskId},      {"type", bOpen ? "open" : "download"},
                                         {"fileId", info.strFileId}, {"name", info.strName},
                                         {"status", info.strStatus}, {"Progress", ProgressJson(info)}};
    notice::Send("downloadTask", result, data);
    LOG(INFO) << "Download task id: " << strTaskId << " file id: " << info.strFileId
              << " ; Speed: " << pbase::FormatFileSize(info.llSpeed) << "B/S ; Percent: " << info.nPercent
              << " ; remaining time: " << info.remainTime.nHour << " hours, " << info.remainTime.nMinute << " Min, "
              << info.remainTime.nSecond << " Sec";
}

void CMsgHander::OnUploadProgress(const std::string& strTaskId, const TransInfo& info, const psdk::Result& result) {
    // 100 percent alone is not enough: it has to be reported in the commit stage, or the lock
    // would come off before the new version is on the server.
    const bool bCommitted = result.IsOK() && info.strStatus == psdk::UPLOAD_STAGE_COMMIT && info.nPercent == 100;
    COpenedFile* pOpened = COpenedFile::Instance();
    COpenedFile::UploadInFlight inFlight;
    const bool bEnded = bCommitted || !result.IsOK();
    // Found now, let go only once the row is up to date: the resume watch skips the document meanwhile.
    const bool bInFlight = bEnded && pOpened->FindUpload(strTaskId, inFlight);

    if (bCommitted) {
        // QueueEditedUpload holds this mutex from adding the task until its map entry is in, so a
        // commit reported very quickly waits here instead of missing the entry. It stays held
        // through the server calls of this block.
        std::lock_guard<std::mutex> lock(m_mutexEditedUpload);
        bool bUnlocked = false;
        auto it = m_mapEditedUpload.find(strTaskId);
        if (it != m_mapEditedUpload.end()) {
            // UnlockFile reports its own errors and returns nothing, so bUnlocked says that this
            // was an edit's upload, not that the server released the lock.
            UnlockFile(it->second.strStoreId, it->second.strFileId);
            m_mapEditedUpload.erase(it);
            bUnlocked = true;
        }
        int32_t nKind = psdk::UPLOAD_KIND_UI;
        OpenedFileInfo row;
        if (psdk::SCFileUpload2::instance()->GetTaskKind(strTaskId, nKind) &&
            (nKind == psdk::UPLOAD_KIND_RESUME || nKind == psdk::UPLOAD_KIND_EDITED) && pOpened->IsOpen() &&
            pOpened->Get(info.strFileId, row)) {
            boost::system::error_code ec;
            if (fs::exists(row.strAbsPath, ec)) {
                pbase::CPFileInfo serverFile(false);
                // The row needs the version the server has now. If the commit leaves the server at
                // 5 and the row stayed at 4, MayGoOverServer would see 5 > 4 at the next edit and
                // ask about a conflict with the person's own upload.
                psdk::Result res = psdk::SCSdkContext::instance()
                                       ->GetRemoteStore(row.strStoreId)
                                       ->GetRemoteFile()
                                       ->GetFileInfo(row.strFileId, serverFile);
                if (res.IsOK()) {
                    // The time of the content that went up: edits made after it still differ.
                    const uint32_t nMTime = bInFlight ? inFlight.nSourceMTime : pbase::GetFileWriteTime(row.strAbsPath);
                    // And its own file-object id, which the copy is compared with: the server's
                    // cluster may name a block shared with other files.
                    const std::string strCluster = bInFlight && !inFlight.strSourceCluster.empty()
                                                       ? inFlight.strSourceCluster
                                                       : serverFile.strFileObject;
                    // Example: content with write time 1000 went up and the copy was saved again
                    // at 1010; the row gets 1000, so the later save still shows as a change. If
                    // the server query fails, the row keeps its old values.
                    pOpened->Update(row.strFileId, strCluster, serverFile.version, static_cast<int32_t>(nMTime),
                                    bUnlocked ? OPENED_FILE_EDIT_UPLOADED : OPENED_FILE_RESUMED);
                }
            } else {
                LOG(ERROR) << row.strAbsPath << " not exist!";
            }
        }
    }

    // Runs after a failure too, or the document would stay marked as uploading and a parked edit's
    // end would wait for good. After a commit it must follow the row update, since the parked end
    // is compared with that row.
    if (bInFlight) {
        std::optional<COpenedFile::WaitingEditEnd> waiting;
        pOpened->TakeUpload(strTaskId, inFlight, &waiting);
        TakeUpWaitingEditEnd(waiting);
    }

    const nlohmann::ordered_json data = {{"taskId", strTaskId},
                                         {"fileId", info.strFileId},
                                         {"name", info.strName},
                                         {"status", info.strStatus},
                                         {"Progress", ProgressJson(info)}};
    // Sent last, so when the UI hears of a commit, the unlocking and the row update have already
    // been attempted.
    notice::Send("uploadTask", result, data);
}
