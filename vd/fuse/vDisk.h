// One drive: the server's stores shown as one folder tree. The drive's root holds one folder per
// space (the user's own stores, cooperative stores, public stores), each space one folder per
// store of its kind, and below a store folder lie the store's own nodes.
//
// Paths come in three forms: the file system's ("/a/b"), the local form made from a path as
// the file manager shows it ("\a\b"), and the key form the path map uses ("\a\b", no trailing
// separator). A path's elements: 0 the root, 1 the space, 2 the store, 3.. the path inside
// the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>


#include "base/DB/PFileInfo.h"
#include "platform/FileManagers.h"
#include "vd/db/NodeIds.h"
#include "vd/db/NodePaths.h"
#include "vd/fuse/PathIdMap.h"
#include "vd/fuse/VFileAttr.h"

class CMetaStore;
class CVFile;
struct StoredRecords;
struct DiskMountControl;
struct DiskServerCalls;
struct LevelAnswer;
struct LocalChangeLog;
namespace psdk {
class Result;
}

// A drive path split into its elements once for all the steps of one call: the root separator
// first (when the path has one), then the space, the store and the names inside the store.
class DrivePath {
public:
    explicit DrivePath(const std::string& strPath);
    const std::string& Text() const { return m_strText; }
    const std::vector<std::string>& Elements() const { return m_vecElements; }
    size_t Depth() const { return m_vecElements.size(); }
    // Element nIndex; false past the last.
    bool Element(size_t nIndex, std::string& strElement) const;
    // "/" and the names below the store joined by "/" ("/" for the store folder); false above it.
    bool InStore(std::string& strPathInStore) const;
    // The folder that holds the path, without splitting again.
    DrivePath Parent() const;

private:
    DrivePath() = default;
    std::string m_strText;
    std::vector<std::string> m_vecElements;
};

struct StoreCacheEntry {
    std::vector<VFileAttr> vecList;
    int32_t nTime = 0;
};

class CVDisk : public std::enable_shared_from_this<CVDisk>, public INodePaths, public INodeIds {
public:
    CVDisk();
    ~CVDisk();
    CVDisk(const CVDisk&) = delete;
    CVDisk& operator=(const CVDisk&) = delete;

    VDiskInfo GetDiskInfo();
    // Replaces the mount information (the mount copies it in; tests set it directly).
    void SetDiskInfo(const VDiskInfo& diskInfo);
    // The clock (UTC seconds) of the store cache and the listing times; tests inject their own.
    void SetClock(std::function<int32_t()> fnClock);

    // ---- levels ----
    bool IsVirtualLevel(const std::string& strPath);
    bool IsSpaceFolder(const std::string& strPath);
    bool IsStoreFolder(const std::string& strPath);
    bool GetSpaceName(const std::string& strPath, std::string& strName);
    bool GetSpaceKind(const std::string& strPath, std::string& strKind);
    bool GetStoreName(const std::string& strPath, std::string& strName);
    bool GetPathInStore(const std::string& strPath, std::string& strPathInStore);

    // ---- the virtual levels ----
    // The stores of a kind, listed by the server at most once in 16 s. A level the drive cannot
    // list (never listed, and the server did not list it now) is false, with *pnUnknown (when
    // given) set to -EIO, -EINTR or -EACCES: what it holds is unknown, not absent.
    bool ListStoresOfKind(const std::string& strKind, std::vector<VFileAttr>& vecList, int32_t* pnUnknown = nullptr);
    // A store seen in any cached listing; never asks the server.
    bool FindStoreById(const std::string& strStoreId, VFileAttr& attr);
    // Listing of "/" and of the space folders; false for every other path (and for a level that
    // cannot be listed, *pnUnknown set).
    bool ReadVirtualDir(const std::string& strPath, std::vector<VFileAttr>& vecList, int32_t* pnUnknown = nullptr);
    // The record of the root, a space or a store folder (false for a store folder of a space whose
    // stores cannot be listed, *pnUnknown set).
    bool GetVirtualAttr(const std::string& strPath, pbase::CPFileInfo& fileInfo);
    bool GetVirtualAttr(const DrivePath& path, pbase::CPFileInfo& fileInfo, int32_t* pnUnknown = nullptr);

