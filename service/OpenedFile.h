// openFiles.db: one row for every store document the service opened for editing from its local
// copy (where the copy lies, which server version and content it came from, what became of it), and
// the resume task that makes edits of those copies reach the server, also across restarts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Common/AsideJobs.h"
#include "base/DB/DbBase.h"
#include "psdk/sdk/HttpPkg.h"

// One row of openFiles.
struct OpenedFileInfo {
    std::string strStoreId;
    std::string strParentId;
    std::string strFileId;
    std::string strBlkCluser;  // cluster of the content the row describes
    std::string strAbsPath;    // the local copy
    int32_t nVersion = 0;      // server version of that content
    int32_t nLastMTime = 0;    // last-write time of the copy when the row was written; 0: no copy then
    int32_t nOpenTime = 0;     // when the row was made
    int32_t nStatus = 0;

    // Empty, opened now.
    OpenedFileInfo();
    // Opened now; the copy's last-write time when it exists.
    OpenedFileInfo(const std::string& strStore, const std::string& strParent, const std::string& strFile,
                   const std::string& strCluster, const std::string& strPath, int32_t nVer, int32_t nStat);
};

// Row states.
enum OpenedFileStatus : int32_t {
    OPENED_FILE_OPENED = 1,         // opened for editing
    OPENED_FILE_RESUMED = 2,        // a resume upload was committed
    OPENED_FILE_EDIT_UPLOADED = 3,  // the upload at the end of an edit was committed, unlock asked
    OPENED_FILE_DECLINED = 4,       // the user kept the server's newer version over the copy last written
                                    // at lastMTime: no longer watched
};

class COpenedFile : public pbase::CDbBase {
public:
    // The statement that makes the table; its column order is what rows are read by.
    static const char* const kCreateTableSql;

    // An upload of a document that has not ended yet.
    struct UploadInFlight {
        std::string strTaskId;
        std::string strFileId;
        int32_t nKind = 0;             // 0 resume, 1 edited document
        uint32_t nSourceMTime = 0;     // last-write time of the content that goes up
        std::string strSourceCluster;  // that content's file-object id; empty when not known
    };
    // The end of an edit that waits for the upload of its document under way.
    struct WaitingEditEnd {
        std::string strStoreId;
        std::string strParentId;
        std::string strFileId;
        std::string strLocalPath;
    };

    // The process's one object, created unopened on first use and never freed.
    static COpenedFile* Instance();

    COpenedFile();
    ~COpenedFile() override;

    // Opens openFiles.db in the folder (which must exist: the process ends otherwise) and starts the
    // resume task. A second call stops the first task (it ends at its next pause; nobody waits for
    // it) and opens the folder given now.
    void Init(const std::string& strDbPath);
    void CreateTables() override;

    // Each of these requires Init (the process ends otherwise). Failures are logged, never reported.
    void Insert(const OpenedFileInfo& item);
    bool Get(const std::string& strFileId, OpenedFileInfo& item);
    void GetAll(std::vector<OpenedFileInfo>& vecItems);
    void Delete(const std::string& strFileId);
    void Update(const std::string& strFileId, const std::string& strCluster, int32_t nVersion, int32_t nLastMTime,
                int32_t nStatus);
    void UpdateStatus(const std::string& strFileId, int32_t nStatus);
    // The copy's last-write time, when the row still holds that content's cluster.
    void UpdateLastMTime(const std::string& strFileId, const std::string& strCluster, int32_t nLastMTime);

    // <per-user data folder>/cache/snapshot; empty before a login gave a user folder.
    std::string GetSnapshotDir();
    // Copies the file into a new folder of its own below the snapshot folder. False when the source
    // is missing, the copy failed or the source was written meanwhile. pnSourceMTime gets the source's
    // last-write time that the copy holds.
    bool CopyToSnapshot(const std::string& strSrcPath, std::string& strCopyPath, uint32_t* pnSourceMTime = nullptr);

    // ---- uploads in flight, per file: one at a time, so one change of a document is one version ----
    // Under the registry's lock, in one step: when an upload of the file is under way, *pbBusy is set,
    // fnAdd is not run and pWaiting (when given) waits for that upload's end (TakeUpload hands it
    // back); otherwise fnAdd runs (it queues an upload and sets its task id) and the task is recorded
    // when fnAdd answers "OK", so that a progress report of the new task, which takes the same lock,
    // always finds it. upload: file id, kind, source time and cluster of the new upload.
    psdk::Result TrackUpload(const UploadInFlight& upload,
                             const std::function<psdk::Result(std::string& strTaskId)>& fnAdd, bool* pbBusy,
                             const WaitingEditEnd* pWaiting = nullptr);
    bool IsUploading(const std::string& strFileId);
    // When an upload of the edit's document is under way: keeps the edit's end until it ends, true.
    bool WaitForUpload(const WaitingEditEnd& waiting);
    // The record of a task, which then leaves the registry; false for a task that is not there.
    // pWaiting gets the edit's end that waited for the document's last upload under way.
    bool TakeUpload(const std::string& strTaskId, UploadInFlight& out,
                    std::optional<WaitingEditEnd>* pWaiting = nullptr);
    bool FindUpload(const std::string& strTaskId, UploadInFlight& out);

