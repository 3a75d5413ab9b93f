// The write log of an opened file (WriteLog.h): what its content logs and when, the keeper that
// logs written bytes within half a second, and the replay of the logs a kill left behind.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Common/GLogEx.h"
#include "poss/oss/MetaStorager.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/vFile.h"

namespace {

// Bytes written are logged once they are this old and still in no stored block; the keeper looks
// every tick.
const int64_t kLogAgeMs = 300;
const int64_t kKeeperTickMs = 100;

// The one thread that logs the written bytes of every content with bytes not logged yet.
class CLogKeeper {
public:
    static CLogKeeper& Instance() {
        static CLogKeeper* s_pKeeper = new CLogKeeper();
        return *s_pKeeper;
    }
    void Add(std::weak_ptr<CVFileContent> pContent) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecContents.push_back(std::move(pContent));
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
        m_cond.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cond.wait(lock, [this] { return !m_vecContents.empty(); });
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(kKeeperTickMs));
            lock.lock();
            std::vector<std::weak_ptr<CVFileContent>> vecNow;
            vecNow.swap(m_vecContents);
            lock.unlock();
            std::vector<std::weak_ptr<CVFileContent>> vecLeft;
            for (std::weak_ptr<CVFileContent>& pWeak : vecNow) {
                std::shared_ptr<CVFileContent> pContent = pWeak.lock();
                if (pContent && pContent->LogWrittenBytes(kLogAgeMs)) vecLeft.push_back(std::move(pWeak));
            }
            lock.lock();
            m_vecContents.insert(m_vecContents.end(), vecLeft.begin(), vecLeft.end());
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::weak_ptr<CVFileContent>> m_vecContents;
    std::thread m_thread;
};

// Adds [llFrom, llTo) to the ranges (offset to end), joining those it meets.
void AddRange(std::map<int64_t, int64_t>& mapRanges, int64_t llFrom, int64_t llTo) {
    if (!mapRanges.empty()) {
        // Writes in order only move the end of the last range.
        auto itLast = std::prev(mapRanges.end());
        if (itLast->first <= llFrom && itLast->second >= llFrom) {
            itLast->second = std::max(itLast->second, llTo);
            return;
        }
    }
    auto it = mapRanges.upper_bound(llFrom);
    if (it != mapRanges.begin() && std::prev(it)->second >= llFrom) {
        --it;
        llFrom = it->first;
        llTo = std::max(llTo, it->second);
        it = mapRanges.erase(it);
    }
    while (it != mapRanges.end() && it->first <= llTo) {
        llTo = std::max(llTo, it->second);
        it = mapRanges.erase(it);
    }
    mapRanges.emplace(llFrom, llTo);
}

}  // namespace

// ---- logging ----

void CVFileContent::StartLog() {
    if (m_pLog || m_pMetaStore == nullptr) return;
    // The folder of this store's own database (the registry's folder may be another user's by now).
    const std::string strFolder =
        boost::filesystem::path(m_pMetaStore->pbase::CDbBase::GetDbPath()).parent_path().string();
    m_pLog.reset(new writelog::CLog(writelog::LogPath(strFolder, m_strStoreId, GetAttr().strId)));
    m_pLog->SetAsideLeftOver();
}

bool CVFileContent::AppendLog(const std::vector<writelog::Record>& vecRecords) {
    return IsLogging() && m_pLog->Append(vecRecords);
}

void CVFileContent::NoteUnlogged(int64_t llOffset, int64_t llSize, int64_t llBlkSize, int64_t llNowMs) {
    if (!IsLogging()) return;
    const int64_t llEnd = llOffset + llSize;
    for (int64_t llAt = llOffset; llAt < llEnd;) {
        const int64_t nIndex = llAt / llBlkSize;
        const int64_t llStop = std::min(llEnd, (nIndex + 1) * llBlkSize);
        UnloggedBlock& block = m_mapUnlogged[nIndex];
        if (block.mapRanges.empty()) block.llSinceMs = llNowMs;
        AddRange(block.mapRanges, llAt, llStop);
        llAt = llStop;
    }
    if (!m_bLogKept) {
        m_bLogKept = true;
        CLogKeeper::Instance().Add(weak_from_this());
    }
}

void CVFileContent::DropUnlogged(int64_t nIndex) { m_mapUnlogged.erase(nIndex); }

