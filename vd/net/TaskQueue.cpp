/*
 * Keeps the transfer tasks of one direction in order of arrival, together with the byte counts
 * behind the overall progress. A task enters through Add, is marked running and copied out by
 * TakeNext, and leaves through Finish or Remove. The sync status inside each entry doubles as its
 * state in the queue. m_mutex guards the list and the byte counts, while m_mutexFinish lets one
 * thread at a time finish tasks.
 */
#include "vd/net/TaskQueue.h"

#include <set>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"

namespace {
const size_t kMaxListedTasks = 100;
}

TaskInfo::TaskInfo(const pbase::CPFileInfo& info, bool bUnlock, bool bWritable)
    : fileInfo(info),
      llDone(0),
      nStartTime(pbase::SCTimeEx::instance()->GetUTC()),
      bUnlockAfterUpload(bUnlock),
      bWritableAfterUpload(bWritable) {
    transCount.SetTotal(info.llSize);
}

// Feeds llDone into the task's own counter, which yields speed, percentage and remaining time, so
// each call also advances that counter.
nlohmann::json TaskInfo::ToProgressJson() {
    const TransInfo& info = transCount.Update(llDone);
    nlohmann::json remaining = {
        {"Hour", info.remainTime.nHour}, {"Minute", info.remainTime.nMinute}, {"Second", info.remainTime.nSecond}};
    nlohmann::json progress = {{"Speed", pbase::FormatFileSize(info.llSpeed) + "B/S"},
                               {"Percent", info.nPercent},
                               {"TransedSize", info.llFinishedSize},
                               {"RemainingTime", remaining}};
    return {{"FileInfo", fileInfo.ToJson()}, {"StartTime", nStartTime}, {"Propress", progress}};
}

// Call with m_mutex held. Both waiting states are accepted, as Add picks one by direction. Finish
// can also hit a task that never ran, and bFinishing then keeps TakeNext from starting it while
// its finish function works.
bool CTaskQueue::IsWaiting(const Entry& e) const {
    const int32_t s = e.task.fileInfo.syncStatus;
    return !e.bFinishing && (s == pbase::kSyncWaitUpload || s == pbase::kSyncMetaOnly);
}

void CTaskQueue::Add(const TaskInfo& task) {
    if (!task.fileInfo.IsValid() || task.fileInfo.strStoreId.empty()) {
        LOG(ERROR) << "Task queue refuses an invalid file , Id = " << task.fileInfo.strID
                   << " , Name = " << task.fileInfo.strName;
        return;
    }
    TaskInfo copy = task;
    // The caller's status is overwritten, since a task that arrived with any other one would never
    // count as waiting.
    copy.fileInfo.syncStatus = m_nDownload ? pbase::kSyncMetaOnly : pbase::kSyncWaitUpload;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool bReplaced = false;
        for (auto& e : m_listTask) {
            // Only a waiting entry is replaced, keeping its place and serial. A running one is
            // left alone, and the new task joins the end of the list.
            if (e.task.fileInfo.strID != copy.fileInfo.strID || !IsWaiting(e)) continue;
            // Only the difference in size is added: with a total of 500, replacing a task of 100
            // by one of 250 gives 650.
            m_llTotal += copy.fileInfo.llSize - e.task.fileInfo.llSize;
            e.task = copy;
            bReplaced = true;
            LOG(INFO) << "Replace file to task queue , Id = " << copy.fileInfo.strID
                      << " , Name = " << copy.fileInfo.strName << ", Size = " << copy.fileInfo.llSize;
        }
        if (!bReplaced) {
            Entry e;
            e.task = copy;
            e.nSerial = m_nNextSerial++;
            m_listTask.push_back(std::move(e));
            m_llTotal += copy.fileInfo.llSize;
            LOG(INFO) << "Add file to task queue , Id = " << copy.fileInfo.strID
                      << " , Name = " << copy.fileInfo.strName << ", Size = " << copy.fileInfo.llSize;
        }
    }
    m_nLastAddTime = pbase::SCTimeEx::instance()->GetUTC();
}

void CTaskQueue::AddFile(const pbase::CPFileInfo& info) { Add(TaskInfo(info, false)); }

