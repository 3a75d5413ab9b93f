// The end of an edit: an unchanged document only gives back its server lock; a changed one goes up
// over the server file (after a question when someone else saved a newer version meanwhile), and its
// lock comes off when that upload is committed.
#include <exception>
#include <string>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <nlohmann/json.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/JsonParse.h"
#include "base/Common/ReadFileObject.h"
#include "platform/UserPrompt.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "service/Notice.h"
#include "service/OpenedFile.h"
#include "service/TransferEngines.h"
#include "service/msghander.h"
#include "service/msghander_common.h"
#include "vd/net/protocol.h"

namespace fs = boost::filesystem;
using namespace msgroute;

namespace {

void SendError(const psdk::Result& result) { notice::Send("error", psdk::HttpResult(200, result)); }

void SendUnknown(const std::string& strMessage) {
    notice::Send("error", psdk::HttpResult(200, psdk::CODE_Unknown, strMessage, nullptr));
}

}  // namespace

void CMsgHander::OnEditFinished(const std::string& strStoreId, const std::string& strParentId,
                                const std::string& strFileId, const std::string& strLocalPath) {
    boost::system::error_code ec;
    if (!fs::exists(strLocalPath, ec)) {
        // The copy was deleted: nothing goes up, but the lock must not outlive it.
        UnlockFile(strStoreId, strFileId);
        return;
    }
    COpenedFile* pOpened = COpenedFile::Instance();
    OpenedFileInfo row;
    if (!pOpened->IsOpen() || !pOpened->Get(strFileId, row)) {
        SendUnknown(strLocalPath + " open file information not exist!");
        return;
    }
    // An upload of this document is under way (a snapshot the resume watch sent): its commit brings
    // the row up to date, and this end is taken up again then, against that row.
    const COpenedFile::WaitingEditEnd end{strStoreId, strParentId, strFileId, strLocalPath};
    if (pOpened->WaitForUpload(end)) {
        LOG(INFO) << strLocalPath << ": an upload of it is under way; its edit's end waits for that upload";
        return;
    }
    // The watch decides about this document now, maybe with the person's answer still to come: one
    // question at a time; this end is taken up again when that decision is made.
    if (!pOpened->BeginTurn(strFileId, &end)) {
        LOG(INFO) << strLocalPath << ": a question about it is open; its edit's end waits for the answer";
        return;
    }
    try {
        FinishEditInTurn(end, row);
    } catch (...) {
        TakeUpWaitingEditEnd(pOpened->EndTurn(strFileId));
        throw;
    }
    TakeUpWaitingEditEnd(pOpened->EndTurn(strFileId));
}

void CMsgHander::FinishEditInTurn(const COpenedFile::WaitingEditEnd& end, OpenedFileInfo row) {
    // The row as it stands in the turn: the watch may have decided about this copy meanwhile.
    COpenedFile::Instance()->Get(end.strFileId, row);
    const std::string strCluster = pbase::GetFileObjectId(end.strLocalPath);
    if (strCluster == row.strBlkCluser) {
        UnlockFile(end.strStoreId, end.strFileId);
        return;
    }
    if (MayGoOverServer(end, row)) QueueEditedUpload(end, strCluster);
}