bool CVFileContent::LogWrittenBytes(int64_t llAgeMs) {
    std::lock_guard<std::mutex> lock(m_mutexWrite);
    if (!IsLogging()) m_mapUnlogged.clear();
    if (m_mapUnlogged.empty()) {
        m_bLogKept = false;
        return false;
    }
    // A block on its way into the store is logged once stored, under the number of the moment it
    // left the buffer: bytes written after it are logged once it is (else a kill could leave them
    // logged and the block not).
    for (const auto& put : m_dequePuts) {
        if (put.second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    }
    const int64_t llNow = NowMs();
    const int64_t llMTime = GetAttr().nMTime;
    std::vector<writelog::Record> vecRecords;
    for (auto itBlock = m_mapUnlogged.begin(); itBlock != m_mapUnlogged.end();) {
        if (llAgeMs > 0 && llNow - itBlock->second.llSinceMs < llAgeMs) {
            ++itBlock;
            continue;
        }
        for (const auto& range : itBlock->second.mapRanges) {
            // The bytes as the buffer holds them now (entries never overlap).
            auto it = m_mapWriteBuff.upper_bound(range.first);
            if (it != m_mapWriteBuff.begin()) --it;
            for (; it != m_mapWriteBuff.end() && it->first < range.second; ++it) {
                const int64_t llEntryEnd = it->first + static_cast<int64_t>(it->second.data.size());
                const int64_t llFrom = std::max(range.first, it->first);
                const int64_t llTo = std::min(range.second, llEntryEnd);
                if (llFrom >= llTo) continue;
                writelog::Record record;
                record.kind = writelog::Kind::kWrite;
                record.nSeq = NextLogSeq();
                record.a = llFrom;
                record.b = llMTime;
                record.pData = it->second.data.data() + (llFrom - it->first);
                record.nData = static_cast<uint32_t>(llTo - llFrom);
                vecRecords.push_back(record);
            }
        }
        itBlock = m_mapUnlogged.erase(itBlock);
    }
    AppendLog(vecRecords);
    if (m_mapUnlogged.empty()) {
        m_bLogKept = false;
        return false;
    }
    return true;
}

void CVFileContent::LogBlock(uint64_t nSeq, int32_t nIndex, int32_t nLength, const std::string& strName,
                             int64_t llFileSize) {
    writelog::Record record;
    record.kind = writelog::Kind::kBlock;
    record.nSeq = nSeq;
    record.a = nIndex;
    record.b = llFileSize;
    record.c = nLength;
    record.d = GetBlockSize();
    LogBlocksInOrder(nSeq, &record, std::string(strName));
}

void CVFileContent::NoteBlockUnderWay(uint64_t nSeq) {
    std::lock_guard<std::mutex> lock(m_mutexBlockLog);
    m_setBlocksUnderWay.insert(nSeq);
}

void CVFileContent::DropBlockUnderWay(uint64_t nSeq) { LogBlocksInOrder(nSeq, nullptr, std::string()); }

void CVFileContent::LogBlocksInOrder(uint64_t nSeqDone, writelog::Record* pStored, std::string&& strName) {
    std::lock_guard<std::mutex> lock(m_mutexBlockLog);
    m_setBlocksUnderWay.erase(nSeqDone);
    if (pStored != nullptr) m_mapBlockLogsHeld.emplace(nSeqDone, std::make_pair(*pStored, std::move(strName)));
    const uint64_t nFirstUnderWay =
        m_setBlocksUnderWay.empty() ? std::numeric_limits<uint64_t>::max() : *m_setBlocksUnderWay.begin();
    std::vector<writelog::Record> vecRecords;
    auto itEnd = m_mapBlockLogsHeld.begin();
    for (; itEnd != m_mapBlockLogsHeld.end() && itEnd->first < nFirstUnderWay; ++itEnd) {
        writelog::Record record = itEnd->second.first;
        record.pData = itEnd->second.second.data();
        record.nData = static_cast<uint32_t>(itEnd->second.second.size());
        vecRecords.push_back(record);
    }
    // Appended under the lock: the next ones go after these.
    if (!vecRecords.empty() && IsLogging()) AppendLog(vecRecords);
    m_mapBlockLogsHeld.erase(m_mapBlockLogsHeld.begin(), itEnd);
}

void CVFileContent::LogTruncate(int64_t llSize) {
    if (!IsLogging()) return;
    writelog::Record record;
    record.kind = writelog::Kind::kTruncate;
    record.nSeq = NextLogSeq();
    record.a = llSize;
    record.b = GetAttr().nMTime;
    AppendLog({record});
}

void CVFileContent::LogTimes(int64_t llATime, int64_t llMTime) {
    // Times of a file whose record holds everything are in the record already.
    if (!IsLogging() || (!m_bModified && m_pLog->IsEmpty())) return;
    writelog::Record record;
    record.kind = writelog::Kind::kTimes;
    record.nSeq = NextLogSeq();
    record.a = llATime;
    record.b = llMTime;
    AppendLog({record});
}

void CVFileContent::DropLogIfRecorded(uint64_t nSeq) {
    if (!m_pLog) return;
    std::lock_guard<std::mutex> lock(m_mutexWrite);
    if (m_nLogSeq == nSeq && m_mapWriteBuff.empty() && m_mapUnlogged.empty() && m_dequePuts.empty()) {
        m_pLog->Remove();
    }
}

// ---- replay ----

void CVFileContent::ReplayWrite(const std::string& strData, int64_t llOffset) {
    int64_t llBuffered = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexWrite);
        InsertWrite(strData.data(), static_cast<int64_t>(strData.size()), llOffset, NowSec());
        llBuffered = m_llBuffered;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr.llSize = std::max(m_attr.llSize, llOffset + static_cast<int64_t>(strData.size()));
    }
    m_bModified = true;
    m_bChanged = true;
    // As a write would: a large buffer goes into blocks.
    if (llBuffered >= 0x1000000) flushWriteBuff(false);
}