bool CTaskQueue::TakeNext(TaskInfo& task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One task of a file runs at a time: a task queued while another of its file runs waits for
    // that one's end, which may already carry what it asks for (a running task is listed before
    // the waiting one of its file: a task queued meanwhile replaces that one in place).
    std::set<std::string> setRunning;
    for (auto& e : m_listTask) {
        if (!IsWaiting(e)) {
            setRunning.insert(e.task.fileInfo.strID);
            continue;
        }
        // With file A running, a second task of A waiting and then B waiting, A's second task is
        // passed over and B is handed out.
        if (setRunning.count(e.task.fileInfo.strID) != 0) continue;
        // Marked in the list before the copy is made and under the same lock, so no other worker
        // can take the entry and the caller's copy carries the running status.
        e.task.fileInfo.syncStatus = m_nDownload ? pbase::kSyncDownloading : pbase::kSyncUploading;
        task = e.task;
        return true;
    }
    return false;
}

void CTaskQueue::AddTransferred(int32_t nBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llTransferred += nBytes;
}

void CTaskQueue::Finish(const std::string& strFileId) {
    // Recursive, so a finish function may call Finish again on its own thread; other threads wait
    // for their turn.
    std::lock_guard<std::recursive_mutex> order(m_mutexFinish);
    TaskInfo task;
    uint64_t nSerial = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_listTask.begin();
        while (it != m_listTask.end() && (it->bFinishing || it->task.fileInfo.strID != strFileId)) ++it;
        // Entries already being finished were passed over, so a nested call for the same file does
        // not run the finish function twice for one entry.
        if (it == m_listTask.end()) return;
        if (!m_fnFinish) {
            EraseEntry(it);
            return;
        }
        it->bFinishing = true;
        task = it->task;
        // The serial finds the entry again after the unlocked stretch: a file id can occur twice
        // in the list, and the iterator may be gone by then.
        nSerial = it->nSerial;
    }

    bool bRemove = false;
    try {
        // Called without m_mutex, so the function can use the queue, for example Add or Contains,
        // without a deadlock. It works on a copy, as the entry may be removed meanwhile.
        bRemove = m_fnFinish(task);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& e : m_listTask) {
            // The entry stays in the list and can be finished again; the exception goes on to the
            // caller.
            if (e.nSerial == nSerial) e.bFinishing = false;
        }
        throw;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_listTask.begin(); it != m_listTask.end(); ++it) {
        if (it->nSerial != nSerial) continue;
        if (bRemove) {
            EraseEntry(it);
        } else {
            // Kept with the status it had: an entry marked running is not handed out again by
            // TakeNext and still holds back later tasks of its file.
            it->bFinishing = false;
        }
        break;
    }
}

bool CTaskQueue::IsEmpty() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listTask.empty();
}

TransInfo& CTaskQueue::GetProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transCount.SetTotal(m_llTotal);
    return m_transCount.Update(m_llTransferred);
}

bool CTaskQueue::IsRefreshDue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transCount.IsRefreshDue();
}

// Appends to the caller's vector without clearing it; of 250 entries the first 100 are copied.
void CTaskQueue::GetTasks(std::vector<TaskInfo>& vecTasks) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (auto it = m_listTask.begin(); it != m_listTask.end() && n < kMaxListedTasks; ++it, ++n) {
        vecTasks.push_back(it->task);
    }
}

// Takes out the first entry of the file, whatever its state; a second one waiting behind it stays.
void CTaskQueue::Remove(const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_listTask.begin(); it != m_listTask.end(); ++it) {
        if (it->task.fileInfo.strID == strFileId) {
            EraseEntry(it);
            return;
        }
    }
}

// Running and finishing entries count too, unlike in HasWaiting.
bool CTaskQueue::Contains(const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& e : m_listTask) {
        if (e.task.fileInfo.strID == strFileId) return true;
    }
    return false;
}

bool CTaskQueue::ContainsStore(const std::string& strStoreId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& e : m_listTask) {
        if (e.task.fileInfo.strStoreId == strStoreId) return true;
    }
    return false;
}

bool CTaskQueue::HasWaiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& e : m_listTask) {
        if (IsWaiting(e)) return true;
    }
    return false;
}

void CTaskQueue::EraseEntry(std::list<Entry>::iterator it) {
    m_listTask.erase(it);
    // The counts cover the whole batch and are not reduced per task: after one of three files of
    // 100 bytes, progress stands at 100 of 300. Only an empty list starts a new batch from zero.
    if (m_listTask.empty()) ResetCounters();
}

// Call with m_mutex held, as EraseEntry does.
void CTaskQueue::ResetCounters() {
    m_transCount.Reset();
    m_llTransferred = 0;
    m_llTotal = 0;
}