bool CMsgHander::MayGoOverServer(const COpenedFile::WaitingEditEnd& end, const OpenedFileInfo& row) {
    pbase::CPFileInfo serverFile(false);
    psdk::Result result = psdk::SCSdkContext::instance()
                              ->GetRemoteStore(end.strStoreId)
                              ->GetRemoteFile()
                              ->GetFileInfo(end.strFileId, serverFile);
    if (!result.IsOK()) {
        SendError(result);
        return false;
    }
    const uint32_t nServerVersion = static_cast<uint32_t>(serverFile.version);
    const uint32_t nRowVersion = static_cast<uint32_t>(row.nVersion);
    if (nServerVersion < nRowVersion) {
        SendUnknown("The remote version number " + std::to_string(nServerVersion) +
                    " is less than the local version number " + std::to_string(nRowVersion) +
                    ", which is an exception.");
        return false;
    }
    if (nServerVersion == nRowVersion) return true;
    if (COpenedFile::IsDeclinedCopy(row)) {
        // Answered already for this very copy: the answer stands.
        LOG(WARNING) << end.strLocalPath << ": not uploaded, the person kept the server's version " << nServerVersion
                     << " of it as answered before; not asked again";
        return false;
    }
    const uint32_t nCopyMTime = pbase::GetFileWriteTime(end.strLocalPath);
    const std::string strArg =
        serverFile.strName + " " + pbase::WideToUtf8(FormatPastTime(static_cast<uint32_t>(serverFile.nMTime)));
    const std::string strText = (boost::format(Text("uploadConflict")) % strArg).str();
    const int nAnswer = platform::UserPrompt::Show(strText, Text("appName"),
                                                   platform::MB_OKCANCEL | platform::MB_ICONWARNING | platform::MB_TOPMOST);
    if (nAnswer == platform::IDOK) return true;
    COpenedFile::Instance()->NoteDeclined(end.strFileId, nCopyMTime);
    return false;
}

void CMsgHander::QueueEditedUpload(const COpenedFile::WaitingEditEnd& end, const std::string& strCluster) {
    COpenedFile* pOpened = COpenedFile::Instance();
    const int64_t llSize = pbase::GetFileSizeByPath(end.strLocalPath);
    const uint32_t nWriteTime = pbase::GetFileWriteTime(end.strLocalPath);
    // Held until the entry is in: the commit's report, on a worker, must find it.
    std::lock_guard<std::mutex> lock(m_mutexEditedUpload);
    std::string strNewTaskId;
    bool bBusy = false;
    COpenedFile::UploadInFlight upload;
    upload.strFileId = end.strFileId;
    upload.nKind = psdk::UPLOAD_KIND_EDITED;
    upload.nSourceMTime = nWriteTime;
    upload.strSourceCluster = strCluster;
    const psdk::Result result = pOpened->TrackUpload(
        upload,
        [&](std::string& strTaskId) {
            psdk::Result r = psdk::SCFileUpload2::instance()->AddTask(end.strStoreId, end.strParentId,
                                                                      end.strLocalPath, 1, llSize, "replace",
                                                                      psdk::UPLOAD_KIND_EDITED);
            if (r.IsOK()) {
                psdk::UploadTaskInfo task;
                try {
                    task.FromJson(pbase::ParseJson(r.m_strData));
                    strTaskId = task.strId;
                    strNewTaskId = task.strId;
                } catch (const std::exception& e) {
                    LOG(ERROR) << "upload task of " << end.strLocalPath << ": " << e.what();
                }
            }
            return r;
        },
        &bBusy, &end);
    if (bBusy) {
        LOG(INFO) << end.strLocalPath << ": an upload of it is under way; its edit's end waits for that upload";
        return;
    }
    if (result.IsOK()) {
        if (!strNewTaskId.empty())
            m_mapEditedUpload[strNewTaskId] = EditedUploadInfo{end.strLocalPath, end.strStoreId, end.strFileId};
        return;
    }
    SendError(result);
    pOpened->Delete(end.strFileId);
}

void CMsgHander::UnlockFile(const std::string& strStoreId, const std::string& strFileId) {
    psdk::StoreInfo storeInfo;
    psdk::Result result = GetStoreInfo(strStoreId, storeInfo);
    if (!result.IsOK()) {
        SendError(result);
        return;
    }
    if (storeInfo.type == "private") return;
    psdk::FileLockInfo lockInfo;
    result = psdk::CRemoteFile::GetFileLock(strStoreId, strFileId, lockInfo);
    if (!result.IsOK()) {
        SendError(result);
        return;
    }
    if (lockInfo.lockedBy != SCProtocol::instance()->GetUserId() || lockInfo.type != "exclusive") return;
    result = psdk::CRemoteFile::UnLockFile(strStoreId, strFileId);
    if (result.IsOK()) {
        notice::Send("unlockFile", psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK,
                                                    {{"storeId", strStoreId}, {"fileId", strFileId}}));
    } else {
        SendError(result);
    }
}
