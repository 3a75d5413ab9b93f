/*
 * Watches documents opened for editing and reports each one whose editing has ended. AddMonitor
 * and AddEnded fill a list that one thread walks: a pass copies the list, tests the copy through
 * IsFinished, takes the finished entries off the list and hands each to the callback as a job of
 * m_ends. m_mutex guards the list, the callback, the clock and the stop flag, and it is not held
 * during file tests, server calls or the callback. m_cond wakes the thread when the list was empty
 * and cuts pauses short on a stop. Start has to store the callback first, since an entry that
 * finishes without one is dropped unreported.
 */
#include "service/EditFinishedMonitor.h"

#include <chrono>
#include <exception>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "platform/Process.h"
#include "psdk/sdk/pfile.h"
#include "service/Notice.h"
#include "service/msghander.h"

namespace {

// A document watched by its file is tested only once it was registered this long ago.
const uint32_t kFileWatchDelaySeconds = 5;
// Tests after the first one: the fourth test decides.
const int kFileTests = 3;

}  // namespace

// The listed extensions carry their dot, and the comparison is for the whole text: ".xlsx" does
// not match through ".xls".
bool CEditFinishedMonitor::IsOfficeDocument(const std::string& strPath) {
    static const char* const s_ext[] = {".doc", ".docx", ".xls", ".xlsb", ".xlsm", ".xlst", ".xlsx", ".ppt", ".pptx"};
    const std::string strExt = pbase::GetFileExtension(strPath);
    for (const char* ext : s_ext) {
        if (strExt == ext) return true;
    }
    return false;
}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// at the latest.
CEditFinishedMonitor::~CEditFinishedMonitor() { Stop(); }

// A second call while the thread exists only replaces the callback. The new thread first needs
// m_mutex, so it cannot look at anything before the callback is stored. After a Stop the thread is
// no longer joinable, and Start can run it again.
void CEditFinishedMonitor::Start(EditFinishedFunc fnNotify) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) {
        m_bStop = false;
        m_thread = std::thread(&CEditFinishedMonitor::MonitorThread, this);
    }
    m_funEditFinishedNotify = std::move(fnNotify);
}

void CEditFinishedMonitor::Stop() {
    {
        // The flag changes under the lock: otherwise the thread could test it, miss the wake-up
        // and then go to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cond.notify_all();
    // Joined without m_mutex, which the thread needs to see the flag and leave. A thread cannot
    // join itself, hence the comparison of ids.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    // Comes after the join, because the thread is what adds jobs to m_ends.
    m_ends.WaitAll();
}

void CEditFinishedMonitor::SetClock(std::function<uint32_t()> fnNow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fnNow = std::move(fnNow);
}

void CEditFinishedMonitor::SetPauses(int64_t llPassMs, int64_t llTestMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llPassMs = llPassMs;
    m_llTestMs = llTestMs;
}

std::vector<MonitorFileInfo> CEditFinishedMonitor::GetEntries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecMonitorFiles;
}

// Takes m_mutex, so it must not be called with that lock held. The clock is copied and then run
// outside the lock.
uint32_t CEditFinishedMonitor::Now() {
    std::function<uint32_t()> fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_fnNow;
    }
    return fn ? fn() : static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC());
}

bool CEditFinishedMonitor::Pause(int64_t llMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate looks at the stop flag only: the notification of a new entry does not shorten
    // a pause, and that entry waits for the next pass.
    return !m_cond.wait_for(lock, std::chrono::milliseconds(llMs), [this] { return m_bStop; });
}