    // ---- resolution (a DrivePath: a path split once for every step of the call) ----
    bool GetStoreIdForPath(const std::string& strPath, std::string& strStoreId);
    bool GetStoreIdForPath(const DrivePath& path, std::string& strStoreId, int32_t* pnUnknown = nullptr);
    // The store's metadata store; none only when it can't be opened (logged).
    CMetaStore* GetStoreObjForId(const pbase::CPFileInfo& fileInfo);
    // Why a change under the path fails now (its store's database takes no change: -EIO, -EROFS), 0
    // while it does not.
    int32_t ChangeFault(const std::string& strPath);
    CMetaStore* GetStoreObjForPath(const std::string& strPath);
    CMetaStore* GetStoreObjForPath(const DrivePath& path);
    // 0, or -2 when the path resolves to nothing. A path the stores don't know has its folder
    // listed from the server first when that folder was not listed within the listing period.
    int32_t GetFileInfoForPath(const std::string& strPath, pbase::CPFileInfo& fileInfo);
    int32_t GetFileInfoForPath(const DrivePath& path, pbase::CPFileInfo& fileInfo);
    int32_t GetFileIdForPath(const std::string& strPath, std::string& strId) override;
    // The drive path of a node; the store must have been listed since the disk started.
    bool GetPathForId(const std::string& strStoreId, const std::string& strNodeId, std::string& strPath);
    // A path as the file manager shows it, made a drive path in local form; false outside the drive.
    bool GetPathForLocal(const std::string& strLocalPath, std::string& strDrivePath);
    std::string LocalToDiskPath(const std::string& strLocalPath);

    // ---- the path map: key-form path <-> node id ----
    std::string FindIdByPath(const std::string& strPath);
    std::string FindPathById(const std::string& strId);
    void InsertIdMap(const std::string& strPath, const std::string& strId);
    // Recursive: the entry and every entry below it (not siblings that merely share a prefix).
    void DeleteIdMap(const std::string& strPath, bool bRecursive);

    // ---- operations (paths in the file system's form; 0 or a negative errno) ----
    int32_t getattr(const std::string& strPath, VFileAttr& attr);
    // The access mode decides what the caller may do; the flags are not used.
    int32_t open(const std::string& strPath, int32_t nFlags);
    int32_t FindOpenedFile(const std::string& strPath, std::shared_ptr<CVFile>& pFile);
    int32_t release(const std::string& strPath);
    // Lists from the server at most once in 16 s (always with bRefresh), else from the store. A
    // folder whose children the drive has had (listed, made here) waits for the server a moment,
    // then answers with what the store holds; one whose children it never had waits for its first
    // listing up to the bound and fails (-EIO, -EINTR when its program is interrupted) rather than
    // answer empty. With pbUnseen given the caller takes the store's children after a moment
    // also for such a folder, and *pbUnseen tells so: the server may hold children the drive never saw.
    int32_t readdir(const std::string& strPath, std::vector<VFileAttr>& vecList, bool bRefresh,
                    bool* pbUnseen = nullptr);
    int32_t readdir(const DrivePath& path, std::vector<VFileAttr>& vecList, bool bRefresh, bool* pbUnseen = nullptr);
    int32_t truncate(const std::string& strPath, int64_t llSize);
    // UTC seconds; -EINVAL before 1970, -EOVERFLOW past what the server holds (2^32 - 1).
    int32_t utimens(const std::string& strPath, int64_t llATime, int64_t llMTime);
    int32_t win_getattr(const std::string& strPath, uint32_t& nAttr);
    int32_t win_setattr(const std::string& strPath, uint32_t nAttr);
    int32_t win_settimes(const std::string& strPath, int32_t nCTime, int32_t nATime, int32_t nMTime);
    // fsync of the caller's opened file; -EBADF when the caller has not opened it.
    int32_t fsync(const std::string& strPath);

    // The permission value of a node (every right).
    uint64_t GetAuthValue(const std::string& strParentId, const std::string& strId);
    // Whether the process behind the current call is a file manager.
    bool IsShellCaller();
    // Which kind of file manager it is, if any (none without a caller).
    platform::FileManagerKind ShellCallerKind();

