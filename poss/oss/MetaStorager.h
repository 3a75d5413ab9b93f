#pragma once
// The local block store: content-addressed blocks appended to cluster-aligned
// bucket files, found through the SQLite block index MetaIndex.db.
//
// Bucket file layout (little-endian, heads written field by field):
//   0      200-byte bucket head (magic "BUCKET-TALO", id, version, creation time)
//   4096   40-byte block head ("MT", md5, flag, offset, size, time), then the data
//   every further block head starts at a multiple of 4096.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <snappy-c.h>

#include "base/Adapter/FileEx_Win.h"
#include "base/Common/AsynHander.h"
#include "base/Common/GLogEx.h"
#include "base/Common/Singleton.h"
#include "base/DB/DbBase.h"
#include "base/Vendor/md5.h"

namespace SFileSystem {

// ---- constants ----
constexpr const char* BUCKET_MAGIC = "BUCKET-TALO";
constexpr int BUCKET_MAGIC_LEN = 11;
constexpr int BUCKET_HEAD_SIZE = 200;
constexpr int META_HEAD_SIZE = 40;
constexpr int BUCKET_ID_LEN = 32;
constexpr int64_t BUCKET_CLUSTER = 4096;
constexpr uint32_t PIECE_DEFAULT_SIZE = 524288;
constexpr uint32_t PieceIndex_Max = 63;
constexpr uint32_t META_DEFAULT_SIZE = 10485760;
constexpr uint32_t META_HEAD_SIZE_BOUND = 20971520;
constexpr const char* BUCKET_EXT = ".bkt";
constexpr const char* BUCKET_TMP = ".bkt-tmp";
constexpr const char* BUCKET_DELETED = ".bkt-del";
constexpr const char* BUCKET_BACKUP = ".bak";
// Free bytes a volume keeps before the store places blocks on it (a setting).
constexpr int64_t DEFAULT_RESERVE_SPACE = 1024LL * 1024 * 1024;
// A bucket file at or above this size receives no more blocks (a setting).
constexpr int64_t DEFAULT_BUCKET_SIZE_LIMIT = 21474836480LL;
// A bucket written this recently is never compacted.
constexpr int32_t REORDER_MIN_AGE = 300;
// Buckets that grow at the same time, one put each: the writes of one file are serialised by the
// system, so blocks put at once go to files of their own. The first takes every put it can.
constexpr size_t PUT_LANES = 4;

// Status (low nibble) and compression (high nibble) of a block.
constexpr int META_INVALID = 0;
constexpr int STATUS_WRITING = 1;
constexpr int STATUS_COMPLETE = 2;
constexpr int STATUS_FREE = 3;
constexpr int STATUS_PIECE = 4;
constexpr int META_FALG_MAX = 127;
constexpr int COMPRESS_SNAPPY = 0x10;

// ---- result texts of the operations that change the store ----
constexpr const char* POSS_OK = "POSS_OK";
constexpr const char* POSS_NO_STORE_PATH = "POSS_NO_STORE_PATH";
constexpr const char* POSS_READ_BKT_HEAD_ERROR = "POSS_READ_BKT_HEAD_ERROR";
constexpr const char* POSS_NO_ENOUGH_SPACE = "POSS_NO_ENOUGH_SPACE";
constexpr const char* POSS_SYSTEM_ERROR = "POSS_SYSTEM_ERROR";
constexpr const char* POSS_BKT_LACK = "POSS_BKT_LACK";
constexpr const char* POSS_CHECKMD5_ERROR = "POSS_CHECKMD5_ERROR";
constexpr const char* POSS_PARAM_ERROR = "POSS_PARAM_ERROR";
constexpr const char* POSS_READ_META_HEAD_ERROR = "POSS_READ_META_HEAD_ERROR";

// The decompressor of snappy-compressed blocks; null means none, and such a read fails.
typedef snappy_status (*SnappyUncompressFn)(const char*, size_t, char*, size_t*);
extern SnappyUncompressFn g_fun_uncompress;

// Logs "condition <text> is FALSE" at error level when cond is false; yields cond.
bool SoftCheck(bool cond, const char* szText);

class MetaFalg {
public:
    MetaFalg() = default;
    MetaFalg(int n);  // NOLINT: stores the low byte

