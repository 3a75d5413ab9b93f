// Page marks of the pre-update hook: which pages, when written, and with which transaction.
#include "FileStoreFixture.h"

#include <algorithm>
#include <functional>

#include "base/Vendor/md5.h"

using namespace fstest;

namespace {
// Starts each test from three rows with known pages and cleared marks: sequence number 5000 lies
// on page 1, 5001 and 7000 on page 2. Page 0 has no row yet.
class TrackingTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Rows of pages 1 and 2 written as if from the server, then every flag cleared.
        m_store->StopModifyTracking();
        ASSERT_TRUE(m_store->InsertFileMetaList({Node("P5000", kRoot, "a", pbase::TYPE_FILE, 5000),
                                                 Node("P5001", kRoot, "b", pbase::TYPE_FILE, 5001),
                                                 Node("P7000", kRoot, "c", pbase::TYPE_FILE, 7000)}));
        m_store->StartModifyTracking();
        // The flags of the pages must be loaded before they are cleared. A page without a stored
        // key counts as modified, so each one is set to false explicitly.
        m_store->LoadPageModifyStatus(m_store->GetMaxPage());
        for (uint32_t page = 0; page <= 2; ++page) {
            m_store->SetPageModifyStatus(page, false);
        }
        m_store->SetModifyStatusAfterSync(false);
    }
    // The marks as the store holds them in memory. StoredFlags reads the same pages from the
    // database, and the tests compare both, since a mark in one place alone would be lost or
    // overlooked.
    std::vector<bool> Flags() {
        std::vector<bool> flags;
        for (uint32_t page = 0; page <= 2; ++page) {
            flags.push_back(m_store->GetPageModifyStatus(page));
        }
        return flags;
    }
    std::vector<std::string> StoredFlags() {
        std::vector<std::string> flags;
        for (uint32_t page = 0; page <= 2; ++page) {
            flags.push_back(m_store->ExtraInfo("PageLocalModifyStatus_" + std::to_string(page)));
        }
        return flags;
    }
};
}  // namespace

TEST(SequencePageTest, PageOfSequenceNumber) {
    // A page takes 5000 numbers and ends with a multiple of 5000; 0 has a page of its own. So
    // 16780000 / 5000 is exactly 3356 and the next number begins page 3357. For UINT32_MAX, adding
    // 4999 before dividing would overflow 32 bits.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},
                                                   {1, 1},
                                                   {4999, 1},
                                                   {5000, 1},
                                                   {5001, 2},
                                                   {10000, 2},
                                                   {10001, 3},
                                                   // Past 2^24 a float drops the low bit: the first number of a page.
                                                   {16780000, 3356},
                                                   {16780001, 3357},
                                                   {UINT32_MAX, 858994}};
    for (const auto& c : cases) {
        EXPECT_EQ(pbase::SequencePage(c.first), c.second) << c.first;
    }
}