    // A listing of this many entries or more hands the memory it took back to the system once it
    // is freed (the allocator would keep it).
    static constexpr size_t kLargeListing = 1000;
    // Asked every tick: server answers no caller took while they were fresh go (a large listing's
    // would stay until the next call of its kind), and once the calls that follow a large listing
    // (every name's lookup) have stopped for a tick, what they took goes back to the system: the
    // allocator's freed memory and the store's cached pages.
    void ReturnIdleMemory();
    // True from a large listing until its memory has gone back, and while a server's answer
    // waits for a caller to take it.
    bool HoldsListingMemory();
    // A large listing handed to the kernel, of the folder at the path and its kernel node. At the
    // quiet tick the kernel is told to forget the names of its files that nobody has open, and
    // the path map drops them (each cost a node of the file-system library and an entry of the
    // map for as long as the kernel held it); a lookup finds them in the store again.
    void NoteLargeFolder(const std::string& strPath, uint64_t nKernelNode);

    // ---- namespace changes (vDiskNamespace.cpp; file-system paths, 0 or a negative errno) ----
    // A new file, opened for the caller at once (the handle's release drops that reference).
    int32_t create(const std::string& strPath);
    // A new directory; directly in a space folder, a new store of that space's kind.
    int32_t mkdir(const std::string& strPath);
    // Rename, move inside the server, or move of a store to another space. A name that is taken is
    // replaced, as rename() does: an empty folder goes, a file is replaced (ReplaceByRename).
    int32_t rename(const std::string& strOldPath, const std::string& strNewPath);
    // An application's rename of a file over another: the existing file takes the renamed file's
    // content and keeps its id (the server's node gets a new version), the renamed file's record goes.
    // target: the record the new name holds.
    int32_t ReplaceByRename(const std::string& strOldPath, const std::string& strNewPath, pbase::CPFileInfo target);
    // The server's rename of a node; a file of the new name that the server still holds and this
    // computer no longer shows is replaced. The server's code.
    static std::string RenameOnServer(const pbase::CPFileInfo& node, const std::string& strNewName);
    // The node takes the id of the server's node of its name (a file's upload is that file's next
    // version; a folder is that folder, with what this computer holds in it). A record held under
    // that id by another name (a copy a program set aside) keeps its content under an id of its
    // own. The record is written under the new id (node.strID is then the server's) and the one
    // under the old id goes; the name stands for the server's node as one the drive left no longer.
    void TakeServerId(CMetaStore* pMeta, pbase::CPFileInfo& node, const std::string& strServerId);
    // The same in the store of that id (the upload's records).
    void TakeServerId(const std::string& strStoreId, pbase::CPFileInfo& node, const std::string& strServerId) override;
    // Writes the record of a node made here into its parent, under the id the parent holds now: a
    // folder that took the server's id since the parent was looked up is the same folder. The
    // parent's record follows. False when the store did not take the record.
    bool SaveMadeNode(CMetaStore* pMeta, pbase::CPFileInfo& parentInfo, pbase::CPFileInfo& node);
    // The folder's next listing asks the server, whenever it was asked last (a name the server
    // holds that this computer does not show yet). A lookup of a name in it does not: it shows
    // nothing a program did not list.
    void ListAgain(const pbase::CPFileInfo& dirInfo);
    // Files and directories; bPermanent removes on the server without its recycle bin. Only a file
    // manager's delete goes to the server, unless bOnServer asks for it (a rename over the name).
    int32_t unlink(const std::string& strPath, bool bPermanent, bool bOnServer = false);

    // ---- files removed while open (vDiskUnlinked.cpp) ----
    // The file system keeps a file removed while open under a hidden name in its folder until
    // the last close: the removal is done as unlink does it (to the server's recycle bin: a file
    // replaced by a rename is hidden the same way), and the name then serves the open file's
    // handles only. strKey: what the opened file is known by from now on (never a node id).
    int32_t HideOpened(const std::string& strPath, const std::string& strHiddenPath, std::string& strFileId,
                       std::string& strKey);
    // The hidden name goes (after the last close); -2 when it is not one of the drive's.
    int32_t ForgetHidden(const std::string& strHiddenPath);
    // The same, by the opened file's key.
    void ForgetHiddenKey(const std::string& strKey);
    // Whether the path's name has the form of the hidden names.
    static bool IsHiddenName(const std::string& strPath);

