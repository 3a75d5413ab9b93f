// The heartbeat loop of the sender against the test peer.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "common/PeerFixture.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"

using namespace psdk;
using peertest::PeerServer;
using peertest::PeerTest;
using json = nlohmann::json;
namespace fs = boost::filesystem;

namespace {

using testwait::WaitFor;

}  // namespace

// Gives each test a logged-in sender of its own and a permission cache in a temporary folder.
// Tests start the loop themselves, after they have set the peer's replies.
class HeartBeatTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        info = LoginSdk();
        SCAuth::instance()->Init(dir);
        hb.reset(new CHttpSend());
        hb->SetApiUrl(info.strApiUrl);
        hb->SetOssUrl(info.strOssUrl);
        hb->SetToken(info.strToken);
        // Drops the requests made by the login, so that Beats() counts only what the test causes.
        peer().ClearRequests();
    }
    void TearDown() override {
        // Destroying the sender ends its loop, so this comes before the base class tears down its
        // side.
        hb.reset();
        PeerTest::TearDown();
    }
    size_t Beats() { return peer().Requests(".*/HeartBeat").size(); }

    LoginInfo info;
    // Declared before dir, which is initialised from it. Members are destroyed in reverse order,
    // so the folder outlives hb.
    TempDir m_tmp{"velto-hb"};
    const std::string dir = m_tmp.path().string();
    std::unique_ptr<CHttpSend> hb;
};

TEST_F(HeartBeatTest, GoodRepliesFeedTokenNumbersStoresAndPermissions) {
    // The process-wide sender, as in the service: the permission refresh sends through it too.
    hb.reset();
    CHttpSend* g = SCHttpSend::instance();
    int32_t v = 0;
    // Before the first reply there are no numbers, and the getters say so by returning false.
    EXPECT_FALSE(g->GetPermission(v));
    EXPECT_FALSE(g->GetStoreMTime("1", v));
    peer().SetPermissions("alice", {{{"id", "f1"}, {"pathId", 3}, {"value", 0x30}}}, 4);
    peer().SetConfig({{"rotate_token", true}});
    json state = peer().State();
    const int aliceId = state["users"]["alice"]["id"];

    g->StartHeartBeat();
    // The permission number is the sign that the first reply has been taken in, since the getter
    // was false until then.
    ASSERT_TRUE(WaitFor([&] {
        int32_t p;
        return g->GetPermission(p);
    }));
    EXPECT_TRUE(g->IsConnected());
    EXPECT_TRUE(g->GetPermission(v));
    EXPECT_EQ(v, 4);
    EXPECT_EQ(g->GetOrganization(), 1);
    EXPECT_FALSE(g->GetInbox(v));  // the peer reports inbox 0
    int seen = 0;
    for (auto it = state["stores"].begin(); it != state["stores"].end(); ++it) {
        // The test looks up only the stores alice manages.
        if (it.value()["manager"] != aliceId) continue;
        ++seen;
        int32_t mtime = 0;
        ASSERT_TRUE(g->GetStoreMTime(it.key(), mtime)) << it.key();
        EXPECT_EQ(mtime, it.value()["modifiedTime"].get<int32_t>());
    }
    // Without this count, a state with no store of alice's would skip every check in the loop and
    // still pass.
    EXPECT_GT(seen, 0);
    EXPECT_EQ(SCAuth::instance()->GetAuthValue({"f1"}), 0x30);
    EXPECT_EQ(SCAuth::instance()->GetVersion(), 4);

    // The rotated token replaces the stored one, and the next pass uses it.
    const std::string newToken = g->GetToken();
    EXPECT_NE(newToken, info.strToken);
    // Passes are 6 s apart, so 9 s leaves room for the second one.
    ASSERT_TRUE(WaitFor([&] { return Beats() >= 2; }, 9000));
    // Index 0 is the beat that fetched the new token; index 1 is the first that can carry it.
    json second = peer().Requests(".*/HeartBeat")[1];
    EXPECT_EQ(PeerServer::HeaderOf(second, "Authorization"), "Bearer " + newToken);
    // Destruction interrupts the waiting loop and joins it.
    auto t0 = std::chrono::steady_clock::now();
    SCHttpSend::destroy();
    // The second beat has only just gone out, so most of the 6 s wait is still ahead. Ending
    // within 3 s means the wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(HeartBeatTest, ErrorStatusClearsConnectedAndGoesOn) {
    // Sets the connected flag first, so that the false seen later must come from the error status.
    hb->Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"));
    ASSERT_TRUE(hb->IsConnected());
    peer().ClearRequests();
    // With "times" 1 only the first beat fails and the next gets a normal reply.
    peer().Fail(".*/HeartBeat", "json", {{"status", 500}, {"code", "InternalError"}, {"times", 1}});
    // Capturing starts before the loop, or the line of the first pass could be missed.
    LogCapture log;
    hb->StartHeartBeat();
    ASSERT_TRUE(WaitFor([&] { return log.Has("GET /HeartBeat result http status 500"); }));
    EXPECT_FALSE(hb->IsConnected());
    // The next pass, 6 s later, succeeds again.
    ASSERT_TRUE(WaitFor([&] { return hb->IsConnected(); }, 9000));
    // One failed beat and one good one; the direct send was cleared before the loop began.
    EXPECT_EQ(Beats(), 2u);
}