int32_t CVFileContent::ReplayBlock(const writelog::Record& record, const std::string& strName) {
    if (record.d != GetBlockSize()) {
        LOG(ERROR) << GetAttr().strName << " logged a block of another block size (" << record.d << ")";
        return -22;
    }
    if (!SFileSystem::SCMetaStorager::instance()->IsExistMeta(strName)) {
        LOG(ERROR) << GetAttr().strName << " logged block " << strName << " is not in the block store";
        return -5;
    }
    // The file was as large as then (what lay beyond came later, or is gone), and the block held
    // these bytes, whatever it held before.
    const int32_t nTruncate = truncate(std::string(), record.b);
    if (nTruncate != 0) return nTruncate;
    std::lock_guard<std::mutex> lock(m_mutexBlk);
    EnterBlock(static_cast<int32_t>(record.a), static_cast<int32_t>(record.c), strName, "Logged blk , ");
    m_bModified = true;
    m_bChanged = true;
    return 0;
}

int32_t CVFileContent::Replay(const writelog::CLogReader& log) {
    const std::vector<writelog::Record>& vecRecords = log.Records();
    if (vecRecords.empty()) return 0;
    const writelog::Record& first = vecRecords.front();
    // A file emptied first (a rewrite) needs nothing of what its record held.
    if (!(first.kind == writelog::Kind::kTruncate && first.a == 0)) {
        const int32_t nLoad = LoadBlockMap();
        if (nLoad != 0) return nLoad;
        const int32_t nUnpack = UnpackSharedBlock();
        if (nUnpack != 0) return nUnpack;
    }
    // The times as the log has them: a truncation on the way would take the time of the replay.
    int64_t llMTime = GetAttr().nMTime;
    std::string strData;
    for (const writelog::Record& record : vecRecords) {
        int32_t nResult = 0;
        if (!log.Payload(record, strData)) return -5;
        if (record.kind == writelog::Kind::kWrite) {
            ReplayWrite(strData, record.a);
            llMTime = record.b;
        } else if (record.kind == writelog::Kind::kTruncate) {
            nResult = truncate(std::string(), record.a);
            llMTime = record.b;
        } else if (record.kind == writelog::Kind::kBlock) {
            nResult = ReplayBlock(record, strData);
        } else {
            llMTime = record.b;
        }
        if (nResult != 0) return nResult;
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        if (record.kind == writelog::Kind::kTimes) m_attr.nATime = record.a;
        m_attr.nMTime = llMTime;
    }
    return 0;
}

void ReplayWriteLogs(const std::string& strDbFolder) {
    if (strDbFolder.empty()) return;
    for (const std::string& strPath : writelog::ListLogs(strDbFolder)) {
        std::string strStoreId, strFileId;
        writelog::ParseLogName(boost::filesystem::path(strPath).filename().string(), strStoreId, strFileId);
        writelog::CLogReader reader;
        if (!reader.Open(strPath)) {
            LOG(ERROR) << "Write log " << strPath << " can't be read: it is removed";
            writelog::RemoveLog(strPath);
            continue;
        }
        CMetaStore* pMetaStore = nullptr;
        if (FindMetaStore(strStoreId, pMetaStore) != 0) continue;
        const pbase::CPFileInfo record = pMetaStore->GetFileInfo(strFileId);
        if (!record.IsValid() || record.IsDir()) {
            // Removed since (a removal is recorded at once): nothing of it is kept.
            writelog::RemoveLog(strPath);
            continue;
        }
        std::shared_ptr<CVFileContent> pContent = std::make_shared<CVFileContent>();
        if (pContent->InitInfo(strStoreId, VFileAttr(record)) != 0) continue;
        const int32_t nReplay = pContent->Replay(reader);
        if (nReplay == -14) {
            LOG(WARNING) << record.strName << " has changes a kill left unrecorded; its blocks can't be listed now, "
                         << "they are recorded at the next start";
            continue;
        }
        pbase::CPFileInfo fileInfo = record;
        const int32_t nFlush = nReplay == 0 ? pContent->flush(fileInfo) : nReplay;
        if (nFlush != 0) {
            LOG(ERROR) << record.strName << ": the changes a kill left unrecorded could not be recorded (" << nFlush
                       << "), they are lost";
        } else {
            LOG(WARNING) << record.strName << ": " << reader.Records().size()
                         << " changes a kill left unrecorded are recorded, size " << fileInfo.llSize;
        }
        writelog::RemoveLog(strPath);
    }
}
