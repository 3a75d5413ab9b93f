// Opened files of the drive. A file open anywhere has one content (CVFileContent) for every
// process: its write buffer, block map, size and times, the flags of what changed, and the blocks
// stored on the way. Each process that opens it gets a CVFile of its own that points at that
// content and holds what belongs to the process: its references, its access mode, whether it is a
// file manager, and its read-ahead. Reads go through the local block store (pieces fetched from the
// object service on demand), writes are buffered and turned into blocks, and the last release of
// the last process stores the file once and hands it to the upload manager. Also the
// editing-process monitor that watches the programs editing documents.
//
// Lock order: the opened-file table, then a content's end of openings, its metadata flush, its
// write buffer, its block map, its attributes; the attached-file table's lock is taken last and
// never held while another is taken. The end of an opening stores the file under the content's
// own locks, never under the table's: every lookup on the drive takes that one.
//
// A block the write buffer holds whole is stored by a worker of the process's few while the writer
// goes on (at most a few per file); everything that reads the block map or flushes waits for those
// first, so a release, an fsync or a read sees every byte written before it.
//
// What a program changed and the store does not hold yet is in the file's write log (WriteLog.h)
// at once (a truncation, a block stored, times set) or within half a second (bytes written: those
// of a block stored meanwhile are logged as that block), until the file's record holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/DB/PFileInfo.h"
#include "platform/FileManagers.h"
#include "vd/fuse/ReadAhead.h"
#include "vd/fuse/VFileAttr.h"
#include "vd/fuse/WriteLog.h"

class CMetaStore;

// A fatal check that logs its invariant in the words the logs have always used for it.
#define VFILE_CHECK(condition, text) LOG_IF(FATAL, !(condition)) << "Check failed: " text " "

// Access modes of an opened file.
enum : int32_t {
    OPEN_MODE_NONE = -1,      // no permission
    OPEN_MODE_READ = 0,       // read only
    OPEN_MODE_NO_READ = 1,    // may create or edit but not download
    OPEN_MODE_READ_WRITE = 2  // read and write
};

// Bytes written at one offset, not yet stored as a block.
struct WriteEntry {
    std::string data;
    int32_t nTime = 0;  // UTC second of the write
};

// The upload a finished file asks for: queued, or (a temporary file) queued only when the server
// has the document. Asked for once the opened-file table's lock is let go: it may ask the server.
struct VFilePendingUpload {
    bool bQueue = false;
    bool bIfOnServer = false;
    // Made by the opening and left without its bytes: removed instead (from the server too when
    // it made the node).
    bool bUndoCreate = false;
    bool bMadeOnServer = false;
    std::string strStoreId;
    pbase::CPFileInfo fileInfo;
};

// The one content of a file while any process has it open.
class CVFileContent : public std::enable_shared_from_this<CVFileContent> {
public:
    CVFileContent();
    ~CVFileContent();
    CVFileContent(const CVFileContent&) = delete;
    CVFileContent& operator=(const CVFileContent&) = delete;

    // The store, the attributes and the metadata store of a new content.
    int32_t InitInfo(const std::string& strStoreId, const VFileAttr& attr);

    // ---- accessors ----
    VFileAttr GetAttr();
    // What a read needs of the attributes.
    struct ReadView {
        std::string strName;
        int64_t llSize = 0;
        int32_t nFileObjectOffset = 0;
    };
    ReadView GetReadView();
    int64_t GetSize();
    bool IsModified() const { return m_bModified; }
    const std::string& GetStoreId() const { return m_strStoreId; }
    // The times reach the store with the next metadata flush.
    void SetTimes(int64_t llATime, int64_t llMTime);
    // Bytes waiting in the write buffer.
    uint32_t GetBufferedBytes();
    int64_t GetBlockSize();

    // ---- reads ----
    // Bytes read (0 at or past the end), or a negative errno: -13 the opener's access mode allows
    // no reads, -14 no block list, -22 bad request or missing block, -5 block not readable. The
    // reader's read-ahead follows its reads.
    int32_t read(char* pBuf, int64_t llSize, int64_t llOffset, int32_t nOpenMode, CReadAhead& readAhead);
    bool InitBlockMap();
    int32_t ReadBlockByIndex(int32_t nIndex, char* pBuf, int32_t& nSize, int32_t nOffsetInBlk);
    // nBlkLength: the block's length when known (0: unknown), for checking a fetched block.
    int32_t GetBlockData(const std::string& strBlkName, char* pBuf, int32_t& nSize, int32_t nOffsetInBlk,
                         int32_t nBlkLength = 0);
    // pName: the file's name when the caller has it.
    int32_t ReadInBlock(const std::string& strBlkName, char* pBuf, int32_t& nSize, int32_t nOffsetInBlk,
                        int32_t nBlkLength, const std::string* pName = nullptr);
    void RecordDownloadedObject();

