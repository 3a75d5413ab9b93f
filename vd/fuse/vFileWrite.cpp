// Writes of an opened file: the write buffer, its flush into blocks of the local block store,
// truncation, and the metadata flush that hands the file's new object to its store.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <glog/logging.h>

#include "base/Common/GLogEx.h"
#include "base/Common/SpareBuffers.h"
#include "base/Vendor/md5.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"
#include "psdk/sdk/Auth.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/protocol.h"

namespace {

// The buffer is flushed once it holds this much, or when writes pause for longer than the pause.
const int64_t kFlushBufferBytes = 0x1000000;
const int64_t kFlushPauseMs = 6000;
// Whole blocks of one file stored at the same time; a writer with more waits for the oldest.
const size_t kMaxBlockPuts = 4;
// Memory of stored blocks kept for the next blocks of any file: its pages are there already,
// where fresh memory costs a page fault every 4 KiB the writer copies in. A writer in order holds
// as many at once as there are stores under way, the block it fills and the one buffered before
// the first store. Memory unused this long is given back.
const size_t kSpareBuffers = kMaxBlockPuts + 2;
const int64_t kSpareKeepMs = 30000;
// A write at least this long at the start of a block starts it in such memory.
const int64_t kBlockStartPiece = 0x20000;

// The workers that store whole blocks for every writer of the process: started as they are
// needed, up to a few, and kept (a thread per block would cost its start each time).
class CBlockWorkers {
public:
    static CBlockWorkers& Instance() {
        static CBlockWorkers* s_pWorkers = new CBlockWorkers();
        return *s_pWorkers;
    }
    // The work's end, or an invalid future when no worker could be started.
    std::shared_future<void> Run(std::function<void()> fnWork) {
        auto pTask = std::make_shared<std::packaged_task<void()>>(std::move(fnWork));
        std::shared_future<void> done = pTask->get_future().share();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nIdle == 0 && m_vecThreads.size() < kMaxWorkers) {
            try {
                m_vecThreads.emplace_back([this] { Serve(); });
            } catch (const std::system_error& e) {
                LOG(WARNING) << "No block worker could be started: " << e.what();
                if (m_vecThreads.empty()) return std::shared_future<void>();
            }
        }
        m_dequeWork.push_back([pTask] { (*pTask)(); });
        m_cond.notify_one();
        return done;
    }

private:
    static constexpr size_t kMaxWorkers = 4;
    void Serve() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_nIdle;
            m_cond.wait(lock, [this] { return !m_dequeWork.empty(); });
            --m_nIdle;
            std::function<void()> fnWork = std::move(m_dequeWork.front());
            m_dequeWork.pop_front();
            lock.unlock();
            fnWork();
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::function<void()>> m_dequeWork;
    std::vector<std::thread> m_vecThreads;
    size_t m_nIdle = 0;
};

pbase::CSpareBuffers& BlockSpares() {
    static pbase::CSpareBuffers* s_pSpares = new pbase::CSpareBuffers(kSpareBuffers, 0, kSpareKeepMs);
    return *s_pSpares;
}

// Stores the bytes as a block of the local block store under its name (its MD5): 0, or -ENOSPC /
// -EIO when the store refused it.
int32_t StoreBlockBytes(const char* pData, int32_t nLength, std::string& strName) {
    strName = pbase::GetBufferMd5(pData, static_cast<uint32_t>(nLength));
    const std::string strResult = SFileSystem::SCMetaStorager::instance()->PutMeta(strName, pData, nLength);
    if (strResult == SFileSystem::POSS_OK) return 0;
    LOG(ERROR) << "Put block " << strName << " , size " << nLength << " failed: " << strResult;
    return strResult == SFileSystem::POSS_NO_ENOUGH_SPACE ? -ENOSPC : -EIO;
}

// The name of the block of n zero bytes, stored in the local block store when it is not there:
// blocks are named by their bytes, so every zero-filled block of every file is this one block.
// 0, or -ENOSPC / -EIO when the store refused it.
int32_t ZeroBlock(int32_t nLength, std::string& strName) {
    static std::mutex* s_pMutex = new std::mutex();
    static std::map<int32_t, std::string>* s_pNames = new std::map<int32_t, std::string>();
    std::lock_guard<std::mutex> lock(*s_pMutex);
    std::vector<char> vecZeros;
    auto it = s_pNames->find(nLength);
    if (it == s_pNames->end()) {
        vecZeros.assign(static_cast<size_t>(nLength), 0);
        if (s_pNames->size() >= 16) s_pNames->clear();
        it = s_pNames->emplace(nLength, pbase::GetBufferMd5(vecZeros.data(), static_cast<uint32_t>(nLength))).first;
    }
    strName = it->second;
    if (SFileSystem::SCMetaStorager::instance()->IsExistMeta(strName)) return 0;
    if (vecZeros.empty()) vecZeros.assign(static_cast<size_t>(nLength), 0);
    std::string strStored;
    return StoreBlockBytes(vecZeros.data(), nLength, strStored);
}

}  // namespace

void CVFileContent::StampWriteTime() {
    int64_t llNow = NowMs();
    if (llNow == m_llOpenTime) {
        ++llNow;
    }
    m_llLastWriteTime = llNow;
}