TEST_F(TrackingTest, MarksFollowInsertsAndDeletes) {
    // The highest number is 7000, which lies on page 2.
    EXPECT_EQ(m_store->GetMaxPage(), 2u);
    // The cases run one after another on the same store, so their order counts: a row deleted by
    // one is gone for the next, and P7000 has to last until the final case.
    struct Case {
        const char* what;
        std::function<bool(TestStore&)> op;
        // Expected marks of pages 0, 1 and 2. An insert marks page 0 whatever number the row
        // carries: 6000 would lie on page 2. A delete marks the page of the row removed. A replace
        // is both, so 7000 marks pages 0 and 2.
        std::vector<bool> flags;
    } cases[] = {
        {"insert of a new row",
         [](TestStore& s) { return s.InsertFileMeta(Node("NEW", kRoot, "n", 1, 6000)); },
         {true, false, false}},
        {"delete of sequence 5000", [](TestStore& s) { return s.DeleteId("P5000"); }, {false, true, false}},
        {"delete of sequence 5001", [](TestStore& s) { return s.DeleteIds({"P5001"}); }, {false, false, true}},
        {"update of a column", [](TestStore& s) { return s.SetSyncStatus("P7000", 2); }, {false, false, false}},
        {"insert or replace of sequence 7000",
         [](TestStore& s) { return s.InsertFileMeta(Node("P7000", kRoot, "c2", 1, 7000)); },
         {true, false, true}},
    };
    for (const Case& c : cases) {
        // Cleared before each case, so the marks found afterwards come from this operation alone.
        for (uint32_t page = 0; page <= 2; ++page) {
            m_store->SetPageModifyStatus(page, false);
        }
        m_store->SetModifyStatusAfterSync(false);
        ASSERT_TRUE(c.op(*m_store)) << c.what;
        EXPECT_EQ(Flags(), c.flags) << c.what;
        // Written to the database as well, not only to memory.
        std::vector<std::string> stored;
        for (bool flag : c.flags) {
            stored.push_back(flag ? "true" : "false");
        }
        EXPECT_EQ(StoredFlags(), stored) << c.what;
        // The flag for changes since the last sync goes with the page marks. An update of a column
        // sets no page, so it must leave this flag false too.
        bool anyMark = std::find(c.flags.begin(), c.flags.end(), true) != c.flags.end();
        EXPECT_EQ(m_store->ExtraInfo("ModifyStatusAfterSycn"), anyMark ? "true" : "false") << c.what;
    }
}

