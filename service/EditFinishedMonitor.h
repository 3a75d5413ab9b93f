// The documents the service opened for editing: each is locked on the server while it is open (in
// stores that are not private) and reported once its editing has ended, so the edited copy can go up
// and the lock come off. A document counts as edited while a program holds it open (office
// documents, and whatever was in use when it was registered), or else while the program that opened
// it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/AsideJobs.h"
#include "base/Common/Singleton.h"

// One watched document.
struct MonitorFileInfo {
    std::string strStoreId;
    std::string strParentId;
    std::string strFileId;  // an entry is unique by it
    std::string strCluster;
    std::string strLocalPath;
    ProcessHandle hProcess;       // the program that opened the document, or one that took over
    std::string strProcessImage;  // that program's path, read while it ran
    int32_t nWatchMode = 1;       // 0 the file, 1 the process
    int32_t nLastWriteTime = 0;
    int32_t nAddTime = 0;
    bool bEnded = false;  // its editing ended already: reported at the next pass
};

// (store id, parent id, file id, local path)
using EditFinishedFunc =
    std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>;

class CEditFinishedMonitor {
public:
    // Office documents, watched by the file: exact extensions, case included.
    static bool IsOfficeDocument(const std::string& strPath);

    CEditFinishedMonitor() = default;
    ~CEditFinishedMonitor();
    CEditFinishedMonitor(const CEditFinishedMonitor&) = delete;
    CEditFinishedMonitor& operator=(const CEditFinishedMonitor&) = delete;

    // Starts the thread (once) and stores the callback.
    void Start(EditFinishedFunc fnNotify);
    // Registers a document; nothing when its file id is watched already.
    void AddMonitor(const MonitorFileInfo& info);
    // A document whose editing ended while an upload of it was under way, now that the upload has
    // ended: reported again at the next pass (no store query, no lock); nothing when its file id is
    // watched (opened again meanwhile).
    void AddEnded(const MonitorFileInfo& info);
    bool IsMonitored(const std::string& strFileId);
    void BringEditorToFront(const std::string& strFileId);
    // A copy of the callback; the process ends when none was stored.
    EditFinishedFunc GetFinishedNotify();

    // Ends the thread and waits for the ends it reported (tests and the service's stop).
    void Stop();
    // Tests: the clock (UTC seconds), the pause between passes (1000 ms) and between the tests of a
    // file (1000 ms).
    void SetClock(std::function<uint32_t()> fnNow);
    void SetPauses(int64_t llPassMs, int64_t llTestMs);
    // Watched documents, in the order they were added.
    std::vector<MonitorFileInfo> GetEntries();
    // Walks of the list done so far (tests wait on it).
    uint64_t GetPasses() const { return m_nPasses; }

private:
    void MonitorThread();
    // Whether the editing of the entry has ended; false when the monitor was stopped meanwhile.
    bool IsFinished(const MonitorFileInfo& entry);
    uint32_t Now();
    // Pauses; false when the monitor is stopping.
    bool Pause(int64_t llMs);

    std::vector<MonitorFileInfo> m_vecMonitorFiles;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
    bool m_bStop = false;
    std::atomic<uint64_t> m_nPasses{0};
    EditFinishedFunc m_funEditFinishedNotify;
    // The ends reported, each running the callback.
    pbase::CAsideJobs m_ends;

    std::function<uint32_t()> m_fnNow;
    int64_t m_llPassMs = 1000;
    int64_t m_llTestMs = 1000;
};

using SCEditFinishedMonitor = CSingleton<CEditFinishedMonitor>;
