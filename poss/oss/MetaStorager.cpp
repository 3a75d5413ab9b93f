/*
 * Keeps blocks in bucket files, each a bucket head followed by aligned records of a block head and
 * its data, and finds them through index rows that name a bucket and an offset. A put takes a
 * lane, writes at the end of that lane's bucket, and only then is the row queued or inserted; a
 * get looks the row up, checks the head and compares a whole block with its MD5. Init has to run
 * first: it opens index and buckets, checks recent blocks after an unclean end and starts the sync
 * thread. Locks nest in the order put, bucket, file, map.
 */
#include "poss/oss/MetaStorager.h"
#include "base/Common/GLogEx.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"
#include "platform/FileSync.h"
#include "platform/PrivateFiles.h"

namespace fs = boost::filesystem;

namespace SFileSystem {

// Readers go through this pointer and test it for null. Without a decompressor a compressed block
// fails to read but is not taken for damaged, so its row stays.
SnappyUncompressFn g_fun_uncompress = &snappy_uncompress;

// Unlike CHECK, a failed condition is only logged and the program goes on. Where the condition has
// to stop something, the caller must use the returned value.
bool SoftCheck(bool cond, const char* szText) {
    if (!cond) LOG(ERROR) << "condition " << szText << " is FALSE";
    return cond;
}

namespace {

// Positioned I/O on the descriptor behind a base-library handle; both loop over
// partial transfers and return the bytes moved (errno tells why when short).
uint32_t PReadAll(pbase::HANDLE h, void* pBuff, uint32_t nCount, int64_t llOffset) {
    int fd = pbase::HandleToFd(h);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        ssize_t n = ::pread(fd, static_cast<char*>(pBuff) + nDone, nCount - nDone, llOffset + nDone);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is the end of the file and does not set errno, so a short count can come
        // from an error or simply from a file that ends early.
        if (n <= 0) break;
        nDone += static_cast<uint32_t>(n);
    }
    return nDone;
}

// The most one write call hands the kernel. From 2 MiB on, the kernel caches a file's bytes in
// huge pages, and where a virtual machine gave its free memory back to the host each new one
// costs the host's work: a block written in one call was stored ten times slower than in calls
// of this size.
const uint64_t kMaxWriteCall = 1 << 20;

// Writes a block head and its data, which follow each other in the file, the head with the first
// part of the data; returns the bytes written of the two together.
uint64_t PWriteHeadAndData(pbase::HANDLE h, const uint8_t* pHead, const char* pData, uint32_t nData, int64_t llOffset) {
    int fd = pbase::HandleToFd(h);
    // The sum is formed in 64 bits, so a large nData cannot wrap it.
    const uint64_t nTotal = META_HEAD_SIZE + static_cast<uint64_t>(nData);
    uint64_t nDone = 0;
    while (nDone < nTotal) {
        struct iovec iov[2];
        int nIov = 0;
        // For 2.5 MiB of data the first call takes the head and 1 MiB, the next 1 MiB, the last
        // 0.5 MiB. If a call stops inside the head, the next round offers the rest of the head and
        // the data from its start again, so the two stay adjacent whatever the kernel accepts.
        if (nDone < META_HEAD_SIZE) {
            iov[nIov].iov_base = const_cast<uint8_t*>(pHead) + nDone;
            iov[nIov++].iov_len = META_HEAD_SIZE - nDone;
            iov[nIov].iov_base = const_cast<char*>(pData);
            iov[nIov++].iov_len = std::min<uint64_t>(nData, kMaxWriteCall);
        } else {
            iov[nIov].iov_base = const_cast<char*>(pData) + (nDone - META_HEAD_SIZE);
            iov[nIov++].iov_len = std::min(nTotal - nDone, kMaxWriteCall);
        }
        ssize_t n = ::pwritev(fd, iov, nIov, llOffset + static_cast<int64_t>(nDone));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that moves nothing leaves errno as it was. It is set here so that
            // ShortWriteResult reports a lack of space and not some older error.
            if (n == 0) errno = ENOSPC;
            break;
        }
        nDone += static_cast<uint64_t>(n);
    }
    return nDone;
}

uint32_t PWriteAll(pbase::HANDLE h, const void* pBuff, uint32_t nCount, int64_t llOffset);

// The head, and room for the data behind it made by growing the file (a hole, which takes no disk
// space until written): the bytes written or made, as PWriteHeadAndData counts them.
uint64_t PWriteRoom(pbase::HANDLE h, const uint8_t* pHead, uint32_t nData, int64_t llOffset) {
    // The return values are chosen for WriteMetaAt: 0 means that the head failed, the head's size
    // alone means that the room could not be made, and the full sum means success.
    if (PWriteAll(h, pHead, META_HEAD_SIZE, llOffset) != META_HEAD_SIZE) return 0;
    const int fd = pbase::HandleToFd(h);
    const int64_t llEnd = llOffset + META_HEAD_SIZE + static_cast<int64_t>(nData);
    struct stat st;
    if (::fstat(fd, &st) != 0) return META_HEAD_SIZE;
    // The file is only ever made longer here; ftruncate on a file that already reaches past llEnd
    // would cut it.
    if (st.st_size < llEnd && ::ftruncate(fd, llEnd) != 0) return META_HEAD_SIZE;
    return META_HEAD_SIZE + static_cast<uint64_t>(nData);
}

// Calls are capped like those of PWriteHeadAndData. The caller has to compare the result with
// nCount, and errno explains a difference.
uint32_t PWriteAll(pbase::HANDLE h, const void* pBuff, uint32_t nCount, int64_t llOffset) {
    int fd = pbase::HandleToFd(h);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        const size_t nCall = std::min<uint64_t>(nCount - nDone, kMaxWriteCall);
        ssize_t n = ::pwrite(fd, static_cast<const char*>(pBuff) + nDone, nCall, llOffset + nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            break;
        }
        nDone += static_cast<uint32_t>(n);
    }
    return nDone;
}

