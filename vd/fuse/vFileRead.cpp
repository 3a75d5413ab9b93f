// Reads of an opened file: the block map, block ranges read piece by piece from the local block
// store, pieces fetched by range from the object service and kept, and the record of a file
// whose blocks are all local.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <cerrno>
#include <cstring>
#include <list>

#include <glog/logging.h>

#include "base/Common/GLogEx.h"
#include "base/Vendor/md5.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"
#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/ServerCalls.h"
#include "psdk/sdk/pfile.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/ServerFlight.h"
#include "vd/fuse/vFile.h"
#include "vd/net/protocol.h"

namespace {

const int64_t kPieceSize = 0x80000;
const int kPieceShift = 19;
const int64_t kMaxBlockSize = pbase::META_DEFAULT_SIZE;

// Progress of a fetch: nothing to report; stopped once the reader's watch gives up.
int ReaderProgress(void*, double, double, double, double) {
    return psdk::ScopedExchangeWatch::CurrentGivesUp() ? 1 : 0;
}

// Block lists asked at an open, by file object, until the first read takes them. One not taken
// within this long is dropped (a later read asks again).
constexpr auto kPrefetchKeep = std::chrono::seconds(15);
constexpr size_t kPrefetchMax = 4096;

struct PrefetchedList {
    servercalls::Answer<std::pair<bool, std::vector<BlockInfo>>> answer;
    std::chrono::steady_clock::time_point tAsked;
};

std::mutex g_mutexPrefetch;
std::map<std::string, PrefetchedList> g_mapPrefetch;

// The prefetched answer for the object, waited for; false when none was asked.
bool TakePrefetched(const std::string& strFileObject, bool& bOk, std::vector<BlockInfo>& vecBlocks) {
    servercalls::Answer<std::pair<bool, std::vector<BlockInfo>>> answer;
    {
        std::lock_guard<std::mutex> lock(g_mutexPrefetch);
        auto it = g_mapPrefetch.find(strFileObject);
        if (it == g_mapPrefetch.end()) {
            return false;
        }
        answer = it->second.answer;
        g_mapPrefetch.erase(it);
    }
    try {
        // The reader waits as long as its own exchange would (its watch).
        const auto got = answer.GetUnless([] { return psdk::ScopedExchangeWatch::CurrentGivesUp(); });
        bOk = got && got->first;
        if (got) vecBlocks = got->second;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Block list of " << strFileObject << " not read: " << e.what();
        bOk = false;
    }
    return true;
}

// The block list of a file object, fetched beside the reader, who waits for it as a read waits
// (serverwait): 0, -EFAULT when the server has none, or -EIO, -EINTR. A fetch the reader stopped
// waiting for goes on, and its answer serves the next read a while.
int32_t ListBlocksForRead(const std::string& strFileObject, std::vector<BlockInfo>& vecBlocks) {
    static CServerFlights<std::pair<bool, std::vector<BlockInfo>>> s_flights;
    serverflight::Waited<std::pair<bool, std::vector<BlockInfo>>> waited = s_flights.Ask(
        strFileObject,
        [strFileObject] {
            psdk::ScopedExchangeWatch watch(serverwait::kReadQuietMs);
            std::pair<bool, std::vector<BlockInfo>> got;
            if (!TakePrefetched(strFileObject, got.first, got.second)) {
                got.first = SCProtocol::instance()->GetBlockCluster(strFileObject, got.second);
            }
            return got;
        },
        serverwait::Kind::kRead);
    if (!waited.answer) return waited.end == serverwait::End::kAnswered ? -EFAULT : serverwait::ErrnoOf(waited.end);
    if (!waited.answer->first) return -EFAULT;
    vecBlocks = std::move(waited.answer->second);
    return 0;
}

// A piece fetched for its readers: its bytes, or none when a fetch ahead of them stored it.
struct FetchedPiece {
    bool bOk = false;
    std::shared_ptr<const std::string> pData;
};

// Fetches a piece of a block, checks it and stores it (on the fetching thread).
FetchedPiece FetchPiece(const std::string& strFileName, const std::string& strBlkName, int64_t llPiece,
                        int32_t nBlkLength) {
    FetchedPiece fetched;
    // A fetch of the piece queued or running ahead of the reader serves it, or one that stored it
    // since the reader looked.
    SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
    if (TakeReadAhead(strBlkName, static_cast<int32_t>(llPiece)) ||
        pStore->IsExistPiece(strBlkName, static_cast<unsigned>(llPiece))) {
        fetched.bOk = true;
        return fetched;
    }
    const int64_t llFrom = llPiece * kPieceSize;
    auto pData = std::make_shared<std::string>();
    if (!SCProtocol::instance()->GetBlockRange(strFileName, strBlkName, llFrom, llFrom + kPieceSize, *pData,
                                               static_cast<uint64_t>(nBlkLength), ReaderProgress)) {
        return fetched;
    }
    // The reply must be the whole piece; a piece that is the whole block must have its name.
    const int64_t llExpected = std::min<int64_t>(kPieceSize, nBlkLength - llFrom);
    if (static_cast<int64_t>(pData->size()) != llExpected) {
        LOG(ERROR) << strFileName << " piece " << llPiece << " of block " << strBlkName << " came with "
                   << pData->size() << " bytes, expected " << llExpected;
        return fetched;
    }
    if (llFrom == 0 && nBlkLength <= kPieceSize &&
        pbase::GetBufferMd5(pData->data(), static_cast<uint32_t>(pData->size())) != strBlkName) {
        LOG(ERROR) << strFileName << " block " << strBlkName << " came with other contents, MD5 "
                   << pbase::GetBufferMd5(pData->data(), static_cast<uint32_t>(pData->size()));
        return fetched;
    }
    pStore->PutPiece(strBlkName, static_cast<unsigned>(llPiece), pData->data(), static_cast<int>(pData->size()),
                     nBlkLength);
    fetched.bOk = true;
    fetched.pData = std::move(pData);
    return fetched;
}

// A piece for a reader, fetched beside it: the reader waits for it as a read waits (serverwait),
// and a fetch it stopped waiting for goes on and stores the piece for the next read. 0, or -EIO,
// -EINTR.
int32_t FetchPieceForRead(const std::string& strFileName, const std::string& strBlkName, int64_t llPiece,
                          int32_t nBlkLength, FetchedPiece& fetched) {
    static CServerFlights<FetchedPiece> s_flights;
    serverflight::Waited<FetchedPiece> waited = s_flights.Ask(
        strBlkName + "/" + std::to_string(llPiece),
        [strFileName, strBlkName, llPiece, nBlkLength] {
            psdk::ScopedExchangeWatch watch(serverwait::kReadQuietMs);
            return FetchPiece(strFileName, strBlkName, llPiece, nBlkLength);
        },
        serverwait::Kind::kRead);
    if (!waited.answer) return waited.end == serverwait::End::kAnswered ? -EIO : serverwait::ErrnoOf(waited.end);
    if (!waited.answer->bOk) return -EIO;
    fetched = *waited.answer;
    return 0;
}

}  // namespace