bool CVFileContent::IsWholeBlock(const std::vector<std::pair<int64_t, int64_t>>& vecRanges, int64_t nIndex) {
    if (vecRanges.empty()) {
        return false;
    }
    int64_t llBlkSize = GetBlockSize();
    int64_t llAt = nIndex * llBlkSize;
    for (const auto& range : vecRanges) {
        if (range.first != llAt) {
            return false;
        }
        llAt += range.second;
    }
    return llAt >= (nIndex + 1) * llBlkSize;
}

void CVFileContent::InsertWrite(const char* pBuf, int64_t llSize, int64_t llOffset, int32_t nTime) {
    int64_t llBlkSize = GetBlockSize();
    int64_t llDone = 0;
    while (llDone < llSize) {
        // Each entry stays inside one block.
        int64_t llStart = llOffset + llDone;
        int64_t llBlockEnd = (llStart / llBlkSize + 1) * llBlkSize;
        int64_t llEnd = std::min(llOffset + llSize, llBlockEnd);
        const char* pPiece = pBuf + llDone;
        const size_t nPiece = static_cast<size_t>(llEnd - llStart);

        // Bytes written earlier under the new range give way: the later write wins.
        auto it = m_mapWriteBuff.lower_bound(llStart);
        if (it != m_mapWriteBuff.begin()) {
            auto itPrev = std::prev(it);
            int64_t llPrevEnd = itPrev->first + static_cast<int64_t>(itPrev->second.data.size());
            if (llPrevEnd > llStart) {
                if (llPrevEnd > llEnd) {
                    WriteEntry tail;
                    tail.data = itPrev->second.data.substr(static_cast<size_t>(llEnd - itPrev->first));
                    tail.nTime = itPrev->second.nTime;
                    m_mapWriteBuff[llEnd] = std::move(tail);
                }
                m_llBuffered -= llPrevEnd - llStart;
                itPrev->second.data.resize(static_cast<size_t>(llStart - itPrev->first));
                if (llPrevEnd > llEnd) {
                    m_llBuffered += llPrevEnd - llEnd;
                }
            }
        }
        it = m_mapWriteBuff.lower_bound(llStart);
        while (it != m_mapWriteBuff.end() && it->first < llEnd) {
            int64_t llEntryEnd = it->first + static_cast<int64_t>(it->second.data.size());
            m_llBuffered -= static_cast<int64_t>(it->second.data.size());
            if (llEntryEnd > llEnd) {
                WriteEntry tail;
                tail.data = it->second.data.substr(static_cast<size_t>(llEnd - it->first));
                tail.nTime = it->second.nTime;
                m_llBuffered += static_cast<int64_t>(tail.data.size());
                it = m_mapWriteBuff.erase(it);
                m_mapWriteBuff[llEnd] = std::move(tail);
                break;
            }
            it = m_mapWriteBuff.erase(it);
        }

        // Joined to its neighbours inside the block, so sequential writes make one entry.
        int64_t llAt = llStart;
        auto itNew = m_mapWriteBuff.lower_bound(llStart);
        if (itNew != m_mapWriteBuff.begin()) {
            auto itPrev = std::prev(itNew);
            int64_t llPrevEnd = itPrev->first + static_cast<int64_t>(itPrev->second.data.size());
            if (llPrevEnd == llStart && itPrev->first / llBlkSize == llStart / llBlkSize) {
                std::string& strPrev = itPrev->second.data;
                if (strPrev.size() + nPiece > strPrev.capacity()) {
                    // Sequential writes fill the block: room for all of it at once, not a copy per
                    // doubling, in the memory of a block stored before when there is one.
                    const size_t nRoom = static_cast<size_t>(llBlockEnd - itPrev->first);
                    std::string strRoom = BlockSpares().Take(nRoom);
                    strRoom.reserve(nRoom);
                    strRoom.assign(strPrev);
                    strPrev.swap(strRoom);
                }
                strPrev.append(pPiece, nPiece);
                itPrev->second.nTime = std::max(itPrev->second.nTime, nTime);
                llAt = itPrev->first;
            }
        }
        m_llBuffered += static_cast<int64_t>(nPiece);
        if (llAt == llStart) {
            WriteEntry entry;
            if (llStart % llBlkSize == 0 && static_cast<int64_t>(nPiece) >= kBlockStartPiece) {
                // Likely the start of a block written in order: in the memory of a block stored
                // before, as the rest of the block will be, and not in fresh memory first.
                entry.data = BlockSpares().Take(static_cast<size_t>(llBlkSize));
            }
            entry.data.assign(pPiece, nPiece);
            entry.nTime = nTime;
            m_mapWriteBuff[llStart] = std::move(entry);
        }
        auto itCur = m_mapWriteBuff.find(llAt);
        auto itNext = std::next(itCur);
        int64_t llCurEnd = itCur->first + static_cast<int64_t>(itCur->second.data.size());
        if (itNext != m_mapWriteBuff.end() && itNext->first == llCurEnd &&
            itNext->first / llBlkSize == llAt / llBlkSize) {
            itCur->second.data += itNext->second.data;
            itCur->second.nTime = std::max(itCur->second.nTime, itNext->second.nTime);
            m_mapWriteBuff.erase(itNext);
        }
        llDone += llEnd - llStart;
    }
}

