// Read-ahead of opened files (see ReadAhead.h): the in-order test of a reader, the choice of what
// to fetch ahead of it, and the process's fetching threads.
#include "vd/fuse/ReadAhead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include <glog/logging.h>

#include "base/Common/GLogEx.h"
#include "base/Vendor/md5.h"
#include "poss/oss/MetaStorager.h"
#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/HttpSend.h"
#include "vd/fuse/vFile.h"
#include "vd/net/protocol.h"

namespace {

const int64_t kPiece = 0x80000;
// Reads in order before anything is fetched ahead: one read is no pattern yet.
const int kInOrderReads = 2;
// How far a read may lie from the end of the furthest one and not be a jump: the kernel's own
// read-ahead sends the reads of up to two of its windows at once, in any order. Only reads that
// join up with another one count as in order, so reads here and there inside a small file do not.
const int64_t kInOrderSlack = 4 * static_cast<int64_t>(kKernelReadAheadKiB) * 1024;
// Missing pieces fetched in one request at most. Ranges of a few pieces keep the reader moving:
// with whole blocks it waited for 10 MiB at a time, and the fetches ended all at once.
const int32_t kRunPieces = 4;

struct FetchJob {
    std::string strFile;
    ReadAheadRange range;
    std::shared_ptr<std::atomic<bool>> pCancelled;
    enum { QUEUED, RUNNING, DONE } eState = QUEUED;
    bool bOk = false;
};

typedef std::shared_ptr<FetchJob> JobPtr;

int32_t PieceCount(int32_t nBlkLength) { return static_cast<int32_t>((nBlkLength + kPiece - 1) / kPiece); }

class CFetcher {
public:
    void Queue(const std::string& strFile, std::vector<ReadAheadRange> vecRanges,
               const std::shared_ptr<std::atomic<bool>>& pCancelled) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStop) return;
        for (ReadAheadRange& range : vecRanges) {
            if (InFlight(range)) continue;
            JobPtr pJob = std::make_shared<FetchJob>();
            pJob->strFile = strFile;
            pJob->range = std::move(range);
            pJob->pCancelled = pCancelled;
            ForPieces(*pJob, [&](int32_t nPiece) { m_mapPieces[{pJob->range.strBlk, nPiece}] = pJob; });
            m_queue.push_back(pJob);
        }
        while (m_threads.size() < static_cast<size_t>(kReadAheadFetches)) {
            m_threads.emplace_back([this] { Work(); });
        }
        m_condWork.notify_all();
    }

    bool Take(const std::string& strBlk, int32_t nPiece) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = m_mapPieces.find({strBlk, nPiece});
        if (it == m_mapPieces.end()) return false;
        JobPtr pJob = it->second;
        if (pJob->eState == FetchJob::QUEUED) {
            // The reader is at this range already: it fetches it itself rather than waiting its turn.
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), pJob));
            pJob->eState = FetchJob::RUNNING;
            lock.unlock();
            const bool bOk = Run(*pJob);
            lock.lock();
            Finish(pJob, bOk);
            return bOk;
        }
        // Waited for as long as the reader's own fetch would be (its watch).
        while (!m_condDone.wait_for(lock, std::chrono::milliseconds(200),
                                    [&] { return pJob->eState == FetchJob::DONE; })) {
            lock.unlock();
            const bool bGiveUp = psdk::ScopedExchangeWatch::CurrentGivesUp();
            lock.lock();
            if (bGiveUp && pJob->eState != FetchJob::DONE) return false;
        }
        return pJob->bOk;
    }

    void Cancel(const std::shared_ptr<std::atomic<bool>>& pCancelled) {
        *pCancelled = true;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if ((*it)->pCancelled == pCancelled) {
                JobPtr pJob = *it;
                it = m_queue.erase(it);
                Finish(pJob, false);
            } else {
                ++it;
            }
        }
    }

    void Stop() {
        m_bStopping = true;
        std::vector<std::thread> vecThreads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
            while (!m_queue.empty()) {
                JobPtr pJob = m_queue.front();
                m_queue.pop_front();
                Finish(pJob, false);
            }
            vecThreads.swap(m_threads);
        }
        m_condWork.notify_all();
        for (std::thread& thread : vecThreads) thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = false;
        m_bStopping = false;
    }

    size_t Pending() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size() + m_nRunning;
    }

