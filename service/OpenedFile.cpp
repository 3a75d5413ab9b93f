/*
 * Keeps a record of the files opened for editing in an SQLite table, and in memory the uploads in
 * flight and the turns taken per file. Init opens the database and starts the resume task in the
 * background; it has to come before any row method, since CheckOpen ends the process without a
 * connection. An edit end that meets a running upload or turn can be left with it, and whoever
 * finishes that work gets it back. Rows, uploads, turns and the resume settings each have a mutex
 * of their own, and methods ending in Locked expect the caller to hold the one concerned.
 */
#include "service/OpenedFile.h"

#include <chrono>
#include <exception>
#include <utility>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/ReadFileObject.h"
#include "vd/db/veltoconf.h"

namespace fs = boost::filesystem;

namespace {

// The clock used as long as SetResumeTiming has set none.
uint32_t ProcessNow() { return static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC()); }

// Columns 5 to 8 of "select * from openFiles"; NULL reads as 0.
void ReadRow(const pbase::CDbStatement& stmt, OpenedFileInfo& item) {
    // Read by position, so the order has to follow kCreateTableSql: a column added in the middle
    // would shift all those after it.
    item.strFileId = stmt.ColumnText(0);
    item.strStoreId = stmt.ColumnText(1);
    item.strParentId = stmt.ColumnText(2);
    item.strBlkCluser = stmt.ColumnText(3);
    item.strAbsPath = stmt.ColumnText(4);
    item.nVersion = stmt.ColumnInt(5);
    item.nLastMTime = stmt.ColumnInt(6);
    item.nOpenTime = stmt.ColumnInt(7);
    item.nStatus = stmt.ColumnInt(8);
}

}  // namespace

// An existing table is left as it is, so a change to this list does not reach databases made
// before. The spellings cluser and verson are the real column names, used by the update statements
// below.
const char* const COpenedFile::kCreateTableSql =
    "create table if not exists openFiles(fileId TEXT PRIMARY KEY, storeId TEXT,parentId TEXT,cluser TEXT,absPath "
    "TEXT,verson INTEGER, lastMTime INTEGER,openTime INTEGER,status INTEGER)";

// Reads the clock through the singleton, which locks m_mutexResume: no OpenedFileInfo may be built
// while that mutex is held.
OpenedFileInfo::OpenedFileInfo() : nOpenTime(static_cast<int32_t>(COpenedFile::Instance()->Now())) {}

OpenedFileInfo::OpenedFileInfo(const std::string& strStore, const std::string& strParent, const std::string& strFile,
                               const std::string& strCluster, const std::string& strPath, int32_t nVer, int32_t nStat)
    : strStoreId(strStore),
      strParentId(strParent),
      strFileId(strFile),
      strBlkCluser(strCluster),
      strAbsPath(strPath),
      nVersion(nVer),
      nOpenTime(static_cast<int32_t>(COpenedFile::Instance()->Now())),
      nStatus(nStat) {
    // For a missing file nLastMTime keeps its default. The error code form of exists reports
    // trouble with the path as false instead of throwing.
    boost::system::error_code ec;
    if (fs::exists(strPath, ec)) nLastMTime = static_cast<int32_t>(pbase::GetFileWriteTime(strPath));
}

COpenedFile* COpenedFile::Instance() {
    // Made on first use and not deleted here, so its end does not stop the resume task; StopResume
    // has to be called for that.
    static COpenedFile* s_p = new COpenedFile();
    return s_p;
}

COpenedFile::COpenedFile() = default;

COpenedFile::~COpenedFile() { StopResume(); }