// Works on a copy of info and holds the lock only for the two duplicate checks and the insertion,
// since the store query and the server lock may take long. The second check is needed because
// another call may have added the same file id in between.
void CEditFinishedMonitor::AddMonitor(const MonitorFileInfo& info) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const MonitorFileInfo& entry : m_vecMonitorFiles) {
            if (entry.strFileId == info.strFileId) return;
        }
    }
    psdk::StoreInfo storeInfo;
    psdk::Result result = SCMsgHander::instance()->GetStoreInfo(info.strStoreId, storeInfo);
    if (!result.IsOK()) {
        // Without the store's type it is not known whether a server lock is needed, so the failure
        // is reported and the document is not watched.
        notice::Send("error", psdk::HttpResult(200, result));
        return;
    }
    try {
        MonitorFileInfo entry = info;
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
        // Replaces whatever mode the caller set. An unlocked notes.txt gets 1 and is followed by
        // its process; the same file held open gets 0, and report.docx gets 0 either way.
        entry.nWatchMode = pbase::IsFileLocked(entry.strLocalPath) ? 0 : 1;
        if (IsOfficeDocument(entry.strLocalPath)) entry.nWatchMode = 0;

        if (storeInfo.type != "private") {
            result = psdk::CRemoteFile::LockFile(entry.strStoreId, entry.strFileId);
            if (result.IsOK()) {
                notice::Send("lockFile",
                             psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK,
                                              {{"storeId", entry.strStoreId}, {"fileId", entry.strFileId}}));
            } else {
                // A refused server lock is only reported; the document is watched all the same.
                notice::Send("error", psdk::HttpResult(200, result));
            }
        }

        // Matters only for mode 1: mode 0 never looks at the process.
        if (entry.nWatchMode == 1 && IsProcessHandleExited(entry.hProcess)) {
            // The opener handed the document to a program that was running already: watch that one.
            std::string strImage = entry.strProcessImage;
            // The path noted by the caller comes first; the handle is asked only when there is
            // none. If no running program is found or opened, the entry keeps its old handle.
            if (strImage.empty() && entry.hProcess) strImage = entry.hProcess->ImagePath();
            const std::string strName = strImage.empty() ? std::string() : pbase::GetFileName(strImage);
            platform::ProcessInfo running;
            if (!strName.empty() && platform::FindProcessByName(strName, &running)) {
                ProcessHandle hRunning = platform::OpenProcess(running.pid);
                if (hRunning) {
                    entry.hProcess = hRunning;
                    entry.strProcessImage = platform::ProcessImagePath(running.pid);
                }
            }
        }

        std::lock_guard<std::mutex> lock(m_mutex);
        for (const MonitorFileInfo& other : m_vecMonitorFiles) {
            if (other.strFileId == entry.strFileId) return;  // registered meanwhile
        }
        // Taken at insertion, so the delay in IsFinished does not count the time spent on server
        // calls. The clock is read directly because Now() would lock m_mutex a second time.
        entry.nAddTime = static_cast<int32_t>(m_fnNow ? m_fnNow() : pbase::SCTimeEx::instance()->GetUTC());
        m_vecMonitorFiles.push_back(entry);
        m_cond.notify_one();
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}

// Skips the store query, the server lock and the file tests: bEnded makes IsFinished return true
// at once.
void CEditFinishedMonitor::AddEnded(const MonitorFileInfo& info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const MonitorFileInfo& entry : m_vecMonitorFiles) {
        if (entry.strFileId == info.strFileId) return;
    }
    MonitorFileInfo entry = info;
    entry.bEnded = true;
    entry.nAddTime = static_cast<int32_t>(m_fnNow ? m_fnNow() : pbase::SCTimeEx::instance()->GetUTC());
    m_vecMonitorFiles.push_back(entry);
    m_cond.notify_one();
}

bool CEditFinishedMonitor::IsMonitored(const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const MonitorFileInfo& entry : m_vecMonitorFiles) {
        if (entry.strFileId == strFileId) return true;
    }
    return false;
}

// The handle is copied out so that the window call runs without the lock. An unknown file id or an
// entry without a handle does nothing.
void CEditFinishedMonitor::BringEditorToFront(const std::string& strFileId) {
    ProcessHandle hProcess;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const MonitorFileInfo& entry : m_vecMonitorFiles) {
            if (entry.strFileId == strFileId) {
                hProcess = entry.hProcess;
                break;
            }
        }
    }
    if (hProcess) BringProcessWindowToFront(hProcess);
}

EditFinishedFunc CEditFinishedMonitor::GetFinishedNotify() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_funEditFinishedNotify) LOG(FATAL) << "Check failed: !m_funEditFinishedNotify.empty() ";
    return m_funEditFinishedNotify;
}

