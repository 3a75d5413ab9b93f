// Deletions waiting to be sent to the server, store by store; while the server is unreachable
// they wait in deletedFiles.db, and a row leaves the table only once the server has taken the
// deletion (or no longer has the node).
#include <algorithm>
#include <iterator>

#include <glog/logging.h>

#include "base/Common/GLogEx.h"
#include "vd/db/MetaStore.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

namespace {

// C_FileId alone is the key, so a second deletion of the same id replaces the first row. The
// inserts and the "select *" below go by column position, so the order of these four columns must
// stay as it is.
const char kCreateDeletedSql[] =
    "create table if not exists T_DeletedFile(C_FileId TEXT PRIMARY KEY, C_StoreId TEXT , C_RemoveRecyclebin "
    "INTEGER , C_Dir INTEGER)";

// For store "s1" and file "f7" the key is "s1/f7". RemoveDeletedFiles cuts at the first slash to
// get the file id back, so a store id must hold no slash.
std::string PendingKey(const std::string& strStoreId, const std::string& strFileId) {
    return strStoreId + "/" + strFileId;
}

}  // namespace

// A node the server no longer has counts as deleted, so a deletion sent a second time still comes
// to an end.
bool CUpload::IsDeletionDone(const std::string& strCode) {
    return strCode == psdk::CODE_OK || strCode == psdk::CODE_FileNotExist;
}

void CUpload::CreateTables() {
    CHECK(m_dbSql != nullptr) << "'m_dbSql' Must be non NULL";
    ExecLogged(kCreateDeletedSql, "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
}

// Map, pending set and table row change under one hold of m_deletedLock. WriteDeletedRow takes
// m_mutexDb inside it, which sets the lock order for this class: m_deletedLock first, then
// m_mutexDb.
void CUpload::AddDeletedFile(const std::string& strStoreId, const std::string& strFileId, bool bRemoveRecyclebin,
                             bool bDir) {
    PBASE_LOG_INFO << "Upload deleted file id " << strFileId << " in store id " << strStoreId
                   << ", bRemoveRecyclebin = " << (bRemoveRecyclebin ? 1 : 0);
    // Tuple order, relied on by each std::get below: 0 is the file id, 1 is bRemoveRecyclebin, 2
    // is bDir.
    const DeletedEntry entry(strFileId, bRemoveRecyclebin, bDir);
    std::lock_guard<std::mutex> lock(m_deletedLock);
    m_deletedFiles.emplace(strStoreId, entry);
    m_setDeletionPending.insert(PendingKey(strStoreId, strFileId));
    if (IsOpen()) {
        // Failures are logged; the map keeps the deletion for the next save or send.
        WriteDeletedRow(strStoreId, entry);
    }
}

// Asks the set and not the map, because SaveDeletedFiles moves entries out of the map into the
// table while their deletions are still pending.
bool CUpload::IsDeletionPending(const std::string& strStoreId, const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(m_deletedLock);
    return m_setDeletionPending.count(PendingKey(strStoreId, strFileId)) != 0;
}

bool CUpload::WriteDeletedRow(const std::string& strStoreId, const DeletedEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutexDb);
    pbase::CDbStatement stmt = Statement("insert or replace into T_DeletedFile values(?1, ?2, ?3, ?4);");
    if (!stmt) {
        return false;
    }
    stmt.BindText(1, std::get<0>(entry), "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)");
    stmt.BindText(2, strStoreId, "sqlite3_bind_text(pStmt, 2, strStoreId.c_str(), strStoreId.size(), 0)");
    stmt.BindInt(3, std::get<1>(entry) ? 1 : 0, "sqlite3_bind_int(pStmt, 3, (bRemoveRecyclebin ? 1:0))");
    stmt.BindInt(4, std::get<2>(entry) ? 1 : 0, "sqlite3_bind_int(pStmt, 4, (bDir ? 1 : 0))");
    return stmt.Run("sqlite3_step(pStmt)");
}

// Rebuilds the pending set from the ids in the table. The set is replaced, not merged, so a key
// without a row at the time of the read does not survive.
void CUpload::LoadPendingDeletions() {
    if (m_dbSql == nullptr) {
        return;
    }
    std::set<std::string> setKeys;
    {
        // This lock ends with the block, before m_deletedLock is taken. Holding both here would
        // reverse the order AddDeletedFile uses and could deadlock with it.
        std::lock_guard<std::mutex> lock(m_mutexDb);
        pbase::CDbStatement stmt = Statement("select C_FileId, C_StoreId from T_DeletedFile");
        while (stmt && stmt.NextRow("sqlite3_step(pStmt)")) {
            setKeys.insert(PendingKey(stmt.ColumnText(1), stmt.ColumnText(0)));
        }
    }
    std::lock_guard<std::mutex> lock(m_deletedLock);
    m_setDeletionPending = std::move(setKeys);
}

