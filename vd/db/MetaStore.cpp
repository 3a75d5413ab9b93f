#include "vd/db/MetaStore.h"
#include "base/Common/GLogEx.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "base/DB/DbSalvage.h"

using pbase::CFileStore;
using pbase::CPFileInfo;
using pbase::ROOT_NODE_ID;

namespace {
const uint32_t kFlushBatch = 200;
// A store whose database could not be opened is tried again after this pause; its calls fail at
// once meanwhile instead of each waiting out the lock.
const int64_t kReopenPauseMs = 2000;
// The flush task's pace while the database takes no write.
const int64_t kFaultRetryMs = 1000;

int FaultOf(int rc) { return (rc & 0xFF) == SQLITE_READONLY ? -EROFS : -EIO; }

int64_t NowMs() { return pbase::SCTimeEx::instance()->GetUTCMs(); }
// Deeper chains than this are taken for a parent cycle.
const int kMaxPathDepth = 1024;
}  // namespace

// ---- the in-memory twin ----

void CMemMetaStore::Open(const boost::filesystem::path& /*path*/) {
    int rc = sqlite3_open_v2(":memory:", &m_dbSql, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        LOG(ERROR) << "DB API sqlite3_open_v2 result failed; Error code: " << rc
                   << " , Error Msg: " << sqlite3_errstr(rc);
        sqlite3_close_v2(m_dbSql);
        m_dbSql = nullptr;
        m_bOpenFailed = true;
        return;
    }
    CreateTables();
    CreateExtraInfo();
    InitStatements();
}

// ---- registry ----

std::mutex CMetaStore::s_mutexRegistry;
std::map<std::pair<std::string, std::string>, std::unique_ptr<CMetaStore>> CMetaStore::s_mapStores;
std::atomic<int64_t> CMetaStore::s_llFlushPeriodMs{15000};
std::map<std::pair<std::string, std::string>, CMetaStore::OpenFailure> CMetaStore::s_mapOpenFailures;

CMetaStore::CMetaStore() : m_nChangeTime(0), m_bStop(false) {}

CMetaStore::~CMetaStore() {
    {
        std::lock_guard<std::mutex> lock(m_mutexStop);
        m_bStop = true;
    }
    m_condStop.notify_all();
    if (m_threadFlush.joinable()) {
        m_threadFlush.join();
    }
}

void CMetaStore::SetDbDir(const std::string& strFolder) {
    std::lock_guard<std::mutex> lock(s_mutexRegistry);
    CFileStore::SetDbPath(strFolder);
}

CMetaStore* CMetaStore::GetMetaStore(const std::string& strStoreId) {
    std::lock_guard<std::mutex> lock(s_mutexRegistry);
    // Keyed by folder too: another user or server has its own database for the same id.
    auto key = std::make_pair(m_dbPath.generic_string(), strStoreId);
    auto it = s_mapStores.find(key);
    CMetaStore* pMetaStore = nullptr;
    if (it == s_mapStores.end()) {
        const std::string strDbPath = (m_dbPath / (strStoreId + ".db")).generic_string();
        auto itFailure = s_mapOpenFailures.find(key);
        if (itFailure != s_mapOpenFailures.end() && NowMs() - itFailure->second.llAtMs < kReopenPauseMs) {
            throw pbase::Err(pbase::Err_Unknow, "Open store database " + strDbPath + " failed a moment ago", nullptr);
        }
        std::unique_ptr<CMetaStore> ptrStore(new CMetaStore());
        try {
            ptrStore->Open(strStoreId);
        } catch (const pbase::Err&) {
            // A folder or id that is wrong is no database's fault.
            const int rc = ptrStore->OpenError();
            if (rc == SQLITE_OK) throw;
            s_mapOpenFailures[key] = OpenFailure{NowMs(), FaultOf(rc)};
            pbase::NoteDbTrouble(strDbPath + " open", "The database of store " + strStoreId + ", " + strDbPath +
                                                          ", cannot be opened (" + sqlite3_errstr(rc) +
                                                          "): its files cannot be read or changed until it can");
            throw;
        }
        if (itFailure != s_mapOpenFailures.end()) {
            s_mapOpenFailures.erase(itFailure);
            pbase::EndDbTrouble(strDbPath + " open");
            LOG(WARNING) << "The database of store " << strStoreId << " is opened again";
        }
        pMetaStore = ptrStore.get();
        s_mapStores.emplace(key, std::move(ptrStore));
    } else {
        pMetaStore = it->second.get();
    }
    CHECK(pMetaStore->IsInit());
    return pMetaStore;
}

bool CMetaStore::FlushAll() {
    // Flushed outside the registry's lock (registered stores live until the process ends): a
    // flush waiting out a held database keeps no other store's caller waiting.
    std::vector<CMetaStore*> vecStores;
    {
        std::lock_guard<std::mutex> lock(s_mutexRegistry);
        for (auto& entry : s_mapStores) {
            vecStores.push_back(entry.second.get());
        }
    }
    bool bOk = true;
    for (CMetaStore* pStore : vecStores) {
        bOk = pStore->Flush() && bOk;
    }
    return bOk;
}