// May be called again for another user: the old task is told to stop, the connection is changed,
// and then a new task starts. The folder must exist, or the CHECK ends the process.
void COpenedFile::Init(const std::string& strDbPath) {
    CHECK(boost::filesystem::exists(strDbPath));
    std::shared_ptr<ResumeControl> ptrControl = std::make_shared<ResumeControl>();
    {
        std::lock_guard<std::mutex> lock(m_mutexResume);
        if (m_ptrResumeControl) {
            m_ptrResumeControl->RequestStop();
            // A future from std::async waits for its task when it is destroyed or overwritten.
            // Kept aside, it does not make the assignment below wait for the old task with
            // m_mutexResume held; StopResume waits for it later.
            if (m_futResume.valid()) m_vecRetired.push_back(std::move(m_futResume));
        }
        m_ptrResumeControl = ptrControl;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexDb);
        if (m_dbSql != nullptr) {
            // A later login: the rows of this user's folder from now on.
            CloseConnection();
        }
        Open(fs::path(strDbPath) / "openFiles.db");
    }
    std::lock_guard<std::mutex> lock(m_mutexResume);
    // The async policy gives the task a thread at once; a deferred one would run only when waited
    // for. The task holds its own share of the control, which stays valid after a later Init
    // replaces the member.
    m_futResume = std::async(std::launch::async, ResumeOpenedFiles, this, ptrControl);
}

// The openFiles table has to exist first, as the takeover reads and updates its rows.
void COpenedFile::CreateTables() {
    ExecLogged(kCreateTableSql, "sqlite3_exec(m_dbSql, kCreateTableSql, 0, 0, 0)");
    TakeOverDeclinedCopies();
}

// Earlier versions kept the person's "keep the server's version" in a table of its own,
// declinedCopies, by the declined copy's content.
void COpenedFile::TakeOverDeclinedCopies() {
    std::vector<std::pair<std::string, std::string>> vecDeclined;  // file id, the copy's file-object id
    {
        // Asked of sqlite_master first, so that a database without the old table is not an error.
        pbase::CDbStatement stmt =
            Statement("select count(*) from sqlite_master where type = 'table' and name = 'declinedCopies'");
        if (!stmt) return;
        const bool bThere = stmt.NextRow("sqlite3_step(pStmt)") && stmt.ColumnInt(0) > 0;
        stmt.Finalize("sqlite3_finalize(pStmt)");
        if (!bThere) return;
    }
    {
        // All rows are read and the statement is finalized before anything is changed: SQLite
        // refuses to drop a table that a pending select still reads.
        pbase::CDbStatement stmt = Statement("select fileId, copyCluster from declinedCopies");
        if (!stmt) return;
        while (stmt.NextRow("sqlite3_step(pStmt)")) vecDeclined.emplace_back(stmt.ColumnText(0), stmt.ColumnText(1));
        stmt.Finalize("sqlite3_finalize(pStmt)");
    }
    for (const auto& declined : vecDeclined) {
        OpenedFileInfo row;
        // An answer for a file without a row in openFiles has nowhere to go and is left out.
        if (!ReadRowLocked(declined.first, row)) continue;
        // The answer stands for the copy as it was then: a copy changed since is asked about again.
        boost::system::error_code ec;
        if (!fs::exists(row.strAbsPath, ec)) continue;
        try {
            // The old table identified the copy by content, the new record does so by write time.
            // Only a copy whose content still matches gets its present write time recorded as
            // declined.
            if (pbase::GetFileObjectId(row.strAbsPath) != declined.second) continue;
        } catch (const std::exception& e) {
            LOG(ERROR) << row.strAbsPath << " " << e.what();
            continue;
        }
        WriteDeclined(declined.first, pbase::GetFileWriteTime(row.strAbsPath));
    }
    // Dropped at the end, so the takeover happens once; answers that were skipped go with the
    // table.
    ExecLogged("drop table declinedCopies", "sqlite3_exec(m_dbSql, \"drop table declinedCopies\", 0, 0, 0)");
}

// CHECK_NOTNULL ends the process when there is no connection.
void COpenedFile::CheckOpen() { CHECK_NOTNULL(m_dbSql); }

// One statement that writes rows, under the connection's lock; fnBind binds its parameters.
void COpenedFile::Write(const char* szSql, const std::function<void(pbase::CDbStatement&)>& fnBind) {
    std::lock_guard<std::mutex> lock(m_mutexDb);
    CheckOpen();
    WriteLocked(szSql, fnBind);
}

// The caller holds m_mutexDb, which cannot be locked twice by one thread; this is why
// WriteDeclined comes here and not through Write. A statement that cannot be prepared is given up
// without word to the caller.
void COpenedFile::WriteLocked(const char* szSql, const std::function<void(pbase::CDbStatement&)>& fnBind) {
    pbase::CDbStatement stmt = Statement(szSql);
    if (!stmt) return;
    fnBind(stmt);
    stmt.Step("sqlite3_step(pStmt)");
    stmt.Finalize("sqlite3_finalize(pStmt)");
}

