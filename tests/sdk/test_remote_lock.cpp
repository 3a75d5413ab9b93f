// Locks, versions and share codes against the test peer.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Base64.h"
#include "psdk/sdk/HttpSend.h"
#include "test_remote_common.h"

namespace remotetest {
namespace {

// Exercises file locks, version records and share codes against a peer server that the tests can
// steer. The fixture creates a document for each test and drops the requests this took. A test
// then lets the peer answer from its own state or queues a canned reply with Fail, and compares
// the returned code, the filled record, the recorded request or the captured log. The user behind
// a call is the token held by the shared HTTP sender, so playing two clients means swapping that
// token between calls.
class RemoteLockTest : public RemoteTest {
protected:
    // The base SetUp has to run first, because m_strStore is read right after it.
    void SetUp() override {
        RemoteTest::SetUp();
        m_file = MakeNode(m_strStore, kRoot, "doc.docx", 1, 0);
        m_id = m_file["id"];
        peer().ClearRequests();
    }
    // A second client: bob, a member of alice's store, with his own token.
    std::string BobToken() {
        // The account must exist and belong to the store before the login; without membership bob
        // could be turned away for lack of access rather than because of alice's lock.
        peer().SetUser({{"account", "bob"}, {"standalone", true}});
        peer().Control("POST", "member", {{"storeId", m_strStore}, {"account", "bob"}});
        psdk::LoginRecord rec;
        psdk::LoginInfo info;
        // EXPECT, because the ASSERT macros return without a value and can't be used in a function
        // that returns a string. After a failed login the test goes on with whatever token info
        // holds.
        EXPECT_EQ(psdk::LoginInfo::Login(rec, peer().Url(), "bob", "bob-pass", "client-2", info).m_strCode, "OK");
        return info.strToken;
    }
    json m_file;
    std::string m_id;
};

TEST_F(RemoteLockTest, RequestsOfEachCall) {
    psdk::CRemoteFile rf(m_strStore);
    const std::string s = m_strStore, id = m_id;
    psdk::FileLockInfo lock;
    std::vector<psdk::FileVersionInfo> versions;
    psdk::FileVersionInfo version;
    psdk::ShareCodeInfo code;
    // The rows build on one another: the lock is read between locking and unlocking, and the share
    // code is stored, read, deleted and then missing. An expiry of 0 goes out as the fixed time
    // 4070880000, not as the current time plus 0. The password travels in base64, so the four
    // bytes of "pw d" become cHcgZA==.
    RunRequests({
        {"lock",
         [&] { return psdk::CRemoteFile::LockFile(s, id); },
         "OK",
         "PUT",
         "/api/LockFile",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}}},
        {"read lock",
         [&] { return psdk::CRemoteFile::GetFileLock(s, id, lock); },
         "OK",
         "GET",
         "/api/FileLock",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}}},
        {"unlock",
         [&] { return psdk::CRemoteFile::UnLockFile(s, id); },
         "OK",
         "PUT",
         "/api/UnLockFile",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}}},
        {"versions",
         [&] { return rf.GetFileVersions(id, versions); },
         "OK",
         "GET",
         "/api/FileVersions",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}}},
        {"version",
         [&] { return rf.GetFileVersion(id, version, 1); },
         "OK",
         "GET",
         "/api/FileVersion",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}, {"X-PFS-Version", "1"}}},
        {"share code without expiry",
         [&] { return rf.PutShareCode(id, "pw d", 0); },
         "OK",
         "PUT",
         "/api/ShareCode",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}, {"X-PFS-Password", "cHcgZA=="}, {"X-PFS-Expires", "4070880000"}}},
        {"read share code",
         [&] { return rf.GetShareCode(id, code); },
         "OK",
         "GET",
         "/api/ShareCode",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}}},
        {"delete share code",
         [&] { return rf.DeleteShareCode(id); },
         "OK",
         "DELETE",
         "/api/ShareCode",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}}},
        {"delete it again",
         [&] { return rf.DeleteShareCode(id); },
         "ShareCodeNotExist",
         "DELETE",
         "/api/ShareCode",
         {}},
    });
    EXPECT_EQ(lock.storeId, s);
    EXPECT_EQ(lock.fileId, id);
    EXPECT_EQ(lock.type, "exclusive");
    EXPECT_EQ(lock.lockedBy, "1001");
    EXPECT_EQ(lock.lockedUsername, "Alice");
    EXPECT_GT(lock.lockedTime, 0);
    EXPECT_EQ(code.password, "pw d");
    EXPECT_EQ(code.fileId, id);
    // The seconds left are 4070880000 minus the current time, which exceeds INT32_MAX (2147483647)
    // while the clock reads less than 1923396353.
    EXPECT_EQ(code.expiresIn, INT32_MAX);  // 2099 is more than 2^31 seconds away: clamped, not wrapped
}