    // ---- answers of the person ----
    // "Keep the server's newer version" for the copy last written at nCopyMTime: the row gets status 4
    // and that time, so the same question about that copy is not put again, also after a restart.
    void NoteDeclined(const std::string& strFileId, uint32_t nCopyMTime);
    // Whether the row's copy is the one the person declined to upload (not written since).
    static bool IsDeclinedCopy(const OpenedFileInfo& row);

    // ---- one decision about a document at a time (a question may take the person a while) ----
    // Takes the document's turn; false when another path holds it: then pWaiting (when given) waits
    // for that turn's end, and EndTurn hands it back to be taken up again.
    bool BeginTurn(const std::string& strFileId, const WaitingEditEnd* pWaiting = nullptr);
    std::optional<WaitingEditEnd> EndTurn(const std::string& strFileId);
    // Runs the job on a thread of its own (a question, a hand-over that may ask one), so that no
    // answer holds back the watch of the other documents. StopResume waits for the jobs.
    void RunAside(std::function<void()> fnJob);

    // ---- the resume task ----
    // Stop flag and pause of one resume task.
    class ResumeControl {
    public:
        // Pauses; true when the task was asked to stop (at once or meanwhile).
        bool Pause(int64_t llMs);
        void RequestStop();
        bool IsStopped();
        // Passes done: the start pass and every watch pass (tests wait on it).
        void CountPass() { ++m_nPasses; }
        uint64_t GetPasses() const { return m_nPasses; }

    private:
        std::atomic<uint64_t> m_nPasses{0};
        std::mutex m_mutex;
        std::condition_variable m_cond;
        bool m_bStop = false;
    };
    // Pause between two watch passes (8000 ms) and the clock (UTC seconds) of the task and its
    // rows; tests shorten and inject them before Init.
    void SetResumeTiming(int64_t llPeriodMs, std::function<uint32_t()> fnNow);
    int64_t GetResumePeriodMs();
    uint32_t Now();
    // Passes of the running resume task; 0 when none runs.
    uint64_t GetResumePasses();
    // Stops the running resume task and waits for it (shut-down and tests; never from the task).
    void StopResume();

private:
    // Ends the process when the database is not open.
    void CheckOpen();
    void Write(const char* szSql, const std::function<void(pbase::CDbStatement&)>& fnBind);
    // Under m_mutexDb (or while opening).
    void WriteLocked(const char* szSql, const std::function<void(pbase::CDbStatement&)>& fnBind);
    bool ReadRowLocked(const std::string& strFileId, OpenedFileInfo& item);
    void WriteDeclined(const std::string& strFileId, uint32_t nCopyMTime);
    // The answers an earlier version kept in a table of their own become their rows' status.
    void TakeOverDeclinedCopies();

    // Serialises the statements of the threads that share the one connection.
    std::mutex m_mutexDb;

    std::mutex m_mutexResume;
    std::future<void> m_futResume;
    std::shared_ptr<ResumeControl> m_ptrResumeControl;
    // Tasks stopped by a later Init: their futures wait here, so nobody blocks on them.
    std::vector<std::future<void>> m_vecRetired;
    int64_t m_llResumePeriodMs = 8000;
    std::function<uint32_t()> m_fnNow;

    // Under m_mutexUploads: whether the file has an upload in the registry.
    bool HasUploadLocked(const std::string& strFileId) const;

    std::mutex m_mutexUploads;
    std::map<std::string, UploadInFlight> m_mapUploads;     // by task id
    std::map<std::string, WaitingEditEnd> m_mapWaitingEnds;  // by file id

    std::mutex m_mutexTurns;
    std::map<std::string, std::optional<WaitingEditEnd>> m_mapTurns;  // by file id: who waits for the turn
    pbase::CAsideJobs m_aside;
};

// The task body: the start pass over the rows left from earlier runs, then the watch every period
// until the control says stop.
void ResumeOpenedFiles(COpenedFile* pOpenedFile, std::shared_ptr<COpenedFile::ResumeControl> ptrControl);