// Each pass does one thing: with an empty map it reloads the table or idles, offline it moves the
// map into the table, and online it sends the deletions of one store. Pause returning false ends
// the thread.
void CUpload::DeletedFilesSyncThread() {
    // Set at the start so that rows left by an earlier run are read on the first connected pass;
    // the zero time below makes that reload due at once.
    m_bDeletedReload = true;
    m_nDeletedReloadAt = 0;
    while (!IsStopping()) {
        bool bEmpty = false;
        {
            std::lock_guard<std::mutex> lock(m_deletedLock);
            bEmpty = m_deletedFiles.empty();
        }
        if (bEmpty) {
            // The time holds back refused deletions. Were the retry period 60 and the refusal at
            // 1000, the reload would be due at 1060: at 1059 the difference is -1 and the thread
            // idles.
            if (IsConnected() && m_bDeletedReload && Now() - m_nDeletedReloadAt >= 0) {
                LoadDeletedFiles();
                // Cleared even when the table was empty; otherwise the continue would read the
                // table again and again without a pause.
                m_bDeletedReload = false;
                continue;
            }
            if (!Pause(m_periods.llDeletedIdleMs)) {
                return;
            }
            continue;
        }
        if (!IsConnected()) {
            {
                std::lock_guard<std::mutex> lock(m_deletedLock);
                // SaveDeletedFiles takes no m_deletedLock itself and relies on the caller holding
                // it.
                SaveDeletedFiles();
            }
            m_bDeletedReload = true;
        } else {
            SendDeletedFiles();
        }
        // Deletions the table could not take wait in the map: the next save or send is not at once.
        bool bUnsaved = false;
        {
            std::lock_guard<std::mutex> lock(m_deletedLock);
            // Read and cleared under the lock, but the pause comes after it is released, so
            // AddDeletedFile is not held up meanwhile.
            bUnsaved = m_bDeletedUnsaved;
            m_bDeletedUnsaved = false;
        }
        if (bUnsaved && !Pause(m_periods.llDeletedIdleMs)) {
            return;
        }
    }
}

// Picks the first store with a deletion that need not wait and splits its ids by the recycle bin
// flag. The ids are copied and the entries stay in the map, so the lock is free during the server
// call and an unanswered deletion is not lost.
void CUpload::SendDeletedFiles() {
    std::string strStoreId;
    std::vector<std::string> vecRecycle;
    std::vector<std::string> vecRemove;
    {
        std::lock_guard<std::mutex> lock(m_deletedLock);
        // A deletion whose own call may still land waits for it (it is not sent twice), and so does
        // one that a commit of its node on its way would undo.
        auto itFirst = std::find_if(m_deletedFiles.begin(), m_deletedFiles.end(),
                                    [this](const auto& entry) { return !DeletionWaits(std::get<0>(entry.second)); });
        if (itFirst == m_deletedFiles.end()) {
            // Not at once again.
            m_bDeletedUnsaved = !m_deletedFiles.empty();
            return;
        }
        strStoreId = itFirst->first;
        auto range = m_deletedFiles.equal_range(strStoreId);
        for (auto it = range.first; it != range.second; ++it) {
            const std::string& strFileId = std::get<0>(it->second);
            if (DeletionWaits(strFileId)) continue;
            (std::get<1>(it->second) ? vecRemove : vecRecycle).push_back(strFileId);
            PBASE_LOG_INFO << "vecDeletedFileId " << strFileId;
        }
    }
    CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
    if (pMetaStore == nullptr) {
        // No store of that id can exist here: its rows would come back for ever.
        LOG(ERROR) << "Deleted files of store " << strStoreId << " dropped: the store cannot be opened";
        // Copied before the map entries go, since the table rows are deleted by file id.
        std::vector<std::string> vecAll = vecRecycle;
        vecAll.insert(vecAll.end(), vecRemove.begin(), vecRemove.end());
        {
            std::lock_guard<std::mutex> lock(m_deletedLock);
            m_deletedFiles.erase(strStoreId);
        }
        DeleteDeletedRows(vecAll);
        return;
    }
    if (!vecRecycle.empty()) {
        PBASE_LOG_INFO << "Deleted FileId number: " << vecRecycle.size();
        SendDeletions(strStoreId, pMetaStore, vecRecycle, false);
    }
    // Sent whatever became of the first list; a refusal of one kind does not hold back the other.
    if (!vecRemove.empty()) {
        PBASE_LOG_INFO << "Remove FileId number: " << vecRemove.size();
        SendDeletions(strStoreId, pMetaStore, vecRemove, true);
    }
}