    // ---- writes ----
    // The size written (a call larger than a block goes in pieces of one), or a negative errno:
    // -2 no block list, -22 a negative offset, -13 the opener's access mode or the user's rights
    // allow no writes.
    int32_t write(const char* pBuf, int64_t llSize, int64_t llOffset, int32_t nOpenMode);
    int32_t flushWriteBuff(bool bForce);
    // The metadata flush: file object, size and sync status 2 into the store.
    int32_t release(pbase::CPFileInfo& fileInfo);
    int32_t flush(pbase::CPFileInfo& fileInfo);
    int32_t fsync();
    int32_t truncate(const std::string& strPath, int64_t llSize);
    // Whether the ranges (offset, length) of entries of block nIndex, in offset order, cover it.
    bool IsWholeBlock(const std::vector<std::pair<int64_t, int64_t>>& vecRanges, int64_t nIndex);
    void StampWriteTime();
    // The file was made by its first opening (by the server, for a file manager): its last
    // release queues it even when nothing was written (an empty file goes to the server too).
    void MarkCreated(bool bMadeOnServer) {
        m_bChanged = true;
        m_bCreated = true;
        m_bMadeOnServer = bMadeOnServer;
    }
    // The node was removed while open: from now on it is the file of the key, which keeps its
    // bytes for its handles and records nothing (no record, no upload).
    void MarkUnlinked(const std::string& strKey);

    // ---- the write log (vFileLog.cpp) ----
    // The changes of this content are logged from now on (an opening of a node of the store).
    void StartLog();
    // Logs the bytes written at least llAgeMs ago (all of them with 0) that no block holds yet,
    // unless a block is being stored (its record comes first). Whether bytes are left unlogged.
    bool LogWrittenBytes(int64_t llAgeMs);
    // Plays a log left by a kill over this content, made from the file's record; 0, or -14 when
    // the file's blocks can't be listed now (the log is kept for the next time), or another error.
    int32_t Replay(const writelog::CLogReader& log);

    // ---- the openings ----
    // An opening that changed the file is over: what its process was, for the upload of the last
    // (under the opened-file table's lock).
    void NoteChangedBy(bool bShell, bool bFromRelease);
    // An opening that changed the file is over while others go on: what is written is stored (a
    // kill loses nothing).
    void FinishOpening();
    // The last opening (of process nPid) is over: the file is flushed once, recorded, and asks for
    // its upload as the processes that changed it would each have asked.
    VFilePendingUpload FinishLast(int32_t nPid);

    // ---- the process-wide settings ----
    // Clock of the file layer in UTC milliseconds (seconds are derived); tests inject their own.
    static void SetClock(std::function<int64_t()> fnNowMs);
    static int64_t NowMs();
    static int32_t NowSec();

private:
    friend class CVFile;

