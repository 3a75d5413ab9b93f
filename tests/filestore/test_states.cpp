// Sync, share and attribute states, object ids, times and statistics.
#include "FileStoreFixture.h"

#include "base/Adapter/TimeEx_Win.h"

using namespace fstest;

namespace {
// A digest written as 32 hex digits, that is 16 bytes in the binary column.
const std::string kObject = "0123456789ABCDEF0123456789ABCDEF";

// Builds a file in the root whose name equals its id. The size matters as much as the object: rows
// of size 0 are treated apart by the setters and lists tested below.
pbase::CPFileInfo FileWithObject(const std::string& id, const std::string& object, int64_t size) {
    auto node = Node(id, kRoot, id);
    node.llSize = size;
    node.strFileObject = object;
    return node;
}
}  // namespace

TEST_F(StoreTest, StateSettersAndTheChangeTime) {
    ASSERT_TRUE(m_store->InsertFileMetaList({FileWithObject("A", kObject, 5), FileWithObject("B", kObject, 6),
                                             FileWithObject("C", "", 0), Dir("D", kRoot, "d")}));
    // Taken before the change: the rows start with a change time of 100, so a value not below this
    // one shows that the setter stamped the current time.
    int32_t before = pbase::SCTimeEx::instance()->GetUTC();
    // A and B share one object, so a single call has to change both rows.
    ASSERT_TRUE(m_store->SetSyncStatusByObject(kObject, 1));
    for (const char* id : {"A", "B"}) {
        auto info = m_store->GetFileInfo(id);
        EXPECT_EQ(info.syncStatus, 1);
        EXPECT_GE(info.nChTime, before);
    }
    ASSERT_TRUE(m_store->SetShareStatus("A", 2));
    // Adding keeps what is there: 2 and then 1 gives 3, where a plain set would leave 1.
    ASSERT_TRUE(m_store->AddShareStatus("A", 1));
    int32_t share = 0;
    ASSERT_TRUE(m_store->GetShareStatus("A", share));
    EXPECT_EQ(share, 3);
    ASSERT_TRUE(m_store->SetAttr("C", 0x21));
    int32_t attr = 0;
    ASSERT_TRUE(m_store->GetAttr("C", attr));
    EXPECT_EQ(attr, 0x21);
    // Setting the attributes does not touch the change time, unlike the change of sync state
    // above.
    EXPECT_EQ(m_store->GetFileInfo("C").nChTime, 100);

    std::vector<pbase::CPFileInfo> waiting;
    m_store->ListWaitDownloadFiles(waiting);
    EXPECT_TRUE(waiting.empty());  // A and B are synced, C is empty, D a directory
    // State 4 is the one waiting for its download. B stays in state 1, so A alone is listed.
    ASSERT_TRUE(m_store->SetSyncStatus("A", 4));
    m_store->ListWaitDownloadFiles(waiting);
    EXPECT_EQ(Ids(waiting), std::vector<std::string>{"A"});
}