    // ---- changes made here while a server listing is on its way ----
    // Nodes about to change in the stores (created, renamed, moved, deleted), once the server has
    // taken the change or has no part in it: a listing asked for before does not undo it.
    void NoteLocalChange(const std::string& strStoreId, const std::vector<std::string>& vecIds);

    // ---- mount (vDiskMount.cpp) ----
    // Starts the mount and the wait for it; false when the mount path is empty or can't be had,
    // or its drive is taken. The mount's outcome is notified later ("mountVirualDisk").
    bool Init(const std::string& strModulePath, const VDiskInfo& diskInfo);
    // Waits (at most llMs) for the first outcome of the mount Init started: "" once the drive is
    // mounted and served, else why it is not (also when it is still being made after llMs).
    std::string WaitMountOutcome(int64_t llMs);
    // Ends the mount of the disk's mount path (also one left behind by a process that is gone).
    void UnmountDisk();
    // Resynchronising the metadata from the server is switched off: logs that it is.
    void SyncMeta();
    // A progress report of that resynchronisation: "SyncMeta" to the desktop UI, and at 100 percent
    // "Synced" too, after which the disk is ready.
    void SyncMetaProgress(int32_t nPercent);
    // The mount wait tests for the drive nTests times, llStepMs apart, then notifies the
    // outcome 7 times, llSendGapMs apart (tests shorten them).
    static void SetMountWaitPeriods(int64_t llStepMs, int32_t nTests, int64_t llSendGapMs);

    // Key form of a path.
    static std::string ToKeyPath(const std::string& strPath);
    // The path's elements: the root separator first, then every name.
    static std::vector<std::string> SplitElements(const std::string& strPath);
    // The number of elements SplitElements gives, without building them.
    static size_t CountElements(const std::string& strPath);

protected:
    // The id side of a path-map entry: every store's root has the same node id, so a root is
    // kept together with its store.
    // A server listing of the folder as this computer has changed it: nodes whose deletion waits
    // to be sent left out, nodes renamed here (waiting for their commit) under their new name,
    // nodes moved away from here left out. stored: the store's records of the listed nodes.
    // Nodes a program removed here (such a removal stays here) are left out of the folder's server
    // listing while the server holds them as they were; what the drive left there that is gone from
    // the folder or changed there stands for its name no longer.
    static void LeaveOutRemovedHere(CMetaStore* pMetaStore, const std::string& strDirId,
                                    std::vector<pbase::CPFileInfo>& vecFiles);
    // A server listing of the folder (asked when the change log stood at nAsked) written into the
    // store as this computer has changed it since; vecFiles is then what the folder shows.
    void WriteServerListing(const std::string& strPath, const pbase::CPFileInfo& dirInfo, CMetaStore* pMetaStore,
                            uint64_t nAsked, std::vector<pbase::CPFileInfo>& vecFiles);
    static void KeepLocalChanges(const StoredRecords& stored, const pbase::CPFileInfo& dirInfo,
                                 const std::vector<pbase::CPFileInfo>& vecLocal,
                                 std::vector<pbase::CPFileInfo>& vecFiles);
    // A folder's server listing replaces its children in the store (those waiting for or in upload,
    // and the ids kept, stay as they are): the listing is written first and only then do the rows it
    // replaces go, so a child listed before and after is never missing meanwhile. Records the store
    // has with the server's modification time keep their state.
    static void WriteListing(CMetaStore* pMetaStore, const std::string& strDirId,
                             const std::vector<pbase::CPFileInfo>& vecFiles, const std::set<std::string>& setKeep);
    // The same with the store's records of the listed nodes read already; true when a folder the
    // listing lacks stayed (it holds what waits for its upload, and is made again on the server).
    static bool WriteListing(CMetaStore* pMetaStore, const std::string& strDirId,
                             const std::vector<pbase::CPFileInfo>& vecFiles, const std::set<std::string>& setKeep,
                             const StoredRecords& stored);
    // Has the kernel forget the names of the large folders noted (NoteLargeFolder), and the path
    // map drop them: how many.
    size_t ForgetLargeFolders();
    // Whether the kernel's forgets of those names have all come, or it was waited for long enough.
    bool ForgetsArrived();
    static std::string MapIdOf(const std::string& strStoreId, const std::string& strNodeId);
    void InsertMapEntry(const std::string& strKey, const std::string& strIdSide);
    // Several entries under one hold of the map's mutex.
    void InsertMapEntries(const std::vector<std::pair<std::string, std::string>>& vecEntries);
    void InsertMapEntryLocked(const std::string& strKey, const std::string& strIdSide);
    int32_t Now();
    bool IsRootDisk();

