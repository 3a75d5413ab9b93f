/*
 * Carries one upload task at a time per worker from a local file or folder to the server, resuming
 * at the stage the server last recorded. Handle fetches the task, lets RunMetaStages scan the disk
 * and send the tree, then RunDataStage loops over the files the server still lists as waiting, and
 * RunCommitStage commits and polls. In the data stage a check thread hashes blocks and queues
 * those the server lacks while the worker sends them; the two share a Batch. The progress entry in
 * m_transNotify doubles as a stop signal: once it is removed, the check and the commit poll end.
 */
#include "psdk/sdk/pfileupload2.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/JsonNumber.h"
#include "base/Common/ReadFileObject.h"
#include "base/Vendor/md5.h"
#include "psdk/sdk/TransferPath.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

namespace fs = boost::filesystem;

namespace {

const char* kFileModified = "FileModified";  // internal: the bytes no longer have the checked id

// RAII: the task id is in the running set while Handle runs.
class RunningMark {
public:
    RunningMark(std::mutex& m, std::condition_variable& c, std::multiset<std::string>& s, const std::string& id)
        : m_mutex(m), m_cond(c), m_set(s), m_id(id) {
        // The set is shared between the workers, so insertion and removal both hold the mutex the
        // waiters on the condition use.
        std::lock_guard<std::mutex> lk(m_mutex);
        m_it = m_set.insert(m_id);
    }
    ~RunningMark() {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            // Erasing by iterator takes out just this run's entry. Erasing by value would drop all
            // equal ids from the multiset, and a second run of the same task would look ended
            // while still at work.
            m_set.erase(m_it);
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once and
        // sees the set without this entry.
        m_cond.notify_all();
    }

private:
    std::mutex& m_mutex;
    std::condition_variable& m_cond;
    std::multiset<std::string>& m_set;
    std::string m_id;
    std::multiset<std::string>::iterator m_it;
};

}  // namespace

void UploadTaskInfo::FromJson(const nlohmann::json& j) {
    // Ids arrive as integers and are kept as decimal text, 42 becoming "42", the same form AddTask
    // builds, so both name the task alike. A string or a fraction is rejected by exception. Fields
    // are filled in order, so after an exception the object may be half filled and must not be
    // used.
    if (!j.at("id").is_number_integer()) throw std::invalid_argument("id is not an integer");
    strId = std::to_string(pbase::JsonNumberAt<int64_t>(j, "id"));
    if (!j.at("storeId").is_number_integer()) throw std::invalid_argument("storeId is not an integer");
    strStoreId = std::to_string(pbase::JsonNumberAt<int64_t>(j, "storeId"));
    strParentId = j.at("parentId").get<std::string>();
    strFileId = j.at("fileId").get<std::string>();
    strLocalPath = j.at("localPath").get<std::string>();
    strConflict = j.at("conflict").get<std::string>();
    strRunStage = j.at("runStage").get<std::string>();
    nSubFileTotal = pbase::JsonNumberAt<int32_t>(j, "subFileTotal");
    nSubDirTotal = pbase::JsonNumberAt<int32_t>(j, "subDirTotal");
    nHandledSubDirTotal = pbase::JsonNumberAt<int32_t>(j, "handledSubDirTotal");
    nHandledSubFileTotal = pbase::JsonNumberAt<int32_t>(j, "handledSubFileTotal");
    llSize = pbase::JsonNumberAt<int64_t>(j, "size");
    llHandledSize = pbase::JsonNumberAt<int64_t>(j, "handledSize");
    nType = pbase::JsonNumberAt<int32_t>(j, "type");
}

// One batch of waiting files: the check thread appends jobs and results, the worker sends.
struct CFileUpload2::Batch {
    std::map<std::string, UploadFileMeta> mapFiles;
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<UploadBlockJob> queue;          // guarded by mutex
    bool bCheckEnded = false;                  // guarded by mutex
    std::vector<UploadFileResult> vecResults;  // check thread only, read after it ended
    // Tells the check thread to give up. It is atomic because that thread reads it between blocks
    // without taking the mutex.
    std::atomic<bool> bDone{false};
    // Has to be joined before the batch is destroyed, since destroying a joinable std::thread ends
    // the process; SendBatchBlocks sees to it.
    std::thread threadCheck;
};

CFileUpload2::CFileUpload2() : CTaskEngine("/UpdateUploadTaskStageState") {}

CFileUpload2::~CFileUpload2() {
    // The stopping is done here and not left to the base destructor: the workers run Handle, which
    // uses members of this class, and those are already destroyed when a base destructor runs.
    WaitStopCalls();
    WakePolls();
    Stop();
}

// ---- operations of the creators and controllers ----

Result CFileUpload2::AddTask(const std::string& strStoreId, const std::string& strParentId,
                             const std::string& strLocalPath, int32_t nType, int64_t llSize,
                             const std::string& strConflict, int32_t nKind) {
    CHttpPkg pkg(CHttpPkg::POST, "/UploadTask");
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    pkg.SetHeader("X-PFS-ParentId", strParentId);
    pkg.SetHeader("X-PFS-LocalPath", remote::EncodeName(strLocalPath));
    pkg.SetHeader("X-PFS-Type", nType);
    pkg.SetHeader("X-PFS-Size", llSize);
    pkg.SetHeader("X-PFS-Conflict", strConflict);
    HttpResult res = remote::SendLogged(pkg);
    if (remote::IsHttpOK(res)) {
        std::string strId;
        try {
            // An OK reply without an integer id leaves nothing to queue under, so the call is
            // turned into a failure although the server accepted it. A reply that is not OK skips
            // this block and its code and message go back to the caller.
            const nlohmann::json data = res.GetDataJson();
            if (!data.is_object() || !data.contains("id") || !data["id"].is_number_integer())
                throw std::invalid_argument("data holds no integer id");
            strId = std::to_string(pbase::JsonNumber<int64_t>(data["id"], "id"));
        } catch (const std::exception& e) {
            LOG(ERROR) << remote::ParseErrorLine(pkg, e, res);
            return Result(CODE_InvalidJson, "POST /UploadTask reply holds no task id", res.DataText());
        }
        ForgetFinished(strId);
        Add(strId);
        std::lock_guard<std::mutex> lk(m_mutexKind);
        m_mapKind[strId] = nKind;
    }
    return Result(res.m_strCode, res.m_strMessage, res.DataText());
}

