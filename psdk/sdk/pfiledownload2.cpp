#include "psdk/sdk/pfiledownload2.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/JsonNumber.h"
#include "base/DB/KeyValueDb.h"
#include "base/DB/PFileInfo.h"
#include "base/Vendor/md5.h"
#include "platform/PrivateFiles.h"
#include "platform/SysError.h"
#include "psdk/sdk/TransferPath.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

namespace fs = boost::filesystem;

namespace {

const char* kBlockCheckFailed = "InvalidBlock";
const char* kNotReplaced = "FileNameRepeat";

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether the two names of the folder are regular files with the same bytes (no link followed).
bool SameBytesAt(int dirfd, const std::string& strA, const std::string& strB) {
    FdCloser a{::openat(dirfd, strA.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    FdCloser b{::openat(dirfd, strB.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat stA {}, stB {};
    if (a.fd < 0 || b.fd < 0 || ::fstat(a.fd, &stA) != 0 || ::fstat(b.fd, &stB) != 0 || !S_ISREG(stA.st_mode) ||
        !S_ISREG(stB.st_mode) || stA.st_size != stB.st_size) {
        return false;
    }
    std::vector<char> bufA(1 << 20), bufB(1 << 20);
    for (off_t at = 0; at < stA.st_size;) {
        const ssize_t nA = ::pread(a.fd, bufA.data(), bufA.size(), at);
        const ssize_t nB = ::pread(b.fd, bufB.data(), bufB.size(), at);
        if (nA <= 0 || nA != nB || std::memcmp(bufA.data(), bufB.data(), static_cast<size_t>(nA)) != 0) return false;
        at += nA;
    }
    return true;
}

bool SamePath(const std::string& a, const std::string& b) {
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

const char* const kBookKey = "DownloadTask_";

// The longest name a folder holds on the file systems a download goes to.
constexpr size_t kNameMax = 255;
// What a unique temporary name adds: "." and six characters.
constexpr size_t kUniqueEnding = 7;
// Hex digits of the leaf's hash in a shortened temporary name.
constexpr size_t kHashDigits = 16;

}  // namespace

std::string DownloadTempName(const std::string& strLeaf, size_t nExtra) {
    const std::string strSuffix = DOWNLOAD_TMP_SUFFIX;
    if (strLeaf.size() + strSuffix.size() + nExtra <= kNameMax) return strLeaf + strSuffix;
    // "<start of the leaf>.<hash>.velto.tmp", cut where no UTF-8 character is split.
    size_t nKeep = kNameMax - nExtra - strSuffix.size() - kHashDigits - 1;
    while (nKeep > 0 && (static_cast<unsigned char>(strLeaf[nKeep]) & 0xC0) == 0x80) --nKeep;
    const std::string strHash = pbase::GetStringMd5(strLeaf).substr(0, kHashDigits);
    return strLeaf.substr(0, nKeep) + "." + strHash + strSuffix;
}

// ---- the book of requested tasks ----

CDownloadBook::CDownloadBook() = default;

CDownloadBook::CDownloadBook(const std::string& strDbPath) : m_db(new pbase::CKeyValueDb()) {
    m_db->Open(strDbPath);
}

CDownloadBook::~CDownloadBook() = default;

bool CDownloadBook::Get(const std::string& strTaskId, Record& rec) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_db) {
        auto it = m_map.find(strTaskId);
        if (it == m_map.end()) return false;
        rec = it->second;
        return true;
    }
    const std::string strText = m_db->GetValue<std::string>(kBookKey + strTaskId);
    if (strText.empty()) return false;
    try {
        const nlohmann::json j = nlohmann::json::parse(strText);
        Record read;
        read.strLocalPath = j.at("localPath").get<std::string>();
        read.nType = j.at("type").get<int32_t>();
        read.bReplace = j.value("replace", false);
        // Absent in a record of an earlier version: unknown.
        read.baseId.device = j.value("baseDevice", uint64_t{0});
        read.baseId.inode = j.value("baseInode", uint64_t{0});
        for (const auto& t : j.at("temps")) read.setTemps.insert(t.get<std::string>());
        rec = read;
        return !rec.strLocalPath.empty();
    } catch (const std::exception& e) {
        LOG(ERROR) << "download task " << strTaskId << ": its record is unreadable: " << e.what();
        return false;
    }
}

void CDownloadBook::Put(const std::string& strTaskId, const Record& rec) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_db) {
        m_map[strTaskId] = rec;
        return;
    }
    const nlohmann::json j = {{"localPath", rec.strLocalPath},   {"type", rec.nType},
                              {"replace", rec.bReplace},         {"temps", rec.setTemps},
                              {"baseDevice", rec.baseId.device}, {"baseInode", rec.baseId.inode}};
    m_db->SetValue<std::string>(kBookKey + strTaskId, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void CDownloadBook::Erase(const std::string& strTaskId) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_db) {
        m_map.erase(strTaskId);
        return;
    }
    m_db->RemoveValue(kBookKey + strTaskId);
}

void DownloadTaskInfo::FromJson(const nlohmann::json& j) {
    auto integer = [&](const char* k) {
        const nlohmann::json& v = j.at(k);
        if (!v.is_number_integer()) throw std::invalid_argument(std::string(k) + " is not an integer");
        return v.get<int64_t>();
    };
    strId = std::to_string(static_cast<int32_t>(integer("id")));
    nType = static_cast<int32_t>(integer("type"));
    llCreatedTime = integer("createdTime");
    llUpdatedTime = integer("updatedTime");
    llFinishedTime = integer("finishedTime");
    strStoreId = j.at("storeId").get<std::string>();
    strParentId = j.at("parentId").get<std::string>();
    strFileId = j.at("fileId").get<std::string>();
    nSubFileTotal = static_cast<int32_t>(integer("subFileTotal"));
    nSubDirTotal = static_cast<int32_t>(integer("subDirTotal"));
    llSize = integer("size");
    strLocalPath = j.at("localPath").get<std::string>();
    strConflict = j.at("conflict").get<std::string>();
    strRunStage = j.at("runStage").get<std::string>();
    strRunState = j.at("runState").get<std::string>();
    nProgress = static_cast<int32_t>(integer("progress"));
    llHandledSize = integer("handledSize");
    nHandledSubDirTotal = static_cast<int32_t>(integer("handledSubDirTotal"));
    nHandledSubFileTotal = static_cast<int32_t>(integer("handledSubFileTotal"));
    auto it = j.find("errorMessage");
    if (it != j.end() && !it->is_null()) strErrorMessage = it->get<std::string>();
}

void DownloadFileInfo::FromJson(const nlohmann::json& j) {
    strFileId = j.at("fileId").get<std::string>();
    t = pbase::JsonNumberAt<int32_t>(j, "type");
    strAbsPath = j.at("relativelyPath").get<std::string>();
    llSize = pbase::JsonNumberAt<int64_t>(j, "size");
    strCluster = j.at("cluster").get<std::string>();
    nOffset = pbase::JsonNumberAt<int32_t>(j, "offset");
}

CFileDownload2::CFileDownload2()
    : CTaskEngine("/UpdateDownloadTaskStageState"), m_book(std::make_shared<CDownloadBook>()) {}

CFileDownload2::~CFileDownload2() {
    WaitStopCalls();
    WakePolls();
    Stop();
}

// ---- operations of the creators and controllers ----

void CFileDownload2::SetBook(std::shared_ptr<CDownloadBook> book) {
    std::lock_guard<std::mutex> lk(m_mutexRun);
    m_book = book ? std::move(book) : std::make_shared<CDownloadBook>();
}

std::shared_ptr<CDownloadBook> CFileDownload2::Book() {
    std::lock_guard<std::mutex> lk(m_mutexRun);
    return m_book;
}

Result CFileDownload2::AddTask(const std::string& strStoreId, const std::string& strFileId,
                               const std::string& strMessageId, const std::string& strLocalPath,
                               const std::string& strConflict, uint32_t nVersion, const DownloadAsk& ask,
                               std::string& strTaskId) {
    // The folder the task goes into is the one its path leads to now, whatever is put in its place
    // later (none yet: the task fails when it runs).
    platform::FolderIdentity baseId;
    TaskPlace place;
    std::string strWhy;
    if (TaskPlaceOf(strLocalPath, place, strWhy)) platform::FolderIdentityOf(place.strBase, &baseId);
    CHttpPkg pkg(CHttpPkg::POST, "/DownloadTask");
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    pkg.SetHeader("X-PFS-MessageId", strMessageId);
    pkg.SetHeader("X-PFS-LocalPath", remote::EncodeName(strLocalPath));
    pkg.SetHeader("X-PFS-Conflict", strConflict);
    pkg.SetHeader("X-PFS-Version", nVersion);
    std::string strId;
    Result r = remote::SendRead(pkg, [&](const nlohmann::json& data) {
        const nlohmann::json& id = data.at("id");
        if (!id.is_number_integer()) throw std::invalid_argument("id is not an integer");
        strId = std::to_string(id.get<int64_t>());
    });
    if (r.IsOK() && !strId.empty()) {
        strTaskId = strId;
        // The kind and the replace choice are the caller's, kept from now on: a first run that
        // cannot read the task must not leave them to the server's word.
        CDownloadBook::Record rec;
        rec.strLocalPath = strLocalPath;
        rec.nType = ask.nType == 0 ? 0 : 1;
        rec.bReplace = ask.bReplace;
        rec.baseId = baseId;
        Book()->Put(strId, rec);
        ForgetFinished(strId);
        Add(strId);
    }
    return r;
}

bool CFileDownload2::IsRequestedPath(const std::string& strTaskId, const std::string& strLocalPath, int32_t nType,
                                     CDownloadBook::Record& rec, std::string& strWhy) {
    std::shared_ptr<CDownloadBook> book = Book();
    if (!book->Get(strTaskId, rec)) {
        strWhy = "the task is no download this client asked for (the server names " + strLocalPath + ")";
        return false;
    }
    if (strLocalPath != rec.strLocalPath) {
        strWhy = "the server names " + strLocalPath + " for the download to " + rec.strLocalPath;
        return false;
    }
    const int32_t nKind = nType == 0 ? 0 : 1;
    if (rec.nType < 0) {
        rec.nType = nKind;
        book->Put(strTaskId, rec);
    } else if (rec.nType != nKind) {
        strWhy = "the server turns the download to " + strLocalPath + (nKind == 0 ? " into a folder" : " into a file");
        return false;
    }
    return true;
}

Result CFileDownload2::ResumeTask(const std::string& strTaskId) {
    DownloadTaskInfo info;
    Result r = GetTask(strTaskId, info);
    if (!r.IsOK()) return r;
    const Result queued = QueueResumed(strTaskId, info.strRunStage, DOWNLOAD_STAGE_DATA);
    return queued.IsOK() ? r : queued;
}

Result CFileDownload2::CancelTask(const std::string& strTaskId, bool bKeep) {
    return StopTask(strTaskId, "cancelled", [this, strTaskId, bKeep](const Result& r) {
        ForgetCancelled(strTaskId, bKeep);
        return r;
    });
}

void CFileDownload2::ForgetCancelled(const std::string& strTaskId, bool bKeep) {
    // The task ends for good: what it kept for a resume goes (unless kept), its record too.
    std::shared_ptr<CDownloadBook> book = Book();
    CDownloadBook::Record rec;
    const bool bKnown = book->Get(strTaskId, rec);
    book->Erase(strTaskId);
    if (bKeep) {
        std::lock_guard<std::mutex> lk(m_mutexRun);
        m_mapCreated.erase(strTaskId);
        return;
    }
    DownloadTaskInfo info;
    if (!GetTask(strTaskId, info).IsOK()) return;
    Created created;
    {
        std::lock_guard<std::mutex> lk(m_mutexRun);
        Created& made = m_mapCreated[strTaskId];
        // Only what this client asked for: a task it does not know removes nothing of its path.
        made.strLocalPath = bKnown ? rec.strLocalPath : std::string();
        made.baseId = rec.baseId;
        made.nType = bKnown && rec.nType >= 0 ? rec.nType : info.nType;
        made.setTemps.insert(rec.setTemps.begin(), rec.setTemps.end());
        if (m_setRunning.count(strTaskId)) {
            // The worker is still on its way out: it removes them when it has left.
            m_setCancelPending.insert(strTaskId);
            return;
        }
        created = made;
        m_mapCreated.erase(strTaskId);
    }
    RemoveCreated(strTaskId, created);
}

// ---- server calls ----

Result CFileDownload2::GetTask(const std::string& strTaskId, DownloadTaskInfo& info) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::GET, "/DownloadTask", strTaskId);
    DownloadTaskInfo read;
    Result r = remote::SendRead(pkg, [&](const nlohmann::json& data) { read.FromJson(data); });
    if (r.IsOK()) info = read;
    return r;
}