    VDiskInfo m_diskInfo;
    std::string m_strModulePath;
    char m_szStoreId[33];
    std::future<void> m_futMount;
    // A large listing's memory is handed back at the first quiet tick after it (ReturnIdleMemory):
    // its store, the path lookups counted so far, whether a tick is giving memory back, and the
    // count the last tick saw. So is the store's cache that many lookups filled: the store the
    // last lookup read, and the count of lookups when memory last went back.
    std::atomic<CMetaStore*> m_pListedStore{nullptr};
    std::atomic<CMetaStore*> m_pLookedUpStore{nullptr};
    std::atomic<uint64_t> m_nLookupsReturned{0};
    std::atomic<uint64_t> m_nPathLookups{0};
    std::atomic<bool> m_bReturning{false};
    uint64_t m_nLookupsSeen = 0;
    // Large folders whose names the kernel forgets after a few quiet ticks in a row (their paths
    // and kernel nodes), and whether it was told to: what its forgets freed goes back once they
    // have come. The names it forgets are each asked again, and its notices hold the folder's
    // lookups meanwhile: a listing again a moment later does not meet them. Quiet ticks so far (the
    // ticks' thread alone uses them).
    int m_nQuietTicks = 0;
    static constexpr int kQuietTicksBeforeForget = 5;
    std::mutex m_mutexLargeFolders;
    std::vector<std::pair<std::string, uint64_t>> m_vecLargeFolders;
    std::atomic<bool> m_bForgetSent{false};
    // The kernel's count of forgotten nodes once it has forgotten those names (it takes seconds
    // for 100,000), and the ticks waited for it so far (the ticks' thread alone uses them).
    uint64_t m_nForgetsAwaited = 0;
    int m_nForgetTicks = 0;
    static constexpr int kForgetTicksMax = 30;
    std::future<void> m_futMountWait;

    PathIdMap m_mapPathId;
    std::mutex m_mutexPathId;

    std::mutex m_mutexListTime;
    std::map<std::string, int32_t> m_mapListTime;
    // Folders whose children the drive made itself (made here, or by the server at its asking).
    std::set<std::string> m_setChildrenKnown;
    // Folders whose next listing asks the server whenever it was asked last (keys as above).
    std::set<std::string> m_setListAgain;
    // A path's folder, looked up once for the lookup of the path.
    struct ParentLookup {
        bool bAsked = false;
        bool bFound = false;
        pbase::CPFileInfo info;
    };
    bool Resolve(const DrivePath& parent, ParentLookup& lookup);
    // The store's record of a path below a store folder.
    pbase::CPFileInfo FindBelowStore(const DrivePath& path, CMetaStore* pMetaStore, ParentLookup& parent);
    // 0 when what the store holds of the path's folder stands (listed now or before; bListed when
    // listed now); -EIO or -EINTR when its children are unknown (never listed, and its listing did
    // not come).
    int32_t ListParentFromServer(const DrivePath& path, ParentLookup& parent, bool& bListed);
    // Whether the drive has had the folder's children (from a listing, or made here).
    bool ChildrenKnown(const std::string& strKey, const pbase::CPFileInfo& dirInfo, CMetaStore* pMetaStore);
    bool IsListingDue(const std::string& strKey);
    // Whether ListAgain asked for the folder's next listing (a lookup does not list for that).
    bool IsListedAgain(const std::string& strKey);
    // True when the folder has been listed from the server since the disk started.
    bool WasListed(const std::string& strKey);
    // The folder is new, made by the drive: its children are known (none).
    void NoteChildrenKnown(const pbase::CPFileInfo& dirInfo);

