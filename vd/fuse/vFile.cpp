// Opened files: the table of each process's openings and of each file's one content, opening with
// the access mode, the end of an opening and of the last one, and the process tests.
#include "vd/fuse/vFile.h"
#include "base/Common/GLogEx.h"

#include <cerrno>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "platform/FileManagers.h"
#include "platform/Process.h"
#include "platform/SysError.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/ServerCalls.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/ServerFlight.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFileTables.h"
#include "vd/net/Upload.h"

namespace {

// An access mode found out is reused while it is less than this old.
const uint32_t kAccessModeSeconds = 16;

std::mutex g_mutexAccess;
std::map<std::string, std::pair<int32_t, int32_t>> g_mapAccess;  // file id -> (second, mode)

std::mutex g_mutexClock;
std::function<int64_t()> g_fnNowMs;
// Whether a test set a clock: the service's reads and writes ask the time without a lock.
std::atomic<bool> g_bOwnClock{false};

std::mutex g_mutexProbe;
std::function<int(int32_t)> g_fnProcessProbe;

std::mutex g_mutexHook;
std::function<void(const std::string&)> g_fnLastStoreHook;
std::function<void(const std::string&)> g_fnRecordHook;

int DefaultProcessProbe(int32_t nPid) {
    errno = 0;
    platform::ProcessHandle hProcess = platform::OpenProcess(static_cast<pid_t>(nPid));
    if (!hProcess) {
        return errno == ESRCH ? 1 : -1;
    }
    return hProcess->HasExited();
}

psdk::CRemoteFile* RemoteFile(const std::string& strStoreId) {
    return psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetRemoteFile();
}

}  // namespace

namespace vfile {

// Counted under the table's lock, once a release has stored its file.
std::atomic<uint64_t> g_nReleases{0};

OpenedTable& Opened() {
    static OpenedTable* s_pTable = new OpenedTable();
    return *s_pTable;
}

std::string NameOf(CVFile& file) { return file.Content().GetAttr().strName; }

}  // namespace vfile

// ---- clock ----

void CVFileContent::SetClock(std::function<int64_t()> fnNowMs) {
    std::lock_guard<std::mutex> lock(g_mutexClock);
    g_bOwnClock = static_cast<bool>(fnNowMs);
    g_fnNowMs = std::move(fnNowMs);
}

int64_t CVFileContent::NowMs() {
    if (!g_bOwnClock) return pbase::SCTimeEx::instance()->GetUTCMs();
    std::function<int64_t()> fnNow;
    {
        std::lock_guard<std::mutex> lock(g_mutexClock);
        fnNow = g_fnNowMs;
    }
    return fnNow ? fnNow() : pbase::SCTimeEx::instance()->GetUTCMs();
}

int32_t CVFileContent::NowSec() { return static_cast<int32_t>(NowMs() / 1000); }

// ---- the content ----

CVFileContent::CVFileContent()
    : m_pMetaStore(nullptr),
      m_bBlocksLoaded(false),
      m_bModified(false),
      m_bChanged(false),
      m_bOpened(false),
      m_llBuffered(0),
      m_llOpenTime(0),
      m_llLastWriteTime(0),
      m_llDefaultBlkSize(pbase::META_DEFAULT_SIZE) {}

CVFileContent::~CVFileContent() {
    // The stores under way work on this object.
    std::lock_guard<std::mutex> lock(m_mutexWrite);
    try {
        WaitBlockPuts();
    } catch (const std::exception& e) {
        LOG(ERROR) << "A block store of " << m_attr.strName << " failed: " << e.what();
    }
}

VFileAttr CVFileContent::GetAttr() {
    std::lock_guard<std::mutex> lock(m_mutexAttr);
    return m_attr;
}

CVFileContent::ReadView CVFileContent::GetReadView() {
    std::lock_guard<std::mutex> lock(m_mutexAttr);
    return ReadView{m_attr.strName, m_attr.llSize, m_attr.nFileObjectOffset};
}

int64_t CVFileContent::GetSize() {
    std::lock_guard<std::mutex> lock(m_mutexAttr);
    return m_attr.llSize;
}

