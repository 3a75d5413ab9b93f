// The SQLite database base and the key-value store, on real files in a temp folder.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/DB/DbBase.h"
#include "base/DB/DbSalvage.h"
#include "base/DB/KeyValueDb.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

namespace {

namespace fs = boost::filesystem;

// Records the order of the open steps and gives tests the connection.
class ProbeDb : public pbase::CDbBase {
public:
    void CreateTables() override {
        extraInfoBeforeTables = TableExists("ExtraInfo");
        steps.push_back("CreateTables");
        pbase::CheckDbResult(Exec("create table if not exists T_Probe(a TEXT, n INTEGER)"), "create T_Probe");
    }
    void InitStatements() override {
        extraInfoAtInit = TableExists("ExtraInfo");
        steps.push_back("InitStatements");
    }
    bool TableExists(const std::string& name) {
        sqlite3_stmt* st = nullptr;
        Prepare("select count(*) from sqlite_master where type='table' and name=?1", &st);
        BindText(st, 1, name);
        bool found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
        sqlite3_finalize(st);
        return found;
    }
    std::string Pragma(const std::string& name) {
        sqlite3_stmt* st = nullptr;
        Prepare("PRAGMA " + name, &st);
        std::string v = sqlite3_step(st) == SQLITE_ROW ? GetColumnText(st, 0) : "";
        sqlite3_finalize(st);
        return v;
    }
    int Run(const std::string& sql) { return Exec(sql); }
    int Count(const std::string& table) {
        sqlite3_stmt* st = nullptr;
        Prepare("select count(*) from " + table, &st);
        int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }
    sqlite3* Handle() { return m_dbSql; }
    using pbase::CDbBase::CloseConnection;
    using pbase::CDbBase::KeepStatements;
    using pbase::CDbBase::KeptStatementCount;
    using pbase::CDbBase::Statement;