void PrefetchBlockList(const VFileAttr& attr) {
    // Asked only while the server answers and a thread of the pool is free: the read asks anyway.
    if (attr.llSize <= 0 || attr.strFileObject.empty() || serverflight::IsSilent()) {
        return;
    }
    const std::string strFileObject = attr.strFileObject;
    const auto tNow = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(g_mutexPrefetch);
        for (auto it = g_mapPrefetch.begin(); it != g_mapPrefetch.end();) {
            it = tNow - it->second.tAsked > kPrefetchKeep ? g_mapPrefetch.erase(it) : std::next(it);
        }
        if (g_mapPrefetch.count(strFileObject) != 0 || g_mapPrefetch.size() >= kPrefetchMax) {
            return;
        }
    }
    std::map<int32_t, BlockInfo> mapLocal;
    if (SFileSystem::SCObjectDb::instance()->GetObjectBlocks(strFileObject, mapLocal)) {
        return;
    }
    auto answer = servercalls::TryStart<std::pair<bool, std::vector<BlockInfo>>>([strFileObject] {
        std::pair<bool, std::vector<BlockInfo>> got;
        got.first = SCProtocol::instance()->GetBlockCluster(strFileObject, got.second);
        return got;
    });
    if (!answer.Valid()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutexPrefetch);
    g_mapPrefetch.emplace(strFileObject, PrefetchedList{answer, tNow});
}