void CVFileContent::SetTimes(int64_t llATime, int64_t llMTime) {
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr.nATime = llATime;
        m_attr.nMTime = llMTime;
    }
    LogTimes(llATime, llMTime);
}

uint32_t CVFileContent::GetBufferedBytes() {
    std::lock_guard<std::mutex> lock(m_mutexWrite);
    return static_cast<uint32_t>(m_llBuffered);
}

int64_t CVFileContent::GetBlockSize() {
    std::lock_guard<std::mutex> lock(m_mutexBlk);
    return m_llDefaultBlkSize;
}

int32_t CVFileContent::InitInfo(const std::string& strStoreId, const VFileAttr& attr) {
    PBASE_LOG_INFO << "CVFile::InitInfo strName= " << attr.strName << " , llSize= " << attr.llSize;
    m_strStoreId = strStoreId;
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr = attr;
    }
    m_llOpenTime = NowMs();
    return FindMetaStore(strStoreId, m_pMetaStore);
}

// ---- one process's opening ----

CVFile::CVFile() : m_pContent(std::make_shared<CVFileContent>()) {}

CVFile::~CVFile() = default;

int32_t CVFile::write(const char* pBuf, int64_t llSize, int64_t llOffset) {
    const int32_t nWritten = m_pContent->write(pBuf, llSize, llOffset, m_nOpenMode);
    if (nWritten > 0) m_bChangedHere = true;
    return nWritten;
}

int32_t CVFile::truncate(const std::string& strPath, int64_t llSize) {
    const int32_t nResult = m_pContent->truncate(strPath, llSize);
    if (nResult == 0) m_bChangedHere = true;
    return nResult;
}

void CVFile::MarkCreated(bool bMadeOnServer) {
    m_bChangedHere = true;
    m_pContent->MarkCreated(bMadeOnServer);
}

// ---- opening ----

int32_t CVFile::open(int32_t nPid, const std::string& strStoreId, const VFileAttr& attr,
                     std::shared_ptr<CVFile>& pFile) {
    if (!attr.IsValid()) {
        LOG(ERROR) << "VFileAttr is invalid in CVFile::open";
        return -22;
    }
    vfile::OpenedTable& table = vfile::Opened();
    std::shared_ptr<CVFile> pOpened;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        vfile::FileMap& files = table.mapByPid[nPid];
        auto it = files.find(attr.strId);
        if (it != files.end()) {
            pOpened = it->second;
            ++pOpened->m_nRefCount;
        }
    }
    if (!pOpened) {
        // A new opening asks the server for its access mode: outside the table's lock, so that no
        // other open on the drive waits for these calls. Its content is this new one only when no
        // other process has the file open.
        std::shared_ptr<CVFile> pNew = std::make_shared<CVFile>();
        int32_t nResult = pNew->m_pContent->InitInfo(strStoreId, attr);
        if (nResult != 0) {
            return nResult;
        }
        pNew->m_nPid = nPid;
        // Opened again through its handle's path (/proc/<pid>/fd): no server has it.
        const bool bUnlinked = IsUnlinkedKey(attr.strId);
        pNew->m_nOpenMode = bUnlinked ? OPEN_MODE_READ_WRITE : pNew->CheckAccessMode(attr, attr.strId);
        std::lock_guard<std::mutex> lock(table.mutex);
        vfile::FileMap& files = table.mapByPid[nPid];
        auto it = files.find(attr.strId);
        if (it == files.end()) {
            std::shared_ptr<CVFileContent>& pContent = table.mapContent[attr.strId];
            if (pContent) {
                // Open in another process: this one reads and writes the same bytes.
                pNew->m_pContent = pContent;
            } else {
                pContent = pNew->m_pContent;
                pContent->m_bUnlinked = bUnlinked;
                if (!bUnlinked) {
                    // The caller read the attributes before it got here: a last release of the
                    // file that stored it meanwhile (the kernel sends a close's release after the
                    // program has gone on) left a newer size and content, and the file goes on
                    // from those.
                    const pbase::CPFileInfo stored = pContent->m_pMetaStore->GetFileInfo(attr.strId);
                    if (stored.IsValid() && !stored.IsDir()) {
                        std::lock_guard<std::mutex> lockAttr(pContent->m_mutexAttr);
                        pContent->m_attr = VFileAttr(stored);
                    }
                }
                pContent->m_bOpened = true;
                if (!bUnlinked) pContent->StartLog();
            }
            ++pContent->m_nOpenings;
            files[attr.strId] = pNew;
            pOpened = pNew;
        } else {
            // Another thread of the process opened it meanwhile: share that one.
            pOpened = it->second;
        }
        ++pOpened->m_nRefCount;
    }
    pFile = pOpened;
    pOpened->m_bShellProcess = IsShellProcess(pOpened->m_nPid);

    if (pOpened->m_nOpenMode == OPEN_MODE_READ_WRITE && !pOpened->m_bShellProcess &&
        pOpened->m_nPid != GetServicePid() && IsDocumentFile(attr.strName) &&
        psdk::SCHttpSend::instance()->IsConnected()) {
        CVDisk* pDisk = SCVDiskManager::instance()->GetRootDisk();
        std::string strPath;
        if (pDisk != nullptr && pDisk->GetPathForId(strStoreId, attr.strId, strPath)) {
            AttachProcessFile(strPath, strStoreId, attr.strId, pOpened->m_nPid);
        } else {
            LOG(WARNING) << attr.strName << " get path for file id error!";
        }
    }
    return 0;
}