// Stores the lowest byte first whatever the machine's own order is: 0x1234 in 4 bytes becomes 34
// 12 00 00. The bucket files can therefore be read on another kind of machine.
void PutLE(uint8_t* p, uint64_t v, int nBytes) {
    for (int i = 0; i < nBytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int nBytes) {
    uint64_t v = 0;
    // The byte is widened before the shift. As a plain int it could not be shifted by 32 or more,
    // which the upper half of an 8-byte offset needs.
    for (int i = 0; i < nBytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// A folder that already ends in either kind of slash gets no second one, and an empty folder
// yields the bare name.
std::string JoinPath(const std::string& strFolder, const std::string& strName) {
    if (strFolder.empty()) return strName;
    char c = strFolder.back();
    if (c == '/' || c == '\\') return strFolder + strName;
    return strFolder + "/" + strName;
}

// Reads errno, so nothing that might change it may run between the failed write and this call.
// WriteMetaAt saves and restores it for this reason.
std::string ShortWriteResult() { return errno == ENOSPC ? POSS_NO_ENOUGH_SPACE : POSS_SYSTEM_ERROR; }

std::string ErrnoText(int nErr) {
    char buf[256] = {0};
    // The returned pointer is used and not buf, because this form of strerror_r may answer with a
    // text of its own and leave buf empty.
    return std::string(strerror_r(nErr, buf, sizeof(buf)));
}

}  // namespace

// ---------------------------------------------------------------- MetaFalg

MetaFalg::MetaFalg(int n) {
    SoftCheck(n <= META_FALG_MAX, "falg <= META_FALG_MAX");
    // Parse hands in a signed byte, which arrives negative when its top bit is set. Masking
    // restores the same eight bits: -2 becomes 0xFE.
    m_falg = static_cast<int8_t>(static_cast<uint8_t>(n & 0xFF));
}

// The status lives in the lower four bits and the compression in the upper four. Setting status 2
// on 0x23 gives 0x22, so the compression is kept.
void MetaFalg::SetStatus(int nStatus) {
    SoftCheck(nStatus > META_INVALID && nStatus <= META_FALG_MAX, "falg > META_INVALID && falg <= META_FALG_MAX");
    m_falg = static_cast<int8_t>((static_cast<uint8_t>(m_falg) & 0xF0) | (nStatus & 0x0F));
}

// The value is expected in its place in the upper four bits and is not shifted; the status below
// it stays.
void MetaFalg::SetCompress(int nCompress) {
    SoftCheck(nCompress == COMPRESS_SNAPPY, "falg == COMPRESS_SNAPPY");
    m_falg = static_cast<int8_t>((static_cast<uint8_t>(m_falg) & 0x0F) | (nCompress & 0xF0));
}

// ---------------------------------------------------------------- BucketId

void BucketId::Generate() { Set(pbase::CreateGuid32()); }

// A text longer than the buffer is not cut to fit. The id becomes all zeros instead, which IsEmpty
// recognises, so a wrong id cannot pass for another bucket's.
void BucketId::Set(const char* pBuff, size_t nSize) {
    SoftCheck(BUCKET_ID_LEN == nSize, "BUCKET_ID_LEN == nSize");
    if (nSize > sizeof(szBuff)) {
        SoftCheck(false, "0 == memcpy_s(szBuff, sizeof(szBuff), pBuff, nSize)");
        memset(szBuff, 0, sizeof(szBuff));
        return;
    }
    memcpy(szBuff, pBuff, nSize);
}

bool BucketId::IsEmpty() const {
    for (char c : szBuff)
        if (c != 0) return false;
    return true;
}

// ---------------------------------------------------------------- heads

void BucketHead_::Init() {
    id.Generate();
    nVersion = 1;
    nCTime = pbase::SCTimeEx::instance()->GetUTC();
}

// A version above 1 is refused, so a bucket in a newer layout is skipped and not misread.
bool BucketHead_::IsValid() const { return memcmp(szMagic, BUCKET_MAGIC, BUCKET_MAGIC_LEN) == 0 && nVersion <= 1; }

// The layout on disk: the magic at 0, the id at 11, the version at 43, the time at 44 to 47, and
// zeros behind. The fields are placed one by one, so compiler padding and byte order stay out of
// the file. Parse has to use the same positions.
void BucketHead_::Serialize(uint8_t (&out)[BUCKET_HEAD_SIZE]) const {
    memset(out, 0, sizeof(out));
    memcpy(out, szMagic, BUCKET_MAGIC_LEN);
    memcpy(out + 11, id.szBuff, BUCKET_ID_LEN);
    out[43] = static_cast<uint8_t>(nVersion);
    PutLE(out + 44, static_cast<uint32_t>(nCTime), 4);
}

// Copies the fields without judging them; ReadBucketHead asks IsValid afterwards.
void BucketHead_::Parse(const uint8_t (&in)[BUCKET_HEAD_SIZE]) {
    memcpy(szMagic, in, BUCKET_MAGIC_LEN);
    memcpy(id.szBuff, in + 11, BUCKET_ID_LEN);
    nVersion = static_cast<int8_t>(in[43]);
    nCTime = static_cast<int32_t>(GetLE(in + 44, 4));
}

// The time is set at once because IsValid refuses a head whose time is 0.
MetaHead_::MetaHead_() : nCTime(static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC())) {
    szMagic[0] = 'M';
    szMagic[1] = 'T';
}

// The size limit protects more than the format: readers allocate buffers by this size, so a head
// made of random bytes must not get through with a huge one. Each refusal is logged with the
// fields that were found.
bool MetaHead_::IsValid() const {
    bool bValid = szMagic[0] == 'M' && szMagic[1] == 'T' && !md5.IsEmpty() && falg.IsValid() && llOffset >= 0 &&
                  nSize > 0 && nSize < META_HEAD_SIZE_BOUND && nCTime != 0;
    if (!bValid) {
        LOG(ERROR) << "Meta head is invalid, szMagic: " << std::string(szMagic, 2) << " , md5:" << md5.ToHex()
                   << ", falg: " << falg.GetInt() << ", llOffset: " << llOffset << ", nSize: " << nSize
                   << ", nCTime: " << nCTime;
    }
    return bValid;
}

// The layout on disk: the magic at 0, the digest at 2, the flag at 18, the offset at 19, the size
// at 27, the time at 31 to 34, and zeros behind. CommitMetaFalgs rewrites byte 18 alone, so the
// flag cannot move without changing that method too.
void MetaHead_::Serialize(uint8_t (&out)[META_HEAD_SIZE]) const {
    memset(out, 0, sizeof(out));
    out[0] = static_cast<uint8_t>(szMagic[0]);
    out[1] = static_cast<uint8_t>(szMagic[1]);
    memcpy(out + 2, md5.Get(), MD5_BLOB_LEN);
    out[18] = falg.GetByte();
    PutLE(out + 19, static_cast<uint64_t>(llOffset), 8);
    PutLE(out + 27, nSize, 4);
    PutLE(out + 31, nCTime, 4);
}

void MetaHead_::Parse(const uint8_t (&in)[META_HEAD_SIZE]) {
    szMagic[0] = static_cast<char>(in[0]);
    szMagic[1] = static_cast<char>(in[1]);
    md5.Set(in + 2, MD5_BLOB_LEN);
    falg = MetaFalg(static_cast<int8_t>(in[18]));
    llOffset = static_cast<int64_t>(GetLE(in + 19, 8));
    nSize = static_cast<uint32_t>(GetLE(in + 27, 4));
    nCTime = static_cast<uint32_t>(GetLE(in + 31, 4));
}

// Opens the handle that all readers of a bucket share. Writing is tried first, so that
// CommitMetaFalgs can use the same handle for its flag byte; a file that cannot be written is
// still opened for reading. If both fail the handle stays null, which users have to test.
CBucketReader::CBucketReader(const std::string& strPath) {
    // Only an existing file: "wb" would create a missing one.
    boost::system::error_code ec;
    if (!fs::is_regular_file(strPath, ec)) return;
    // In this library the mode must neither empty the file nor forbid reading: existing buckets
    // are opened this way, and CommitMetaFalgs reads heads through such a handle.
    m_bWritable = ::access(strPath.c_str(), W_OK) == 0 && pbase::fopen_s(&m_hFile, strPath, "wb");
    if (!m_bWritable && !pbase::fopen_s(&m_hFile, strPath, "rb")) m_hFile = nullptr;
}

CBucketReader::~CBucketReader() {
    if (m_hFile) pbase::fclose(m_hFile);
}

bool CBucketReader::FindHead(int64_t llOffset, MetaHead_& head) {
    std::lock_guard<std::mutex> lock(m_mutexHeads);
    auto it = m_mapHeads.find(llOffset);
    if (it == m_mapHeads.end()) return false;
    head = it->second;
    return true;
}

// Saves repeated reads a trip to the file for the head. The status in a kept head can lag behind
// the file, since CommitMetaFalgs changes it there; ReadMetaImpl uses just the digest, the
// compression, the size and the offset, which stay as they were written.
void CBucketReader::KeepHead(const MetaHead_& head) {
    // A few thousand blocks' heads at most (the blocks read lately).
    const size_t kMaxHeads = 8192;
    std::lock_guard<std::mutex> lock(m_mutexHeads);
    if (m_mapHeads.size() >= kMaxHeads) m_mapHeads.clear();
    m_mapHeads[head.llOffset] = head;
}

int64_t BucketInfo::GetSize() const {
    CHECK_NOTNULL(hWriteFile);
    return pbase::GetFileSizeByPath(strAllPath);
}

// llMask is left at its default here. PutPiece, whose block starts without any piece, sets it to 0
// itself.
CMetaStorager::MetaIndex_::MetaIndex_(const MetaHead_& head, const BucketId& id)
    : md5(head.md5), bucketId(id), falg(head.falg), llOffset(head.llOffset), nSize(static_cast<int32_t>(head.nSize)) {}

// ---------------------------------------------------------------- store

CMetaStorager::CMetaStorager() = default;

// The first StopSync ends the background thread without declaring a clean end. Then the index
// writes out its queue, which still needs the registered buckets for the flag bytes, and the
// second StopSync syncs everything and records the clean end. A crash before that record leaves
// the store marked as open.
CMetaStorager::~CMetaStorager() {
    StopSync(false);
    // The index writes what it still holds while the buckets are registered.
    m_index.Flush();
    m_index.Stop();
    // Everything is on the disk now: the next start need not check recent blocks.
    StopSync(true);
    std::unique_lock<std::shared_mutex> lock(m_mutexMap);
    for (auto& bucket : m_mapBuckets) {
        if (bucket.second.hWriteFile) pbase::fclose(bucket.second.hWriteFile);
        bucket.second.hWriteFile = nullptr;
    }
    m_mapBuckets.clear();
    // These entries share their handles with the map, which has just closed them, so they are
    // cleared and not closed again.
    for (auto& put : m_arrPutBuckets) put = BucketInfo();
}

// The entry is copied, including its share in the reader. A read that is under way keeps that
// reader open even if the bucket leaves the map meanwhile.
bool CMetaStorager::FindBucket(const BucketId& id, BucketInfo& info) {
    std::shared_lock<std::shared_mutex> lock(m_mutexMap);
    auto it = m_mapBuckets.find(id);
    if (it == m_mapBuckets.end()) return false;
    info = it->second;
    return true;
}

bool CMetaStorager::HasBucket(const BucketId& id) {
    std::shared_lock<std::shared_mutex> lock(m_mutexMap);
    return m_mapBuckets.count(id) != 0;
}

BucketId CMetaStorager::GetPutBucketId() {
    std::shared_lock<std::shared_mutex> lock(m_mutexMap);
    return m_arrPutBuckets[0].head.id;
}

// A bucket is a put bucket if any lane appends to it, not merely the first one. Compaction and
// deletion have to keep away from such a bucket.
bool CMetaStorager::IsPutBucket(const BucketId& id) {
    std::shared_lock<std::shared_mutex> lock(m_mutexMap);
    for (const auto& put : m_arrPutBuckets) {
        if (!put.IsEmpty() && put.head.id == id) return true;
    }
    return false;
}

// Returns a snapshot, so that callers can check file sizes and free space without holding the
// map's lock.
std::vector<BucketInfo> CMetaStorager::ListBuckets() {
    std::shared_lock<std::shared_mutex> lock(m_mutexMap);
    std::vector<BucketInfo> vec;
    for (auto& bucket : m_mapBuckets) vec.push_back(bucket.second);
    return vec;
}

// The reader is opened before the exclusive lock is taken, so opening a file does not hold up
// others. An id that is already registered keeps its first entry, because emplace does not
// replace.
void CMetaStorager::RegisterBucket(const BucketInfo& info) {
    BucketInfo entry = info;
    if (!entry.pReader) entry.pReader = std::make_shared<CBucketReader>(entry.strAllPath);
    std::unique_lock<std::shared_mutex> lock(m_mutexMap);
    m_mapBuckets.emplace(entry.head.id, entry);
}

// Asks the file system at most about once a second for each folder: a value taken at 5000 ms
// serves until 5999, and at 6000 it is asked again. A negative age means that the clock was set
// back, and the value is then renewed too. The lock is not held during the query, and callers are
// ready for an exception from it.
int64_t CMetaStorager::GetAvailable(const std::string& strFolder) {
    int64_t llNow = pbase::SCTimeEx::instance()->GetUTCMs();
    {
        std::lock_guard<std::mutex> lock(m_mutexSpace);
        auto it = m_mapSpace.find(strFolder);
        if (it != m_mapSpace.end() && llNow - it->second.first >= 0 && llNow - it->second.first < 1000) {
            return it->second.second;
        }
    }
    int64_t llAvail = static_cast<int64_t>(pbase::GetDiskSpaceInfo(strFolder).available);
    std::lock_guard<std::mutex> lock(m_mutexSpace);
    m_mapSpace[strFolder] = std::make_pair(llNow, llAvail);
    return llAvail;
}

// Free space that cannot be determined counts as none, so nothing is placed on such a folder.
bool CMetaStorager::HasSpace(const std::string& strFolder, bool bLogFailure) {
    try {
        return GetAvailable(strFolder) > m_llReserveSpace.load();
    } catch (const std::exception& e) {
        if (bLogFailure) LOG(ERROR) << e.what();
    }
    return false;
}

bool CMetaStorager::ReadBucketHead(const std::string& strPath, BucketHead_& head) {
    pbase::HANDLE hFile = nullptr;
    if (!pbase::fopen_s(&hFile, strPath, "rb")) {
        LOG(ERROR) << strPath << " open failed!";
        return false;
    }
    uint8_t buf[BUCKET_HEAD_SIZE];
    bool bRet = false;
    if (PReadAll(hFile, buf, BUCKET_HEAD_SIZE, 0) == BUCKET_HEAD_SIZE) {
        head.Parse(buf);
        bRet = head.IsValid();
    }
    pbase::fclose(hFile);
    if (!bRet) LOG(ERROR) << strPath << " head format error!";
    return bRet;
}

// Returns the lowest number no registered bucket and no entry of setAlsoUsed has: with 1, 2 and 4
// taken it is 3. Buckets of every store folder count, which keeps the names distinct across
// folders.
std::string CMetaStorager::GetNewBucketName(const std::set<int64_t>& setAlsoUsed) {
    std::set<int64_t> setUsed(setAlsoUsed);
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        for (auto& bucket : m_mapBuckets) {
            std::string strStem = pbase::GetFileStem(bucket.second.strAllPath);
            // Cutting at the first dot also handles a name with two extensions, as a temporary
            // bucket has, so its number counts as taken.
            std::string strFirst = strStem.substr(0, strStem.find('.'));
            try {
                size_t nPos = 0;
                int64_t n = std::stoll(strFirst, &nPos);
                // stoll stops at the first character that is not a digit and would read "12a" as
                // 12. Comparing the position makes sure the whole stem is a number.
                if (nPos != strFirst.size()) throw std::invalid_argument("not a decimal number");
                setUsed.insert(n);
            } catch (const std::exception& e) {
                LOG(ERROR) << "GetNewBucketName Error, " << e.what() << ", BucketName = " << strStem;
            }
        }
    }
    int64_t n = 1;
    while (setUsed.count(n)) ++n;
    return std::to_string(n) + BUCKET_EXT;
}