Result CFileDownload2::ClearLoadedFileMetas(const std::string& strTaskId) {
    return remote::SendPlain(TaskPkg(CHttpPkg::PUT, "/ClearLoadedFileMetas", strTaskId));
}

Result CFileDownload2::LoadFileMetas(const std::string& strTaskId, const std::string& strStoreId,
                                     const std::string& strFileId) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::PUT, "/LoadFileMetas", strTaskId);
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    return remote::SendPlain(pkg);
}

Result CFileDownload2::GetWaitingFiles(const std::string& strTaskId, std::vector<DownloadFileInfo>& vecFiles) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::GET, "/WaitingDownloadFiles", strTaskId);
    std::vector<DownloadFileInfo> vecRead;
    Result r = remote::SendRead(pkg, [&](const nlohmann::json& data) {
        if (data.is_null()) return;
        if (!data.is_array()) throw std::invalid_argument("data is not an array");
        for (const auto& item : data) {
            DownloadFileInfo f;
            f.FromJson(item);
            vecRead.push_back(f);
        }
    });
    if (r.IsOK()) vecFiles.swap(vecRead);
    return r;
}

Result CFileDownload2::UpdateFileMetasState(const std::string& strTaskId,
                                            const std::vector<DownloadFileState>& vecStates) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& s : vecStates)
        arr.push_back(
            {{"fileId", s.strFileId}, {"finishedState", s.strFinishedState}, {"errorMessage", s.strErrorMessage}});
    CHttpPkg pkg = TaskPkg(CHttpPkg::PUT, "/UpdateDownloadFileMetasState", strTaskId);
    pkg.m_strDataBody = Dump(arr);
    return remote::SendPlain(pkg);
}