TEST_F(StoreTest, ObjectsAndTimes) {
    ASSERT_TRUE(m_store->InsertFileMetaList({FileWithObject("A", kObject, 5), FileWithObject("C", "", 0)}));
    // Maps an id to its object and the offset within it. C is in the map too, to show that its
    // size keeps it from being changed.
    ASSERT_TRUE(m_store->SetFileObjects({{"A", {"FEDCBA9876543210FEDCBA9876543210", 9}}, {"C", {kObject, 1}}}));
    EXPECT_EQ(m_store->GetFileInfo("A").strFileObject, "FEDCBA9876543210FEDCBA9876543210");
    EXPECT_EQ(m_store->GetFileInfo("A").nFileObjectOffset, 9);
    EXPECT_EQ(m_store->GetFileInfo("C").strFileObject, "");  // size 0 rows are left alone

    ASSERT_TRUE(m_store->SetThumbObject("A", kObject));
    EXPECT_EQ(m_store->GetFileInfo("A").strThumbObject, kObject);  // binary digest reads back as hex
    std::set<std::string> objects;
    m_store->ListObjectHexes(objects);
    // A's file object was replaced and C did not take this one, so the digest can come from A's
    // thumbnail alone: the list covers both kinds of object.
    EXPECT_EQ(objects.count(kObject), 1u);
    ASSERT_TRUE(m_store->ClearThumbObject("A"));
    EXPECT_EQ(m_store->GetFileInfo("A").strThumbObject, "");

    LogCapture log;
    // Four zeros would change nothing, and this is refused with a logged error instead of passing
    // as success.
    EXPECT_FALSE(m_store->UpdateFileTimes("A", 0, 0, 0, 0));
    EXPECT_TRUE(log.Has("Input all file time parameter is 0, No update required!", google::GLOG_ERROR));
    // A zero among other values means "leave as it is": creation becomes 5 and change 7, while the
    // access time stays at 100.
    ASSERT_TRUE(m_store->UpdateFileTimes("A", 5, 0, 0, 7));
    auto a = m_store->GetFileInfo("A");
    EXPECT_EQ(a.nCTime, 5);
    EXPECT_EQ(a.nATime, 100);
    EXPECT_EQ(a.nChTime, 7);
    ASSERT_TRUE(m_store->UpdateATime("A", 11));
    ASSERT_TRUE(m_store->UpdateMTime("A", 12));
    ASSERT_TRUE(m_store->UpdateATimes({{"C", 13}}));
    EXPECT_EQ(m_store->GetFileInfo("A").nATime, 11);
    EXPECT_EQ(m_store->GetFileInfo("A").nMTime, 12);
    EXPECT_EQ(m_store->GetFileInfo("C").nATime, 13);
}

TEST_F(StoreTest, StatisticsAndOldest) {
    // The times of the two files are set against each other: "late" has the later modification
    // time but the earlier change and creation times. A query that reads the wrong column gives a
    // different answer.
    auto late = Node("L", kRoot, "late");
    late.nMTime = 500;
    late.nChTime = 200;
    late.nCTime = 300;
    late.strCUserId = "7";
    auto early = Node("E", kRoot, "early");
    early.nMTime = 150;
    early.nChTime = 900;
    early.nCTime = 301;
    early.strCUserId = "8";
    ASSERT_TRUE(m_store->InsertFileMetaList({late, early, Dir("D", kRoot, "d")}));

    std::vector<pbase::CPFileInfo> oldest;
    m_store->ListOldest(oldest, 2);
    // Ordered by modification time: D, then E at 150; L at 500 falls outside the limit of 2. By
    // change or creation time L would come before E.
    EXPECT_EQ(Ids(oldest), (std::vector<std::string>{"D", "E"}));
    oldest.clear();
    // A limit of 0 gives no rows; it does not mean "no limit".
    m_store->ListOldest(oldest, 0);
    EXPECT_TRUE(oldest.empty());

    // The greatest value over both modification and change times: E's change time of 900 beats L's
    // modification time of 500. A parent without children gives 0.
    EXPECT_EQ(m_store->GetChildrenMaxTimes(kRoot), 900);
    EXPECT_EQ(m_store->GetChildrenMaxTimes("none"), 0);
    // The bound itself is not counted: L was created at exactly 300, E at 301.
    EXPECT_EQ(m_store->CountCreatedSince(300), 1);
    std::vector<pbase::CPFileInfo> others;
    // The user is passed as a number although the creator is stored as text; L, created by "7",
    // drops out.
    m_store->ListCreatedByOthers(others, 0, 7);
    EXPECT_EQ(Ids(others), std::vector<std::string>{"E"});

    pbase::FileStoreStat stat;
    ASSERT_TRUE(m_store->GetTotalStat(stat, true));
    EXPECT_EQ(stat.nFileCount, 2);
    EXPECT_EQ(stat.nDirCount, 1);
}