bool CVFileContent::IsInSharedBlock(const VFileAttr& attr) {
    if (attr.llSize == 0) {
        return false;
    }
    if (attr.nFileObjectOffset != 0) {
        return true;
    }
    // At offset 0 a shared block shows by its length: the file is only its first bytes.
    std::lock_guard<std::mutex> lock(m_mutexBlk);
    auto it = m_mapBlocks.find(0);
    return m_mapBlocks.size() == 1 && it != m_mapBlocks.end() && it->second.nBlkSize > attr.llSize;
}

int32_t CVFileContent::UnpackSharedBlock() {
    {
        // Asked at every write: most files have a block of their own, seen without a copy of the
        // attributes (the two locks one after the other: elsewhere the block map's is taken first).
        int64_t llSize = 0;
        int32_t nOffset = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutexAttr);
            llSize = m_attr.llSize;
            nOffset = m_attr.nFileObjectOffset;
        }
        if (llSize == 0) return 0;
        if (nOffset == 0) {
            std::lock_guard<std::mutex> lockBlk(m_mutexBlk);
            if (m_mapBlocks.size() != 1) return 0;
        }
    }
    VFileAttr attr = GetAttr();
    if (!IsInSharedBlock(attr)) {
        return 0;
    }
    // The file's bytes lie inside a block shared with other files: before it changes it gets a
    // block holding its own bytes only, so nothing of the other files is written back.
    std::vector<char> vecData(static_cast<size_t>(attr.llSize));
    int32_t nSize = static_cast<int32_t>(attr.llSize);
    int32_t nResult = ReadBlockByIndex(0, vecData.data(), nSize, attr.nFileObjectOffset);
    if (nResult != 0 || nSize != static_cast<int32_t>(attr.llSize)) {
        LOG(ERROR) << attr.strName << " shared block could not be read, offset " << attr.nFileObjectOffset;
        return -5;
    }
    std::lock_guard<std::mutex> lock(m_mutexBlk);
    m_mapBlocks.clear();
    PutBlock(0, vecData.data(), nSize, "Unpack blk , ");
    std::lock_guard<std::mutex> lockAttr(m_mutexAttr);
    m_attr.nFileObjectOffset = 0;
    return 0;
}

int32_t CVFileContent::PutBlock(int32_t nIndex, const char* pData, int32_t nLength, const char* szLogPrefix,
                                std::string* pName) {
    CHECK(nLength != 0);
    std::string strName;
    const int32_t nStore = StoreBlockBytes(pData, nLength, strName);
    if (nStore != 0) {
        m_nStoreError = nStore;
        return nStore;
    }
    EnterBlock(nIndex, nLength, strName, szLogPrefix);
    if (pName != nullptr) *pName = strName;
    return 0;
}

int32_t CVFileContent::EnterZeroBlocks(int64_t nFirst, int64_t nLast, int32_t nLength) {
    if (nFirst > nLast) {
        return 0;
    }
    std::string strName;
    const int32_t nStore = ZeroBlock(nLength, strName);
    if (nStore != 0) {
        m_nStoreError = nStore;
        return nStore;
    }
    for (int64_t i = nFirst; i <= nLast; ++i) {
        m_mapBlocks[static_cast<int32_t>(i)] = BlockInfo(static_cast<int32_t>(i), nLength, strName);
    }
    PBASE_LOG_INFO << "Zero blk , " << GetAttr().strName << " , blk index " << nFirst << " to " << nLast << " , size "
                   << nLength << ", blk name " << strName;
    return 0;
}

void CVFileContent::EnterBlock(int32_t nIndex, int32_t nLength, const std::string& strName, const char* szLogPrefix) {
    m_mapBlocks[nIndex] = BlockInfo(nIndex, nLength, strName);
    PBASE_LOG_INFO << szLogPrefix << GetAttr().strName << " , blk index " << nIndex << " , size " << nLength
                   << ", blk name " << strName;
}

namespace {
std::mutex g_mutexPutHook;
std::function<void(int32_t, bool)> g_fnPutHook;

void CallPutHook(int32_t nIndex, bool bDone) {
    std::function<void(int32_t, bool)> fnHook;
    {
        std::lock_guard<std::mutex> lock(g_mutexPutHook);
        fnHook = g_fnPutHook;
    }
    if (fnHook) fnHook(nIndex, bDone);
}
}  // namespace

void SetBlockPutHook(std::function<void(int32_t nIndex, bool bDone)> fnHook) {
    std::lock_guard<std::mutex> lock(g_mutexPutHook);
    g_fnPutHook = std::move(fnHook);
}

