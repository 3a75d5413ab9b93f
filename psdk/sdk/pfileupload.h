// The client-driven upload of local files and folders: a checker reads each file into 10 MiB
// blocks and asks the server which it lacks, a bounded queue carries the result, three uploaders
// put the missing blocks and hand each finished record to a batching writer that commits the
// records. Progress and errors go to the transfer bookkeeping.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Common/AsynHander.h"
#include "base/DB/PDirInfo.h"
#include "base/DB/PFileInfo.h"
#include "psdk/sdk/TransNotity.h"

namespace psdk {

class CFileUpload;

// One file on its way: the blocks the object service lacks (index, block id), its record, and the
// pending folder it belongs to ("" for a file added by itself).
struct UploadEntry {
    std::vector<std::pair<int32_t, std::string>> vecMissing;
    pbase::CPFileInfo fileInfo;
    std::string strDirId;
};

class CUploadQueue {
public:
    // Waits (interruptibly) while the queue is over its limit, then appends the entry and hands
    // its file id to the uploader. A non-empty file without its file object is a fatal error.
    void Push(const UploadEntry& entry);
    // Moves the file's entry out; false when there is none.
    bool TakeFile(const std::string& strFileId, UploadEntry& entry);
    void RemoveFile(const std::string& strFileId);
    void RemoveDir(const std::string& strDirId);
    bool IsFull();
    size_t Size();

    void SetUploader(CFileUpload* pUpload) { m_pUpload = pUpload; }
    // Seams: the limit (1000) and the pause while full (3000 ms).
    void SetLimit(uint64_t llLimit) { m_llLimit = llLimit; }
    void SetFullWaitMs(int64_t llMs) { m_llFullWaitMs = llMs; }

private:
    std::list<UploadEntry> m_listEntries;
    std::mutex m_mutex;
    uint64_t m_llLimit = 1000;
    CFileUpload* m_pUpload = nullptr;
    int64_t m_llFullWaitMs = 3000;
};

class CFileUpload {
public:
    // One worker: reads and checks the files of a pending id.
    class CFileChecker : public pbase::CAsynHander<std::string> {
    public:
        CFileChecker() : pbase::CAsynHander<std::string>(1) {}
        ~CFileChecker() override { Stop(); }
        void Handle(std::string& strId) override;

        CFileUpload* m_pOwner = nullptr;
        CUploadQueue* m_pQueue = nullptr;
        CTransNotity* m_pTransNotify = nullptr;
    };

    // Three workers put the missing blocks; the batching writer commits the records.
    class CFileUploader : public pbase::CAsynHander<std::string>, public pbase::CAsynDb<pbase::CPFileInfo> {
    public:
        CFileUploader() : pbase::CAsynHander<std::string>(3), pbase::CAsynDb<pbase::CPFileInfo>(6000) {}
        ~CFileUploader() override {
            pbase::CAsynHander<std::string>::Stop();
            pbase::CAsynDb<pbase::CPFileInfo>::Stop();
        }
        void Handle(std::string& strFileId) override;
        bool IsEqual(const std::string& a, const std::string& b) override { return a == b; }
        void Write(std::vector<pbase::CPFileInfo>& vecRecords) override;
        bool IsEqual(const pbase::CPFileInfo& a, const pbase::CPFileInfo& b) override;

        CFileUpload* m_pOwner = nullptr;
        CTransNotity* m_pTransNotify = nullptr;
        CUploadQueue* m_pQueue = nullptr;

    private:
        char* Buffer();

        std::mutex m_mutex;
        std::mutex m_mutexBuffer;
        std::map<std::string, std::unique_ptr<char[]>> m_mapBuffer;
    };

    CFileUpload() = default;
    ~CFileUpload();
    CFileUpload(const CFileUpload&) = delete;
    CFileUpload& operator=(const CFileUpload&) = delete;

    void Init(TransNotifyFunc fnNotify);
    void AddFile(const std::shared_ptr<pbase::CPFileInfo>& ptrFile);
    void AddDir(const std::shared_ptr<pbase::CProDirInfo>& ptrDir);
    void RemoveNode(const std::string& strId);
    bool IsPending(const std::string& strId);
    size_t PendingCount();
    // The records to check for a pending id: the file's record, or every record of the folder's
    // tree; strDirId receives the folder's root id ("" for a file). False when not pending.
    bool GetNodeFiles(const std::string& strId, std::vector<pbase::CPFileInfo>& vecFiles, std::string& strDirId);
    // The pending node a record belongs to; "" when none.
    std::string FindPendingNode(const std::string& strRecordId);
    // A pending file, or failing that a pending folder root, of that parent and name (any case).
    std::string FindPendingByName(const std::string& strName, const std::string& strParentId);
    bool HasPending() { return PendingCount() > 0; }
    void FlushCommits() { m_uploader.Flush(); }

    CTransNotity& GetTransNotify() { return m_transNotify; }
    CUploadQueue& GetQueue() { return m_queue; }
    CFileUploader& GetUploader() { return m_uploader; }
    CFileChecker& GetChecker() { return m_checker; }

    // The block size of this upload.
    static constexpr int64_t BLOCK_SIZE = 10 * 1024 * 1024;

private:
    std::map<std::string, std::shared_ptr<pbase::CPFileInfo>> m_mapFiles;
    std::map<std::string, std::shared_ptr<pbase::CProDirInfo>> m_mapDirs;
    std::mutex m_mutexPending;
    CTransNotity m_transNotify;
    CFileChecker m_checker;
    CUploadQueue m_queue;
    CFileUploader m_uploader;
};

class SCFileUpload {
public:
    // The process's one first-generation upload, created on first use and never freed.
    static CFileUpload* instance();
};

}  // namespace psdk