    std::vector<std::string> steps;
    bool extraInfoBeforeTables = true;
    bool extraInfoAtInit = false;
};

class DbBaseTest : public ::testing::Test {
protected:
    TempDir tmp_{"dbbase"};
    const fs::path dir_ = tmp_.path();
};

TEST_F(DbBaseTest, OpenAppliesPragmasAndCreatesTablesInOrder) {
    ProbeDb db;
    EXPECT_FALSE(db.IsOpen());
    db.Open(dir_ / "a.db");
    ASSERT_TRUE(db.IsOpen());
    EXPECT_EQ(db.GetDbPath(), (dir_ / "a.db").generic_string());
    EXPECT_EQ(db.steps, (std::vector<std::string>{"CreateTables", "InitStatements"}));
    EXPECT_FALSE(db.extraInfoBeforeTables);
    EXPECT_TRUE(db.extraInfoAtInit);
    EXPECT_EQ(db.Pragma("journal_mode"), "wal");
    EXPECT_EQ(db.Pragma("cache_size"), "250000");
    EXPECT_TRUE(fs::exists(dir_ / "a.db"));
}

TEST_F(DbBaseTest, ExtraInfoRoundTripSurvivesReopen) {
    {
        pbase::CDbBase db;
        db.Open(dir_ / "x.db");
        EXPECT_EQ(db.GetExtraInfo("never"), "");
        EXPECT_EQ(db.GetExtraInfoUInt("never"), 0u);
        EXPECT_EQ(db.GetExtraInfoInt("never"), 0);
        EXPECT_EQ(db.GetTableVersion("FileStore"), 0);

        db.SetExtraInfoUInt("seq", 7);
        EXPECT_EQ(db.GetExtraInfo("seq"), "7");
        db.SetExtraInfoUInt("seq", 4294967295u);
        EXPECT_EQ(db.GetExtraInfoUInt("seq"), 4294967295u);
        db.SetExtraInfoInt("neg", -12);
        EXPECT_EQ(db.GetExtraInfoInt("neg"), -12);
        EXPECT_EQ(db.GetExtraInfoUInt("neg"), static_cast<uint32_t>(-12));  // a minus sign wraps
        db.SetTableVersion("FileStore", 3);
        EXPECT_EQ(db.GetExtraInfo("TableVersion_FileStore"), "3");
        db.SetExtraInfo("text", "hello 'world'");
    }
    pbase::CDbBase again;
    again.Open(dir_ / "x.db");
    EXPECT_EQ(again.GetExtraInfoUInt("seq"), 4294967295u);
    EXPECT_EQ(again.GetTableVersion("FileStore"), 3);
    EXPECT_EQ(again.GetExtraInfo("text"), "hello 'world'");
}

TEST_F(DbBaseTest, NonNumericValueThrowsAndLeavesTheDatabase) {
    pbase::CDbBase db;
    db.Open(dir_ / "x.db");
    db.SetExtraInfo("k", "abc");
    EXPECT_THROW(db.GetExtraInfoUInt("k"), boost::bad_lexical_cast);
    EXPECT_THROW(db.GetExtraInfoInt("k"), boost::bad_lexical_cast);
    EXPECT_EQ(db.GetExtraInfo("k"), "abc");
}

TEST_F(DbBaseTest, IsTableEmpty) {
    ProbeDb db;
    db.Open(dir_ / "x.db");
    EXPECT_TRUE(db.IsTableEmpty("T_Probe"));
    ASSERT_EQ(db.Run("insert into T_Probe values('a', 1)"), SQLITE_OK);
    EXPECT_FALSE(db.IsTableEmpty("T_Probe"));

    LogCapture log;
    EXPECT_TRUE(db.IsTableEmpty("NoSuchTable"));
    EXPECT_TRUE(
        log.Has("DB API sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &pStmtEmpty, NULL) "
                "result failed; Error code: 1 , Error Msg: SQL logic error",
                google::GLOG_ERROR));
}

TEST_F(DbBaseTest, DeleteHelpers) {
    ProbeDb db;
    db.Open(dir_ / "x.db");
    ASSERT_EQ(db.Run("insert into T_Probe values('a', 1), ('b', 2), ('c', 3), ('x'' or ''1''=''1', 4)"), SQLITE_OK);

    // A quote in the value stays inside the literal: only the row that holds that exact text goes.
    db.DeleteByText("T_Probe", "a", "x' or '1'='1");
    EXPECT_EQ(db.Count("T_Probe"), 3);
    db.DeleteByText("T_Probe", "a", "a");
    EXPECT_EQ(db.Count("T_Probe"), 2);
    db.DeleteByInt("T_Probe", "n", 2);
    EXPECT_EQ(db.Count("T_Probe"), 1);

    {
        LogCapture log;
        db.DeleteByText("T_Probe", "", "c");
        EXPECT_TRUE(log.Has("condition !strField.empty() is FALSE", google::GLOG_ERROR));
        EXPECT_TRUE(log.Has("DB API sqlite3_exec(m_dbSql, ss_stream.str().c_str(), 0, 0, 0) result failed",
                            google::GLOG_ERROR));
        EXPECT_EQ(db.Count("T_Probe"), 1);
    }
    db.DeleteAll("T_Probe");
    EXPECT_EQ(db.Count("T_Probe"), 0);
}

TEST_F(DbBaseTest, FailedOpenLeavesNoHandleAndLaterCallsAreLogged) {
    const fs::path missing = dir_ / "no" / "such" / "folder" / "a.db";
    const fs::path folder = dir_;  // a directory is not a database file
    for (const fs::path& path : {missing, folder}) {
        SCOPED_TRACE(path.string());
        LogCapture log;
        pbase::CDbBase db;
        db.Open(path);
        EXPECT_TRUE(
            log.Has("DB API sqlite3_open_v2 result failed; Error code: 14 , Error Msg: unable to open "
                    "database file",
                    google::GLOG_ERROR));
        EXPECT_FALSE(db.IsOpen());
        EXPECT_EQ(db.GetDbPath(), "");

        EXPECT_EQ(db.GetExtraInfo("k"), "");
        EXPECT_EQ(db.GetExtraInfoUInt("k"), 0u);
        EXPECT_TRUE(db.IsTableEmpty("ExtraInfo"));
        db.SetExtraInfo("k", "v");
        EXPECT_TRUE(log.Has("DB API sqlite3_step(pStmtInsert) result failed; Error code: 21", google::GLOG_ERROR));

        int32_t before = pbase::SCTimeEx::instance()->GetUTC();
        uint32_t t = db.GetDbWriteTime();
        EXPECT_GE(t, static_cast<uint32_t>(before));
        EXPECT_LE(t, static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC()));

        db.Begin();
        db.Commit();
        EXPECT_TRUE(log.Has("condition m_dbSql != 0 is FALSE", google::GLOG_ERROR));
        EXPECT_TRUE(
            log.Has("DB API sqlite3_exec(m_dbSql, \"BEGIN;\", 0, 0, 0) result failed; Error code: 21 , "
                    "Error Msg: bad parameter or other API misuse",
                    google::GLOG_ERROR));
        EXPECT_TRUE(log.Has("DB API sqlite3_exec(m_dbSql, \"COMMIT;\", 0, 0, 0) result failed; Error code: 21",
                            google::GLOG_ERROR));
        db.DeleteAll("ExtraInfo");
    }
}

// A database of the system whose every use would fail (here not a database at all) is moved aside
// and started anew, with one line in the log; a later open finds it sound.
TEST_F(DbBaseTest, FileThatIsNotADatabaseIsStartedAnew) {
    const fs::path path = dir_ / "garbage.db";
    std::ofstream(path.string()) << std::string(8192, 'Z');
    {
        LogCapture log;
        pbase::CDbBase db;
        db.Open(path);
        EXPECT_TRUE(log.Has(path.string() + " is damaged, it is moved aside and started anew", google::GLOG_ERROR));
        EXPECT_TRUE(db.WasStartedAnew());
        db.SetExtraInfo("k", "v");
        EXPECT_EQ(db.GetExtraInfo("k"), "v");
        EXPECT_FALSE(log.Has("DB API"));
    }
    std::ifstream aside((path.string() + ".damaged").c_str());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), std::string(8192, 'Z'));
    LogCapture log;
    pbase::CDbBase db;
    db.Open(path);
    EXPECT_FALSE(db.WasStartedAnew());
    EXPECT_EQ(db.GetExtraInfo("k"), "v");
    EXPECT_FALSE(log.Has("damaged"));
}