// Called without m_mutex, since Now and Pause take it. In mode 0 it can last several pauses, and
// the entries of a pass are tested one after another, so a long list makes a long pass.
bool CEditFinishedMonitor::IsFinished(const MonitorFileInfo& entry) {
    // A program that handed the document to an instance already running (as an office suite does)
    // has ended while the document is still open there: its lock file beside it, or its descriptor.
    if (entry.bEnded) return true;
    // Both conditions are needed: the process may be gone while another one still holds the
    // document.
    if (entry.nWatchMode == 1) return IsProcessHandleExited(entry.hProcess) && !pbase::IsFileLocked(entry.strLocalPath);
    // Registered at 1000, a document is left alone up to 1005 and first tested at 1006. The
    // subtraction is unsigned: a clock set back before the registration wraps to a huge value and
    // counts as past the delay.
    if (static_cast<uint32_t>(Now() - static_cast<uint32_t>(entry.nAddTime)) <= kFileWatchDelaySeconds) return false;
    int64_t llTestMs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        llTestMs = m_llTestMs;
    }
    // For an existing file the counter goes 3, 2, 1, 0 with a pause at each step, so four tests
    // span three pauses, 3 seconds at 1000 ms each. A lock seen on the way does not restart the
    // count; the last test decides.
    int nCounter = kFileTests;
    bool bLocked = pbase::IsFileLocked(entry.strLocalPath);
    for (;;) {
        if (bLocked) {
            boost::system::error_code ec;
            // A path that reads as locked but does not exist ends the tests. The result is false,
            // and the entry stays on the list for the next pass.
            if (!boost::filesystem::exists(entry.strLocalPath, ec)) break;
        }
        if (nCounter <= 0) break;
        --nCounter;
        if (!Pause(llTestMs)) return false;
        bLocked = pbase::IsFileLocked(entry.strLocalPath);
    }
    return nCounter == 0 && !bLocked;
}

void CEditFinishedMonitor::MonitorThread() {
    for (;;) {
        std::vector<MonitorFileInfo> vecWatched;
        int64_t llPassMs;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_bStop) return;
            if (m_vecMonitorFiles.empty()) {
                // This wait has no predicate, so it may wake without cause; the flag and the list
                // are checked again before going on.
                m_cond.wait(lock);
                if (m_bStop) return;
                if (m_vecMonitorFiles.empty()) continue;
            }
            vecWatched = m_vecMonitorFiles;
            llPassMs = m_llPassMs;
        }

        // The tests pause: they run without the lock, so the local API's questions never wait for them.
        std::vector<MonitorFileInfo> vecFinished;
        for (const MonitorFileInfo& entry : vecWatched) {
            if (IsFinished(entry)) vecFinished.push_back(entry);
            std::lock_guard<std::mutex> lock(m_mutex);
            // Entries already found finished in this pass are then not reported; they are still on
            // the list.
            if (m_bStop) return;
        }

        EditFinishedFunc fnNotify;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const MonitorFileInfo& done : vecFinished) {
                for (auto it = m_vecMonitorFiles.begin(); it != m_vecMonitorFiles.end(); ++it) {
                    // Matched by add time too, so an entry under the same file id but registered
                    // at another second stays. The erase makes the iterator invalid, hence the
                    // break.
                    if (it->strFileId == done.strFileId && it->nAddTime == done.nAddTime) {
                        m_vecMonitorFiles.erase(it);
                        break;
                    }
                }
            }
            fnNotify = m_funEditFinishedNotify;
        }
        // The callback makes server calls and may ask the person: never under the lock, and each
        // end on a thread of its own, so that a question holds back only its own document.
        for (const MonitorFileInfo& done : vecFinished) {
            if (!fnNotify) continue;
            // Captured by value, because the job may still run when this pass and its vectors are
            // gone. The entry is off the list by now, so the callback can register the same file
            // again.
            m_ends.Run([fnNotify, done] {
                try {
                    fnNotify(done.strStoreId, done.strParentId, done.strFileId, done.strLocalPath);
                } catch (const std::exception& e) {
                    LOG(ERROR) << done.strLocalPath << " " << e.what();
                }
            });
        }

        // Counts a pass once its ends are handed over, not once their callbacks have returned.
        ++m_nPasses;
        if (!Pause(llPassMs)) return;
    }
}