    bool IsValid() const { return m_falg >= 1 && m_falg <= META_FALG_MAX; }
    int GetStatus() const { return static_cast<uint8_t>(m_falg) & 0x0F; }
    int GetCompress() const { return static_cast<uint8_t>(m_falg) & 0xF0; }
    void SetStatus(int nStatus);
    void SetCompress(int nCompress);
    int GetInt() const { return m_falg; }
    uint8_t GetByte() const { return static_cast<uint8_t>(m_falg); }
    bool operator==(const MetaFalg& o) const { return m_falg == o.m_falg; }
    bool operator!=(const MetaFalg& o) const { return m_falg != o.m_falg; }
    bool operator==(int n) const { return m_falg == static_cast<int8_t>(n); }

private:
    int8_t m_falg = 0;
};

struct BucketId {
    char szBuff[BUCKET_ID_LEN];

    BucketId() { memset(szBuff, 0, sizeof(szBuff)); }
    void Generate();
    void Set(const char* pBuff, size_t nSize);
    void Set(const std::string& str) { Set(str.data(), str.size()); }
    std::string ToString() const { return std::string(szBuff, BUCKET_ID_LEN); }
    bool IsEmpty() const;
    bool operator<(const BucketId& o) const { return memcmp(szBuff, o.szBuff, BUCKET_ID_LEN) < 0; }
    bool operator==(const BucketId& o) const { return memcmp(szBuff, o.szBuff, BUCKET_ID_LEN) == 0; }
    bool operator!=(const BucketId& o) const { return !(*this == o); }
};

struct BucketHead_ {
    char szMagic[BUCKET_MAGIC_LEN];
    BucketId id;
    int8_t nVersion = 0;
    int32_t nCTime = 0;

    BucketHead_() { memcpy(szMagic, BUCKET_MAGIC, BUCKET_MAGIC_LEN); }
    void Init();  // new id, version 1, now
    bool IsValid() const;
    void Serialize(uint8_t (&out)[BUCKET_HEAD_SIZE]) const;
    void Parse(const uint8_t (&in)[BUCKET_HEAD_SIZE]);
};

struct MetaHead_ {
    char szMagic[2];
    pbase::CMd5Blob md5;
    MetaFalg falg;
    int64_t llOffset = -1;
    uint32_t nSize = 0;
    uint32_t nCTime = 0;

    MetaHead_();
    bool IsValid() const;  // logs the head when it is not
    void Serialize(uint8_t (&out)[META_HEAD_SIZE]) const;
    void Parse(const uint8_t (&in)[META_HEAD_SIZE]);
};

// A handle of a bucket file shared by its readers and by the flag rewrites; it is
// closed when the bucket is gone and its last user is done (so a read never lands
// on a reused descriptor). It survives the rename of a compacted bucket. Opened
// for reading and writing when the file allows it, else for reading.
class CBucketReader {
public:
    explicit CBucketReader(const std::string& strPath);
    ~CBucketReader();
    CBucketReader(const CBucketReader&) = delete;
    CBucketReader& operator=(const CBucketReader&) = delete;
    pbase::HANDLE Get() const { return m_hFile; }
    bool IsWritable() const { return m_bWritable; }
    // The heads read through this reader, by offset: a block's head never changes where it lies
    // (a bucket only grows; a block that moves lies elsewhere), so a read of a block needs its
    // head from the file once.
    bool FindHead(int64_t llOffset, MetaHead_& head);
    void KeepHead(const MetaHead_& head);

private:
    pbase::HANDLE m_hFile = nullptr;
    bool m_bWritable = false;
    std::mutex m_mutexHeads;
    std::unordered_map<int64_t, MetaHead_> m_mapHeads;
};

struct BucketInfo {
    BucketHead_ head;
    std::string strAllPath;
    pbase::HANDLE hWriteFile = nullptr;
    std::shared_ptr<CBucketReader> pReader;

    bool IsEmpty() const { return strAllPath.empty(); }
    int64_t GetSize() const;
};

struct Meta_ {
    MetaHead_ head;
    // Null for a block filled piece by piece: its room is made without writing it (it reads as
    // zeros until its pieces come).
    const char* pBuff = nullptr;
};

class CObjectDb;

class CMetaStorager {
public:
    struct MetaIndex_ {
        pbase::CMd5Blob md5;
        BucketId bucketId;
        MetaFalg falg;
        int64_t llOffset = 0;
        int32_t nSize = 0;
        int64_t llMask = -1;