namespace {

// The server's word on the file: not on the server (created on the drive, or the server can't be
// reached), the creator may do anything; else what the permissions allow. The file's existence and
// the checks go out at once, "edit" only once "createFile" was refused: one round trip, two when
// "createFile" is refused. The existence is asked on this thread, which would only wait meanwhile.
int32_t AskAccessMode(const std::string& strStoreId, const std::string& strFileId) {
    auto check = [strStoreId, strFileId](const char* szPermission) {
        const std::string strPermission = szPermission;
        return servercalls::Start<bool>([strStoreId, strFileId, strPermission] {
            return psdk::CRemoteFile::CheckPermissions(strStoreId, strFileId, strPermission).IsOK();
        });
    };
    servercalls::Answer<bool> download = check("download");
    servercalls::Answer<bool> createFile = check("createFile");
    // The answers went out together: waiting for one after the other costs no more than the slowest.
    if (!RemoteFile(strStoreId)->HeadFile(strFileId).IsOK()) {
        return OPEN_MODE_READ_WRITE;
    }
    bool bWrite = createFile.Get();
    if (!bWrite) {
        bWrite = check("edit").Get();
    }
    const bool bRead = download.Get();
    if (bWrite) {
        return bRead ? OPEN_MODE_READ_WRITE : OPEN_MODE_NO_READ;
    }
    return bRead ? OPEN_MODE_READ : OPEN_MODE_NONE;
}

}  // namespace

int32_t CVFile::CheckAccessMode(const VFileAttr& attr, const std::string& strFileId) {
    if ((attr.nAttr & 1) != 0) {
        // The read-only bit decides at once and is not cached: it comes and goes with the
        // record (an editor's upload), and what stat shows must hold for the open.
        return OPEN_MODE_READ;
    }
    int32_t nNow = NowSec();
    {
        std::lock_guard<std::mutex> lock(g_mutexAccess);
        auto it = g_mapAccess.find(strFileId);
        if (it != g_mapAccess.end() && static_cast<uint32_t>(nNow - it->second.first) < kAccessModeSeconds) {
            return it->second.second;
        }
    }
    // Asked off the opener's thread: a server that does not answer in a moment is taken as one
    // that can't be reached (the creator's mode), and the next open asks again.
    const std::string strStoreId = attr.strStoreId;
    static CServerFlights<int32_t> s_flights;
    std::optional<int32_t> answer =
        s_flights
            .Ask(
                strFileId, [strStoreId, strFileId] { return AskAccessMode(strStoreId, strFileId); },
                serverwait::Kind::kMoment)
            .answer;
    if (!answer) {
        return OPEN_MODE_READ_WRITE;
    }
    const int32_t nMode = *answer;
    std::lock_guard<std::mutex> lock(g_mutexAccess);
    g_mapAccess[strFileId] = {nNow, nMode};
    return nMode;
}