Result CFileUpload2::ResumeTask(const std::string& strTaskId) {
    UploadTaskInfo info;
    Result r = GetTask(strTaskId, info);
    if (!r.IsOK()) return r;
    // The server's run stage decides whether the task can be queued again. On success the caller
    // gets the result of GetTask; only a refusal to queue replaces it.
    const Result queued = QueueResumed(strTaskId, info.strRunStage, UPLOAD_STAGE_COMMIT);
    return queued.IsOK() ? r : queued;
}

Result CFileUpload2::CancelTask(const std::string& strTaskId, bool bKeepUploaded) {
    // The callback copies the id and the flag, so it does not depend on this call's arguments
    // still existing. When uploaded files are to be kept, the commit skips the completeness check,
    // because a cancelled upload usually has files left, and the commit's result becomes the
    // outcome.
    return StopTask(strTaskId, "cancelled", [this, strTaskId, bKeepUploaded](const Result& r) {
        return bKeepUploaded ? CommitTask(strTaskId, false) : r;
    });
}

bool CFileUpload2::GetTaskKind(const std::string& strTaskId, int32_t& nKind) {
    // Answers from what AddTask recorded in memory, so a task added by an earlier process is
    // unknown here. nKind is left untouched when the answer is false.
    std::lock_guard<std::mutex> lk(m_mutexKind);
    auto it = m_mapKind.find(strTaskId);
    if (it == m_mapKind.end()) return false;
    nKind = it->second;
    return true;
}

// ---- server calls ----

Result CFileUpload2::GetTask(const std::string& strTaskId, UploadTaskInfo& info) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::GET, "/UploadTask", strTaskId);
    // A reply that is not a task fails the call instead of ending the task unheard.
    return remote::SendRead(pkg, [&](const nlohmann::json& data) { info.FromJson(data); });
}

Result CFileUpload2::ClearUploadedFileMetas(const std::string& strTaskId) {
    return remote::SendPlain(TaskPkg(CHttpPkg::PUT, "/ClearUploadedFileMetas", strTaskId));
}

Result CFileUpload2::UploadTaskStatistics(const std::string& strTaskId, int32_t nFiles, int32_t nDirs, int64_t llSize) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::PUT, "/UploadTaskStatistics", strTaskId);
    pkg.SetHeader("X-PFS-subFileTotal", nFiles);
    pkg.SetHeader("X-PFS-subDirTotal", nDirs);
    pkg.SetHeader("X-PFS-size", llSize);
    return remote::SendPlain(pkg);
}

Result CFileUpload2::UploadFileMetas(const std::string& strTaskId, const std::vector<UploadFileMeta>& vecMetas) {
    if (vecMetas.empty()) return Result(CODE_OK);
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& m : vecMetas) {
        arr.push_back({{"fileId", m.strFileId},
                       {"parentId", m.strParentId},
                       {"type", m.nType},
                       {"relativelyPath", m.strRelativelyPath},
                       {"size", m.llSize}});
    }
    CHttpPkg pkg = TaskPkg(CHttpPkg::POST, "/UploadFileMetas", strTaskId);
    pkg.m_strDataBody = Dump(arr);
    return remote::SendPlain(pkg);
}

Result CFileUpload2::GetWaitingFiles(const std::string& strTaskId, std::map<std::string, UploadFileMeta>& mapFiles) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::GET, "/WaitingUploadFiles", strTaskId);
    // Read into a local map and swapped in only on success, so a reply that fails halfway does not
    // hand the caller part of a list. Null data means nothing is waiting, which RunDataStage takes
    // as the end of its loop. An id listed twice keeps its last entry.
    std::map<std::string, UploadFileMeta> mapRead;
    Result r = remote::SendRead(pkg, [&](const nlohmann::json& data) {
        if (data.is_null()) return;
        for (const auto& item : data) {
            UploadFileMeta m;
            m.strFileId = item.at("fileId").get<std::string>();
            m.strParentId = item.at("parentId").get<std::string>();
            m.strRelativelyPath = item.at("relativelyPath").get<std::string>();
            m.llSize = pbase::JsonNumberAt<int64_t>(item, "size");
            m.nType = pbase::JsonNumberAt<int32_t>(item, "type");
            mapRead[m.strFileId] = m;
        }
    });
    if (r.IsOK()) mapFiles.swap(mapRead);
    return r;
}

