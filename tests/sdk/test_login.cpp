// Login against the test peer, in both forms, its failures, and the secrets kept out of the log.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/LocalPorts.h"
#include "common/PeerFixture.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/Login.h"
#include "psdk/sdk/S3Client.h"

using namespace psdk;
using peertest::PeerServer;
using peertest::PeerTest;
using json = nlohmann::json;

// Drives LoginInfo::Login against a peer server and checks what a login leaves behind in its
// Result, in the LoginInfo it fills and in the LoginRecord it updates. A test first shapes the
// peer's answer, with SetUser for the account data or Fail for a forced reply, then logs in, then
// reads back the requests the peer recorded. A login can also switch on the S3 client, and the
// announced hosts and local API port steer which addresses are accepted. Those settings and the
// two singletons outlive a test, so TearDown puts the settings back and stops the S3 client.
class LoginTest : public PeerTest {
protected:
    void TearDown() override {
        // An empty list and port 0 are the neutral values: no extra host is accepted and no port
        // counts as the local API. A value left by one test would change which addresses the next
        // login accepts.
        SetAnnouncedHosts({});
        SetLocalApiPort(0);
        // The refresh thread must not outlive the test's sender.
        SCS3Client::instance()->Exit();
        // A login with an object store of its own leaves the client enabled, while the standalone
        // test expects IsEnabled to be false and does not reset it itself.
        SCS3Client::instance()->Disable();
        PeerTest::TearDown();
    }
    // An empty url stands for the peer's address, so an empty server url cannot be tested through
    // this helper; that case calls LoginInfo::Login directly. The calls share record and info, so
    // a second login in one test starts from what the first one left there.
    Result Login(const std::string& account, const std::string& password, const std::string& url = "") {
        return LoginInfo::Login(record, url.empty() ? peer().Url() : url, account, password, "client-42", info);
    }
    // Updated by a successful login only. A failed one leaves it as it was, so an empty strToken
    // here shows that no login in the test has succeeded.
    LoginRecord record;
    // May be partly filled even when the login fails, so the result code, not this object, tells
    // whether the login worked.
    LoginInfo info;
};

