// The resume task of opened documents: at the start of a login, local copies whose content differs
// from their row go to the finished-edit path; afterwards every period a copy written since its row
// was made goes up as a snapshot, a new version of the server file.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/JsonParse.h"
#include "base/Common/LangCfg.h"
#include "base/Common/ReadFileObject.h"
#include "platform/UserPrompt.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "service/EditFinishedMonitor.h"
#include "service/Notice.h"
#include "service/OpenedFile.h"
#include "service/TransferEngines.h"
#include "service/msghander.h"

namespace fs = boost::filesystem;

namespace {

// Rows whose copy was last written longer ago than this are dropped at the start of a login.
const uint32_t kForgetSeconds = 1296000;
// A copy written this recently is left for a later pass (it may still be being saved).
const uint32_t kSettleSeconds = 8;

std::string Format(const std::string& strFormat, const std::vector<std::string>& vecArgs) {
    boost::format fmt(strFormat);
    for (const std::string& arg : vecArgs) fmt % arg;
    return fmt.str();
}

// The end of an edit that waited for the document's turn goes to the monitor again.
void TakeUpWaiting(const std::optional<COpenedFile::WaitingEditEnd>& waiting) {
    SCMsgHander::instance()->TakeUpWaitingEditEnd(waiting);
}

// Whether the start pass offers the row's copy again: it holds edits the person did not turn down.
bool LeftWithEdits(const OpenedFileInfo& row) {
    const std::string strCluster = pbase::GetFileObjectId(row.strAbsPath);
    if (strCluster == row.strBlkCluser) return false;
    if (COpenedFile::IsDeclinedCopy(row)) {
        LOG(WARNING) << row.strAbsPath << ": not offered again, the person kept the server's version of it";
        return false;
    }
    return true;
}

// The warning about documents left with edits, and each one's way as a finished edit: each on a
// thread of its own, so no answer holds back the watch or another document.
void OfferLeftEdits(COpenedFile* pOpened, const std::vector<OpenedFileInfo>& vecLeft) {
    CLangCfg* pLang = SCLangCfg::instance();
    const std::string strFirst = pbase::GetFileName(vecLeft.front().strAbsPath);
    const std::string strText =
        vecLeft.size() == 1 ? Format(pLang->GetText("uploadNoFinishFile"), {strFirst})
                            : Format(pLang->GetText("uploadNoFinishFiles"), {strFirst, std::to_string(vecLeft.size())});
    const std::string strCaption = pLang->GetText("appName");
    pOpened->RunAside([strText, strCaption] {
        platform::UserPrompt::Show(strText, strCaption,
                                   platform::MB_OK | platform::MB_ICONWARNING | platform::MB_TOPMOST);
    });
    const EditFinishedFunc fnFinished = SCEditFinishedMonitor::instance()->GetFinishedNotify();
    for (const OpenedFileInfo& row : vecLeft) {
        pOpened->RunAside([fnFinished, row] {
            if (fnFinished) fnFinished(row.strStoreId, row.strParentId, row.strFileId, row.strAbsPath);
        });
    }
}

void StartPass(COpenedFile* pOpened) {
    std::vector<OpenedFileInfo> vecRows;
    pOpened->GetAll(vecRows);
    const uint32_t nNow = pOpened->Now();
    std::vector<OpenedFileInfo> vecLeft;
    for (const OpenedFileInfo& row : vecRows) {
        if (static_cast<uint32_t>(nNow - static_cast<uint32_t>(row.nLastMTime)) > kForgetSeconds) {
            pOpened->Delete(row.strFileId);
            continue;
        }
        if (row.nStatus == OPENED_FILE_EDIT_UPLOADED) continue;
        try {
            if (LeftWithEdits(row)) vecLeft.push_back(row);
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
            pOpened->Delete(row.strFileId);
        }
    }

    const std::string strSnapshotDir = pOpened->GetSnapshotDir();
    if (!strSnapshotDir.empty()) {
        boost::system::error_code ec;
        fs::remove_all(strSnapshotDir, ec);
        if (ec) LOG(ERROR) << ec.message();
    }
    if (!vecLeft.empty()) OfferLeftEdits(pOpened, vecLeft);
}

// Queues a snapshot of the row's copy as a new version.
void SendSnapshot(COpenedFile* pOpened, const OpenedFileInfo& row) {
    std::string strCopy;
    uint32_t nSourceTime = 0;
    if (!pOpened->CopyToSnapshot(row.strAbsPath, strCopy, &nSourceTime)) return;
    const int64_t llSize = pbase::GetFileSizeByPath(strCopy);
    COpenedFile::UploadInFlight upload;
    upload.strFileId = row.strFileId;
    upload.nKind = psdk::UPLOAD_KIND_RESUME;
    upload.nSourceMTime = nSourceTime;
    try {
        upload.strSourceCluster = pbase::GetFileObjectId(strCopy);
    } catch (const std::exception& e) {
        LOG(ERROR) << strCopy << " " << e.what();
    }
    bool bBusy = false;
    const psdk::Result result = pOpened->TrackUpload(
        upload,
        [&](std::string& strTaskId) {
            psdk::Result r = psdk::SCFileUpload2::instance()->AddTask(row.strStoreId, row.strParentId, strCopy, 1,
                                                                      llSize, "replace", psdk::UPLOAD_KIND_RESUME);
            if (r.IsOK()) {
                psdk::UploadTaskInfo task;
                try {
                    task.FromJson(pbase::ParseJson(r.m_strData));
                    strTaskId = task.strId;
                } catch (const std::exception& e) {
                    LOG(ERROR) << "upload task of " << strCopy << ": " << e.what();
                }
            }
            return r;
        },
        &bBusy);
    if (bBusy) {
        // The edit's end queued its upload meanwhile: this change goes up once, with that one.
        LOG(INFO) << row.strAbsPath << ": an upload of it is under way; no snapshot of it is sent";
        boost::system::error_code ecRemove;
        fs::remove_all(fs::path(strCopy).parent_path(), ecRemove);
        return;
    }
    if (result.IsOK() || result.m_strCode == psdk::CODE_NoConnectServer) return;
    notice::Send("error", psdk::HttpResult(200, result));
    pOpened->Delete(row.strFileId);
}

// The question of going over the server's newer version, on a thread of its own; the document's
// turn, taken by the watch, ends with the answer's effect.
void AskOverNewer(COpenedFile* pOpened, const OpenedFileInfo& row, uint32_t nCopyMTime,
                  const pbase::CPFileInfo& serverFile) {
    CLangCfg* pLang = SCLangCfg::instance();
    const std::string strPast =
        pbase::WideToUtf8(SCMsgHander::instance()->FormatPastTime(static_cast<uint32_t>(serverFile.nMTime)));
    const std::string strText = Format(pLang->GetText("uploadConflict"), {serverFile.strName + " " + strPast});
    const std::string strCaption = pLang->GetText("appName");
    pOpened->RunAside([pOpened, row, nCopyMTime, strText, strCaption] {
        try {
            const int nAnswer = platform::UserPrompt::Show(
                strText, strCaption, platform::MB_OKCANCEL | platform::MB_ICONWARNING | platform::MB_TOPMOST);
            if (nAnswer == platform::IDOK) {
                SendSnapshot(pOpened, row);
            } else {
                pOpened->NoteDeclined(row.strFileId, nCopyMTime);
            }
        } catch (const std::exception& e) {
            LOG(ERROR) << row.strAbsPath << " " << e.what();
        }
        TakeUpWaiting(pOpened->EndTurn(row.strFileId));
    });
}

// Whether the row's copy holds a change the watch takes up now: written since the row, settled, and
// other bytes than the row's (then nWriteTime gets the copy's last-write time).
bool ChangedAndSettled(COpenedFile* pOpened, const OpenedFileInfo& row, uint32_t& nWriteTime) {
    boost::system::error_code ec;
    if (!fs::exists(row.strAbsPath, ec)) return false;
    if (row.nStatus == OPENED_FILE_DECLINED) {
        LOG(INFO) << row.strAbsPath << ": not uploaded, the person kept the server's version of it; the watch leaves it";
        return false;
    }
    // An upload of this document is on its way: its commit brings the row up to date.
    if (pOpened->IsUploading(row.strFileId)) return false;
    nWriteTime = pbase::GetFileWriteTime(row.strAbsPath);
    if (nWriteTime == static_cast<uint32_t>(row.nLastMTime) ||
        static_cast<uint32_t>(pOpened->Now() - nWriteTime) <= kSettleSeconds) {
        return false;
    }
    // A save that changed nothing (an editor's autosave, `touch`) is no new version: the content
    // decides, as at the edit's end. The row takes the time, so the copy is not read again.
    if (pbase::GetFileObjectId(row.strAbsPath) == row.strBlkCluser) {
        pOpened->UpdateLastMTime(row.strFileId, row.strBlkCluser, static_cast<int32_t>(nWriteTime));
        return false;
    }
    return true;
}

// One row of a watch pass, in the document's turn; true when the turn went on to a question asked
// aside, which ends it.
bool WatchRowInTurn(COpenedFile* pOpened, const OpenedFileInfo& row, uint32_t nCopyMTime) {
    pbase::CPFileInfo serverFile;
    psdk::Result result = psdk::SCSdkContext::instance()
                              ->GetRemoteStore(row.strStoreId)
                              ->GetRemoteFile()
                              ->GetFileInfo(row.strFileId, serverFile);
    if (!result.IsOK()) {
        // This row waits for a later pass; the others are still watched.
        notice::Send("error", psdk::HttpResult(200, result));
        return false;
    }
    const uint32_t nRowVersion = static_cast<uint32_t>(row.nVersion);
    const uint32_t nServerVersion = static_cast<uint32_t>(serverFile.version);
    if (nRowVersion > nServerVersion) {
        notice::Send("error", psdk::HttpResult(0, psdk::CODE_Unknown,
                                               "The remote version number " + std::to_string(nServerVersion) +
                                                   " is less than the local version number " +
                                                   std::to_string(nRowVersion) + ", which is an exception.",
                                               nullptr));
        return false;
    }
    if (nServerVersion > nRowVersion) {
        AskOverNewer(pOpened, row, nCopyMTime, serverFile);
        return true;
    }
    SendSnapshot(pOpened, row);
    return false;
}

// One row of a watch pass.
void WatchRow(COpenedFile* pOpened, const OpenedFileInfo& row) {
    uint32_t nCopyMTime = 0;
    if (!ChangedAndSettled(pOpened, row, nCopyMTime)) return;
    // Another way decides about this document now (a question may be open): a later pass sees
    // what it decided.
    if (!pOpened->BeginTurn(row.strFileId)) {
        LOG(INFO) << row.strAbsPath << ": a question about it is open; the watch leaves it for now";
        return;
    }
    // The row as it stands in the turn: a decision made meanwhile (the edit's end asked) is seen
    // at a later pass.
    OpenedFileInfo current;
    if (!pOpened->Get(row.strFileId, current) || current.nStatus != row.nStatus ||
        current.nLastMTime != row.nLastMTime || current.strBlkCluser != row.strBlkCluser) {
        TakeUpWaiting(pOpened->EndTurn(row.strFileId));
        return;
    }
    bool bAside = false;
    try {
        bAside = WatchRowInTurn(pOpened, row, nCopyMTime);
    } catch (...) {
        TakeUpWaiting(pOpened->EndTurn(row.strFileId));
        throw;
    }
    if (!bAside) TakeUpWaiting(pOpened->EndTurn(row.strFileId));
}

void WatchPass(COpenedFile* pOpened, COpenedFile::ResumeControl& control) {
    std::vector<OpenedFileInfo> vecRows;
    pOpened->GetAll(vecRows);
    for (const OpenedFileInfo& row : vecRows) {
        if (control.IsStopped()) return;
        try {
            WatchRow(pOpened, row);
        } catch (const std::exception& e) {
            // One row's trouble (a broken language text, a file that went away) ends no watch.
            LOG(ERROR) << row.strAbsPath << " " << e.what();
        }
    }
}

}  // namespace

void ResumeOpenedFiles(COpenedFile* pOpenedFile, std::shared_ptr<COpenedFile::ResumeControl> ptrControl) {
    try {
        StartPass(pOpenedFile);
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
    ptrControl->CountPass();
    while (!ptrControl->Pause(pOpenedFile->GetResumePeriodMs())) {
        WatchPass(pOpenedFile, *ptrControl);
        ptrControl->CountPass();
    }
}
