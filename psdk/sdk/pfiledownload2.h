// Server-driven download tasks: a file or a folder of a store comes to a local path. The server
// keeps the task's stage and lists the files that still wait; each file is assembled from its
// blocks in "<target>.velto.tmp", which survives an interruption, and renamed over the target
// only when complete.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/TaskEngine.h"
#include "psdk/sdk/TransferPath.h"

struct BlockInfo;

namespace pbase {
class CKeyValueDb;
}

namespace psdk {

inline constexpr const char* DOWNLOAD_STAGE_WAIT = "wait";
inline constexpr const char* DOWNLOAD_STAGE_LOAD = "loadFileMeta";
inline constexpr const char* DOWNLOAD_STAGE_DATA = "downloadFileData";
inline constexpr const char* DOWNLOAD_TMP_SUFFIX = ".velto.tmp";

// The temporary name of the file named strLeaf: "<leaf>.velto.tmp", or, where that would pass the
// longest name a folder holds (255 bytes, nExtra of them kept free for a further ending), the
// leaf cut short and a hash of the whole leaf before the ending: still ours, one per leaf, and the
// same in every run of the task.
std::string DownloadTempName(const std::string& strLeaf, size_t nExtra = 0);

// The server's record of one download task.
struct DownloadTaskInfo {
    std::string strId;
    int32_t nType = 1;  // 1 a file, 0 a folder
    int64_t llCreatedTime = 0;
    int64_t llUpdatedTime = 0;
    int64_t llFinishedTime = 0;
    std::string strStoreId;
    std::string strParentId;
    std::string strFileId;
    int32_t nSubFileTotal = 0;
    int32_t nSubDirTotal = 0;
    int64_t llSize = 0;
    std::string strLocalPath;
    std::string strConflict;
    std::string strRunStage;
    std::string strRunState;
    int32_t nProgress = 0;
    int64_t llHandledSize = 0;
    int32_t nHandledSubDirTotal = 0;
    int32_t nHandledSubFileTotal = 0;
    std::string strErrorMessage;

    // Every key but "errorMessage" must be there with its type; raises the JSON library's error.
    void FromJson(const nlohmann::json& j);
};

// One entry of the waiting list.
struct DownloadFileInfo {
    std::string strFileId;
    int32_t t = 1;           // 0 a folder
    std::string strAbsPath;  // where the node goes on the local disk
    int64_t llSize = 0;
    std::string strCluster;
    int32_t nOffset = 0;  // inside a block shared with other files

    void FromJson(const nlohmann::json& j);
};

struct DownloadFileState {
    std::string strFileId;
    std::string strFinishedState;  // "downloaded" or "error"
    std::string strErrorMessage;   // "ok" or the failure
};

// What the caller asks of a new task beside where it goes; this client holds to it whatever the
// server's record says later.
struct DownloadAsk {
    int32_t nType = 1;      // 1 a file, 0 a folder
    bool bReplace = false;  // a file found where one of the task's files goes is replaced
};

// What this client asked of its download tasks: where each one goes, whether it is a file or a
// folder, whether it replaces what it finds, and the temporary files it keeps for a resume. The
// server's record of a task is no authority on where it writes: a task this book does not hold is
// refused.
// In memory only, or in a database that outlives the process (the service keeps it in the user's
// db folder, so that a task continued after a restart still goes where it was asked to).
class CDownloadBook {
public:
    struct Record {
        std::string strLocalPath;
        int32_t nType = -1;  // -1 (a record of an earlier version) until the task first runs
        bool bReplace = false;
        std::set<std::string> setTemps;
        // The folder the task goes into, as it was when the task was made; unknown in a record of
        // an earlier version, whose task is then neither continued nor cleaned up.
        platform::FolderIdentity baseId;
    };
    CDownloadBook();
    explicit CDownloadBook(const std::string& strDbPath);
    ~CDownloadBook();
    CDownloadBook(const CDownloadBook&) = delete;
    CDownloadBook& operator=(const CDownloadBook&) = delete;

    bool Get(const std::string& strTaskId, Record& rec);
    void Put(const std::string& strTaskId, const Record& rec);
    void Erase(const std::string& strTaskId);

private:
    std::mutex m_mutex;
    std::unique_ptr<pbase::CKeyValueDb> m_db;
    std::map<std::string, Record> m_map;  // without a database
};

// PauseTask, IsTaskEnded, ReportError, UpdateStageState, IsTaskRunning and the poll period
// (1500 ms, the wait for the list) come from CTaskEngine.
class CFileDownload2 : public CTaskEngine {
public:
    CFileDownload2();
    ~CFileDownload2() override;

    // Where the tasks' requests are kept (in memory until one is given).
    void SetBook(std::shared_ptr<CDownloadBook> book);

    // POST /DownloadTask and queue the task.
    Result AddTask(const std::string& strStoreId, const std::string& strFileId, const std::string& strMessageId,
                   const std::string& strLocalPath, const std::string& strConflict, uint32_t nVersion,
                   const DownloadAsk& ask, std::string& strTaskId);
    Result ResumeTask(const std::string& strTaskId);
    // Without bKeep the task's temporary files go, and what it created in this process: files and
    // folders that were not there before (nothing that was). Either way the task ends for good.
    Result CancelTask(const std::string& strTaskId, bool bKeep);