    std::mutex m_mutexStoreCache;
    std::map<std::string, StoreCacheEntry> m_mapStoreCache;

    // What the server said a moment ago of folders new files go into (create): whether it has the
    // folder and whether it refuses the caller files there; by "<store id>/<folder id>".
    struct FolderCheck {
        std::chrono::steady_clock::time_point tAt;
        bool bOnServer = false;
        bool bDenied = false;
    };
    std::mutex m_mutexFolderChecks;
    std::map<std::string, FolderCheck> m_mapFolderChecks;
    // The folders that took the server's id: "<store id>/<own id>" -> the server's id, and when.
    // Held while a folder's id changes, and while a node made here is written into its parent.
    std::mutex m_mutexTakenIds;
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> m_mapTakenIds;
    bool CachedFolderCheck(const std::string& strStoreId, const std::string& strDirId, FolderCheck& check);
    void NoteFolderCheck(const std::string& strStoreId, const std::string& strDirId, const FolderCheck& check);
    // The listings of the virtual levels are asked anew (a store was made, renamed or moved).
    void ForgetStoreListings();
    // The record the store holds under the server's id, when it is a file by another name than the
    // node that takes that id (a copy a program set aside), moves to an id of its own.
    void KeepSetAsideCopy(CMetaStore* pMeta, const pbase::CPFileInfo& node, const std::string& strServerId);
    // The steps of create, mkdir and rename (vDiskNamespace.cpp).
    class NewNodeSteps;
    class CreateSteps;
    class MkdirSteps;
    class RenameSteps;
    // Under m_mutexStoreCache, when a listing of the virtual levels got no answer (pResult none) or
    // a failed one: the cached listing of the key, also an old one, unless the server refused.
    bool ServeHeldListing(const std::string& strKey, const psdk::Result* pResult, std::vector<VFileAttr>& vecList);
    // A virtual level's listing under its cache key ("/" or a store kind): the cached one while it is
    // at most 15 s old, else fnAsk's (asked of the server with the time of the ask), else the held one;
    // false without one, *pnUnknown (when given) set to what the caller gets.
    bool ListVirtualLevel(const std::string& strKey, const std::function<LevelAnswer(int32_t)>& fnAsk,
                          std::vector<VFileAttr>& vecList, int32_t* pnUnknown = nullptr);

    // The server calls of the listings, made off the handlers' threads (vDisk.cpp).
    std::unique_ptr<DiskServerCalls> m_pServerCalls;
    // Whether the disk still lives, for the late answers of its calls: a late answer is applied
    // under the lock, and the disk's end waits for one being applied.
    struct Life {
        std::mutex mutex;
        bool bAlive = true;
    };
    std::shared_ptr<Life> m_pLife = std::make_shared<Life>();

    // Local changes against the server listings on their way (vDisk.cpp); shared with the listings
    // still asked on the server calls' threads.
    std::shared_ptr<LocalChangeLog> m_pChanges;

    std::atomic<bool> m_bReady;  // set by the mount and by a resync's last report (on its thread)

    std::mutex m_mutexInfo;
    std::function<int32_t()> m_fnClock;

    // Hidden files: hidden name -> the opened file's key and the node's record at removal.
    struct HiddenFile {
        std::string strKey;
        pbase::CPFileInfo info;
    };
    std::mutex m_mutexHidden;
    std::map<std::string, HiddenFile> m_mapHidden;
    // 0 and the record (id: the key) of a hidden path, else -2; never asks the server.
    int32_t GetHiddenInfo(const std::string& strPath, pbase::CPFileInfo& fileInfo);
    int32_t GetHiddenAttr(const std::string& strPath, VFileAttr& attr);

    // Mount (vDiskMount.cpp): the two tasks and the stop of the wait.
    void MountThread();
    void MountWait();
    std::shared_ptr<DiskMountControl> m_pMountControl;
};