// Each step relies on who holds the lock after the step before, so the order of the calls can't be
// changed.
TEST_F(RemoteLockTest, LockConflictBetweenTwoClients) {
    const std::string s = m_strStore;
    const std::string alice = m_login.strToken, bob = BobToken();
    // The lock calls are static and take no user, so a switch of client is a new token on the
    // shared sender. It stays in force until the next switch.
    auto as = [](const std::string& token) { psdk::SCHttpSend::instance()->SetToken(token); };

    as(alice);
    ASSERT_EQ(psdk::CRemoteFile::LockFile(s, m_id).m_strCode, "OK");
    ASSERT_EQ(psdk::CRemoteFile::LockFile(s, m_id).m_strCode, "OK");  // the holder may lock again

    as(bob);
    psdk::FileLockInfo lock;
    ASSERT_EQ(psdk::CRemoteFile::GetFileLock(s, m_id, lock).m_strCode, "OK");
    EXPECT_EQ(lock.lockedBy, "1001");
    // While alice holds the lock, bob can read it but neither take nor release it, nor rename or
    // delete the file. The refused calls leave the file as it was for the steps that follow.
    EXPECT_EQ(psdk::CRemoteFile::LockFile(s, m_id).m_strCode, "FileIsLocked");
    EXPECT_EQ(psdk::CRemoteFile::UnLockFile(s, m_id).m_strCode, "FileIsLocked");
    EXPECT_EQ(psdk::CRemoteFile(s).RenameFile(m_id, "other.docx").m_strCode, "FileIsLocked");
    EXPECT_EQ(psdk::CRemoteFile(s).DeleteFiles({m_id}).m_strCode, "FileIsLocked");

    as(alice);
    ASSERT_EQ(psdk::CRemoteFile::UnLockFile(s, m_id).m_strCode, "OK");
    as(bob);
    ASSERT_EQ(psdk::CRemoteFile::LockFile(s, m_id).m_strCode, "OK");
    as(alice);
    ASSERT_EQ(psdk::CRemoteFile::GetFileLock(s, m_id, lock).m_strCode, "OK");
    // Bob's id is not known here, so it is enough that it differs from alice's; the name settles
    // who holds the lock.
    EXPECT_NE(lock.lockedBy, "1001");
    EXPECT_EQ(lock.lockedUsername, "Bob");
    EXPECT_EQ(psdk::CRemoteFile::LockFile(s, m_id).m_strCode, "FileIsLocked");
    as(bob);
    ASSERT_EQ(psdk::CRemoteFile::UnLockFile(s, m_id).m_strCode, "OK");
    // A second unlock is no silent success: with no lock left, even the last holder gets a code
    // distinct from FileIsLocked.
    EXPECT_EQ(psdk::CRemoteFile::UnLockFile(s, m_id).m_strCode, "FileIsNotLocked");

    // No lock: the server's "FileIsNotLocked", and the record stays empty.
    psdk::FileLockInfo none;
    EXPECT_EQ(psdk::CRemoteFile::GetFileLock(s, m_id, none).m_strCode, "FileIsNotLocked");
    EXPECT_TRUE(none.fileId.empty());
    // The sender outlives this test, so bob's token would otherwise stay on it for whatever uses
    // it next.
    as(alice);
}

TEST_F(RemoteLockTest, WritesFailOnEveryRefusal) {
    psdk::CRemoteFile rf(m_strStore);
    struct Case {
        std::string kind;
        int status;
    };
    // Pairs different reply bodies with error statuses, so that neither an unreadable body nor an
    // empty JSON one can hide the refusal.
    for (const Case& c : std::vector<Case>{{"text", 500}, {"raw", 404}, {"html", 423}, {"empty_json", 409}}) {
        SCOPED_TRACE(c.kind);
        // A failure queued without "times" stays in force, here for all four calls below, so the
        // one from the previous case has to go first.
        peer().ClearFailures();
        peer().Fail(".*/(LockFile|UnLockFile|ShareCode)", c.kind, {{"status", c.status}});
        EXPECT_NE(psdk::CRemoteFile::LockFile(m_strStore, m_id).m_strCode, "OK");
        EXPECT_NE(psdk::CRemoteFile::UnLockFile(m_strStore, m_id).m_strCode, "OK");
        EXPECT_NE(rf.PutShareCode(m_id, "p", 10).m_strCode, "OK");
        EXPECT_NE(rf.DeleteShareCode(m_id).m_strCode, "OK");
    }
}