int32_t CVFileContent::LoadBlockMap() {
    if (m_bBlocksLoaded) {
        return 0;
    }
    VFileAttr attr = GetAttr();
    std::lock_guard<std::mutex> lock(m_mutexBlk);
    if (m_bBlocksLoaded) {
        return 0;
    }
    if (attr.llSize == 0) {
        m_bBlocksLoaded = true;
        return 0;
    }
    std::map<int32_t, BlockInfo> mapBlocks;
    if (!SFileSystem::SCObjectDb::instance()->GetObjectBlocks(attr.strFileObject, mapBlocks)) {
        std::vector<BlockInfo> vecBlocks;
        const int32_t nListed = ListBlocksForRead(attr.strFileObject, vecBlocks);
        if (nListed != 0) {
            LOG(ERROR) << "Get file block from BCluster " << attr.strFileObject << " error!";
            return nListed;
        }
        for (const BlockInfo& blk : vecBlocks) {
            mapBlocks[blk.nBlkIndex] = blk;
            PBASE_LOG_INFO << "Read blk , " << attr.strName << " , blk index " << blk.nBlkIndex << " , size "
                           << blk.nBlkSize << ", blk name " << blk.strBlk;
        }
    }
    int64_t llLargest = 0;
    for (const auto& entry : mapBlocks) {
        llLargest = std::max<int64_t>(llLargest, entry.second.nBlkSize);
    }
    if (llLargest > kMaxBlockSize) {
        // Outside what a block can be: the file cannot be served (the map stays unloaded).
        LOG(ERROR) << "The block on the server " << llLargest << " is larger than the local default block size "
                   << m_llDefaultBlkSize;
        return -5;
    }
    if (mapBlocks.size() >= 2) {
        m_llDefaultBlkSize = llLargest;
    }
    VFILE_CHECK(m_llDefaultBlkSize <= static_cast<int64_t>(pbase::META_DEFAULT_SIZE),
                "m_llDefaultBlkSize <= META_DEFAULT_SIZE");
    uint32_t nExpected = pbase::CPFileInfo::GetBlkTotal(static_cast<uint32_t>(m_llDefaultBlkSize), attr.llSize);
    if (mapBlocks.size() != nExpected) {
        LOG(ERROR) << "Get file block size is " << mapBlocks.size() << " from oos, but real total is " << nExpected
                   << ", file size=" << attr.llSize;
    }
    const int32_t nShort = pbase::CPFileInfo::FirstShortBlock(mapBlocks, attr.llSize, attr.nFileObjectOffset);
    if (nShort >= 0) {
        // The file's bytes past the block's end are known nowhere: read as zeros they would be
        // an invention, and a write would send those zeros up as the file's content.
        LOG(ERROR) << "The block " << nShort << " of " << attr.strName << " holds " << mapBlocks[nShort].nBlkSize
                   << " bytes, short of the file size " << attr.llSize << ": the file cannot be served";
        return -5;
    }
    m_mapBlocks = std::move(mapBlocks);
    m_bBlocksLoaded = true;
    return 0;
}

bool CVFileContent::InitBlockMap() { return LoadBlockMap() == 0; }

bool CVFileContent::TouchesBuffer(int64_t llOffset, int64_t llSize) {
    if (m_mapWriteBuff.empty()) {
        return false;
    }
    // Entries are kept apart, so the last one ends highest.
    const int64_t llLow = m_mapWriteBuff.begin()->first;
    const auto& last = *m_mapWriteBuff.rbegin();
    const int64_t llHigh = last.first + static_cast<int64_t>(last.second.data.size());
    if (llOffset < llHigh && llOffset + llSize > llLow) {
        return true;
    }
    // A block of the range that is not stored yet: the flush stores it (buffered bytes of it
    // lie outside the range) or fills it with zeros (a hole below the buffered bytes).
    std::lock_guard<std::mutex> lock(m_mutexBlk);
    for (int64_t nIndex = llOffset / m_llDefaultBlkSize; nIndex <= (llOffset + llSize - 1) / m_llDefaultBlkSize;
         ++nIndex) {
        if (m_mapBlocks.count(static_cast<int32_t>(nIndex)) == 0) {
            return true;
        }
    }
    return false;
}

