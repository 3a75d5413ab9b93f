// The scheduler's rounds: folders before their children, folders whose parents loop never, at most
// 50 tasks a round, folders committed at once per store.
#include "UploadFixture.h"

namespace uploadtest {
namespace {

class SchedulerTest : public UploadTest {
protected:
    // Ids of each /BatchFileMeta request, in order.
    static std::vector<std::vector<std::string>> CommittedIds() {
        std::vector<std::vector<std::string>> out;
        for (const auto& b : Batches()) {
            out.emplace_back();
            for (const auto& r : b) out.back().push_back(r["id"]);
        }
        return out;
    }
};

TEST_F(SchedulerTest, FoldersGoBeforeTheirChildrenAndLoopsNever) {
    StartUpload();
    // Queued while offline, so that one round takes them all.
    m_bOnline = false;
    CPFileInfo d = MakeDir("d", kRoot, false);
    CPFileInfo e = MakeDir("e", d.strID, false);
    CPFileInfo y = MakeDir("y", kRoot, false);
    CPFileInfo a = WriteFile("a", Bytes(2 * kMiB, 1), d.strID, false);
    CPFileInfo p = MakeDir("p", kRoot, false);
    CPFileInfo q = MakeDir("q", p.strID, false);
    p.strParentID = q.strID;  // p and q are each other's parent
    ASSERT_TRUE(Meta()->SaveFileInfo(p));
    CPFileInfo inLoop = WriteFile("f", Bytes(2 * kMiB, 2), p.strID, false);
    m_upload->AddTasks({a, e, d, y, p, q, inLoop});
    m_bOnline = true;

    ASSERT_TRUE(WaitFor([&] { return Status(a.strID) == 1 && Status(inLoop.strID) == 6; }));
    auto batches = CommittedIds();
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[0], (std::vector<std::string>{d.strID, y.strID, e.strID}));
    for (const auto& b : batches)
        for (const auto& id : b) EXPECT_TRUE(id != p.strID && id != q.strID);
    EXPECT_EQ(Status(p.strID), 2);
    EXPECT_EQ(Status(q.strID), 2);
    EXPECT_EQ(Status(d.strID), 4);
    EXPECT_EQ(Status(e.strID), 4);
}

TEST_F(SchedulerTest, ARoundTakesFiftyTasks) {
    StartUpload();
    m_bOnline = false;
    std::vector<CPFileInfo> dirs;
    for (int i = 0; i < 51; ++i) dirs.push_back(MakeDir("dir" + std::to_string(i), kRoot, false));
    m_upload->AddTasks(dirs);
    m_bOnline = true;
    ASSERT_TRUE(WaitFor([&] { return Status(dirs.back().strID) == 4; }));
    auto batches = CommittedIds();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 50u);
    EXPECT_EQ(batches[1], std::vector<std::string>{dirs.back().strID});
}

}  // namespace
}  // namespace uploadtest