void CVFileContent::PutBlockLater(int32_t nIndex, std::string&& strData, uint64_t nLogSeq, int64_t llFileSize) {
    // An earlier store of the same block lands first; the writer waits when too many are under way.
    while (!m_dequePuts.empty() && (m_dequePuts.size() >= kMaxBlockPuts || IsBlockPutPending(nIndex))) {
        std::shared_future<void> put = m_dequePuts.front().second;
        m_dequePuts.pop_front();
        put.get();
    }
    m_bStoringBlocks = true;
    NoteBlockUnderWay(nLogSeq);
    std::shared_ptr<std::string> pData = std::make_shared<std::string>(std::move(strData));
    auto fnStore = [this, nIndex, pData, nLogSeq, llFileSize]() {
        CallPutHook(nIndex, false);
        const int32_t nLength = static_cast<int32_t>(pData->size());
        std::string strName;
        const int32_t nStore = StoreBlockBytes(pData->data(), nLength, strName);
        if (nStore != 0) {
            m_nStoreError = nStore;
            DropBlockUnderWay(nLogSeq);
        } else {
            {
                std::lock_guard<std::mutex> lockBlk(m_mutexBlk);
                EnterBlock(nIndex, nLength, strName, "Flush blk , ");
            }
            LogBlock(nLogSeq, nIndex, nLength, strName, llFileSize);
        }
        BlockSpares().Keep(std::move(*pData));
        CallPutHook(nIndex, true);
    };
    std::shared_future<void> put = CBlockWorkers::Instance().Run(fnStore);
    if (!put.valid()) {
        // No worker to be had: the block, out of the buffer already, is stored here.
        LOG(WARNING) << "Flush blk " << nIndex << " on the writer's thread";
        fnStore();
        return;
    }
    m_dequePuts.emplace_back(nIndex, std::move(put));
}

bool CVFileContent::IsBlockPutPending(int32_t nIndex) const {
    for (const auto& put : m_dequePuts) {
        if (put.first == nIndex) {
            return true;
        }
    }
    return false;
}

void CVFileContent::WaitBlockPuts() {
    while (!m_dequePuts.empty()) {
        std::shared_future<void> put = m_dequePuts.front().second;
        m_dequePuts.pop_front();
        put.get();
    }
}

int32_t CVFileContent::write(const char* pBuf, int64_t llSize, int64_t llOffset, int32_t nOpenMode) {
    int32_t nLoad = LoadBlockMap();
    VFileAttr attr = GetAttr();
    if (nLoad != 0) {
        LOG(ERROR) << attr.strName << " read file block error!";
        return nLoad == -14 ? -2 : nLoad;
    }
    const int64_t llBlock = GetBlockSize();
    if (llSize > llBlock && llOffset >= 0) {
        // A call larger than the file's blocks goes in pieces of a block; a failed piece ends it
        // with what was written.
        int64_t llDone = 0;
        while (llDone < llSize) {
            const int64_t llPiece = std::min(llSize - llDone, llBlock);
            const int32_t nWritten = write(pBuf + llDone, llPiece, llOffset + llDone, nOpenMode);
            if (nWritten < 0) return llDone == 0 ? nWritten : static_cast<int32_t>(llDone);
            llDone += nWritten;
            if (nWritten < llPiece) break;
        }
        return static_cast<int32_t>(llDone);
    }
    if (llSize <= 0 || llOffset < 0) {
        return llOffset < 0 ? -22 : 0;
    }
    if (nOpenMode != OPEN_MODE_READ_WRITE) {
        return -13;
    }
    if (m_nStoreError != 0) {
        return m_nStoreError;
    }
    CVDisk* pDisk = SCVDiskManager::instance()->GetRootDisk();
    if (pDisk == nullptr) {
        return -19;
    }
    int64_t llWanted = attr.strUserId == SCProtocol::instance()->GetUserId() ? 0x80202 : 0x800000080202;
    if (!psdk::CAuth::HasPermission(static_cast<int64_t>(pDisk->GetAuthValue(attr.strParentId, attr.strId)),
                                    llWanted)) {
        return -13;
    }
    if (m_pMetaStore == nullptr) {
        // Registered stores stay for the life of the process: the one found at the open is the
        // store's.
        CMetaStore* pMetaStore = nullptr;
        int32_t nFind = FindMetaStore(m_strStoreId, pMetaStore);
        if (nFind != 0) {
            return nFind;
        }
    }
    int32_t nUnpack = UnpackSharedBlock();
    if (nUnpack != 0) {
        return nUnpack;
    }
    int64_t llBuffered = 0;
    const int64_t llNowMs = NowMs();
    const int64_t llBlkSize = GetBlockSize();
    {
        std::lock_guard<std::mutex> lock(m_mutexWrite);
        InsertWrite(pBuf, llSize, llOffset, static_cast<int32_t>(llNowMs / 1000));
        NoteUnlogged(llOffset, llSize, llBlkSize, llNowMs);
        llBuffered = m_llBuffered;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr.llSize = std::max(m_attr.llSize, llOffset + llSize);
    }
    // Once a block has been stored, each block a write completes is stored as the writer goes on,
    // so that the last release waits for the last block only.
    const bool bCompletesBlock = m_bStoringBlocks && (llOffset + llSize) / llBlkSize > llOffset / llBlkSize;
    if (llBuffered >= kFlushBufferBytes || bCompletesBlock || llNowMs - m_llLastWriteTime > kFlushPauseMs) {
        flushWriteBuff(false);
    }
    StampWriteTime();
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr.nMTime = static_cast<int32_t>(NowMs() / 1000);
    }
    m_bModified = true;
    m_bChanged = true;
    return static_cast<int32_t>(llSize);
}