TEST_F(DbBaseTest, FileWithoutReadPermission) {
    const fs::path path = dir_ / "locked.db";
    {
        pbase::CDbBase db;
        db.Open(path);
        db.SetExtraInfo("k", "v");
    }
    fs::permissions(path, fs::no_perms);
    auto check = [&path]() {
        LogCapture log;
        pbase::CDbBase db;
        db.Open(path);
        return log.Has("DB API sqlite3_open_v2 result failed; Error code: 14", google::GLOG_ERROR) && !db.IsOpen() &&
               db.GetExtraInfo("k").empty();
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // Root reads any file: look at it as an ordinary user, in a child process.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(2);
            }
            _exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DbBaseTest, ANewDatabaseAndItsJournalsAreTheOwnersAlone) {
    // Whatever the process's umask: a database holds the user's file names.
    const mode_t oldMask = ::umask(022);
    pbase::CDbBase db;
    db.Open(dir_ / "private.db");
    db.SetExtraInfo("k", "v");
    ::umask(oldMask);
    for (const char* name : {"private.db", "private.db-wal", "private.db-shm"}) {
        struct stat st;
        ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(db.GetExtraInfo("k"), "v");
}

TEST_F(DbBaseTest, WriteTimeIsTheLaterOfFileAndWal) {
    pbase::CDbBase db;
    db.Open(dir_ / "w.db");
    db.SetExtraInfo("k", "v");  // leaves a -wal file
    const fs::path file = dir_ / "w.db";
    const fs::path wal = dir_ / "w.db-wal";
    ASSERT_TRUE(fs::exists(wal));
    fs::last_write_time(file, 1600000000);
    fs::last_write_time(wal, 1500000000);
    EXPECT_EQ(db.GetDbWriteTime(), 1600000000u);
    fs::last_write_time(wal, 1700000000);
    EXPECT_EQ(db.GetDbWriteTime(), 1700000000u);
}

TEST_F(DbBaseTest, UnopenedObjectReportsTheCurrentTime) {
    pbase::CDbBase db;
    int32_t before = pbase::SCTimeEx::instance()->GetUTC();
    uint32_t t = db.GetDbWriteTime();
    EXPECT_GE(t, static_cast<uint32_t>(before));
    EXPECT_LE(t, static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC()));
}