Result CFileUpload2::UpdateFileMetasState(const std::string& strTaskId,
                                          const std::vector<UploadFileResult>& vecResults) {
    // Happens when every file of a batch changed while it was sent: there is nothing to report,
    // and the server lists those files again.
    if (vecResults.empty()) return Result(CODE_OK);
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& r : vecResults) {
        nlohmann::json o = {{"fileId", r.strFileId},
                            {"size", r.llSize},
                            {"cluster", r.strCluster},
                            {"finishedState", r.strFinishedState},
                            {"errorMessage", r.strErrorMessage}};
        // Error results carry no block map, so the key is left out for them. Otherwise each map
        // entry goes out as its index, the block id and the block's size.
        if (!r.mapBlocks.empty()) {
            nlohmann::json blocks = nlohmann::json::array();
            for (const auto& kv : r.mapBlocks)
                blocks.push_back({{"index", kv.first}, {"block", kv.second.first}, {"size", kv.second.second}});
            o["blocks"] = blocks;
        }
        arr.push_back(o);
    }
    CHttpPkg pkg = TaskPkg(CHttpPkg::PUT, "/UpdateUploadFileMetasState", strTaskId);
    pkg.m_strDataBody = Dump(arr);
    return remote::SendPlain(pkg);
}

Result CFileUpload2::CommitTask(const std::string& strTaskId, bool bCheckCompleteness) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::PUT, "/CommitTask", strTaskId);
    pkg.SetHeader("X-PFS-CheckCompleteness", bCheckCompleteness ? "true" : "false");
    return remote::SendPlain(pkg);
}

Result CFileUpload2::GetTaskState(const std::string& strTaskId, std::string& strStage, std::string& strState,
                                  std::string& strErrorMessage, int32_t& nProgress) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::GET, "/UploadTaskState", strTaskId);
    return remote::SendRead(pkg, [&](const nlohmann::json& data) {
        // All values are read into locals before an output is assigned, so a reply with an absent
        // or mistyped field leaves the caller's variables as they were. An absent or null
        // errorMessage is no failure and gives an empty text.
        std::string stage = data.at("runStage").get<std::string>();
        std::string state = data.at("runState").get<std::string>();
        int32_t progress = pbase::JsonNumberAt<int32_t>(data, "progress");
        std::string msg;
        auto it = data.find("errorMessage");
        if (it != data.end() && !it->is_null()) msg = it->get<std::string>();
        strStage = stage;
        strState = state;
        strErrorMessage = msg;
        nProgress = progress;
    });
}

// ---- the task ----

void CFileUpload2::Handle(std::string& strTaskId) {
    // Declared first so that it is destroyed last: the task counts as running until everything
    // else in this function, error reports included, is over.
    RunningMark mark(m_mutexRun, m_condRun, m_setRunning, strTaskId);
    // Follows the task through its stages so that the handler at the end can report an exception
    // under the stage it came from. An interruption is not a std::exception and passes through
    // that handler unreported.
    std::string strStage = UPLOAD_STAGE_WAIT;
    try {
        UploadTaskInfo info;
        Result r = GetTask(strTaskId, info);
        if (!r.IsOK()) {
            ReportError(strTaskId, UPLOAD_STAGE_WAIT, r);
            return;
        }
        // With an error code the test does not throw; a path that cannot be examined is treated
        // like one that does not exist.
        boost::system::error_code ec;
        if (!fs::exists(info.strLocalPath, ec)) {
            ReportError(strTaskId, UPLOAD_STAGE_WAIT, Result(CODE_FileNotExist, info.strLocalPath + " not exist!"));
            return;
        }
        const std::string strName = pbase::GetFileName(info.strLocalPath);
        // A single file is one node. A folder's node count is not known before the scan, and -1 is
        // passed for it.
        m_transNotify.Add(strTaskId, info.strFileId, strName, 0, info.nType == 1 ? 1 : -1);
        // A single file is muted through the scan and metadata stages; SendBatchBlocks and
        // RunCommitStage lift the mute.
        if (info.nType == 1) m_transNotify.Mute(strTaskId);

        if (info.strRunStage == UPLOAD_STAGE_WAIT || info.strRunStage == UPLOAD_STAGE_SCAN ||
            info.strRunStage == UPLOAD_STAGE_META) {
            if (!RunMetaStages(strTaskId, info, strName, strStage)) return;
        }
        // A task recorded at any other stage starts here, even one stopped while committing: if
        // the server has no files waiting, RunDataStage returns true after one query and the
        // commit is repeated.
        strStage = UPLOAD_STAGE_DATA;
        std::vector<std::string> vecFailed;
        if (!RunDataStage(strTaskId, info, strName, vecFailed)) return;
        strStage = UPLOAD_STAGE_COMMIT;
        RunCommitStage(strTaskId, info, strName, vecFailed);
    } catch (const std::exception& e) {
        // A file-system error of the scan, say: the caller hears of it instead of waiting for ever.
        LOG(ERROR) << "upload task " << strTaskId << " failed at " << strStage << ": " << e.what();
        ReportError(strTaskId, strStage, Result(CODE_Unknown, e.what()));
    }
}