int32_t CVFileContent::flushWriteBuff(bool bForce) {
    std::lock_guard<std::mutex> lockWrite(m_mutexWrite);
    if (m_mapWriteBuff.empty()) {
        if (bForce) {
            WaitBlockPuts();
        }
        return 0;
    }
    const int64_t llBlkSize = GetBlockSize();
    const int64_t llNowMs = NowMs();
    const VFileAttr attr = GetAttr();
    // The entries of each block (the bytes stay in the buffer until stored; a block's work erases
    // only its own entries, so the others' iterators stay valid).
    std::map<int64_t, std::vector<WriteIter>> mapByBlock;
    for (auto it = m_mapWriteBuff.begin(); it != m_mapWriteBuff.end(); ++it) {
        mapByBlock[it->first / llBlkSize].push_back(it);
    }

    int32_t nResult = 0;
    std::vector<char> vecBlock;
    for (const auto& block : mapByBlock) {
        if (FlushBufferedBlock(block.first, block.second, bForce, llNowMs, attr, vecBlock) != 0) {
            nResult = -5;
        }
    }
    if (bForce) {
        WaitBlockPuts();
    }
    if (FillBelowTheEnd(attr, vecBlock) != 0) {
        nResult = -5;
    }
    TouchStoredBlocks();
    return nResult != 0 ? nResult : m_nStoreError.load();
}

void CVFileContent::StoreFromBuffer(int64_t nIndex, const char* pData, int64_t llLength, int64_t llFileSize) {
    const uint64_t nSeq = NextLogSeq();
    std::string strName;
    int32_t nStore = 0;
    {
        std::lock_guard<std::mutex> lockBlk(m_mutexBlk);
        nStore = PutBlock(static_cast<int32_t>(nIndex), pData, static_cast<int32_t>(llLength), "Flush blk , ", &strName);
    }
    DropUnlogged(nIndex);
    if (nStore == 0) LogBlock(nSeq, static_cast<int32_t>(nIndex), static_cast<int32_t>(llLength), strName, llFileSize);
}

int32_t CVFileContent::FlushBufferedBlock(int64_t nIndex, const std::vector<WriteIter>& vecEntries, bool bForce,
                                          int64_t llNowMs, const VFileAttr& attr, std::vector<char>& vecBlock) {
    const int64_t llBlkSize = GetBlockSize();
    std::vector<std::pair<int64_t, int64_t>> vecRanges;
    vecRanges.reserve(vecEntries.size());
    int32_t nNewest = 0;
    for (const WriteIter& it : vecEntries) {
        vecRanges.emplace_back(it->first, static_cast<int64_t>(it->second.data.size()));
        nNewest = std::max(nNewest, it->second.nTime);
    }
    const bool bWhole = IsWholeBlock(vecRanges, nIndex);
    if (!bForce && m_bOpened && !bWhole) {
        // A partial block written to lately stays buffered: more writes may complete it.
        if (llNowMs - static_cast<int64_t>(nNewest) * 1000 < kFlushPauseMs) {
            return 0;
        }
    }
    if (bWhole && vecEntries.size() == 1) {
        // A block written whole is new throughout: it is stored on another thread while the
        // writer goes on.
        const WriteIter it = vecEntries.front();
        m_llBuffered -= static_cast<int64_t>(it->second.data.size());
        std::string strData = std::move(it->second.data);
        m_mapWriteBuff.erase(it);
        DropUnlogged(nIndex);
        PutBlockLater(static_cast<int32_t>(nIndex), std::move(strData), NextLogSeq(), attr.llSize);
        return 0;
    }
    if (IsBlockPutPending(static_cast<int32_t>(nIndex))) {
        // The earlier bytes of the block must be in the map before they are read under the new ones.
        WaitBlockPuts();
    }
    // Every block but the file's last is whole; the last ends at the file's size.
    int64_t llLength = std::min(llBlkSize, attr.llSize - nIndex * llBlkSize);
    for (const auto& range : vecRanges) {
        llLength = std::max(llLength, range.first - nIndex * llBlkSize + range.second);
    }
    // The furthest byte written lies inside the block (the bytes are copied into a block's room).
    VFILE_CHECK(llLength - 1 < llBlkSize, "nPieceOverOffsetInBkt < m_llDefaultBlkSize");
    bool bHasOld = false;
    {
        std::lock_guard<std::mutex> lockBlk(m_mutexBlk);
        bHasOld = m_mapBlocks.count(static_cast<int32_t>(nIndex)) != 0;
    }
    const WriteIter itFirst = vecEntries.front();
    if (!bHasOld && vecEntries.size() == 1 && itFirst->first == nIndex * llBlkSize &&
        static_cast<int64_t>(itFirst->second.data.size()) == llLength) {
        // The block is this one entry (the end of a file written in order): stored from it as
        // it stands, and its memory kept for the next blocks.
        StoreFromBuffer(nIndex, itFirst->second.data.data(), llLength, attr.llSize);
        m_llBuffered -= llLength;
        std::string strDone = std::move(itFirst->second.data);
        m_mapWriteBuff.erase(itFirst);
        if (static_cast<int64_t>(strDone.capacity()) >= llBlkSize) {
            BlockSpares().Keep(std::move(strDone));
        }
        return 0;
    }
    // Room for the block's length only (a small file's block is small).
    vecBlock.assign(static_cast<size_t>(llLength), 0);
    if (bHasOld) {
        // The block's earlier bytes, whatever the file object says, so nothing stored before
        // is rebuilt over zeros.
        int32_t nOld = static_cast<int32_t>(llLength);
        if (ReadBlockByIndex(static_cast<int32_t>(nIndex), vecBlock.data(), nOld, 0) != 0) {
            LOG(WARNING) << "Get file block for index " << nIndex * llBlkSize << " error, File name " << attr.strName;
            // Writing the block from the buffered bytes alone would lose the rest of it:
            // they stay buffered and the flush reports the failure.
            return -5;
        }
    }
    for (const WriteIter& it : vecEntries) {
        const std::string& strData = it->second.data;
        memcpy(vecBlock.data() + (it->first - nIndex * llBlkSize), strData.data(), strData.size());
    }
    VFILE_CHECK(llLength != 0, "nSizeFileBlk != 0");
    StoreFromBuffer(nIndex, vecBlock.data(), llLength, attr.llSize);
    for (const WriteIter& it : vecEntries) {
        m_llBuffered -= static_cast<int64_t>(it->second.data.size());
        m_mapWriteBuff.erase(it);
    }
    return 0;
}