TEST_F(DbBaseTest, TransactionsOfOneObjectFollowOneAnother) {
    ProbeDb db;
    db.Open(dir_ / "t.db");
    db.Begin();
    std::atomic<bool> secondInside{false};
    std::thread other([&] {
        db.Begin();
        secondInside = true;
        db.Commit();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondInside.load());
    db.Run("insert into T_Probe values('a', 1)");
    db.Commit();
    other.join();
    EXPECT_TRUE(secondInside.load());
    EXPECT_EQ(db.Count("T_Probe"), 1);
}

TEST_F(DbBaseTest, ColumnTextOfNullIsEmptyAndNullStatementIsFatal) {
    ProbeDb db;
    db.Open(dir_ / "c.db");
    db.Run("insert into T_Probe values(NULL, 5)");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.Handle(), "select a, n from T_Probe", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(pbase::CDbBase::GetColumnText(st, 0), "");
    EXPECT_EQ(pbase::CDbBase::GetColumnText(st, 1), "5");
    sqlite3_finalize(st);
    EXPECT_DEATH(pbase::CDbBase::GetColumnText(nullptr, 0), "'pStmt' Must be non NULL");
}

TEST_F(DbBaseTest, StatementWritesAndReadsRowsWithOneStatementReused) {
    ProbeDb db;
    db.Open(dir_ / "s.db");
    {
        pbase::CDbStatement ins = db.Statement("insert into T_Probe values(?1, ?2)");
        const std::vector<std::pair<std::string, int64_t>> rows = {{"a", 1}, {"b", 1LL << 40}, {"", -7}};
        for (const auto& row : rows) {
            EXPECT_TRUE(ins.BindText(1, row.first));
            EXPECT_TRUE(ins.BindInt64(2, row.second));
            EXPECT_TRUE(ins.Run());
            EXPECT_TRUE(ins.Reset());
        }
    }
    pbase::CDbStatement sel = db.Statement("select a, n from T_Probe where n <= ?1 order by n");
    sel.BindInt64(1, 1LL << 41);
    std::vector<std::string> texts;
    std::vector<int64_t> numbers;
    while (sel.NextRow()) {
        texts.push_back(sel.ColumnText(0));
        numbers.push_back(sel.ColumnInt64(1));
    }
    EXPECT_FALSE(sel.Failed());
    EXPECT_EQ(texts, (std::vector<std::string>{"", "a", "b"}));
    EXPECT_EQ(numbers, (std::vector<int64_t>{-7, 1, 1LL << 40}));
}

TEST_F(DbBaseTest, StatementFailuresAreLoggedAndReported) {
    ProbeDb db;
    db.Open(dir_ / "f.db");
    ASSERT_EQ(db.Run("create table T_Unique(k TEXT PRIMARY KEY)"), SQLITE_OK);
    ASSERT_EQ(db.Run("insert into T_Unique values('x')"), SQLITE_OK);
    {
        // A failed bind fails the run even though the step itself went through; Reset clears it.
        LogCapture log;
        pbase::CDbStatement stmt = db.Statement("insert into T_Probe values(?1, 1)", "pStmtProbe");
        EXPECT_FALSE(stmt.BindTextCopy(2, "out of range"));
        EXPECT_TRUE(
            log.Has("DB API sqlite3_bind_text(pStmtProbe, 2) result failed; Error code: 25 , Error Msg: "
                    "column index out of range",
                    google::GLOG_ERROR));
        EXPECT_FALSE(stmt.Run());
        stmt.Reset();
        stmt.BindTextCopy(1, "y");
        EXPECT_TRUE(stmt.Run());
    }
    {
        // A failed step: the constraint code and SQLite's text for it, under the caller's own call text.
        LogCapture log;
        pbase::CDbStatement stmt = db.Statement("insert into T_Unique values(?1)");
        stmt.BindTextCopy(1, "x");
        EXPECT_FALSE(stmt.Run("sqlite3_step(pStmtUnique)"));
        EXPECT_TRUE(stmt.Failed());
        EXPECT_TRUE(
            log.HasLine("DB API sqlite3_step(pStmtUnique) result failed; Error code: 19 , Error Msg: "
                        "constraint failed",
                        google::GLOG_ERROR));
    }
    {
        // A failed prepare leaves an empty statement: every later call is answered with the misuse code
        // and logged, none reaches SQLite.
        LogCapture log;
        pbase::CDbStatement stmt = db.Statement("select * from NoSuchTable where a=?1", "pStmtMissing");
        EXPECT_FALSE(stmt.IsValid());
        EXPECT_TRUE(
            log.Has("DB API sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &pStmtMissing, "
                    "NULL) result failed; Error code: 1",
                    google::GLOG_ERROR));
        EXPECT_FALSE(stmt.BindTextCopy(1, "a"));
        EXPECT_FALSE(stmt.NextRow());
        EXPECT_TRUE(log.Has("DB API sqlite3_step(pStmtMissing) result failed; Error code: 21", google::GLOG_ERROR));
        EXPECT_TRUE(stmt.Finalize());
    }
    {
        LogCapture log;
        pbase::CDbStatement stmt(nullptr, "select 1");
        EXPECT_FALSE(stmt.IsValid());
        EXPECT_TRUE(log.Has("Error code: 21 , Error Msg: bad parameter or other API misuse", google::GLOG_ERROR));
    }
}

TEST_F(DbBaseTest, BorrowedStatementStaysWithItsOwnerAndReleaseHandsOver) {
    ProbeDb db;
    db.Open(dir_ / "b.db");
    sqlite3_stmt* raw = db.Statement("select count(*) from T_Probe").Release();
    ASSERT_NE(raw, nullptr);
    for (int i = 0; i < 2; ++i) {
        pbase::CDbStatement view = pbase::CDbStatement::Borrow(raw);
        ASSERT_TRUE(view.NextRow());
        EXPECT_EQ(view.ColumnInt(0), 0);
        view.Reset();
    }
    // Still prepared after both views went: the owner finalizes it.
    EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW);
    EXPECT_EQ(sqlite3_finalize(raw), SQLITE_OK);
}

TEST_F(DbBaseTest, KeptStatementComesBackResetAndUnboundAndServesOneCallerAtATime) {
    ProbeDb db;
    db.KeepStatements();
    db.Open(dir_ / "k.db");
    ASSERT_EQ(db.Run("insert into T_Probe values('a', 1), ('b', 2), ('c', 3)"), SQLITE_OK);
    const std::string sql = "select a from T_Probe where n >= ?1 or ?1 is null order by n";
    sqlite3_stmt* first = nullptr;
    {
        // Left after its first row, with a text bound that is gone afterwards.
        std::string from = "2";
        pbase::CDbStatement stmt = db.Statement(sql);
        first = stmt.Get();
        stmt.BindText(1, from);
        ASSERT_TRUE(stmt.NextRow());
        EXPECT_EQ(stmt.ColumnText(0), "b");
    }
    EXPECT_EQ(db.KeptStatementCount(), 1u);
    {
        pbase::CDbStatement again = db.Statement(sql);
        EXPECT_EQ(again.Get(), first);
        // From the first row, with no binding left: NULL matches every row.
        std::vector<std::string> names;
        while (again.NextRow()) names.push_back(again.ColumnText(0));
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
        // A second caller while the first holds it gets a statement of its own.
        pbase::CDbStatement other = db.Statement(sql);
        ASSERT_TRUE(other.IsValid());
        EXPECT_NE(other.Get(), first);
        EXPECT_EQ(db.KeptStatementCount(), 0u);
        // Writes see no open read of an idle statement.
        EXPECT_EQ(db.Run("insert into T_Probe values('d', 4)"), SQLITE_OK);
    }
    EXPECT_EQ(db.KeptStatementCount(), 2u);
    // A statement given away for good leaves the cache.
    sqlite3_stmt* raw = db.Statement(sql).Release();
    EXPECT_EQ(db.KeptStatementCount(), 1u);
    EXPECT_EQ(sqlite3_finalize(raw), SQLITE_OK);
}