// Rounds up to the next cluster. With a cluster of 512, for instance, 512 stays and 513 becomes
// 1024. An offset of 0 or less gives -1: a bucket starts with its head, so a valid end of file is
// above 0.
int64_t CMetaStorager::AlignCluster(int64_t llOffset) {
    if (!SoftCheck(llOffset > 0, "llOffset > 0")) return -1;
    return (llOffset + BUCKET_CLUSTER - 1) / BUCKET_CLUSTER * BUCKET_CLUSTER;
}

// The file mutex is held from the choice of the name until the bucket is registered, so two
// callers cannot pick the same number. On success the map owns the open handle, and on failure
// nothing is registered.
bool CMetaStorager::CreateBucketFile(const std::string& strStorePath, BucketId& id, bool bTemporary) {
    std::lock_guard<std::mutex> lockFile(m_mutexFile);
    if (!fs::exists(strStorePath)) fs::create_directories(strStorePath);

    // A name whose file (or its temporary or deleted form) lies on disk unregistered,
    // such as a bucket skipped at start-up, is not reused.
    std::set<int64_t> setOnDisk;
    std::string strName, strPath;
    for (;;) {
        strName = GetNewBucketName(setOnDisk);
        std::string strBase = JoinPath(strStorePath, strName);
        if (fs::exists(strBase) || fs::exists(strBase + BUCKET_TMP) || fs::exists(strBase + BUCKET_DELETED)) {
            // stoll reads the leading number and stops at the extension. With the number in the
            // set, the next round proposes a higher one, so the loop moves on.
            setOnDisk.insert(std::stoll(strName));
            continue;
        }
        strPath = bTemporary ? strBase + BUCKET_TMP : strBase;
        break;
    }

    BucketInfo info;
    info.head.Init();
    pbase::HANDLE hFile = nullptr;
    // Blocks are the user's file contents: the bucket is its user's alone from its first byte.
    platform::CreatePrivateFile(strPath);
    if (!pbase::fopen_s(&hFile, strPath, "wb")) return false;
    uint8_t buf[BUCKET_HEAD_SIZE];
    info.head.Serialize(buf);
    if (!SoftCheck(PWriteAll(hFile, buf, BUCKET_HEAD_SIZE, 0) == BUCKET_HEAD_SIZE,
                   "sizeof(BucketHead) == pbase::fwrite(&BucketInfo.head, sizeof(BucketHead), hFile)")) {
        // A bucket without a whole head would be refused at the next start: drop it now.
        pbase::fclose(hFile);
        boost::system::error_code ec;
        fs::remove(strPath, ec);
        return false;
    }
    // The new name must survive a power cut as well as the rows that will point into it.
    int nErr = 0;
    // A failed sync is logged and the bucket is used all the same, since its file and head do
    // exist.
    if (!platform::SyncFolder(strStorePath, &nErr)) {
        LOG(ERROR) << strStorePath << " sync failed: " << ErrnoText(nErr);
    }
    info.strAllPath = strPath;
    info.hWriteFile = hFile;
    RegisterBucket(info);
    id = info.head.id;
    return true;
}

// A negative offset, a short read and an invalid head all give false. The digest is not compared
// here, so callers that expect a certain block do that themselves.
bool CMetaStorager::ReadMetaHead(pbase::HANDLE hFile, int64_t llOffset, MetaHead_& head) {
    uint8_t buf[META_HEAD_SIZE];
    if (llOffset < 0 || PReadAll(hFile, buf, META_HEAD_SIZE, llOffset) != META_HEAD_SIZE) return false;
    head.Parse(buf);
    return head.IsValid();
}

void CMetaStorager::WriteMetaHead(const MetaHead_& metaHead, const BucketId& id) {
    BucketInfo info;
    if (!FindBucket(id, info) || !info.hWriteFile) {
        LOG(ERROR) << "Meta file id " << id.ToString() << " not exist!";
        return;
    }
    SoftCheck(metaHead.IsValid(), "metaHead.IsValid()");
    SoftCheck(metaHead.llOffset % BUCKET_CLUSTER == 0, "metaHead.llOffset % BUCKET_CLUSTER == 0");
    uint8_t buf[META_HEAD_SIZE];
    metaHead.Serialize(buf);
    SoftCheck(PWriteAll(info.hWriteFile, buf, META_HEAD_SIZE, metaHead.llOffset) == META_HEAD_SIZE,
              "sizeof(MetaHead) == pbase::fwrite(&metaHead, sizeof(MetaHead), iter->second.hWriteFile)");
}

// For a block whose offset the caller has already set. It takes the file mutex, which AllocMeta
// does without when it calls WriteMetaAt for a lane it owns.
std::string CMetaStorager::WriteMeta(const Meta_& meta, const BucketId& id, bool bQueueIndex) {
    std::lock_guard<std::mutex> lockFile(m_mutexFile);
    BucketInfo info;
    if (!FindBucket(id, info) || !info.hWriteFile) {
        LOG(ERROR) << "Meta file id " << id.ToString() << " not exist!";
        return POSS_BKT_LACK;
    }
    return WriteMetaAt(meta, info, bQueueIndex);
}

// Writes the head and the data and queues the row only after both are complete, so a row never
// points at bytes that failed to arrive. Without a buffer just the room for the data is made,
// which is how a block filled piece by piece begins.
std::string CMetaStorager::WriteMetaAt(const Meta_& meta, const BucketInfo& info, bool bQueueIndex) {
    const BucketId& id = info.head.id;
    const MetaHead_& head = meta.head;
    SoftCheck(head.IsValid(), "metaHead.IsValid()");
    SoftCheck(head.llOffset % BUCKET_CLUSTER == 0, "metaHead.llOffset % BUCKET_CLUSTER == 0");
    uint8_t buf[META_HEAD_SIZE];
    head.Serialize(buf);
    // A short write is a failed put: the block gets no index row, so nothing reads it.
    NoteWrite();
    uint64_t nWritten = meta.pBuff != nullptr
                            ? PWriteHeadAndData(info.hWriteFile, buf, meta.pBuff, head.nSize, head.llOffset)
                            : PWriteRoom(info.hWriteFile, buf, head.nSize, head.llOffset);
    bool bHead = SoftCheck(nWritten >= META_HEAD_SIZE,
                           "sizeof(MetaHead) == pbase::fwrite(&metaHead, sizeof(MetaHead), iter->second.hWriteFile)");
    bool bData = bHead && SoftCheck(nWritten == META_HEAD_SIZE + static_cast<uint64_t>(head.nSize),
                                    "meta.head.nSize == pbase::fwrite(meta.pBuff, meta.head.nSize, "
                                    "iter->second.hWriteFile)");
    if (!bData) {
        // Logging and the calls below may change errno, so it is kept here and put back before
        // ShortWriteResult reads it.
        int nErr = errno;
        LOG(ERROR) << info.strAllPath << (bHead ? " write meta data failed: " : " write meta head failed: ")
                   << ErrnoText(nErr);
        // The torn block goes again, so that the next block lands where this one began
        // and no valid head claims bytes that were never written (a scan of the file
        // would jump over the blocks placed inside that claim). Failing that, the head
        // is wiped.
        int fd = pbase::HandleToFd(info.hWriteFile);
        // Cutting the file relies on the torn block being the last one in it, as it is for a lane
        // appending to its own bucket.
        if (::ftruncate(fd, head.llOffset) != 0) {
            // A head of zeros lacks the magic, so ReadMetaHead refuses it.
            uint8_t zero[META_HEAD_SIZE] = {0};
            PWriteAll(info.hWriteFile, zero, META_HEAD_SIZE, head.llOffset);
        }
        errno = nErr;
        return ShortWriteResult();
    }
    // PutPiece passes false and inserts the row itself, because it needs the row in the table
    // straight away.
    if (bQueueIndex) m_index.AsynInsert(head, id);
    return POSS_OK;
}

bool CMetaStorager::ReadMeta(const MetaIndex_& index, char* pBuff, uint32_t& nSize, bool bCompressed,
                             uint32_t nOffsetInBlk) {
    return ReadMetaImpl(index, pBuff, nSize, bCompressed, nOffsetInBlk, nullptr);
}