void NoteCreatedFile(const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(g_mutexAccess);
    g_mapAccess[strFileId] = {CVFile::NowSec(), OPEN_MODE_READ_WRITE};
}

void ClearAccessModeCache() {
    std::lock_guard<std::mutex> lock(g_mutexAccess);
    g_mapAccess.clear();
}

CVFile::Ended CVFile::EndOpening(bool bFromRelease) {
    if (m_bChangedHere) {
        m_pContent->NoteChangedBy(m_bShellProcess, bFromRelease);
    }
    Ended ended;
    ended.pContent = m_pContent;
    ended.nPid = m_nPid;
    ended.bLast = --m_pContent->m_nOpenings == 0;
    ended.bStore = m_bChangedHere;
    return ended;
}

CVFile::PendingUpload CVFile::StoreEnded(const Ended& ended) {
    CVFileContent& content = *ended.pContent;
    PendingUpload upload;
    {
        std::lock_guard<std::mutex> lockFinish(content.m_mutexFinish);
        if (ended.bLast) {
            upload = content.FinishLast(ended.nPid);
        } else if (ended.bStore) {
            content.FinishOpening();
        }
    }
    vfile::OpenedTable& table = vfile::Opened();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (ended.bLast) {
        if (content.m_nOpenings > 0) {
            // Opened again while it was stored: the new opening goes on with it.
            content.m_bOpened = true;
        } else {
            // The file's last opening: its content leaves the table once stored (until then every
            // process finds it there), under the key it has now (a removal while open gives it
            // another).
            auto it = table.mapContent.find(content.GetAttr().strId);
            if (it != table.mapContent.end() && it->second == ended.pContent) {
                table.mapContent.erase(it);
            }
        }
    }
    ++vfile::g_nReleases;
    return upload;
}

void CVFileContent::NoteChangedBy(bool bShell, bool bFromRelease) {
    if (!bShell) {
        m_bChangedByProgram = true;
    } else if (bFromRelease) {
        m_bChangedByShellRelease = true;
    }
}

void CVFileContent::FinishOpening() {
    if (m_bUnlinked || !m_bModified) {
        return;
    }
    // What the process wrote is stored and recorded now, so that a kill before the other
    // processes let go loses nothing; the upload waits for the last of them.
    fsync();
}

VFilePendingUpload CVFileContent::FinishLast(int32_t nPid) {
    VFilePendingUpload upload;
    if (m_bUnlinked) {
        // Removed while open: its bytes go with its last handle.
        m_bOpened = false;
        return upload;
    }
    // A file changed since it was opened goes up at its last release, also when an fsync or a
    // truncation flushed it before, and also when it is now empty.
    if (!m_bModified && !m_bChanged) {
        return upload;
    }
    m_bOpened = false;
    VFileAttr attr = GetAttr();
    std::function<void(const std::string&)> fnHook;
    {
        std::lock_guard<std::mutex> lock(g_mutexHook);
        fnHook = g_fnLastStoreHook;
    }
    if (fnHook) fnHook(attr.strId);
    pbase::CPFileInfo fileInfo = m_pMetaStore->GetFileInfo(attr.strId);
    flush(fileInfo);
    if (m_nRecordError != 0) {
        // The store took no record of it: what goes up would be its last recorded version. Its log
        // keeps what was written until a record is taken.
        return upload;
    }
    if (m_nStoreError != 0) {
        // Not recorded (see release): the last good version is what the upload has. A file its
        // first opening made has none: the program did not finish it, and an empty stand-in would go
        // up in its place.
        upload.bUndoCreate = m_bCreated && fileInfo.IsValid() && fileInfo.llSize == 0;
        upload.bMadeOnServer = m_bMadeOnServer;
        upload.strStoreId = m_strStoreId;
        upload.fileInfo = fileInfo;
        return upload;
    }
    // Each process that changed the file asks for the upload its own last release would ask for.
    if (m_bChangedByProgram) {
        // A lock file or a temporary file goes up only when it is a document the server has.
        upload.bIfOnServer = pbase::IsTempFile(attr.strName);
        upload.bQueue = !upload.bIfOnServer || IsDocumentFile(attr.strName);
    }
    const bool bQueuedAnyway = upload.bQueue && !upload.bIfOnServer;
    if (m_bChangedByShellRelease && !bQueuedAnyway && fileInfo.IsValid() && fileInfo.syncStatus == pbase::kSyncWaitUpload) {
        CVDisk* pDisk = SCVDiskManager::instance()->GetRootDisk();
        std::string strPath;
        bool bQueue = true;
        if (pDisk != nullptr && pDisk->GetPathForId(m_strStoreId, attr.strId, strPath)) {
            // A file manager's change of a document its editor holds open waits for the editor: the
            // monitor queues it once the editor has ended. The editor holds it when its own release
            // is the last one; an editor that let go of it holds back nobody's change.
            const int32_t nEditor = AttachedPidOf(strPath);
            bQueue = nEditor == 0 || nEditor != nPid;
        } else {
            LOG(WARNING) << attr.strName << " get path for file id error!";
        }
        if (bQueue) {
            upload.bQueue = true;
            upload.bIfOnServer = false;
        }
    }
    upload.strStoreId = m_strStoreId;
    upload.fileInfo = fileInfo;
    return upload;
}