TEST_F(LoginTest, StandaloneKeepsOnlyThePathsOfTheAnnouncedUrls) {
    peer().SetUser({{"account", "alice"},
                    {"api_url", "http://elsewhere.example:8000/api"},
                    {"oss_url", "http://elsewhere.example:8000"},
                    {"web_url", "http://elsewhere.example:8000/web"}});
    Result r = Login("alice", "secret");
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;

    EXPECT_EQ(info.strApiUrl, peer().Url() + "/api");
    EXPECT_EQ(info.strOssUrl, peer().Url());
    EXPECT_EQ(info.strWebUrl, peer().Url());
    EXPECT_TRUE(info.bStandalone);
    EXPECT_FALSE(info.strToken.empty());
    EXPECT_EQ(info.strAccount, "alice");
    EXPECT_EQ(info.strName, "Alice");
    EXPECT_EQ(info.strDept, "7");
    // The peer keeps the id as a number and LoginInfo holds it as text, hence the conversion
    // before comparing.
    EXPECT_EQ(info.strUserId, std::to_string(peer().State()["users"]["alice"]["id"].get<int>()));
    EXPECT_EQ(info.strProductName, "Velto Disk");
    EXPECT_TRUE(info.IsValid());
    EXPECT_FALSE(SCS3Client::instance()->IsEnabled());

    EXPECT_EQ(record.strToken, info.strToken);
    EXPECT_EQ(record.strApiUrl, info.strApiUrl);
    EXPECT_EQ(record.strServerUrl, peer().Url());
    EXPECT_EQ(record.strLoginAccount, "alice");
    EXPECT_EQ(record.strLoginPassword, "secret");

    // The request itself.
    json reqs = peer().Requests("/user/clientLogin");
    // One login costs exactly one request. The assertion also guards the reqs[0] accesses below.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(PeerServer::HeaderOf(reqs[0], "X-PFS-Account"), "alice");
    EXPECT_EQ(PeerServer::HeaderOf(reqs[0], "X-PFS-Password"), "secret");
    EXPECT_EQ(PeerServer::HeaderOf(reqs[0], "X-PFS-ClientId"), "client-42");
    // The cookie repeats the login url as the caller gave it, not an address taken from the reply.
    EXPECT_EQ(PeerServer::HeaderOf(reqs[0], "Cookie"), "server_origin=" + peer().Url());
    // No token exists before the login, so the request identifies the user by the account and
    // password headers alone.
    EXPECT_FALSE(PeerServer::HasHeader(reqs[0], "Authorization"));

    // The token it gave works for the API.
    SCHttpSend::instance()->SetApiUrl(info.strApiUrl);
    SCHttpSend::instance()->SetToken(info.strToken);
    // The path is relative to the API url, so this asks for /api/HeartBeat on the peer, with the
    // token just set.
    EXPECT_EQ(SCHttpSend::instance()->Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat")).m_nHttpStatus, 200);
}

// The listed name has a capital S and the announced url a small one, so this login also depends on
// host names being compared without regard to case.
TEST_F(LoginTest, ObjectStoreOfItsOwnStartsTheS3Client) {
    // A bucket on a host of its own, which the configuration lists.
    SetAnnouncedHosts({"S3.example.test"});
    peer().SetUser({{"account", "bob"},
                    {"oss_url", "http://s3.example.test:9000/bucket-api"},
                    {"oss", {{"region", ""}, {"sessionToken", "STS-123"}, {"expiration", 3600}}}});
    Result r = Login("bob", "bob-pass");
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    EXPECT_FALSE(info.bStandalone);
    EXPECT_EQ(info.strOssUrl, "http://s3.example.test:9000/bucket-api");  // not rewritten
    EXPECT_EQ(info.strApiUrl, peer().Url() + "/api");
    // The type, the bucket and both keys are not set in SetUser above; they are the peer's own
    // values for this user. Only the region, session token and expiration are chosen here.
    EXPECT_EQ(info.ossInfo.strType, "aliyun");
    EXPECT_EQ(info.ossInfo.strBucket, "velto-blocks");
    EXPECT_EQ(info.ossInfo.strAccessKey, "AKID-bob");
    EXPECT_EQ(info.ossInfo.strSecretKey, "SK-bob-s3cr3t");
    EXPECT_EQ(info.ossInfo.strSessionToken, "STS-123");
    EXPECT_EQ(info.ossInfo.nExpiration, 3600);
    EXPECT_EQ(info.ossInfo.strRegion, "");  // absent in the reply
    EXPECT_TRUE(info.IsValid());
    EXPECT_TRUE(SCS3Client::instance()->IsEnabled());
    // The client is started from the same reply, so its url and keys must agree with those in
    // info, and the record has to carry the object store data as well.
    EXPECT_EQ(SCS3Client::instance()->GetUrl(), info.strOssUrl);
    EXPECT_EQ(SCS3Client::instance()->GetOssInfo().strSecretKey, "SK-bob-s3cr3t");
    EXPECT_EQ(record.ossInfo.strAccessKey, "AKID-bob");
}

// Addresses the login announces for the API and the object service, which every call carries the
// user's token to: plain http or https on the login server's host, a listed host, never this
// process's own API.
TEST_F(LoginTest, AnnouncedAddressesStayOnTheLoginServersHost) {
    const std::string port = std::to_string(peer().Port());
    const std::string own = "http://127.0.0.1:" + port;
    // One login per case. The listed hosts and the local API port are applied before it, and port
    // 0 means there is no local API to keep away from.
    struct Case {
        std::string what;
        std::string api;
        std::string oss;
        std::vector<std::string> listed;
        int localApiPort;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the login server's host", own + "/api", own + "/s3", {}, 0, true},
        {"another port of it", "http://127.0.0.1:1/api", own + "/s3", {}, 0, true},
        {"a fragment", own + "/exit#", own + "/s3", {}, 0, false},
        {"a query", own + "/api?x=1", own + "/s3", {}, 0, false},
        {"a user part", "http://me@127.0.0.1:" + port + "/api", own + "/s3", {}, 0, false},
        {"another scheme", "ftp://127.0.0.1:" + port + "/api", own + "/s3", {}, 0, false},
        {"a line break", own + "/api\r\nX-Injected: 1", own + "/s3", {}, 0, false},
        {"another host", "http://elsewhere.example/api", own + "/s3", {}, 0, false},
        {"another host for the objects", own + "/api", "http://elsewhere.example/s3", {}, 0, false},
        {"a listed host", own + "/api", "http://Elsewhere.example/s3", {"elsewhere.example"}, 0, true},
        {"the local API", own + "/api", own + "/s3", {}, peer().Port(), false},
        {"the local API by another name", own + "/api", "http://localhost:" + port + "/s3", {"localhost"},
         peer().Port(), false},
        {"the local API as a number", own + "/api", "http://2130706433:" + port + "/s3", {"2130706433", "127.0.0.1"},
         peer().Port(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetAnnouncedHosts(c.listed);
        SetLocalApiPort(c.localApiPort);
        peer().SetUser({{"account", "bob"}, {"api_url", c.api}, {"oss_url", c.oss}});
        // A new record and info per case: a token kept from an earlier accepted login would make
        // the check for an empty token fail in a refused one.
        LoginRecord fresh;
        LoginInfo got;
        Result r = LoginInfo::Login(fresh, peer().Url(), "bob", "bob-pass", "id", got);
        if (c.accepted) {
            EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
            EXPECT_EQ(got.strApiUrl, c.api);
        } else {
            EXPECT_EQ(r.m_strCode, "InvalidArgument") << r.m_strMessage;
            EXPECT_TRUE(fresh.strToken.empty());
        }
    }
}

// A token goes into the header of every request: one that no header can carry fails the login.
TEST_F(LoginTest, ATokenNoHeaderCanCarryFailsTheLogin) {
    // The first token would end its header line and start another one. The second has 1048576
    // harmless characters and fails for its length alone.
    for (const std::string token : {std::string("abc\r\nX-Injected: 1"), std::string(1 << 20, 'a')}) {
        peer().ClearFailures();
        // Fail is used here to produce a reply that looks successful, with status 200 and code OK,
        // because the token has to be chosen by the test. The rest of the reply is complete, which
        // leaves the token as the reason for the refusal.
        peer().Fail("/user/clientLogin", "json",
                    {{"status", 200},
                     {"code", "OK"},
                     {"data",
                      {{"token", token},
                       {"userInfo", {{"id", 1}, {"dept", 1}, {"account", "alice"}, {"name", "Alice"}}},
                       {"productName", "Velto Disk"},
                       {"service",
                        {{"web", {{"url", peer().Url()}}},
                         {"api", {{"url", peer().Url() + "/api"}}},
                         {"oss", {{"url", peer().Url() + "/oss"}}},
                         {"standalone", true}}}}}});
        Result r = Login("alice", "secret");
        // The token's size tells the two cases apart in a failure message: 18 or 1048576.
        EXPECT_EQ(r.m_strCode, "InvalidJson") << token.size();
        EXPECT_TRUE(record.strToken.empty());
    }
}

TEST_F(LoginTest, ObjectStoreRegionIsTakenFromTheReply) {
    peer().SetUser({{"account", "bob"}, {"oss", {{"region", "eu-central-2"}}}});
    Result r = Login("bob", "bob-pass");
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    EXPECT_EQ(info.ossInfo.strRegion, "eu-central-2");
    // The region has to reach the running client too, not just the info returned to the caller.
    EXPECT_EQ(SCS3Client::instance()->GetOssInfo().strRegion, "eu-central-2");
}

// Space, percent sign and exclamation mark are escaped, while &, @ and / go through unchanged. The
// percent sign must itself become %25, or the peer would decode "w%rd" wrongly. That the login
// succeeds shows the peer gets the original text back.
TEST_F(LoginTest, HeaderEncodingOfAccountAndPassword) {
    peer().SetUser({{"account", "a b&c"}, {"password", "p@ss w%rd!/"}});
    Result r = Login("a b&c", "p@ss w%rd!/");
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    json req = peer().Requests("/user/clientLogin")[0];
    EXPECT_EQ(PeerServer::HeaderOf(req, "X-PFS-Account"), "a%20b&c");
    EXPECT_EQ(PeerServer::HeaderOf(req, "X-PFS-Password"), "p@ss%20w%25rd%21/");
}

TEST_F(LoginTest, ArgumentChecksSendNothing) {
    struct Case {
        std::string url, account, password, message;
    };
    const std::vector<Case> cases = {
        {"", "alice", "secret", "Login server url can't is empty!"},
        {peer().Url(), "", "secret", "Login account can't is empty!"},
        {peer().Url(), "alice", "", "Login password can't is empty!"},
    };
    // Calls LoginInfo::Login directly, since the fixture's helper would replace the empty url with
    // the peer's address.
    for (const auto& c : cases) {
        Result r = LoginInfo::Login(record, c.url, c.account, c.password, "id", info);
        EXPECT_EQ(r.m_strCode, "InvalidArgument");
        EXPECT_EQ(r.m_strMessage, c.message);
    }
    EXPECT_EQ(peer().Requests().size(), 0u);
}

TEST_F(LoginTest, FailuresLeaveTheRecordAlone) {
    ASSERT_EQ(Login("alice", "secret").m_strCode, "OK");
    // A successful login comes first, so that there is a stored token and password which a later
    // failure could damage.
    const LoginRecord before = record;

    struct Case {
        std::string name;
        std::string kind;  // failure rule, or "" for none
        json extra;
        std::string password;
        std::string code;
    };
    // The expected code follows the reply: a JSON error passes its own code on, and a non-JSON
    // error body gives Unknown. Code OK on status 500 is also Unknown, so a body cannot turn an
    // error status into success. On status 200 a body that does not parse or is empty gives
    // InvalidJson.
    const std::vector<Case> cases = {
        {"wrong password", "", {}, "nope", "InvalidPassword"},
        {"401 json",
         "json",
         {{"status", 401}, {"code", "AccountLocked"}, {"message", "locked"}},
         "secret",
         "AccountLocked"},
        {"200 with code other than OK", "json", {{"status", 200}, {"code", "Whatever"}}, "secret", "Whatever"},
        {"json OK on an error status", "json", {{"status", 500}, {"code", "OK"}}, "secret", "Unknown"},
        {"404 html", "html", {{"status", 404}, {"body", "<html>nf</html>"}}, "secret", "Unknown"},
        {"500 plain text", "text", {{"status", 500}}, "secret", "Unknown"},
        {"broken json", "broken_json", {{"status", 200}}, "secret", "InvalidJson"},
        {"empty json on 200", "empty_json", {{"status", 200}}, "secret", "InvalidJson"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().ClearFailures();
        // Without a rule the peer answers by itself, so the wrong password is refused by its real
        // check.
        if (!c.kind.empty()) peer().Fail("/user/clientLogin", c.kind, c.extra);
        LoginInfo fresh;
        Result r = LoginInfo::Login(record, peer().Url(), "alice", c.password, "id", fresh);
        EXPECT_EQ(r.m_strCode, c.code);
        EXPECT_TRUE(fresh.strToken.empty());
        EXPECT_EQ(record.strToken, before.strToken);
        // The stored password must remain the one that worked, even after the attempt with "nope".
        EXPECT_EQ(record.strLoginPassword, "secret");
    }
    peer().ClearFailures();
    Result wrong = Login("alice", "nope");
    EXPECT_EQ(wrong.m_strMessage, "account or password is wrong");
}

TEST_F(LoginTest, ReplyMissingAMemberIsInvalidJson) {
    peer().SetUser({{"account", "alice"}, {"omit", {"userInfo.dept"}}});
    Result r = Login("alice", "secret");
    EXPECT_EQ(r.m_strCode, "InvalidJson");
    EXPECT_TRUE(info.strToken.empty());
    EXPECT_TRUE(record.strToken.empty());

    // The empty omit list brings userInfo.dept back, which leaves the empty API url as the only
    // thing wrong with this reply.
    peer().SetUser({{"account", "alice"}, {"omit", json::array()}, {"api_url", ""}});
    r = Login("alice", "secret");
    EXPECT_EQ(r.m_strCode, "InvalidArgument");
    EXPECT_EQ(r.m_strMessage, "api service url is empty!");
    EXPECT_FALSE(info.strToken.empty());  // filled as far as the reply went
    EXPECT_TRUE(record.strToken.empty());
}

TEST_F(LoginTest, UnreachableServer) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
    Result r = Login("alice", "secret", url);
    EXPECT_EQ(r.m_strCode, "NoConnectServer");
    EXPECT_FALSE(r.m_strMessage.empty());
    EXPECT_TRUE(record.strToken.empty());
}

// The login path is appended to the url as given, so a trailing slash is not trimmed: ".../" plus
// "/user/clientLogin" gives "//user/clientLogin", which the peer does not accept as a login.
TEST_F(LoginTest, TrailingSlashGivesDoubleSlash) {
    Result r = Login("alice", "secret", peer().Url() + "/");
    EXPECT_NE(r.m_strCode, "OK");
    json reqs = peer().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "//user/clientLogin");
}

// No log line holds a password, a token or the object store's keys, whatever path they take.
TEST_F(LoginTest, SecretsNeverReachTheLog) {
    peer().SetUser({{"account", "bob"}, {"password", "Pa55-w0rd-xyz"}, {"oss", {{"sessionToken", "STS-zzz-777"}}}});
    // The capture has to exist before the first login, whose request and reply carry the password,
    // the token and the keys.
    LogCapture log;
    ASSERT_EQ(Login("bob", "Pa55-w0rd-xyz").m_strCode, "OK");
    CHttpSend* send = SCHttpSend::instance();
    send->SetApiUrl(info.strApiUrl);
    send->SetOssUrl(peer().OssUrl());
    send->SetToken(info.strToken);
    // A heartbeat reply carries the token again; a request with a password header (store deletion).
    send->Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"));
    CHttpPkg del(CHttpPkg::DELETE, "/Store");
    del.SetHeader("X-PFS-Password", "Pa55-w0rd-xyz");
    send->Send(del);
    // A failing login with the password too.
    peer().Fail("/user/clientLogin", "json", {{"status", 500}, {"code", "Oops"}});
    LoginInfo other;
    LoginInfo::Login(record, peer().Url(), "bob", "Pa55-w0rd-xyz", "id", other);

    const std::string text = log.Text();
    // The searches for secrets would all pass on an empty capture, so these two checks first prove
    // that the login was logged and that the password header appears in masked form.
    EXPECT_NE(text.find("/user/clientLogin"), std::string::npos) << "the capture saw nothing";
    EXPECT_NE(text.find("X-PFS-Password:***"), std::string::npos);
    for (const std::string& secret : {std::string("Pa55-w0rd-xyz"), info.strToken, info.ossInfo.strSecretKey,
                                      info.ossInfo.strAccessKey, std::string("STS-zzz-777")}) {
        // Searching for an empty string succeeds at position 0, which would be reported as a leak,
        // so a missing value is caught here first.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret in the log: " << secret;
    }
}