int CMetaStore::StoreFault(const std::string& strStoreId) {
    std::lock_guard<std::mutex> lock(s_mutexRegistry);
    auto key = std::make_pair(m_dbPath.generic_string(), strStoreId);
    auto it = s_mapStores.find(key);
    if (it != s_mapStores.end()) return it->second->WriteFault();
    auto itFailure = s_mapOpenFailures.find(key);
    if (itFailure != s_mapOpenFailures.end() && NowMs() - itFailure->second.llAtMs < kReopenPauseMs) {
        return itFailure->second.nFault;
    }
    return 0;
}

void CMetaStore::SetFlushPeriodMs(int64_t llPeriodMs) { s_llFlushPeriodMs = llPeriodMs; }

void CMetaStore::Open(const std::string& strStoreId) {
    Init(strStoreId);
    m_memStore.Init(strStoreId);
    m_threadFlush = std::thread(&CMetaStore::FlushLoop, this);
}

void CMetaStore::FlushLoop() {
    // The twin is empty when the task starts: the first pass comes one period later.
    for (;;) {
        const bool bFault = WriteFault() != 0;
        {
            std::unique_lock<std::mutex> lock(m_mutexStop);
            const int64_t llWaitMs = bFault ? std::min(kFaultRetryMs, s_llFlushPeriodMs.load()) : s_llFlushPeriodMs.load();
            // A write that fails meanwhile brings the next try forward.
            m_condStop.wait_for(lock, std::chrono::milliseconds(llWaitMs),
                                [&] { return m_bStop || (!bFault && WriteFault() != 0); });
            if (m_bStop) {
                return;
            }
        }
        // While the database takes no write, it is asked quietly each pass until it does.
        if (bFault) {
            if (!ProbeWrite()) {
                continue;
            }
            NoteWrite(true);
        }
        if (m_memStore.IsInit() && !m_memStore.IsEmpty()) {
            FlushOldest(kFlushBatch);
        }
    }
}

void CMetaStore::Stamp() { m_nChangeTime = static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC()); }

namespace {
// The errno of this thread's last write to a store database (0 after a success).
thread_local int32_t t_nWriteError = 0;
}  // namespace

int32_t CMetaStore::WriteError() { return t_nWriteError; }

bool CMetaStore::NoteWrite(bool bOk, bool bLanded) {
    const std::string strKey = CDbBase::GetDbPath() + " write";
    if (bOk) {
        t_nWriteError = 0;
        // Only a write that reached the file tells the database takes changes again (a delete of
        // rows it never held needs no write).
        if (bLanded && m_nWriteFault.exchange(0) != 0) {
            pbase::EndDbTrouble(strKey);
            LOG(WARNING) << "Store " << GetStoreId() << ": its database takes changes again";
        }
        return true;
    }
    // A store whose statements could not be prepared reports no error of its own.
    int rc = m_dbSql != nullptr ? sqlite3_extended_errcode(m_dbSql) : SQLITE_CANTOPEN;
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_IOERR;
    const int nCode = rc & 0xff;
    t_nWriteError = nCode == SQLITE_READONLY ? -EROFS : (nCode == SQLITE_FULL ? -ENOSPC : -EIO);
    LOG(ERROR) << "Store " << GetStoreId() << " could not record a change (" << sqlite3_errstr(nCode) << ")";
    {
        std::lock_guard<std::mutex> lock(m_mutexStop);
        m_nWriteFault = FaultOf(rc);
    }
    m_condStop.notify_all();
    pbase::NoteDbTrouble(strKey, "Changes to store " + GetStoreId() + " cannot be written into its database " +
                                     CDbBase::GetDbPath() + " (" + sqlite3_errstr(rc) + "): they fail until it can");
    return false;
}

// ---- trimming the twin ----

void CMetaStore::DropFromTwin(const std::vector<CPFileInfo>& vecRecords) {
    if (vecRecords.empty()) {
        return;
    }
    // The database holds every record the twin does (each change is written there first).
    std::vector<std::string> vecIds;
    vecIds.reserve(vecRecords.size());
    for (const CPFileInfo& fileInfo : vecRecords) {
        vecIds.push_back(fileInfo.strID);
    }
    if (m_memStore.DeleteIdList(vecIds)) ForgetInTwin(vecIds);
}

void CMetaStore::NoteInTwin(const std::vector<CPFileInfo>& vecRecords) {
    std::lock_guard<std::mutex> lock(m_mutexTwinIds);
    for (const CPFileInfo& fileInfo : vecRecords) m_setTwinIds.insert(fileInfo.strID);
}

void CMetaStore::ForgetInTwin(const std::vector<std::string>& vecIds) {
    std::lock_guard<std::mutex> lock(m_mutexTwinIds);
    for (const std::string& strId : vecIds) m_setTwinIds.erase(strId);
    // The set's table shrinks with the twin (a large folder's listing passes through it).
    if (m_setTwinIds.empty()) std::unordered_set<std::string>().swap(m_setTwinIds);
}