void CVFile::QueuePending(const PendingUpload& upload) {
    if (upload.bUndoCreate) {
        UndoCreate(upload);
        return;
    }
    if (!upload.bQueue) {
        return;
    }
    if (upload.bIfOnServer && !RemoteFile(upload.strStoreId)->HeadFile(upload.fileInfo.strID).IsOK()) {
        return;
    }
    SCUpload::instance()->AddTask(upload.fileInfo, false);
}

void CVFile::UndoCreate(const PendingUpload& upload) {
    const pbase::CPFileInfo& fileInfo = upload.fileInfo;
    // Another process has it open: the file is its too.
    if (IsOpenedByAny(fileInfo.strID)) {
        return;
    }
    CMetaStore* pMetaStore = CMetaStore::GetMetaStore(upload.strStoreId);
    const pbase::CPFileInfo current = pMetaStore->GetFileInfo(fileInfo.strID);
    if (!current.IsValid() || current.llSize != 0 || !current.strFileObject.empty()) {
        return;
    }
    LOG(WARNING) << fileInfo.strName << " was made without room for its bytes: it is removed";
    // The deletion first: a listing merged meanwhile leaves the server's node out.
    if (upload.bMadeOnServer) {
        SCUpload::instance()->AddDeletedFile(upload.strStoreId, fileInfo.strID, false, false);
    }
    pMetaStore->DeleteIdList({fileInfo.strID});
    SCVDiskManager::instance()->NotifyChanged(upload.strStoreId, fileInfo.strParentID);
}

namespace {

// The process's entry of the file in the opened table: -2 when the process has none (logged), 1
// when it has others only, 0 with the entry. The caller holds the table's lock.
int32_t FindOpenedLocked(vfile::OpenedTable& table, int32_t nPid, const std::string& strFileId,
                         std::map<int32_t, vfile::FileMap>::iterator& itPid, vfile::FileMap::iterator& itFile) {
    itPid = table.mapByPid.find(nPid);
    if (itPid == table.mapByPid.end()) {
        LOG(ERROR) << "File id " << strFileId << " not exist in pid " << nPid;
        return -2;
    }
    itFile = itPid->second.find(strFileId);
    return itFile == itPid->second.end() ? 1 : 0;
}

}  // namespace

int32_t CVFile::ReleaseHandle(int32_t nPid, const std::string& strFileId, bool bFromRelease) {
    Ended ended;
    {
        vfile::OpenedTable& table = vfile::Opened();
        std::lock_guard<std::mutex> lock(table.mutex);
        std::map<int32_t, vfile::FileMap>::iterator itPid;
        vfile::FileMap::iterator itFile;
        const int32_t nFind = FindOpenedLocked(table, nPid, strFileId, itPid, itFile);
        if (nFind != 0) {
            return nFind < 0 ? nFind : 0;
        }
        std::shared_ptr<CVFile> pFile = itFile->second;
        int32_t nCount = --pFile->m_nRefCount;
        std::string strName = vfile::NameOf(*pFile);
        if (nCount > 0) {
            // A brief open (a truncation by path just after close) may hold the file when the file
            // system's release comes: its drop is the last release then, and the file is queued
            // as that release would have queued it.
            if (bFromRelease) {
                pFile->m_bReleasedByFuse = true;
            }
            PBASE_LOG_INFO << strName << " is released, Reference count is " << nCount;
            return 0;
        }
        ended = pFile->EndOpening(bFromRelease || pFile->m_bReleasedByFuse);
        PBASE_LOG_INFO << strName << " is released, Removed from opened file list.";
        itPid->second.erase(itFile);
    }
    // Outside the table's lock: every open and stat on the drive takes it, and this stores the
    // file's blocks and may ask the server. A file emptied to 0 bytes is flushed and queued like
    // any other.
    QueuePending(StoreEnded(ended));
    return 0;
}