    // Notes a read for the reader's read-ahead (ReadAhead.cpp).
    void ReadAheadAfter(CReadAhead& readAhead, const ReadView& attr, int64_t llBlkSize, int64_t llOffset,
                        int64_t llSize);
    // 0, -14 (no block list) or -5 (a block larger than a block can be).
    int32_t LoadBlockMap();
    // A file packed into a shared block gets a block of its own before it changes.
    int32_t UnpackSharedBlock();
    // Whether the file's bytes lie in a block shared with other files.
    bool IsInSharedBlock(const VFileAttr& attr);
    // Enters blocks of zeros at the indexes, each nLength long: the one block of that many zeros,
    // stored once (caller holds m_mutexBlk). 0, or the block store's error.
    int32_t EnterZeroBlocks(int64_t nFirst, int64_t nLast, int32_t nLength);
    // Reads n bytes of a block from its offset; bytes past the block's stored length are zeros (a
    // hole the file grew over).
    int32_t ReadBlockRange(const BlockInfo& blk, char* pBuf, int64_t llSize, int64_t llOffsetInBlk,
                           const std::string& strName);
    // The block list of the map, and the sum of its lengths (caller holds m_mutexBlk).
    pbase::BlockIdMap BlockList(int64_t& llTotal);
    // Stores a block and enters it in the map (caller holds m_mutexBlk): 0, or the block store's
    // error (then m_nStoreError too). pName takes the block's name.
    int32_t PutBlock(int32_t nIndex, const char* pData, int32_t nLength, const char* szLogPrefix,
                     std::string* pName = nullptr);
    // Stores a block made from buffered bytes, enters and logs it (caller holds m_mutexWrite).
    void StoreFromBuffer(int64_t nIndex, const char* pData, int64_t llLength, int64_t llFileSize);
    // Enters a stored block in the map (caller holds m_mutexBlk).
    void EnterBlock(int32_t nIndex, int32_t nLength, const std::string& strName, const char* szLogPrefix);
    // Stores a block taken out of the buffer by a worker, enters it in the map and logs it with
    // the number of this moment and the file's size (caller holds m_mutexWrite).
    void PutBlockLater(int32_t nIndex, std::string&& strData, uint64_t nLogSeq, int64_t llFileSize);
    // Whether a store of the block is under way (caller holds m_mutexWrite).
    bool IsBlockPutPending(int32_t nIndex) const;
    // Waits until the blocks under way are in the map (caller holds m_mutexWrite, so none starts).
    void WaitBlockPuts();
    // Whether a read of the range must wait for buffered bytes: the range meets them, or a block
    // of it is not stored yet while bytes are buffered (caller holds m_mutexWrite).
    bool TouchesBuffer(int64_t llOffset, int64_t llSize);
    using WriteIter = std::map<int64_t, WriteEntry>::iterator;
    // The flush of one block's buffered entries: stored now, on another thread (a whole new block),
    // or left buffered (a partial block written to lately, unless forced). 0, or -5 when its
    // earlier bytes can't be read (the entries stay buffered). Caller holds m_mutexWrite.
    int32_t FlushBufferedBlock(int64_t nIndex, const std::vector<WriteIter>& vecEntries, bool bForce, int64_t llNowMs,
                               const VFileAttr& attr, std::vector<char>& vecBlock);
    // Zeros where nothing was written below the file's last block, and short blocks filled up: every
    // block but the last is whole. 0, or -5 when a short block can't be read. Caller holds m_mutexWrite.
    int32_t FillBelowTheEnd(const VFileAttr& attr, std::vector<char>& vecBlock);
    // The size covers the stored blocks, and the block store learns they are in use.
    void TouchStoredBlocks();
    // The steps of a truncation: to 0 before the block map was ever loaded (nothing read), below the
    // size (the new last block cut), above it (the old last block filled, zero blocks after it).
    int32_t TruncateUnloadedToZero();
    int32_t ShrinkBlocks(int64_t llNewSize, std::vector<char>& vecBlock);
    int32_t GrowBlocks(int64_t llOldSize, int64_t llNewSize, std::vector<char>& vecBlock);
    // Inserts a write, keeping entries apart and inside one block each (caller holds m_mutexWrite).
    void InsertWrite(const char* pBuf, int64_t llSize, int64_t llOffset, int32_t nTime);
    // ---- the write log (vFileLog.cpp) ----
    // The next number of the log's order (caller holds m_mutexWrite, or is the truncation).
    uint64_t NextLogSeq() { return ++m_nLogSeq; }
    // Whether changes are logged now.
    bool IsLogging() const { return m_pLog != nullptr && !m_bUnlinked; }
    // Appends the records; false when they could not be logged.
    bool AppendLog(const std::vector<writelog::Record>& vecRecords);
    // Bytes written at llOffset are not logged yet (caller holds m_mutexWrite).
    void NoteUnlogged(int64_t llOffset, int64_t llSize, int64_t llBlkSize, int64_t llNowMs);
    // Block nIndex leaves the buffer: its bytes are logged as the block (caller holds m_mutexWrite).
    void DropUnlogged(int64_t nIndex);
    // Logs the block as stored: the number of the moment it left the buffer, the file's size then.
    // Block records reach the log in the order of their numbers: one stored before an earlier
    // block still under way waits for it (a kill must not leave a later block logged and an
    // earlier one not: the file played back would have a hole).
    void LogBlock(uint64_t nSeq, int32_t nIndex, int32_t nLength, const std::string& strName, int64_t llFileSize);
    // A block numbered nSeq is on its way into the store; its store failed (nothing to log).
    void NoteBlockUnderWay(uint64_t nSeq);
    void DropBlockUnderWay(uint64_t nSeq);
    // Logs the stored blocks no block under way comes before (takes m_mutexBlockLog).
    void LogBlocksInOrder(uint64_t nSeqDone, writelog::Record* pStored, std::string&& strName);
    // Logs a truncation to the size, or the times set, as they are now.
    void LogTruncate(int64_t llSize);
    void LogTimes(int64_t llATime, int64_t llMTime);
    // Removes the log once the record holds everything it logged: nothing changed since the
    // number nSeq was taken and nothing is buffered (takes m_mutexWrite).
    void DropLogIfRecorded(uint64_t nSeq);
    // The steps of a replay: bytes written, a block as stored.
    void ReplayWrite(const std::string& strData, int64_t llOffset);
    int32_t ReplayBlock(const writelog::Record& record, const std::string& strName);
    VFileAttr m_attr;
    std::mutex m_mutexAttr;
    // The file object found in the object database by a read (guarded by m_mutexAttr).
    std::string m_strRecordedObject;

