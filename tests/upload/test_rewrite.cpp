// A file written again, or queued again, while its upload runs: the server ends with the newest
// content, and no queued task of the file is lost on the way.
#include "UploadFixture.h"

namespace uploadtest {
namespace {

class RewriteTest : public UploadTest {
protected:
    // Records committed for the id, over every /BatchFileMeta request.
    static int Commits(const std::string& strId) {
        int n = 0;
        for (const auto& b : Batches())
            for (const auto& r : b) n += r["id"] == strId ? 1 : 0;
        return n;
    }
};

// The first upload's block is slow; meanwhile the file is written again and that version is
// uploaded by another worker. The slow upload finishing last must not put the old bytes back.
TEST_F(RewriteTest, AnOlderUploadNeverLandsAfterANewerOne) {
    struct Case {
        const char* name;
        size_t nNewSize;
    };
    const Case cases[] = {{"rewritten large", 3 * kMiB}, {"rewritten small", 5000}, {"emptied", 0}};
    StartUpload(3);
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string v1 = Bytes(2 * kMiB, seed++);
        const std::string v2 = Bytes(c.nNewSize, seed++);
        peer().Fail("/oss/" + Md5(v1), "delay", {{"method", "PUT"}, {"delay_ms", 1000}, {"times", 1}});
        CPFileInfo first = WriteFile(std::string("doc-") + c.name, v1);
        ASSERT_TRUE(WaitFor([&] { return !peer().Requests("/oss/" + Md5(v1), "HEAD").empty(); }));
        CPFileInfo second = Rewrite(first, v2);
        // Quiet periods pass for the small and the empty version.
        ASSERT_TRUE(WaitFor([&] {
            if (!m_upload->IsBusy() && Status(first.strID) == 1 && Commits(first.strID) >= 1 &&
                !peer().Requests("/oss/" + Md5(v1), "PUT").empty())
                return true;
            m_clock.Advance(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        }));
        // Every task of the file has left the queue: the slow upload has ended too.
        EXPECT_TRUE(OnServer(second, v2));
        EXPECT_EQ(Status(first.strID), 1);
    }
}

// A task queued again while the file's upload runs (a rename of a file the server does not know
// yet queues it again) is not finished by that upload's commit: it runs and commits too. So it does
// when it was kept back while a change of the file might still land and the upload still runs when
// that ends: the hold delays the task, it does not drop it.
TEST_F(RewriteTest, ATaskQueuedWhileTheFileUploadsIsNotDropped) {
    LogCapture log;
    struct Case {
        const char* name;
        bool bHeld;
    };
    const Case cases[] = {{"queued", false}, {"held", true}};
    uint32_t seed = 42;
    int nPuts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartUpload(1);
        const std::string bytes = Bytes(2 * kMiB, seed++);
        peer().Fail("/oss/" + Md5(bytes), "delay", {{"method", "PUT"}, {"gate", c.name}, {"times", 1}});
        CPFileInfo file = WriteFile(std::string("before-") + c.name, bytes);
        ASSERT_TRUE(WaitStatus(file.strID, 3));
        std::shared_ptr<LandingHold> pHold = c.bHeld ? m_upload->HoldWhileLanding(file.strStoreId, file.strID) : nullptr;
        CPFileInfo renamed = Meta()->GetFileInfo(file.strID);
        renamed.strName = std::string("after-") + c.name;
        ASSERT_TRUE(Meta()->SaveFileInfo(renamed));
        m_upload->AddTask(renamed, false);
        if (pHold) {
            ASSERT_TRUE(log.WaitHas("(" + file.strID + ") waits for the change of it"));
            pHold.reset();
        }
        peer().Control("POST", "gate", {{"name", c.name}});
        ASSERT_TRUE(WaitFor([&] { return Commits(file.strID) == 2 && !m_upload->IsBusy(); }));
        EXPECT_EQ(Status(file.strID), 1);
        EXPECT_EQ(ServerFile(file.strID)["name"], renamed.strName);
        EXPECT_TRUE(OnServer(file, bytes));
        // Its blocks were put once: the second run found them on the server.
        EXPECT_EQ(PutCount(), ++nPuts);
        StopUpload();
    }
}

// The drive records a file at its close and queues it only at its last release; a kill in between
// leaves the record waiting for the next start. A close that lands while the commit of the file's
// previous version is on its way must stay waiting: marked as on the server by that commit's
// answer, the newer bytes would never be sent.
TEST_F(RewriteTest, AVersionClosedWhileTheLastOneIsCommittedGoesUpAtTheNextStart) {
    struct Case {
        const char* name;
        size_t nOldSize;
        size_t nNewSize;
    };
    const Case cases[] = {{"merged", 5000, 7000}, {"own blocks", 2 * kMiB, 3 * kMiB}, {"was empty", 0, 4000}};
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartUpload(1);
        const std::string v1 = Bytes(c.nOldSize, seed++);
        const std::string v2 = Bytes(c.nNewSize, seed++);
        // The server takes the commit at once and answers late.
        peer().Fail("/api/BatchFileMeta", "delay",
                    {{"method", "POST"}, {"delay_ms", 1500}, {"after", true}, {"times", 1}});
        CPFileInfo first = WriteFile(std::string("doc-") + c.name, v1);
        ASSERT_TRUE(WaitFor([&] {
            if (Commits(first.strID) >= 1) return true;
            m_clock.Advance(5);  // quiet periods pass for the merged block and the empty file
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        }));
        // Closed while the answer is on its way; its release never comes (the service is killed).
        CPFileInfo second = Rewrite(first, v2, false);
        // The stop waits for the commit's answer.
        StopUpload();
        EXPECT_EQ(Status(first.strID), 2) << "the newer bytes are taken for the server's";

        StartUpload(1);
        EXPECT_TRUE(WaitFor([&] {
            if (!m_upload->IsBusy() && Status(first.strID) == 1) return true;
            m_clock.Advance(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        }));
        EXPECT_TRUE(OnServer(second, v2));
        StopUpload();
    }
}

}  // namespace
}  // namespace uploadtest