void COpenedFile::Insert(const OpenedFileInfo& item) {
    // fileId is the primary key, so a second insert for the same file replaces the whole row, open
    // time included. Parameters count from 1 and the columns in ReadRow from 0: ?6 is column 5,
    // the version.
    Write("insert or replace into openFiles values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", [&](pbase::CDbStatement& stmt) {
        stmt.BindText(1, item.strFileId,
                      "sqlite3_bind_text(pStmt, 1, item.strFileId.c_str(), item.strFileId.size(), 0)");
        stmt.BindText(2, item.strStoreId,
                      "sqlite3_bind_text(pStmt, 2, item.strStoreId.c_str(), item.strStoreId.size(), 0)");
        stmt.BindText(3, item.strParentId,
                      "sqlite3_bind_text(pStmt, 3, item.strParentId.c_str(), item.strParentId.size(), 0)");
        stmt.BindText(4, item.strBlkCluser,
                      "sqlite3_bind_text(pStmt, 4, item.strBlkCluser.c_str(), item.strBlkCluser.size(), 0)");
        stmt.BindText(5, item.strAbsPath,
                      "sqlite3_bind_text(pStmt, 5, item.strAbsPath.c_str(), item.strAbsPath.size(), 0)");
        stmt.BindInt(6, item.nVersion, "sqlite3_bind_int(pStmt, 6, item.nVersion)");
        stmt.BindInt(7, item.nLastMTime, "sqlite3_bind_int(pStmt, 7, item.nLastMTime)");
        stmt.BindInt(8, item.nOpenTime, "sqlite3_bind_int(pStmt, 8, item.nOpenTime)");
        stmt.BindInt(9, item.nStatus, "sqlite3_bind_int(pStmt, 9, item.nStatus)");
    });
}

bool COpenedFile::Get(const std::string& strFileId, OpenedFileInfo& item) {
    std::lock_guard<std::mutex> lock(m_mutexDb);
    CheckOpen();
    return ReadRowLocked(strFileId, item);
}

// Leaves item untouched when it returns false. The primary key allows one row at most, so one step
// is enough.
bool COpenedFile::ReadRowLocked(const std::string& strFileId, OpenedFileInfo& item) {
    pbase::CDbStatement stmt = Statement("select * from openFiles where fileId==?1");
    if (!stmt) return false;
    stmt.BindText(1, strFileId, "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)");
    bool bFound = false;
    if (stmt.NextRow("sqlite3_step(pStmt)")) {
        ReadRow(stmt, item);
        bFound = true;
    }
    stmt.Finalize("sqlite3_finalize(pStmt)");
    return bFound;
}

// Appends to vecItems without clearing it, in whatever order SQLite yields the rows.
void COpenedFile::GetAll(std::vector<OpenedFileInfo>& vecItems) {
    std::lock_guard<std::mutex> lock(m_mutexDb);
    CheckOpen();
    pbase::CDbStatement stmt = Statement("select * from openFiles");
    if (!stmt) return;
    while (stmt.NextRow("sqlite3_step(pStmt)")) {
        // Its constructor locks m_mutexResume while m_mutexDb is held. That fixes the order of the
        // two: code holding m_mutexResume must not ask for m_mutexDb.
        OpenedFileInfo item;
        ReadRow(stmt, item);
        vecItems.push_back(item);
    }
    stmt.Finalize("sqlite3_finalize(pStmt)");
}

void COpenedFile::Delete(const std::string& strFileId) {
    // The id is bound: it comes from requests and from the server.
    Write("delete from openFiles where fileId == ?1", [&](pbase::CDbStatement& stmt) {
        stmt.BindText(1, strFileId, "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)");
    });
}