Result CFileDownload2::GetTaskState(const std::string& strTaskId, std::string& strStage, std::string& strState,
                                    int32_t& nProgress, int64_t& llHandledSize) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::GET, "/DownloadTaskState", strTaskId);
    return remote::SendRead(pkg, [&](const nlohmann::json& data) {
        std::string stage = data.at("runStage").get<std::string>();
        std::string state = data.at("runState").get<std::string>();
        int32_t progress = pbase::JsonNumberAt<int32_t>(data, "progress");
        int64_t handled = pbase::JsonNumberAt<int64_t>(data, "handledSize");
        strStage = stage;
        strState = state;
        nProgress = progress;
        llHandledSize = handled;
    });
}

// ---- what a task made ----

int CFileDownload2::OpenTaskFolder(const std::string& strTaskId, const TaskPlace& folder) {
    // The base is the folder a person chose (or the cache's), reached as it is; every folder below
    // it is the task's: one that is a link is never passed through.
    std::vector<std::string> vecMade;
    const int fd = folder.baseId.IsKnown()
                       ? platform::OpenFolderBelow(folder.strBase, folder.vecNames, true, &vecMade, &folder.baseId)
                       : (errno = ESTALE, -1);
    const int nError = errno;
    {
        std::lock_guard<std::mutex> lk(m_mutexRun);
        Created& rec = m_mapCreated[strTaskId];
        rec.vecDirs.insert(rec.vecDirs.end(), vecMade.begin(), vecMade.end());
    }
    if (fd < 0) {
        std::string strWhy = platform::ErrorText(nError);
        if (nError == ELOOP) {
            strWhy = "a symbolic link stands where a folder of the download belongs; a download never goes through one";
        } else if (nError == ESTALE) {
            strWhy = folder.strBase +
                     " is no longer the folder the download was asked into (moved, or replaced by "
                     "another folder or a link); the download does not go on there";
        }
        throw std::runtime_error("folder " + folder.Path() + ": " + strWhy);
    }
    return fd;
}