namespace {

// Whether the pieces a read of [nOffsetInBlk, nOffsetInBlk + nSize) needs are all there.
bool HasPiecesFor(const CMetaStorager::MetaIndex_& index, uint32_t nSize, uint32_t nOffsetInBlk) {
    uint64_t llEnd = static_cast<uint64_t>(nOffsetInBlk) + nSize;
    // Readers ask with a bound (a whole block's buffer), not the block's size: only the
    // pieces the block has count, so a block whose pieces are all there is whole.
    if (index.nSize > 0) llEnd = std::min<uint64_t>(llEnd, static_cast<uint64_t>(index.nSize));
    // Suppose pieces of 524288 bytes, a block of 1200000 and a read from 0 with a buffer of 4 MiB.
    // The end is cut to 1200000, the last piece is 2, and bits 0 to 2 of the mask must be set.
    int64_t nFirst = nOffsetInBlk / PIECE_DEFAULT_SIZE;
    int64_t nLast = static_cast<int64_t>((llEnd + PIECE_DEFAULT_SIZE - 1) / PIECE_DEFAULT_SIZE) - 1;
    // A read that starts behind the block's last piece asks for nothing that exists, and is
    // refused here and not passed as having all its pieces.
    if (nLast < nFirst) return false;
    for (int64_t i = nFirst; i <= nLast; ++i) {
        if (i > static_cast<int64_t>(PieceIndex_Max) || !(index.llMask & (int64_t(1) << i))) return false;
    }
    return true;
}

// Reads a snappy-compressed block whole and uncompresses it into pBuff (nSize: its room, then
// the bytes it holds).
bool ReadCompressed(pbase::HANDLE hFile, const MetaHead_& head, char* pBuff, uint32_t& nSize) {
    // The compressed form can only be expanded from its start, so there is no offset parameter and
    // the whole stored block is read into a buffer of its own first.
    SnappyUncompressFn fnUncompress = g_fun_uncompress;
    if (!fnUncompress) {
        LOG(ERROR) << "No snappy decompressor, read blk " << head.md5.ToHex() << " failed";
        return false;
    }
    std::unique_ptr<char[]> pCompreBuff(new char[head.nSize]);
    uint32_t nRead = PReadAll(hFile, pCompreBuff.get(), head.nSize, head.llOffset + META_HEAD_SIZE);
    if (!SoftCheck(head.nSize == nRead, "head.nSize == pbase::fread_s(pCompreBuff.get(), head.nSize, hFile)")) {
        return false;
    }
    size_t nUnCompre = 0;
    SoftCheck(SNAPPY_OK == snappy_uncompressed_length(pCompreBuff.get(), head.nSize, &nUnCompre),
              "SNAPPY_OK == snappy_uncompressed_length(pCompreBuff.get(), head.nSize, &nUnCompre)");
    SoftCheck(nUnCompre <= nSize, "nUnCompre <= nSize");
    // snappy takes the room through nOut, returns the length in it, and refuses data that would
    // not fit. That refusal is what protects pBuff; the length check above only writes a log line.
    size_t nOut = nSize;
    snappy_status sRet = fnUncompress(pCompreBuff.get(), head.nSize, pBuff, &nOut);
    SoftCheck(sRet == SNAPPY_OK, "sRet == SNAPPY_OK");
    if (sRet != SNAPPY_OK) {
        LOG(ERROR) << "snappy_uncompress error, Error code " << static_cast<int>(sRet);
        return false;
    }
    nSize = static_cast<uint32_t>(nOut);
    SoftCheck(nSize <= META_DEFAULT_SIZE, "nSize <= META_DEFAULT_SIZE");
    return true;
}

}  // namespace

// The shared path of all block reads. nSize goes in as the buffer's room and comes out as the
// bytes delivered. pDamaged separates a lasting loss (bucket not open, bad head, another block's
// head, data cut short) from failures that may pass, such as a file that cannot be opened now. Get
// drops the index row only for the former.
bool CMetaStorager::ReadMetaImpl(const MetaIndex_& index, char* pBuff, uint32_t& nSize, bool bCompressed,
                                 uint32_t nOffsetInBlk, bool* pDamaged) {
    CHECK_NOTNULL(pBuff);
    if (pDamaged) *pDamaged = false;
    if (bCompressed) SoftCheck(nOffsetInBlk == 0, "nOffsetInBlk == 0");
    SoftCheck(nSize != 0, "nSize != 0");

    // A mask of -1 has every bit set and marks a block that was stored whole, so the piece test is
    // skipped for it.
    if (index.llMask != -1 && !HasPiecesFor(index, nSize, nOffsetInBlk)) {
        LOG(ERROR) << "Piece not exist, read blk " << index.md5.ToHex() << " size= " << nSize
                   << " offset=" << nOffsetInBlk;
        return false;
    }

    BucketInfo info;
    if (!FindBucket(index.bucketId, info)) {
        LOG(ERROR) << index.bucketId.ToString() << " File Id not exist!";
        // No open bucket holds the bytes the row names (one skipped at start-up or lost).
        if (pDamaged) *pDamaged = true;
        return false;
    }
    // The bucket's shared read handle, or one of this read's own.
    std::shared_ptr<CBucketReader> pReader = info.pReader;
    // Reached when the shared reader could not open the file. A reader made here lasts for this
    // read only, along with the head it keeps.
    if (!pReader || !pReader->Get()) pReader = std::make_shared<CBucketReader>(info.strAllPath);
    pbase::HANDLE hFile = pReader->Get();
    if (!hFile) {
        LOG(ERROR) << info.strAllPath << " open failed!";
        return false;
    }
    MetaHead_ head;
    if (!pReader->FindHead(index.llOffset, head)) {
        if (!ReadMetaHead(hFile, index.llOffset, head)) {
            LOG(ERROR) << info.strAllPath << " Offset " << index.llOffset << " read meta head invalid!";
            if (pDamaged) *pDamaged = true;
            return false;
        }
        // KeepHead files a head under the offset the head itself states. One that disagrees with
        // the row would land under a wrong place, so only a matching head is kept.
        if (head.md5 == index.md5 && head.llOffset == index.llOffset) pReader->KeepHead(head);
    }
    // The head must name the block asked for: another block's bytes are never served.
    if (head.md5 != index.md5) {
        LOG(ERROR) << info.strAllPath << " Offset " << index.llOffset << " md5 error!";
        if (pDamaged) *pDamaged = true;
        return false;
    }

    bool bRet = false;
    // A compressed block read without bCompressed goes to the branches below and is delivered in
    // its stored form.
    if (bCompressed && head.falg.GetCompress() == COMPRESS_SNAPPY) {
        bRet = ReadCompressed(hFile, head, pBuff, nSize);
    } else if (nOffsetInBlk >= head.nSize) {
        // Nothing of the block lies there.
        LOG(ERROR) << info.strAllPath << " Offset " << index.llOffset << " read beyond block, offset " << nOffsetInBlk
                   << " size " << head.nSize;
        nSize = 0;
    } else {
        // With a block of 1000 bytes, an offset of 900 and room for 500, 100 bytes are wanted. The
        // subtraction cannot wrap, because an offset at or past the end was handled above.
        uint32_t nWant = std::min(nSize, head.nSize - nOffsetInBlk);
        SoftCheck(nWant <= META_DEFAULT_SIZE, "nSize <= META_DEFAULT_SIZE");
        SoftCheck(nOffsetInBlk + nWant <= head.nSize, "nOffsetInBlk + nSize <= head.nSize");
        nSize = PReadAll(hFile, pBuff, nWant, head.llOffset + META_HEAD_SIZE + nOffsetInBlk);
        // The file ends inside the block (its tail was lost in a crash): a cut block
        // is never served as if it were whole.
        bRet = nSize == nWant;
        if (!bRet) {
            LOG(ERROR) << info.strAllPath << " Offset " << index.llOffset << " block cut short, read " << nSize
                       << " of " << nWant;
            if (pDamaged) *pDamaged = true;
        }
    }
    SoftCheck(static_cast<uint32_t>(index.nSize) == head.nSize, "index.nSize == head.nSize");
    return bRet;
}

// Refuses rows in other states, such as freed ones, before any file is touched. Get uses it for
// its second attempt, after it has looked the row up again.
bool CMetaStorager::ReadMetaChecked(const MetaIndex_& index, char* pBuff, uint32_t& nSize, bool bCompressed,
                                    uint32_t nOffsetInBlk) {
    CHECK_NOTNULL(pBuff);
    SoftCheck(nSize != 0, "nSize != 0");
    int nStatus = index.falg.GetStatus();
    if (nStatus == STATUS_COMPLETE || nStatus == STATUS_PIECE) {
        return ReadMeta(index, pBuff, nSize, bCompressed, nOffsetInBlk);
    }
    LOG(ERROR) << "Get meta index status error " << nStatus;
    return false;
}

// Brings the flag byte in the buckets into line with rows just inserted. It works through the
// shared reader when that one is writable; otherwise it opens the bucket once, keeps the handle
// for further rows of the same bucket and closes it at the end. A row that cannot be handled is
// logged and skipped, and the others go on.
void CMetaStorager::CommitMetaFalgs(const std::vector<MetaIndex_>& vecIndex) {
    std::map<BucketId, std::pair<std::string, pbase::HANDLE>> mapOpened;
    for (const auto& index : vecIndex) {
        BucketInfo info;
        if (!FindBucket(index.bucketId, info)) {
            LOG(ERROR) << "Meta file id " << index.bucketId.ToString() << " not exist!";
            continue;
        }
        pbase::HANDLE hWrite = nullptr;
        std::shared_ptr<CBucketReader> pShared = info.pReader;
        if (pShared && pShared->Get() && pShared->IsWritable()) {
            hWrite = pShared->Get();
        } else {
            auto it = mapOpened.find(index.bucketId);
            if (it == mapOpened.end()) {
                pbase::HANDLE hOpened = nullptr;
                if (!pbase::fopen_s(&hOpened, info.strAllPath, "wb")) {
                    LOG(ERROR) << info.strAllPath << " open failed!";
                    continue;
                }
                it = mapOpened.emplace(index.bucketId, std::make_pair(info.strAllPath, hOpened)).first;
            }
            hWrite = it->second.second;
        }
        MetaHead_ head;
        // The head is read again and its digest compared before the write, so a flag is never put
        // into bytes that belong to another block.
        if (!ReadMetaHead(hWrite, index.llOffset, head)) {
            LOG(ERROR) << info.strAllPath << " offset " << index.llOffset << " get meta head error!";
            continue;
        }
        if (head.md5 != index.md5) {
            LOG(ERROR) << info.strAllPath << " offset " << index.llOffset << " md5 error!";
            continue;
        }
        MetaFalg metaFalg = index.falg;
        if (metaFalg.GetStatus() == STATUS_WRITING) metaFalg.SetStatus(STATUS_COMPLETE);
        uint8_t byte = metaFalg.GetByte();
        // 18 is the flag's position in MetaHead_::Serialize. Writing that one byte leaves the rest
        // of the head untouched.
        SoftCheck(PWriteAll(hWrite, &byte, 1, index.llOffset + 18) == 1,
                  "sizeof(metaFalg) == pbase::fwrite(&metaFalg, sizeof(metaFalg), hWrite)");
    }
    for (auto& opened : mapOpened) pbase::fclose(opened.second.second);
}