// True only when every id is done. Done ids leave the map, set and table; refused ones go back to
// the table for a later try. The caller must not hold m_deletedLock, as several steps here take
// it.
bool CUpload::SendDeletions(const std::string& strStoreId, CMetaStore* pMetaStore,
                            const std::vector<std::string>& vecIds, bool bRemove) {
    auto send = [&](const std::vector<std::string>& vecSome) {
        return bRemove ? SCProtocol::instance()->RemoveFiles(strStoreId, vecSome)
                       : SCProtocol::instance()->DeleteFiles(strStoreId, vecSome);
    };
    const std::string strCode = send(vecIds);
    if (strCode == psdk::CODE_NoConnectServer) {
        // Not reached: the deletions stay pending as they are, and go again after a pause.
        LOG(WARNING) << "Deletions of store " << strStoreId << " wait for the server: " << strCode;
        std::lock_guard<std::mutex> lock(m_deletedLock);
        m_bDeletedUnsaved = true;
        return false;
    }
    std::vector<std::string> vecDone;
    std::vector<std::string> vecRefused;
    // A single id reported missing needs no second call. For a, b and c reported missing together,
    // each goes alone: if a succeeds, b is missing and c is refused, then a and b are done and
    // only c is kept.
    if (strCode == psdk::CODE_OK || (strCode == psdk::CODE_FileNotExist && vecIds.size() == 1)) {
        vecDone = vecIds;
    } else if (strCode == psdk::CODE_FileNotExist) {
        // One node of the list is gone already, and a server may then refuse the whole list:
        // each node is sent alone to learn which deletions are still to be done.
        for (const std::string& strId : vecIds) {
            (IsDeletionDone(send({strId})) ? vecDone : vecRefused).push_back(strId);
        }
    } else {
        vecRefused = vecIds;
    }
    if (!vecDone.empty()) {
        RemoveDeletedFiles(pMetaStore, vecDone);
    }
    if (vecRefused.empty()) {
        return true;
    }
    LOG(ERROR) << "CProtocol::DeleteFiles " << (bRemove ? "dirs" : "files") << " error code " << strCode;
    KeepRefusedDeletions(strStoreId, vecRefused, bRemove);
    pMetaStore->DeleteIdList(vecRefused);
    return false;
}

// Moves the refused entries from the map to the table and sets the time of the next reload, all
// under one hold of m_deletedLock.
void CUpload::KeepRefusedDeletions(const std::string& strStoreId, const std::vector<std::string>& vecIds,
                                   bool bRemove) {
    const std::set<std::string> setIds(vecIds.begin(), vecIds.end());
    std::lock_guard<std::mutex> lock(m_deletedLock);
    // Refused: the nodes are listed again while the deletions wait for their next try.
    for (const std::string& strId : vecIds) {
        m_setDeletionPending.erase(PendingKey(strStoreId, strId));
    }
    std::multimap<std::string, DeletedEntry> mapKept;
    auto range = m_deletedFiles.equal_range(strStoreId);
    for (auto it = range.first; it != range.second;) {
        // The flag must match too, so an entry of the same id that asks for the other kind of
        // deletion stays in the map.
        if (std::get<1>(it->second) == bRemove && setIds.count(std::get<0>(it->second)) != 0) {
            mapKept.emplace(it->first, it->second);
            it = m_deletedFiles.erase(it);
        } else {
            ++it;
        }
    }
    // The table keeps them for a later try; the map lets the other stores go first.
    mapKept.swap(m_deletedFiles);
    // SaveDeletedFiles works on m_deletedFiles, so the refused entries stand in for the map during
    // this call and the rest is swapped back after it. The lock hides the exchange from other
    // threads.
    SaveDeletedFiles();
    mapKept.swap(m_deletedFiles);
    // What the table did not take stays pending here.
    m_deletedFiles.insert(mapKept.begin(), mapKept.end());
    m_bDeletedReload = true;
    m_nDeletedReloadAt = Now() + m_periods.nDeletedRetrySec;
}