void CFileDownload2::NoteFile(const std::string& strTaskId, const std::string& strPath) {
    std::lock_guard<std::mutex> lk(m_mutexRun);
    m_mapCreated[strTaskId].vecFiles.push_back(strPath);
}

void CFileDownload2::NoteTemp(const std::string& strTaskId, const std::string& strPath, bool bAdd) {
    {
        std::lock_guard<std::mutex> lk(m_mutexRun);
        if (bAdd)
            m_mapCreated[strTaskId].setTemps.insert(strPath);
        else
            m_mapCreated[strTaskId].setTemps.erase(strPath);
    }
    // Kept with the task, so that the end of the task removes it also after a restart.
    std::shared_ptr<CDownloadBook> book = Book();
    CDownloadBook::Record rec;
    if (!book->Get(strTaskId, rec)) return;
    const bool bChanged = bAdd ? rec.setTemps.insert(strPath).second : rec.setTemps.erase(strPath) > 0;
    if (bChanged) book->Put(strTaskId, rec);
}

void CFileDownload2::RemoveCreated(const std::string& strTaskId, const Created& created) {
    // Removed through the folders the task made, opened from its base without following a link:
    // whatever was put in place of one of them meanwhile, nothing outside the base goes.
    TaskPlace task;
    std::string strWhy;
    if (!TaskPlaceOf(created.strLocalPath, task, strWhy)) return;
    task.baseId = created.baseId;
    if (!task.baseId.IsKnown()) {
        LOG(WARNING) << "download task " << strTaskId << " cancelled: " << task.strBase
                     << " is not known as the folder it was asked into; nothing there is removed";
        return;
    }
    std::set<std::string> setTemps = created.setTemps;
    if (created.nType != 0) {
        TaskPlace tmp = task;
        tmp.vecNames.back() = DownloadTempName(task.vecNames.back());
        setTemps.insert(tmp.Path());
    }
    for (const auto& p : setTemps) RemoveMadeBelow(task, p, false);
    for (const auto& p : created.vecFiles) RemoveMadeBelow(task, p, false);
    // Folders only when empty: what was put there by anyone else stays.
    for (auto it = created.vecDirs.rbegin(); it != created.vecDirs.rend(); ++it) RemoveMadeBelow(task, *it, true);
    LOG(INFO) << "download task " << strTaskId << " cancelled: removed " << setTemps.size() << " temporary files, "
              << created.vecFiles.size() << " files and the empty ones of " << created.vecDirs.size()
              << " folders it created";
}

// ---- the task ----

// While a worker is inside the task: a cancel that came meanwhile is cleaned up before the task
// counts as left.
class CFileDownload2::RunningTask {
public:
    RunningTask(CFileDownload2& self, const std::string& strTaskId) : m_self(self), m_strId(strTaskId) {
        std::lock_guard<std::mutex> lk(m_self.m_mutexRun);
        m_self.m_setRunning.insert(m_strId);
    }
    ~RunningTask() {
        for (;;) {
            Created created;
            {
                std::lock_guard<std::mutex> lk(m_self.m_mutexRun);
                bool bLast = m_self.m_setRunning.count(m_strId) == 1;
                if (!bLast || !m_self.m_setCancelPending.erase(m_strId)) {
                    m_self.m_setRunning.erase(m_self.m_setRunning.find(m_strId));
                    break;
                }
                created = m_self.m_mapCreated[m_strId];
                m_self.m_mapCreated.erase(m_strId);
            }
            m_self.RemoveCreated(m_strId, created);
        }
        m_self.m_condRun.notify_all();
    }
    RunningTask(const RunningTask&) = delete;
    RunningTask& operator=(const RunningTask&) = delete;

private:
    CFileDownload2& m_self;
    const std::string m_strId;
};

void CFileDownload2::Handle(std::string& strTaskId) {
    RunningTask running(*this, strTaskId);
    std::string strStage = DOWNLOAD_STAGE_WAIT;
    try {
        TaskRun run;
        if (!ReadRequestedTask(strTaskId, run)) return;

        strStage = DOWNLOAD_STAGE_LOAD;
        if (!LoadFileList(strTaskId, run)) return;

        strStage = DOWNLOAD_STAGE_DATA;
        StartDataStage(strTaskId, run);
        std::vector<std::string> vecFailed;
        if (!RunPasses(strTaskId, run, vecFailed)) return;
        FinishTask(strTaskId, vecFailed);
    } catch (const std::exception& e) {
        // A reply without a field, a folder that cannot be made: the caller hears of it.
        LOG(ERROR) << "download task " << strTaskId << " failed at " << strStage << ": " << e.what();
        ReportError(strTaskId, strStage, Result(CODE_Unknown, e.what()));
    }
}

