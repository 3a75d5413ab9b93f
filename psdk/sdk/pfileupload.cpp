/*
 * Uploads local files and folders in stages that run on separate workers. AddFile and AddDir put a
 * node in the pending maps and give its id to the checker, which posts the folders' records, reads
 * each file and finds the blocks the store lacks. The queue passes each checked file to the
 * uploader, which sends those blocks and then adds the file's record to its writer side, to be
 * posted in batches. The pending maps tie the stages together: once RemoveNode takes an id out,
 * later lookups find nothing and the work left for it is dropped. Init has to run before the first
 * add.
 */
#include "psdk/sdk/pfileupload.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/ReadFileObject.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pfileupload_batch.h"

namespace psdk {

namespace {

// Records per /BatchFileMeta request.
constexpr size_t kCommitSlice = 20;
// Records waiting in the writer that make the uploader flush at once.
constexpr size_t kFlushAt = 100;

// The kernel's thread id, not the boost id that Buffer uses as its key. Thread 4660 is logged as
// "1234".
std::string ThreadIdHex() {
    std::ostringstream s;
    s << std::hex << static_cast<long>(syscall(SYS_gettid));
    return s.str();
}

// "<local path> <system error text>"
std::string PathError(const std::string& strPath, int nErrno) {
    return strPath + " " + pbase::GetSystemErrorText(nErrno);
}

}  // namespace

// ---- the queue ----

void CUploadQueue::Push(const UploadEntry& entry) {
    // An entry with bytes must already have been read by the checker, which sets strFileObject;
    // LOG(FATAL) ends the process otherwise. Empty files have no such id and are let through.
    if (entry.fileInfo.llSize > 0 && entry.fileInfo.strFileObject.empty()) {
        LOG(FATAL) << "Check failed: !Info.fileInfo.strFileObject.empty() ";
    }
    // Holds the checker back while the uploader is behind. The test is "greater than", so with a
    // limit of 10 a push still goes ahead at 10 entries and leaves 11. No lock is held during the
    // sleep, so the uploader can take entries meanwhile.
    while (Size() > m_llLimit) {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(m_llFullWaitMs));
        LOG(INFO) << "Upload queue is full";
    }
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_listEntries.push_back(entry);
    }
    // The entry must be in the list before its id is handed on: an uploader that got the id first
    // would find nothing in TakeFile and drop the file. The base is named because the uploader
    // also inherits an Add for records.
    if (m_pUpload) m_pUpload->GetUploader().pbase::CAsynHander<std::string>::Add(entry.fileInfo.strID);
}

// Finding and erasing happen under one lock, so two workers can't get the same entry. False is a
// normal answer: the node was removed after its id had been handed to the uploader.
bool CUploadQueue::TakeFile(const std::string& strFileId, UploadEntry& entry) {
    std::lock_guard<std::mutex> lk(m_mutex);
    for (auto it = m_listEntries.begin(); it != m_listEntries.end(); ++it) {
        if (it->fileInfo.strID != strFileId) continue;
        LOG(INFO) << "Upload queue remove file " << it->fileInfo.strName;
        entry = std::move(*it);
        m_listEntries.erase(it);
        return true;
    }
    return false;
}

// Takes out every entry with this id, where TakeFile stops at the first. The id already given to
// the uploader is not withdrawn here; its TakeFile just finds nothing.
void CUploadQueue::RemoveFile(const std::string& strFileId) {
    std::lock_guard<std::mutex> lk(m_mutex);
    for (auto it = m_listEntries.begin(); it != m_listEntries.end();) {
        if (it->fileInfo.strID == strFileId) {
            LOG(INFO) << "Upload queue delete file " << it->fileInfo.strName;
            it = m_listEntries.erase(it);
        } else {
            ++it;
        }
    }
}