private:
    // Every piece the job fetches.
    template <typename Fn>
    static void ForPieces(const FetchJob& job, Fn fn) {
        for (int32_t nPiece = job.range.nFirstPiece; nPiece < job.range.nFirstPiece + job.range.nPieces; ++nPiece)
            fn(nPiece);
    }

    // Whether a fetch of a piece of the range is queued or running already (caller holds m_mutex).
    bool InFlight(const ReadAheadRange& range) {
        FetchJob probe;
        probe.range = range;
        bool bFound = false;
        ForPieces(probe, [&](int32_t nPiece) { bFound = bFound || m_mapPieces.count({range.strBlk, nPiece}) != 0; });
        return bFound;
    }

    // Caller holds m_mutex.
    void Finish(const JobPtr& pJob, bool bOk) {
        pJob->eState = FetchJob::DONE;
        pJob->bOk = bOk;
        ForPieces(*pJob, [&](int32_t nPiece) {
            auto it = m_mapPieces.find({pJob->range.strBlk, nPiece});
            if (it != m_mapPieces.end() && it->second == pJob) m_mapPieces.erase(it);
        });
        m_condDone.notify_all();
    }

    void Work() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_condWork.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
            if (m_bStop) return;
            JobPtr pJob = m_queue.front();
            m_queue.pop_front();
            pJob->eState = FetchJob::RUNNING;
            ++m_nRunning;
            lock.unlock();
            const bool bOk = Run(*pJob);
            lock.lock();
            --m_nRunning;
            Finish(pJob, bOk);
        }
    }

    bool Stopped(const FetchJob& job) {
        if (*job.pCancelled) return true;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bStop;
    }

    // Fetches the range, checks it and stores it: true when every piece of it is stored.
    bool Run(const FetchJob& job) {
        if (Stopped(job)) return false;
        const ReadAheadRange& range = job.range;
        std::shared_ptr<std::atomic<bool>> pCancelled = job.pCancelled;
        std::atomic<bool>* pStop = &m_bStopping;
        // A reader that went away stops the transfer where it is.
        psdk::ProgressFunc fnProgress = [pCancelled, pStop](void*, double, double, double, double) {
            return (*pCancelled || *pStop) ? 1 : 0;
        };
        const int64_t llFrom = static_cast<int64_t>(range.nFirstPiece) * kPiece;
        const int64_t llTo =
            std::min<int64_t>(static_cast<int64_t>(range.nFirstPiece + range.nPieces) * kPiece, range.nBlkLength);
        std::string strData;
        if (!SCProtocol::instance()->GetBlockRange(job.strFile, range.strBlk, static_cast<uint64_t>(llFrom),
                                                   static_cast<uint64_t>(llTo), strData,
                                                   static_cast<uint64_t>(range.nBlkLength), fnProgress) ||
            Stopped(job)) {
            return false;
        }
        if (static_cast<int64_t>(strData.size()) != llTo - llFrom) {
            LOG(ERROR) << job.strFile << " read ahead: block " << range.strBlk << " bytes " << llFrom << "-" << llTo
                       << " came with " << strData.size() << " bytes";
            return false;
        }
        // A range that is the whole block is checked against the block's name.
        if (llFrom == 0 && llTo == range.nBlkLength &&
            pbase::GetBufferMd5(strData.data(), static_cast<uint32_t>(strData.size())) != range.strBlk) {
            LOG(ERROR) << job.strFile << " read ahead: block " << range.strBlk << " came with other contents";
            return false;
        }
        SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
        bool bStored = true;
        for (int64_t llAt = llFrom; llAt < llTo; llAt += kPiece) {
            const int nSize = static_cast<int>(std::min<int64_t>(kPiece, llTo - llAt));
            bStored = pStore->PutPiece(range.strBlk, static_cast<unsigned>(llAt / kPiece), strData.data() + (llAt - llFrom),
                                       nSize, range.nBlkLength) == SFileSystem::POSS_OK &&
                      bStored;
        }
        psdk::KeepReplyBody(std::move(strData));
        return bStored;
    }

    std::mutex m_mutex;
    std::condition_variable m_condWork;
    std::condition_variable m_condDone;
    std::deque<JobPtr> m_queue;
    // Every piece of a queued or running fetch, to the fetch.
    std::map<std::pair<std::string, int32_t>, JobPtr> m_mapPieces;
    std::vector<std::thread> m_threads;
    size_t m_nRunning = 0;
    bool m_bStop = false;
    // Set while StopReadAhead runs: running transfers end at once.
    std::atomic<bool> m_bStopping{false};
};