bool CFileDownload2::ReadRequestedTask(const std::string& strTaskId, TaskRun& run) {
    Result r = GetTask(strTaskId, run.info);
    if (!r.IsOK()) {
        ReportError(strTaskId, DOWNLOAD_STAGE_WAIT, r);
        return false;
    }
    // Where the file goes is this client's choice, never the server's.
    std::string strWhy;
    CDownloadBook::Record rec;
    if (!IsRequestedPath(strTaskId, run.info.strLocalPath, run.info.nType, rec, strWhy) ||
        !TaskPlaceOf(run.info.strLocalPath, run.place, strWhy)) {
        LOG(ERROR) << "download task " << strTaskId << " refused: " << strWhy;
        ReportError(strTaskId, DOWNLOAD_STAGE_WAIT, Result(CODE_InvalidArgument, strWhy));
        return false;
    }
    run.bReplace = rec.bReplace;
    // Below the folder the download goes into, every folder is the task's own.
    const std::string& strParent = run.place.strBase;
    boost::system::error_code ec;
    if (!fs::exists(strParent, ec)) {
        ReportError(strTaskId, DOWNLOAD_STAGE_WAIT, Result(CODE_FileNotExist, strParent + "not exist!"));
        return false;
    }
    // Every step reaches the folder by its path and must find the one the task was made with.
    run.place.baseId = rec.baseId;
    if (!run.place.baseId.IsKnown()) {
        strWhy = strParent +
                 " is not known as the folder the download was asked into (it was not there then, or "
                 "an earlier version asked for the task): ask for the download again";
        LOG(ERROR) << "download task " << strTaskId << " refused: " << strWhy;
        ReportError(strTaskId, DOWNLOAD_STAGE_WAIT, Result(CODE_InvalidArgument, strWhy));
        return false;
    }
    return true;
}

bool CFileDownload2::LoadFileList(const std::string& strTaskId, TaskRun& run) {
    DownloadTaskInfo& info = run.info;
    if (info.nType != 0) {
        Result r = LoadFileMetas(strTaskId, info.strStoreId, info.strFileId);
        if (!r.IsOK()) ReportError(strTaskId, DOWNLOAD_STAGE_LOAD, r);
        return r.IsOK();
    }
    FdCloser{OpenTaskFolder(strTaskId, run.place)};
    m_transNotify.Add(strTaskId, info.strFileId, run.place.vecNames.back(), 0, -1);
    m_transNotify.SetStatus(strTaskId, DOWNLOAD_STAGE_LOAD);
    if (info.strRunStage == DOWNLOAD_STAGE_WAIT || info.strRunStage == DOWNLOAD_STAGE_LOAD) {
        if (!BuildFolderList(strTaskId, info)) return false;
    }
    m_transNotify.Remove(strTaskId);
    return true;
}

bool CFileDownload2::BuildFolderList(const std::string& strTaskId, DownloadTaskInfo& info) {
    Result r(CODE_OK);
    if (info.strRunStage == DOWNLOAD_STAGE_LOAD) {
        r = ClearLoadedFileMetas(strTaskId);
        if (!r.IsOK()) {
            ReportError(strTaskId, DOWNLOAD_STAGE_LOAD, r);
            return false;
        }
    }
    r = LoadFileMetas(strTaskId, info.strStoreId, info.strFileId);
    if (!r.IsOK()) {
        ReportError(strTaskId, DOWNLOAD_STAGE_LOAD, r);
        return false;
    }
    Result rWait(CODE_OK);
    // The wait is no worker: a pause ends it through the removed progress entry.
    std::future<void> wait = std::async(std::launch::async, [&] { WaitLoadFileMeta(rWait, strTaskId, info); });
    wait.get();
    if (!rWait.IsOK()) return false;
    boost::this_thread::interruption_point();
    r = GetTask(strTaskId, info);
    if (!r.IsOK()) {
        ReportError(strTaskId, DOWNLOAD_STAGE_LOAD, r);
        return false;
    }
    m_transNotify.Notify(strTaskId);
    return true;
}

void CFileDownload2::StartDataStage(const std::string& strTaskId, const TaskRun& run) {
    const DownloadTaskInfo& info = run.info;
    m_transNotify.Add(strTaskId, info.strFileId, run.place.vecNames.back(), info.llSize,
                      info.nType != 0 ? 1 : info.nSubFileTotal + info.nSubDirTotal);
    m_transNotify.SetFinishedNum(strTaskId, info.nHandledSubFileTotal, info.nHandledSubDirTotal);
    m_transNotify.SetStatus(strTaskId, DOWNLOAD_STAGE_DATA);
    if (info.nType == 0) m_transNotify.AddFinishedBytes(strTaskId, info.llHandledSize, true);
}

bool CFileDownload2::RunPasses(const std::string& strTaskId, TaskRun& run, std::vector<std::string>& vecFailed) {
    std::set<std::string> setSeen;
    for (;;) {
        std::vector<DownloadFileInfo> vecFiles;
        Result r = GetWaitingFiles(strTaskId, vecFiles);
        if (!r.IsOK()) {
            ReportError(strTaskId, DOWNLOAD_STAGE_DATA, r);
            return false;
        }
        if (vecFiles.empty()) return true;
        bool bNew = false;
        for (const auto& f : vecFiles) bNew = setSeen.insert(f.strFileId).second || bNew;
        if (!bNew) {
            // Entries already reported come back: another pass would be the same.
            ReportError(strTaskId, DOWNLOAD_STAGE_DATA,
                        Result(CODE_Unknown, "the server lists files already handled again"));
            return false;
        }
        std::vector<DownloadFileState> vecStates;
        Result rFileFail(CODE_OK);
        for (const auto& f : vecFiles) {
            DownloadFileState s{f.strFileId, "downloaded", "ok"};
            const Result rf = HandleEntry(strTaskId, run, f);
            if (!rf.IsOK()) {
                s.strFinishedState = "error";
                s.strErrorMessage = rf.m_strMessage.empty() ? rf.m_strCode : rf.m_strMessage;
                vecFailed.push_back(pbase::GetFileName(f.strAbsPath) + ": " + s.strErrorMessage);
                rFileFail = rf;
            }
            vecStates.push_back(s);
            boost::this_thread::interruption_point();
        }
        r = UpdateFileMetasState(strTaskId, vecStates);
        if (!r.IsOK()) {
            ReportError(strTaskId, DOWNLOAD_STAGE_DATA, r);
            return false;
        }
        if (run.info.nType != 0 && !rFileFail.IsOK()) {
            ReportError(strTaskId, DOWNLOAD_STAGE_DATA, rFileFail);
            return false;
        }
        boost::this_thread::interruption_point();
    }
}