    std::string m_strStoreId;
    CMetaStore* m_pMetaStore;
    std::mutex m_mutexBlk;
    std::map<int32_t, BlockInfo> m_mapBlocks;
    // The block a read last found missing from the block store (-1: none).
    std::atomic<int32_t> m_nMissingBlock{-1};
    std::atomic<bool> m_bBlocksLoaded;
    std::atomic<bool> m_bModified;
    // Set when the block store refused a block of this content (0, or -ENOSPC / -EIO): the file
    // is then never recorded nor queued, so the last good version stays.
    std::atomic<int32_t> m_nStoreError{0};
    // The store did not take the file's last record (its errno; 0 once it did): nothing is queued
    // for upload then.
    std::atomic<int32_t> m_nRecordError{0};
    // Written or truncated since it was opened, even when an fsync has flushed it meanwhile.
    std::atomic<bool> m_bChanged;
    // Made by its first opening (see MarkCreated).
    std::atomic<bool> m_bCreated{false};
    std::atomic<bool> m_bMadeOnServer{false};
    std::atomic<bool> m_bOpened;
    std::atomic<bool> m_bUnlinked{false};
    // Held through a metadata flush (taken before the write buffer's lock).
    std::mutex m_mutexRecord;
    std::mutex m_mutexWrite;
    std::map<int64_t, WriteEntry> m_mapWriteBuff;
    // Blocks being stored on other threads: block index and the work, oldest first (guarded by
    // m_mutexWrite; the work itself takes the block map's lock only).
    std::deque<std::pair<int32_t, std::shared_future<void>>> m_dequePuts;
    // A whole block of this content went to the store: each block completed from now on follows.
    std::atomic<bool> m_bStoringBlocks{false};
    int64_t m_llBuffered;
    int64_t m_llOpenTime;
    std::atomic<int64_t> m_llLastWriteTime;
    int64_t m_llDefaultBlkSize;

    // Guarded by the opened-file table's lock: the processes that have the file open. What the
    // openings that changed it were (a program; a file manager's release).
    int32_t m_nOpenings = 0;
    std::atomic<bool> m_bChangedByProgram{false};
    std::atomic<bool> m_bChangedByShellRelease{false};
    // Held while an opening's end stores the file: one at a time, in the order they ended.
    std::mutex m_mutexFinish;

    // The write log (none for a content that is not logged: removed while open, or replayed).
    std::unique_ptr<writelog::CLog> m_pLog;
    std::atomic<uint64_t> m_nLogSeq{0};
    // Bytes written and not logged yet, by block: since when (UTC ms), and their ranges (offset to
    // end). Guarded by m_mutexWrite.
    struct UnloggedBlock {
        int64_t llSinceMs = 0;
        std::map<int64_t, int64_t> mapRanges;
    };
    std::map<int64_t, UnloggedBlock> m_mapUnlogged;
    // Waiting in the log keeper's list.
    std::atomic<bool> m_bLogKept{false};
    // The numbers of the blocks on their way into the store, and the records of blocks stored
    // meanwhile that wait for an earlier one (with their names).
    std::mutex m_mutexBlockLog;
    std::set<uint64_t> m_setBlocksUnderWay;
    std::map<uint64_t, std::pair<writelog::Record, std::string>> m_mapBlockLogsHeld;
};

// One process's opening of a file: its references, its access mode, whether it is a file manager,
// its read-ahead; the bytes are the file's content, shared with every other process.
class CVFile {
public:
    // With a content of its own; an opening takes the file's.
    CVFile();
    ~CVFile();
    CVFile(const CVFile&) = delete;
    CVFile& operator=(const CVFile&) = delete;