bool CMetaStore::MayBeInTwin(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexTwinIds);
    return m_setTwinIds.count(strId) != 0;
}

bool CMetaStore::IsTwinEmpty() {
    std::lock_guard<std::mutex> lock(m_mutexTwinIds);
    return m_setTwinIds.empty();
}

bool CMetaStore::ProbeWrite() {
    // Under the store's lock: no other statement of the connection joins the probe's transaction.
    // Asked without waiting out the lock: the store's readers are not held up each second.
    Lock();
    sqlite3_busy_timeout(m_dbSql, 0);
    int rc = Exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = Exec("ROLLBACK");
    sqlite3_busy_timeout(m_dbSql, pbase::kDbBusyMs);
    Unlock();
    return rc == SQLITE_OK;
}

bool CMetaStore::Flush() {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    std::vector<CPFileInfo> vecRecords;
    m_memStore.ListAll(vecRecords);
    DropFromTwin(vecRecords);
    // While the database takes no write the flush task asks it each second; the changes fail at
    // the call meanwhile.
    return WriteFault() == 0;
}

void CMetaStore::FlushOldest(uint32_t nCount) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    std::vector<CPFileInfo> vecRecords;
    m_memStore.ListOldest(vecRecords, nCount);
    DropFromTwin(vecRecords);
}

int32_t CMetaStore::CountInMemory() {
    std::vector<CPFileInfo> vecRecords;
    m_memStore.ListAll(vecRecords);
    return static_cast<int32_t>(vecRecords.size());
}

// ---- whole records ----

std::string CMetaStore::NodePathUnder(const std::string& strParentId) {
    // The form the database gives a child whose parent row it holds.
    std::string strBase = CFileStore::GetNodePath(strParentId);
    std::string strParentPathId;
    if (!CFileStore::GetPathId(strParentId, strParentPathId)) {
        return std::string();
    }
    std::string strNPath = strBase;
    if (strNPath != "/") {
        strNPath += "/";
    }
    return strNPath + strParentPathId + "/";
}

bool CMetaStore::SaveFileInfo(const CPFileInfo& fileInfo) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    return SaveFileInfoLocked(fileInfo);
}

bool CMetaStore::SaveFileInfoLocked(const CPFileInfo& fileInfo) {
    // In the database first, in a transaction of its own: what the call reports done survives a
    // kill of the service. The twin takes it only once it is there.
    if (!NoteWrite(CFileStore::InsertFileMeta(fileInfo))) {
        return false;
    }
    NoteInTwin({fileInfo});
    bool bOk = false;
    if (fileInfo.strNPath.empty() && fileInfo.strParentID != ROOT_NODE_ID && !fileInfo.strParentID.empty() &&
        !IsInMemory(fileInfo.strParentID) && CFileStore::IsExist(fileInfo.strParentID)) {
        CPFileInfo withPath = fileInfo;
        withPath.strNPath = NodePathUnder(fileInfo.strParentID);
        bOk = m_memStore.InsertFileMetaLocked(withPath);
    } else {
        bOk = m_memStore.InsertFileMetaLocked(fileInfo);
    }
    Stamp();
    return bOk;
}

bool CMetaStore::SaveListedFileInfos(std::vector<CPFileInfo> vecFileInfo) {
    std::vector<std::string> vecIds;
    vecIds.reserve(vecFileInfo.size());
    for (const CPFileInfo& fileInfo : vecFileInfo) {
        vecIds.push_back(fileInfo.strID);
    }
    // Under the twin mutex, as every whole-record write is: no write lands between the test and the change.
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    const StoredRecords current = FindStoredRecords(vecIds);
    auto itEnd = std::remove_if(vecFileInfo.begin(), vecFileInfo.end(), [&](const CPFileInfo& fileInfo) {
        const CPFileInfo* pCurrent = current.Find(fileInfo.strID);
        return pCurrent != nullptr && pCurrent->IsUploadPending();
    });
    vecFileInfo.erase(itEnd, vecFileInfo.end());
    // A record the twin may hold goes there: it would hide one written past it, and write its own
    // over it at its next flush. The others go straight into the database, as a listing's merge
    // writes them: a large folder's records hold no memory of the twin's and wait for no flush
    // (they go to the twin when the database refuses them).
    std::vector<CPFileInfo> vecTwin, vecDisk;
    for (CPFileInfo& fileInfo : vecFileInfo) {
        const bool bTwin =
            MayBeInTwin(fileInfo.strID) || (fileInfo.strNPath.empty() && MayBeInTwin(fileInfo.strParentID));
        (bTwin ? vecTwin : vecDisk).push_back(std::move(fileInfo));
    }
    if (!vecDisk.empty() && !CFileStore::InsertFileMetaList(vecDisk)) {
        vecTwin.insert(vecTwin.end(), std::make_move_iterator(vecDisk.begin()), std::make_move_iterator(vecDisk.end()));
    }
    Stamp();
    return vecTwin.empty() || SaveFileInfoListLocked(std::move(vecTwin));
}