// strDirId must not be empty: entries of single files carry an empty one and would all match.
void CUploadQueue::RemoveDir(const std::string& strDirId) {
    std::lock_guard<std::mutex> lk(m_mutex);
    for (auto it = m_listEntries.begin(); it != m_listEntries.end();) {
        if (it->strDirId == strDirId) {
            LOG(INFO) << "Upload queue remove dir " << it->fileInfo.strName;
            it = m_listEntries.erase(it);
        } else {
            ++it;
        }
    }
}

bool CUploadQueue::IsFull() { return Size() > m_llLimit; }

// Takes m_mutex, which is not recursive, so it must not be called by code that already holds it.
// Push therefore tests the size before it locks.
size_t CUploadQueue::Size() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_listEntries.size();
}

// ---- pending nodes ----

CFileUpload::~CFileUpload() {
    // Stopped in the direction the work flows: the checker feeds the uploader's id queue, and the
    // uploader's handler feeds the record writer. In another order a stage still running could add
    // work to one that has stopped.
    m_checker.Stop();
    m_uploader.pbase::CAsynHander<std::string>::Stop();
    m_uploader.pbase::CAsynDb<pbase::CPFileInfo>::Stop();
}

// Wires the stages to each other. The handlers use m_pOwner, m_pQueue and m_pTransNotify without
// testing them, so no node may be added earlier. Until SetUploader is called, Push stores entries
// but hands no id on.
void CFileUpload::Init(TransNotifyFunc fnNotify) {
    m_checker.m_pOwner = this;
    m_checker.m_pQueue = &m_queue;
    m_checker.m_pTransNotify = &m_transNotify;
    if (!m_checker.m_pQueue) LOG(FATAL) << "'pUploadQueue' Must be non NULL";
    if (!m_checker.m_pTransNotify) LOG(FATAL) << "'pTransNotify' Must be non NULL";
    m_uploader.m_pOwner = this;
    m_uploader.m_pTransNotify = &m_transNotify;
    m_uploader.m_pQueue = &m_queue;
    if (!m_uploader.m_pQueue) LOG(FATAL) << "'pQueue' Must be non NULL";
    m_queue.SetUploader(this);
    if (!m_uploader.m_pOwner) LOG(FATAL) << "'pFileUploader' Must be non NULL";
    m_transNotify.SetNotify(std::move(fnNotify));
}

// The map entry comes before the checker's id, because the checker looks the node up and returns
// silently if it isn't there. The map shares the caller's object, and adding the same id again
// replaces the earlier one.
void CFileUpload::AddFile(const std::shared_ptr<pbase::CPFileInfo>& ptrFile) {
    {
        std::lock_guard<std::mutex> lk(m_mutexPending);
        m_mapFiles[ptrFile->strID] = ptrFile;
    }
    m_transNotify.Add(ptrFile->strID, "", ptrFile->strName, ptrFile->llSize, 1);
    m_checker.Add(ptrFile->strID);
    LOG(INFO) << "Add file ID: " << ptrFile->strID << " Name: " << ptrFile->strName;
}

// The folder is one node under its root's id, and its expected total counts files and folders
// together. The uploader later books its files' progress on that id.
void CFileUpload::AddDir(const std::shared_ptr<pbase::CProDirInfo>& ptrDir) {
    pbase::DirRootInfo& root = ptrDir->GetRootInfo();
    {
        std::lock_guard<std::mutex> lk(m_mutexPending);
        m_mapDirs[root.strID] = ptrDir;
    }
    m_transNotify.Add(root.strID, "", root.strName, root.llSize, root.nFileCount + root.nDirCount);
    m_checker.Add(root.strID);
}

// Serves both a finished node and one given up. An entry the uploader has already taken is no
// longer in the queue and runs to its end. For an unknown id the maps and the queue stay as they
// are.
void CFileUpload::RemoveNode(const std::string& strId) {
    {
        std::lock_guard<std::mutex> lk(m_mutexPending);
        // Here the queue's mutex is taken while m_mutexPending is held. Queue code must therefore
        // not call back into the pending maps under its own lock, or the two could deadlock.
        if (m_mapFiles.erase(strId)) m_queue.RemoveFile(strId);
        if (m_mapDirs.erase(strId)) m_queue.RemoveDir(strId);
    }
    m_transNotify.Remove(strId);
    m_checker.Remove(strId);
}