int32_t CVFileContent::FillBelowTheEnd(const VFileAttr& attr, std::vector<char>& vecBlock) {
    const int64_t llBlkSize = GetBlockSize();
    int32_t nResult = 0;
    // Blocks below the file's data that nothing was written to (a write past the end) are zeros,
    // and a block that ended the file before is filled up with zeros: every block but the last
    // is whole.
    std::vector<int32_t> vecShort;
    {
        std::lock_guard<std::mutex> lockBlk(m_mutexBlk);
        int64_t nHighest = -1;
        if (!m_mapBlocks.empty()) {
            nHighest = m_mapBlocks.rbegin()->first;
        }
        if (!m_mapWriteBuff.empty()) {
            nHighest = std::max(nHighest, m_mapWriteBuff.rbegin()->first / llBlkSize);
        }
        for (const auto& put : m_dequePuts) {
            nHighest = std::max<int64_t>(nHighest, put.first);
        }
        auto fnMissing = [&](int64_t j) {
            if (m_mapBlocks.count(static_cast<int32_t>(j)) != 0 || IsBlockPutPending(static_cast<int32_t>(j))) {
                return false;
            }
            auto itBuffered = m_mapWriteBuff.lower_bound(j * llBlkSize);
            return itBuffered == m_mapWriteBuff.end() || itBuffered->first >= (j + 1) * llBlkSize;
        };
        for (int64_t j = 0; j < nHighest; ++j) {
            auto itBlock = m_mapBlocks.find(static_cast<int32_t>(j));
            if (itBlock != m_mapBlocks.end()) {
                if (itBlock->second.nBlkSize < llBlkSize && !IsBlockPutPending(static_cast<int32_t>(j))) {
                    vecShort.push_back(static_cast<int32_t>(j));
                }
                continue;
            }
            if (!fnMissing(j)) {
                continue;
            }
            int64_t nEnd = j;
            while (nEnd + 1 < nHighest && fnMissing(nEnd + 1)) {
                ++nEnd;
            }
            EnterZeroBlocks(j, nEnd, static_cast<int32_t>(llBlkSize));
            j = nEnd;
        }
    }
    for (int32_t nIndex : vecShort) {
        vecBlock.assign(static_cast<size_t>(llBlkSize), 0);
        int32_t nOld = static_cast<int32_t>(llBlkSize);
        if (ReadBlockByIndex(nIndex, vecBlock.data(), nOld, 0) != 0) {
            LOG(WARNING) << "Get file block for index " << nIndex * llBlkSize << " error, File name " << attr.strName;
            nResult = -5;
            continue;
        }
        std::lock_guard<std::mutex> lockBlk(m_mutexBlk);
        PutBlock(nIndex, vecBlock.data(), static_cast<int32_t>(llBlkSize), "Fill blk , ");
    }
    return nResult;
}

void CVFileContent::TouchStoredBlocks() {
    std::set<std::string> setNames;
    int64_t llTotal = 0;
    {
        std::lock_guard<std::mutex> lockBlk(m_mutexBlk);
        for (const auto& entry : m_mapBlocks) {
            setNames.insert(entry.second.strBlk);
            llTotal += entry.second.nBlkSize;
        }
    }
    std::list<std::string> listNames(setNames.begin(), setNames.end());
    {
        // The size stays the larger of the stored blocks and the data still buffered.
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr.llSize = std::max(m_attr.llSize, llTotal);
    }
    SFileSystem::SCMetaStorager::instance()->TouchMetas(listNames);
}