Result CFileDownload2::HandleEntry(const std::string& strTaskId, TaskRun& run, const DownloadFileInfo& f) {
    // A folder task's entries lie below its folder, each name checked and split by the one name
    // rule, each in a folder the server listed; a file task's one entry is its file.
    TaskPlace place = run.place;
    std::string strWhy;
    bool bInside = true;
    if (run.info.nType == 0) {
        bInside =
            PlaceBelow(run.place, f.strAbsPath, place, strWhy) && InListedFolder(run, place, f.strAbsPath, strWhy);
    } else if (!SamePath(f.strAbsPath, run.info.strLocalPath)) {
        bInside = false;
        strWhy = f.strAbsPath + " is not the task's file " + run.info.strLocalPath;
    }
    if (!bInside) {
        LOG(ERROR) << "download task " << strTaskId << " refuses " << strWhy;
        return Result(CODE_InvalidArgument, strWhy);
    }
    try {
        if (f.t == pbase::TYPE_DIR) {
            FdCloser{OpenTaskFolder(strTaskId, place)};
            run.setFolders.insert(place.Path());
            m_transNotify.FinishDir(strTaskId);
            return Result(CODE_OK);
        }
        Result rf = DownloadFile(strTaskId, f, place, run.bReplace);
        if (rf.IsOK()) m_transNotify.FinishFile(strTaskId);
        return rf;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const std::exception& e) {
        return Result(CODE_WriteFileErr, e.what());
    }
}

bool CFileDownload2::InListedFolder(const TaskRun& run, const TaskPlace& place, const std::string& strPath,
                                    std::string& strWhy) {
    const TaskPlace folder = place.Parent();
    if (folder.vecNames.size() <= run.place.vecNames.size() || run.setFolders.count(folder.Path())) return true;
    // Listed in an earlier run (handled entries are not listed again): made then, so there now.
    const int fd = platform::OpenFolderBelow(folder.strBase, folder.vecNames, false, nullptr, &folder.baseId);
    if (fd >= 0 || errno != ENOENT) {
        // Any other failure (a link there, the base swapped) is the folder's to report.
        if (fd >= 0) ::close(fd);
        return true;
    }
    strWhy = strPath + " lies in " + folder.Path() +
             ", which the server did not list as a folder: the path was made of a name that holds \"/\"";
    return false;
}

void CFileDownload2::FinishTask(const std::string& strTaskId, const std::vector<std::string>& vecFailed) {
    if (!vecFailed.empty()) {
        // Not "done" at 99 %: the caller hears which files are missing.
        ReportError(strTaskId, DOWNLOAD_STAGE_DATA, Result("DownloadFileFailed", JoinFailures(vecFailed, "downloaded")));
        return;
    }
    UpdateStageState(strTaskId, DOWNLOAD_STAGE_DATA, "done", "ok");
    // The task is done for good: temporary files of its earlier runs (files that failed then
    // and are listed no more) go, and so does its record.
    std::shared_ptr<CDownloadBook> book = Book();
    CDownloadBook::Record rec;
    TaskPlace task;
    std::string strWhy;
    if (book->Get(strTaskId, rec)) {
        if (TaskPlaceOf(rec.strLocalPath, task, strWhy)) {
            task.baseId = rec.baseId;
            for (const std::string& strTmp : rec.setTemps) RemoveMadeBelow(task, strTmp, false);
        }
        book->Erase(strTaskId);
    }
    // Done is 100 %, also when the server's counts and its list differ (an empty folder).
    MarkFinished(strTaskId);
    m_transNotify.SetFinished(strTaskId);
    std::lock_guard<std::mutex> lk(m_mutexRun);
    if (!m_setCancelPending.count(strTaskId)) m_mapCreated.erase(strTaskId);
}

void CFileDownload2::WaitLoadFileMeta(Result& result, const std::string& strTaskId, DownloadTaskInfo& info) {
    int64_t llLastSize = 0;
    try {
        for (;;) {
            if (m_transNotify.IsNotExist(strTaskId)) {
                result = TaskStopped();
                return;
            }
            result = GetTask(strTaskId, info);
            if (!result.IsOK()) {
                ReportError(strTaskId, DOWNLOAD_STAGE_LOAD, result);
                return;
            }
            m_transNotify.AddFinishedBytes(strTaskId, info.llSize - llLastSize, false);
            m_transNotify.SetFinishedNum(strTaskId, info.nSubFileTotal, info.nSubDirTotal);
            m_transNotify.Notify(strTaskId);
            if (IsStoppedHere(strTaskId, info.strRunState)) {
                result = TaskStopped();
                return;
            }
            if (IsPollOver(info.nProgress, info.strRunState)) return;
            llLastSize = info.llSize;
            WaitPollPeriod(strTaskId);
        }
    } catch (const std::exception& e) {
        result = Result(CODE_Unknown, e.what());
        ReportError(strTaskId, DOWNLOAD_STAGE_LOAD, result);
    }
}