// Clears ids the server has dealt with, whatever their store or flag. The table comes last: if the
// process ends before that, the row is loaded and sent again, and a missing node then counts as
// done.
void CUpload::RemoveDeletedFiles(CMetaStore* pMetaStore_, const std::vector<std::string>& vecFileIds) {
    CHECK(pMetaStore_ != nullptr) << "'pMetaStore_' Must be non NULL";
    {
        const std::set<std::string> setIds(vecFileIds.begin(), vecFileIds.end());
        std::lock_guard<std::mutex> lock(m_deletedLock);
        for (auto it = m_setDeletionPending.begin(); it != m_setDeletionPending.end();) {
            // In "s1/f7" the slash is at 2, so the id compared is the text from 3 on, "f7". A key
            // without a slash is kept.
            const size_t nSlash = it->find('/');
            it = nSlash != std::string::npos && setIds.count(it->substr(nSlash + 1)) != 0 ? m_setDeletionPending.erase(it)
                                                                                         : std::next(it);
        }
        for (auto it = m_deletedFiles.begin(); it != m_deletedFiles.end();) {
            if (setIds.count(std::get<0>(it->second)) != 0) {
                it = m_deletedFiles.erase(it);
            } else {
                ++it;
            }
        }
        // Still under m_deletedLock, so whoever finds the pending key gone also finds this call
        // finished.
        pMetaStore_->DeleteIdList(vecFileIds);
    }
    DeleteDeletedRows(vecFileIds);
}

// Needs m_deletedLock held by the caller. Written entries leave the map but keep their pending
// keys. With three entries and one failed write, one stays and m_bDeletedUnsaved makes the sync
// thread pause before the next try.
void CUpload::SaveDeletedFiles() {
    if (m_deletedFiles.empty()) {
        return;
    }
    CHECK(m_dbSql != nullptr) << "'m_dbSql' Must be non NULL";
    std::lock_guard<std::mutex> lock(m_mutexDb);
    pbase::CDbStatement stmt = Statement("insert or replace into T_DeletedFile values(?1, ?2, ?3, ?4);");
    for (auto it = m_deletedFiles.begin(); it != m_deletedFiles.end();) {
        // These references point into the map entry, so they must not be used once it is erased at
        // the end of the pass.
        const std::string& strStoreId = it->first;
        const std::string& strFileId = std::get<0>(it->second);
        const bool bRemoveRecyclebin = std::get<1>(it->second);
        const bool bDir = std::get<2>(it->second);
        stmt.BindText(1, strFileId, "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)");
        stmt.BindText(2, strStoreId, "sqlite3_bind_text(pStmt, 2, strStoreId.c_str(), strStoreId.size(), 0)");
        stmt.BindInt(3, bRemoveRecyclebin ? 1 : 0, "sqlite3_bind_int(pStmt, 3, (bRemoveRecyclebin ? 1:0))");
        stmt.BindInt(4, bDir ? 1 : 0, "sqlite3_bind_int(pStmt, 4, (bDir ? 1 : 0))");
        const bool bWritten = stmt.Run("sqlite3_step(pStmt)");
        // SQLite needs the statement reset before it can be bound and run for the next entry.
        stmt.Reset("sqlite3_reset(pStmt)");
        stmt.ClearBindings();
        // A deletion the table did not take stays in the map, or it would never be sent.
        it = bWritten ? m_deletedFiles.erase(it) : std::next(it);
    }
    m_bDeletedUnsaved = !m_deletedFiles.empty();
}

// Copies the rows into the map and leaves them in the table, so they outlast a restart during
// sending. DeleteDeletedRows removes them later.
void CUpload::LoadDeletedFiles() {
    if (m_dbSql == nullptr) {
        return;
    }
    // Rows are gathered here first so that m_mutexDb is released before m_deletedLock is taken.
    std::multimap<std::string, DeletedEntry> mapRows;
    {
        std::lock_guard<std::mutex> lock(m_mutexDb);
        pbase::CDbStatement stmt = Statement("select * from T_DeletedFile");
        while (stmt && stmt.NextRow("sqlite3_step(pStmt)")) {
            mapRows.emplace(stmt.ColumnText(1),
                            DeletedEntry(stmt.ColumnText(0), stmt.ColumnInt(2) != 0, stmt.ColumnInt(3) != 0));
        }
    }
    std::lock_guard<std::mutex> lock(m_deletedLock);
    m_deletedFiles.insert(mapRows.begin(), mapRows.end());
}

// Takes only m_mutexDb. An id without a row deletes nothing, and a failed delete does not stop the
// ids after it.
void CUpload::DeleteDeletedRows(const std::vector<std::string>& vecIds) {
    if (m_dbSql == nullptr || vecIds.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutexDb);
    pbase::CDbStatement stmt = Statement("delete from T_DeletedFile where C_FileId = ?1");
    if (!stmt) {
        return;
    }
    for (const std::string& strId : vecIds) {
        stmt.BindText(1, strId, "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
        stmt.Run("sqlite3_step(pStmt)");
        stmt.Reset("sqlite3_reset(pStmt)");
    }
    stmt.ClearBindings();
}