// ---------------------------------------------------------------- start-up

std::string CMetaStorager::Init(const std::vector<std::string>& vecStorePaths, const std::string& strDbPath,
                                bool bCheckMd5) {
    // PutPiece takes the same mutex, so no piece is stored until opening and recovery are through.
    std::lock_guard<std::mutex> lockPut(m_mutexPut);
    std::string strRet = InitStore(vecStorePaths, strDbPath, bCheckMd5);
    // Runs whatever InitStore returned, as long as there were store folders to open. It comes
    // second because the check needs the registered buckets to read from.
    if (!vecStorePaths.empty()) RecoverAndStartSync(strDbPath);
    return strRet;
}

// The order is fixed: the index, the buckets, a rebuild if needed, a bucket to put into, and the
// comparison of rows with buckets. Whether the index file exists has to be found out before it is
// opened, since opening creates it and the need for a rebuild would go unnoticed.
std::string CMetaStorager::InitStore(const std::vector<std::string>& vecStorePaths, const std::string& strDbPath,
                                     bool bCheckMd5) {
    // snappy is linked in: g_fun_uncompress is set from the start.
    if (vecStorePaths.empty()) {
        LOG(ERROR) << "Requires at least one storage path in poss";
        return POSS_NO_STORE_PATH;
    }
    m_vecStorePaths = vecStorePaths;
    PBASE_LOG_INFO << " Init meta index";
    boost::system::error_code ecIndex;
    // Without its index the buckets' blocks would all read as missing: it is built again from them.
    bool bRebuild = !fs::exists(CMetaIndex::FilePath(strDbPath), ecIndex);
    // A damaged index is moved aside and started anew by its opening; one that cannot be opened
    // or used otherwise is kept as it is, and the store does not start.
    if (!m_index.Init(this, strDbPath)) {
        LOG(ERROR) << "The block index " << CMetaIndex::FilePath(strDbPath) << " cannot be opened or used";
        return POSS_SYSTEM_ERROR;
    }
    bRebuild = bRebuild || m_index.WasStartedAnew();

    bool bEnoughSpace = false;
    for (const auto& strFolder : m_vecStorePaths) {
        if (OpenStoreFolder(strFolder)) bEnoughSpace = true;
    }
    // The rebuild needs all folders opened first. It runs before the verdict on free space, so a
    // store on a full disk gets its index back as well.
    if (bRebuild && !BuildIndexFromStoreFolders(strDbPath)) return POSS_SYSTEM_ERROR;
    if (!bEnoughSpace) {
        LOG(ERROR) << "Need at least one storage path with enough space";
        return POSS_NO_ENOUGH_SPACE;
    }
    if (!EnsurePutBucket()) return POSS_SYSTEM_ERROR;

    std::list<BucketId> listLack;
    if (!CheckBucketsLack(listLack)) {
        for (auto& id : listLack) LOG(ERROR) << "Bucket file lack " << id.ToString();
        return POSS_BKT_LACK;
    }
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        SoftCheck(!m_arrPutBuckets[0].IsEmpty(), "!m_CurrPutBucket.IsEmpty()");
        SoftCheck(!m_mapBuckets.empty(), "!m_mapBuckets.empty()");
    }
    m_bCheckMd5 = bCheckMd5;
    return POSS_OK;
}

// The result tells whether the folder has room for new blocks, not whether its buckets opened. The
// buckets of a full folder are opened all the same, since their blocks must remain readable.
bool CMetaStorager::OpenStoreFolder(const std::string& strFolder) {
    PBASE_LOG_INFO << " Check exists " << strFolder;
    boost::system::error_code ec;
    if (!fs::exists(strFolder, ec)) {
        fs::create_directories(strFolder, ec);
        if (ec || !fs::is_directory(strFolder)) {
            LOG(ERROR) << strFolder << " invalid!";
            return false;
        }
    }
    PBASE_LOG_INFO << " Check space " << strFolder;
    bool bEnoughSpace = HasSpace(strFolder, true);
    if (!bEnoughSpace) {
        int64_t llAvail = -1;
        try {
            llAvail = static_cast<int64_t>(pbase::GetDiskSpaceInfo(strFolder).available);
        } catch (const std::exception&) {}
        LOG(ERROR) << strFolder << " space " << llAvail;
    }

    std::vector<fs::path> vecEntries;
    for (fs::directory_iterator it(strFolder, ec), end; !ec && it != end; it.increment(ec)) {
        vecEntries.push_back(it->path());
    }
    // Directory order is arbitrary, and the first bucket with room becomes the put bucket, so
    // sorting makes that choice repeatable. The order is that of text: "10" comes before "2".
    std::sort(vecEntries.begin(), vecEntries.end());
    for (const auto& entry : vecEntries) {
        std::string strExt = entry.extension().string();
        if (strExt == BUCKET_EXT && fs::is_regular_file(entry, ec)) {
            OpenBucketFile(entry.generic_string());
        } else if (strExt == BUCKET_TMP || strExt == BUCKET_DELETED) {
            // Temporary and deleted forms are never registered by this scan; they are leftovers of
            // an earlier run and are removed.
            fs::remove(entry, ec);
        }
    }
    return bEnoughSpace;
}

void CMetaStorager::OpenBucketFile(const std::string& strPath) {
    PBASE_LOG_INFO << " Open file " << strPath;
    pbase::HANDLE hFile = nullptr;
    if (!pbase::fopen_s(&hFile, strPath, "wb")) {
        int nErr = errno;
        LOG(ERROR) << strPath;
        LOG(ERROR) << "System API fopen_s result failed; Error code: " << nErr << ",  Error msg: " << ErrnoText(nErr);
        return;
    }
    PBASE_LOG_INFO << " Read bucket head " << strPath;
    BucketInfo info;
    if (!ReadBucketHead(strPath, info.head)) {
        // A bucket whose head never got written whole (a crash while it was
        // created) holds no block: the others are opened all the same.
        LOG(ERROR) << strPath << " get head error!";
        pbase::fclose(hFile);
        return;
    }
    info.strAllPath = strPath;
    info.hWriteFile = hFile;
    info.pReader = std::make_shared<CBucketReader>(strPath);
    std::unique_lock<std::shared_mutex> lock(m_mutexMap);
    // Rows name a bucket by its id alone, so two files with one id could not be told apart. The
    // file opened first keeps the id.
    if (m_mapBuckets.count(info.head.id)) {
        LOG(ERROR) << strPath << " has the bucket id " << info.head.id.ToString() << " of an open bucket, skipped";
        pbase::fclose(hFile);
        return;
    }
    m_mapBuckets.emplace(info.head.id, info);
    PBASE_LOG_INFO << " Get current bucket " << strPath;
    // Only the first lane gets its bucket during start-up, namely the first one below the size
    // limit. The other lanes start empty and find theirs through PickPutBucket when they are first
    // used.
    if (m_arrPutBuckets[0].IsEmpty() && pbase::GetFileSizeByHandle(hFile) < m_llBucketSizeLimit.load()) {
        m_arrPutBuckets[0] = info;
    }
}

bool CMetaStorager::BuildIndexFromStoreFolders(const std::string& strDbPath) {
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        // A store without buckets has nothing to rebuild from, and its empty index is already
        // right.
        if (m_mapBuckets.empty()) return true;
    }
    for (const auto& strFolder : m_vecStorePaths) {
        LOG(WARNING) << "Building the block index from the buckets in " << strFolder;
        if (!BuildIndexFromBuckets(strFolder, strDbPath)) {
            LOG(ERROR) << "The block index could not be built from the buckets in " << strFolder;
            return false;
        }
    }
    return true;
}

bool CMetaStorager::EnsurePutBucket() {
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        if (!m_mapBuckets.empty() && !m_arrPutBuckets[0].IsEmpty()) return true;
    }
    // The folders are tried in turn until one takes the new bucket; a folder that fails or throws
    // does not keep the rest from being tried.
    for (const auto& strFolder : m_vecStorePaths) {
        BucketId id;
        try {
            if (!CreateBucketFile(strFolder, id, false)) continue;
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
            continue;
        }
        std::unique_lock<std::shared_mutex> lock(m_mutexMap);
        m_arrPutBuckets[0] = m_mapBuckets[id];
        return true;
    }
    LOG(ERROR) << "Create bucket file error code " << errno;
    return false;
}

bool CMetaStorager::CheckBucketsLack(std::list<BucketId>& listLack) {
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        SoftCheck(!m_arrPutBuckets[0].IsEmpty(), "!m_CurrPutBucket.IsEmpty()");
        SoftCheck(!m_mapBuckets.empty(), "!m_mapBuckets.empty()");
    }
    std::list<BucketId> listIds;
    m_index.ListBucketIds(listIds);
    // The index is queried before the lock is taken, so the map is not held during a query over
    // the whole table.
    std::shared_lock<std::shared_mutex> lock(m_mutexMap);
    for (auto& id : listIds) {
        if (!m_mapBuckets.count(id)) listLack.push_back(id);
    }
    return listLack.empty();
}

// Returns -1 for a bucket that is not registered. GetFreePervent turns a negative size into 0,
// which keeps such a bucket out of compaction.
int64_t CMetaStorager::GetBucketFileSize(const BucketId& id) {
    BucketInfo info;
    if (!FindBucket(id, info)) {
        LOG(ERROR) << id.ToString() << " not exist!";
        return -1;
    }
    return pbase::GetFileSizeByPath(info.strAllPath);
}

// ---------------------------------------------------------------- put and get