Result CFileDownload2::DownloadFile(const std::string& strTaskId, const DownloadFileInfo& file,
                                    const TaskPlace& place, bool bReplace) {
    const std::string strTarget = place.Path();
    LOG(INFO) << "Download file to " << strTarget;
    const TaskPlace folder = place.Parent();
    // The file's folder, held open: whatever is put in place of a folder on its way meanwhile, the
    // file is written and renamed in this one.
    FdCloser dir{OpenTaskFolder(strTaskId, folder)};
    TempFile tmp;
    Result result = OpenTempFile(strTaskId, dir.fd, folder.Path(), place.vecNames.back(), file.llSize, tmp);
    if (!result.IsOK()) return result;
    struct Closer {
        pbase::HANDLE h;
        ~Closer() {
            if (h) pbase::fclose(h);
        }
    } closer{tmp.hFile};

    result = FillTempFile(strTaskId, file, tmp);
    // The times of the download, set on the file itself: the name may be another's by now.
    if (result.IsOK()) pbase::SetFileTimes(tmp.hFile, static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC()));
    pbase::fclose(tmp.hFile);
    closer.h = nullptr;
    if (!result.IsOK()) {
        // The temporary file stays: the next run of the task goes on from its whole blocks.
        return result;
    }
    return PutInPlace(strTaskId, dir.fd, tmp, place, bReplace);
}

Result CFileDownload2::OpenTempFile(const std::string& strTaskId, int dirfd, const std::string& strDir,
                                    const std::string& strLeaf, int64_t llSize, TempFile& tmp) {
    // The temporary file is made new (mode 0600) or is one an earlier run of ours left; a name that
    // anything else holds (a link or a file planted in a shared folder) is never opened.
    tmp.strName = DownloadTempName(strLeaf);
    bool bCreated = false;
    int fd = platform::OpenPrivateFileAt(dirfd, tmp.strName, &bCreated);
    if (fd < 0 && errno == EEXIST) {
        LOG(WARNING) << strDir << "/" << tmp.strName
                     << " is not a file of this user's: the download goes to a new temporary file";
        fd = platform::CreateUniqueFileAt(dirfd, DownloadTempName(strLeaf, kUniqueEnding) + ".", &tmp.strName);
        bCreated = true;
    }
    if (fd < 0) {
        platform::SetLastError(errno);
        return Result(CODE_WriteFileErr, pbase::GetLastErrorText());
    }
    tmp.strPath = strDir + "/" + tmp.strName;
    tmp.hFile = pbase::FdToHandle(fd);
    NoteTemp(strTaskId, tmp.strPath, true);
    tmp.llResume = 0;
    if (!bCreated) {
        const int64_t llBlk = META_DEFAULT_SIZE;
        const int64_t llTmp = pbase::GetFileSizeByHandle(tmp.hFile);
        if (llTmp > llSize)
            pbase::ftruncate(tmp.hFile, 0);
        else
            tmp.llResume = llTmp / llBlk * llBlk;
        // A whole file's worth is no place to resume at: start the file again.
        if (tmp.llResume >= llSize) tmp.llResume = 0;
    }
    return Result(CODE_OK);
}

namespace {

Result WriteAll(pbase::HANDLE hFile, const std::string& strData) {
    if (pbase::fwrite(strData.data(), static_cast<uint32_t>(strData.size()), hFile) != strData.size())
        return Result(CODE_WriteFileErr, pbase::GetLastErrorText());
    return Result(CODE_OK);
}

}  // namespace

Result CFileDownload2::FillTempFile(const std::string& strTaskId, const DownloadFileInfo& file, TempFile& tmp) {
    if (file.llSize == 0) {
        pbase::ftruncate(tmp.hFile, 0);
        return Result(CODE_OK);
    }
    int32_t nPreTrans = 0;
    ProgressFunc fnProgress = [&](void*, double, double dDownloaded, double, double) {
        int32_t nNow = static_cast<int32_t>(dDownloaded);
        if (nNow != nPreTrans) m_transNotify.AddFinishedBytes(strTaskId, nNow - nPreTrans, true);
        nPreTrans = nNow;
        boost::this_thread::interruption_point();
        return 0;
    };
    std::vector<BlockInfo> vecBlocks;
    Result result = CRemoteFile::GetBlockCluster(file.strCluster, vecBlocks);
    if (!result.IsOK()) return result;
    std::sort(vecBlocks.begin(), vecBlocks.end(),
              [](const BlockInfo& a, const BlockInfo& b) { return a.nBlkIndex < b.nBlkIndex; });
    if (vecBlocks.empty()) return Result(CODE_InvalidBlockCluster, file.strCluster + " lists no block");
    if (vecBlocks.size() == 1 || file.nOffset != 0) return FetchRange(file, vecBlocks.front(), tmp, fnProgress);
    return FetchBlocks(strTaskId, file, vecBlocks, tmp, fnProgress, nPreTrans);
}

Result CFileDownload2::FetchRange(const DownloadFileInfo& file, const BlockInfo& blk, TempFile& tmp,
                                  const ProgressFunc& fnProgress) {
    if (file.nOffset != 0) LOG(ERROR) << file.nOffset;
    pbase::ftruncate(tmp.hFile, 0);
    std::string strData;
    const uint64_t llFrom = static_cast<uint64_t>(file.nOffset);
    Result result = CRemoteFile::GetBlockRange("", blk.strBlk, llFrom, llFrom + static_cast<uint64_t>(file.llSize),
                                               strData, fnProgress, static_cast<uint64_t>(blk.nBlkSize));
    // A range that is the whole block can be checked against the block's name.
    if (result.IsOK() && llFrom == 0 && file.llSize == blk.nBlkSize &&
        pbase::GetBufferMd5(strData.data(), static_cast<uint32_t>(strData.size())) != blk.strBlk)
        result = Result(kBlockCheckFailed, "block " + blk.strBlk + " arrived with other bytes");
    if (result.IsOK() && static_cast<int64_t>(strData.size()) != file.llSize)
        result = Result(kBlockCheckFailed, "block " + blk.strBlk + " range has " + std::to_string(strData.size()) +
                                               " bytes, not " + std::to_string(file.llSize));
    if (result.IsOK()) result = WriteAll(tmp.hFile, strData);
    return result;
}