CFetcher& Fetcher() {
    // Never destroyed: its threads may still wait on it while the process ends.
    static CFetcher* s_pFetcher = new CFetcher();
    return *s_pFetcher;
}

}  // namespace

// ---- one reader ----

CReadAhead::CReadAhead()
    : m_llHigh(-1), m_nInOrder(0), m_nRecentNext(0), m_llQueuedTo(0), m_pCancelled(std::make_shared<std::atomic<bool>>(false)) {
    for (auto& recent : m_arrRecent) recent = {-1, -1};
}

CReadAhead::~CReadAhead() { Cancel(); }

void CReadAhead::Cancel() {
    std::shared_ptr<std::atomic<bool>> pOld;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pOld = m_pCancelled;
        m_pCancelled = std::make_shared<std::atomic<bool>>(false);
        m_llQueuedTo = 0;
        m_nInOrder = 0;
    }
    Fetcher().Cancel(pOld);
}

void CReadAhead::OnRead(const std::string& strFileName, int64_t llFileSize, int64_t llBlkSize, int64_t llOffset,
                        int64_t llSize, const std::function<bool(int32_t, BlockInfo&)>& fnBlock) {
    int64_t llFrom = 0;
    int64_t llTo = 0;
    std::shared_ptr<std::atomic<bool>> pCancelled;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool bInOrder =
            m_llHigh < 0 || (llOffset >= m_llHigh - kInOrderSlack && llOffset <= m_llHigh + kInOrderSlack);
        if (!bInOrder) {
            // The reader jumped: what was fetched for the old place is of no use to it.
            const bool bQueued = m_llQueuedTo > 0;
            m_nInOrder = 1;
            m_llHigh = llOffset + llSize;
            m_llQueuedTo = 0;
            for (auto& recent : m_arrRecent) recent = {-1, -1};
            m_arrRecent[0] = {llOffset, llOffset + llSize};
            m_nRecentNext = 1;
            if (!bQueued) return;
            std::shared_ptr<std::atomic<bool>> pOld = m_pCancelled;
            m_pCancelled = std::make_shared<std::atomic<bool>>(false);
            Fetcher().Cancel(pOld);
            return;
        }
        bool bJoins = m_llHigh < 0;
        for (const auto& recent : m_arrRecent) {
            bJoins = bJoins || (recent.first >= 0 && (llOffset == recent.second || llOffset + llSize == recent.first));
        }
        m_arrRecent[m_nRecentNext] = {llOffset, llOffset + llSize};
        m_nRecentNext = (m_nRecentNext + 1) % kRecentReads;
        if (bJoins) ++m_nInOrder;
        m_llHigh = std::max(m_llHigh, llOffset + llSize);
        if (m_nInOrder < kInOrderReads || llBlkSize <= 0) return;
        // Topped up once half the window is read, not at every read.
        const int64_t llEnd = std::min(llFileSize, m_llHigh + kReadAheadWindow);
        if (m_llQueuedTo >= std::min(llFileSize, m_llHigh + kReadAheadWindow / 2)) return;
        // From the end of this read: the kernel's reads between it and the furthest one come next.
        llFrom = std::max(m_llQueuedTo, llOffset + llSize);
        llTo = llEnd;
        m_llQueuedTo = llEnd;
        pCancelled = m_pCancelled;
    }
    if (llFrom >= llTo) return;
    std::vector<ReadAheadRange> vecRanges;
    for (int64_t nIndex = llFrom / llBlkSize; nIndex * llBlkSize < llTo; ++nIndex) {
        BlockInfo blk;
        if (!fnBlock(static_cast<int32_t>(nIndex), blk) || blk.strBlk.empty() || blk.nBlkSize <= 0) continue;
        const int64_t llStart = nIndex * llBlkSize;
        std::vector<ReadAheadRange> vecBlock =
            MissingRanges(blk, std::max<int64_t>(0, llFrom - llStart), std::min<int64_t>(blk.nBlkSize, llTo - llStart));
        vecRanges.insert(vecRanges.end(), vecBlock.begin(), vecBlock.end());
    }
    if (!vecRanges.empty()) QueueReadAhead(strFileName, std::move(vecRanges), pCancelled);
}