int32_t CVFileContent::read(char* pBuf, int64_t llSize, int64_t llOffset, int32_t nOpenMode,
                            CReadAhead& readAhead) {
    if (nOpenMode == OPEN_MODE_NONE || nOpenMode == OPEN_MODE_NO_READ) {
        return -13;
    }
    int64_t llStart = NowMs();
    int32_t nLoad = LoadBlockMap();
    if (nLoad != 0) {
        errno = -nLoad;
        return nLoad;
    }
    // What a read needs of the attributes (a copy of them all costs more than the read's own work).
    ReadView attr = GetReadView();
    int64_t llBlkSize = GetBlockSize();
    if (llSize > llBlkSize) {
        LOG(ERROR) << attr.strName << " read too big buffer size " << llSize;
        errno = EINVAL;
        return -22;
    }
    if (llOffset >= attr.llSize || llSize <= 0) {
        return 0;
    }
    if (llOffset + llSize > attr.llSize) {
        llSize = attr.llSize - llOffset;
    }
    bool bFlush = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexWrite);
        // Blocks written whole are in the map once their stores are done.
        WaitBlockPuts();
        bFlush = TouchesBuffer(llOffset, llSize);
    }
    if (bFlush) {
        int32_t nFlush = flushWriteBuff(true);
        if (nFlush != 0) {
            return nFlush;
        }
        attr = GetReadView();
        llBlkSize = GetBlockSize();
    }

    int32_t nFirst = static_cast<int32_t>(llOffset / llBlkSize);
    int32_t nLast = static_cast<int32_t>((llOffset + llSize - 1) / llBlkSize);
    BlockInfo first;
    BlockInfo last;
    {
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        for (int32_t nIndex : {nFirst, nLast}) {
            if (m_mapBlocks.count(nIndex) == 0) {
                LOG(ERROR) << attr.strName << " blk index is not exist in read buffer , index " << nIndex;
                errno = EINVAL;
                return -22;
            }
        }
        first = m_mapBlocks[nFirst];
        if (nLast != nFirst) last = m_mapBlocks[nLast];
    }
    ReadAheadAfter(readAhead, attr, llBlkSize, llOffset, llSize);
    int64_t llInBlock = llOffset % llBlkSize + attr.nFileObjectOffset;
    int64_t llSize1 = llSize;
    if (llInBlock + llSize - 1 > llBlkSize - 1) {
        llSize1 = llBlkSize - llInBlock;
    }
    int32_t nSize1 = static_cast<int32_t>(llSize1);
    int32_t nResult = ReadBlockRange(first, pBuf, llSize1, llInBlock, attr.strName);
    if (nResult != 0) {
        errno = -nResult;
        return nResult;
    }
    int32_t nSize2 = 0;
    if (nLast != nFirst) {
        nSize2 = static_cast<int32_t>(llSize - llSize1);
        if (ReadBlockRange(last, pBuf + llSize1, nSize2, 0, attr.strName) != 0) {
            errno = EINVAL;
            return -22;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr.nATime = NowSec();
    }
    PBASE_LOG_INFO << attr.strName << " read size " << (nSize1 + nSize2) << " , Millisecond " << (NowMs() - llStart);
    return nSize1 + nSize2;
}

int32_t CVFileContent::ReadBlockRange(const BlockInfo& blk, char* pBuf, int64_t llSize, int64_t llOffsetInBlk,
                                      const std::string& strName) {
    const int64_t llStored = std::min(llSize, std::max<int64_t>(0, blk.nBlkSize - llOffsetInBlk));
    if (llStored > 0) {
        int32_t nStored = static_cast<int32_t>(llStored);
        const int32_t nResult =
            ReadInBlock(blk.strBlk, pBuf, nStored, static_cast<int32_t>(llOffsetInBlk), blk.nBlkSize, &strName);
        if (nResult != 0) {
            return nResult;
        }
    }
    if (llStored < llSize) {
        memset(pBuf + llStored, 0, static_cast<size_t>(llSize - llStored));
    }
    return 0;
}