        MetaIndex_() = default;
        MetaIndex_(const MetaHead_& head, const BucketId& id);
        bool operator<(const MetaIndex_& o) const { return md5 < o.md5; }
    };

    class CMetaIndex : public pbase::CDbBase, public pbase::CAsynDb<MetaIndex_> {
    public:
        CMetaIndex();
        ~CMetaIndex() override;

        // Opens (or creates) strDbPath/MetaIndex.db; false when it cannot be used (not a
        // database, unreadable): nothing can then be indexed in it.
        bool Init(CMetaStorager* pMetaStorager, const std::string& strDbPath);
        static std::string FilePath(const std::string& strDbPath);
        void CreateTables() override;

        void AsynInsert(const MetaHead_& head, const BucketId& id);
        void Write(std::vector<MetaIndex_>& vecIndex) override;
        bool IsEqual(const MetaIndex_& a, const MetaIndex_& b) override { return a.md5 == b.md5; }

        // Inserts or replaces each row and marks the inserted ones complete in
        // their bucket files; the result holds one flag per row (true: inserted).
        std::vector<bool> InsertBatch(std::vector<MetaIndex_>& vecIndex);
        bool GetIndex(const pbase::CMd5Blob& md5, MetaIndex_& index);
        bool FindQueued(const pbase::CMd5Blob& md5, MetaIndex_& index);
        bool IsExistComplete(const pbase::CMd5Blob& md5);
        void FlushQueued(const std::list<std::string>& listMd5);
        // false when the statement failed.
        bool AddPieceMask(const pbase::CMd5Blob& md5, int64_t llMask);
        void DeleteIndex(const pbase::CMd5Blob& md5);
        // Deletes the block's row only while it still names that bucket and offset.
        void DeleteIndexAt(const MetaIndex_& index);
        void FindLackMetas(const std::list<std::string>& listMetas, std::list<std::string>& listLack);
        bool ReviveFreed(const pbase::CMd5Blob& md5);
        void TouchCTime(const std::set<std::string>& setMetas);
        void ListBucketIds(std::list<BucketId>& listIds);
        bool ListBucketMetas(const BucketId& id, std::list<MetaIndex_>& listIndex, uint64_t& llTotal);
        bool GetBucketUsed(const BucketId& id, int64_t& llUsed);
        int GetFreePervent(const BucketId& id);
        bool ListBucketAll(const BucketId& id, std::list<MetaIndex_>& listIndex);
        void DeleteBucket(const BucketId& id);
        std::pair<int64_t, int64_t> GetAllUsed();
        void SetFree(const std::list<pbase::CMd5Blob>& listMd5, int32_t nTime);

        // True when the row (md5, bucket, offset) was handed to Write and could
        // not be committed; the record of it is dropped.
        bool TakeInsertFailure(const MetaIndex_& index);
        // Touches waiting for the next bulk refresh.
        size_t TouchPending();
        // Every row inserted or touched at or after the time.
        bool ListSince(int64_t llTime, std::list<MetaIndex_>& listIndex);
        // Every row written (queued ones are not).
        bool ListAll(std::list<MetaIndex_>& listIndex);
        // Makes the committed rows durable (a checkpoint of the write-ahead log);
        // without bWait it gives up where it would have to wait.
        bool Checkpoint(bool bWait = true);

        sqlite3* GetDb() const { return m_dbSql; }

    private:
        static void ReadRow(const pbase::CDbStatement& stmt, MetaIndex_& index);
        void CloseDb();
        void FinalizeStatements();
        void NoteFailures(const std::vector<MetaIndex_>& vecIndex, const std::vector<bool>* pOk);