bool CFileUpload2::RunMetaStages(const std::string& strTaskId, UploadTaskInfo& info, const std::string& strName,
                                 std::string& strStage) {
    // Stage "loadLocalFileMeta".
    if (info.strRunStage == UPLOAD_STAGE_META) {
        // Part of the tree may have reached the server before the task stopped. The new scan gives
        // the nodes below a folder new ids, so the old records have to go first or the same files
        // would be there twice under different ids.
        Result r = ClearUploadedFileMetas(strTaskId);
        if (!r.IsOK()) {
            ReportError(strTaskId, UPLOAD_STAGE_META, r);
            return false;
        }
    }
    // strStage belongs to Handle; it is moved on before the work starts so that an exception from
    // the scan is reported for the scan.
    strStage = UPLOAD_STAGE_SCAN;
    UpdateStageState(strTaskId, UPLOAD_STAGE_SCAN, "running", "");
    m_transNotify.SetStatus(strTaskId, UPLOAD_STAGE_SCAN);
    m_transNotify.Notify(strTaskId);

    std::vector<UploadFileMeta> vecMetas;
    int64_t llBytes = 0;
    int32_t nFiles = 0, nDirs = 0;
    ScanLocal(strTaskId, info.strFileId, info.strParentId, info.strLocalPath, vecMetas, llBytes, nFiles, nDirs);
    // The figures in info came with the task and may predate this scan. RunDataStage takes its
    // totals from info, so they are replaced by what is on disk now.
    info.llSize = llBytes;
    info.nSubFileTotal = nFiles;
    info.nSubDirTotal = nDirs;
    if (info.nType == 0) {
        Result r = UploadTaskStatistics(strTaskId, nFiles, nDirs, llBytes);
        if (!r.IsOK()) {
            ReportError(strTaskId, UPLOAD_STAGE_SCAN, r);
            return false;
        }
    }
    // The progress entry is closed and added anew because the unit changes: the scan of a folder
    // counted bytes, the next stage counts one for each node, so 3 files and 2 folders give a
    // total of 5.
    m_transNotify.SetFinished(strTaskId);
    m_transNotify.Remove(strTaskId);

    // Stage "uploadFileMeta".
    strStage = UPLOAD_STAGE_META;
    const int32_t nNodes = nFiles + nDirs;
    m_transNotify.Add(strTaskId, info.strFileId, strName, nNodes, nNodes);
    UpdateStageState(strTaskId, UPLOAD_STAGE_META, "running", "");
    m_transNotify.SetStatus(strTaskId, UPLOAD_STAGE_META);
    // ScanLocal and ScanDirectory add one to a counter for each record they append. Should the two
    // drift apart, the process is aborted before wrong totals go out.
    CHECK_EQ(static_cast<size_t>(nNodes), vecMetas.size());
    std::vector<UploadFileMeta> vecBatch;
    // Counting from 1 lets one condition cover full batches and the remainder: 120 records go out
    // at i = 50, 100 and 120, as 50, 50 and 20. Progress moves when a record is put in the batch,
    // ahead of the server's answer.
    for (size_t i = 1; i <= vecMetas.size(); ++i) {
        const UploadFileMeta& m = vecMetas[i - 1];
        m_transNotify.AddFinishedBytes(strTaskId, 1, true);
        if (m.nType == pbase::TYPE_DIR)
            m_transNotify.FinishDir(strTaskId);
        else
            m_transNotify.FinishFile(strTaskId);
        vecBatch.push_back(m);
        if (i % 50 == 0 || i == vecMetas.size()) {
            Result r = UploadFileMetas(strTaskId, vecBatch);
            vecBatch.clear();
            if (!r.IsOK()) {
                ReportError(strTaskId, UPLOAD_STAGE_META, r);
                return false;
            }
        }
        boost::this_thread::interruption_point();
    }
    m_transNotify.SetFinished(strTaskId);
    m_transNotify.Remove(strTaskId);
    return true;
}

void CFileUpload2::ScanLocal(const std::string& strTaskId, const std::string& strFileId, const std::string& strParentId,
                             const std::string& strLocalPath, std::vector<UploadFileMeta>& vecMetas, int64_t& llBytes,
                             int32_t& nFiles, int32_t& nDirs) {
    // A folder's own record is not in the result, only what lies below it: a folder with a.txt and
    // sub/b.txt gives three records, nFiles 2 and nDirs 1. The direct children get the task's file
    // id as parent. A single file gives one record under its own id, without a relative path.
    vecMetas.clear();
    llBytes = 0;
    nFiles = 0;
    nDirs = 0;
    // This test follows links, so a task whose own path is a link to a folder is scanned, unlike
    // links met inside the folder. The overloads without an error code throw, and Handle reports
    // that.
    if (fs::is_directory(strLocalPath)) {
        ScanDirectory(strLocalPath, strLocalPath, strFileId, strTaskId, vecMetas, llBytes, nFiles, nDirs);
        // The entry was added with a total of 0; the sum is known only once the whole tree has
        // been walked.
        m_transNotify.SetTotalBytes(strTaskId, llBytes);
        return;
    }
    UploadFileMeta m;
    m.strParentId = strParentId;
    m.strFileId = strFileId;
    m.llSize = static_cast<int64_t>(fs::file_size(strLocalPath));
    m.nType = 1;
    vecMetas.push_back(m);
    llBytes = m.llSize;
    nFiles = 1;
    m_transNotify.FinishFile(strTaskId);
}