    // ---- opening ----
    // The process's CVFile of the node, made on its first open (sharing the content of the file
    // when another process has it open); one more reference each time.
    static int32_t open(int32_t nPid, const std::string& strStoreId, const VFileAttr& attr,
                        std::shared_ptr<CVFile>& pFile);
    // Access mode from the read-only bit or the server's answers, cached per file id for 16 s.
    int32_t CheckAccessMode(const VFileAttr& attr, const std::string& strFileId);
    // Drops one reference; the last one of the process ends its opening (see EndOpening) and
    // removes it from the table. bFromRelease: the file system's release (not a brief open of the
    // disk).
    static int32_t ReleaseHandle(int32_t nPid, const std::string& strFileId, bool bFromRelease);

    // ---- the process's own ----
    int32_t GetOpenMode() const { return m_nOpenMode; }
    void SetOpenMode(int32_t nMode) { m_nOpenMode = nMode; }
    int32_t GetRefCount() const { return m_nRefCount; }
    bool IsShell() const { return m_bShellProcess; }

    // ---- the file's content, the same in every process ----
    // Its bytes, size and times, its flushes: whoever needs them asks the content itself.
    CVFileContent& Content() { return *m_pContent; }
    // Reads and writes as this process's access mode allows, noting what this opening changed
    // (see CVFileContent).
    int32_t read(char* pBuf, int64_t llSize, int64_t llOffset) {
        return m_pContent->read(pBuf, llSize, llOffset, m_nOpenMode, m_readAhead);
    }
    int32_t write(const char* pBuf, int64_t llSize, int64_t llOffset);
    int32_t truncate(const std::string& strPath, int64_t llSize);
    // The file was made by this opening (by the server, for a file manager).
    void MarkCreated(bool bMadeOnServer);

    // ---- the end of an opening ----
    using PendingUpload = VFilePendingUpload;
    // What an opening's end leaves to do once the opened-file table's lock is let go.
    struct Ended {
        std::shared_ptr<CVFileContent> pContent;
        int32_t nPid = 0;
        bool bLast = false;   // no other process had the file open
        bool bStore = false;  // the opening changed the file
    };
    // The process's opening is over (its last release, or its process has exited): the content
    // learns what the process was when it changed the file. The caller holds the opened-file
    // table's lock, removes the opening from the table, and then (without the lock) runs
    // StoreEnded.
    Ended EndOpening(bool bFromRelease);
    // Stores what the ended opening wrote; the file's last opening flushes it once and says which
    // upload it asks for, and its content leaves the table (unless another process opened the
    // file meanwhile, which then goes on with it).
    static PendingUpload StoreEnded(const Ended& ended);
    static void QueuePending(const PendingUpload& upload);
    // Removes a file its opening made and left without its bytes (see VFilePendingUpload).
    static void UndoCreate(const PendingUpload& upload);

    // ---- the process-wide settings ----
    static void SetClock(std::function<int64_t()> fnNowMs) { CVFileContent::SetClock(std::move(fnNowMs)); }
    static int64_t NowMs() { return CVFileContent::NowMs(); }
    static int32_t NowSec() { return CVFileContent::NowSec(); }

private:
    std::shared_ptr<CVFileContent> m_pContent;
    std::atomic<int32_t> m_nRefCount{0};
    // The file system released an opening of this file while a brief open of the disk held it
    // (guarded by the opened-file table's lock): the brief open's drop is then the last release.
    bool m_bReleasedByFuse = false;
    // The file was written, truncated or made through this opening.
    std::atomic<bool> m_bChangedHere{false};
    int32_t m_nPid = 0;
    CReadAhead m_readAhead;
    std::atomic<bool> m_bShellProcess{true};
    std::atomic<int32_t> m_nOpenMode{0};
};

// ---- the opened-file table ----
int32_t GetOpenedFile(int32_t nPid, const std::string& strDiskId, const std::string& strFileId,
                      std::shared_ptr<CVFile>& pFile);