bool CMetaStorager::PickPutBucket(size_t nLane) {
    // Called with the bucket lock held.
    std::string strCandidate;
    BucketInfo chosen;
    std::set<BucketId> setSkip;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        // Buckets under compaction are left out, because blocks appended to them now could be
        // missed by the move.
        setSkip = m_setReordering;
        for (size_t i = 0; i < PUT_LANES; ++i) {
            // The buckets of the other lanes are left out as well. Two lanes on one file would
            // both take its present end as their offset and overwrite each other.
            if (i != nLane && !m_arrPutBuckets[i].IsEmpty()) setSkip.insert(m_arrPutBuckets[i].head.id);
        }
    }
    for (const auto& bucket : ListBuckets()) {
        if (pbase::GetFileExtension(bucket.strAllPath) != BUCKET_EXT || setSkip.count(bucket.head.id)) {
            continue;
        }
        std::string strFolder = pbase::GetParentPath(bucket.strAllPath);
        if (!HasSpace(strFolder, true)) continue;
        // The first folder seen with space is remembered as the place for a new bucket, in case no
        // existing one is below the limit.
        if (strCandidate.empty()) strCandidate = strFolder;
        int64_t llSize = pbase::GetFileSizeByPath(bucket.strAllPath);
        if (bucket.hWriteFile && llSize >= 0 && llSize < m_llBucketSizeLimit.load()) {
            chosen = bucket;
            break;
        }
    }
    // No existing bucket fits, so a new one is made. The store folders are searched only if none
    // of the buckets looked at lies in a folder with space, as happens when the volume in use is
    // full and another is not.
    if (chosen.IsEmpty()) {
        if (strCandidate.empty()) {
            for (const auto& strFolder : m_vecStorePaths) {
                if (HasSpace(strFolder, true)) {
                    strCandidate = strFolder;
                    break;
                }
            }
        }
        if (strCandidate.empty()) {
            NoteSpace(false);
            return false;
        }
        NoteSpace(true);
        BucketId id;
        bool bCreated = false;
        try {
            bCreated = CreateBucketFile(strCandidate, id, false);
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
        // True here means that the lane's entry is unchanged, not that a bucket was found.
        // AllocMeta reads the entry again and refuses the put if it is empty.
        if (!bCreated || !FindBucket(id, chosen)) return true;  // the block goes to the lane's old bucket
    }
    NoteSpace(true);
    std::unique_lock<std::shared_mutex> lock(m_mutexMap);
    m_arrPutBuckets[nLane] = chosen;
    return true;
}

// Logs only when the state changes, so a full disk does not write a line for each put. The
// exchange returns the old state: the first call without room finds false, stores true and logs,
// and the second finds true and returns.
void CMetaStorager::NoteSpace(bool bRoom) {
    if (m_bNoSpace.exchange(!bRoom) == !bRoom) {
        return;
    }
    if (bRoom) {
        LOG(WARNING) << "Free space partition found again";
    } else {
        LOG(ERROR) << "No other free space partition";
    }
}

// Must be called with the bucket mutex held; the wait gives it up and takes it back. The lowest
// free lane is chosen, so puts that do not overlap stay in the first lane's bucket and do not
// spread over several.
size_t CMetaStorager::TakeLane(std::unique_lock<std::mutex>& lockBucket) {
    for (;;) {
        for (size_t i = 0; i < PUT_LANES; ++i) {
            if (!m_arrLaneBusy[i]) {
                m_arrLaneBusy[i] = true;
                return i;
            }
        }
        m_condLane.wait(lockBucket);
    }
}

// Takes the bucket mutex itself, so the caller must not hold it. One freed lane can serve one
// waiter, hence notify_one.
void CMetaStorager::ReleaseLane(size_t nLane) {
    {
        std::lock_guard<std::mutex> lockBucket(m_mutexBucket);
        m_arrLaneBusy[nLane] = false;
    }
    m_condLane.notify_one();
}

// Finds a place for a block and writes it there. The bucket mutex covers the choice of bucket and
// offset, and the owned lane covers the write. The chosen offset is left in meta.head and the
// bucket in pUsedId, from which the callers build the matching index row.
std::string CMetaStorager::AllocMeta(Meta_& meta, bool bQueueIndex, BucketId* pUsedId) {
    std::unique_lock<std::mutex> lockBucket(m_mutexBucket);
    const size_t nLane = TakeLane(lockBucket);
    // Gives the lane back on every return and on an exception. It unlocks first, since ReleaseLane
    // locks the same mutex, and it is declared after lockBucket so that it is destroyed while that
    // lock object still exists.
    struct LaneGuard {
        CMetaStorager& store;
        size_t nLane;
        std::unique_lock<std::mutex>& lockBucket;
        ~LaneGuard() {
            if (lockBucket.owns_lock()) lockBucket.unlock();
            store.ReleaseLane(nLane);
        }
    } guard{*this, nLane, lockBucket};
    BucketInfo put;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        put = m_arrPutBuckets[nLane];
    }
    if (nLane == 0) SoftCheck(!put.strAllPath.empty(), "!m_CurrPutBucket.strAllPath.empty()");
    bool bKeep = false;
    int64_t llEnd = -1;
    if (!put.IsEmpty() && put.hWriteFile) {
        try {
            llEnd = pbase::GetFileSizeByHandle(put.hWriteFile);
            const bool bRoom = GetAvailable(pbase::GetParentPath(put.strAllPath)) >= m_llReserveSpace.load();
            if (bRoom) NoteSpace(true);
            // Only the start of the block is measured against the limit, so the last block of a
            // bucket may reach past it.
            bKeep = bRoom && llEnd >= 0 && llEnd < m_llBucketSizeLimit.load();
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
    }
    if (!bKeep) {
        // False means that no folder has space. After true the lane's entry is read again below,
        // and it may be the new bucket or still the old one.
        if (!PickPutBucket(nLane)) return POSS_NO_ENOUGH_SPACE;
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        put = m_arrPutBuckets[nLane];
        llEnd = put.hWriteFile ? pbase::GetFileSizeByHandle(put.hWriteFile) : -1;
    }
    if (put.IsEmpty() || !put.hWriteFile) {
        LOG(ERROR) << "Meta file id " << put.head.id.ToString() << " not exist!";
        return POSS_BKT_LACK;
    }
    int64_t llOffset = AlignCluster(llEnd);
    if (llOffset == -1) {
        LOG(ERROR) << "Cluster align error!";
        return POSS_SYSTEM_ERROR;
    }
    meta.head.llOffset = llOffset;
    if (pUsedId) *pUsedId = put.head.id;
    // Only this lane grows its bucket, and a lane's bucket is neither compacted nor deleted: the
    // write needs no lock, and the other lanes write beside it.
    lockBucket.unlock();
    // Room made for pieces is not reserved: it takes the disk space of the pieces that come.
    if (meta.pBuff) ReserveAhead(nLane, put, llOffset, llOffset + META_HEAD_SIZE + meta.head.nSize);
    return WriteMetaAt(meta, put, bQueueIndex);
}

// Keeps reserved room ahead of a lane's writes. With the room ending at 100 MiB and a block ending
// at 101 MiB, 9 MiB are reserved and the room ends at 109 MiB; later blocks up to there return
// without a call. The lane's owner is the sole user of its entry, so no lock is needed.
void CMetaStorager::ReserveAhead(size_t nLane, const BucketInfo& put, int64_t llOffset, int64_t llEnd) {
    // Blocks written into room the file system gave out beforehand cost it no allocation on the
    // put's path; the room is had in steps, and a bucket keeps at most one step past its end.
    const int64_t kStep = 8LL * 1024 * 1024;
    LaneRoom& room = m_arrLaneRoom[nLane];
    // The note about the room is void when the lane has changed its bucket, or when the file has
    // grown past it; counting then starts again at the block's offset.
    if (room.id != put.head.id || room.llEnd < llOffset) {
        room.id = put.head.id;
        room.llEnd = llOffset;
    }
    if (llEnd <= room.llEnd) return;
    int64_t llLength = llEnd - room.llEnd + kStep;
    // Without room (a full volume, a file system that cannot) the write allocates as it goes.
    if (platform::ReserveFileRoom(pbase::HandleToFd(put.hWriteFile), room.llEnd, llLength)) {
        room.llEnd += llLength;
    }
}

// Stores a whole block and returns once its index row has been written or has failed. Parameters
// are checked before a lane is taken, so a refused put leaves no trace in a bucket.
std::string CMetaStorager::PutMeta(const std::string& strMeta, const char* pBuff, int nSize) {
    pbase::CMd5Blob md5(strMeta);
    if (!pBuff || nSize <= 0 || static_cast<uint32_t>(nSize) >= META_HEAD_SIZE_BOUND || md5.IsEmpty()) {
        LOG(ERROR) << "Put meta " << strMeta << " refused, size " << nSize;
        return POSS_PARAM_ERROR;
    }
    // Compared without regard to case, since callers may give the digest in capitals.
    if (m_bCheckMd5 && !pbase::EqualsIgnoreCase(pbase::GetBufferMd5(pBuff, static_cast<uint32_t>(nSize)), strMeta)) {
        return POSS_CHECKMD5_ERROR;
    }
    PBASE_LOG_INFO << " Put meta " << strMeta << ", size " << nSize;
    Meta_ meta;
    meta.head.falg = MetaFalg(STATUS_WRITING);
    SoftCheck(meta.head.falg == STATUS_WRITING, "meta.head.falg == STATUS_WRITING");
    meta.head.md5 = md5;
    meta.head.nSize = static_cast<uint32_t>(nSize);
    meta.pBuff = pBuff;

    BucketId usedId;
    std::string strRet = AllocMeta(meta, true, &usedId);
    // The row was only queued. It is flushed and then asked for by its exact digest, bucket and
    // offset, so the result concerns this put and not another one of the same block.
    m_index.Flush();
    if (strRet == POSS_OK && m_index.TakeInsertFailure(MetaIndex_(meta.head, usedId))) {
        LOG(ERROR) << "Put meta " << strMeta << " failed: its index row was not written";
        return POSS_SYSTEM_ERROR;
    }
    return strRet;
}