void CFileUpload2::ScanDirectory(const std::string& strDir, const std::string& strRoot, const std::string& strParentId,
                                 const std::string& strTaskId, std::vector<UploadFileMeta>& vecMetas, int64_t& llBytes,
                                 int32_t& nFiles, int32_t& nDirs) {
    for (fs::directory_iterator it(strDir), end; it != end; ++it) {
        // Checked for each entry, so a pause gets through even in a very large tree.
        boost::this_thread::interruption_point();
        const fs::path& p = it->path();
        // Links are not followed into folders (a link to an ancestor would never end); a link to
        // a file is read as that file. Pipes, sockets and devices are no files to upload.
        fs::file_status st = fs::symlink_status(p);
        bool bDir = false;
        if (fs::is_symlink(st)) {
            // The error code keeps a dangling link from throwing: it is skipped with a warning
            // instead of failing the whole scan.
            boost::system::error_code ec;
            fs::file_status target = fs::status(p, ec);
            if (ec || !fs::is_regular_file(target)) {
                LOG(WARNING) << "upload skips the link " << p.string();
                continue;
            }
        } else if (fs::is_directory(st)) {
            bDir = true;
        } else if (!fs::is_regular_file(st)) {
            LOG(WARNING) << "upload skips " << p.string() << ", not a regular file";
            continue;
        }
        UploadFileMeta m;
        // The id is made here so that the children of a folder can name it as their parent before
        // the server has heard of either.
        m.strFileId = pbase::CreateGuid32();
        m.strParentId = strParentId;
        m.strRelativelyPath = GetRelativePath(p.string(), strRoot);
        if (bDir) {
            m.nType = pbase::TYPE_DIR;
            m.llSize = 0;
            m_transNotify.FinishDir(strTaskId);
            ++nDirs;
        } else {
            m.nType = 1;
            m.llSize = static_cast<int64_t>(fs::file_size(p));
            m_transNotify.FinishFile(strTaskId);
            m_transNotify.AddFinishedBytes(strTaskId, m.llSize, true);
            ++nFiles;
            llBytes += m.llSize;
        }
        // A folder is appended before the walk goes into it, so in the list, and in the batches
        // sent from it, a parent comes before its children.
        vecMetas.push_back(m);
        // The recursion refers to the id in the local m, not to the copy in vecMetas, whose
        // elements move when the vector grows.
        if (bDir) ScanDirectory(p.string(), strRoot, m.strFileId, strTaskId, vecMetas, llBytes, nFiles, nDirs);
    }
}

std::string CFileUpload2::GetRelativePath(const std::string& strPath, const std::string& strBase) {
    fs::path path(strPath), base(strBase);
    auto ip = path.begin(), ib = base.begin();
    // Skips the leading elements both paths share. What is left of the base becomes ".." steps,
    // what is left of the path is appended: "/a/b/c" against "/a/b" gives "c", and "/a/b" against
    // "/a/x" gives "../b".
    while (ip != path.end() && ib != base.end() && *ip == *ib) {
        ++ip;
        ++ib;
    }
    fs::path out;
    for (; ib != base.end(); ++ib) {
        // A base with a trailing slash ends in an empty or "." element. Taken for a folder, it
        // would add a ".." too many: "/a/b/c" against "/a/b/" must still give "c".
        if (ib->empty() || *ib == ".") continue;
        out /= "..";
    }
    for (; ip != path.end(); ++ip) {
        if (ip->empty() || *ip == ".") continue;
        out /= *ip;
    }
    return out.generic_string();
}

bool CFileUpload2::LocalPathOf(const UploadTaskInfo& info, const UploadFileMeta& meta, std::string& strPath,
                               std::string& strWhy) {
    // A task for a single file has one local path, so whatever the server says about the file's
    // name is ignored.
    if (info.nType == 1) {
        strPath = info.strLocalPath;
        return true;
    }
    // The server names the file; only files inside the task's folder are read.
    return ResolveUnderFolder(info.strLocalPath, meta.strRelativelyPath, true, strPath, strWhy);
}

bool CFileUpload2::RunDataStage(const std::string& strTaskId, UploadTaskInfo& info, const std::string& strName,
                                std::vector<std::string>& vecFailed) {
    m_transNotify.Add(strTaskId, info.strFileId, strName, info.llSize, info.nSubFileTotal + info.nSubDirTotal);
    m_transNotify.AddFinishedBytes(strTaskId, info.llHandledSize, true);
    // Continued after a pause here: what the data was seen to reach stays shown while the blocks
    // the server holds are checked again.
    m_transNotify.SetFloorBytes(strTaskId,
                                ReachedWhenStopped(strTaskId, {UPLOAD_STAGE_DATA, UPLOAD_STATUS_CHECK}, info.llSize));
    // Folders have no data to send, so at this stage all of them count as finished; the files go
    // on from the number the server says were handled.
    m_transNotify.SetFinishedNum(strTaskId, info.nHandledSubFileTotal, info.nSubDirTotal);
    m_transNotify.SetStatus(strTaskId, UPLOAD_STATUS_CHECK);
    m_transNotify.Notify(strTaskId);

    std::map<std::string, int> mapListed;  // times a file was listed without getting a result
    for (;;) {
        Batch batch;
        Result r = GetWaitingFiles(strTaskId, batch.mapFiles);
        if (!r.IsOK()) {
            ReportError(strTaskId, UPLOAD_STAGE_DATA, r);
            return false;
        }
        // The server's list alone decides the end: a file leaves the loop when its result has been
        // accepted, not when its blocks were sent.
        if (batch.mapFiles.empty()) return true;

        // Has to come before the sending, because what stays in batch.mapFiles is what the check
        // thread will read.
        std::vector<UploadFileResult> vecGivenUp = GiveUpRelisted(batch, mapListed);
        std::set<std::string> setChanged;
        // On a failure no result of this batch is reported, not even for files already sent in
        // full. They are listed again on the next run, where the check finds their blocks on the
        // server.
        if (!SendBatchBlocks(strTaskId, info, batch, setChanged)) return false;

        std::vector<UploadFileResult> vecResults = BatchResults(info, batch, setChanged, mapListed, vecFailed);
        for (auto& fr : vecGivenUp) {
            // Given-up files are reported together with the others. Without an "error" result the
            // server would go on listing them and the loop would not end.
            vecFailed.push_back(fr.strErrorMessage);
            vecResults.push_back(std::move(fr));
        }
        r = UpdateFileMetasState(strTaskId, vecResults);
        if (!r.IsOK()) {
            ReportError(strTaskId, UPLOAD_STAGE_DATA, r);
            return false;
        }
        boost::this_thread::interruption_point();
    }
}