// Knows nodes by the id they were added under. A file inside a pending folder answers false;
// FindPendingNode finds its folder.
bool CFileUpload::IsPending(const std::string& strId) {
    std::lock_guard<std::mutex> lk(m_mutexPending);
    return m_mapFiles.count(strId) || m_mapDirs.count(strId);
}

size_t CFileUpload::PendingCount() {
    std::lock_guard<std::mutex> lk(m_mutexPending);
    return m_mapFiles.size() + m_mapDirs.size();
}

// Hands out copies, so the checker can spend a long time reading files without holding the lock.
// An empty strDirId tells the caller that the node is a single file. For a folder the list holds
// subfolders as well as files.
bool CFileUpload::GetNodeFiles(const std::string& strId, std::vector<pbase::CPFileInfo>& vecFiles,
                               std::string& strDirId) {
    std::lock_guard<std::mutex> lk(m_mutexPending);
    auto itFile = m_mapFiles.find(strId);
    if (itFile != m_mapFiles.end()) {
        vecFiles.push_back(*itFile->second);
        strDirId.clear();
        return true;
    }
    auto itDir = m_mapDirs.find(strId);
    if (itDir == m_mapDirs.end()) return false;
    for (const auto& kv : itDir->second->GetChildMap()) vecFiles.push_back(kv.second);
    strDirId = itDir->second->GetRootInfo().strID;
    return true;
}

// Leads from a record to the node it was added with: the id itself for a single file or a root,
// the root's id for something inside a folder, and an empty string when no pending node holds it.
std::string CFileUpload::FindPendingNode(const std::string& strRecordId) {
    std::lock_guard<std::mutex> lk(m_mutexPending);
    if (m_mapFiles.count(strRecordId) || m_mapDirs.count(strRecordId)) return strRecordId;
    for (const auto& kv : m_mapDirs) {
        if (kv.second->HasNode(strRecordId)) return kv.first;
    }
    return std::string();
}

// Compares just the added nodes, not what lies inside pending folders. The name ignores case, the
// parent id must match exactly, and files are tried before folders.
std::string CFileUpload::FindPendingByName(const std::string& strName, const std::string& strParentId) {
    std::lock_guard<std::mutex> lk(m_mutexPending);
    for (const auto& kv : m_mapFiles) {
        if (kv.second->strParentID == strParentId && pbase::EqualsIgnoreCase(kv.second->strName, strName)) {
            return kv.first;
        }
    }
    for (const auto& kv : m_mapDirs) {
        const pbase::DirRootInfo& root = kv.second->GetRootInfo();
        if (root.strParentID == strParentId && pbase::EqualsIgnoreCase(root.strName, strName)) return kv.first;
    }
    return std::string();
}

// ---- the checker ----