        pbase::CDbStatement m_stmtInsert;
        // A batch's BEGIN and COMMIT, prepared once: every put commits one (under m_mutexTrans).
        pbase::CDbStatement m_stmtBegin;
        pbase::CDbStatement m_stmtCommit;
        bool RunPrepared(pbase::CDbStatement& stmt, const char* szSql, const char* szCallText);
        // Lookups by MD5 run on every read: their statements are prepared once.
        std::mutex m_mutexLookup;
        pbase::CDbStatement m_stmtGet;
        // Rows looked up lately (found or not), keyed by the 16 MD5 bytes. Every
        // statement that changes a row drops its entry after it ran, under
        // m_mutexLookup, so an entry never outlives the row it copies.
        std::unordered_map<std::string, std::pair<bool, MetaIndex_>> m_mapLookupCache;
        void Invalidate(const pbase::CMd5Blob& md5);
        void InvalidateAll();
        CMetaStorager* m_pMetaStorager = nullptr;
        // The insert statement is shared by the batch writer and piece puts.
        std::mutex m_mutexInsert;
        std::mutex m_mutexTouch;
        std::set<std::string> m_setTouchMetas;
        std::mutex m_mutexFailed;
        std::set<std::tuple<std::string, std::string, int64_t>> m_setFailed;
    };

    CMetaStorager();
    ~CMetaStorager();
    CMetaStorager(const CMetaStorager&) = delete;
    CMetaStorager& operator=(const CMetaStorager&) = delete;

    // ---- settings ----
    void SetReserveSpace(int64_t llBytes) { m_llReserveSpace = llBytes; }
    int64_t GetReserveSpace() const { return m_llReserveSpace; }
    void SetBucketSizeLimit(int64_t llBytes) { m_llBucketSizeLimit = llBytes; }

    // ---- everyday operations ----
    std::string Init(const std::vector<std::string>& vecStorePaths, const std::string& strDbPath, bool bCheckMd5);
    std::string PutMeta(const std::string& strMeta, const char* pBuff, int nSize);
    bool Get(const std::string& strMeta, char* pBuff, int& nSize, int nOffsetInBlk);
    bool GetMeta(const std::string& strMeta, char* pBuff, int& nSize, int nOffsetInBlk) {
        return Get(strMeta, pBuff, nSize, nOffsetInBlk);
    }
    std::string PutPiece(const std::string& strMeta, unsigned int nPieceIndex, const char* pBuff, int nPieceSize,
                         int nMetaSize);
    bool IsExistPiece(const std::string& strMeta, unsigned int nPieceIndex);
    bool IsExistMeta(const std::string& strMeta);
    void TouchMetas(const std::list<std::string>& listMetas);
    void FlushIndex();
    void FindLackMetas(const std::list<std::string>& listMetas, std::list<std::string>& listLack);
    // Every whole block the store holds: its id and size.
    std::vector<std::pair<std::string, int32_t>> ListCompleteMetas();

    // ---- bucket files ----
    static bool ReadBucketHead(const std::string& strPath, BucketHead_& head);
    bool CreateBucketFile(const std::string& strStorePath, BucketId& id, bool bTemporary);
    std::string WriteMeta(const Meta_& meta, const BucketId& id, bool bQueueIndex);
    // WriteMeta into a bucket whose handle stays open meanwhile.
    std::string WriteMetaAt(const Meta_& meta, const BucketInfo& info, bool bQueueIndex);
    void WriteMetaHead(const MetaHead_& metaHead, const BucketId& id);
    static bool ReadMetaHead(pbase::HANDLE hFile, int64_t llOffset, MetaHead_& head);
    bool ReadMeta(const MetaIndex_& index, char* pBuff, uint32_t& nSize, bool bCompressed, uint32_t nOffsetInBlk);
    bool ReadMetaChecked(const MetaIndex_& index, char* pBuff, uint32_t& nSize, bool bCompressed,
                         uint32_t nOffsetInBlk);
    void CommitMetaFalgs(const std::vector<MetaIndex_>& vecIndex);

    // ---- internals, public for the maintenance and the tests ----
    std::string AllocMeta(Meta_& meta, bool bQueueIndex, BucketId* pUsedId = nullptr);
    std::string GetNewBucketName(const std::set<int64_t>& setAlsoUsed = {});
    static int64_t AlignCluster(int64_t llOffset);
    bool CheckBucketsLack(std::list<BucketId>& listLack);
    int64_t GetBucketFileSize(const BucketId& id);
    bool FindBucket(const BucketId& id, BucketInfo& info);
    // Whether the bucket is open (rows of a bucket that is not read as missing).
    bool HasBucket(const BucketId& id);
    // Creates a bucket file in the folder and looks it up; logs and answers false on any failure.
    bool CreateAndFindBucket(const std::string& strFolder, bool bTemporary, BucketId& id, BucketInfo& info);
    BucketId GetPutBucketId();
    // Whether blocks are put into the bucket (it is never compacted or deleted meanwhile).
    bool IsPutBucket(const BucketId& id);
    std::vector<BucketInfo> ListBuckets();
    CMetaIndex& GetMetaIndex() { return m_index; }