TEST_F(TrackingTest, NothingIsMarkedWithTrackingOffOrOnOtherTables) {
    m_store->StopModifyTracking();
    ASSERT_TRUE(m_store->DeleteId("P5000"));
    ASSERT_TRUE(m_store->InsertFileMeta(Node("NEW", kRoot, "n")));
    m_store->StartModifyTracking();
    // Tracking is on again here, but the write goes to ExtraInfo and not to FileStore, so it marks
    // nothing.
    m_store->SetExtraInfo("other", "1");
    EXPECT_EQ(Flags(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(m_store->GetModifyStatusAfterSync());
}

TEST_F(TrackingTest, MarksShareTheWritersTransaction) {
    // A batch whose commit fails is rolled back together with the marks it made.
    sqlite3_commit_hook(
        m_store->Db(), [](void*) { return 1; }, nullptr);
    // A commit hook that returns non-zero makes SQLite turn the commit into a rollback. The two
    // inserts had marked page 0 by then, and the mark must vanish from memory as well as from the
    // database.
    EXPECT_FALSE(m_store->InsertFileMetaList({Node("OK", kRoot, "ok"), Node("OK2", kRoot, "ok2")}));
    // Taken out again at once, or the later commits of this test would fail too.
    sqlite3_commit_hook(m_store->Db(), nullptr, nullptr);
    EXPECT_EQ(m_store->RowCount(), 3);
    EXPECT_EQ(Flags(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(StoredFlags(), (std::vector<std::string>{"false", "false", "false"}));
    EXPECT_NE(m_store->ExtraInfo("ModifyStatusAfterSycn"), "true");
    EXPECT_FALSE(m_store->GetModifyStatusAfterSync());

    // A committed delete of a whole subtree marks its pages, and they survive a reopen.
    ASSERT_TRUE(m_store->DeleteList({"P5001"}));
    Reopen();
    EXPECT_EQ(m_store->ExtraInfo("PageLocalModifyStatus_2"), "true");
    // P5001 was the first number of page 2; page 1 was not touched and stays unmarked.
    EXPECT_TRUE(m_store->GetPageModifyStatus(2));
    EXPECT_FALSE(m_store->GetPageModifyStatus(1));
}

TEST_F(TrackingTest, WritesOutsideTheStoresOwnPathsMarkTheirPagesInTheirOwnStatement) {
    // The inherited delete helper and a subclass's own statement: no tracked writer runs them.
    struct Case {
        const char* what;
        // Returns nothing because ASSERT macros leave the function they stand in with a plain
        // return. A failure inside ends the operation, not the test.
        std::function<void(TestStore&)> op;
        std::vector<bool> flags;
    } cases[] = {
        {"inherited delete helper",
         [](TestStore& s) { s.DeleteByText("FileStore", "C_Id", "P5000"); },
         {false, true, false}},
        {"a subclass's own insert",
         [](TestStore& s) {
             // Sequence number 9 would lie on page 1, yet page 0 is marked, as for inserts made by
             // the store itself.
             ASSERT_EQ(SQLITE_OK, s.ExecSql("insert into FileStore(C_Id, C_PId, N_SequenceId) values('X', 'P', 9)"));
         },
         {true, false, false}},
        {"a subclass's own delete",
         [](TestStore& s) { ASSERT_EQ(SQLITE_OK, s.ExecSql("delete from FileStore where C_Id = 'P7000'")); },
         {false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t page = 0; page <= 2; ++page) {
            m_store->SetPageModifyStatus(page, false);
        }
        m_store->SetModifyStatusAfterSync(false);
        c.op(*m_store);
        // In the database with the row itself, before anything else runs.
        std::vector<std::string> stored;
        for (bool flag : c.flags) {
            stored.push_back(flag ? "true" : "false");
        }
        // The database is read first, before the store is asked for its flags: the mark must have
        // been written by the statement itself and not by a later call that catches up.
        EXPECT_EQ(StoredFlags(), stored);
        EXPECT_EQ(m_store->ExtraInfo("ModifyStatusAfterSycn"), "true");
        // The marks made by SQL must also have reached the flags in memory, or the store would
        // take the page as unchanged.
        EXPECT_EQ(Flags(), c.flags);
        EXPECT_TRUE(m_store->GetModifyStatusAfterSync());
    }
}

TEST_F(TrackingTest, MarksOfEveryWriteInsideAStoreTransactionCommitWithIt) {
    // Three ways of writing in one transaction, each for a different page: the inherited helper
    // deletes on page 1, the raw statement on page 2, and the tracked insert marks page 0. One
    // lost mark would show as a false.
    ASSERT_TRUE(m_store->Begin());
    m_store->DeleteByText("FileStore", "C_Id", "P5000");
    ASSERT_EQ(SQLITE_OK, m_store->ExecSql("delete from FileStore where C_Id = 'P7000'"));
    ASSERT_TRUE(m_store->InsertFileMeta(Node("IN", kRoot, "in")));
    ASSERT_TRUE(m_store->Commit());
    EXPECT_EQ(StoredFlags(), (std::vector<std::string>{"true", "true", "true"}));
    EXPECT_EQ(m_store->ExtraInfo("ModifyStatusAfterSycn"), "true");
    // The triggers are back for writes outside the store's transactions.
    for (uint32_t page = 0; page <= 2; ++page) {
        m_store->SetPageModifyStatus(page, false);
    }
    m_store->DeleteByText("FileStore", "C_Id", "P5001");
    EXPECT_EQ(StoredFlags(), (std::vector<std::string>{"false", "false", "true"}));
}

TEST_F(TrackingTest, MarksSurviveAnotherTransactionsRollbackAndTheStoresClose) {
    // A mark of a committed untracked delete is not carried into the next transaction, so that
    // transaction's rollback leaves it...
    m_store->DeleteByText("FileStore", "C_Id", "P5001");
    // Page 2 is marked and committed at this point. The insert and the delete that follow mark
    // pages 0 and 1, and the rollback must take back those two and nothing else.
    ASSERT_TRUE(m_store->Begin());
    ASSERT_TRUE(m_store->InsertFileMeta(Node("T", kRoot, "t", pbase::TYPE_FILE, 5000)));
    ASSERT_TRUE(m_store->DeleteId("P5000"));
    ASSERT_TRUE(m_store->Rollback());
    EXPECT_EQ(Flags(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(StoredFlags(), (std::vector<std::string>{"false", "false", "true"}));
    // The row is back as well, so its unmarked page is in step with the data.
    EXPECT_TRUE(m_store->IsExist("P5000"));

    // ...and closing the store right after an untracked write loses nothing.
    m_store->DeleteByText("FileStore", "C_Id", "P5000");
    Reopen();
    // Page 1 was marked by the last delete, and page 2 still carries its mark from the start of
    // the test.
    EXPECT_EQ(Flags(), (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(m_store->GetModifyStatusAfterSync());
}

TEST_F(StoreTest, PageBookkeepingOnLoad) {
    // Keys of pages above the last one are dropped up to the first gap.
    for (uint32_t page : {5u, 6u, 8u}) {
        m_store->SetExtraInfo("PageLocalModifyStatus_" + std::to_string(page), "true");
    }
    // With 4 as the last page, keys are removed from 5 upwards until one is missing: 5 and 6 go, 7
    // does not exist, and so 8 is not reached.
    m_store->LoadPageModifyStatus(4);
    EXPECT_EQ(m_store->ExtraInfo("PageLocalModifyStatus_5"), "");
    EXPECT_EQ(m_store->ExtraInfo("PageLocalModifyStatus_6"), "");
    EXPECT_EQ(m_store->ExtraInfo("PageLocalModifyStatus_8"), "true");
    EXPECT_TRUE(m_store->GetPageModifyStatus(3));  // no key: modified
    LogCapture log;
    // An unknown page is logged and taken as modified, as is one without a key.
    EXPECT_TRUE(m_store->GetPageModifyStatus(77));
    EXPECT_TRUE(log.Has("Sequence page 77 not exist!", google::GLOG_ERROR));
    // The first call reports that the page was unknown but adds it all the same, which is why the
    // same call succeeds the second time.
    EXPECT_FALSE(m_store->SetPageModifyStatus(77, false));
    EXPECT_TRUE(m_store->SetPageModifyStatus(77, false));
}

TEST_F(StoreTest, PageHashAndRangeDelete) {
    m_store->StopModifyTracking();
    // Sequence numbers 1 and 5000 are the two ends of page 1, so both rows must go into one hash.
    auto a = Node("A", kRoot, "a", pbase::TYPE_FILE, 1, 1);
    a.llSize = 100;
    a.strFileObject = "0123456789ABCDEF0123456789ABCDEF";
    a.nMTime = 7;
    a.nChTime = 3;
    auto b = Node("B", kRoot, "b", pbase::TYPE_FILE, 5000, 2);
    b.llSize = 200;
    b.strFileObject = a.strFileObject;
    b.nMTime = 5;
    b.nChTime = 6;
    ASSERT_TRUE(m_store->InsertFileMetaList({a, b, Node("Z", kRoot, "z", 1, 0, 4), Node("W", kRoot, "w", 1, 0, 2)}));
    // The digest is taken over values joined without separators: 2 for the two rows, 7 for the
    // later modification time, 300 for the sizes 100 + 200.
    EXPECT_EQ(m_store->GetPageHash(1), pbase::GetStringMd5("27300"));
    EXPECT_EQ(m_store->GetPageHash(3), "");
    // One hash for page 1 and one for page 0, where Z and W lie. A page without rows has no entry,
    // and asking for its hash gives an empty string.
    EXPECT_EQ(m_store->ListPageHashes().size(), 2u);
    // Z and W both have sequence number 0 and differ in state: Z in state 4 is deleted, W in state
    // 2 still waits for its upload and must stay.
    ASSERT_TRUE(m_store->DeleteSyncedInRange(0));
    EXPECT_FALSE(m_store->IsExist("Z"));
    EXPECT_TRUE(m_store->IsExist("W"));
}