// Stores one piece of a block. The first piece to arrive makes the block's room and its row, later
// ones write into that room, and each sets its bit in the row's mask. With pieces of 524288 bytes
// and a block of 1200000, piece 2 starts at 1048576 and may hold up to 151424 bytes.
std::string CMetaStorager::PutPiece(const std::string& strMeta, unsigned int nPieceIndex, const char* pBuff,
                                    int nPieceSize, int nMetaSize) {
    SoftCheck(nPieceIndex <= PieceIndex_Max, "nPieceIndex <= PieceIndex_Max");
    if (nPieceSize <= 0 || nMetaSize <= 0 || !pBuff) return POSS_PARAM_ERROR;
    pbase::CMd5Blob md5(strMeta);
    // Nothing outside the block is ever written: a piece must lie inside it.
    if (nPieceIndex > PieceIndex_Max || md5.IsEmpty() || static_cast<uint32_t>(nMetaSize) >= META_HEAD_SIZE_BOUND ||
        static_cast<int64_t>(nPieceIndex) * PIECE_DEFAULT_SIZE + nPieceSize > nMetaSize) {
        LOG(ERROR) << "Put piece " << nPieceIndex << " of " << strMeta << " refused, piece size " << nPieceSize
                   << ", block size " << nMetaSize;
        return POSS_PARAM_ERROR;
    }

    // Pieces are stored one at a time. Two first pieces of the same block would otherwise both
    // find no row and each make room for it.
    std::lock_guard<std::mutex> lockPut(m_mutexPut);
    MetaIndex_ index;
    bool bRow = m_index.GetIndex(md5, index);
    if (bRow && !HasBucket(index.bucketId)) {
        // The pieces it counts are in no open bucket: the block starts over.
        m_index.DeleteIndexAt(index);
        bRow = false;
    }
    if (!bRow) {
        Meta_ meta;
        meta.head.falg = MetaFalg(STATUS_PIECE);
        SoftCheck(meta.head.falg == STATUS_PIECE, "meta.head.falg == STATUS_PIECE");
        meta.head.md5 = md5;
        meta.head.nSize = static_cast<uint32_t>(nMetaSize);
        // The block's room only: its other pieces are not written as zeros.
        meta.pBuff = nullptr;
        BucketId usedId;
        std::string strRet = AllocMeta(meta, false, &usedId);
        if (strRet != POSS_OK) return strRet;
        index = MetaIndex_(meta.head, usedId);
        // No piece is there yet. Without this the row would claim to hold pieces nobody has
        // written.
        index.llMask = 0;
        std::vector<MetaIndex_> vecRow{index};
        // Inserted directly and not through the queue, because AddPieceMask below updates the row
        // and would change nothing if it were not in the table yet.
        if (!m_index.InsertBatch(vecRow).at(0)) {
            LOG(ERROR) << "Put piece of " << strMeta << " failed: its index row was not written";
            return POSS_SYSTEM_ERROR;
        }
    }

    int64_t llBit = int64_t(1) << (nPieceIndex & 63);
    // A piece that was already stored is a success, so a caller may repeat a put without harm.
    if (index.llMask & llBit) return POSS_OK;

    {
        std::lock_guard<std::mutex> lockFile(m_mutexFile);
        BucketInfo info;
        if (!FindBucket(index.bucketId, info) || !info.hWriteFile) {
            LOG(ERROR) << "Bucket file id " << index.bucketId.ToString() << " not exist!";
            return POSS_BKT_LACK;
        }
        MetaHead_ head;
        // The head in the file must name this very block before anything is written behind it, so
        // a row that points at the wrong place cannot cause another block to be overwritten.
        if (!ReadMetaHead(info.hWriteFile, index.llOffset, head) || head.md5 != md5) {
            LOG(ERROR) << "Bucket file  " << info.strAllPath << " red meta head error, llOffset = " << index.llOffset;
            return POSS_READ_META_HEAD_ERROR;
        }
        // Pieces have fixed places behind the head, so they may arrive in any order.
        int64_t llPieceOffset = head.llOffset + META_HEAD_SIZE + static_cast<int64_t>(nPieceIndex) * PIECE_DEFAULT_SIZE;
        if (!SoftCheck(llPieceOffset + nPieceSize <= head.llOffset + META_HEAD_SIZE + head.nSize,
                       "llPieceOffset + nPieceSize <= head.llOffset + sizeof(head) + head.nSize")) {
            return POSS_PARAM_ERROR;
        }
        NoteWrite();
        // The data goes in before the bit is set. If the write fails the mask still shows the
        // piece as absent, and it can be sent again.
        uint32_t nWritten = PWriteAll(info.hWriteFile, pBuff, static_cast<uint32_t>(nPieceSize), llPieceOffset);
        if (!SoftCheck(nWritten == static_cast<uint32_t>(nPieceSize), "nSize == nPieceSize")) {
            LOG(ERROR) << info.strAllPath << " write piece failed: " << ErrnoText(errno);
            return ShortWriteResult();
        }
    }
    // The bit comes with the row's time, which tells the start-up check after a crash that this
    // block's bytes changed since the last sync.
    if (!m_index.AddPieceMask(md5, llBit)) return POSS_SYSTEM_ERROR;
    return POSS_OK;
}

namespace {
// A read of a whole block is checked against the MD5 that names it: bytes changed on the disk
// are never served. Reads of a part cannot be checked.
bool IsWholeBlockIntact(const CMetaStorager::MetaIndex_& index, const char* pBuff, uint32_t nRead, int nOffsetInBlk) {
    bool bCompressed = index.falg.GetCompress() == COMPRESS_SNAPPY;
    // True also stands for reads that cannot be judged: from a block of 1000 bytes, 400 read at
    // offset 0 pass unchecked. Compressed blocks are read whole, and their row holds the stored
    // size, so no size is compared for them.
    if (nOffsetInBlk != 0 || (!bCompressed && nRead != static_cast<uint32_t>(index.nSize))) return true;
    if (pbase::GetBufferMd5(pBuff, nRead) == index.md5.ToHex()) return true;
    LOG(ERROR) << index.md5.ToHex() << " read back with another MD5";
    return false;
}
}  // namespace

// Reads a block or a part of it. nSize is the buffer's room on entry and the number of bytes read
// on return. If the read fails, the row is looked up once more, in case the block has moved; if
// its bytes prove to be lost, the row is dropped.
bool CMetaStorager::Get(const std::string& strMeta, char* pBuff, int& nSize, int nOffsetInBlk) {
    SoftCheck(!strMeta.empty(), "!strMeta.empty()");
    SoftCheck(nSize != 0, "nSize != 0");
    CHECK_NOTNULL(pBuff);
    if (nSize < 0 || nOffsetInBlk < 0) return false;

    // A block put a moment ago may still be queued, where GetIndex would not see it.
    m_index.FlushQueued({strMeta});
    MetaIndex_ index;
    if (!m_index.GetIndex(pbase::CMd5Blob(strMeta), index)) {
        LOG(ERROR) << strMeta << " meta not exist!";
        return false;
    }
    int nStatus = index.falg.GetStatus();
    if (nStatus == STATUS_COMPLETE || nStatus == STATUS_PIECE) {
        // The first attempt overwrites n with what it managed to read, so the wanted size is kept
        // for a second one.
        const int nWanted = nSize;
        uint32_t n = static_cast<uint32_t>(nWanted);
        bool bDamaged = false;
        bool bRet = ReadMetaImpl(index, pBuff, n, index.falg.GetCompress() == COMPRESS_SNAPPY,
                                 static_cast<uint32_t>(nOffsetInBlk), &bDamaged);
        MetaIndex_ moved;
        if (!bRet && m_index.GetIndex(pbase::CMd5Blob(strMeta), moved) &&
            (moved.bucketId != index.bucketId || moved.llOffset != index.llOffset)) {
            // A compaction moved the block and dropped its old bucket meanwhile.
            n = static_cast<uint32_t>(nWanted);
            bRet = ReadMetaChecked(moved, pBuff, n, moved.falg.GetCompress() == COMPRESS_SNAPPY,
                                   static_cast<uint32_t>(nOffsetInBlk));
            if (bRet && !IsWholeBlockIntact(moved, pBuff, n, nOffsetInBlk)) {
                bRet = false;
                // The damage lies at the new place, so the row to drop is the one that names it.
                index = moved;
                bDamaged = true;
            }
        } else if (bRet && !IsWholeBlockIntact(index, pBuff, n, nOffsetInBlk)) {
            bRet = false;
            bDamaged = true;
        }
        if (!bRet && bDamaged) {
            // The bytes behind the row are gone (a crash, a damaged disk): the block
            // is missing from now on, so that it is fetched and stored again.
            LOG(ERROR) << strMeta << " is damaged in its bucket, its index row is dropped";
            // Deleting by place leaves a row alone that has been pointed elsewhere since it was
            // read. A false alarm caused by a move therefore costs nothing.
            m_index.DeleteIndexAt(index);
        }
        nSize = static_cast<int>(n);
        return bRet;
    }
    if (nStatus == STATUS_WRITING) SoftCheck(false, "index.falg.GetStatus() != STATUS_WRITING");
    return false;
}

// For a block stored whole the mask has every bit set, so each of its pieces counts as present.
bool CMetaStorager::IsExistPiece(const std::string& strMeta, unsigned int nPieceIndex) {
    MetaIndex_ index;
    if (!m_index.GetIndex(pbase::CMd5Blob(strMeta), index) || !HasBucket(index.bucketId)) return false;
    return (index.llMask & (int64_t(1) << (nPieceIndex & 63))) != 0;
}

bool CMetaStorager::IsExistMeta(const std::string& strMeta) {
    return m_index.IsExistComplete(pbase::CMd5Blob(strMeta));
}

void CMetaStorager::TouchMetas(const std::list<std::string>& listMetas) {
    if (listMetas.empty()) return;
    m_index.FlushQueued(listMetas);
}

void CMetaStorager::FlushIndex() { m_index.Flush(); }

void CMetaStorager::FindLackMetas(const std::list<std::string>& listMetas, std::list<std::string>& listLack) {
    m_index.FindLackMetas(listMetas, listLack);
}

std::vector<std::pair<std::string, int32_t>> CMetaStorager::ListCompleteMetas() {
    // Rows still queued are written first: a block put a moment ago counts.
    m_index.Flush();
    std::list<MetaIndex_> listIndex;
    m_index.ListAll(listIndex);
    std::vector<std::pair<std::string, int32_t>> vecMetas;
    for (const MetaIndex_& index : listIndex) {
        if (index.falg.GetStatus() == STATUS_COMPLETE && HasBucket(index.bucketId)) {
            vecMetas.emplace_back(index.md5.ToHex(), index.nSize);
        }
    }
    return vecMetas;
}