// Changes an existing row only; for an unknown file id nothing is added. Store, parent, path and
// open time stay as they were.
void COpenedFile::Update(const std::string& strFileId, const std::string& strCluster, int32_t nVersion,
                         int32_t nLastMTime, int32_t nStatus) {
    Write("update openFiles set cluser = ?1, verson = ?2, lastMTime = ?3, status = ?4  where fileId=?5",
          [&](pbase::CDbStatement& stmt) {
              stmt.BindText(1, strCluster, "sqlite3_bind_text(pStmt, 1, strCluster.c_str(), strCluster.size(), 0)");
              stmt.BindInt(2, nVersion, "sqlite3_bind_int(pStmt, 2, nVersion)");
              stmt.BindInt(3, nLastMTime, "sqlite3_bind_int(pStmt, 3, nLastMTime)");
              stmt.BindInt(4, nStatus, "sqlite3_bind_int(pStmt, 4, nStatus)");
              stmt.BindText(5, strFileId, "sqlite3_bind_text(pStmt, 5, strFileId.c_str(), strFileId.size(), 0)");
          });
}

void COpenedFile::UpdateStatus(const std::string& strFileId, int32_t nStatus) {
    Write("update openFiles set status = ?1 where fileId=?2", [&](pbase::CDbStatement& stmt) {
        stmt.BindInt(1, nStatus, "sqlite3_bind_int(pStmt, 1, nStatus)");
        stmt.BindText(2, strFileId, "sqlite3_bind_text(pStmt, 2, strFileId.c_str(), strFileId.size(), 0)");
    });
}

void COpenedFile::UpdateLastMTime(const std::string& strFileId, const std::string& strCluster, int32_t nLastMTime) {
    // Only while the row still describes that content: a commit meanwhile wrote a newer one.
    Write("update openFiles set lastMTime = ?1 where fileId = ?2 and cluser = ?3", [&](pbase::CDbStatement& stmt) {
        stmt.BindInt(1, nLastMTime, "sqlite3_bind_int(pStmt, 1, nLastMTime)");
        stmt.BindText(2, strFileId, "sqlite3_bind_text(pStmt, 2, strFileId.c_str(), strFileId.size(), 0)");
        stmt.BindText(3, strCluster, "sqlite3_bind_text(pStmt, 3, strCluster.c_str(), strCluster.size(), 0)");
    });
}

// ---- snapshots ----

std::string COpenedFile::GetSnapshotDir() {
    const std::string strUserDir = CServiceConfig::Instance()->GetSettings().UserDir;
    // Without a user folder there is no cache folder to stay inside.
    if (strUserDir.empty()) return std::string();
    return strUserDir + "/cache/snapshot";
}

// Copies the file into a new folder of its own, so the copy keeps its file name and two snapshots
// of one file do not collide. The output arguments are set only on success.
bool COpenedFile::CopyToSnapshot(const std::string& strSrcPath, std::string& strCopyPath, uint32_t* pnSourceMTime) {
    boost::system::error_code ec;
    if (!fs::exists(strSrcPath, ec)) return false;
    const std::string strSnapshotDir = GetSnapshotDir();
    if (strSnapshotDir.empty()) return false;
    const std::string strDir = strSnapshotDir + "/" + pbase::CreateGuid32();
    fs::create_directories(strDir, ec);
    if (ec) {
        LOG(ERROR) << ec.message();
        return false;
    }
    const std::string strCopy = strDir + "/" + pbase::GetFileName(strSrcPath);
    const uint32_t nBefore = pbase::GetFileWriteTime(strSrcPath);
    fs::copy_file(strSrcPath, strCopy, fs::copy_option::fail_if_exists, ec);
    if (ec) {
        LOG(ERROR) << ec.message();
        return false;
    }
    // A write time that moved during the copying means the copy may mix old and new content, so it
    // is not handed out.
    if (pbase::GetFileWriteTime(strSrcPath) != nBefore) return false;
    strCopyPath = strCopy;
    if (pnSourceMTime != nullptr) *pnSourceMTime = nBefore;
    return true;
}

// ---- uploads in flight ----

bool COpenedFile::HasUploadLocked(const std::string& strFileId) const {
    for (const auto& item : m_mapUploads) {
        if (item.second.strFileId == strFileId) return true;
    }
    return false;
}