int32_t CVFileContent::ReadInBlock(const std::string& strBlkName, char* pBuf, int32_t& nSize, int32_t nOffsetInBlk,
                                   int32_t nBlkLength, const std::string* pName) {
    VFILE_CHECK(nOffsetInBlk + static_cast<int64_t>(nSize) <= kMaxBlockSize, "nOffsetInblk + nReadSize1 <= META_DEFAULT_SIZE");
    const std::string strName = pName != nullptr ? *pName : GetReadView().strName;
    // Piece by piece: a range crossing piece boundaries is read as one call per piece.
    int32_t nDone = 0;
    while (nDone < nSize) {
        int64_t llAt = static_cast<int64_t>(nOffsetInBlk) + nDone;
        int64_t llPieceEnd = ((llAt >> kPieceShift) + 1) * kPieceSize;
        int32_t nPart = static_cast<int32_t>(std::min<int64_t>(nSize - nDone, llPieceEnd - llAt));
        int32_t nResult = ReadPiece(strName, strBlkName, pBuf + nDone, nPart, static_cast<int32_t>(llAt), nBlkLength);
        if (nResult != 0) {
            return nResult;
        }
        nDone += nPart;
    }
    RecordDownloadedObject();
    return 0;
}

int32_t ReadPiece(const std::string& strFileName, const std::string& strBlkName, char* pBuf, int32_t nSize,
                  int32_t nOffsetInBlk, int32_t nBlkLength) {
    int64_t llPiece = nOffsetInBlk >> kPieceShift;
    const bool bOver = nOffsetInBlk + static_cast<int64_t>(nSize) > (llPiece + 1) * kPieceSize;
    VFILE_CHECK(!bOver, "!bOver");
    SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
    // A block stored whole (a flush of this client) counts as having every piece.
    if (pStore->IsExistMeta(strBlkName) || pStore->IsExistPiece(strBlkName, static_cast<unsigned>(llPiece))) {
        int nGot = nSize;
        if (pStore->GetMeta(strBlkName, pBuf, nGot, nOffsetInBlk) && nGot == nSize) {
            return 0;
        }
    }
    // Only a block whose length is known is fetched piece by piece (its pieces are stored).
    if (nBlkLength <= 0) return -5;
    FetchedPiece fetched;
    const int32_t nFetched = FetchPieceForRead(strFileName, strBlkName, llPiece, nBlkLength, fetched);
    if (nFetched != 0) return nFetched;
    if (fetched.pData) {
        memcpy(pBuf, fetched.pData->data() + (nOffsetInBlk - llPiece * kPieceSize), static_cast<size_t>(nSize));
        return 0;
    }
    int nGot = nSize;
    if (pStore->GetMeta(strBlkName, pBuf, nGot, nOffsetInBlk) && nGot == nSize) {
        return 0;
    }
    return -5;
}

int32_t CVFileContent::GetBlockData(const std::string& strBlkName, char* pBuf, int32_t& nSize, int32_t nOffsetInBlk,
                             int32_t nBlkLength) {
    VFILE_CHECK(!strBlkName.empty(), "!strBlkName.empty()");
    LOG_IF(FATAL, pBuf == nullptr) << "'buf' Must be non NULL";
    std::string strName = GetAttr().strName;
    SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
    if (pStore->IsExistMeta(strBlkName)) {
        if (!pStore->GetMeta(strBlkName, pBuf, nSize, nOffsetInBlk)) {
            LOG(ERROR) << strName << " get block " << strBlkName << " error!";
            return -5;
        }
        return 0;
    }
    std::string strData;
    if (!SCProtocol::instance()->GetBlock(strName, strBlkName, strData, static_cast<uint64_t>(std::max(nBlkLength, 0)),
                                          ReaderProgress)) {
        LOG(ERROR) << "Get block data is failed, "
                   << " block name = " << strBlkName << ", Offset in blk " << nOffsetInBlk;
        return -5;
    }
    // A block whose bytes do not have its name is neither kept nor served.
    if (pbase::GetBufferMd5(strData.data(), static_cast<uint32_t>(strData.size())) != strBlkName) {
        LOG(ERROR) << strName << " block " << strBlkName << " came with other contents, " << strData.size() << " bytes";
        return -5;
    }
    pStore->PutMeta(strBlkName, strData.data(), static_cast<int>(strData.size()));
    if (static_cast<int64_t>(strData.size()) < nOffsetInBlk) {
        LOG(ERROR) << "Offset exceeds block size, "
                   << " block name = " << strBlkName << ", Offset in blk " << nOffsetInBlk;
        return -5;
    }
    int64_t llCopy = std::min<int64_t>(nSize, static_cast<int64_t>(strData.size()) - nOffsetInBlk);
    memcpy(pBuf, strData.data() + nOffsetInBlk, static_cast<size_t>(llCopy));
    nSize = static_cast<int32_t>(llCopy);
    psdk::KeepReplyBody(std::move(strData));
    return 0;
}