    // ---- maintenance ----
    void FreeMetas(const std::list<std::string>& listMetas);
    void FreeOldMetas(const std::function<void(int)>& fnProgress, uint32_t nTime);
    std::string Reorder(const std::function<void(int)>& fnProgress, int nFreePercentForReorder, int64_t& llFreedSize);
    void SelectReorderBuckets(std::list<BucketInfo>& listBuckets, int nPercent);
    int64_t GetAllBucketSize();
    void DeleteBucketFile(const BucketId& id);
    bool CheckBackupBuckets(const std::string& strDbFile, const std::vector<std::string>& vecStorePaths,
                            int64_t& llTotal);
    bool BuildIndexFromBuckets(const std::string& strPath, const std::string& strDbPath);
    bool RebuildBuckets(const std::string& strSrcPath, const std::string& strDstPath);

    std::mutex& GetReorderMutex() { return m_mutexReorder; }

private:
    bool HasSpace(const std::string& strFolder, bool bLogFailure);
    // Available bytes of a folder's volume, asked of the system at most once a second;
    // throws as pbase::GetDiskSpaceInfo does.
    int64_t GetAvailable(const std::string& strFolder);
    // ReadMeta that also tells when the bytes behind the row are damaged (invalid
    // head, another block's head, data cut short), as opposed to merely unreachable.
    bool ReadMetaImpl(const MetaIndex_& index, char* pBuff, uint32_t& nSize, bool bCompressed, uint32_t nOffsetInBlk,
                      bool* pDamaged);
    // Chooses the lane's bucket: an open one with room that no other lane grows, or a new one.
    // Called with m_mutexBucket held; false when no volume has space.
    bool PickPutBucket(size_t nLane);
    // Whether a put found room above the reserve: a change of that is logged, not every put
    // (below the reserve every block read from the server is put and refused).
    void NoteSpace(bool bRoom);
    // Takes a free lane (waiting for one), keeps it until ReleaseLane; called with m_mutexBucket held.
    size_t TakeLane(std::unique_lock<std::mutex>& lockBucket);
    void ReserveAhead(size_t nLane, const BucketInfo& put, int64_t llOffset, int64_t llEnd);
    void ReleaseLane(size_t nLane);
    void RegisterBucket(const BucketInfo& info);
    std::string InitStore(const std::vector<std::string>& vecStorePaths, const std::string& strDbPath, bool bCheckMd5);
    // The steps of the start-up (InitStore): a storage folder's buckets opened and its leftovers
    // removed (true when its volume has room), one bucket file, the index built again from every
    // folder's buckets, and a put bucket made when none was found.
    bool OpenStoreFolder(const std::string& strFolder);
    void OpenBucketFile(const std::string& strPath);
    bool BuildIndexFromStoreFolders(const std::string& strDbPath);
    bool EnsurePutBucket();

    // The steps of a compaction (Reorder), one bucket at a time.
    struct ReorderProgress;
    struct CompactedCopy;
    // Leaves out the chosen buckets that became put buckets and keeps the others from becoming one.
    void MarkReordering(std::list<BucketInfo>& listBuckets);
    // POSS_OK when the bucket was compacted, deleted or kept; otherwise the compaction stops.
    std::string CompactBucket(const BucketInfo& bucket, char* pBuff, ReorderProgress& progress, int64_t& llFreedSize);
    // The folder of the first bucket whose volume has more than llNeed bytes available; empty if none.
    std::string PickReorderTarget(int64_t llNeed);
    std::string CopyBucketBlocks(const BucketInfo& bucket, const std::list<MetaIndex_>& listIndex, char* pBuff,
                                 ReorderProgress& progress, CompactedCopy& copy);
    // Reads a block whose bytes match its name; a damaged one loses its row and goes into setDropped.
    bool ReadBlockForCopy(const MetaIndex_& index, const std::string& strBucket, char* pBuff, uint32_t& nSize,
                          std::set<pbase::CMd5Blob>& setDropped);
    // Syncs the copy and renames it to its final name; false when the sync failed.
    bool SealCompactedBucket(const BucketId& id);
    // Points the copied blocks' rows at the copy; false while any block would still need the old bucket.
    bool MoveRowsToCopy(const BucketInfo& bucket, CompactedCopy& copy);
    // Blocks of the bucket with a live row that setCarried does not name (unreadable, revived from
    // free meanwhile, still filled piece by piece): while there is one the bucket stays, since
    // deleting it would take the block's only bytes and its row.
    size_t CountUncopied(const BucketId& id, const std::set<pbase::CMd5Blob>& setCarried);