// Starts an upload through fnAdd unless one of the same file is in flight. The lock is held across
// fnAdd, so two calls cannot both start one, and TakeUpload for the new task waits until it is
// recorded. fnAdd must therefore not call back into the methods that take m_mutexUploads.
psdk::Result COpenedFile::TrackUpload(const UploadInFlight& upload,
                                      const std::function<psdk::Result(std::string& strTaskId)>& fnAdd,
                                      bool* pbBusy, const WaitingEditEnd* pWaiting) {
    std::lock_guard<std::mutex> lock(m_mutexUploads);
    if (HasUploadLocked(upload.strFileId)) {
        // One waiting end is kept per file: a later one replaces the earlier. The busy case also
        // returns CODE_OK, so only pbBusy tells it from a started upload.
        if (pWaiting != nullptr) m_mapWaitingEnds[upload.strFileId] = *pWaiting;
        if (pbBusy != nullptr) *pbBusy = true;
        return psdk::Result(psdk::CODE_OK);
    }
    if (pbBusy != nullptr) *pbBusy = false;
    std::string strTaskId;
    psdk::Result result = fnAdd(strTaskId);
    // A failed start or an empty task id leaves no record, and the file does not count as
    // uploading.
    if (result.IsOK() && !strTaskId.empty()) {
        UploadInFlight record = upload;
        record.strTaskId = strTaskId;
        m_mapUploads[strTaskId] = record;
    }
    return result;
}

bool COpenedFile::IsUploading(const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(m_mutexUploads);
    return HasUploadLocked(strFileId);
}

// False means that no upload is in flight and nothing was stored: the caller has to deal with the
// edit end itself. Check and store share one lock, so an upload cannot finish between them and
// leave the end behind.
bool COpenedFile::WaitForUpload(const WaitingEditEnd& waiting) {
    std::lock_guard<std::mutex> lock(m_mutexUploads);
    if (!HasUploadLocked(waiting.strFileId)) return false;
    m_mapWaitingEnds[waiting.strFileId] = waiting;
    return true;
}

// Removes the record, so a second call for the same task returns false. With task T1 for a file
// and an end left waiting, taking T1 yields both.
bool COpenedFile::TakeUpload(const std::string& strTaskId, UploadInFlight& out,
                             std::optional<WaitingEditEnd>* pWaiting) {
    std::lock_guard<std::mutex> lock(m_mutexUploads);
    auto it = m_mapUploads.find(strTaskId);
    if (it == m_mapUploads.end()) return false;
    out = it->second;
    m_mapUploads.erase(it);
    // The waiting end is released only when no other task for the file remains. It is removed even
    // if the caller passed no pWaiting.
    if (!HasUploadLocked(out.strFileId)) {
        auto itWaiting = m_mapWaitingEnds.find(out.strFileId);
        if (itWaiting != m_mapWaitingEnds.end()) {
            if (pWaiting != nullptr) *pWaiting = itWaiting->second;
            m_mapWaitingEnds.erase(itWaiting);
        }
    }
    return true;
}

// Unlike TakeUpload, it leaves the record and any waiting end in place.
bool COpenedFile::FindUpload(const std::string& strTaskId, UploadInFlight& out) {
    std::lock_guard<std::mutex> lock(m_mutexUploads);
    auto it = m_mapUploads.find(strTaskId);
    if (it == m_mapUploads.end()) return false;
    out = it->second;
    return true;
}

// ---- answers of the person ----

void COpenedFile::NoteDeclined(const std::string& strFileId, uint32_t nCopyMTime) {
    std::lock_guard<std::mutex> lock(m_mutexDb);
    CheckOpen();
    WriteDeclined(strFileId, nCopyMTime);
}

// Stores the declined copy's write time in lastMTime, where IsDeclinedCopy looks for it. The
// caller holds m_mutexDb.
void COpenedFile::WriteDeclined(const std::string& strFileId, uint32_t nCopyMTime) {
    WriteLocked("update openFiles set status = ?1, lastMTime = ?2 where fileId = ?3", [&](pbase::CDbStatement& stmt) {
        stmt.BindInt(1, OPENED_FILE_DECLINED, "sqlite3_bind_int(pStmt, 1, OPENED_FILE_DECLINED)");
        // The column is read back as a signed 32-bit value: 3000000000 is stored as -1294967296,
        // and the cast in IsDeclinedCopy turns it back.
        stmt.BindInt(2, static_cast<int32_t>(nCopyMTime), "sqlite3_bind_int(pStmt, 2, nCopyMTime)");
        stmt.BindText(3, strFileId, "sqlite3_bind_text(pStmt, 3, strFileId.c_str(), strFileId.size(), 0)");
    });
}