pbase::BlockIdMap CVFileContent::BlockList(int64_t& llTotal) {
    pbase::BlockIdMap mapList;
    llTotal = 0;
    for (const auto& entry : m_mapBlocks) {
        mapList[entry.first] = {entry.second.strBlk, entry.second.nBlkSize};
        llTotal += entry.second.nBlkSize;
    }
    return mapList;
}

int32_t CVFileContent::release(pbase::CPFileInfo& fileInfo) {
    // One at a time (the closes of two processes may come together): an older record is never
    // saved over a newer one, and a close that finds nothing left to record returns once the
    // record it relies on is saved.
    std::lock_guard<std::mutex> lockRecord(m_mutexRecord);
    if (m_nStoreError != 0) {
        // Some of what was written is in no block: recording the rest would replace the file's
        // last good version with a damaged one.
        LOG(ERROR) << GetAttr().strName << " is not recorded: blocks of it could not be stored";
        m_bModified = false;
        return m_nStoreError;
    }
    if (!m_bModified) {
        return 0;
    }
    m_bModified = false;
    std::string strObject;
    int64_t llTotal = 0;
    VFileAttr attr;
    uint64_t nLogSeq = 0;
    {
        std::lock_guard<std::mutex> lockWrite(m_mutexWrite);
        WaitBlockPuts();
        nLogSeq = m_nLogSeq;
        // Bytes left buffered (a failed flush, or a write of another process since the flush)
        // are not in the blocks: the file stays modified and keeps its size in memory, while the
        // store gets what the blocks hold.
        const bool bBuffered = !m_mapWriteBuff.empty();
        if (bBuffered) {
            m_bModified = true;
        }
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        pbase::BlockIdMap mapList = BlockList(llTotal);
        if (!mapList.empty()) {
            strObject = pbase::MakeClusterId(mapList);
            if (!SFileSystem::SCObjectDb::instance()->InsertObjects(std::list<SFileSystem::ObjectInfo>{
                    SFileSystem::ObjectInfo(strObject, strObject, llTotal, m_mapBlocks)})) {
                // Its block list is kept nowhere: the close fails, and the next one records it again.
                LOG(ERROR) << GetAttr().strName << " is not recorded: the object database cannot be written";
                m_bModified = true;
                return -EIO;
            }
        }
        // Still under the buffer's lock: a write that comes meanwhile keeps the size it made.
        std::lock_guard<std::mutex> lockAttr(m_mutexAttr);
        if (!bBuffered) {
            m_attr.llSize = llTotal;
        }
        m_attr.strFileObject = strObject;
        m_attr.nFileObjectOffset = 0;
        attr = m_attr;
    }
    if (m_bUnlinked) {
        // Removed while open: nothing is recorded (the node's id may be another file's by now).
        fileInfo = pbase::CPFileInfo();
        return 0;
    }
    pbase::CPFileInfo record = m_pMetaStore->GetFileInfo(attr.strId);
    if (!record.IsValid()) {
        // Deleted while open: there is no record to update, and none is made up.
        LOG(ERROR) << "CVFile::release flush file id " << attr.strId << " , " << attr.strName << " not exist!";
        fileInfo = record;
        return 0;
    }
    RunRecordHook(attr.strId);
    record.syncStatus = pbase::kSyncWaitUpload;
    record.strFileObject = strObject;
    record.llSize = llTotal;
    record.nATime = NowSec();
    record.nMTime = VFileAttr::RecordTime(attr.nMTime);
    record.strMUserId = SCProtocol::instance()->GetUserId();
    record.nCTime = VFileAttr::RecordTime(attr.nCTime);
    record.nFileObjectOffset = 0;
    VFILE_CHECK(!record.strParentID.empty(), "!fileInfo.strParentID.empty()");
    // The content alone: the record's name and folder may have changed since it was read.
    if (!m_pMetaStore->SaveContent(record)) {
        // Not recorded: the file stays modified, and its log keeps what was written.
        m_bModified = true;
        m_nRecordError = CMetaStore::WriteError();
        fileInfo = m_pMetaStore->GetFileInfo(attr.strId);
        return m_nRecordError;
    }
    m_nRecordError = 0;
    DropLogIfRecorded(nLogSeq);
    PBASE_LOG_INFO << "flush file meta info to db, name=" << record.strName << " , size=" << record.llSize
                   << " , fileobject=" << record.strFileObject;
    fileInfo = record;
    return 0;
}

int32_t CVFileContent::flush(pbase::CPFileInfo& fileInfo) {
    int32_t nFlush = flushWriteBuff(true);
    int32_t nRelease = release(fileInfo);
    return nFlush != 0 ? nFlush : nRelease;
}

int32_t CVFileContent::fsync() {
    pbase::CPFileInfo scratch(true);
    return flush(scratch);
}

int32_t CVFileContent::TruncateUnloadedToZero() {
    {
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        m_mapBlocks.clear();
        m_bBlocksLoaded = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        if (m_attr.llSize == 0) {
            return 0;
        }
        m_attr.llSize = 0;
        m_attr.nFileObjectOffset = 0;
        // A change of size is a change of the contents.
        m_attr.nMTime = NowSec();
    }
    m_bModified = true;
    m_bChanged = true;
    StampWriteTime();
    LogTruncate(0);
    return 0;
}