TEST_F(HeartBeatTest, VersionNotMatchedEndsTheLoop) {
    peer().SetConfig({{"min_client_version", "9.0.0.0"}});
    hb->Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"));  // a JSON reply: connected
    ASSERT_TRUE(hb->IsConnected());
    peer().ClearRequests();
    hb->StartHeartBeat();
    ASSERT_TRUE(WaitFor([&] { return Beats() == 1; }));
    // Longer than the 6 s between passes: a loop still running would have sent a second beat by
    // then.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    EXPECT_EQ(Beats(), 1u);
    EXPECT_TRUE(hb->IsConnected());  // kept as it was
}

TEST_F(HeartBeatTest, UnreadableReplyEndsTheLoopWithALogLine) {
    // The data has a token but no "timestamp" member, the name the log line is expected to
    // mention.
    peer().Fail(".*/HeartBeat", "json", {{"status", 200}, {"code", "OK"}, {"data", {{"token", info.strToken}}}});
    LogCapture log;
    hb->StartHeartBeat();
    ASSERT_TRUE(WaitFor([&] { return log.Has("timestamp"); }));
    // A reply did arrive, so the sender counts as connected although the content was of no use.
    EXPECT_TRUE(hb->IsConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    EXPECT_EQ(Beats(), 1u);
    int32_t v;
    EXPECT_FALSE(hb->GetPermission(v));
}

// The server's token goes into the header of every request: a heartbeat's token with a line break
// (a header of its own) or of a megabyte is not taken, and the next request carries the one held.
TEST_F(HeartBeatTest, ATokenNoHeaderCanCarryIsNotTaken) {
    // The timestamp block is complete, so the token is the only bad part and the loop does not end
    // over an unreadable reply. "times" 1 leaves the later direct send a normal answer.
    peer().Fail(".*/HeartBeat", "json",
                {{"status", 200},
                 {"code", "OK"},
                 {"data",
                  {{"token", "abc\r\nX-Injected: 1"},
                   {"timestamp", {{"organization", 1}, {"permission", 0}, {"inbox", 0}}}}},
                 {"times", 1}});
    hb->StartHeartBeat();
    // The peer records the request before the sender has handled the reply, so the count alone
    // would be too early; the connected flag shows that the reply came in.
    ASSERT_TRUE(WaitFor([&] { return Beats() == 1 && hb->IsConnected(); }));
    // Stopped so that no further pass adds a request to the exact count below or brings another
    // token.
    hb->StopHeartBeat();
    EXPECT_EQ(hb->GetToken(), info.strToken);
    // 1 << 20 is 1,048,576 characters. SetToken reports the refusal and leaves the held token in
    // place.
    EXPECT_FALSE(hb->SetToken(std::string(1 << 20, 'a')));
    EXPECT_EQ(hb->GetToken(), info.strToken);
    peer().ClearRequests();
    EXPECT_EQ(hb->Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat")).m_strCode, "OK");
    const json sent = peer().Requests(".*/HeartBeat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(PeerServer::HeaderOf(sent[0], "Authorization"), "Bearer " + info.strToken);
    // An empty result means the header is absent: the text after the line break never became a
    // header.
    EXPECT_EQ(PeerServer::HeaderOf(sent[0], "X-Injected"), "");
}