bool CMetaStore::SaveFileInfoList(const std::vector<CPFileInfo>& vecFileInfo) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    return SaveFileInfoListLocked(vecFileInfo);
}

bool CMetaStore::SaveFileInfoListLocked(std::vector<CPFileInfo> vecRecords) {
    std::set<std::string> setInList;
    for (const CPFileInfo& fileInfo : vecRecords) {
        setInList.insert(fileInfo.strID);
    }
    // The node path of a parent only the database holds, found once for all its children here
    // (a listing's records share one parent); empty where the twin computes it.
    std::map<std::string, std::string> mapUnder;
    for (CPFileInfo& fileInfo : vecRecords) {
        if (!fileInfo.strNPath.empty() || fileInfo.strParentID == ROOT_NODE_ID || fileInfo.strParentID.empty() ||
            setInList.count(fileInfo.strParentID) != 0) {
            continue;
        }
        auto it = mapUnder.find(fileInfo.strParentID);
        if (it == mapUnder.end()) {
            const bool bDiskOnly = !IsInMemory(fileInfo.strParentID) && CFileStore::IsExist(fileInfo.strParentID);
            it = mapUnder.emplace(fileInfo.strParentID, bDiskOnly ? NodePathUnder(fileInfo.strParentID) : "").first;
        }
        fileInfo.strNPath = it->second;
    }
    // The database first, all of them in one transaction (see SaveFileInfoLocked).
    if (!NoteWrite(CFileStore::InsertFileMetaList(vecRecords))) {
        return false;
    }
    NoteInTwin(vecRecords);
    bool bOk = m_memStore.InsertFileMetaList(vecRecords);
    Stamp();
    return bOk;
}

// ---- reads ----

CPFileInfo CMetaStore::GetFileInfo(const std::string& strId) {
    // A record moves between the twin and the database (a flush, a folder listing) without ever
    // being in neither, but it may move while it is looked up: a record missed in both is asked
    // for once more.
    for (int nPass = 0;; ++nPass) {
        CPFileInfo fileInfo;
        if (MayBeInTwin(strId) && m_memStore.FindFileInfo(strId, fileInfo) && fileInfo.IsValid()) {
            return fileInfo;
        }
        fileInfo = CFileStore::GetFileInfo(strId);
        if (fileInfo.IsValid() || nPass == 1) {
            return fileInfo;
        }
    }
}

const CPFileInfo* StoredRecords::Find(const std::string& strId) const {
    auto it = mapRecords.find(strId);
    return it == mapRecords.end() ? nullptr : &it->second;
}

StoredRecords CMetaStore::FindStoredRecords(const std::vector<std::string>& vecIds) {
    StoredRecords stored;
    // As GetFileInfo reads one: the twin first, then the database, and what both missed once more
    // (a record moving between them is never in neither, but may move while it is looked up).
    std::vector<std::string> vecMissing = vecIds;
    for (int nPass = 0; nPass < 2 && !vecMissing.empty(); ++nPass) {
        std::map<std::string, CPFileInfo> mapMem;
        std::vector<std::string> vecInTwin;
        for (const std::string& strId : vecMissing) {
            if (MayBeInTwin(strId)) vecInTwin.push_back(strId);
        }
        m_memStore.FindFileInfos(vecInTwin, mapMem);
        std::vector<std::string> vecRest;
        for (const std::string& strId : vecMissing) {
            auto it = mapMem.find(strId);
            if (it == mapMem.end()) {
                vecRest.push_back(strId);
                continue;
            }
            stored.setInMemory.insert(strId);
            if (it->second.IsValid()) {
                stored.mapRecords[strId] = std::move(it->second);
            } else {
                vecRest.push_back(strId);
            }
        }
        std::map<std::string, CPFileInfo> mapDisk;
        CFileStore::FindFileInfos(vecRest, mapDisk);
        vecMissing.clear();
        for (const std::string& strId : vecRest) {
            auto it = mapDisk.find(strId);
            if (it != mapDisk.end() && it->second.IsValid()) {
                stored.mapRecords[strId] = std::move(it->second);
            } else {
                vecMissing.push_back(strId);
            }
        }
    }
    return stored;
}

bool CMetaStore::IsExist(const std::string& strId) { return IsInMemory(strId) || CFileStore::IsExist(strId); }

bool CMetaStore::IsInMemory(const std::string& strId) { return MayBeInTwin(strId) && m_memStore.IsExist(strId); }

bool CMetaStore::IsDir(const std::string& strId) {
    // The root of every store is a directory, though no database holds a row for it.
    if (strId == ROOT_NODE_ID) {
        return true;
    }
    if (IsInMemory(strId)) {
        return m_memStore.IsDirectory(strId);
    }
    return CFileStore::IsDirectory(strId);
}