TEST_F(RemoteLockTest, LockReplyReading) {
    json good = {{"storeId", 12}, {"fileId", "F"},         {"type", "shared"},
                 {"lockedBy", 7}, {"lockedUsername", "U"}, {"lockedTime", 100}};
    // Fail serves a chosen 200 reply here, not an error. Clearing first leaves just the newest
    // reply to match.
    auto answer = [&](const json& data) {
        peer().ClearFailures();
        peer().Fail(".*/FileLock", "json", {{"status", 200}, {"code", "OK"}, {"data", data}});
    };
    psdk::FileLockInfo lock;
    answer(good);
    ASSERT_EQ(psdk::CRemoteFile::GetFileLock(m_strStore, m_id, lock).m_strCode, "OK");
    EXPECT_EQ(lock.storeId, "12");
    EXPECT_EQ(lock.lockedBy, "7");

    json textUser = good;
    // The number 7 was accepted and became "7", but the same value sent as text is refused: the
    // JSON type of the field counts.
    textUser["lockedBy"] = "7";
    answer(textUser);
    psdk::FileLockInfo l2;
    EXPECT_EQ(psdk::CRemoteFile::GetFileLock(m_strStore, m_id, l2).m_strCode, "InvalidJson");

    json noTime = good;
    noTime.erase("lockedTime");
    answer(noTime);
    // Capture starts after the textUser call, so the counts of 1 below belong to the reply without
    // lockedTime alone.
    LogCapture log;
    psdk::FileLockInfo l3;
    psdk::Result r = psdk::CRemoteFile::GetFileLock(m_strStore, m_id, l3);
    EXPECT_EQ(r.m_strCode, "InvalidJson");
    EXPECT_EQ(r.m_strMessage, "InvalidJson");
    EXPECT_EQ(l3.lockedUsername, "U");  // the fields before the missing one are set
    EXPECT_EQ(log.CountAt("GET /FileLock result json parse error: ", google::GLOG_ERROR), 1);
    EXPECT_EQ(log.CountAt("\"code\":\"OK\"", google::GLOG_ERROR), 1);
}

TEST_F(RemoteLockTest, VersionsAccumulate) {
    psdk::CRemoteFile rf(m_strStore);
    // Creating the file gave version 1; these two contents add version 2 with 10 bytes and version
    // 3 with 19.
    for (const char* content : {"first edit", "second, longer edit"})
        peer().Control("POST", "file_content",
                       {{"storeId", m_strStore}, {"fileId", m_id}, {"blocks_b64", {pbase::Base64Encode(content)}}});
    // Starts with one default element to show that GetFileVersions appends: 1 already there plus 3
    // from the server makes 4. It also puts each version at the index equal to its number.
    std::vector<psdk::FileVersionInfo> versions(1);
    ASSERT_EQ(rf.GetFileVersions(m_id, versions).m_strCode, "OK");
    ASSERT_EQ(versions.size(), 4u);
    const psdk::FileVersionInfo& v3 = versions[3];
    EXPECT_EQ(v3.version, "3");
    EXPECT_EQ(v3.storeId, m_strStore);
    EXPECT_EQ(v3.fileId, m_id);
    EXPECT_EQ(v3.name, "doc.docx");
    EXPECT_EQ(v3.size, 19);
    EXPECT_EQ(v3.cluster.size(), 32u);
    EXPECT_EQ(v3.editedBy, "1001");
    EXPECT_EQ(v3.editedUsername, "Alice");

    psdk::FileVersionInfo one;
    ASSERT_EQ(rf.GetFileVersion(m_id, one, 2).m_strCode, "OK");
    EXPECT_EQ(one.size, 10);
    // The single-version call leaves the editor's name empty, whereas the list fills it in, as v3
    // shows.
    EXPECT_TRUE(one.editedUsername.empty());
    EXPECT_EQ(rf.GetFileVersion(m_id, one, 9).m_strCode, "VersionNotExist");

    pbase::CPFileInfo info = v3.ToFileInfo();
    EXPECT_EQ(info.strID, m_id);
    EXPECT_EQ(info.strFileObject, v3.cluster);
    EXPECT_EQ(info.strMUserId, "1001");
    EXPECT_EQ(info.nChTime, v3.editedTime);
    EXPECT_EQ(info.llSize, 19);

    // The third element of the wrong shape: InvalidJson, two appended.
    json arr = peer().State()["nodes"][m_strStore][m_id];  // not a version record
    json list = json::array();
    // Indexes 1 and 2 skip the default element. The record holds version and storeId as text, so
    // they are turned back into numbers for the reply.
    for (const auto& v : {versions[1], versions[2]}) {
        list.push_back({{"version", std::stoi(v.version)},
                        {"storeId", std::stoi(v.storeId)},
                        {"fileId", v.fileId},
                        {"name", v.name},
                        {"size", v.size},
                        {"cluster", v.cluster},
                        {"offset", 0},
                        {"editedBy", 1001},
                        {"editedTime", v.editedTime},
                        {"editedUsername", "A"}});
    }
    list.push_back(arr);
    // With "times" at 1 the next call uses this reply up, so it can't answer in place of the empty
    // list queued further down.
    peer().Fail(".*/FileVersions", "json", {{"status", 200}, {"code", "OK"}, {"data", list}, {"times", 1}});
    std::vector<psdk::FileVersionInfo> partial;
    LogCapture log;
    EXPECT_EQ(rf.GetFileVersions(m_id, partial).m_strCode, "InvalidJson");
    // The two good records stay in the vector despite the error, so a filled list is no sign of
    // success; the code has to be checked.
    EXPECT_EQ(partial.size(), 2u);
    // The log line shows the reply's data itself.
    EXPECT_EQ(log.CountAt("GET /FileVersions result json parse error: ", google::GLOG_ERROR), 1);
    EXPECT_EQ(log.CountAt(" ; json content: [{", google::GLOG_ERROR), 1);
    peer().Fail(".*/FileVersions", "json", {{"status", 200}, {"code", "OK"}, {"data", json::array()}, {"times", 1}});
    std::vector<psdk::FileVersionInfo> empty;
    EXPECT_EQ(rf.GetFileVersions(m_id, empty).m_strCode, "OK");
    EXPECT_TRUE(empty.empty());
}