// ---- the table ----

int32_t GetOpenedFile(int32_t nPid, const std::string& strDiskId, const std::string& strFileId,
                      std::shared_ptr<CVFile>& pFile) {
    if (strDiskId.empty()) {
        LOG(ERROR) << "Disk id is empty!";
        return -22;
    }
    if (strFileId.empty()) {
        LOG(ERROR) << "File id is empty!";
        return -22;
    }
    vfile::OpenedTable& table = vfile::Opened();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::map<int32_t, vfile::FileMap>::iterator itPid;
    vfile::FileMap::iterator itFile;
    if (FindOpenedLocked(table, nPid, strFileId, itPid, itFile) != 0) {
        return -2;
    }
    pFile = itFile->second;
    return 0;
}

bool IsOpenedByPid(int32_t nPid, const std::string& strFileId) {
    vfile::OpenedTable& table = vfile::Opened();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto itPid = table.mapByPid.find(nPid);
    return itPid != table.mapByPid.end() && itPid->second.count(strFileId) != 0;
}

uint64_t ReleasesSoFar() { return vfile::g_nReleases.load(); }

bool vfile::OpenedTable::IsOpenedByAny(const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(mutex);
    return mapContent.count(strFileId) != 0;
}

bool IsOpenedByAny(const std::string& strFileId) { return vfile::Opened().IsOpenedByAny(strFileId); }

namespace {

// The content of the file when someone has it open.
std::shared_ptr<CVFileContent> OpenedContent(const std::string& strFileId) {
    vfile::OpenedTable& table = vfile::Opened();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.mapContent.find(strFileId);
    return it == table.mapContent.end() ? nullptr : it->second;
}

}  // namespace

void SetLastStoreHook(std::function<void(const std::string& strFileId)> fnHook) {
    std::lock_guard<std::mutex> lock(g_mutexHook);
    g_fnLastStoreHook = std::move(fnHook);
}

void SetRecordHook(std::function<void(const std::string& strFileId)> fnHook) {
    std::lock_guard<std::mutex> lock(g_mutexHook);
    g_fnRecordHook = std::move(fnHook);
}

void RunRecordHook(const std::string& strFileId) {
    std::function<void(const std::string&)> fnHook;
    {
        std::lock_guard<std::mutex> lock(g_mutexHook);
        fnHook = g_fnRecordHook;
    }
    if (fnHook) fnHook(strFileId);
}

bool ReadOpenedState(const std::string& strFileId, VFileAttr& attr) {
    const std::shared_ptr<CVFileContent> pContent = OpenedContent(strFileId);
    if (!pContent) return false;
    const VFileAttr live = pContent->GetAttr();
    attr.llSize = live.llSize;
    attr.nATime = live.nATime;
    attr.nCTime = live.nCTime;
    attr.nMTime = live.nMTime;
    attr.strFileObject = live.strFileObject;
    return true;
}

bool SetOpenedTimes(const std::string& strFileId, int64_t llATime, int64_t llMTime) {
    const std::shared_ptr<CVFileContent> pContent = OpenedContent(strFileId);
    if (!pContent) return false;
    pContent->SetTimes(llATime, llMTime);
    return true;
}

void CVFileContent::MarkUnlinked(const std::string& strKey) {
    m_bUnlinked = true;
    {
        std::lock_guard<std::mutex> lock(m_mutexAttr);
        m_attr.strId = strKey;
    }
    // Nothing of it is recorded any more: its log goes (without the buffer's lock, which a flush
    // may hold long: the caller holds the opened-file table's).
    if (m_pLog) m_pLog->Remove();
}