bool IsOpenedByPid(int32_t nPid, const std::string& strFileId);
// Whether any process has the file open (cheaper than finding out the caller first).
bool IsOpenedByAny(const std::string& strFileId);
// How many last releases have stored their file so far: a record read from the store before a
// release that was under way may be older than what the release stored.
uint64_t ReleasesSoFar();
// Called as the last opening of a file starts storing it (tests hold it there); none by default.
void SetLastStoreHook(std::function<void(const std::string& strFileId)> fnHook);
// Called as a release has read the file's record and before it writes the content into it (tests
// change the record there); none by default. RunRecordHook is the release's side.
void SetRecordHook(std::function<void(const std::string& strFileId)> fnHook);
void RunRecordHook(const std::string& strFileId);
// Called by a worker as it starts storing a block taken out of a write buffer, and once it is
// done with it (tests hold one there); none by default.
void SetBlockPutHook(std::function<void(int32_t nIndex, bool bDone)> fnHook);
// Puts the size, times and object of the file's content as they are now into attr, whoever asks;
// false (attr untouched) when nobody has it open.
bool ReadOpenedState(const std::string& strFileId, VFileAttr& attr);
// Sets the times of the file's content when someone has it open (its record gets them with its
// next metadata flush); false when nobody has it open.
bool SetOpenedTimes(const std::string& strFileId, int64_t llATime, int64_t llMTime);
// The openings of a node removed while open become the file of the key in every process (see
// CVFileContent::MarkUnlinked); a key nobody has open any more is dropped.
void DetachOpenedFile(const std::string& strFileId, const std::string& strKey);
void DropOpenedFile(const std::string& strKey);
// The keys of removed open files: never a node id.
std::string MakeUnlinkedKey(const std::string& strFileId);
bool IsUnlinkedKey(const std::string& strFileId);
int32_t FindMetaStore(const std::string& strStoreId, CMetaStore*& pMetaStore);
// Bytes of one piece of a block: from the local block store, else fetched by range and stored.
int32_t ReadPiece(const std::string& strFileName, const std::string& strBlkName, char* pBuf, int32_t nSize,
                  int32_t nOffsetInBlk, int32_t nBlkLength);
// Asks the server for the file's block list now, beside the other questions of its open, when the
// first read would have to ask for it (the blocks are not in object.db); the first read takes the
// answer.
void PrefetchBlockList(const VFileAttr& attr);
// Plays the write logs a kill left beside the store databases of the folder over their files'
// records (see CVFileContent::Replay): the files then wait for their upload as a close leaves them.
void ReplayWriteLogs(const std::string& strDbFolder);
// Forgets the cached access modes (a new login).
void ClearAccessModeCache();
// The access mode of a file the caller has just created: it may do anything with it (what the
// server would answer for a creator), cached as an asked mode is.
void NoteCreatedFile(const std::string& strFileId);

// ---- processes ----
// The name of a process's program; false (logged) when it can't be read.
bool GetProcessNameByID(int32_t nPid, std::string& strName);
// Which kind of file manager the process is, if any; a process whose name can't be read counts as
// one with windows.
platform::FileManagerKind ShellProcessKind(int32_t nPid);
// Whether the process is a file manager of either kind.
bool IsShellProcess(int32_t nPid);
// Whether the process has ended. One that cannot be queried counts as running.
bool IsProcessExited(int32_t nPid);
// The probe behind IsProcessExited: 1 ended, 0 running, -1 unknown. Tests script it.
void SetProcessStateProbe(std::function<int(int32_t)> fnProbe);

// ---- the editing-process monitor ----
// Documents: one of the 50 extensions (lower-cased).
bool IsDocumentFile(const std::string& strName);

struct AttachedFile {
    std::string strStoreId;
    std::string strFileId;
    std::string strPath;
    int32_t nAttachTime = 0;
    int32_t nPid = 0;
};

// Records the service's own process and starts the purge (15 s) and the monitor (3000 ms).
void StartVFileThreads();
// Stops and joins both threads (at shut-down and in tests).
void StopVFileThreads();
// Periods of the two threads in milliseconds (tests shorten them).
void SetVFileThreadPeriods(int64_t llPurgeMs, int64_t llMonitorMs);
int32_t GetServicePid();
void AttachProcessFile(const std::string& strPath, const std::string& strStoreId, const std::string& strFileId,
                       int32_t nPid);
bool IsAttachedPath(const std::string& strPath);
// The process attached to the path, 0 for none.
int32_t AttachedPidOf(const std::string& strPath);
void RemoveFromAttachProcessFiles(const std::string& strPath);
std::vector<AttachedFile> GetAttachedFiles();
// Flushes the process's modified files (queuing them as a last release would) and removes its map.
void RemoveProcessFiles(int32_t nPid);
// One pass of each thread.
void PurgeExitedProcessFilesOnce();
void AttachedProcessMonitorOnce();
// The thread bodies: a pass every period until stopped.
void PurgeExitedProcessFiles();
void AttachedProcessMonitor();
void UpdateReadOnlyAttr(int32_t nPid, const std::string& strStoreId, const std::string& strFileId, bool bReadOnly);
