// Maintenance of the block store: freeing, compaction, backup checks and rebuilds.
// Nothing in the service schedules these.
#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"
#include "base/Common/GLogEx.h"
#include "base/Common/TransCount.h"
#include "platform/FileSync.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"

namespace fs = boost::filesystem;

namespace SFileSystem {

// Makes a bucket file in strFolder and copies its entry, write handle included, into info. An
// exception from the creation is logged and turned into false, so callers can skip one bucket and
// carry on. On false, info must not be used.
bool CMetaStorager::CreateAndFindBucket(const std::string& strFolder, bool bTemporary, BucketId& id, BucketInfo& info) {
    bool bCreated = false;
    try {
        bCreated = CreateBucketFile(strFolder, id, bTemporary);
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
    if (!bCreated) return false;
    if (!FindBucket(id, info)) {
        LOG(ERROR) << "No found bucket file id " << id.ToString() << " in bucket list";
        return false;
    }
    return true;
}

namespace {

// Lists one folder without going into subfolders, sorted by path so that repeated runs take the
// files in the same order. A missing folder gives an empty list and no error. Just the last suffix
// counts: a.x.y does not match .x.
std::vector<fs::path> ListFiles(const std::string& strFolder, const std::string& strExt) {
    std::vector<fs::path> vec;
    boost::system::error_code ec;
    for (fs::directory_iterator it(strFolder, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code ecType;
        if (fs::is_directory(it->path(), ecType)) continue;
        if (it->path().extension().string() == strExt) vec.push_back(it->path());
    }
    std::sort(vec.begin(), vec.end());
    return vec;
}

}  // namespace

void CMetaStorager::FreeMetas(const std::list<std::string>& listMetas) {
    std::list<pbase::CMd5Blob> listMd5;
    for (const auto& strMeta : listMetas) listMd5.emplace_back(strMeta);
    m_index.SetFree(listMd5, pbase::SCTimeEx::instance()->GetUTC());
}

// Marks, then sweeps: it first gathers the names of all blocks that object rows mention, then goes
// through the index bucket by bucket and frees the rows whose name is not among them. Progress
// runs to at most 50 in the first half and to 100 in the second.
void CMetaStorager::FreeOldMetas(const std::function<void(int)>& fnProgress, uint32_t nTime) {
    std::list<BucketId> listIds;
    m_index.ListBucketIds(listIds);
    if (listIds.empty()) {
        LOG(ERROR) << "None bkt file id in meta index db";
        return;
    }
    std::set<std::string> setUsed;
    CObjectDb* pObjectDb = SCObjectDb::instance();
    // The row count is a divisor, so an empty table counts as 1. Rows that share a block raise the
    // count but not the set: 200 rows naming 40 blocks end this half at 40 * 50 / 200 = 10.
    int64_t llBlocks = std::max<int64_t>(1, pObjectDb->GetStat().llBlockCount);
    pObjectDb->EnumBlocks([&](const std::string& strBlk) {
        // Upper case here matches the hex text that the lookup below makes from the index rows. A
        // name left in another case would look unused and its block would be freed.
        setUsed.insert(pbase::ToUpper(strBlk));
        if (fnProgress) fnProgress(static_cast<int>(std::min<int64_t>(50, setUsed.size() * 50 / llBlocks)));
        return true;
    });
    int64_t llRows = std::max<int64_t>(1, m_index.GetAllUsed().first);
    int64_t llDone = 0;
    for (const auto& id : listIds) {
        boost::this_thread::interruption_point();
        std::list<MetaIndex_> listIndex;
        m_index.ListBucketAll(id, listIndex);
        std::list<pbase::CMd5Blob> listFree;
        for (const auto& index : listIndex) {
            boost::this_thread::interruption_point();
            if (!setUsed.count(index.md5.ToHex())) listFree.push_back(index.md5);
            ++llDone;
            if (fnProgress) fnProgress(static_cast<int>(50 + std::min<int64_t>(50, llDone * 50 / llRows)));
        }
        PBASE_LOG_INFO << "Free  Meta ago " << pbase::SCTimeEx::FormatTime(static_cast<int32_t>(nTime)) << "(" << nTime
                       << ") in " << listFree.size() << " metas";
        m_index.SetFree(listFree, static_cast<int32_t>(nTime));
    }
}

int64_t CMetaStorager::GetAllBucketSize() {
    int64_t llTotal = 0;
    for (const auto& bucket : ListBuckets()) {
        int64_t llSize = pbase::GetFileSizeByPath(bucket.strAllPath);
        if (llSize > 0) llTotal += llSize;
    }
    return llTotal;
}

// Picks the buckets worth compacting: closed to new blocks, at least nPercent free, and unwritten
// for longer than REORDER_MIN_AGE. The guard unlocks the index on every way out, exceptions
// included.
void CMetaStorager::SelectReorderBuckets(std::list<BucketInfo>& listBuckets, int nPercent) {
    std::lock_guard<std::mutex> lockBucket(m_mutexBucket);
    // The database must hold every row before the free shares are worked out.
    m_index.Lock();
    struct Unlocker {
        CMetaIndex& index;
        ~Unlocker() { index.Unlock(); }
    } unlocker{m_index};
    m_index.FlushLocked();
    uint32_t nNow = static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC());
    for (const auto& bucket : ListBuckets()) {
        int nFree = m_index.GetFreePervent(bucket.head.id);
        PBASE_LOG_INFO << fs::path(bucket.strAllPath).filename().string() << " free meta " << nFree << "%";
        if (IsPutBucket(bucket.head.id) || nFree < nPercent) continue;
        uint32_t nWrite = pbase::GetFileWriteTime(bucket.strAllPath);
        // The first comparison protects the unsigned subtraction. With nNow 100 and nWrite 130, as
        // after the clock was set back, the difference would wrap to 4294967266 and a fresh bucket
        // would look very old.
        if (nNow > nWrite && nNow - nWrite > static_cast<uint32_t>(REORDER_MIN_AGE)) listBuckets.push_back(bucket);
    }
}

// Removes the index rows first, then the map entry with its write handle, and the file last. Locks
// are taken in the order m_mutexBucket, m_mutexFile, m_mutexMap, the same as in
// SealCompactedBucket; code that took them the other way round could deadlock with these two.
void CMetaStorager::DeleteBucketFile(const BucketId& id) {
    std::lock_guard<std::mutex> lockBucket(m_mutexBucket);
    BucketInfo info;
    if (!FindBucket(id, info)) {
        LOG(ERROR) << "Bkt file id " << id.ToString() << " not exist in all bkt list!";
        return;
    }
    if (IsPutBucket(id)) {
        LOG(ERROR) << "Bkt file id " << id.ToString() << " to be deleted equal put bucket file id, jump....";
        return;
    }
    m_index.DeleteBucket(id);
    {
        // Writers look the bucket up and use its handle under the file lock.
        std::lock_guard<std::mutex> lockFile(m_mutexFile);
        std::unique_lock<std::shared_mutex> lock(m_mutexMap);
        auto it = m_mapBuckets.find(id);
        if (it != m_mapBuckets.end()) {
            if (it->second.hWriteFile) pbase::fclose(it->second.hWriteFile);
            m_mapBuckets.erase(it);
        }
    }
    std::string strDelFile = info.strAllPath;
    boost::system::error_code ec;
    // The rename comes first, so that a file which then resists removal no longer carries its
    // bucket name.
    fs::rename(strDelFile, strDelFile + BUCKET_DELETED, ec);
    SoftCheck(fs::remove(strDelFile + BUCKET_DELETED, ec), "boost::filesystem::remove(strDelFile + BUCKET_DELETED)");
    LOG(ERROR) << "Delete bkt file id " << id.ToString() << " is ok!";
}

// Progress of one compaction: the bytes of the buckets handled over every bucket's bytes.
struct CMetaStorager::ReorderProgress {
    const std::function<void(int)>& fn;
    pbase::CTransCount counter;
    int64_t llDone = 0;

    void Report(int64_t llBytes) {
        if (fn) fn(counter.CalcPercent(llBytes));
    }
};

// What the copy of one bucket made: the new bucket and the rows of the blocks it carries.
struct CMetaStorager::CompactedCopy {
    BucketId id;
    BucketInfo info;
    std::vector<MetaIndex_> vecNew;
    // Damaged blocks whose rows were dropped instead of copied.
    std::set<pbase::CMd5Blob> setDropped;
};

// Compacts the chosen buckets one at a time: used blocks are copied to a new bucket, their rows
// are switched over, then the old file is deleted. m_mutexReorder keeps passes apart. llFreedSize
// grows bucket by bucket, so after an early error return it still tells what was gained until
// then.
std::string CMetaStorager::Reorder(const std::function<void(int)>& fnProgress, int nFreePercentForReorder,
                                   int64_t& llFreedSize) {
    std::lock_guard<std::mutex> lockReorder(m_mutexReorder);
    PBASE_LOG_INFO << "Meta storager reorder begin.";
    llFreedSize = 0;
    ReorderProgress progress{fnProgress, pbase::CTransCount(GetAllBucketSize())};

    std::list<BucketInfo> listBuckets;
    SelectReorderBuckets(listBuckets, nFreePercentForReorder);
    // Declared after the reorder lock and before the marking, so the marks are cleared on any
    // exit, an interruption included, while no other pass can have set its own.
    struct ReorderingGuard {
        CMetaStorager& store;
        ~ReorderingGuard() {
            std::unique_lock<std::shared_mutex> lock(store.m_mutexMap);
            store.m_setReordering.clear();
        }
    } guard{*this};
    MarkReordering(listBuckets);
    if (listBuckets.empty()) {
        PBASE_LOG_INFO << "Not exist reorder buckets!";
        return POSS_OK;
    }
    // Room for the largest block a head allows: a block above the usual size must be
    // copied whole, never cut to the buffer.
    std::unique_ptr<char[]> pBuff(new char[META_HEAD_SIZE_BOUND]);
    for (const auto& bucket : listBuckets) {
        boost::this_thread::interruption_point();
        std::string strRet = CompactBucket(bucket, pBuff.get(), progress, llFreedSize);
        if (strRet != POSS_OK) return strRet;
    }
    if (fnProgress) fnProgress(100);
    PBASE_LOG_INFO << "Meta storager reorder finished.";
    return POSS_OK;
}

void CMetaStorager::MarkReordering(std::list<BucketInfo>& listBuckets) {
    // From here on no chosen bucket receives new blocks; one that became a put
    // bucket since the choice is left out.
    std::lock_guard<std::mutex> lockBucket(m_mutexBucket);
    listBuckets.remove_if([&](const BucketInfo& b) { return IsPutBucket(b.head.id); });
    std::unique_lock<std::shared_mutex> lock(m_mutexMap);
    for (const auto& b : listBuckets) m_setReordering.insert(b.head.id);
}

// Counts the blocks that would be lost with the bucket. Rows are listed afresh, which catches
// blocks that turned live after the copy began. With A complete, B being written, C in no live
// state and A carried, the result is 1.
size_t CMetaStorager::CountUncopied(const BucketId& id, const std::set<pbase::CMd5Blob>& setCarried) {
    std::list<MetaIndex_> listLeft;
    m_index.ListBucketAll(id, listLeft);
    size_t nUncopied = 0;
    for (const auto& index : listLeft) {
        int nStatus = index.falg.GetStatus();
        bool bLive = nStatus == STATUS_COMPLETE || nStatus == STATUS_PIECE || nStatus == STATUS_WRITING;
        if (bLive && !setCarried.count(index.md5)) ++nUncopied;
    }
    return nUncopied;
}

// Returns POSS_OK also when it leaves the bucket alone, so that Reorder moves on to the next one;
// other values end the whole pass. The old file goes last, after the copy is synced, its rows are
// durable and no live block is left behind.
std::string CMetaStorager::CompactBucket(const BucketInfo& bucket, char* pBuff, ReorderProgress& progress,
                                         int64_t& llFreedSize) {
    std::list<MetaIndex_> listIndex;
    uint64_t llUsed = 0;
    if (!m_index.ListBucketMetas(bucket.head.id, listIndex, llUsed)) return POSS_OK;
    int64_t llFileSize = std::max<int64_t>(0, pbase::GetFileSizeByPath(bucket.strAllPath));
    if (llUsed == 0) {
        if (size_t nLeft = CountUncopied(bucket.head.id, {})) {
            LOG(ERROR) << bucket.strAllPath << " kept: " << nLeft << " of its blocks are not free";
            return POSS_OK;
        }
        llFreedSize += llFileSize;
        progress.llDone += llFileSize;
        DeleteBucketFile(bucket.head.id);
        progress.Report(progress.llDone);
        return POSS_OK;
    }
    // The copy needs room for its blocks on top of the reserve.
    std::string strTarget = PickReorderTarget(m_llReserveSpace.load() + static_cast<int64_t>(llUsed));
    // With a reserve of 1000000 bytes and 300000 in use, a folder needs more than 1300000
    // available. If none has that, the pass ends before anything of this bucket was touched.
    if (strTarget.empty()) {
        LOG(ERROR) << "POSS_NO_ENOUGH_SPACE";
        return POSS_NO_ENOUGH_SPACE;
    }
    CompactedCopy copy;
    if (!CreateAndFindBucket(strTarget, true, copy.id, copy.info)) return POSS_OK;
    std::string strRet = CopyBucketBlocks(bucket, listIndex, pBuff, progress, copy);
    if (strRet != POSS_OK) {
        // The old bucket stays whole; the partial copy goes.
        DeleteBucketFile(copy.id);
        return strRet;
    }
    FlushIndex();
    if (!SealCompactedBucket(copy.id)) {
        // The old bucket stays the only copy; the unsynced one goes.
        LOG(ERROR) << "Sync of the compacted copy of " << bucket.strAllPath << " failed";
        DeleteBucketFile(copy.id);
        return POSS_OK;
    }
    if (!MoveRowsToCopy(bucket, copy)) return POSS_OK;
    DeleteBucketFile(bucket.head.id);
    progress.llDone += llFileSize;
    llFreedSize += llFileSize - static_cast<int64_t>(llUsed);
    return POSS_OK;
}

// Tries the folders of the existing buckets in list order and returns the first with more than
// llNeed bytes available, or an empty string. A folder whose space cannot be read keeps -1, which
// fails against any need of zero or more.
std::string CMetaStorager::PickReorderTarget(int64_t llNeed) {
    for (const auto& other : ListBuckets()) {
        std::string strFolder = pbase::GetParentPath(other.strAllPath);
        int64_t llAvail = -1;
        try {
            llAvail = static_cast<int64_t>(pbase::GetDiskSpaceInfo(strFolder).available);
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
        if (llAvail > llNeed) return strFolder;
        LOG(ERROR) << strFolder << " no enough space, Now available " << llAvail << ", Need >" << llNeed;
    }
    return std::string();
}

// True means that pBuff holds nSize bytes whose MD5 matches the block's name. False has two
// meanings: a damaged block is recorded in setDropped and counts as dealt with, while a block that
// merely could not be read keeps its row, so CountUncopied finds it later and the old bucket
// stays.
bool CMetaStorager::ReadBlockForCopy(const MetaIndex_& index, const std::string& strBucket, char* pBuff,
                                     uint32_t& nSize, std::set<pbase::CMd5Blob>& setDropped) {
    nSize = META_HEAD_SIZE_BOUND;
    bool bDamaged = false;
    bool bRead = ReadMetaImpl(index, pBuff, nSize, false, 0, &bDamaged);
    // The copy carries only bytes that match their name: a damaged block loses its row
    // (it is fetched again), as a read of it would.
    if (bRead &&
        (nSize != static_cast<uint32_t>(index.nSize) || pbase::GetBufferMd5(pBuff, nSize) != index.md5.ToHex())) {
        bRead = false;
        bDamaged = true;
    }
    if (!bRead && bDamaged) {
        LOG(ERROR) << "Block " << index.md5.ToHex() << " in " << strBucket << " is damaged, its index row is dropped";
        m_index.DeleteIndexAt(index);
        setDropped.insert(index.md5);
    }
    return bRead;
}

std::string CMetaStorager::CopyBucketBlocks(const BucketInfo& bucket, const std::list<MetaIndex_>& listIndex,
                                            char* pBuff, ReorderProgress& progress, CompactedCopy& copy) {
    int64_t llCopied = 0;
    for (const auto& index : listIndex) {
        boost::this_thread::interruption_point();
        uint32_t nSize = 0;
        if (!ReadBlockForCopy(index, bucket.strAllPath, pBuff, nSize, copy.setDropped)) continue;
        // The next head goes to the cluster boundary at or after the file's present end, because
        // ScanBucket looks for heads at cluster boundaries.
        int64_t llOffset = AlignCluster(pbase::GetFileSizeByHandle(copy.info.hWriteFile));
        if (llOffset == -1) {
            LOG(ERROR) << "Cluster align error!";
            return POSS_SYSTEM_ERROR;
        }
        Meta_ meta;
        meta.head.md5 = index.md5;
        meta.head.falg = index.falg;
        meta.head.nSize = nSize;
        meta.head.llOffset = llOffset;
        meta.pBuff = pBuff;
        std::string strRet = WriteMeta(meta, copy.id, false);
        if (strRet != POSS_OK) return strRet;
        copy.vecNew.emplace_back(meta.head, copy.id);
        llCopied += nSize;
        // The running count is added for the report but not stored in llDone: CompactBucket adds
        // the full file size afterwards, and the bytes would count twice.
        if (progress.counter.IsRefreshDue()) progress.Report(progress.llDone + llCopied);
    }
    return POSS_OK;
}

// Turns the temporary copy into a regular bucket by flush, sync, close, rename and reopen. All
// three locks are held throughout because the map entry loses its handle for a while and then
// changes its path, and a writer must not meet it halfway.
bool CMetaStorager::SealCompactedBucket(const BucketId& id) {
    std::lock_guard<std::mutex> lockBucket(m_mutexBucket);
    std::lock_guard<std::mutex> lockFile(m_mutexFile);
    std::unique_lock<std::shared_mutex> lock(m_mutexMap);
    auto it = m_mapBuckets.find(id);
    if (it == m_mapBuckets.end()) return true;
    // The copy reaches the disk before its rows replace the old ones, since
    // the old bucket is deleted right after.
    pbase::fflush(it->second.hWriteFile);
    // The result is kept until the end. The file is renamed and the entry updated after a failed
    // sync too, so that path and handle agree when CompactBucket then has DeleteBucketFile remove
    // the copy.
    bool bSynced = platform::SyncFileData(pbase::HandleToFd(it->second.hWriteFile));
    pbase::fclose(it->second.hWriteFile);
    it->second.hWriteFile = nullptr;
    std::string strTmp = it->second.strAllPath;
    std::string strFinshedBucket = (fs::path(strTmp).parent_path() / fs::path(strTmp).stem()).generic_string();
    boost::system::error_code ec;
    fs::rename(strTmp, strFinshedBucket, ec);
    SoftCheck(fs::exists(strFinshedBucket), "boost::filesystem::exists(strFinshedBucket)");
    // A rename is recorded in the folder, so the folder is synced as well; otherwise a power loss
    // could bring back the temporary name.
    platform::SyncFolder(pbase::GetParentPath(strFinshedBucket));
    pbase::HANDLE hFile = nullptr;
    // This mode must not empty the file. pbase::fopen_s keeps old contents with "wb", which is
    // also why CReadObject::ReadToFile truncates by hand; an opening that truncates, as standard
    // fopen does, would destroy the copy just synced.
    SoftCheck(pbase::fopen_s(&hFile, strFinshedBucket, "wb"), "pbase::fopen_s(&hFile, strFinshedBucket, \"wb\")");
    it->second.hWriteFile = hFile;
    it->second.strAllPath = strFinshedBucket;
    return bSynced;
}

// Switches the index over to the copy and tells whether the old file may be deleted. It may if the
// checkpoint worked, no new row failed to go in, and the old bucket has no live row outside those
// copied or dropped.
bool CMetaStorager::MoveRowsToCopy(const BucketInfo& bucket, CompactedCopy& copy) {
    m_index.Write(copy.vecNew);
    // The new rows must be durable before the only other copy goes; failing that,
    // the old file stays (without rows it goes at the next compaction).
    bool bAllMoved = true;
    if (!m_index.Checkpoint()) {
        LOG(ERROR) << "Checkpoint of the block index failed";
        bAllMoved = false;
    }
    for (const auto& index : copy.vecNew) {
        if (m_index.TakeInsertFailure(index)) bAllMoved = false;
    }
    if (!bAllMoved) {
        // Rows that still name the old bucket keep it alive.
        LOG(ERROR) << bucket.strAllPath << " kept: not every moved block could be indexed";
        return false;
    }
    // Dropped blocks count as carried, since nothing of them is left to save. Of ten live rows
    // with eight copied, one dropped and one unreadable, one is uncopied and the bucket stays.
    std::set<pbase::CMd5Blob> setCarried = copy.setDropped;
    for (const auto& index : copy.vecNew) setCarried.insert(index.md5);
    if (size_t nUncopied = CountUncopied(bucket.head.id, setCarried)) {
        LOG(ERROR) << bucket.strAllPath << " kept: " << nUncopied << " of its blocks were not copied";
        return false;
    }
    return true;
}

// True if each bucket id in the index has a backup file in one of the folders. With ids A and B in
// the index and backups of A and C, the answer is false because of B; C does no harm. llTotal is
// added to, not reset, and may have grown even on false.
bool CMetaStorager::CheckBackupBuckets(const std::string& strDbFile, const std::vector<std::string>& vecStorePaths,
                                       int64_t& llTotal) {
    std::set<BucketId> setIds;
    boost::system::error_code ec;
    if (!m_index.GetDbPath().empty() && fs::equivalent(strDbFile, m_index.GetDbPath(), ec)) {
        // The store's own index is locked to its connection: it is read there.
        std::list<BucketId> listIds;
        m_index.ListBucketIds(listIds);
        setIds.insert(listIds.begin(), listIds.end());
    } else {
        sqlite3* pDb = nullptr;
        int rc = sqlite3_open_v2(strDbFile.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) {
            LOG(ERROR) << "Open db file error, code " << rc;
            // SQLite normally hands out a connection even when the open fails, and it has to be
            // closed too.
            sqlite3_close_v2(pDb);
            return false;
        }
        bool bRead = true;
        {
            // The statement has a block of its own so that it is finalized before the connection
            // is closed.
            pbase::CDbStatement stmt(pDb, "select distinct bucketId from MetaIndex");
            while (stmt && stmt.NextRow()) {
                BucketId id;
                id.Set(stmt.ColumnText(0));
                setIds.insert(id);
            }
            // An index that could not be read names no bucket: that proves no backup complete.
            bRead = stmt && !stmt.Failed();
        }
        sqlite3_close_v2(pDb);
        if (!bRead) {
            LOG(ERROR) << strDbFile << " could not be read";
            return false;
        }
    }

    std::set<BucketId> setFound;
    for (const auto& strFolder : vecStorePaths) {
        for (const auto& path : ListFiles(strFolder, BUCKET_BACKUP)) {
            BucketHead_ head;
            if (!ReadBucketHead(path.generic_string(), head)) {
                LOG(ERROR) << path.generic_string() << " get head error!";
                return false;
            }
            setFound.insert(head.id);
            llTotal += std::max<int64_t>(0, pbase::GetFileSizeByPath(path.generic_string()));
        }
    }
    for (const auto& id : setIds) {
        if (!setFound.count(id)) return false;
    }
    return true;
}

// Walks the file from head to head and hands fn the blocks whose bytes match their MD5. hFile
// serves for the size and the heads; blocks are read by bucket id, so id must be in the bucket map
// before the call. The buffer is reused, so fn must not keep the pointer.
void CMetaStorager::ScanBucket(const std::string& strPath, const BucketId& id, pbase::HANDLE hFile,
                               const std::function<void(const MetaIndex_&, const char*, uint32_t)>& fn,
                               int64_t& llBlocks) {
    (void)strPath;
    // Room for the largest block a head allows, so such a block checks out.
    std::unique_ptr<char[]> pBuff(new char[META_HEAD_SIZE_BOUND]);
    int64_t llSize = pbase::GetFileSizeByHandle(hFile);
    int64_t llHandledOffset = BUCKET_CLUSTER;
    while (llHandledOffset < llSize) {
        MetaHead_ head;
        if (!ReadMetaHead(hFile, llHandledOffset, head)) {
            llHandledOffset += BUCKET_CLUSTER;
            LOG(WARNING) << "Not find meta , Jump next cluster offset " << llHandledOffset;
            continue;
        }
        PBASE_LOG_INFO << "Found meta " << head.md5.ToHex() << " offset " << head.llOffset << " size " << head.nSize;
        SoftCheck(llHandledOffset == head.llOffset, "llHandledOffset == head.llOffset");
        MetaIndex_ index(head, id);
        // The row names the place the head was found at.
        index.llOffset = llHandledOffset;
        index.llMask = -1;
        // A block that does not check out may be a torn one whose head claims bytes
        // that were never written and where later blocks were placed: its clusters
        // are searched one by one instead of being jumped over.
        int64_t llTornNext = llHandledOffset + BUCKET_CLUSTER;
        // The jump past a good block. Taking a cluster of 4096 and a head of 64 for illustration,
        // a block of 5000 bytes at 4096 ends at 9160, and the next head is sought at 12288.
        llHandledOffset = AlignCluster(llHandledOffset + META_HEAD_SIZE + head.nSize);
        uint32_t nSize = META_HEAD_SIZE_BOUND;
        if (!ReadMetaChecked(index, pBuff.get(), nSize, true, 0)) {
            LOG(ERROR) << "Meta index " << head.md5.ToHex() << " Get data error！";
            llHandledOffset = llTornNext;
            continue;
        }
        if (pbase::GetBufferMd5(pBuff.get(), nSize) != head.md5.ToHex()) {
            LOG(ERROR) << "Meta index " << head.md5.ToHex() << " Md5 check error！";
            llHandledOffset = llTornNext;
            continue;
        }
        ++llBlocks;
        fn(index, pBuff.get(), nSize);
    }
}

// Recreates the index from the bucket files. The result is false if the index cannot be opened or
// a row could not be inserted; buckets that cannot be read and blocks that do not check out are
// logged and passed over without changing it.
bool CMetaStorager::BuildIndexFromBuckets(const std::string& strPath, const std::string& strDbPath) {
    if (!m_index.Init(this, strDbPath)) {
        LOG(ERROR) << "Build block index failed: the index in " << strDbPath << " cannot be used";
        return false;
    }
    bool bOk = true;
    int64_t llBuckets = 0;
    int64_t llBlocks = 0;
    for (const auto& path : ListFiles(strPath, BUCKET_EXT)) {
        std::string strFile = path.generic_string();
        PBASE_LOG_INFO << "Read " << strFile << " head information.";
        BucketHead_ head;
        if (!ReadBucketHead(strFile, head)) {
            LOG(ERROR) << strFile << " get head error, Jump it.";
            continue;
        }
        ++llBuckets;
        pbase::HANDLE hFile = nullptr;
        if (!pbase::fopen_s(&hFile, strFile, "rb")) {
            PBASE_LOG_INFO << strFile << " open failed！";
            continue;
        }
        {
            std::unique_lock<std::shared_mutex> lock(m_mutexMap);
            // ScanBucket reads by bucket id, so the bucket is registered first. An id already in
            // the map keeps its entry.
            if (!m_mapBuckets.count(head.id)) {
                BucketInfo info;
                info.head = head;
                info.strAllPath = strFile;
                info.pReader = std::make_shared<CBucketReader>(strFile);
                m_mapBuckets.emplace(head.id, info);
            }
        }
        std::vector<MetaIndex_> vecRows;
        ScanBucket(
            strFile, head.id, hFile,
            [&](const MetaIndex_& index, const char*, uint32_t) {
                MetaIndex_ row = index;
                // Its bytes match its name: every piece of the block is there.
                if (row.falg.GetStatus() == STATUS_PIECE) row.falg.SetStatus(STATUS_COMPLETE);
                vecRows.push_back(row);
            },
            llBlocks);
        pbase::fclose(hFile);
        m_index.Begin();
        std::vector<bool> vecOk = m_index.InsertBatch(vecRows);
        m_index.Commit();
        for (bool bRow : vecOk) bOk = bOk && bRow;
    }
    PBASE_LOG_INFO << "Build block index finished, Bkt file " << llBuckets << " , Block index " << llBlocks;
    return bOk;
}

// Copies the intact blocks of each source bucket into a new bucket of its own in strDstPath,
// packed one after another, so the gaps left by damaged blocks disappear.
bool CMetaStorager::RebuildBuckets(const std::string& strSrcPath, const std::string& strDstPath) {
    int64_t llBuckets = 0;
    int64_t llBlocks = 0;
    std::unique_ptr<char[]> pStored(new char[META_HEAD_SIZE_BOUND]);
    for (const auto& path : ListFiles(strSrcPath, BUCKET_EXT)) {
        std::string strFile = path.generic_string();
        ++llBuckets;
        BucketId newId;
        BucketInfo newBucket;
        if (!CreateAndFindBucket(strDstPath, false, newId, newBucket)) continue;
        pbase::HANDLE hFile = nullptr;
        if (!pbase::fopen_s(&hFile, strFile, "rb")) {
            PBASE_LOG_INFO << strFile << " open failed！";
            continue;
        }
        // The source is read through the block reader under an id of its own.
        BucketInfo source;
        // A fresh id keeps the source apart from an entry the map may already hold under the id
        // written in the file's head.
        source.head.id.Generate();
        source.strAllPath = strFile;
        RegisterBucket(source);
        bool bAligned = true;
        ScanBucket(
            strFile, source.head.id, hFile,
            [&](const MetaIndex_& index, const char*, uint32_t) {
                // The scan cannot be stopped from inside, so after an alignment error the
                // remaining blocks are ignored, and false is returned once the source is
                // unregistered and closed.
                if (!bAligned) return;
                uint32_t nStored = META_HEAD_SIZE_BOUND;
                // The block is read a second time with the fourth argument false. This form, with
                // its own length, goes into the new bucket, not the buffer that the scan checked.
                if (!ReadMetaChecked(index, pStored.get(), nStored, false, 0)) return;
                int64_t llOffset = AlignCluster(pbase::GetFileSizeByHandle(newBucket.hWriteFile));
                if (llOffset == -1) {
                    LOG(ERROR) << "Cluster align error!";
                    bAligned = false;
                    return;
                }
                Meta_ meta;
                meta.head.md5 = index.md5;
                meta.head.falg = index.falg;
                meta.head.nSize = nStored;
                meta.head.llOffset = llOffset;
                meta.pBuff = pStored.get();
                WriteMeta(meta, newId, false);
            },
            llBlocks);
        {
            std::unique_lock<std::shared_mutex> lock(m_mutexMap);
            m_mapBuckets.erase(source.head.id);
        }
        pbase::fclose(hFile);
        if (!bAligned) return false;
    }
    PBASE_LOG_INFO << "Rebuild bkt file finished, Bkt file number " << llBuckets << " , Block number " << llBlocks;
    return true;
}

}  // namespace SFileSystem
