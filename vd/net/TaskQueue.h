// The queue of file transfer tasks the upload and download managers stand on. A task is one node
// record whose sync status is its state: 2 waiting and 3 running in an upload queue, 4 and 5 in a
// download queue. Tasks keep their insertion order; a waiting task is replaced when its file is
// queued again; a task leaves through Finish (when the owner's callback agrees) or Remove.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Common/TransCount.h"
#include "base/DB/PFileInfo.h"

struct TaskInfo {
    TaskInfo() = default;
    // The record should be valid and carry a store id; the counter's total is its size.
    TaskInfo(const pbase::CPFileInfo& info, bool bUnlock, bool bWritable = false);

    // {"FileInfo", "StartTime", "Propress": {"Speed", "Percent", "TransedSize", "RemainingTime"}}
    nlohmann::json ToProgressJson();

    pbase::CPFileInfo fileInfo;
    int64_t llDone = 0;
    int32_t nStartTime = 0;
    pbase::CTransCount transCount;
    // Release the document's server lock once its upload is committed; the queue never reads it.
    bool bUnlockAfterUpload = false;
    // Only make the document writable again once its upload has ended (no lock of the server's).
    bool bWritableAfterUpload = false;
};

class CTaskQueue {
public:
    // Decides whether a finished task leaves the queue.
    using FinishFunc = std::function<bool(const TaskInfo&)>;

    CTaskQueue() = default;
    CTaskQueue(const CTaskQueue&) = delete;
    CTaskQueue& operator=(const CTaskQueue&) = delete;

    // Both set once, before the queue is shared.
    void SetDownload(int32_t nDownload) { m_nDownload = nDownload; }
    void SetCallback(FinishFunc fn) { m_fnFinish = std::move(fn); }

    // Queues the task waiting, or replaces every waiting task of its file in place. A record that
    // is not valid or has no store id is refused with an error line.
    void Add(const TaskInfo& task);
    void AddFile(const pbase::CPFileInfo& info);
    // The oldest waiting task of a file with no task running, now running (and listed so); false
    // when none waits.
    bool TakeNext(TaskInfo& task);
    void AddTransferred(int32_t nBytes);
    // The first listed task of the file leaves when the callback (if any) answers true. The callback
    // runs outside the queue's lock, one finish at a time in the order Finish was called, and may
    // use the queue; its exceptions pass through, leaving the task listed.
    void Finish(const std::string& strFileId);
    bool IsEmpty();
    // Seconds since 1970 of the last Add; read without the lock.
    int32_t GetLastAddTime() const { return m_nLastAddTime.load(); }
    // The whole queue's progress; a reference into the queue, valid until the next call.
    TransInfo& GetProgress();
    bool IsRefreshDue();
    // Appends copies of the first 100 listed tasks.
    void GetTasks(std::vector<TaskInfo>& vecTasks);
    // The first listed task of the file leaves without asking the callback.
    void Remove(const std::string& strFileId);
    bool Contains(const std::string& strFileId);
    bool ContainsStore(const std::string& strStoreId);
    bool HasWaiting();

private:
    struct Entry {
        TaskInfo task;
        uint64_t nSerial = 0;
        // Its finish callback is running: no longer handed out, replaced or finished again.
        bool bFinishing = false;
    };

    bool IsWaiting(const Entry& e) const;
    // Erases the entry; the counters start again when the list is empty. Called with the lock held.
    void EraseEntry(std::list<Entry>::iterator it);
    void ResetCounters();

    std::mutex m_mutex;
    std::list<Entry> m_listTask;
    pbase::CTransCount m_transCount;
    int32_t m_nDownload = 0;
    int64_t m_llTransferred = 0;
    int64_t m_llTotal = 0;
    std::atomic<int32_t> m_nLastAddTime{0};
    FinishFunc m_fnFinish;
    uint64_t m_nNextSerial = 1;
    // Orders the finishes; recursive so that a callback may finish another task.
    std::recursive_mutex m_mutexFinish;
};
