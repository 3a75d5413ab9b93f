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
// yet queues it again; so does a hold that kept it back while a change of the file might still land,
// when the hold ends) is not dropped, and it sends nothing twice: the upload's commit carries the
// record as it stands when the commit is built, so a task that finds its record on the server as it
// stands ends without a commit (the server keeps one version of one write). What that commit did
// not carry still goes: bytes written while it was on its way by a commit of their own, times set
// meanwhile that the server refuses to set by a commit too. A free worker does not run the task
// beside the upload, which would put the blocks and commit the file a second time.
TEST_F(RewriteTest, ATaskQueuedWhileTheFileUploadsIsNotDropped) {
    LogCapture log;
    // What changes while the upload's commit is on its way.
    enum class Meanwhile { kNothing, kBytes, kTimes };
    struct Case {
        const char* name;
        int nWorkers;
        bool bHeld;
        Meanwhile meanwhile;
        int nCommits;
    };
    const Case cases[] = {{"queued", 1, false, Meanwhile::kNothing, 1},
                          {"held", 1, true, Meanwhile::kNothing, 1},
                          {"beside a free worker", 3, false, Meanwhile::kNothing, 1},
                          {"written again", 1, false, Meanwhile::kBytes, 2},
                          {"given times", 1, false, Meanwhile::kTimes, 2}};
    uint32_t seed = 42;
    int nPuts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartUpload(c.nWorkers);
        const std::string bytes = Bytes(2 * kMiB, seed++);
        const std::string newer = Bytes(3 * kMiB, seed++);
        const std::string commitGate = std::string("commit ") + c.name;
        peer().Fail("/oss/" + Md5(bytes), "delay", {{"method", "PUT"}, {"gate", c.name}, {"times", 1}});
        if (c.meanwhile != Meanwhile::kNothing) {
            peer().Fail("/api/BatchFileMeta", "delay", {{"method", "POST"}, {"gate", commitGate}, {"times", 1}});
            peer().Fail("/api/FileTime", "json", {{"status", 500}, {"code", "InternalError"}, {"times", 1}});
        }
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
        // The task is in the workers' queue before the upload goes on.
        ASSERT_TRUE(log.WaitHas("Add file to file upload queue , Id = " + file.strID + " , Name = " + renamed.strName));
        peer().Control("POST", "gate", {{"name", c.name}});
        std::string last = bytes;
        const uint32_t nNewTime = static_cast<uint32_t>(m_clock.now) + 100;
        if (c.meanwhile != Meanwhile::kNothing) {
            ASSERT_TRUE(WaitFor([&] { return Commits(file.strID) == 1; }));
            if (c.meanwhile == Meanwhile::kBytes) {
                Rewrite(renamed, newer);
                last = newer;
            } else {
                ASSERT_TRUE(Meta()->UpdateFileTimes(file.strID, 0, nNewTime, nNewTime, 0));
            }
            peer().Control("POST", "gate", {{"name", commitGate}});
        }
        ASSERT_TRUE(WaitFor([&] { return Commits(file.strID) >= c.nCommits && !m_upload->IsBusy(); }));
        EXPECT_EQ(Commits(file.strID), c.nCommits);
        EXPECT_EQ(Status(file.strID), 1);
        const json onServer = ServerFile(file.strID);
        EXPECT_EQ(onServer["name"], renamed.strName);
        EXPECT_EQ(onServer["version"], c.nCommits);
        EXPECT_TRUE(OnServer(file, last));
        if (c.meanwhile == Meanwhile::kTimes) {
            EXPECT_EQ(peer().State()["nodes"][m_strStore][file.strID]["editedTime"], nNewTime);
        }
        // Each version's blocks were put once.
        nPuts += c.meanwhile == Meanwhile::kBytes ? 2 : 1;
        EXPECT_EQ(PutCount(), nPuts);
        peer().ClearFailures();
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