int32_t CVFileContent::ReadBlockByIndex(int32_t nIndex, char* pBuf, int32_t& nSize, int32_t nOffsetInBlk) {
    VFileAttr attr = GetAttr();
    BlockInfo blk;
    {
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        int64_t llLastIndex = attr.llSize <= 0 ? -1 : (attr.llSize - 1) / m_llDefaultBlkSize;
        if (nIndex > llLastIndex && m_mapBlocks.count(nIndex) == 0) {
            LOG(ERROR) << "Block index is out, "
                       << " index = " << nIndex << " , Most max file index " << llLastIndex;
            return -14;
        }
        auto it = m_mapBlocks.find(nIndex);
        if (it == m_mapBlocks.end()) {
            LOG(ERROR) << "Block index is not exist in opened file block map, "
                       << " index = " << nIndex << ", Current block count " << m_mapBlocks.size();
            return -14;
        }
        blk = it->second;
    }
    return GetBlockData(blk.strBlk, pBuf, nSize, nOffsetInBlk, blk.nBlkSize);
}

void CVFileContent::RecordDownloadedObject() {
    {
        // Once the object is in the object database, reads of the file need not ask again.
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        if (m_attr.strFileObject.empty() || m_strRecordedObject == m_attr.strFileObject) {
            return;
        }
    }
    VFileAttr attr = GetAttr();
    SFileSystem::CObjectDb* pObjectDb = SFileSystem::SCObjectDb::instance();
    if (pObjectDb->IsExistObject(attr.strFileObject)) {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_strRecordedObject = attr.strFileObject;
        return;
    }
    SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
    // While the file is read for the first time, the block found missing last is most likely
    // missing still: it is asked first.
    std::string strMissing;
    {
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        auto it = m_mapBlocks.find(m_nMissingBlock);
        if (it != m_mapBlocks.end()) {
            strMissing = it->second.strBlk;
        }
    }
    if (!strMissing.empty() && !pStore->IsExistMeta(strMissing)) {
        return;
    }
    std::map<int32_t, BlockInfo> mapBlocks;
    {
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        mapBlocks = m_mapBlocks;
    }
    // A list that lacks bytes of the file never makes it complete here.
    if (mapBlocks.empty() || !pbase::CPFileInfo::BlocksHoldFile(mapBlocks, attr.llSize, attr.nFileObjectOffset)) {
        return;
    }
    for (const auto& entry : mapBlocks) {
        if (!pStore->IsExistMeta(entry.second.strBlk)) {
            m_nMissingBlock = entry.first;
            return;
        }
    }
    std::string strObject = pbase::MakeClusterId(mapBlocks);
    // Only the server's object itself: blocks changed here are recorded by the metadata flush.
    if (strObject != attr.strFileObject) {
        return;
    }
    pObjectDb->InsertObjects(
        std::list<SFileSystem::ObjectInfo>{SFileSystem::ObjectInfo(strObject, strObject, attr.llSize, mapBlocks)});
    if (m_pMetaStore != nullptr) {
        m_pMetaStore->SetSyncStatusByObject(attr.strFileObject, pbase::kSyncSynced);
    }
    // Its answer is not used: the reader does not wait for it.
    const std::string strStoreId = m_strStoreId;
    const std::string strFileId = attr.strId;
    servercalls::Run([strStoreId, strFileId] {
        try {
            psdk::CRemoteFile::RecordLog("file_download", strStoreId, strFileId);
        } catch (const std::exception& e) {
            LOG(WARNING) << "RecordLog of " << strFileId << ": " << e.what();
        }
    });
}