// Files that keep coming back without a result (changed while sent, say) are given up: taken out of
// the batch, with an "error" result each.
std::vector<UploadFileResult> CFileUpload2::GiveUpRelisted(Batch& batch, std::map<std::string, int>& mapListed) {
    std::vector<UploadFileResult> vecGivenUp;
    for (auto it = batch.mapFiles.begin(); it != batch.mapFiles.end();) {
        // The count spans batches, since mapListed belongs to RunDataStage. Were the limit 3, the
        // first three listings would be tried and the fourth given up. BatchResults drops the
        // count of a file that got a result.
        if (++mapListed[it->first] > MAX_FILE_RETRIES) {
            UploadFileResult fr;
            fr.strFileId = it->first;
            fr.strFinishedState = "error";
            fr.strErrorMessage = it->second.strRelativelyPath + " kept changing while it was uploaded";
            fr.llSize = it->second.llSize;
            vecGivenUp.push_back(fr);
            it = batch.mapFiles.erase(it);
        } else {
            ++it;
        }
    }
    return vecGivenUp;
}

// Sends the blocks the check thread finds missing on the server; files whose bytes changed meanwhile
// go to setChanged. False (reported) when a block could not be sent.
bool CFileUpload2::SendBatchBlocks(const std::string& strTaskId, const UploadTaskInfo& info, Batch& batch,
                                   std::set<std::string>& setChanged) {
    // Whatever way the worker leaves the batch, the check thread has ended first.
    struct Join {
        Batch& b;
        ~Join() {
            // The flag comes before the join; the other way round the worker would wait for the
            // check of the whole batch. After a normal end the flag changes nothing.
            b.bDone = true;
            if (b.threadCheck.joinable()) b.threadCheck.join();
        }
    } join{batch};
    // The thread refers to strTaskId, info and batch, which stay alive because it is joined before
    // this function returns. With every file given up there is nothing to check, and the loop
    // below ends on its first pass.
    if (!batch.mapFiles.empty())
        batch.threadCheck = std::thread([this, &strTaskId, &info, &batch] { CheckFileData(strTaskId, info, batch); });
    else
        batch.bCheckEnded = true;
    m_transNotify.Unmute(strTaskId);
    UpdateStageState(strTaskId, UPLOAD_STAGE_DATA, "running", "");
    m_transNotify.SetStatus(strTaskId, UPLOAD_STAGE_DATA);

    for (;;) {
        boost::this_thread::interruption_point();
        UploadBlockJob job;
        {
            std::unique_lock<std::mutex> lk(batch.mutex);
            // The wait is short because a std::condition_variable does not react to an
            // interruption; the loop gets back to the interruption point about every 10 ms while
            // the queue is empty.
            batch.cond.wait_for(lk, std::chrono::milliseconds(10),
                                [&] { return !batch.queue.empty() || batch.bCheckEnded; });
            // The queue is looked at first, so jobs left over when the check ends are still sent.
            // Both values are read under one lock, so no job can slip in between.
            if (batch.queue.empty()) {
                if (batch.bCheckEnded) return true;
                continue;
            }
            job = batch.queue.front();
            batch.queue.pop_front();
        }
        // Once one block of a file has changed, the blocks of it still queued are dropped too; the
        // next listing checks the file afresh.
        if (job.strFileId.empty() || setChanged.count(job.strFileId)) continue;
        std::string strPath, strWhy;
        auto itFile = batch.mapFiles.find(job.strFileId);
        if (itFile == batch.mapFiles.end() || !LocalPathOf(info, itFile->second, strPath, strWhy)) continue;
        Result rb = UploadBlock(strTaskId, strPath, job.nIndex, job.nBlockSize, job.strBlock);
        if (rb.m_strCode == kFileModified) {
            // Its result describes bytes that are gone: the server lists it again.
            setChanged.insert(job.strFileId);
            continue;
        }
        if (!rb.IsOK()) {
            ReportError(strTaskId, UPLOAD_STAGE_DATA, rb);
            return false;
        }
        boost::this_thread::interruption_point();
    }
}

// The batch's results but those of changed files; an "error" result names its file in vecFailed.
std::vector<UploadFileResult> CFileUpload2::BatchResults(const UploadTaskInfo& info, Batch& batch,
                                                         const std::set<std::string>& setChanged,
                                                         std::map<std::string, int>& mapListed,
                                                         std::vector<std::string>& vecFailed) {
    std::vector<UploadFileResult> vecResults;
    for (auto& fr : batch.vecResults) {
        // An "uploaded" result was written when the check ended, before the blocks were sent. For
        // a changed file it lists block ids that no longer match, so it is held back and the file
        // keeps its count in mapListed.
        if (setChanged.count(fr.strFileId)) continue;
        mapListed.erase(fr.strFileId);
        if (fr.strFinishedState == "error") {
            auto itFile = batch.mapFiles.find(fr.strFileId);
            // A task for a single file has no relative path, so the message names the local path
            // instead.
            std::string strWhich = itFile == batch.mapFiles.end() || itFile->second.strRelativelyPath.empty()
                                       ? info.strLocalPath
                                       : itFile->second.strRelativelyPath;
            vecFailed.push_back(strWhich + ": " + fr.strErrorMessage);
        }
        vecResults.push_back(std::move(fr));
    }
    return vecResults;
}

