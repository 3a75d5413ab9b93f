// openFiles.db: its table as other versions of the client read it, rows written and read back,
// ids bound (never pasted), and the snapshot copies.
#include <sqlite3.h>

#include "base/DB/DbSalvage.h"
#include "common/DamagedDb.h"
#include "docs/DocsFixture.h"

namespace docstest {
namespace {

// The table statement the file format is defined by (column names as spelt there).
const char* const kOpenFilesTable =
    "create table if not exists openFiles(fileId TEXT PRIMARY KEY, storeId TEXT,parentId TEXT,cluser TEXT,absPath "
    "TEXT,verson INTEGER, lastMTime INTEGER,openTime INTEGER,status INTEGER)";

class OpenedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir.PathOf("db"));
        ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
        settings.UserDir = m_dir.PathOf("user");
        CServiceConfig::Instance()->SetSettings(settings);
        // Opened as Init opens it, without the resume task (whose first pass drops rows of missing copies).
        m_db.reset(new COpenedFile());
        m_db->Open(DbFile());
    }

    static OpenedFileInfo Row(const std::string& id, int32_t version, int32_t status) {
        OpenedFileInfo r;
        r.strFileId = id;
        r.strStoreId = "7";
        r.strParentId = "P" + id;
        r.strBlkCluser = "C" + id;
        r.strAbsPath = "/tmp/" + id;
        r.nVersion = version;
        r.nLastMTime = 1000 + version;
        r.nOpenTime = 2000 + version;
        r.nStatus = status;
        return r;
    }
    // Runs SQL on the file beside the service's connection.
    std::string Sql(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(DbFile().c_str(), &db);
        std::string out;
        sqlite3_exec(
            db, sql.c_str(),
            [](void* p, int n, char** values, char**) {
                std::string& s = *static_cast<std::string*>(p);
                for (int i = 0; i < n; ++i) s += std::string(values[i] ? values[i] : "NULL") + (i + 1 < n ? "|" : "\n");
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }
    std::string DbFile() const { return m_dir.PathOf("db") + "/openFiles.db"; }

    TempDir m_dir{"velto-openfiles"};
    std::unique_ptr<COpenedFile> m_db;
};

TEST_F(OpenedFileTest, TableIsCreatedWithTheFormatStatement) {
    // SQLite keeps the statement with its keywords in capitals and without "if not exists".
    const std::string stored = "CREATE TABLE " + std::string(kOpenFilesTable).substr(27) + "\n";
    EXPECT_EQ(Sql("select sql from sqlite_master where name='openFiles'"), stored);
    EXPECT_EQ(std::string(COpenedFile::kCreateTableSql), kOpenFilesTable);
    EXPECT_EQ(Sql("select count(*) from sqlite_master where name='ExtraInfo'"), "1\n");
    // Column order is what rows are read by.
    EXPECT_EQ(Sql("select group_concat(name, ',') from pragma_table_info('openFiles')"),
              "fileId,storeId,parentId,cluser,absPath,verson,lastMTime,openTime,status\n");
}

// A damaged file keeps the documents under edit SQLite still reads, and the person hears once of
// what could not be kept (before, the file was started empty with one line in the log).
TEST_F(OpenedFileTest, ADamagedFileKeepsTheDocumentsSQLiteStillReads) {
    for (int i = 0; i < 300; ++i) {
        OpenedFileInfo r = Row("F" + std::to_string(1000 + i), 1, 0);
        r.strAbsPath = "/home/someone/Documents/" + std::string(200, 'd') + std::to_string(i);
        m_db->Insert(r);
    }
    m_db.reset();
    testdb::LeaveKilledWithPageOverwritten(DbFile(), 12);
    pbase::TakeDbTroubles();
    m_db.reset(new COpenedFile());
    m_db->Open(DbFile());
    ASSERT_TRUE(m_db->WasStartedAnew());
    std::vector<OpenedFileInfo> kept;
    m_db->GetAll(kept);
    EXPECT_GT(kept.size(), 250u);
    EXPECT_LT(kept.size(), 300u);
    OpenedFileInfo one;
    EXPECT_TRUE(m_db->Get("F1000", one));
    EXPECT_EQ(one.strBlkCluser, "CF1000");
    const std::vector<std::string> troubles = pbase::TakeDbTroubles();
    ASSERT_EQ(troubles.size(), 1u);
    EXPECT_NE(troubles[0].find("records of openFiles could not be read"), std::string::npos) << troubles[0];
}

TEST_F(OpenedFileTest, RowsAreWrittenReadAndReplacedWhole) {
    COpenedFile* db = m_db.get();
    db->Insert(Row("A", 3, 1));
    db->Insert(Row("B", 1, 2));
    OpenedFileInfo got;
    ASSERT_TRUE(db->Get("A", got));
    EXPECT_EQ(got.strStoreId, "7");
    EXPECT_EQ(got.strParentId, "PA");
    EXPECT_EQ(got.strBlkCluser, "CA");
    EXPECT_EQ(got.strAbsPath, "/tmp/A");
    EXPECT_EQ(got.nVersion, 3);
    EXPECT_EQ(got.nLastMTime, 1003);
    EXPECT_EQ(got.nOpenTime, 2003);
    EXPECT_EQ(got.nStatus, 1);

    // A second insert replaces the row, status included.
    OpenedFileInfo again = Row("A", 9, 4);
    again.strAbsPath = "/tmp/other";
    db->Insert(again);
    ASSERT_TRUE(db->Get("A", got));
    EXPECT_EQ(got.nVersion, 9);
    EXPECT_EQ(got.nStatus, 4);
    EXPECT_EQ(got.strAbsPath, "/tmp/other");

    db->Update("B", "NEWCLUSTER", 5, 77, 3);
    db->UpdateStatus("A", 2);
    std::vector<OpenedFileInfo> all;
    db->GetAll(all);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& r : all) {
        if (r.strFileId == "B") {
            EXPECT_EQ(r.strBlkCluser, "NEWCLUSTER");
            EXPECT_EQ(r.nVersion, 5);
            EXPECT_EQ(r.nLastMTime, 77);
            EXPECT_EQ(r.nStatus, 3);
            EXPECT_EQ(r.nOpenTime, 2001);
        } else {
            EXPECT_EQ(r.nStatus, 2);
        }
    }
    db->Delete("B");
    EXPECT_FALSE(db->Get("B", got));
    EXPECT_EQ(got.strFileId, "A");  // a miss leaves the record as it was
}

