#pragma once
// A temporary folder with a real store database, plus helpers to build rows and read logs.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/DB/FileStore.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

namespace fstest {

// Exposes the connection so tests can inspect or sabotage the database underneath.
class TestStore : public pbase::CFileStore {
public:
    sqlite3* Db() { return m_dbSql; }
    int ExecSql(const std::string& sql) { return sqlite3_exec(m_dbSql, sql.c_str(), nullptr, nullptr, nullptr); }
    // One text value of a query (empty when no row).
    std::string QueryText(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(m_dbSql, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    int64_t QueryInt(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        int64_t out = -1;
        if (sqlite3_prepare_v2(m_dbSql, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            out = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::string ExtraInfo(const std::string& key) {
        return QueryText("select Value from ExtraInfo where Key = '" + key + "'");
    }
    int64_t RowCount() { return QueryInt("select count(*) from FileStore"); }
    // Whether the store mutex is free right now.
    bool StoreMutexFree() {
        if (!m_mutexStore.try_lock()) {
            return false;
        }
        m_mutexStore.unlock();
        return true;
    }
};

// The in-memory twin the drive keeps beside each store database.
class MemoryStore : public TestStore {
public:
    void Open(const boost::filesystem::path&) override { pbase::CDbBase::Open(boost::filesystem::path(":memory:")); }
};

inline pbase::CPFileInfo Node(const std::string& id, const std::string& parent, const std::string& name,
                              int32_t type = pbase::TYPE_FILE, int32_t seq = 0, int32_t status = 4) {
    pbase::CPFileInfo info(false);
    info.strStoreId = "1001";
    info.strID = id;
    info.strPathId = id;
    info.strParentID = parent;
    info.strName = name;
    info.type = type;
    info.nSequenceId = seq;
    info.syncStatus = status;
    info.nCTime = 100;
    info.nATime = 100;
    info.nMTime = 100;
    info.nChTime = 100;
    return info;
}

inline pbase::CPFileInfo Dir(const std::string& id, const std::string& parent, const std::string& name,
                             int32_t seq = 0) {
    return Node(id, parent, name, pbase::TYPE_DIR, seq);
}

const std::string kRoot = pbase::ROOT_NODE_ID;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        pbase::CFileStore::SetDbPath(m_dir);
        Reopen();
    }
    // The folder itself goes with the fixture, after the stores are closed here.
    void TearDown() override {
        m_store.reset();
        pbase::CFileStore::CloseAll();
    }
    // Closes the store object (if any) and opens the same database again.
    void Reopen() {
        m_store.reset();
        m_store.reset(new TestStore());
        m_store->Init("1001");
        ASSERT_TRUE(m_store->IsInit());
    }
    std::vector<std::string> Ids(const std::vector<pbase::CPFileInfo>& infos) {
        std::vector<std::string> ids;
        for (const auto& info : infos) {
            ids.push_back(info.strID);
        }
        return ids;
    }

    TempDir m_tmp{"filestore-test"};
    const boost::filesystem::path m_dir = m_tmp.path();
    std::unique_ptr<TestStore> m_store;
};

}  // namespace fstest