void CFileUpload2::CheckFileData(const std::string& strTaskId, const UploadTaskInfo& info, Batch& batch) {
    // Called last on every way out, since SendBatchBlocks waits for this flag. It is set under the
    // mutex so that the worker cannot test it and fall asleep in between, missing the wake-up.
    auto endCheck = [&batch] {
        {
            std::lock_guard<std::mutex> lk(batch.mutex);
            batch.bCheckEnded = true;
        }
        batch.cond.notify_all();
    };
    auto errorResult = [&batch](const std::string& strFileId, int64_t llSize, const std::string& strMessage) {
        UploadFileResult fr;
        fr.strFileId = strFileId;
        fr.strFinishedState = "error";
        fr.strErrorMessage = strMessage;
        fr.llSize = llSize;
        batch.vecResults.push_back(std::move(fr));
    };
    try {
        // Iterating without a lock is possible because the worker only looks files up in this map
        // while the thread runs; GiveUpRelisted has finished changing it.
        for (const auto& kv : batch.mapFiles) {
            if (batch.bDone) break;
            const UploadFileMeta& meta = kv.second;
            std::string strPath, strWhy;
            if (!LocalPathOf(info, meta, strPath, strWhy)) {
                errorResult(kv.first, meta.llSize, strWhy);
                continue;
            }
            struct stat sb;
            if (::stat(strPath.c_str(), &sb) != 0) {
                errorResult(kv.first, meta.llSize, pbase::GetSystemErrorText(errno));
                continue;
            }
            try {
                CReadFileObject reader;
                // Cleared so that an error number left by an earlier call is not taken for the
                // reason why the file could not be opened.
                errno = 0;
                // Lets the reader ask whether to go on, so that a stop also reaches the check
                // inside Init. This is a plain std::thread, which is stopped by bDone.
                bool bOpen = reader.Init(strPath, [&batch](const std::string&, int32_t, int32_t) {
                    boost::this_thread::interruption_point();
                    return !batch.bDone;
                });
                if (!bOpen) {
                    int nErr = errno;
                    errorResult(kv.first, meta.llSize,
                                nErr ? pbase::GetSystemErrorText(nErr) : strPath + " size is 0 , Can't read tuple!");
                    continue;
                }
                int32_t nQueued = 0, nIndex = 0;
                bool bStopped = false;
                for (;;) {
                    if (batch.bDone) {
                        bStopped = true;
                        break;
                    }
                    const char* pData = nullptr;
                    std::string strMd5;
                    int32_t n = reader.ReadNext(&pData, strMd5);
                    if (n <= 0) break;
                    // Anything but OK counts as missing, so a query that failed costs one more
                    // send and does not leave a hole in the file.
                    Result rh = CRemoteFile::HeadBlock(strMd5);
                    if (rh.IsOK()) {
                        if (!m_transNotify.IsExist(strTaskId)) {
                            // Paused or cancelled: the check ends here.
                            bStopped = true;
                            break;
                        }
                        m_transNotify.AddFinishedBytes(strTaskId, n, true);
                    } else {
                        // nIndex also counts the blocks the server has, because UploadBlock
                        // computes the file offset from it: with block 0 present and block 1
                        // missing, the job carries 1.
                        UploadBlockJob job{kv.first, strMd5, nIndex, n};
                        {
                            std::lock_guard<std::mutex> lk(batch.mutex);
                            batch.queue.push_back(job);
                        }
                        batch.cond.notify_all();
                        ++nQueued;
                    }
                    ++nIndex;
                }
                // A half-read file gets no result. Its block map would hold just the part read so
                // far and pass for the whole file.
                if (bStopped) break;
                // A file with nothing to send is counted here, since UploadBlock will not see it.
                if (nQueued == 0) m_transNotify.FinishFile(strTaskId);
                // Written while blocks of the file may still be queued. That is sound because
                // RunDataStage reports results only after SendBatchBlocks has emptied the queue
                // and returned true.
                UploadFileResult fr;
                fr.strFileId = kv.first;
                fr.strFinishedState = "uploaded";
                fr.mapBlocks = reader.GetBlockMap();
                fr.strCluster = pbase::MakeClusterId(fr.mapBlocks);
                fr.llSize = meta.llSize;
                batch.vecResults.push_back(std::move(fr));
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (const std::exception& e) {
                // A folder in the file's place, a read error: this file fails, the batch goes on.
                errorResult(kv.first, meta.llSize, e.what());
            }
        }
    } catch (...) {
        // Nothing may leave the thread; files without a result are listed again.
    }
    endCheck();
}

Result CFileUpload2::UploadBlock(const std::string& strTaskId, const std::string& strPath, int32_t nIndex,
                                 int32_t nBlockSize, const std::string& strBlockId) {
    try {
        // One block is too large for a worker's stack; the smart pointer frees it on each return
        // and on an interruption.
        std::unique_ptr<char[]> pBuf(new char[META_DEFAULT_SIZE]);
        pbase::HANDLE hFile = nullptr;
        if (!pbase::fopen_s(&hFile, strPath, "rb"))
            return Result(CODE_ReadFileErr, strPath + " " + pbase::GetLastErrorText());
        // Closes the file on each way out, also when an interruption is thrown from the progress
        // callback during a send.
        struct Closer {
            pbase::HANDLE h;
            ~Closer() {
                if (!pbase::fclose(h))
                    LOG(ERROR) << "condition "
                               << "pbase::fclose(hFile)"
                               << " is FALSE";
            }
        } closer{hFile};
        // The cast makes the product 64 bits wide. With blocks of 10 MiB, say, index 205 is
        // already at 2149580800, beyond what an int32_t can hold.
        pbase::fseek(hFile, static_cast<int64_t>(nIndex) * META_DEFAULT_SIZE);
        uint32_t nRead = pbase::fread_s(pBuf.get(), static_cast<uint32_t>(META_DEFAULT_SIZE), hFile);
        if (nRead == 0) return Result(CODE_ReadFileErr, strPath + " " + pbase::GetLastErrorText());
        // Only the bytes the check named go out under that name: a block changed since then would
        // corrupt every file that shares the block.
        if (static_cast<int32_t>(nRead) != nBlockSize || pbase::GetBufferMd5(pBuf.get(), nRead) != strBlockId) {
            LOG(WARNING) << strPath << " block " << nIndex << " changed since it was checked, not sent";
            return Result(kFileModified, strPath + " changed while it was uploaded");
        }
        int64_t llPrev = 0;
        ProgressFunc fnProgress = [&](void*, double, double, double, double dUploaded) {
            // The callback gives the running total of this block, while the bookkeeping wants
            // increments: calls with 0, 4096, 4096 and 10000 add 4096 and then 5904.
            int64_t llNow = static_cast<int64_t>(dUploaded);
            if (llNow != llPrev) {
                m_transNotify.AddFinishedBytes(strTaskId, llNow - llPrev, true);
                llPrev = llNow;
            }
            // On every call, also while the peer is silent: a pause must reach a stalled send.
            boost::this_thread::interruption_point();
            return 0;
        };
        Result r = CRemoteFile::PutBlock(strBlockId, pBuf.get(), nRead, fnProgress);
        if (r.IsOK()) {
            int64_t llSize = pbase::GetFileSizeByPath(strPath);
            // The index starts at 0, so of three blocks the one with index 2 is the last, as 2 + 1
            // equals the total. The total comes from the file's size at this moment.
            if (static_cast<uint32_t>(nIndex + 1) ==
                pbase::CPFileInfo::GetBlkTotal(static_cast<uint32_t>(META_DEFAULT_SIZE), llSize))
                m_transNotify.FinishFile(strTaskId);
        }
        return r;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const std::exception& e) {
        // A block that was not sent is never counted as sent.
        return Result(CODE_ReadFileErr, strPath + " " + e.what());
    }
}

void CFileUpload2::RunCommitStage(const std::string& strTaskId, const UploadTaskInfo& info, const std::string& strName,
                                  const std::vector<std::string>& vecFailed) {
    // Needed although SendBatchBlocks does the same: if the server had no files waiting, no batch
    // was sent and a single file would still be muted.
    m_transNotify.Unmute(strTaskId);
    UpdateStageState(strTaskId, UPLOAD_STAGE_COMMIT, "running", "");
    m_transNotify.Remove(strTaskId);
    // The total of 100 matches the progress the server gives, which WaitCommit adds in increments.
    m_transNotify.Add(strTaskId, info.strFileId, strName, 100, 1);
    m_transNotify.SetStatus(strTaskId, UPLOAD_STAGE_COMMIT);

    Result result = CommitTask(strTaskId, true);
    if (!result.IsOK()) {
        ReportError(strTaskId, UPLOAD_STAGE_COMMIT, result);
        return;
    }
    if (info.nType == pbase::TYPE_DIR) {
        // The poll is no worker: a pause ends it through the removed progress entry.
        std::thread poll([&] { WaitCommit(result, strTaskId, 0); });
        poll.join();
    }
    // WaitCommit has already reported a failure, and a stopped task is no failure to report, so
    // nothing is added here.
    if (!result.IsOK()) return;
    if (!vecFailed.empty()) {
        // The rest is in the store; the caller learns which files are not.
        ReportError(strTaskId, UPLOAD_STAGE_COMMIT, Result("UploadFileFailed", JoinFailures(vecFailed, "uploaded")));
        return;
    }
    MarkFinished(strTaskId);
    m_transNotify.SetFinished(strTaskId);
}

void CFileUpload2::WaitCommit(Result& result, const std::string& strTaskId, int32_t nLastProgress) {
    try {
        for (;;) {
            // The wait comes first, so the server gets one period to work before it is asked, and
            // the removed entry is looked for right after the wait, before a request is spent.
            WaitPollPeriod(strTaskId);
            if (m_transNotify.IsNotExist(strTaskId)) {
                result = TaskStopped();
                return;
            }
            std::string strStage, strState, strMsg;
            int32_t nProgress = 0;
            result = GetTaskState(strTaskId, strStage, strState, strMsg, nProgress);
            // The request can succeed while the commit failed; such a reply is turned into a
            // failed result so that both cases take the same way out.
            if (result.IsOK() && strState == "error") result = Result("CommitTaskFailed", strMsg);
            if (!result.IsOK()) {
                ReportError(strTaskId, UPLOAD_STAGE_COMMIT, result);
                return;
            }
            // Only growth is passed on, and nLastProgress does not go back: 60, 40, 70 add 60,
            // nothing and 10, which makes 70.
            if (nProgress > nLastProgress) m_transNotify.AddFinishedBytes(strTaskId, nProgress - nLastProgress, true);
            if (IsStoppedHere(strTaskId, strState)) {
                result = TaskStopped();
                return;
            }
            // The result is still the OK of the last query here, which is how RunCommitStage knows
            // that it may mark the task finished.
            if (IsPollOver(nProgress, strState)) return;
            if (nProgress > nLastProgress) nLastProgress = nProgress;
        }
    } catch (const std::exception& e) {
        // An exception leaving the function of a std::thread would end the process, so it is
        // turned into a result and reported here.
        result = Result(CODE_Unknown, e.what());
        ReportError(strTaskId, UPLOAD_STAGE_COMMIT, result);
    }
}

}  // namespace psdk