void DetachOpenedFile(const std::string& strFileId, const std::string& strKey) {
    vfile::OpenedTable& table = vfile::Opened();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto itContent = table.mapContent.find(strFileId);
    if (itContent == table.mapContent.end()) return;
    std::shared_ptr<CVFileContent> pContent = itContent->second;
    table.mapContent.erase(itContent);
    pContent->MarkUnlinked(strKey);
    table.mapContent[strKey] = pContent;
    for (auto& entry : table.mapByPid) {
        auto it = entry.second.find(strFileId);
        if (it == entry.second.end()) continue;
        std::shared_ptr<CVFile> pFile = it->second;
        entry.second.erase(it);
        entry.second[strKey] = pFile;
        PBASE_LOG_INFO << vfile::NameOf(*pFile) << " of pid " << entry.first << " removed while open, now " << strKey;
    }
}

void DropOpenedFile(const std::string& strKey) {
    vfile::OpenedTable& table = vfile::Opened();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto& entry : table.mapByPid) entry.second.erase(strKey);
    table.mapContent.erase(strKey);
}

namespace {
const char kUnlinkedPrefix[] = "unlinked:";
}  // namespace

std::string MakeUnlinkedKey(const std::string& strFileId) {
    static std::atomic<uint64_t> s_nNext{1};
    return kUnlinkedPrefix + std::to_string(s_nNext++) + ":" + strFileId;
}

bool IsUnlinkedKey(const std::string& strFileId) {
    return strFileId.compare(0, sizeof kUnlinkedPrefix - 1, kUnlinkedPrefix) == 0;
}

int32_t FindMetaStore(const std::string& strStoreId, CMetaStore*& pMetaStore) {
    if (strStoreId.empty()) {
        LOG(ERROR) << "Store id is empty!";
        return -22;
    }
    try {
        pMetaStore = CMetaStore::GetMetaStore(strStoreId);
    } catch (const pbase::Err& e) {
        pMetaStore = nullptr;
    }
    if (pMetaStore == nullptr) {
        LOG(ERROR) << "Store id " << strStoreId << " , get meta store obj failed!";
        return -6;
    }
    return 0;
}

// ---- processes ----

bool GetProcessNameByID(int32_t nPid, std::string& strName) {
    errno = 0;
    std::string strFound = platform::ProcessName(static_cast<pid_t>(nPid));
    if (strFound.empty()) {
        int nError = errno != 0 ? errno : ESRCH;
        LOG(ERROR) << platform::SystemApiLine("OpenProcess", nError);
        platform::SetLastError(nError);
        return false;
    }
    strName = strFound;
    return true;
}

platform::FileManagerKind ShellProcessKind(int32_t nPid) {
    std::string strName;
    if (!GetProcessNameByID(nPid, strName)) {
        LOG(ERROR) << "GetProcessNameByID error code " << platform::LastError() << ", pid= " << nPid;
        return platform::FileManagerKind::kWindowed;
    }
    return platform::FileManagerKindOf(strName);
}

bool IsShellProcess(int32_t nPid) { return ShellProcessKind(nPid) != platform::FileManagerKind::kNone; }

void SetProcessStateProbe(std::function<int(int32_t)> fnProbe) {
    std::lock_guard<std::mutex> lock(g_mutexProbe);
    g_fnProcessProbe = std::move(fnProbe);
}

bool IsProcessExited(int32_t nPid) {
    if (nPid == 0) {
        return true;
    }
    std::function<int(int32_t)> fnProbe;
    {
        std::lock_guard<std::mutex> lock(g_mutexProbe);
        fnProbe = g_fnProcessProbe;
    }
    int nState = fnProbe ? fnProbe(nPid) : DefaultProcessProbe(nPid);
    if (nState < 0) {
        // Counting it as exited would drop its opened files: it is taken as still running.
        LOG(ERROR) << "OpenProcess error code " << platform::LastError() << ", pid= " << nPid;
        return false;
    }
    return nState == 1;
}