void CFileUpload::CFileChecker::Handle(std::string& strId) {
    LOG(INFO) << "File Checker thread id " << ThreadIdHex() << " is start!";
    std::vector<pbase::CPFileInfo> vecFiles;
    std::string strDirId;
    if (!m_pOwner->GetNodeFiles(strId, vecFiles, strDirId)) return;
    const bool bDir = !strDirId.empty();
    LOG(INFO) << "Check " << (bDir ? " Dir" : "File") << " id " << strId << " is start, Node size " << vecFiles.size();

    if (bDir && !vecFiles.empty()) {
        // The folders go first, parents before children, so the files find their parents.
        const std::string strStoreId = vecFiles.front().strStoreId;
        std::vector<pbase::CPFileInfo> vecDirs;
        // Files move to the front and folders to the back, each group in its old order: d1, f1, d2
        // becomes f1, d1, d2, with itFiles at d1.
        auto itFiles = std::stable_partition(vecFiles.begin(), vecFiles.end(),
                                             [](const pbase::CPFileInfo& f) { return f.type != pbase::TYPE_DIR; });
        vecDirs.assign(itFiles, vecFiles.end());
        vecFiles.erase(itFiles, vecFiles.end());
        std::vector<pbase::CPFileInfo> vecSorted;
        pbase::CProDirInfo::SortFileInfosByTree(vecDirs, vecSorted, strDirId);
        pbase::SplitIntoBatches(vecSorted, kCommitSlice, [&](std::vector<pbase::CPFileInfo>& vecSlice) {
            HttpResult res = PostBatchFileMeta(vecSlice, strStoreId);
            if (res.m_strCode == CODE_OK) {
                // The setter takes both counts, so the file count is passed back unchanged while
                // the folder count grows by the slice. A slice that failed is reported and not
                // counted.
                m_pTransNotify->SetFinishedNum(
                    strId, m_pTransNotify->GetFinishedFileNum(strId),
                    m_pTransNotify->GetFinishedDirNum(strId) + static_cast<int32_t>(vecSlice.size()));
            } else {
                m_pTransNotify->Error(strId, Result(res.m_strCode, res.m_strMessage), true);
            }
        });
    }

    // With no files nothing reaches the uploader, which otherwise finishes the node, so a tree of
    // folders alone has to be finished here.
    if (vecFiles.empty()) {
        m_pTransNotify->SetFinished(strId);
        m_pOwner->RemoveNode(strId);
        return;
    }

    for (auto& file : vecFiles) {
        // Asked again for each file, since reading one can take long and the node may have been
        // removed meanwhile.
        if (!m_pOwner->IsPending(strId)) return;
        UploadEntry entry;
        entry.strDirId = strDirId;
        // An empty file has no blocks to look for, so it skips the disk and goes to the uploader
        // just to have its record written.
        if (file.llSize <= 0) {
            entry.fileInfo = file;
            m_pQueue->Push(entry);
            continue;
        }
        const std::string strPath = file.GetLocalPath();
        if (!boost::filesystem::exists(strPath)) {
            // Reported once; the folder's other files are still checked.
            m_pTransNotify->Error(file.strID, Result(CODE_FileNotExist, PathError(strPath, ENOENT)), true);
            continue;
        }
        CReadFileObject reader;
        if (!reader.Init(strPath, nullptr)) {
            // Saved before the log line, because logging may itself change errno.
            const int nErrno = errno;
            LOG(ERROR) << " CReadFileObject init error, " << strPath;
            m_pTransNotify->Error(file.strID, Result(CODE_ReadFileErr, PathError(strPath, nErrno)), true);
            continue;
        }
        reader.ReadAll();
        file.strFileObject = reader.GetFileObjectId();
        // Cleared so that no block of an earlier reading stays. The key is the block's index in
        // the file: the uploader reads block 3 from offset 3 * BLOCK_SIZE.
        file.mapBlk.clear();
        for (const auto& kv : reader.GetBlockMap()) {
            file.mapBlk[kv.first] = BlockInfo(kv.first, kv.second.second, kv.second.first);
        }
        // If the store has the whole file object, the blocks are not asked for one by one and
        // vecMissing stays empty. Otherwise any answer but CODE_OK counts as missing, so a failed
        // query costs a needless send rather than a lost block.
        if (!CRemoteFile::HeadBlockCluster(file.strFileObject)) {
            for (const auto& kv : file.mapBlk) {
                if (CRemoteFile::HeadBlock(kv.second.strBlk).m_strCode != CODE_OK) {
                    entry.vecMissing.emplace_back(kv.first, kv.second.strBlk);
                }
            }
        }
        // An interruption requested while the file was being read takes effect here, before the
        // entry is queued.
        boost::this_thread::interruption_point();
        entry.fileInfo = file;
        m_pQueue->Push(entry);
    }
}

// ---- the uploader ----