bool CMetaStore::GetChildByName(const std::string& strName, const std::string& strParentId, CPFileInfo& fileInfo) {
    // Asked twice when missed, as GetFileInfo is.
    for (int nPass = 0; nPass < 2; ++nPass) {
        if ((!IsTwinEmpty() && m_memStore.GetChildByName(strName, strParentId, fileInfo)) ||
            CFileStore::GetChildByName(strName, strParentId, fileInfo)) {
            return true;
        }
    }
    return false;
}

CPFileInfo CMetaStore::GetFileInfoByPath(const std::string& strPath) {
    if (strPath.empty() || strPath == "/" || strPath == "\\") {
        CPFileInfo root(true);
        root.strID = ROOT_NODE_ID;
        root.type = pbase::TYPE_DIR;
        return root;
    }
    std::vector<std::string> vecElements;
    if (!pbase::SplitString(strPath, vecElements, "/\\")) {
        return CPFileInfo();
    }
    return GetFileInfoByNames(vecElements.begin(), vecElements.end());
}

CPFileInfo CMetaStore::GetFileInfoByNames(std::vector<std::string>::const_iterator itFirst,
                                          std::vector<std::string>::const_iterator itEnd) {
    if (itFirst == itEnd) {
        CPFileInfo root(true);
        root.strID = ROOT_NODE_ID;
        root.type = pbase::TYPE_DIR;
        return root;
    }
    std::string strParent = ROOT_NODE_ID;
    CPFileInfo result;
    for (auto it = itFirst; it != itEnd; ++it) {
        CPFileInfo found;
        if (!GetChildByName(*it, strParent, found)) {
            return CPFileInfo();
        }
        strParent = found.strID;
        result = std::move(found);
    }
    return result;
}

bool CMetaStore::GetPath(const std::string& strId, std::string& strPath) {
    if (strId == ROOT_NODE_ID) {
        strPath = "/";
        return true;
    }
    // Each step asks the twin first, so a record renamed or moved there shows its new place.
    std::vector<CPFileInfo> vecChain;
    std::string strCurrent = strId;
    while (strCurrent != ROOT_NODE_ID) {
        if (static_cast<int>(vecChain.size()) >= kMaxPathDepth) {
            LOG(ERROR) << "Path of node " << strId << " in store " << GetStoreId() << " is too deep or has a cycle";
            return false;
        }
        CPFileInfo fileInfo = GetFileInfo(strCurrent);
        if (!fileInfo.IsValid() || fileInfo.strParentID.empty()) {
            return false;
        }
        strCurrent = fileInfo.strParentID;
        vecChain.push_back(std::move(fileInfo));
    }
    std::string strBuilt = "\\";
    for (auto it = vecChain.rbegin(); it != vecChain.rend(); ++it) {
        strBuilt += it->strName;
        if (it->IsDir()) {
            strBuilt += "\\";
        }
    }
    strPath = strBuilt;
    return true;
}

void CMetaStore::MergeById(std::vector<CPFileInfo>& vecDisk, std::vector<CPFileInfo>& vecMem) {
    if (vecMem.empty()) {
        return;
    }
    // Both lists by id, the twin's copy after the database's: the last copy of an id wins. Each
    // record is moved once.
    const size_t nDisk = vecDisk.size();
    std::vector<std::pair<const std::string*, size_t>> vecOrder;
    vecOrder.reserve(nDisk + vecMem.size());
    for (size_t i = 0; i < nDisk; ++i) {
        vecOrder.emplace_back(&vecDisk[i].strID, i);
    }
    for (size_t i = 0; i < vecMem.size(); ++i) {
        vecOrder.emplace_back(&vecMem[i].strID, nDisk + i);
    }
    std::stable_sort(vecOrder.begin(), vecOrder.end(),
                     [](const std::pair<const std::string*, size_t>& a,
                        const std::pair<const std::string*, size_t>& b) { return *a.first < *b.first; });
    std::vector<CPFileInfo> vecMerged;
    vecMerged.reserve(vecOrder.size());
    for (size_t k = 0; k < vecOrder.size(); ++k) {
        if (k + 1 < vecOrder.size() && *vecOrder[k + 1].first == *vecOrder[k].first) {
            continue;
        }
        const size_t i = vecOrder[k].second;
        vecMerged.push_back(std::move(i < nDisk ? vecDisk[i] : vecMem[i - nDisk]));
    }
    vecDisk.swap(vecMerged);
}

void CMetaStore::ListChildren(const std::string& strParentId, std::vector<CPFileInfo>& vecOut) {
    std::vector<CPFileInfo> vecDisk;
    std::vector<CPFileInfo> vecMem;
    CFileStore::ListChildren(vecDisk, strParentId, "C_Name", true, 0);
    if (!IsTwinEmpty()) m_memStore.ListChildren(vecMem, strParentId, "C_Name", true, 0);
    MergeById(vecDisk, vecMem);
    if (vecOut.empty()) {
        vecOut.swap(vecDisk);
        return;
    }
    vecOut.insert(vecOut.end(), std::make_move_iterator(vecDisk.begin()), std::make_move_iterator(vecDisk.end()));
}