    // Server calls.
    Result GetTask(const std::string& strTaskId, DownloadTaskInfo& info);
    Result ClearLoadedFileMetas(const std::string& strTaskId);
    Result LoadFileMetas(const std::string& strTaskId, const std::string& strStoreId, const std::string& strFileId);
    Result GetWaitingFiles(const std::string& strTaskId, std::vector<DownloadFileInfo>& vecFiles);
    Result UpdateFileMetasState(const std::string& strTaskId, const std::vector<DownloadFileState>& vecStates);
    Result GetTaskState(const std::string& strTaskId, std::string& strStage, std::string& strState, int32_t& nProgress,
                        int64_t& llHandledSize);

    void Handle(std::string& strTaskId) override;

    // One file from its blocks, to its place below the task's folder: to the temporary name,
    // resumed at its last whole block that still matches, every block checked, then renamed over
    // the target (never over a file that is there unless bReplace). A failed file keeps its
    // temporary file for the next run of the task.
    Result DownloadFile(const std::string& strTaskId, const DownloadFileInfo& file, const TaskPlace& place,
                        bool bReplace);

private:
    // What a task made on the local disk in this process (paths below its base folder, the folder
    // of strLocalPath).
    struct Created {
        std::vector<std::string> vecDirs;
        std::vector<std::string> vecFiles;
        std::set<std::string> setTemps;
        std::string strLocalPath;
        int32_t nType = 1;
        platform::FolderIdentity baseId;
    };
    class RunningTask;
    // One run of a task: the server's record, the task's own place and what it may replace.
    struct TaskRun {
        DownloadTaskInfo info;
        TaskPlace place;
        bool bReplace = false;
        std::set<std::string> setFolders;  // folder entries the server listed in this run
    };
    // The temporary file a file is assembled in, in the file's folder.
    struct TempFile {
        void* hFile = nullptr;
        std::string strName;
        std::string strPath;
        int64_t llResume = 0;  // whole blocks an earlier run left
    };

    // The task's steps. Each one that fails reports it and answers false: the task ends.
    bool ReadRequestedTask(const std::string& strTaskId, TaskRun& run);
    bool LoadFileList(const std::string& strTaskId, TaskRun& run);
    bool BuildFolderList(const std::string& strTaskId, DownloadTaskInfo& info);
    void StartDataStage(const std::string& strTaskId, const TaskRun& run);
    bool RunPasses(const std::string& strTaskId, TaskRun& run, std::vector<std::string>& vecFailed);
    // One entry of a pass: its folder made or its file downloaded.
    Result HandleEntry(const std::string& strTaskId, TaskRun& run, const DownloadFileInfo& f);
    // Whether the entry at `place` lies in a folder the server listed: the task's own, one listed
    // in this run, or one an earlier run made that is there. A path whose folder it never listed
    // was joined from a name that holds "/" (strWhy says so).
    static bool InListedFolder(const TaskRun& run, const TaskPlace& place, const std::string& strPath,
                               std::string& strWhy);
    void FinishTask(const std::string& strTaskId, const std::vector<std::string>& vecFailed);
    void WaitLoadFileMeta(Result& result, const std::string& strTaskId, DownloadTaskInfo& info);

    // The steps of one file.
    Result OpenTempFile(const std::string& strTaskId, int dirfd, const std::string& strDir, const std::string& strLeaf,
                        int64_t llSize, TempFile& tmp);
    Result FillTempFile(const std::string& strTaskId, const DownloadFileInfo& file, TempFile& tmp);
    Result FetchRange(const DownloadFileInfo& file, const BlockInfo& blk, TempFile& tmp,
                      const ProgressFunc& fnProgress);
    Result FetchBlocks(const std::string& strTaskId, const DownloadFileInfo& file,
                       const std::vector<BlockInfo>& vecBlocks, TempFile& tmp, const ProgressFunc& fnProgress,
                       int32_t& nPreTrans);
    Result PutInPlace(const std::string& strTaskId, int dirfd, const TempFile& tmp, const TaskPlace& place,
                      bool bReplace);
    // Whether the server's record of the task names what this client asked for: the local path
    // and the kind of node AddTask was given; strWhy says why not. rec: what was asked.
    bool IsRequestedPath(const std::string& strTaskId, const std::string& strLocalPath, int32_t nType,
                         CDownloadBook::Record& rec, std::string& strWhy);
    std::shared_ptr<CDownloadBook> Book();
    // Opens the folder of the place, making the missing folders below its base (noted as the
    // task's); no folder below the base is passed through a link. Raises when it can't.
    int OpenTaskFolder(const std::string& strTaskId, const TaskPlace& folder);
    void NoteFile(const std::string& strTaskId, const std::string& strPath);
    void NoteTemp(const std::string& strTaskId, const std::string& strPath, bool bAdd);
    void RemoveCreated(const std::string& strTaskId, const Created& created);
    // The server took a cancel: the task's record goes, and without bKeep what it created.
    void ForgetCancelled(const std::string& strTaskId, bool bKeep);

    std::set<std::string> m_setCancelPending;  // cancelled while running: the worker cleans up
    std::map<std::string, Created> m_mapCreated;
    std::shared_ptr<CDownloadBook> m_book;
};

}  // namespace psdk
