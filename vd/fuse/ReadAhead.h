// Read-ahead of opened files: once a file is read in order, the pieces of its blocks ahead of its
// reader are fetched from the object service on a few connections at once and stored in the
// local block store, where the reader then finds them. Random reads fetch nothing ahead.
//
// Bounds: a reader has at most kReadAheadWindow bytes queued ahead of the furthest byte it read,
// at most kReadAheadFetches fetches run at once in the process, and a fetch holds a few pieces. A reader that jumps or closes the file has its queued fetches dropped and its running
// ones stopped; what a stopped or failed fetch received is never stored.
//
// Stored bytes are checked as the reader's own fetches are: a range must come whole, and a range
// that is the whole block must have the MD5 that names it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/DB/PFileInfo.h"

// Bytes queued ahead of a reader, and fetches running at once in the process.
const int64_t kReadAheadWindow = 48 * 1024 * 1024;
const int kReadAheadFetches = 6;
// How far the kernel reads ahead of a sequential reader of the drive (it starts with 128 KiB):
// with more of its reads in flight at once, the reader waits less for each one.
const unsigned kKernelReadAheadKiB = 1024;

// One fetch: pieces [nFirstPiece, nFirstPiece + nPieces) of a block.
struct ReadAheadRange {
    std::string strBlk;
    int32_t nBlkLength = 0;
    int32_t nFirstPiece = 0;
    int32_t nPieces = 0;
};

// The read-ahead state of one opened file.
class CReadAhead {
public:
    CReadAhead();
    // Stops what the reader still has queued or running.
    ~CReadAhead();
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    // Notes a read of the file; while reads come in order, the ranges of [from, to) of the file
    // that are due are handed to fnQueue. fnBlock finds a block of the file by index.
    // llBlkSize: the file's block size.
    void OnRead(const std::string& strFileName, int64_t llFileSize, int64_t llBlkSize, int64_t llOffset,
                int64_t llSize, const std::function<bool(int32_t, BlockInfo&)>& fnBlock);
    // Drops the queued fetches of this reader and stops its running ones.
    void Cancel();

private:
    std::mutex m_mutex;
    // End of the furthest read, -1 before the first.
    int64_t m_llHigh;
    // Reads that joined up with another one, since the last jump.
    int32_t m_nInOrder;
    // The last reads, [start, end): a read that starts where one ended, or ends where one
    // started, joins up with it.
    static const int kRecentReads = 16;
    std::pair<int64_t, int64_t> m_arrRecent[kRecentReads];
    int m_nRecentNext;
    // The file's bytes below this are queued (or were local).
    int64_t m_llQueuedTo;
    std::shared_ptr<std::atomic<bool>> m_pCancelled;
};

// ---- the process-wide fetches ----

// The pieces of the block between two block offsets that the local store lacks, in runs of a few.
std::vector<ReadAheadRange> MissingRanges(const BlockInfo& blk, int64_t llFrom, int64_t llTo);
// Queues fetches for a reader (stopped once *pCancelled is set).
void QueueReadAhead(const std::string& strFileName, std::vector<ReadAheadRange> vecRanges,
                    const std::shared_ptr<std::atomic<bool>>& pCancelled);
// A reader that needs a piece: when a fetch of it is queued the reader runs it now, when one is
// running the reader waits for it. True when the piece was fetched and stored that way; false
// when no fetch had it or it failed (the reader then fetches it itself).
bool TakeReadAhead(const std::string& strBlk, int32_t nPiece);
// Ends every fetch and the fetching threads (at shut-down; the next queue starts them again).
void StopReadAhead();
// Fetches queued or running (for tests).
size_t ReadAheadPending();
