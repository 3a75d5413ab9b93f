// Deletes by sync state, path limits, and node paths rebuilt from path-id links.
#include "FileStoreFixture.h"

#include "base/Common/Err.h"

using namespace fstest;

TEST_F(StoreTest, DeletesByStateKeepPendingWork) {
    // One child for each of the states 1 to 7, all directories, so that what is kept depends on
    // the state alone.
    std::vector<pbase::CPFileInfo> nodes = {Dir("D", kRoot, "d")};
    for (int status = 1; status <= 7; ++status) {
        nodes.push_back(
            Node("C" + std::to_string(status), "D", "c" + std::to_string(status), pbase::TYPE_DIR, 0, status));
    }
    nodes.push_back(Node("G", "C1", "grandchild"));
    ASSERT_TRUE(m_store->InsertFileMetaList(nodes));
    ASSERT_TRUE(m_store->DeleteChildrenKeepPending("D"));
    for (int status = 1; status <= 7; ++status) {
        // States 2, 3 and 6 are kept; children in states 1, 4, 5 and 7 go.
        bool pending = status == 2 || status == 3 || status == 6;
        EXPECT_EQ(m_store->IsExist("C" + std::to_string(status)), pending) << status;
    }
    // C1, the parent of G, was in state 1 and is gone, so G now outlives it.
    EXPECT_TRUE(m_store->IsExist("G"));  // direct children only

    ASSERT_TRUE(m_store->DeleteSyncedAndWaitDownload());  // D and G are in state 4
    // Five rows were left: D, G, C2, C3 and C6. Taking D and G away leaves the three pending ones.
    EXPECT_EQ(m_store->RowCount(), 3);
    // An empty list of ids counts as success.
    ASSERT_TRUE(m_store->DeleteIdsInTransaction({}));
    ASSERT_TRUE(m_store->DeleteAll());
    EXPECT_TRUE(m_store->IsEmpty());
}

TEST_F(StoreTest, PathLengthLimitCountsUtf16Units) {
    ASSERT_TRUE(m_store->InsertFileMetaList({Dir("D", kRoot, "Docs")}));
    // "\Docs\" is 6 units: a name of 254 units reaches exactly 260.
    EXPECT_FALSE(m_store->IsPathTooLong(std::string(254, 'a'), "D"));
    // One unit more gives 6 + 255 = 261, which is over the limit; 260 itself is still allowed.
    EXPECT_TRUE(m_store->IsPathTooLong(std::string(255, 'a'), "D"));
    std::string twoByte;
    for (int i = 0; i < 254; ++i) {
        twoByte += "\xC3\xA9";  // one unit each
    }
    // The name takes 508 bytes but 254 units, so a count of bytes would refuse it.
    EXPECT_FALSE(m_store->IsPathTooLong(twoByte, "D"));
    // Without a known parent there is no path to measure, which is reported by an exception and
    // not by either answer.
    EXPECT_THROW(m_store->IsPathTooLong("x", "GONE"), pbase::Err);
}

TEST_F(StoreTest, NodePathsRebuiltFromPathIdLinks) {
    // X's path id is P, P's path id is the root id.
    auto p = Dir("P", kRoot, "p");
    p.strPathId = kRoot;
    auto x = Dir("X", "P", "x");
    x.strPathId = "P";
    auto rootFile = Node("RF", kRoot, "rootfile");
    rootFile.strNPath = "/keep/";
    ASSERT_TRUE(m_store->InsertFileMetaList({p, x, rootFile}));

    // The caller owns this statement: it serves both GetNPath calls and has to be finalized here,
    // not by the store.
    sqlite3_stmt* parent = m_store->PrepareGetPathId();
    // The path is put together from ids, not from names: the names are the lower case "p" and "x".
    // The walk goes from X to P and stops at the root.
    EXPECT_EQ(m_store->GetNPath("X", parent), "/P/X");
    // A node whose path id is itself never reaches the root: a loop.
    ASSERT_TRUE(m_store->InsertFileMeta(Dir("L", kRoot, "loop")));
    try {
        m_store->GetNPath("L", parent);
        FAIL();
    } catch (const pbase::Err& e) {
        EXPECT_EQ(e.code, "Err_File_NPath");
        EXPECT_EQ(e.message, "loop NPath error, Too long NPath, Is loop path?");
    }
    sqlite3_finalize(parent);

    // L and its loop are still in the table, and the recomputation must get through without
    // letting the exception out.
    m_store->RecomputeAllNodePaths();
    EXPECT_EQ(m_store->GetFileInfo("X").strNPath, "/P/X");
    // A file directly in the root keeps the path it was stored with.
    EXPECT_EQ(m_store->GetFileInfo("RF").strNPath, "/keep/");
}

TEST_F(StoreTest, ExistenceAndSubtreeTimes) {
    auto f = Node("F", "D", "f");
    f.nMTime = 900;
    ASSERT_TRUE(m_store->InsertFileMetaList({Dir("D", kRoot, "d"), f}));
    EXPECT_TRUE(m_store->IsExistPrepared("F"));
    EXPECT_FALSE(m_store->IsExistPrepared("G"));
    int32_t time = 0;
    ASSERT_TRUE(m_store->GetSubtreeMaxMTime(m_store->GetFileInfo("D"), time));
    EXPECT_EQ(time, 900);
    std::vector<pbase::CPFileInfo> changed;
    // F, changed at 900, is past the bound of 500; D itself is not listed.
    m_store->ListChangedSince(m_store->GetFileInfo("D"), 500, changed);
    EXPECT_EQ(Ids(changed), std::vector<std::string>{"F"});
}