// The answer holds only for the copy as it was: declined at write time 1000 and saved again at
// 1060, it no longer counts as declined. A copy that is gone does not count either.
bool COpenedFile::IsDeclinedCopy(const OpenedFileInfo& row) {
    if (row.nStatus != OPENED_FILE_DECLINED) return false;
    boost::system::error_code ec;
    return fs::exists(row.strAbsPath, ec) &&
           pbase::GetFileWriteTime(row.strAbsPath) == static_cast<uint32_t>(row.nLastMTime);
}

// ---- turns ----

bool COpenedFile::BeginTurn(const std::string& strFileId, const WaitingEditEnd* pWaiting) {
    std::lock_guard<std::mutex> lock(m_mutexTurns);
    auto it = m_mapTurns.find(strFileId);
    if (it == m_mapTurns.end()) {
        // The key's presence marks the turn as taken; the value is the edit end left by others,
        // none so far.
        m_mapTurns.emplace(strFileId, std::nullopt);
        return true;
    }
    if (pWaiting != nullptr) it->second = *pWaiting;
    return false;
}

// Gives the turn back and returns the last edit end left meanwhile, for the caller to handle. If
// two calls left E1 and then E2, it returns E2. Without a turn it returns nothing.
std::optional<COpenedFile::WaitingEditEnd> COpenedFile::EndTurn(const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(m_mutexTurns);
    auto it = m_mapTurns.find(strFileId);
    if (it == m_mapTurns.end()) return std::nullopt;
    std::optional<WaitingEditEnd> waiting = it->second;
    m_mapTurns.erase(it);
    return waiting;
}

// StopResume waits for these jobs.
void COpenedFile::RunAside(std::function<void()> fnJob) { m_aside.Run(std::move(fnJob)); }

// ---- resume task control ----

bool COpenedFile::ResumeControl::Pause(int64_t llMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(llMs), [this] { return m_bStop; });
}

// The flag is set under the lock, so a Pause about to sleep cannot miss it.
void COpenedFile::ResumeControl::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cond.notify_all();
}

bool COpenedFile::ResumeControl::IsStopped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStop;
}

// Only stores the values: a pause under way is not woken and keeps its length.
void COpenedFile::SetResumeTiming(int64_t llPeriodMs, std::function<uint32_t()> fnNow) {
    std::lock_guard<std::mutex> lock(m_mutexResume);
    m_llResumePeriodMs = llPeriodMs;
    m_fnNow = std::move(fnNow);
}

int64_t COpenedFile::GetResumePeriodMs() {
    std::lock_guard<std::mutex> lock(m_mutexResume);
    return m_llResumePeriodMs;
}

// The clock is copied under the lock and run outside it. Callers must not hold m_mutexResume.
uint32_t COpenedFile::Now() {
    std::function<uint32_t()> fn;
    {
        std::lock_guard<std::mutex> lock(m_mutexResume);
        fn = m_fnNow;
    }
    return fn ? fn() : ProcessNow();
}

uint64_t COpenedFile::GetResumePasses() {
    std::lock_guard<std::mutex> lock(m_mutexResume);
    // The count belongs to the current control: Init begins a new one, and after StopResume it
    // reads 0.
    return m_ptrResumeControl ? m_ptrResumeControl->GetPasses() : 0;
}

// Ends the current task and those retired by earlier calls of Init. A second call finds no futures
// left.
void COpenedFile::StopResume() {
    std::vector<std::future<void>> vecFutures;
    {
        std::lock_guard<std::mutex> lock(m_mutexResume);
        if (m_ptrResumeControl) m_ptrResumeControl->RequestStop();
        m_ptrResumeControl.reset();
        if (m_futResume.valid()) vecFutures.push_back(std::move(m_futResume));
        for (auto& f : m_vecRetired) vecFutures.push_back(std::move(f));
        m_vecRetired.clear();
    }
    // Waited for without m_mutexResume: a task that reads the clock or the period needs that lock
    // and could not end otherwise.
    for (auto& f : vecFutures) f.wait();
    // Comes last, so that jobs started by a task before it ended are waited for too.
    m_aside.WaitAll();
}
