// Deletions kept in deletedFiles.db: sent store by store once the server can be reached, each row
// kept until the server has taken its deletion, and never sent again afterwards.
#include <sqlite3.h>

#include "base/DB/DbSalvage.h"
#include "common/DamagedDb.h"
#include "common/LogCapture.h"

#include "UploadFixture.h"

namespace uploadtest {
namespace {

class DeletedFilesTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        m_strOther = std::to_string(
            peer()
                .Control("POST", "store", {{"name", "team"}, {"account", "alice"}, {"type", "cooperative"}})["id"]
                .get<int>());
    }
    // A node on the server and in the client's store.
    std::string Node(const std::string& strStore, const std::string& strName) {
        json n = peer().Control("POST", "node",
                                {{"storeId", strStore}, {"parentId", kRoot}, {"name", strName}, {"type", 1}});
        CPFileInfo info(false);
        info.strID = n["id"];
        info.strStoreId = strStore;
        info.strParentID = kRoot;
        info.strName = strName;
        info.syncStatus = 1;
        EXPECT_TRUE(Meta(strStore)->SaveFileInfo(info));
        return info.strID;
    }
    // Deletions left in the table by an earlier run of the service.
    void LeaveRows(const std::vector<std::tuple<std::string, std::string, bool>>& rows) {
        CUpload earlier;
        earlier.Open(boost::filesystem::path(m_strUserDir) / "deletedFiles.db");
        for (const auto& r : rows) earlier.AddDeletedFile(std::get<0>(r), std::get<1>(r), std::get<2>(r), false);
        earlier.Exit();
    }
    int Rows() {
        sqlite3* db = nullptr;
        int n = -1;
        if (sqlite3_open_v2((m_strUserDir + "/deletedFiles.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, static_cast<int>(testwait::kPatience.count()));
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "select count(*) from T_DeletedFile", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close_v2(db);
        return n;
    }
    // Runs SQL on deletedFiles.db through a connection of its own, waiting while the service's
    // connection holds the database (it writes when it will, and longer on a loaded machine).
    void Sql(const std::string& strSql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((m_strUserDir + "/deletedFiles.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        sqlite3_busy_timeout(db, static_cast<int>(testwait::kPatience.count()));
        EXPECT_EQ(sqlite3_exec(db, strSql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << strSql;
        sqlite3_close_v2(db);
    }
    // The table takes no row until AllowWrites.
    void RefuseWrites() {
        Sql("create trigger T_Refuse before insert on T_DeletedFile begin select raise(abort, 'full'); end");
    }
    void AllowWrites() { Sql("drop trigger T_Refuse"); }
    static constexpr const char* kRefusedLine =
        "DB API sqlite3_step(pStmt) result failed; Error code: 19 , Error Msg: constraint failed";

    // "<method> <path> <store>" of every deletion request, oldest first.
    static std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const auto& r : peer().Requests("/api/(DeleteFiles|RemoveFiles)"))
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                          PeerServer::HeaderOf(r, "X-PFS-StoreId"));
        return out;
    }
    bool InRecycleBin(const std::string& strStore, const std::string& strId) {
        json st = peer().State();
        return st["recycle"][strStore].contains(strId);
    }
    bool OnServerTree(const std::string& strStore, const std::string& strId) {
        return peer().State()["nodes"][strStore].contains(strId);
    }

    std::string m_strOther;
};

// A damaged deletedFiles.db keeps the deletions SQLite still reads (before, it was started empty and
// the files came back), and the person hears once of what could not be kept.
TEST_F(DeletedFilesTest, ADamagedTableKeepsTheDeletionsSQLiteStillReads) {
    std::vector<std::tuple<std::string, std::string, bool>> rows;
    for (int i = 0; i < 400; ++i) rows.emplace_back(m_strStore, "D" + std::string(60, 'e') + std::to_string(i), false);
    LeaveRows(rows);
    // Pages of the table and of its key index alike.
    testdb::LeaveKilledWithPageOverwritten(m_strUserDir + "/deletedFiles.db", 6, 4);
    pbase::TakeDbTroubles();
    {
        CUpload later;
        later.Open(boost::filesystem::path(m_strUserDir) / "deletedFiles.db");
        EXPECT_TRUE(later.WasStartedAnew());
        later.Exit();
    }
    EXPECT_GT(Rows(), 300);
    EXPECT_LT(Rows(), 400);
    const std::vector<std::string> troubles = pbase::TakeDbTroubles();
    ASSERT_EQ(troubles.size(), 1u);
    EXPECT_NE(troubles[0].find("deletedFiles.db was damaged"), std::string::npos) << troubles[0];
}

TEST_F(DeletedFilesTest, RowsAreSentOnceStoreByStoreAndThenLeaveTheTable) {
    ASSERT_LT(m_strStore, m_strOther);
    const std::string a1 = Node(m_strStore, "a1");
    const std::string a2 = Node(m_strStore, "a2");
    const std::string b1 = Node(m_strOther, "b1");
    LeaveRows({{m_strOther, b1, false}, {m_strStore, a1, false}, {m_strStore, a2, true}});
    ASSERT_EQ(Rows(), 3);

    StartUpload();
    ASSERT_TRUE(WaitFor([&] { return Rows() == 0; }));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"DELETE /api/DeleteFiles " + m_strStore,
                                                "DELETE /api/RemoveFiles " + m_strStore,
                                                "DELETE /api/DeleteFiles " + m_strOther}));
    EXPECT_TRUE(InRecycleBin(m_strStore, a1));
    EXPECT_FALSE(InRecycleBin(m_strStore, a2));
    EXPECT_FALSE(OnServerTree(m_strStore, a2));
    EXPECT_TRUE(InRecycleBin(m_strOther, b1));
    // The nodes left the client's stores as well.
    EXPECT_FALSE(Meta()->IsExist(a1));
    EXPECT_FALSE(Meta()->IsExist(a2));
    EXPECT_FALSE(Meta(m_strOther)->IsExist(b1));

    // The next start has nothing to send.
    StopUpload();
    peer().ClearRequests();
    StartUpload();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(DeletedFilesTest, RefusedDeletionsStayAndAreSentAgainLater) {
    const std::string kept = Node(m_strStore, "locked");
    const std::string there = Node(m_strOther, "there");
    LeaveRows({{m_strStore, kept, false},
               {m_strOther, there, false},
               {m_strOther, "0123456789ABCDEF0123456789ABCDEF", false}});
    peer().Fail("/api/DeleteFiles", "json", {{"status", 403}, {"code", "PermissionDenied"}, {"times", 1}});
    StartUpload();
    // The refused one stays in the table; the other store's list had a node the server no longer
    // has: each was sent alone, and both left the table.
    ASSERT_TRUE(WaitFor([&] { return Rows() == 1 && InRecycleBin(m_strOther, there); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Rows(), 1);
    EXPECT_TRUE(OnServerTree(m_strStore, kept));
    // Once the retry time has come it goes again, and this time the server takes it.
    m_clock.Advance(61);
    ASSERT_TRUE(WaitFor([&] { return Rows() == 0; }));
    EXPECT_TRUE(InRecycleBin(m_strStore, kept));
}

TEST_F(DeletedFilesTest, DeletionsMadeOfflineWaitInTheTable) {
    const std::string id = Node(m_strStore, "later");
    m_bOnline = false;
    StartUpload();
    m_upload->AddDeletedFile(m_strStore, id, true, false);
    ASSERT_TRUE(WaitFor([&] { return Rows() == 1; }));
    EXPECT_TRUE(Sent().empty());
    m_bOnline = true;
    ASSERT_TRUE(WaitFor([&] { return Rows() == 0; }));
    EXPECT_FALSE(OnServerTree(m_strStore, id));
    EXPECT_EQ(Sent(), std::vector<std::string>{"DELETE /api/RemoveFiles " + m_strStore});
}

// A deletion the table did not take is not lost: the next save writes it, and a server that is
// back gets it from memory.
TEST_F(DeletedFilesTest, DeletionsTheTableRefusedStayPending) {
    const std::string first = Node(m_strStore, "first");
    const std::string second = Node(m_strStore, "second");
    m_bOnline = false;
    StartUpload();
    RefuseWrites();
    LogCapture log;
    m_upload->AddDeletedFile(m_strStore, first, false, false);
    ASSERT_TRUE(WaitFor([&] { return log.Count(kRefusedLine, google::GLOG_ERROR) >= 2; }));
    EXPECT_EQ(Rows(), 0);
    AllowWrites();
    ASSERT_TRUE(WaitFor([&] { return Rows() == 1; }));
    m_bOnline = true;
    ASSERT_TRUE(WaitFor([&] { return Rows() == 0 && InRecycleBin(m_strStore, first); }));

    // The table refuses for good: sent all the same once the server is back.
    m_bOnline = false;
    RefuseWrites();
    const int nBefore = log.Count(kRefusedLine, google::GLOG_ERROR);
    m_upload->AddDeletedFile(m_strStore, second, false, false);
    ASSERT_TRUE(WaitFor([&] { return log.Count(kRefusedLine, google::GLOG_ERROR) > nBefore; }));
    m_bOnline = true;
    ASSERT_TRUE(WaitFor([&] { return InRecycleBin(m_strStore, second); }));
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"DELETE /api/DeleteFiles " + m_strStore,
                                                "DELETE /api/DeleteFiles " + m_strStore}));
}

TEST_F(DeletedFilesTest, ExitKeepsWhatTheTableRefusedForTheNextSave) {
    CUpload upload;
    upload.Open(boost::filesystem::path(m_strUserDir) / "deletedFiles.db");
    RefuseWrites();
    upload.AddDeletedFile(m_strStore, "A", false, false);
    upload.AddDeletedFile(m_strOther, "B", true, true);
    {
        LogCapture log;
        upload.Exit();
        EXPECT_EQ(log.Count(kRefusedLine, google::GLOG_ERROR), 2);
    }
    EXPECT_EQ(Rows(), 0);
    AllowWrites();
    upload.Exit();
    EXPECT_EQ(Rows(), 2);
    // Written now, so a third save writes nothing more.
    LogCapture log;
    upload.Exit();
    EXPECT_EQ(log.CountAtLeast(google::GLOG_ERROR), 0);
    EXPECT_EQ(Rows(), 2);
}

}  // namespace
}  // namespace uploadtest