// ---- the process-wide fetches ----

std::vector<ReadAheadRange> MissingRanges(const BlockInfo& blk, int64_t llFrom, int64_t llTo) {
    std::vector<ReadAheadRange> vecRanges;
    if (llFrom >= llTo) return vecRanges;
    SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
    if (pStore->IsExistMeta(blk.strBlk)) return vecRanges;
    const int32_t nPieces = PieceCount(blk.nBlkSize);
    const int32_t nFirst = static_cast<int32_t>(llFrom / kPiece);
    const int32_t nEnd = static_cast<int32_t>((llTo + kPiece - 1) / kPiece);
    ReadAheadRange base;
    base.strBlk = blk.strBlk;
    base.nBlkLength = blk.nBlkSize;
    for (int32_t nPiece = nFirst; nPiece < std::min(nEnd, nPieces); ++nPiece) {
        if (pStore->IsExistPiece(blk.strBlk, static_cast<unsigned>(nPiece))) continue;
        if (!vecRanges.empty() && vecRanges.back().nFirstPiece + vecRanges.back().nPieces == nPiece &&
            vecRanges.back().nPieces < kRunPieces) {
            ++vecRanges.back().nPieces;
            continue;
        }
        ReadAheadRange range = base;
        range.nFirstPiece = nPiece;
        range.nPieces = 1;
        vecRanges.push_back(range);
    }
    return vecRanges;
}

void QueueReadAhead(const std::string& strFileName, std::vector<ReadAheadRange> vecRanges,
                    const std::shared_ptr<std::atomic<bool>>& pCancelled) {
    Fetcher().Queue(strFileName, std::move(vecRanges), pCancelled);
}

bool TakeReadAhead(const std::string& strBlk, int32_t nPiece) { return Fetcher().Take(strBlk, nPiece); }

void StopReadAhead() { Fetcher().Stop(); }

size_t ReadAheadPending() { return Fetcher().Pending(); }

// ---- the opened file's side ----

void CVFileContent::ReadAheadAfter(CReadAhead& readAhead, const ReadView& attr, int64_t llBlkSize, int64_t llOffset,
                                   int64_t llSize) {
    // A file inside a shared block is small; its block is read with the file's first read.
    if (attr.nFileObjectOffset != 0 || attr.llSize <= kPiece) return;
    readAhead.OnRead(attr.strName, attr.llSize, llBlkSize, llOffset, llSize, [this](int32_t nIndex, BlockInfo& blk) {
        std::lock_guard<std::mutex> lock(m_mutexBlk);
        auto it = m_mapBlocks.find(nIndex);
        if (it == m_mapBlocks.end()) return false;
        blk = it->second;
        return true;
    });
}