TEST_F(OpenedFileTest, IdsAreBoundNeverPasted) {
    COpenedFile* db = m_db.get();
    db->Insert(Row("A", 1, 1));
    db->Insert(Row("B", 1, 1));
    // Ids that would change the statement if they were pasted into it.
    for (const std::string hostile : {"x' or '1'='1", "A' or fileId='B", "'; drop table openFiles; --"}) {
        db->Update(hostile, "Z", 9, 9, 9);
        db->UpdateStatus(hostile, 4);
        db->Delete(hostile);
    }
    EXPECT_EQ(Sql("select fileId, cluser, verson, status from openFiles order by fileId"), "A|CA|1|1\nB|CB|1|1\n");
    // An id with a quote is a row like any other.
    db->Insert(Row("it's", 2, 1));
    db->UpdateStatus("it's", 4);
    OpenedFileInfo got;
    ASSERT_TRUE(db->Get("it's", got));
    EXPECT_EQ(got.nStatus, 4);
    db->Delete("it's");
    EXPECT_FALSE(db->Get("it's", got));
    EXPECT_TRUE(db->Get("A", got));
}

TEST_F(OpenedFileTest, NullIntegersReadAsZeroAndRowsOutliveReopening) {
    Sql("insert into openFiles values('N', '1', 'p', 'c', '/x', NULL, NULL, NULL, NULL)");
    m_db.reset(new COpenedFile());  // a later run opens the file again
    m_db->Open(DbFile());
    OpenedFileInfo got;
    ASSERT_TRUE(m_db->Get("N", got));
    EXPECT_EQ(got.nVersion, 0);
    EXPECT_EQ(got.nLastMTime, 0);
    EXPECT_EQ(got.nOpenTime, 0);
    EXPECT_EQ(got.nStatus, 0);
}

TEST_F(OpenedFileTest, RowFromALocalCopyTakesItsWriteTime) {
    const std::string path = m_dir.PathOf("doc.txt");
    WriteText(path, "x");
    SetMTime(path, 1500000000);
    OpenedFileInfo row("1", "p", "f", "c", path, 4, 1);
    EXPECT_EQ(row.nLastMTime, 1500000000);
    EXPECT_GT(row.nOpenTime, 1500000000);
    EXPECT_EQ(OpenedFileInfo("1", "p", "f", "c", m_dir.PathOf("missing"), 4, 1).nLastMTime, 0);
}

TEST_F(OpenedFileTest, SnapshotCopiesGoIntoFoldersOfTheirOwn) {
    COpenedFile* db = m_db.get();
    EXPECT_EQ(db->GetSnapshotDir(), m_dir.PathOf("user") + "/cache/snapshot");
    const std::string src = m_dir.PathOf("report.docx");
    WriteText(src, "content");
    SetMTime(src, 1600000000);
    std::string a, b;
    uint32_t t = 0;
    ASSERT_TRUE(db->CopyToSnapshot(src, a, &t));
    ASSERT_TRUE(db->CopyToSnapshot(src, b));
    EXPECT_EQ(t, 1600000000u);
    EXPECT_NE(a, b);
    for (const std::string& copy : {a, b}) {
        EXPECT_EQ(ReadText(copy), "content");
        EXPECT_EQ(fs::path(copy).filename().string(), "report.docx");
        const std::string folder = fs::path(copy).parent_path().filename().string();
        EXPECT_EQ(folder.size(), 32u);
        EXPECT_EQ(fs::path(copy).parent_path().parent_path().string(), db->GetSnapshotDir());
    }
    EXPECT_FALSE(db->CopyToSnapshot(m_dir.PathOf("missing"), a));
}

TEST(OpenedFileDeathTest, InitNeedsTheFolderAndEveryCallNeedsInit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            COpenedFile db;
            db.Init("/nonexistent/velto/db");
        },
        "Check failed: boost::filesystem::exists\\(strDbPath\\)");
    EXPECT_DEATH(
        {
            COpenedFile db;
            db.Delete("x");
        },
        "'m_dbSql' Must be non NULL");
}

}  // namespace
}  // namespace docstest