void CMetaStore::ListSubtree(const std::string& strDirId, std::vector<CPFileInfo>& vecOut) {
    std::shared_ptr<std::vector<std::string>> ptrIds = ListSubtreeIds(strDirId);
    for (const std::string& strId : *ptrIds) {
        if (strId == strDirId) {
            continue;
        }
        CPFileInfo fileInfo = CFileStore::GetFileInfo(strId);
        if (fileInfo.IsValid()) {
            vecOut.push_back(std::move(fileInfo));
        }
    }
}

void CMetaStore::ListWaitUpload(std::vector<CPFileInfo>& vecOut) {
    std::vector<CPFileInfo> vecDisk;
    std::vector<CPFileInfo> vecMem;
    ListWaitUploadNodes(vecDisk);
    m_memStore.ListWaitUploadNodes(vecMem);
    MergeById(vecDisk, vecMem);
    vecOut.insert(vecOut.end(), vecDisk.begin(), vecDisk.end());
}

void CMetaStore::ListUploadError(std::vector<CPFileInfo>& vecOut) {
    std::vector<CPFileInfo> vecDisk;
    std::vector<CPFileInfo> vecMem;
    ListUploadErrorNodes(vecDisk);
    m_memStore.ListUploadErrorNodes(vecMem);
    MergeById(vecDisk, vecMem);
    vecOut.insert(vecOut.end(), vecDisk.begin(), vecDisk.end());
}

void CMetaStore::ListWaitDownload(std::vector<CPFileInfo>& vecOut) {
    std::vector<CPFileInfo> vecDisk;
    std::vector<CPFileInfo> vecMem;
    ListWaitDownloadFiles(vecDisk);
    m_memStore.ListWaitDownloadFiles(vecMem);
    MergeById(vecDisk, vecMem);
    vecOut.insert(vecOut.end(), vecDisk.begin(), vecDisk.end());
}

void CMetaStore::ListAncestorIds(const std::string& strId, std::vector<std::string>& vecIds) {
    std::vector<std::string> vecDisk;
    std::vector<std::string> vecMem;
    CFileStore::ListAncestorIds(strId, vecDisk);
    m_memStore.ListAncestorIds(strId, vecMem);
    std::set<std::string> setDisk(vecDisk.begin(), vecDisk.end());
    vecIds.insert(vecIds.end(), vecDisk.begin(), vecDisk.end());
    for (const std::string& strMemId : vecMem) {
        if (setDisk.count(strMemId) == 0) {
            vecIds.push_back(strMemId);
        }
    }
}

std::set<std::string> CMetaStore::DropParentCycles(std::vector<CPFileInfo>& vecFiles, const std::string& strWhere) {
    std::set<std::string> setDropped;
    for (;;) {
        // The parents the records give (the later record of an id is the one written last), and
        // those the store gives; views into the records and into the store's answers, which stay.
        std::unordered_map<std::string_view, std::string_view> mapParent;
        mapParent.reserve(vecFiles.size());
        for (const CPFileInfo& info : vecFiles) {
            if (!info.strID.empty()) mapParent[info.strID] = info.strParentID;
        }
        std::deque<std::string> deqStored;
        // Each node's way up is walked once: 1 while on the walk under way, 2 once it reached the top.
        std::unordered_map<std::string_view, int> mapState;
        mapState.reserve(vecFiles.size());
        std::set<std::string> setCycle;
        std::vector<std::string_view> vecWalk;
        for (const CPFileInfo& info : vecFiles) {
            if (info.IsRoot() && !info.strParentID.empty()) setCycle.insert(info.strID);
            vecWalk.clear();
            std::string_view cur = info.strID;
            while (!cur.empty() && cur != pbase::ROOT_NODE_ID) {
                int& nState = mapState[cur];
                if (nState == 2) break;
                if (nState == 1) {
                    // Back at a node of this walk: it and the nodes after it are their own ancestors.
                    for (auto it = std::find(vecWalk.begin(), vecWalk.end(), cur); it != vecWalk.end(); ++it) {
                        setCycle.emplace(*it);
                    }
                    break;
                }
                nState = 1;
                vecWalk.push_back(cur);
                auto it = mapParent.find(cur);
                if (it != mapParent.end()) {
                    cur = it->second;
                } else {
                    deqStored.push_back(GetFileInfo(std::string(cur)).strParentID);
                    cur = deqStored.back();
                }
            }
            for (std::string_view id : vecWalk) mapState[id] = 2;
        }
        // The store alone holds no cycle: leaving out the records that close one gives their nodes
        // back the places the store has; a place given back may close another, so it is looked at again.
        const size_t nBefore = vecFiles.size();
        auto fnCloses = [&](const CPFileInfo& info) {
            if (setCycle.count(info.strID) == 0) return false;
            LOG(WARNING) << "The server's entry " << pbase::QuotedName(info.strName) << " in " << strWhere
                         << " would put a folder below itself (id " << info.strID << ", parent " << info.strParentID
                         << "), left out";
            setDropped.insert(info.strID);
            return true;
        };
        vecFiles.erase(std::remove_if(vecFiles.begin(), vecFiles.end(), fnCloses), vecFiles.end());
        if (vecFiles.size() == nBefore) return setDropped;
    }
}