TEST_F(DbBaseTest, KeptStatementsAreFewAndNeverOutliveTheirConnection) {
    ProbeDb db;
    db.KeepStatements(4);
    db.Open(dir_ / "one.db");
    ASSERT_EQ(db.Run("insert into T_Probe values('one', 1)"), SQLITE_OK);
    for (int i = 0; i < 10; ++i) {
        pbase::CDbStatement stmt = db.Statement("select a from T_Probe where n < " + std::to_string(i));
        ASSERT_TRUE(stmt.IsValid());
    }
    EXPECT_EQ(db.KeptStatementCount(), 4u);
    const std::string sql = "select a from T_Probe";
    db.Statement(sql);
    // One caller still holds a statement when the connection closes: it is finalized when that
    // caller is done (the connection goes only then), never handed out again.
    pbase::CDbStatement held = db.Statement(sql);
    ASSERT_TRUE(held.IsValid());
    db.CloseConnection();
    EXPECT_EQ(db.KeptStatementCount(), 0u);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(held.Finalize());
    EXPECT_EQ(db.KeptStatementCount(), 0u);

    db.Open(dir_ / "two.db");
    ASSERT_EQ(db.Run("insert into T_Probe values('two', 2)"), SQLITE_OK);
    pbase::CDbStatement stmt = db.Statement(sql);
    ASSERT_TRUE(stmt.IsValid());
    EXPECT_EQ(sqlite3_db_handle(stmt.Get()), db.Handle());
    ASSERT_TRUE(stmt.NextRow());
    EXPECT_EQ(stmt.ColumnText(0), "two");
}

TEST_F(DbBaseTest, KeyValueStore) {
    pbase::CKeyValueDb kv;
    kv.Open((dir_ / "settings.db").string());
    EXPECT_EQ(kv.GetValue<std::string>("absent"), "");
    kv.SetValue("lang", "en");
    kv.SetValue("lang", std::string("ch"));
    EXPECT_EQ(kv.GetValue<std::string>("lang"), "ch");
    kv.SetValue("port", 8086);
    EXPECT_EQ(kv.GetValue<int>("port"), 8086);
    EXPECT_THROW(kv.GetValue<int>("lang"), boost::bad_lexical_cast);
    kv.SetValue("quote", std::string("it's"));
    EXPECT_EQ(kv.GetValue<std::string>("quote"), "it's");
    // The store's own table sits beside ExtraInfo.
    kv.SetExtraInfoUInt("n", 1);
    EXPECT_EQ(kv.GetExtraInfoUInt("n"), 1u);
    EXPECT_FALSE(kv.IsTableEmpty("T_KeyValue"));
}

TEST_F(DbBaseTest, KeyValueStoreThatFailedToOpenReadsEmpty) {
    LogCapture log;
    pbase::CKeyValueDb kv;
    kv.Open((dir_ / "missing" / "settings.db").string());
    EXPECT_EQ(kv.GetValue<std::string>("lang"), "");
    kv.SetValue("lang", "en");
    EXPECT_TRUE(log.Has("'m_dbSql' Must be non NULL", google::GLOG_ERROR));
}

TEST(KeyValueDbDeathTest, NeverOpenedStoreIsAProgrammingError) {
    pbase::CKeyValueDb kv;
    EXPECT_DEATH(kv.GetValue<std::string>("k"), "Check failed: 'm_dbSql' Must be non NULL");
}

}  // namespace