// ---------------------------------------------------------------- durability

namespace {
// The state file holds one word and a time. "open" carries the time of the last completed sync and
// stands while the store runs; "clean" is written at an orderly end and lets the next start skip
// the block check.
const char kSyncStateName[] = "MetaIndex.state";
const char kStateOpen[] = "open";
const char kStateClean[] = "clean";
// Seconds between two background syncs; an idle store records its time less often.
const int kSyncPeriodSec = 5;
const int kIdleSyncPeriodSec = 60;
}  // namespace

// Replaces the record and syncs it to the disk before returning true. It fails at once while no
// file name is set, as before the first start-up.
bool CMetaStorager::WriteSyncState(const char* szState, int64_t llTime) {
    if (m_strSyncFile.empty()) return false;
    // One fixed-size record rewritten in place: a torn write leaves a record that
    // does not parse, which counts as an unclean end.
    char szRecord[32];
    // The record has 32 bytes whatever the length of its text: "open 1000" is followed by blanks
    // and ends in a newline. A shorter text therefore leaves nothing of a longer one behind.
    memset(szRecord, ' ', sizeof(szRecord));
    int n = snprintf(szRecord, sizeof(szRecord), "%s %lld", szState, static_cast<long long>(llTime));
    // snprintf ends its text with a zero byte, which is turned back into a blank so that the
    // record is plain text throughout.
    if (n > 0 && n < static_cast<int>(sizeof(szRecord))) szRecord[n] = ' ';
    szRecord[sizeof(szRecord) - 1] = '\n';
    boost::system::error_code ec;
    // Has to be asked before open, which creates the file.
    bool bNew = !fs::exists(m_strSyncFile, ec);
    int fd = ::open(m_strSyncFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG(ERROR) << m_strSyncFile << " open failed: " << ErrnoText(errno);
        return false;
    }
    bool bOk = ::pwrite(fd, szRecord, sizeof(szRecord), 0) == static_cast<ssize_t>(sizeof(szRecord)) &&
               platform::SyncFileData(fd);
    if (!bOk) LOG(ERROR) << m_strSyncFile << " write failed: " << ErrnoText(errno);
    ::close(fd);
    // The first record only counts once the file's name is durable too.
    int nErr = 0;
    if (bOk && bNew && !platform::SyncFolder(pbase::GetParentPath(m_strSyncFile), &nErr)) {
        LOG(ERROR) << m_strSyncFile << " folder sync failed: " << ErrnoText(nErr);
        bOk = false;
    }
    return bOk;
}

// False means only that there is no file. A record that cannot be read gives true with "open" and
// time 0, and the check that follows covers all rows from time 0 on.
bool CMetaStorager::ReadSyncState(std::string& strState, int64_t& llTime) {
    boost::system::error_code ec;
    if (!fs::exists(m_strSyncFile, ec)) return false;
    std::string strText;
    {
        pbase::HANDLE hFile = nullptr;
        if (pbase::fopen_s(&hFile, m_strSyncFile, "rb")) {
            char buf[64] = {0};
            uint32_t n = PReadAll(hFile, buf, sizeof(buf) - 1, 0);
            strText.assign(buf, n);
            pbase::fclose(hFile);
        }
    }
    std::istringstream in(strText);
    long long llValue = 0;
    if (!(in >> strState >> llValue) || (strState != kStateOpen && strState != kStateClean)) {
        // Unreadable: assume the worst, every row is checked.
        strState = kStateOpen;
        llValue = 0;
    }
    llTime = llValue;
    return true;
}

// Syncs all buckets and then records the time at which the sync began. The buckets come first: a
// record that is newer than the data would make the check after a crash skip blocks that were
// lost.
bool CMetaStorager::SyncBuckets(bool bForce) {
    std::lock_guard<std::mutex> lockRun(m_mutexSyncRun);
    // Counter and time are taken before the files are synced. A block written during the sync then
    // raises the counter above the saved value, and the next round syncs again.
    uint64_t llWrites = m_llWrites.load();
    int64_t llStart = pbase::SCTimeEx::instance()->GetUTC();
    // An idle store still renews its record: with the last one at 100 and no writes since, the
    // rounds up to 159 return here and one at 160 syncs. This keeps the span that a check after a
    // crash has to cover short.
    if (!bForce && llWrites == m_llSyncedWrites && llStart - m_llSyncTime < kIdleSyncPeriodSec) return true;
    // Any descriptor of a file syncs the file; the shared ones stay open while in use.
    std::vector<std::pair<std::string, std::shared_ptr<CBucketReader>>> vecFiles;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexMap);
        // Copying the shared readers lets the slow syncs run without the map's lock, and the files
        // stay open even if a bucket is removed meanwhile.
        for (auto& bucket : m_mapBuckets) vecFiles.emplace_back(bucket.second.strAllPath, bucket.second.pReader);
    }
    bool bOk = true;
    for (auto& file : vecFiles) {
        std::shared_ptr<CBucketReader> pReader = file.second;
        if (!pReader || !pReader->Get()) pReader = std::make_shared<CBucketReader>(file.first);
        if (!pReader->Get() || !platform::SyncFileData(pbase::HandleToFd(pReader->Get()))) {
            LOG(ERROR) << file.first << " sync failed: " << ErrnoText(errno);
            bOk = false;
        }
    }
    // When a bucket could not be synced the older time stays: more is checked after a crash.
    if (!bOk || !WriteSyncState(kStateOpen, llStart)) return false;
    m_llSyncedWrites = llWrites;
    m_llSyncTime = llStart;
    return true;
}

// Reads the blocks whose rows are as new as the last sync or newer, and drops the rows whose bytes
// do not match their digest. Such blocks then count as missing and can be stored again, where a
// row left in place would promise data that is gone.
void CMetaStorager::VerifyRecentBlocks(int64_t llSince) {
    LOG(WARNING) << "Block store was not closed cleanly, checking the blocks stored since " << llSince;
    std::list<MetaIndex_> listIndex;
    m_index.ListSince(llSince, listIndex);
    std::unique_ptr<char[]> pBuff;
    int64_t llChecked = 0, llDropped = 0;
    for (const auto& index : listIndex) {
        int nStatus = index.falg.GetStatus();
        if (nStatus != STATUS_COMPLETE && nStatus != STATUS_PIECE) continue;
        // Rows of a bucket that is not open are reported by the lack check, not dropped.
        BucketInfo info;
        if (!FindBucket(index.bucketId, info)) continue;
        bool bCompressed = index.falg.GetCompress() == COMPRESS_SNAPPY;
        if (bCompressed && !g_fun_uncompress) continue;
        bool bIntact = false;
        if (nStatus == STATUS_COMPLETE && index.nSize > 0) {
            // One buffer of the largest permitted size serves all blocks, and it is made only when
            // there is something to read.
            if (!pBuff) pBuff.reset(new char[META_HEAD_SIZE_BOUND]);
            // A block completed from pieces is whole as well: all of it is checked.
            MetaIndex_ whole = index;
            // Makes the read skip the piece test, so that the digest alone decides.
            whole.llMask = -1;
            // The row of a compressed block holds its stored size, which does not tell how large
            // the content is, so the full buffer is offered.
            uint32_t nSize = bCompressed ? META_HEAD_SIZE_BOUND : static_cast<uint32_t>(index.nSize);
            bIntact = ReadMeta(whole, pBuff.get(), nSize, bCompressed, 0) &&
                      (bCompressed || nSize == static_cast<uint32_t>(index.nSize)) &&
                      pbase::GetBufferMd5(pBuff.get(), nSize) == index.md5.ToHex();
        }
        // A block still filled piece by piece cannot be checked: its pieces are fetched again.
        ++llChecked;
        if (!bIntact) {
            LOG(ERROR) << "Block " << index.md5.ToHex() << " at " << info.strAllPath << " offset " << index.llOffset
                       << " did not survive the crash, its index row is dropped";
            m_index.DeleteIndexAt(index);
            ++llDropped;
        }
    }
    LOG(WARNING) << "Checked " << llChecked << " blocks, dropped " << llDropped;
}

// Runs at each start, once index and buckets are open. A sync thread from an earlier call is
// stopped first, so that there is never more than one and the name of the state file does not
// change under it.
void CMetaStorager::RecoverAndStartSync(const std::string& strDbPath) {
    StopSync(false);
    m_strSyncFile = JoinPath(strDbPath, kSyncStateName);
    // The old record is read and acted on before SyncBuckets replaces it with a new one, since it
    // is the only trace of how the last run ended.
    std::string strState;
    int64_t llTime = 0;
    // No state file: a new store, or one whose earlier runs kept none; nothing is known.
    if (ReadSyncState(strState, llTime) && strState != kStateClean) VerifyRecentBlocks(llTime);
    // From here on every row that is left has its data on the disk.
    SyncBuckets(true);
    {
        std::lock_guard<std::mutex> lock(m_mutexSyncWait);
        m_bSyncStop = false;
    }
    m_threadSync = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_mutexSyncWait);
        while (!m_bSyncStop) {
            // StopSync wakes this wait early. A wake-up without cause does no harm either; it just
            // brings the next round forward.
            m_condSync.wait_for(lock, std::chrono::seconds(kSyncPeriodSec));
            if (m_bSyncStop) break;
            // The lock is given up while the disk works, so that StopSync can set its flag at
            // once. It then waits in join until the round has ended.
            lock.unlock();
            SyncBuckets(false);
            // Follows the bucket sync and does not wait. If the connection is busy, the log is
            // left for the next round.
            m_index.Checkpoint(false);
            lock.lock();
        }
    });
}

// Ends the thread and, if asked, records a clean end. It can be called again after the thread is
// gone, which the destructor and a repeated start-up rely on.
void CMetaStorager::StopSync(bool bClean) {
    {
        std::lock_guard<std::mutex> lock(m_mutexSyncWait);
        m_bSyncStop = true;
    }
    m_condSync.notify_all();
    if (m_threadSync.joinable()) m_threadSync.join();
    // The clean record is written only after a forced sync has succeeded. If that fails the store
    // stays marked as open, and the next start checks its recent blocks.
    if (bClean && !m_strSyncFile.empty() && SyncBuckets(true)) {
        WriteSyncState(kStateClean, pbase::SCTimeEx::instance()->GetUTC());
    }
}

}  // namespace SFileSystem