Result CFileDownload2::FetchBlocks(const std::string& strTaskId, const DownloadFileInfo& file,
                                   const std::vector<BlockInfo>& vecBlocks, TempFile& tmp,
                                   const ProgressFunc& fnProgress, int32_t& nPreTrans) {
    const int64_t llBlk = META_DEFAULT_SIZE;
    // The list must be blocks 0..n-1 of 10 MiB but the last, adding up to the file.
    int64_t llSum = 0;
    for (size_t i = 0; i < vecBlocks.size(); ++i) {
        const BlockInfo& b = vecBlocks[i];
        bool bLast = i + 1 == vecBlocks.size();
        if (b.nBlkIndex != static_cast<int32_t>(i) || b.nBlkSize <= 0 || (!bLast && b.nBlkSize != llBlk))
            return Result(CODE_InvalidBlockCluster, file.strCluster + " is no list of consecutive blocks");
        llSum += b.nBlkSize;
    }
    if (llSum != file.llSize)
        return Result(CODE_InvalidBlockCluster, file.strCluster + " blocks hold " + std::to_string(llSum) +
                                                    " bytes, the file " + std::to_string(file.llSize));
    // Only the whole blocks of the temporary file that still match count.
    int64_t llKeep = 0;
    if (tmp.llResume > 0) {
        std::unique_ptr<char[]> pBuf(new char[llBlk]);
        for (int64_t i = 0; i * llBlk < tmp.llResume; ++i) {
            pbase::fseek(tmp.hFile, i * llBlk);
            uint32_t n = pbase::fread_s(pBuf.get(), static_cast<uint32_t>(llBlk), tmp.hFile);
            if (n != llBlk || pbase::GetBufferMd5(pBuf.get(), n) != vecBlocks[i].strBlk) break;
            llKeep += llBlk;
        }
    }
    pbase::ftruncate(tmp.hFile, llKeep);
    if (llKeep > 0) m_transNotify.AddFinishedBytes(strTaskId, llKeep, true);
    for (size_t i = static_cast<size_t>(llKeep / llBlk); i < vecBlocks.size(); ++i) {
        const BlockInfo& b = vecBlocks[i];
        std::string strData;
        Result result = CRemoteFile::GetBlock("", b.strBlk, strData, fnProgress, static_cast<uint64_t>(b.nBlkSize));
        if (!result.IsOK()) return result;
        if (nPreTrans != static_cast<int32_t>(strData.size()))
            LOG(ERROR) << "condition nPreTrans == strData.size() is FALSE";
        nPreTrans = 0;
        if (pbase::GetBufferMd5(strData.data(), static_cast<uint32_t>(strData.size())) != b.strBlk)
            return Result(kBlockCheckFailed, "block " + b.strBlk + " arrived with other bytes");
        result = WriteAll(tmp.hFile, strData);
        if (!result.IsOK()) return result;
    }
    return Result(CODE_OK);
}

Result CFileDownload2::PutInPlace(const std::string& strTaskId, int dirfd, const TempFile& tmp, const TaskPlace& place,
                                  bool bReplace) {
    const std::string strTarget = place.Path();
    const std::string& strLeaf = place.vecNames.back();
    // Complete: it takes the target's place in one step (the old file stays until then; a link
    // there is replaced, never followed). What the owner chose not to replace stays, whatever was
    // put there since the task was made.
    struct stat stTarget {};
    const bool bExisted = ::fstatat(dirfd, strLeaf.c_str(), &stTarget, AT_SYMLINK_NOFOLLOW) == 0;
    int rc = ::renameat2(dirfd, tmp.strName.c_str(), dirfd, strLeaf.c_str(), bReplace ? 0 : RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && !bReplace) {
        // A file system without the flag: what is there now decides.
        rc = bExisted ? -1 : ::renameat(dirfd, tmp.strName.c_str(), dirfd, strLeaf.c_str());
        if (bExisted) errno = EEXIST;
    }
    if (rc != 0) {
        const int nError = errno;
        // The temporary file stays: the next run of the task goes on from its whole blocks.
        if (nError == EEXIST) {
            // A file that holds these very bytes already (this task's own, from a run whose report
            // did not reach the server) is the download: nothing is replaced.
            const bool bSame = SameBytesAt(dirfd, tmp.strName, strLeaf);
            // Either way the temporary file has done its work: the file stays as it is, and a
            // later run would only be refused again (or fetch it anew once the name is free).
            ::unlinkat(dirfd, tmp.strName.c_str(), 0);
            NoteTemp(strTaskId, tmp.strPath, false);
            if (bSame) return Result(CODE_OK);
            return Result(kNotReplaced, strTarget + " exists, and the download was asked not to replace it");
        }
        return Result(CODE_WriteFileErr,
                      "rename " + tmp.strPath + " to " + strTarget + ": " + platform::ErrorText(nError));
    }
    NoteTemp(strTaskId, tmp.strPath, false);
    if (!bExisted) NoteFile(strTaskId, strTarget);
    return Result(CODE_OK);
}

}  // namespace psdk