bool CMetaStore::GetSyncStatus(const std::string& strId, int32_t& nStatus) {
    return (MayBeInTwin(strId) && m_memStore.GetSyncStatus(strId, nStatus)) ||
           CFileStore::GetSyncStatus(strId, nStatus);
}

bool CMetaStore::GetShareStatus(const std::string& strId, int32_t& nValue) {
    return (MayBeInTwin(strId) && m_memStore.GetShareStatus(strId, nValue)) ||
           CFileStore::GetShareStatus(strId, nValue);
}

bool CMetaStore::GetAttr(const std::string& strId, int32_t& nAttr) {
    return (MayBeInTwin(strId) && m_memStore.GetAttr(strId, nAttr)) || CFileStore::GetAttr(strId, nAttr);
}

bool CMetaStore::GetTotalStat(pbase::FileStoreStat& stat) { return CFileStore::GetTotalStat(stat, true); }

uint32_t CMetaStore::GetChildrenMaxTime(const std::string& strParentId) {
    uint32_t nDisk = static_cast<uint32_t>(CFileStore::GetChildrenMaxTimes(strParentId));
    uint32_t nMem = static_cast<uint32_t>(m_memStore.GetChildrenMaxTimes(strParentId));
    return std::max(nDisk, nMem);
}

int32_t CMetaStore::CountChildren(const std::string& strParentId) {
    // The database holds every record the twin does.
    return CFileStore::CountChildren(strParentId);
}

uint32_t CMetaStore::GetChangeTime() { return std::max(m_nChangeTime.load(), GetStoreWriteTime()); }

// ---- changes of both stores ----

bool CMetaStore::DeleteIdList(const std::vector<std::string>& vecIds) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = m_memStore.DeleteIdList(vecIds);
    if (bOk) ForgetInTwin(vecIds);
    const bool bDeleted = NoteWrite(CFileStore::DeleteIdList(vecIds), false);
    bOk = bDeleted && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::DeleteChildrenKeepPending(const std::string& strParentId, const std::set<std::string>& setKeep,
                                           std::vector<std::string>* pvecHeld) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    std::vector<std::string> vecHeld;
    bool bOk = CFileStore::DeleteChildrenKeepPending(strParentId, setKeep, &vecHeld);
    // The twin holds a part of the rows alone: the folders the database keeps stay in it too.
    std::set<std::string> setTwinKeep = setKeep;
    setTwinKeep.insert(vecHeld.begin(), vecHeld.end());
    bOk = m_memStore.DeleteChildrenKeepPending(strParentId, setTwinKeep) && bOk;
    if (pvecHeld != nullptr) pvecHeld->insert(pvecHeld->end(), vecHeld.begin(), vecHeld.end());
    return bOk;
}

bool CMetaStore::DeleteSyncedAndWaitDownload() {
    PBASE_LOG_INFO << "CMetaStore Delete all syned and wait download status files!";
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = m_memStore.DeleteSyncedAndWaitDownload();
    bOk = CFileStore::DeleteSyncedAndWaitDownload() && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::SetSyncStatus(const std::string& strId, int32_t nStatus) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = CFileStore::SetSyncStatus(strId, nStatus);
    bOk = m_memStore.SetSyncStatus(strId, nStatus) && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::SetSyncStatusOfCommitted(const CPFileInfo& committed, int32_t nStatus) {
    // Under the twin mutex, as every whole-record write is: no write lands between the test and the change.
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    const CPFileInfo current = GetFileInfo(committed.strID);
    if (!current.IsValid() || current.strFileObject != committed.strFileObject || current.llSize != committed.llSize ||
        current.strName != committed.strName || current.strParentID != committed.strParentID) {
        return false;
    }
    CFileStore::SetSyncStatus(committed.strID, nStatus);
    m_memStore.SetSyncStatus(committed.strID, nStatus);
    Stamp();
    auto it = m_mapPlaceChanges.find(committed.strID);
    if (it != m_mapPlaceChanges.end()) it->second.second = true;
    return true;
}

void CMetaStore::BeginPlaceChange(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    ++m_mapPlaceChanges[strId].first;
}

bool CMetaStore::EndPlaceChange(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    auto it = m_mapPlaceChanges.find(strId);
    if (it == m_mapPlaceChanges.end()) return false;
    // Another change of the node still under way keeps the note: it sends the record again too.
    const bool bCommitted = it->second.second;
    if (--it->second.first == 0) m_mapPlaceChanges.erase(it);
    return bCommitted;
}

bool CMetaStore::SavePlace(CPFileInfo& node, bool bWaitUpload) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    CPFileInfo current = GetFileInfo(node.strID);
    if (current.IsValid()) {
        current.strStoreId = node.strStoreId;
        current.strParentID = node.strParentID;
        current.strNPath = node.strNPath;
        current.strName = node.strName;
        node = current;
    }
    if (bWaitUpload && !node.IsUploadPending()) node.syncStatus = pbase::kSyncWaitUpload;
    return SaveFileInfoLocked(node);
}

