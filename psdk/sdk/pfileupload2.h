// Server-driven upload tasks: a local file or folder goes into a directory of a store through the
// server's task endpoints. The server keeps the task's stage, so a paused, failed or interrupted
// task resumes where the server says: the local scan and the node records, the block data (only
// the blocks the object service lacks travel), and the commit.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/DB/PFileInfo.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/TaskEngine.h"

namespace psdk {

// Stages of an upload task (runStage), and the status text of the start of the data stage.
inline constexpr const char* UPLOAD_STAGE_WAIT = "wait";
inline constexpr const char* UPLOAD_STAGE_SCAN = "loadLocalFileMeta";
inline constexpr const char* UPLOAD_STAGE_META = "uploadFileMeta";
inline constexpr const char* UPLOAD_STAGE_DATA = "uploadFileData";
inline constexpr const char* UPLOAD_STAGE_COMMIT = "commitToStore";
inline constexpr const char* UPLOAD_STATUS_CHECK = "checkFileData";

// The server's record of one upload task.
struct UploadTaskInfo {
    std::string strId;
    std::string strStoreId;
    std::string strParentId;
    std::string strFileId;
    std::string strLocalPath;
    std::string strConflict;
    std::string strRunStage;
    int32_t nSubFileTotal = 0;
    int32_t nSubDirTotal = 0;
    int32_t nHandledSubDirTotal = 0;
    int32_t nHandledSubFileTotal = 0;
    int64_t llSize = 0;
    int64_t llHandledSize = 0;
    int32_t nType = 1;  // 1 a file, 0 a folder

    // Every key must be there with its type; raises the JSON library's error otherwise.
    void FromJson(const nlohmann::json& j);
};

// One node of an upload; also a file that waits for data.
struct UploadFileMeta {
    std::string strParentId;
    std::string strFileId;
    std::string strRelativelyPath;  // below the uploaded folder, "/" separators; empty for a file task
    int64_t llSize = 0;
    int32_t nType = 1;
};

struct UploadBlockJob {
    std::string strFileId;
    std::string strBlock;
    int32_t nIndex = 0;
    int32_t nBlockSize = 0;
};

struct UploadFileResult {
    std::string strFileId;
    std::string strCluster;
    std::string strFinishedState;  // "uploaded" or "error"
    std::string strErrorMessage;
    pbase::BlockIdMap mapBlocks;
    int64_t llSize = 0;
};

// PauseTask, IsTaskEnded, ReportError, UpdateStageState, IsTaskRunning and the poll period
// (1500 ms, the commit poll) come from CTaskEngine.
class CFileUpload2 : public CTaskEngine {
public:
    CFileUpload2();
    ~CFileUpload2() override;

    // POST /UploadTask and queue the task; the result carries the reply's data (the task) as text.
    // nType 1 a file, 0 a folder; nKind is the creator's tag (GetTaskKind).
    Result AddTask(const std::string& strStoreId, const std::string& strParentId, const std::string& strLocalPath,
                   int32_t nType, int64_t llSize, const std::string& strConflict, int32_t nKind);
    // Queued again: runs from the server's stage.
    Result ResumeTask(const std::string& strTaskId);
    // As a pause with state "cancelled"; with bKeepUploaded the server commits what it has.
    Result CancelTask(const std::string& strTaskId, bool bKeepUploaded);
    bool GetTaskKind(const std::string& strTaskId, int32_t& nKind);

    // Server calls.
    Result GetTask(const std::string& strTaskId, UploadTaskInfo& info);
    Result ClearUploadedFileMetas(const std::string& strTaskId);
    Result UploadTaskStatistics(const std::string& strTaskId, int32_t nFiles, int32_t nDirs, int64_t llSize);
    Result UploadFileMetas(const std::string& strTaskId, const std::vector<UploadFileMeta>& vecMetas);
    Result GetWaitingFiles(const std::string& strTaskId, std::map<std::string, UploadFileMeta>& mapFiles);
    Result UpdateFileMetasState(const std::string& strTaskId, const std::vector<UploadFileResult>& vecResults);
    Result CommitTask(const std::string& strTaskId, bool bCheckCompleteness);
    Result GetTaskState(const std::string& strTaskId, std::string& strStage, std::string& strState,
                        std::string& strErrorMessage, int32_t& nProgress);

    // Runs one task on a worker.
    void Handle(std::string& strTaskId) override;

    // The scan: one record per file and folder below a folder (pre-order), or one for a file.
    void ScanLocal(const std::string& strTaskId, const std::string& strFileId, const std::string& strParentId,
                   const std::string& strLocalPath, std::vector<UploadFileMeta>& vecMetas, int64_t& llBytes,
                   int32_t& nFiles, int32_t& nDirs);
    void ScanDirectory(const std::string& strDir, const std::string& strRoot, const std::string& strParentId,
                       const std::string& strTaskId, std::vector<UploadFileMeta>& vecMetas, int64_t& llBytes,
                       int32_t& nFiles, int32_t& nDirs);
    // The lexical path of strPath below strBase ("/" separators).
    static std::string GetRelativePath(const std::string& strPath, const std::string& strBase);

    // Reads block nIndex of the file and sends it, if its bytes still have the id the check gave.
    Result UploadBlock(const std::string& strTaskId, const std::string& strPath, int32_t nIndex, int32_t nBlockSize,
                       const std::string& strBlockId);

    // A file listed as waiting this many times without a result gets an "error" result.
    static constexpr int MAX_FILE_RETRIES = 3;

private:
    struct Batch;
    bool RunMetaStages(const std::string& strTaskId, UploadTaskInfo& info, const std::string& strName,
                       std::string& strStage);
    bool RunDataStage(const std::string& strTaskId, UploadTaskInfo& info, const std::string& strName,
                      std::vector<std::string>& vecFailed);
    static std::vector<UploadFileResult> GiveUpRelisted(Batch& batch, std::map<std::string, int>& mapListed);
    bool SendBatchBlocks(const std::string& strTaskId, const UploadTaskInfo& info, Batch& batch,
                         std::set<std::string>& setChanged);
    static std::vector<UploadFileResult> BatchResults(const UploadTaskInfo& info, Batch& batch,
                                                      const std::set<std::string>& setChanged,
                                                      std::map<std::string, int>& mapListed,
                                                      std::vector<std::string>& vecFailed);
    void RunCommitStage(const std::string& strTaskId, const UploadTaskInfo& info, const std::string& strName,
                        const std::vector<std::string>& vecFailed);
    void CheckFileData(const std::string& strTaskId, const UploadTaskInfo& info, Batch& batch);
    void WaitCommit(Result& result, const std::string& strTaskId, int32_t nLastProgress);
    // The local file of a waiting file; false (with the reason) when it lies outside the task's folder.
    static bool LocalPathOf(const UploadTaskInfo& info, const UploadFileMeta& meta, std::string& strPath,
                            std::string& strWhy);

    std::map<std::string, int32_t> m_mapKind;
    std::mutex m_mutexKind;
};

}  // namespace psdk
