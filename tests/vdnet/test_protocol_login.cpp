// The facade's login against the test peer: argument checks, the device id file, the kept reply,
// refusals and version mismatches; the errno table; the client-id token.
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/Common/LangCfg.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "common/TempDir.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "vd/db/veltoconf.h"
#include "vd/net/protocol.h"

using json = nlohmann::json;
using peertest::PeerServer;
namespace fs = boost::filesystem;

namespace {

// Runs the facade's login against the test peer and checks the returned result as well as what the
// login leaves behind: the kept reply, the login info, the device id file, the log and the
// requests the peer saw. Each test gets a fresh temporary folder and a fresh CProtocol, while the
// language table, S3 client, service settings and login record are process-wide singletons, so
// SetUp sets the ones it depends on again. The peer supplies the expected values through its state
// and request list, and Fail scripts its refusals. The errno table is checked on its own, without
// the peer.
class ProtocolLoginTest : public peertest::PeerTest {
protected:
    static void SetUpTestSuite() {
        PeerTest::SetUpTestSuite();
        SCLangCfg::instance()->LoadLanguage(9);  // the English table
    }
    void SetUp() override {
        PeerTest::SetUp();
        psdk::SCS3Client::instance()->Disable();
        m_protocol.SetUserDirFunc(
            [this](const std::string& web, const std::string& account) { return UserDir(web, account); });
        // The set-up after a login keeps to the test's folder and mounts nothing.
        ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
        // The settings live in a singleton and m_tmp differs for each test, so the path is written
        // again every time; otherwise a test would use the folder of the one before.
        settings.UserDataPath = m_tmp.PathOf("data");
        settings.ShareMountName = "0";
        CServiceConfig::Instance()->SetSettings(settings);
    }
    // One folder per login identity; before any login both texts are empty.
    std::string UserDir(const std::string& web, const std::string& account) const {
        // The URL enters the folder name only by its length, which keeps its slashes and colons
        // out of the path: alice on a 21-character URL gets users/alice@21. Two URLs of equal
        // length would share a folder.
        return m_tmp.PathOf("users/" +
                            (account.empty() ? std::string("anonymous") : account + "@" + std::to_string(web.size())));
    }
    // The id is looked up while no account is known yet, so it lies under users/anonymous even
    // after alice has logged in.
    std::string IdFileBeforeLogin() const { return UserDir("", "") + "/clientId.json"; }
    // X-PFS-ClientId of every login request, oldest first.
    static std::vector<std::string> SentClientIds() {
        // Refused logins are listed too, because they reached the peer. A login that fails before
        // sending adds no entry, so the size also tells how many were sent.
        std::vector<std::string> out;
        for (const auto& r : peer().Requests("/user/clientLogin"))
            out.push_back(PeerServer::HeaderOf(r, "X-PFS-ClientId"));
        return out;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Declared before m_protocol and therefore destroyed after it, so the folder outlives the
    // object that works in it.
    TempDir m_tmp{"velto-protocol"};
    CProtocol m_protocol;
};

TEST_F(ProtocolLoginTest, MissingArgumentsAreRefusedBeforeAnythingHappens) {
    struct Case {
        const char *url, *account, *password, *message;
    };
    // The rows also fix the order of the checks: with all three empty the URL is named, and with
    // account and password both empty the account is named.
    const Case cases[] = {
        {"", "", "", "Login server url can't is empty!"},
        {"", "alice", "secret", "Login server url can't is empty!"},
        {"http://x", "", "", "Login account can't is empty!"},
        {"http://x", "alice", "", "Login password can't is empty!"},
    };
    for (const auto& c : cases) {
        psdk::HttpResult r = m_protocol.Login(c.url, c.account, c.password);
        EXPECT_EQ(r.m_nHttpStatus, 400) << c.message;
        EXPECT_EQ(r.m_strCode, "InvalidArgument");
        EXPECT_EQ(r.m_strMessage, c.message);
        EXPECT_TRUE(r.DataText().empty());
    }
    EXPECT_TRUE(peer().Requests().empty());
    EXPECT_FALSE(fs::exists(m_tmp.PathOf("users")));  // no device id was read or made
    // A call refused for its arguments does not replace the kept reply, which still has its
    // initial code.
    EXPECT_EQ(m_protocol.GetLoginResult().m_strCode, "None");
}

TEST_F(ProtocolLoginTest, LoginKeepsTheReplyTheRecordAndTheUser) {
    LogCapture log;
    psdk::HttpResult r = m_protocol.Login(peer().Url(), "alice", "secret");
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    EXPECT_EQ(r.m_nHttpStatus, 200);
    EXPECT_EQ(m_protocol.GetLoginResult().m_strCode, "OK");
    EXPECT_EQ(m_protocol.GetLoginResult().m_nHttpStatus, 200);
    EXPECT_FALSE(m_protocol.GetLoginResult().DataText().empty());

    const psdk::LoginInfo& info = m_protocol.GetLoginInfo();
    EXPECT_FALSE(info.strToken.empty());
    EXPECT_EQ(info.strProductName, "Velto Disk");
    // The peer holds the id as a number and the facade returns text, hence the conversion.
    EXPECT_EQ(m_protocol.GetUserId(), std::to_string(peer().State()["users"]["alice"]["id"].get<int>()));

    psdk::LoginRecord* record = SCLoginRecord::instance();
    EXPECT_EQ(record, SCLoginRecord::instance());
    EXPECT_EQ(record->strToken, info.strToken);
    EXPECT_EQ(record->strServerUrl, peer().Url());
    EXPECT_EQ(record->strLoginAccount, "alice");

    // The device id: made in the user folder, sent, and logged.
    const std::string text = ReadFile(IdFileBeforeLogin());
    // Parsing proves the file is valid JSON; the raw text is kept for the exact layout check
    // further down.
    const json j = json::parse(text);
    const std::string id = j.at("ClientId");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
    // Compares the whole file, so the four-space indent, the final newline and the absence of
    // other members are all fixed.
    EXPECT_EQ(text, "{\n    \"ClientId\": \"" + id + "\"\n}\n");
    // Comparing with a one-element list also proves that a single login request was sent.
    EXPECT_EQ(SentClientIds(), std::vector<std::string>{id});
    EXPECT_TRUE(log.HasLine("Login device id is " + id));
}

TEST_F(ProtocolLoginTest, UserIdBeforeAnyLoginIsEmpty) {
    LogCapture log;
    EXPECT_TRUE(m_protocol.GetUserId().empty());
    EXPECT_TRUE(log.Has("before a login", google::GLOG_ERROR));
}

TEST_F(ProtocolLoginTest, RefusedLoginKeepsTheServersCodeAndNoLogin) {
    psdk::HttpResult r = m_protocol.Login(peer().Url(), "alice", "wrong");
    // The HTTP status is 200 although the login was refused, so callers must judge success by
    // m_strCode and not by the status.
    EXPECT_EQ(r.m_nHttpStatus, 200);
    EXPECT_EQ(r.m_strCode, "InvalidPassword");
    EXPECT_EQ(m_protocol.GetLoginResult().m_strCode, "InvalidPassword");
    EXPECT_EQ(m_protocol.GetLoginResult().m_strMessage, "account or password is wrong");
    EXPECT_TRUE(m_protocol.GetLoginInfo().strToken.empty());
    EXPECT_TRUE(m_protocol.GetLoginInfo().strUserId.empty());
}

TEST_F(ProtocolLoginTest, TheDeviceIdIsKeptUntilItsFileGoes) {
    // A refused login comes first on purpose: its id must equal that of the later successful one,
    // so the id is stored whatever the server answers.
    ASSERT_NE(m_protocol.Login(peer().Url(), "alice", "wrong").m_strCode, "OK");
    ASSERT_EQ(m_protocol.Login(peer().Url(), "alice", "secret").m_strCode, "OK");
    CProtocol another;  // the next process
    another.SetUserDirFunc([this](const std::string& w, const std::string& a) { return UserDir(w, a); });
    ASSERT_EQ(another.Login(peer().Url(), "alice", "secret").m_strCode, "OK");
    std::vector<std::string> ids = SentClientIds();
    // Two logins by m_protocol, the refused one included, and one by another make three.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);

    fs::remove(IdFileBeforeLogin());
    // A new object is used after the removal, so the id has to come from the folder and not from
    // anything an earlier object may still hold.
    CProtocol third;
    third.SetUserDirFunc([this](const std::string& w, const std::string& a) { return UserDir(w, a); });
    ASSERT_EQ(third.Login(peer().Url(), "alice", "secret").m_strCode, "OK");
    ids = SentClientIds();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_NE(ids[3], ids[0]);
    // The replacement id is written back to the file, not just sent.
    EXPECT_EQ(json::parse(ReadFile(IdFileBeforeLogin()))["ClientId"], ids[3]);
}

TEST_F(ProtocolLoginTest, WithoutAFolderGivenTheDeviceIdIsKeptInTheConfiguredUserFolder) {
    CProtocol first;  // as the service runs it: the configuration names the folder
    ASSERT_EQ(first.Login(peer().Url(), "alice", "secret").m_strCode, "OK");
    CProtocol second;  // the next process
    ASSERT_EQ(second.Login(peer().Url(), "alice", "secret").m_strCode, "OK");
    const std::vector<std::string> ids = SentClientIds();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    // Before a process's first login its record names no account on no server.
    CServiceConfig::Instance()->GetUserDir("", "");
    // Read after the GetUserDir call above, since the logins before it ran for alice and the id
    // file belongs to the empty identity.
    const std::string file = CServiceConfig::Instance()->GetSettings().UserDir + "/clientId.json";
    // rfind with position 0 can match only at the start, so this is a prefix test: the file must
    // lie below this test's data folder.
    EXPECT_EQ(file.rfind(m_tmp.PathOf("data/db/users/"), 0), 0u) << file;
    EXPECT_EQ(json::parse(ReadFile(file))["ClientId"], ids[0]);
}

TEST_F(ProtocolLoginTest, AnUnreadableDeviceIdFileFailsTheLogin) {
    // Three ways to be unreadable: no JSON at all, JSON without the key, and the key with a number
    // where text is needed. All end in a type derived from json::exception.
    for (const char* content : {"not json", "{\"Other\": 1}", "{\"ClientId\": 7}"}) {
        // An ofstream does not create missing folders, and no login has made this one yet. On
        // later rounds the folder exists and the call does nothing.
        fs::create_directories(UserDir("", ""));
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before Login reads it.
        std::ofstream(IdFileBeforeLogin(), std::ios::trunc) << content;
        EXPECT_THROW(m_protocol.Login(peer().Url(), "alice", "secret"), nlohmann::json::exception) << content;
    }
    EXPECT_TRUE(peer().Requests().empty());
    EXPECT_EQ(ReadFile(IdFileBeforeLogin()), "{\"ClientId\": 7}");  // not rewritten
}

TEST_F(ProtocolLoginTest, VersionMismatchAnswersByTheOfferedVersion) {
    struct Case {
        const char* offered;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"5.4.3.9", 200, SCLangCfg::instance()->GetText("upgrade-version-notmatch1")},
        {"5.4.4.1", 200, SCLangCfg::instance()->GetText("upgrade-version-notmatch2")},
        {"5.4.5.0", 0, "VersionNotMatched"},  // newer: its download starts, the login fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        // A missing language text would make the message comparison below meaningless, so it stops
        // the test here.
        ASSERT_FALSE(c.message.empty());
        peer().Reset();
        peer().Fail(
            "/user/clientLogin", "json",
            {{"status", 400},
             {"code", "VersionNotMatched"},
             {"message", "client too old"},
             {"data", {{"version", c.offered}, {"downloadUrl", "http://elsewhere:81/pkg/velto_setup.exe?x=1"}}}});
        LogCapture log;
        // The returned result is rewritten for the user and has no data, while GetLoginResult
        // keeps the peer's message and data; the checks below hold the two apart.
        psdk::HttpResult r = m_protocol.Login(peer().Url(), "alice", "secret");
        EXPECT_EQ(r.m_strCode, "VersionNotMatched");
        EXPECT_EQ(r.m_nHttpStatus, c.status);
        EXPECT_EQ(r.m_strMessage, c.message);
        EXPECT_TRUE(r.DataText().empty());
        // The kept reply is the server's.
        EXPECT_EQ(m_protocol.GetLoginResult().m_nHttpStatus, 200);
        EXPECT_EQ(m_protocol.GetLoginResult().m_strMessage, "client too old");
        EXPECT_EQ(m_protocol.GetLoginResult().GetDataJson()["version"], c.offered);
        // The status column doubles as the sign that no download starts: the error line must
        // appear for the older and equal versions and be absent for the newer one.
        EXPECT_EQ(log.Has(std::string("New version ") + c.offered + " , now version 5.4.4.1", google::GLOG_ERROR),
                  c.status == 200);
    }
}

TEST_F(ProtocolLoginTest, VersionMismatchWithoutItsDataFailsTheLogin) {
    // The data is an object but has no version member, so reading it throws.
    peer().Fail("/user/clientLogin", "json", {{"status", 400}, {"code", "VersionNotMatched"}, {"data", {{"x", 1}}}});
    EXPECT_THROW(m_protocol.Login(peer().Url(), "alice", "secret"), nlohmann::json::exception);
    // The reply is kept before its data is read, so it can still be queried after the exception.
    EXPECT_EQ(m_protocol.GetLoginResult().m_strCode, "VersionNotMatched");
}

TEST(ProtocolErrno, EveryCodeOfTheTable) {
    // Values are negated errno numbers, such as -13 for EACCES and -5 for EIO. A code outside the
    // table, the empty one included, falls back to -22, EINVAL.
    const std::pair<const char*, int> cases[] = {
        {"None", -22},
        {"OK", 0},
        {"Unknown", -22},
        {"InvalidArgument", -22},
        {"NoConnectServer", -5},
        {"FileIsLocked", -13},
        {"ExpiredToken", -13},
        {"PermissionDenied", -13},
        {"InvalidAuthorization", -13},
        {"ExpiredAuthorization", -13},
        {"InvalidFileName", -22},
        {"FileNameRepeat", -22},
        {"StoreNotExist", -19},
        {"FileNotExist", -2},
        {"NotDirectory", -2},  // ENOENT, not ENOTDIR
        {"", -22},
        {"ok", -22},  // exact match only
        {"BlockNotExist", -22},
    };
    for (const auto& c : cases) EXPECT_EQ(CProtocol::ErrorCodeToErrno(c.first), c.second) << c.first;
}

TEST_F(ProtocolLoginTest, RegisterClientIdTakesTheNewToken) {
    LoginSdk();
    psdk::CHttpSend* send = psdk::SCHttpSend::instance();
    // Copied before the call, because the request must still carry the old token while the sender
    // holds the new one afterwards.
    const std::string before = send->GetToken();
    ASSERT_TRUE(m_protocol.RegisterClientId());
    const std::string after = send->GetToken();
    EXPECT_NE(after, before);
    json rec = peer().Requests("/api/Token", "PUT").at(0);
    EXPECT_EQ(PeerServer::HeaderOf(rec, "Authorization"), "Bearer " + before);
    const std::string clientId = PeerServer::HeaderOf(rec, "X-PFS-ClientId");
    EXPECT_TRUE(std::regex_match(clientId, std::regex("[0-9A-F]{32}"))) << clientId;
    // The peer must have stored exactly the id sent in the header, and no second one.
    EXPECT_EQ(peer().State()["users"]["alice"]["client_ids"], json::array({clientId}));

    // The new token works; refusals and a reply without a token leave it in place.
    ASSERT_TRUE(m_protocol.RegisterClientId());
    const std::string third = send->GetToken();
    // With times set to 1 the scripted reply is used up by the next call, so the two failures do
    // not overlap.
    peer().Fail("/api/Token", "json", {{"status", 503}, {"code", "ServiceUnavailable"}, {"times", 1}});
    EXPECT_FALSE(m_protocol.RegisterClientId());
    // Status and code both report success here, but the data is a number instead of a token, so
    // the call must still return false.
    peer().Fail("/api/Token", "json", {{"status", 200}, {"code", "OK"}, {"data", 42}, {"times", 1}});
    EXPECT_FALSE(m_protocol.RegisterClientId());
    EXPECT_EQ(send->GetToken(), third);
}

}  // namespace