char* CFileUpload::CFileUploader::Buffer() {
    // One block-sized buffer per worker thread, made on first use and kept for its later files.
    // The lock guards the map; the buffer itself needs none, as no other running thread has the
    // same id.
    std::ostringstream s;
    s << boost::this_thread::get_id();
    std::lock_guard<std::mutex> lk(m_mutexBuffer);
    std::unique_ptr<char[]>& p = m_mapBuffer[s.str()];
    if (!p) p.reset(new char[static_cast<size_t>(BLOCK_SIZE)]);
    return p.get();
}

void CFileUpload::CFileUploader::Handle(std::string& strFileId) {
    LOG(INFO) << "File Uploader thread id " << ThreadIdHex() << " is start!";
    UploadEntry entry;
    pbase::HANDLE hFile = nullptr;
    // Resets the handle after closing, so the second call at the end of Handle does nothing once a
    // successful file has been closed.
    auto closeFile = [&hFile] {
        if (hFile && !pbase::fclose(hFile))
            LOG(ERROR) << "condition "
                       << "pbase::fclose(hFile)"
                       << " is FALSE";
        hFile = nullptr;
    };

    if (m_pQueue->TakeFile(strFileId, entry)) {
        pbase::CPFileInfo& file = entry.fileInfo;
        // Byte progress and finish counts go to the id the notifier was given in AddFile or
        // AddDir, which for a file in a folder is the folder's.
        const std::string strNode = entry.strDirId.empty() ? file.strID : entry.strDirId;
        const std::string strPath = file.GetLocalPath();
        bool bOk = true;
        int64_t llSent = 0;
        if (file.llSize > 0) {
            char* pBuffer = Buffer();
            if (!pbase::fopen_s(&hFile, strPath, "rb")) {
                m_pTransNotify->Error(file.strID, Result(CODE_ReadFileErr, PathError(strPath, errno)), true);
                bOk = false;
            }
            for (size_t i = 0; bOk && i < entry.vecMissing.size(); ++i) {
                const auto& missing = entry.vecMissing[i];
                // Widened to 64 bits before the multiplication, so offsets in large files don't
                // overflow.
                pbase::fseek(hFile, static_cast<int64_t>(missing.first) * BLOCK_SIZE);
                const uint32_t nRead = pbase::fread_s(pBuffer, static_cast<uint32_t>(BLOCK_SIZE), hFile);
                // Zero alone is an error, since a file's last block is usually shorter than
                // BLOCK_SIZE.
                if (nRead == 0) {
                    m_pTransNotify->Error(file.strID, Result(CODE_ReadFileErr, PathError(strPath, errno)), true);
                    bOk = false;
                    break;
                }
                // dNow is the running total for this block, so the callback adds the difference.
                // Values of 100, 100 and 250 add 100, nothing and 150; for a 300-byte block the
                // last 50 are added after the send.
                int64_t llReported = 0;
                ProgressFunc fnProgress = [this, &strNode, &llReported](void*, double, double, double, double dNow) {
                    const int64_t llNow = static_cast<int64_t>(dNow);
                    if (llNow > llReported) {
                        m_pTransNotify->AddFinishedBytes(strNode, llNow - llReported, true);
                        llReported = llNow;
                    }
                    return 0;
                };
                HttpResult res;
                CS3Client* pS3 = SCS3Client::instance();
                if (pS3->IsEnabled()) {
                    // A bucket takes the blocks itself, as for every other block call.
                    Result r(CODE_None);
                    pS3->PutObject(r, missing.second, pBuffer, nRead, fnProgress);
                    // The bucket call yields no HTTP status, so one is supplied to let the check
                    // below serve both routes.
                    res = HttpResult(r, r.IsOK() ? 200 : 0);
                } else {
                    CHttpPkg pkg(CHttpPkg::PUT, "/" + missing.second, file.strName, pBuffer, nRead);
                    pkg.SetHeader("Content-MD5", missing.second);
                    pkg.SetHost(OSS_HOST_MARKER);
                    pkg.nTimeOut = 60;
                    res = SCHttpSend::instance()->Send(pkg, "", fnProgress);
                }
                if (!res.IsHttpOK()) {
                    LOG(ERROR) << "PUT /" << missing.second << " http code result " << res.m_nHttpStatus
                               << " , pfs error code " << res.m_strCode << " " << res.m_strMessage << ", file name "
                               << file.strName;
                    m_pTransNotify->Error(strNode, Result(res.m_strCode, res.m_strMessage), true);
                    bOk = false;
                    break;
                }
                // What the progress did not count goes in now: the block is there.
                if (nRead > llReported) m_pTransNotify->AddFinishedBytes(strNode, nRead - llReported, true);
                llSent += nRead;
            }
        }
        if (bOk) {
            // Blocks the store already had were not sent but still count: for a 100-byte file with
            // 30 bytes sent, 70 are added here, so the progress reaches the full size.
            if (file.llSize > llSent) m_pTransNotify->AddFinishedBytes(strNode, file.llSize - llSent, true);
            closeFile();
            // The record gets the time of the upload, not the local file's own times.
            const int32_t nNow = pbase::SCTimeEx::instance()->GetUTC();
            file.nChTime = nNow;
            file.nMTime = nNow;
            // Reached after all missing blocks went through, so a file whose send failed leaves no
            // record.
            pbase::CAsynDb<pbase::CPFileInfo>::Add(file);
            if (entry.strDirId.empty()) {
                m_pTransNotify->FinishFile(strNode);
                m_pTransNotify->SetFinished(strNode);
            } else if (file.type == pbase::TYPE_DIR) {
                m_pTransNotify->FinishDir(strNode);
            } else {
                m_pTransNotify->FinishFile(strNode);
            }
            if (m_pTransNotify->IsNotExist(strNode)) m_pOwner->RemoveNode(strNode);
            // RemoveNode has to come before this test: once the last node is gone no later file
            // would trigger a flush, so the remaining records are written now.
            if (Size() == kFlushAt || !m_pOwner->HasPending()) Flush();
        }
    }
    closeFile();
    // Ends a single file's node whatever the outcome. The id of a file inside a folder is not a
    // key in the pending maps, so its folder stays.
    m_pOwner->RemoveNode(strFileId);
}