    // Bucket data is written without syncing. A background pass syncs every bucket
    // that was written to and then records, in the state file beside the index, the
    // time the pass began: every row older than that time has its data on the disk.
    // After a run that did not end cleanly the rows from that time on are checked
    // against their MD5 at start-up, and a block whose data did not survive loses
    // its row, so it reads as missing instead of as wrong bytes.
    void RecoverAndStartSync(const std::string& strDbPath);
    void StopSync(bool bClean);
    bool SyncBuckets(bool bForce);
    bool WriteSyncState(const char* szState, int64_t llTime);
    bool ReadSyncState(std::string& strState, int64_t& llTime);
    void VerifyRecentBlocks(int64_t llSince);
    void NoteWrite() { m_llWrites.fetch_add(1); }
    // Scans a bucket file's blocks from 4096 on; fn gets each verified block's row and data.
    void ScanBucket(const std::string& strPath, const BucketId& id, pbase::HANDLE hFile,
                    const std::function<void(const MetaIndex_&, const char*, uint32_t)>& fn, int64_t& llBlocks);

    std::map<BucketId, BucketInfo> m_mapBuckets;
    CMetaIndex m_index;
    // The bucket each lane grows (the first lane's is the put bucket); changed under m_mutexBucket
    // and m_mutexMap, and never while its lane is busy.
    BucketInfo m_arrPutBuckets[PUT_LANES];
    bool m_arrLaneBusy[PUT_LANES] = {};  // guarded by m_mutexBucket
    // How far the file system has given out room ahead of each lane's appends; only the lane's
    // holder touches its entry.
    struct LaneRoom {
        BucketId id;
        int64_t llEnd = 0;
    };
    LaneRoom m_arrLaneRoom[PUT_LANES];
    std::condition_variable m_condLane;
    std::vector<std::string> m_vecStorePaths;
    std::mutex m_mutexPut;
    std::mutex m_mutexReorder;
    std::mutex m_mutexBucket;
    std::mutex m_mutexFile;
    bool m_bCheckMd5 = false;
    // Guards m_mapBuckets and the lanes' buckets against lookups while they change.
    mutable std::shared_mutex m_mutexMap;
    std::atomic<int64_t> m_llReserveSpace{DEFAULT_RESERVE_SPACE};
    std::atomic<int64_t> m_llBucketSizeLimit{DEFAULT_BUCKET_SIZE_LIMIT};
    std::mutex m_mutexSpace;
    std::map<std::string, std::pair<int64_t, int64_t>> m_mapSpace;  // folder -> (ms, available)
    // The last put found no volume with room.
    std::atomic<bool> m_bNoSpace{false};

    // Buckets a compaction is copying: none of them becomes the put bucket meanwhile,
    // since blocks put there after the copy began would go with the bucket.
    std::set<BucketId> m_setReordering;  // guarded by m_mutexMap

    std::string m_strSyncFile;
    std::thread m_threadSync;
    std::mutex m_mutexSyncWait;
    std::condition_variable m_condSync;
    bool m_bSyncStop = false;   // guarded by m_mutexSyncWait
    std::mutex m_mutexSyncRun;  // one sync pass at a time
    std::atomic<uint64_t> m_llWrites{0};
    uint64_t m_llSyncedWrites = 0;  // guarded by m_mutexSyncRun
    int64_t m_llSyncTime = 0;       // guarded by m_mutexSyncRun
};

using SCMetaStorager = CSingleton<CMetaStorager>;

}  // namespace SFileSystem