namespace {

// A database whose rows are texts; a damaged one is started anew with the rows its salvage reads.
class SalvagingDb : public pbase::CDbBase {
public:
    void CreateTables() override { ExecLogged("create table if not exists T(v TEXT)"); }
    std::set<std::string> Values() {
        std::set<std::string> values;
        pbase::CDbStatement stmt = Statement("select v from T");
        while (stmt && stmt.NextRow()) values.insert(stmt.ColumnText(0));
        return values;
    }

private:
    void TakeOverDamaged(const std::string& strAside) override {
        std::vector<std::string> vecValues;
        pbase::CDbSalvage salvage(strAside);
        salvage.ReadTable("T", [&](sqlite3_stmt* pRow, int64_t) { vecValues.push_back(GetColumnText(pRow, 0)); });
        salvage.Close();
        for (const std::string& strValue : vecValues) {
            pbase::CDbStatement stmt = Statement("insert into T values(?1)");
            stmt.BindText(1, strValue);
            stmt.Run();
        }
    }
};

std::string RowText(const char* szKind, int n) {
    char szHead[32];
    std::snprintf(szHead, sizeof szHead, "%s-%04d ", szKind, n);
    return szHead + std::string(180, 'x');
}

// A file as a killed writer leaves it: nOld rows in the file itself, then nWal rows only in its
// log; with bTableInLog the table itself is made after the last checkpoint.
std::set<std::string> BuildDatabase(const std::string& path, int nOld, int nWal, bool bTableInLog = false) {
    std::set<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    auto insert = [&](const char* szKind, int nCount) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < nCount; ++i) {
            const std::string text = RowText(szKind, i);
            rows.insert(text);
            EXPECT_EQ(sqlite3_exec(db, ("insert into T values('" + text + "')").c_str(), nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    };
    if (!bTableInLog) {
        sqlite3_exec(db, "create table T(v TEXT)", nullptr, nullptr, nullptr);
        insert("old", nOld);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (bTableInLog) sqlite3_exec(db, "create table T(v TEXT)", nullptr, nullptr, nullptr);
    insert("wal", nWal);
    sqlite3_close(db);
    EXPECT_EQ(boost::filesystem::file_size(path + "-wal") > 0, nWal > 0 || bTableInLog);
    return rows;
}

void Overwrite(const std::string& path, int64_t llOffset, size_t nBytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(llOffset);
    for (size_t i = 0; i < nBytes; ++i) f.put(static_cast<char>((i * 7919 + 13) & 0xFF));
}

bool Aside(const std::string& path) { return fs::exists(path + ".damaged"); }

}  // namespace

// What SQLite says of a database decides, on a connection that reads its log: a sound one (also
// one whose tables are only in its log) is opened as it is with every row; one held by another
// connection or that cannot be read or written is kept as it is; a damaged one is moved aside with
// its log and started anew with every row it still yields, those only in its log among them.
TEST_F(DbBaseTest, OnlyADatabaseSQLiteFindsDamagedIsMovedAsideAndItsRowsAreKept) {
    struct Case {
        const char* szWhat;
        int nOld, nWal;
        bool bTableInLog;
        std::function<void(const std::string&)> fnDamage;
        pbase::DbHealth health;
        // The rows that may be lost with the damage (none for a sound file).
        size_t nMayLose;
    };
    const auto none = [](const std::string&) {};
    const std::vector<Case> cases = {
        {"sound, its table only in its log", 0, 50, true, none, pbase::DbHealth::kSound, 0},
        {"sound, its last rows only in its log", 300, 40, false, none, pbase::DbHealth::kSound, 0},
        {"a page of its table overwritten, rows in its log", 300, 40, false,
         [](const std::string& path) { Overwrite(path, 9 * 4096, 4096); }, pbase::DbHealth::kDamaged, 40},
        {"garbage at its head", 300, 0, false, [](const std::string& path) { Overwrite(path, 0, 4096); },
         pbase::DbHealth::kDamaged, 300},
        {"cut in the middle, rows in its log", 300, 40, false,
         [](const std::string& path) { fs::resize_file(path, 6 * 4096); }, pbase::DbHealth::kDamaged, 300},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::string path = (dir_ / ("case" + std::to_string(n++) + ".db")).string();
        const std::set<std::string> rows = BuildDatabase(path, c.nOld, c.nWal, c.bTableInLog);
        c.fnDamage(path);
        const bool bLog = fs::exists(path + "-wal");
        EXPECT_EQ(pbase::CheckDatabase(path).health, c.health) << pbase::CheckDatabase(path).strWhy;
        LogCapture log;
        SalvagingDb db;
        db.Open(path);
        const bool bDamaged = c.health == pbase::DbHealth::kDamaged;
        EXPECT_EQ(Aside(path), bDamaged);
        // The log goes with the file.
        EXPECT_EQ(fs::exists(path + ".damaged-wal"), bDamaged && bLog);
        EXPECT_EQ(log.Has(path + " is damaged, it is moved aside and started anew", google::GLOG_ERROR), bDamaged);
        const std::set<std::string> kept = db.Values();
        for (const std::string& row : kept) EXPECT_EQ(rows.count(row), 1u) << row.substr(0, 10);
        EXPECT_GE(kept.size() + c.nMayLose, rows.size());
        if (bDamaged) EXPECT_LT(kept.size(), rows.size());
        // Every row only in the log is kept.
        for (int i = 0; i < c.nWal; ++i) EXPECT_EQ(kept.count(RowText("wal", i)), 1u) << i;
    }
}

TEST_F(DbBaseTest, ADatabaseHeldByAnotherConnectionIsKeptAsItIs) {
    const std::string path = (dir_ / "held.db").string();
    const std::set<std::string> rows = BuildDatabase(path, 100, 10);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; insert into T values('held')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    const pbase::DbCheck check = pbase::CheckDatabase(path);
    EXPECT_EQ(check.health, pbase::DbHealth::kUnsure) << check.strWhy;
    {
        LogCapture log;
        SalvagingDb db;
        db.Open(path);
        EXPECT_TRUE(log.Has(path + " could not be checked", google::GLOG_ERROR));
        EXPECT_FALSE(log.Has("is damaged"));
        EXPECT_FALSE(Aside(path));
    }
    sqlite3_close(other);
    SalvagingDb db;
    db.Open(path);
    EXPECT_FALSE(Aside(path));
    EXPECT_EQ(db.Values().size(), rows.size() + 1);
}

// A file this user cannot read, or only read, is kept as it is (root looks as an ordinary user).
TEST_F(DbBaseTest, ADatabaseThatCannotBeReadOrWrittenIsKeptAsItIs) {
    const std::string unreadable = (dir_ / "unreadable.db").string();
    const std::string readOnly = (dir_ / "readonly.db").string();
    BuildDatabase(unreadable, 100, 10);
    BuildDatabase(readOnly, 100, 10);
    for (const std::string& path : {unreadable, readOnly}) {
        for (const char* szSuffix : {"", "-wal", "-shm"}) {
            if (fs::exists(path + szSuffix)) ::chmod((path + szSuffix).c_str(), path == unreadable ? 0 : 0444);
        }
    }
    ::chmod(dir_.c_str(), 0777);
    auto check = [&] {
        for (const std::string& path : {unreadable, readOnly}) {
            if (pbase::CheckDatabase(path).health != pbase::DbHealth::kUnsure) return false;
            LogCapture log;
            SalvagingDb db;
            db.Open(path);
            if (Aside(path) || log.Has("is damaged") || !log.Has(path + " could not be checked")) return false;
        }
        return true;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            _exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// A database whose rows sit in two tables, as the service's small databases keep theirs: nothing
// of its own salvage, so a damaged one is taken over by the base's.
class TwoTableDb : public pbase::CDbBase {
public:
    void CreateTables() override {
        ExecLogged("create table if not exists T_A(k TEXT PRIMARY KEY, v TEXT)");
        ExecLogged("create table if not exists T_B(n INTEGER, w BLOB)");
    }
    int Count(const std::string& table) {
        pbase::CDbStatement stmt = Statement("select count(*) from " + table);
        return stmt && stmt.NextRow() ? stmt.ColumnInt(0) : -1;
    }
};

// Fills the two tables of a file as a killed service leaves them (the last rows in its log).
void BuildTwoTables(const std::string& path, int nRows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; create table T_A(k TEXT PRIMARY KEY, v TEXT);"
                     "create table T_B(n INTEGER, w BLOB); create table ExtraInfo(Key TEXT PRIMARY KEY, Value INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < nRows; ++i) {
        const std::string sql = "insert into T_A values('k" + std::to_string(i) + "', '" + RowText("a", i) +
                                "'); insert into T_B values(" + std::to_string(i) + ", x'0102')";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0; insert into T_B values(-1, x'03')", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

bool TroubleSays(const std::vector<std::string>& troubles, const std::string& text) {
    for (const std::string& t : troubles) {
        if (t.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// A database of the system with no salvage of its own (the deleted-files and opened-files
// databases, the settings ...) keeps every row SQLite still reads of each table when it is found
// damaged, and the person is told once of what could not be kept.
TEST_F(DbBaseTest, ADamagedDatabaseKeepsWhatSQLiteReadsAndThePersonHearsOfTheRest) {
    pbase::TakeDbTroubles();
    const std::string path = (dir_ / "two.db").string();
    BuildTwoTables(path, 400);
    // A page of the first table's rows is overwritten: the rest of it, the second table and
    // the row only in the log stay.
    Overwrite(path, 12 * 4096, 4096);
    TwoTableDb db;
    db.Open(path);
    ASSERT_TRUE(db.WasStartedAnew());
    const int nA = db.Count("T_A");
    EXPECT_GT(nA, 300);
    EXPECT_LT(nA, 400);
    EXPECT_EQ(db.Count("T_B"), 401);
    const std::vector<std::string> troubles = pbase::TakeDbTroubles();
    ASSERT_EQ(troubles.size(), 1u);
    EXPECT_TRUE(TroubleSays(troubles, path + " was damaged")) << troubles[0];
    EXPECT_TRUE(TroubleSays(troubles, "records of T_A could not be read")) << troubles[0];
}

// Every connection waits out a lock another holds a moment (another program's short
// transaction): a write meanwhile lands once the hold ends, and so does an opening.
TEST_F(DbBaseTest, ALockHeldAMomentIsWaitedOut) {
    const std::string path = (dir_ / "held.db").string();
    BuildTwoTables(path, 10);
    TwoTableDb db;
    db.Open(path);
    ASSERT_TRUE(db.IsOpen());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; insert into T_B values(7, x'07')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::atomic<bool> bWriting{false};
    std::thread release([&] {
        while (!bWriting) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    });
    pbase::TakeDbTroubles();
    LogCapture log;
    bWriting = true;
    db.SetExtraInfo("during", "kept");
    TwoTableDb second;
    second.Open(path);
    release.join();
    EXPECT_FALSE(log.Has("DB API")) << "a statement failed on the lock";
    EXPECT_TRUE(pbase::TakeDbTroubles().empty());
    EXPECT_EQ(db.GetExtraInfo("during"), "kept");
    EXPECT_EQ(second.Count("T_B"), 12);
}

// A clean stop closes every database the process holds, the connections staying usable for a late
// call: no log is left (an emptied one where another connection of the process keeps the file),
// and the next opening reads none of them in full.
TEST_F(DbBaseTest, AStopClosesEveryDatabaseAndTheNextOpeningReadsItLightly) {
    const std::string alone = (dir_ / "alone.db").string();
    const std::string shared = (dir_ / "shared.db").string();
    {
        TwoTableDb a;
        TwoTableDb b1;
        TwoTableDb b2;
        a.Open(alone);
        b1.Open(shared);
        b2.Open(shared);
        a.SetExtraInfo("k", "before");
        b1.SetExtraInfo("k", "before");
        ASSERT_GT(fs::file_size(alone + "-wal"), 0u);
        ASSERT_GT(fs::file_size(shared + "-wal"), 0u);
        pbase::CloseDatabasesAtStop();
        EXPECT_FALSE(fs::exists(alone + "-wal"));
        EXPECT_EQ(fs::exists(shared + "-wal") ? fs::file_size(shared + "-wal") : 0u, 0u);
        EXPECT_EQ(b2.GetExtraInfo("k"), "before");
        // What comes late is still kept.
        a.SetExtraInfo("k", "late");
        EXPECT_EQ(a.GetExtraInfo("k"), "late");
    }
    // Opened again: lightly, with what came before and after the stop.
    const uint64_t nBefore = pbase::FullChecksSoFar();
    TwoTableDb a;
    a.Open(alone);
    TwoTableDb b;
    b.Open(shared);
    EXPECT_EQ(pbase::FullChecksSoFar(), nBefore);
    EXPECT_EQ(a.GetExtraInfo("k"), "late");
    EXPECT_EQ(b.GetExtraInfo("k"), "before");
}

// The full check reads every page: it runs only where damage may be, so a start's cost does not
// grow with sound databases. Table: how the file was left, whether it is checked in full.
TEST_F(DbBaseTest, OnlyADatabaseThatMayBeDamagedIsCheckedInFull) {
    struct Case {
        const char* szWhat;
        std::function<void(const std::string&)> fnLeave;
        bool bFull;
    };
    const auto closedCleanly = [](const std::string& path) {
        TwoTableDb db;
        db.Open(path);
        db.SetExtraInfo("k", "v");
    };
    const std::vector<Case> cases = {
        {"closed by its last run", closedCleanly, false},
        {"left open by a kill (its log is there)",
         [](const std::string& path) { BuildTwoTables(path, 50); }, true},
        {"left open, larger than a full check is worth",
         [](const std::string& path) {
             BuildTwoTables(path, 50);
             sqlite3* db = nullptr;
             sqlite3_open(path.c_str(), &db);
             sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
             sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
             sqlite3_exec(db, "insert into T_B select n, zeroblob(1000) from T_B", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             fs::resize_file(path, pbase::kFullCheckMaxBytes + 4096);
         },
         false},
        {"closed cleanly after SQLite reported damage on use",
         [&](const std::string& path) {
             closedCleanly(path);
             sqlite3* raw = nullptr;
             sqlite3_open(path.c_str(), &raw);
             pbase::NoteDbDamage(raw, SQLITE_CORRUPT);
             sqlite3_close(raw);
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::string path = (dir_ / ("full" + std::to_string(n++) + ".db")).string();
        c.fnLeave(path);
        const uint64_t nBefore = pbase::FullChecksSoFar();
        TwoTableDb db;
        db.Open(path);
        EXPECT_TRUE(db.IsOpen());
        EXPECT_EQ(pbase::FullChecksSoFar() - nBefore, c.bFull ? 1u : 0u);
        EXPECT_FALSE(fs::exists(pbase::DamageMarkOf(path)));
    }
}

// A database path that is a link is never opened through: the file it names stays as it was,
// the link is set aside with a clear line, and the database is made anew in its place.
TEST_F(DbBaseTest, ALinkAtADatabasePathIsSetAsideNotFollowed) {
    const std::string other = (dir_ / "owners-own.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "create table Mine(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const std::string before = [&] {
        std::ifstream f(other, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    const std::string path = (dir_ / "openFiles.db").string();
    fs::create_symlink(other, path);
    pbase::TakeDbTroubles();
    LogCapture log;
    TwoTableDb opened;
    opened.Open(path);
    ASSERT_TRUE(opened.IsOpen());
    EXPECT_EQ(opened.Count("T_A"), 0);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path + ".link")));
    EXPECT_TRUE(log.Has(path + " was a link to " + other + ": it is not followed", google::GLOG_ERROR));
    EXPECT_EQ(pbase::TakeDbTroubles().size(), 1u);
    std::ifstream f(other, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), before);
    EXPECT_EQ(pbase::LookForTable(other, "T_A"), pbase::TableLook::kAbsent);
}
