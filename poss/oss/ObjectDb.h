#pragma once
// The object database object.db: which blocks make up each file object, and a
// reader that streams an object's blocks back out of the block store.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/Common/Err.h"
#include "base/DB/DbBase.h"
#include "base/DB/PFileInfo.h"
#include "poss/oss/MetaStorager.h"

namespace SFileSystem {

// Block index -> (block id, block size), ascending index.
typedef pbase::BlockIdMap BlockMap;

struct ObjectInfo {
    std::string strObject;
    std::string strObjectHash;
    int64_t llObjectSize = 0;
    std::string strBlkListHash;
    BlockMap mapBlk;

    ObjectInfo() = default;
    ObjectInfo(const std::string& strObject_, const std::string& strObjectHash_, int64_t llObjectSize_,
               const BlockMap& mapBlk_);
    // The block list in the form the virtual disk keeps.
    ObjectInfo(const std::string& strObject_, const std::string& strObjectHash_, int64_t llObjectSize_,
               const std::map<int32_t, BlockInfo>& mapBlk_);
    bool CheckValid() const;
};

struct ObjectBlockRow {
    std::string strObject;
    std::string strObjectHash;
    int64_t llObjectSize = 0;
    int32_t nObjectCTime = 0;
    std::string strBlkListHash;
    std::string strBlk;
    int32_t nBlkIndex = 0;
    int32_t nBlkSize = 0;

    ObjectBlockRow() = default;
    ObjectBlockRow(const std::string& strObject_, const std::string& strObjectHash_, int64_t llObjectSize_,
                   const std::string& strBlkListHash_, const std::string& strBlk_, int32_t nBlkIndex_,
                   int32_t nBlkSize_);
};

struct ObjectStat {
    int64_t llObjectCount = 0;
    int64_t llBlockCount = 0;
    int64_t llTotalSize = 0;
};

class CReadObject;

class CObjectDb : public pbase::CDbBase {
public:
    CObjectDb();
    ~CObjectDb() override;

    using pbase::CDbBase::Open;
    // Opens object.db in the given folder. A file SQLite finds damaged is moved aside
    // (".damaged") and started anew; the rows SQLite can still read of it wait for
    // RestoreSalvaged.
    void Open(const std::string& strDbPath);
    // Whether the open database answers: a damaged file opens and then fails every statement.
    bool IsUsable();
    // Records the objects salvaged from a damaged object.db whose blocks the block store holds
    // (called once the store is up); the number recorded.
    size_t RestoreSalvaged();
    // An object the database does not know, found among the stored blocks: a block list whose id
    // is its name (one block of any size, or the 10 MiB blocks and the last one of a file of
    // llSize bytes). Recorded when found.
    bool RebuildObject(const std::string& strObject, int64_t llSize);
    void InitStatements() override;
    void CreateTables() override;

    // False when the rows could not be written (nothing of them is kept).
    bool InsertObjects(const std::map<std::string, ObjectInfo>& mapObjects);
    // The list form of the virtual disk's callers; objects keyed by name.
    bool InsertObjects(const std::list<ObjectInfo>& listObjects);
    bool Get(const std::string& strObject, std::map<int32_t, BlockInfo>& mapBlk);
    bool GetObjectBlocks(const std::string& strObject, std::map<int32_t, BlockInfo>& mapBlk) {
        return Get(strObject, mapBlk);
    }
    bool GetObjectSize(const std::string& strObject, int64_t& llSize);
    bool IsExistObject(const std::string& strObject);
    bool QueryObjectBlocks(const std::string& strObject, BlockMap& mapBlk, int32_t nIndexBegin, int32_t nIndexEnd);
    int64_t GetObjectSizeFrom(const std::string& strObject, int32_t nIndexBegin);
    void EnumBlocks(const std::function<bool(const std::string&)>& fn);
    void EnumObjects(const std::function<bool(const std::string&)>& fn);
    ObjectStat GetStat();
    std::shared_ptr<CReadObject> GetReadObjectObj(const std::string& strObject, int32_t nIndexBegin);
    void StartCleanup();
    bool IsCleanupRunning() const { return m_bCleanupRunning.load(); }
    void WaitCleanup();
    bool IsExistBlock(const std::string& strBlk);
    bool IsExistObjectAndComplete(const std::string& strObject);
    bool IsObjectComplete(const std::string& strObject);
    void DeleteObjects(const std::list<std::string>& listObjects);
    void DeleteObjectsBefore(const std::list<std::string>& listObjects, int32_t nCTime);
    void TouchObject(const std::string& strObject);
    int SampleObjects(int nCount, std::map<uint32_t, std::string>& mapObjects);
    void ReadRow(const pbase::CDbStatement& stmt, ObjectBlockRow& row);

private:
    void TakeOverDamaged(const std::string& strAside) override;
    bool IsExistObjectCached(const std::string& strObject);
    void DeleteObject(const std::string& strObject);
    void Cleanup();
    bool QueryBool(const std::string& strSql, const std::string& strObject);
    void FinalizeStatements();

    std::mutex m_mutexExistBlk;
    pbase::CDbStatement m_stmtInsert;
    pbase::CDbStatement m_stmtExistBlk;
    pbase::CDbStatement m_stmtIsExistObjectAndComplete;
    pbase::CDbStatement m_stmtIsExistObject;
    pbase::CDbStatement m_stmtDelObject;
    pbase::CDbStatement m_stmtUpdateCTimeToNow;
    std::future<void> m_futureCleanup;
    std::atomic<bool> m_bCleanupRunning{false};
    // Statements used without the transaction lock get one of their own.
    std::mutex m_mutexStmt;
    // Rows read out of a damaged object.db, until RestoreSalvaged.
    std::list<ObjectBlockRow> m_listSalvaged;
};

class CReadObject {
public:
    CReadObject();
    CReadObject(const CReadObject&) = delete;
    CReadObject& operator=(const CReadObject&) = delete;

    void Init(const std::string& strObject, int32_t nIndexBegin);
    // The next block's size, with *ppBuff on the reader's buffer; 0 when done or unreadable.
    int32_t ReadNextBlock(char** ppBuff);
    // Writes the remaining blocks into the file (which is truncated first).
    int64_t ReadToFile(const std::string& strPath, int64_t& llTotal);
    // Writes the remaining blocks to a connected socket; a send error throws
    // boost::system::system_error.
    int64_t ReadToSocket(int nSocket);
    const std::string& GetObject() const { return m_strObject; }

private:
    std::string m_strObject;
    BlockMap m_mapBlk;
    int32_t m_nIndex = 0;
    std::unique_ptr<char[]> m_ptrBuff;
};

using SCObjectDb = CSingleton<CObjectDb>;

}  // namespace SFileSystem