void CFileUpload::CFileUploader::Write(std::vector<pbase::CPFileInfo>& vecRecords) {
    if (vecRecords.empty()) return;
    // A request names one store, so records are grouped by store before they are cut into slices.
    pbase::GroupFileInfosPerStore(
        vecRecords, [this](std::vector<pbase::CPFileInfo>& vecStore, const std::string& strStoreId) {
            pbase::SplitIntoBatches(vecStore, kCommitSlice, [&](std::vector<pbase::CPFileInfo>& vecSlice) {
                HttpResult res = PostBatchFileMeta(vecSlice, strStoreId);
                if (res.m_strCode == CODE_OK) return;
                for (const auto& file : vecSlice) {
                    // A failed slice is reported per record, on the node that holds it. Records
                    // whose node is no longer pending are passed over.
                    const std::string strNode = m_pOwner->FindPendingNode(file.strID);
                    if (strNode.empty()) continue;
                    m_pTransNotify->Error(strNode, Result(res.m_strCode, file.GetLocalPath() + " " + res.m_strMessage),
                                          true);
                }
            });
            return true;
        });
}

// Both ids must match: the same node id in two stores makes two separate records.
bool CFileUpload::CFileUploader::IsEqual(const pbase::CPFileInfo& a, const pbase::CPFileInfo& b) {
    return a.strID == b.strID && a.strStoreId == b.strStoreId;
}

CFileUpload* SCFileUpload::instance() {
    // Created once, even when threads race for the first call, and never deleted, so the
    // destructor's Stop calls do not run for this object at exit.
    static CFileUpload* p = new CFileUpload();
    return p;
}

}  // namespace psdk