TEST_F(RemoteLockTest, ShareCodesAreSecrets) {
    psdk::CRemoteFile rf(m_strStore);
    // Opened before the first call, so that the search at the end covers the log output of the
    // whole test.
    LogCapture log;
    const int32_t now = pbase::SCTimeEx::instance()->GetUTC();
    ASSERT_EQ(rf.PutShareCode(m_id, "Hunter2!", 3600).m_strCode, "OK");
    json rec = peer().Requests(".*/ShareCode").back();
    // The lifetime is sent as an absolute time and read back as seconds left: at time 1000, 3600
    // goes out as 4600 and returns as about 3600. The tolerance of 5 allows for time passing
    // between the calls.
    EXPECT_NEAR(std::stoll(PeerServer::HeaderOf(rec, "X-PFS-Expires")), now + 3600, 5);
    psdk::ShareCodeInfo code;
    ASSERT_EQ(rf.GetShareCode(m_id, code).m_strCode, "OK");
    EXPECT_NEAR(code.expiresIn, 3600, 5);
    EXPECT_EQ(code.password, "Hunter2!");
    // An empty code would be found at position 0 of any text, and the search at the end would then
    // fail without a leak.
    ASSERT_FALSE(code.code.empty());

    // A negative lifetime becomes a time in the past; it is not raised to 0 on the way out or
    // back.
    ASSERT_EQ(rf.PutShareCode(m_id, "Hunter2!", -3600).m_strCode, "OK");
    ASSERT_EQ(rf.GetShareCode(m_id, code).m_strCode, "OK");
    EXPECT_NEAR(code.expiresIn, -3600, 5);
    EXPECT_EQ(peer().State()["extra"]["share_codes"].size(), 1u);  // replaced, not added

    // A reply of the wrong shape is logged with the code and password masked.
    peer().Fail(
        ".*/ShareCode", "json",
        {{"status", 200},
         {"code", "OK"},
         {"times", 1},
         {"data",
          {{"storeId", "1"}, {"fileId", "F"}, {"userId", "1"}, {"code", "ZXCODE77"}, {"password", "Hunter2!"}}}});
    psdk::ShareCodeInfo bad;
    EXPECT_EQ(rf.GetShareCode(m_id, bad).m_strCode, "InvalidJson");
    EXPECT_EQ(log.CountAt("GET /ShareCode result json parse error: ", google::GLOG_ERROR), 1);

    const std::string all = log.Text();
    // The base64 form is searched for too, because that is how the password appears in the request
    // header. ZXCODE77 comes from the malformed reply and so covers the parse error line.
    for (const std::string& secret :
         {std::string("Hunter2!"), pbase::Base64Encode("Hunter2!"), code.code, std::string("ZXCODE77")})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
}

}  // namespace
}  // namespace remotetest