bool CMetaStore::SaveContent(CPFileInfo& record) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    const CPFileInfo current = GetFileInfo(record.strID);
    if (current.IsValid()) {
        record.strStoreId = current.strStoreId;
        record.strParentID = current.strParentID;
        record.strNPath = current.strNPath;
        record.strName = current.strName;
    }
    return SaveFileInfoLocked(record);
}

bool CMetaStore::TakeForUpload(CPFileInfo& copy) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    const CPFileInfo current = GetFileInfo(copy.strID);
    if (current.IsValid() && (current.strFileObject != copy.strFileObject || current.llSize != copy.llSize)) {
        if (current.syncStatus != pbase::kSyncWaitUpload) {
            return false;
        }
        copy = current;
    }
    CFileStore::SetSyncStatus(copy.strID, pbase::kSyncUploading);
    m_memStore.SetSyncStatus(copy.strID, pbase::kSyncUploading);
    copy.syncStatus = pbase::kSyncUploading;
    Stamp();
    return true;
}

bool CMetaStore::SetSyncStatusByObject(const std::string& strFileObject, int32_t nStatus) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = CFileStore::SetSyncStatusByObject(strFileObject, nStatus);
    bOk = m_memStore.SetSyncStatusByObject(strFileObject, nStatus) && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::ResetSyncStatus() {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = ResetTransientSyncStatus();
    return m_memStore.ResetTransientSyncStatus() && bOk;
}

bool CMetaStore::SetShareStatus(const std::string& strId, int32_t nBits) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = CFileStore::AddShareStatus(strId, nBits);
    bOk = m_memStore.AddShareStatus(strId, nBits) && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::SetShareStatusValue(const std::string& strId, int32_t nValue) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = CFileStore::SetShareStatus(strId, nValue);
    bOk = m_memStore.SetShareStatus(strId, nValue) && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::SetAttr(const std::string& strId, int32_t nAttr) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = CFileStore::SetAttr(strId, nAttr);
    bOk = m_memStore.SetAttr(strId, nAttr) && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::SetReadOnly(const std::string& strId, bool bReadOnly) {
    int32_t nAttr = 0;
    if (!GetAttr(strId, nAttr)) {
        LOG(ERROR) << "File id " << strId << " GetFileAttr error!";
        return false;
    }
    if (((nAttr & 1) != 0) == bReadOnly) {
        PBASE_LOG_INFO << "Jump update only read status, nAttr=" << nAttr;
        return true;
    }
    return SetAttr(strId, bReadOnly ? (nAttr | 1) : (nAttr & ~1));
}

bool CMetaStore::UpdateATime(const std::string& strId, int32_t nTime) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = m_memStore.UpdateATime(strId, nTime);
    bOk = CFileStore::UpdateATime(strId, nTime) && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::UpdateMTime(const std::string& strId, int32_t nTime) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = m_memStore.UpdateMTime(strId, nTime);
    bOk = CFileStore::UpdateMTime(strId, nTime) && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::UpdateFileTimes(const std::string& strId, uint32_t nCTime, uint32_t nATime, uint32_t nMTime,
                                 uint32_t nChTime) {
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = m_memStore.UpdateFileTimes(strId, nCTime, nATime, nMTime, nChTime);
    bOk = CFileStore::UpdateFileTimes(strId, nCTime, nATime, nMTime, nChTime) && bOk;
    Stamp();
    return bOk;
}

bool CMetaStore::ReplaceFileObject(const CPFileInfo& fileInfo, const std::string& strOldObject) {
    const std::vector<std::pair<std::string, std::pair<std::string, int32_t>>> vecObjects{
        {fileInfo.strID, {fileInfo.strFileObject, fileInfo.nFileObjectOffset}}};
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    const CPFileInfo current = GetFileInfo(fileInfo.strID);
    if (!current.IsValid() || current.strFileObject != strOldObject || current.llSize != fileInfo.llSize) {
        return false;
    }
    CFileStore::SetFileObjects(vecObjects);
    m_memStore.SetFileObjects(vecObjects);
    Stamp();
    return true;
}

bool CMetaStore::UpdateFileObject(const std::vector<CPFileInfo>& vecFileInfo) {
    std::vector<std::pair<std::string, std::pair<std::string, int32_t>>> vecObjects;
    for (const CPFileInfo& fileInfo : vecFileInfo) {
        vecObjects.push_back({fileInfo.strID, {fileInfo.strFileObject, fileInfo.nFileObjectOffset}});
    }
    std::lock_guard<std::mutex> lock(m_mutexTwin);
    bool bOk = CFileStore::SetFileObjects(vecObjects);
    bOk = m_memStore.SetFileObjects(vecObjects) && bOk;
    Stamp();
    return bOk;
}