int32_t CVFileContent::ShrinkBlocks(int64_t llNewSize, std::vector<char>& vecBlock) {
    if (llNewSize == 0) {
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        m_mapBlocks.clear();
        return 0;
    }
    const int64_t llBlkSize = GetBlockSize();
    const int64_t k = (llNewSize - 1) / llBlkSize;
    const int64_t r = llNewSize - k * llBlkSize;
    int32_t nRead = static_cast<int32_t>(r);
    bool bHave = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        bHave = m_mapBlocks.count(static_cast<int32_t>(k)) != 0;
    }
    if (bHave) {
        int32_t nResult = ReadBlockByIndex(static_cast<int32_t>(k), vecBlock.data(), nRead, 0);
        if (nResult != 0) {
            LOG(ERROR) << "Get block data failed, index = " << k;
            return nResult;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutexBlk);
    VFILE_CHECK(r != 0, "nBlkSize != 0");
    PutBlock(static_cast<int32_t>(k), vecBlock.data(), static_cast<int32_t>(r), "Modify truncate blk , ");
    m_mapBlocks.erase(m_mapBlocks.upper_bound(static_cast<int32_t>(k)), m_mapBlocks.end());
    return 0;
}

int32_t CVFileContent::GrowBlocks(int64_t llOldSize, int64_t llNewSize, std::vector<char>& vecBlock) {
    // Growth stores at most the old last block, extended with zeros: every block after it is
    // the block of zeros of its length, stored once for all files.
    const int64_t llBlkSize = GetBlockSize();
    const int64_t k = (llNewSize - 1) / llBlkSize;
    const int64_t o = llOldSize == 0 ? 0 : (llOldSize - 1) / llBlkSize;
    int64_t nZeroFrom = o;
    if (llOldSize > 0) {
        const int64_t llLength = o == k ? llNewSize - o * llBlkSize : llBlkSize;
        int32_t nStored = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutexBlk);
            auto it = m_mapBlocks.find(static_cast<int32_t>(o));
            nStored = it == m_mapBlocks.end() ? 0 : it->second.nBlkSize;
        }
        if (nStored != llLength) {
            int32_t nRead = static_cast<int32_t>(llBlkSize);
            int32_t nResult = ReadBlockByIndex(static_cast<int32_t>(o), vecBlock.data(), nRead, 0);
            if (nResult != 0) {
                LOG(ERROR) << "Get block data failed, index = " << o;
                return nResult;
            }
            std::lock_guard<std::mutex> lock(m_mutexBlk);
            PutBlock(static_cast<int32_t>(o), vecBlock.data(), static_cast<int32_t>(llLength),
                     "Add truncate blk , ");
        }
        nZeroFrom = o + 1;
    }
    if (nZeroFrom > k) {
        return 0;
    }
    const int64_t llLast = llNewSize - k * llBlkSize;
    VFILE_CHECK(llLast > 0, "nBlkSize > 0");
    std::lock_guard<std::mutex> lock(m_mutexBlk);
    int32_t nZero = EnterZeroBlocks(nZeroFrom, k - 1, static_cast<int32_t>(llBlkSize));
    if (nZero == 0) {
        nZero = EnterZeroBlocks(k, k, static_cast<int32_t>(llLast));
    }
    return nZero;
}

int32_t CVFileContent::truncate(const std::string& /*strPath*/, int64_t llNewSize) {
    if (llNewSize == 0 && !m_bBlocksLoaded) {
        // Nothing of the old contents stays: their block list (the server's, maybe) is not needed.
        // Unloaded, the map has had no writes, so nothing is buffered.
        return TruncateUnloadedToZero();
    }
    int32_t nLoad = LoadBlockMap();
    VFileAttr attr = GetAttr();
    if (nLoad != 0) {
        LOG(ERROR) << attr.strName << " read file block error!";
        return nLoad == -14 ? -2 : nLoad;
    }
    if (llNewSize < 0) {
        return -22;
    }
    int32_t nUnpack = UnpackSharedBlock();
    if (nUnpack != 0) {
        return nUnpack;
    }
    // Buffered bytes first, so the block map is the whole file.
    int32_t nFlush = flushWriteBuff(true);
    if (nFlush != 0) {
        return nFlush;
    }
    attr = GetAttr();
    if (llNewSize == attr.llSize) {
        return 0;
    }
    m_bModified = true;
    m_bChanged = true;
    std::vector<char> vecBlock(static_cast<size_t>(GetBlockSize()), 0);
    int32_t nBlocks = llNewSize < attr.llSize ? ShrinkBlocks(llNewSize, vecBlock)
                                              : GrowBlocks(attr.llSize, llNewSize, vecBlock);
    if (nBlocks != 0) {
        return nBlocks;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr.llSize = llNewSize;
        m_attr.nMTime = NowSec();
    }
    StampWriteTime();
    // The blocks hold the new size; the file's record changes with its close, and the log holds
    // the truncation until then.
    if (m_nStoreError != 0) return m_nStoreError.load();
    LogTruncate(llNewSize);
    return 0;
}
