// The process-wide owner of the drive's disks.
//
// It keeps the registry of disks by store id (the root disk under "rootStoreId"), mounts the root
// disk after a login and unmounts every disk at stop, keeps the file managers' view of the drive
// current (a folder shown in an open file-manager window is refreshed when its contents change),
// and owns the threads of the two refresh loops and of the pipe servers the file-manager
// extensions ask (one RPC pipe, six status pipes).
//
// Disks are never freed while the process runs: the plain pointers handed out stay valid.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vd/db/DriveStores.h"
#include "vd/db/NodeChanges.h"
#include "vd/fuse/VFileAttr.h"

class CVDisk;
namespace platform {
class LocalPipeServer;
}

// Pauses of the manager's threads; the service keeps the defaults, tests shorten them.
struct DiskManagerPeriods {
    // Tick of the watched-window loop, and the least time between two listings of the windows.
    int64_t llWatchTickMs = 1000;
    int64_t llWatchMinMs = 6000;
    // Pause of the re-notify loop.
    int64_t llRenotifyMs = 15000;
    // Pause before a pipe server that could not start is tried again.
    int64_t llPipeRetryMs = 1000;
};

// It answers the transfer management's questions about the drive's stores and hears of the nodes
// the transfers changed.
class CVDiskManager : public IDriveStores, public INodeChanges {
public:
    CVDiskManager();
    // Ends the threads (the process's own manager is never destroyed).
    ~CVDiskManager();
    CVDiskManager(const CVDiskManager&) = delete;
    CVDiskManager& operator=(const CVDiskManager&) = delete;

    // The running program file, handed to every disk's mount.
    bool SetModulePath(const std::string& strPath);
    std::string GetModulePath();
    // Creates the disk, registers it and mounts it; false (logged, why in pWhy, nothing
    // registered) when the mount could not be made. The outcome is also notified to the desktop UI.
    bool Mount(const VDiskInfo& diskInfo, std::string* pWhy = nullptr);
    CVDisk* GetRootDisk();
    // The disk a path as the file manager shows it lies on; none for an empty path.
    CVDisk* FindDiskByPath(const std::string& strLocalPath);
    // Store ids of the registered disks, in order.
    std::vector<std::string> GetMountNames() override;
    int32_t RootSyncMode() override;
    bool SyncRootMeta() override;
    // Flushes every metadata store and unmounts every disk; the disks stay registered.
    void UnmountAll();
    // Asks the shell to refresh the folder when a file-manager window shows it.
    void RefreshShellPath(const std::string& strLocalPath);
    // A node under the parent changed: refresh the parent's folder.
    void NotifyChanged(const std::string& strStoreId, const std::string& strPId) override;
    // The nodes changed here in a way the server has taken since (a commit): a listing of every
    // disk asked before leaves them as the store has them.
    void NoteLocalChange(const std::string& strStoreId, const std::vector<std::string>& vecIds) override;
    // Asks for a new listing of the file-manager windows; starts the watched-window loop once.
    void RequestWatchRefresh();
    void StartRefreshLoop();
    // The six status pipes and the RPC pipe; a second call does nothing.
    void StartPipeServers();

    // Registers a disk that is set up elsewhere (tests of the file layer); replaces the disk
    // of the same store id.
    void RegisterDisk(const std::shared_ptr<CVDisk>& pDisk);
    // Ends the refresh loops and the pipe servers and waits for them; they may be started again.
    void StopThreads();
    void SetPeriods(const DiskManagerPeriods& periods);
    // Tests: unmounts and unregisters every disk (the objects stay alive).
    void ForgetDisks();
    std::vector<std::string> GetWatchPaths();
    // Whether all seven pipe servers serve.
    bool PipeServersRunning();
    // The process's manager: hands the upload manager itself, the open files and its root disk, and
    // the root disk again whenever it changes.
    void ServeUploads();

private:
    void WatchedPathsLoop();
    void RenotifyLoop();
    void PipeKeeperLoop();
    // Sleeps up to the period; false when the threads are to end.
    bool Pause(int64_t llMs);
    DiskManagerPeriods Periods();
    std::vector<std::shared_ptr<CVDisk>> Disks();
    void HandToUploads();

    std::mutex m_mutexDisks;
    std::map<std::string, std::shared_ptr<CVDisk>> m_mapDisks;
    // Disks that were replaced or failed to mount: kept alive for the pointers handed out.
    std::vector<std::shared_ptr<CVDisk>> m_vecRetired;
    std::string m_strModulePath;

    std::mutex m_mutexPipes;
    std::vector<std::unique_ptr<platform::LocalPipeServer>> m_vecPipeServers;
    std::thread m_threadPipeKeeper;

    std::vector<std::string> m_vecWatchPaths;
    std::mutex m_mutexWatch;
    int64_t m_llLastWatchTime = 0;
    std::thread m_threadWatchLoop;
    std::atomic<bool> m_bWatchRefresh{true};
    std::thread m_threadRenotifyLoop;

    std::mutex m_mutexThreads;
    std::condition_variable m_condStop;
    bool m_bStop = false;
    DiskManagerPeriods m_periods;
    bool m_bServesUploads = false;
};

class SCVDiskManager {
public:
    // Created on first use, never freed.
    static CVDiskManager* instance();
};
