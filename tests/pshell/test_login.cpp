// Settings files, the client id and the login cache, in-process with an injected clock.
#include <sys/stat.h>

#include <sstream>

#include "PShellFixture.h"
#include "base/Adapter/FileEx_Win.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "pshell/PShell.h"

namespace pshelltest {
namespace {

// A fixed time in seconds. File times are set relative to it, so a cache's age is exact and does
// not depend on how long a test takes.
constexpr int64_t kNow = 1700000000;

// Drives the shell object directly instead of starting the program. Each call of NewShell stands
// for one run, so what two runs share is the data folder and the process-wide sender and S3
// client. Tests that must prove something came from a file therefore reset those singletons by
// hand.
class LoginTest : public PShellTest {
protected:
    void SetUp() override {
        // The base fixture comes first, because the shell's Init works on the data folder it
        // provides.
        PShellTest::SetUp();
        NewShell();
    }
    void TearDown() override {
        // The S3 client is a singleton and outlives the shell. Left enabled, it would carry over
        // into the next test.
        psdk::SCS3Client::instance()->Disable();
        m_shell.reset();
        PShellTest::TearDown();
    }
    // A run's object: nothing kept from the one before but the files.
    SCPShell& NewShell() {
        // Emptied for each run, so a check of the output sees only what the latest shell wrote.
        m_out.str("");
        // The assignment destroys the previous shell, so a reference returned by an earlier call
        // must not be used afterwards.
        m_shell = std::make_unique<SCPShell>();
        // Output and clock are set before Init, so that it already runs with both.
        m_shell->SetOutput(&m_out);
        m_shell->SetClock([] { return kNow; });
        m_shell->Init();
        return *m_shell;
    }
    SCPShell& shell() { return *m_shell; }
    std::string LoginFile() const { return m_home->DataDir() + "/pshLogin.conf"; }
    // Counts over the whole test, which is why callers compare the number before and after a step.
    size_t Logins() { return peer().Requests("/user/clientLogin").size(); }
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        // If stat fails, the failure is recorded and the zeroed structure gives mode 0, which
        // matches none of the expected modes.
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // Declared before the shell, which holds a pointer to it: members are destroyed in reverse
    // order, so the stream lives longer.
    std::ostringstream m_out;
    std::unique_ptr<SCPShell> m_shell;
};

TEST_F(LoginTest, AFreshLoginIsCachedPrivatelyAndReusedForUnderAnHour) {
    ASSERT_TRUE(shell().SetUser(peer().Url(), "alice", "secret"));
    ASSERT_TRUE(shell().Login()) << m_out.str();
    EXPECT_EQ(Logins(), 1u);
    EXPECT_EQ(psdk::SCHttpSend::instance()->GetApiUrl(), peer().Url() + "/api");
    // The cache holds the token: owner only, in a folder only the owner enters.
    EXPECT_EQ(Mode(LoginFile()), 0600u);
    EXPECT_EQ(Mode(m_home->DataDir()), 0700u);
    json cached = json::parse(ReadFile(LoginFile()));
    EXPECT_FALSE(cached["token"].get<std::string>().empty());
    EXPECT_TRUE(fs::is_directory(m_home->DataDir() + "/db"));

    struct Case {
        int64_t age;
        bool reused;
    };
    // The limit itself is excluded: 3599 seconds is reused, 3600 is not. A file time 100 seconds
    // in the future also leads to a fresh login, while an age of 0 is reused.
    for (const Case& c : {Case{3599, true}, Case{3600, false}, Case{-100, false}, Case{0, true}}) {
        pbase::SetFileWriteTime(LoginFile(), kNow - c.age);
        const size_t before = Logins();
        // The sender is shared by all runs in this process. With the old token left in it, the
        // remote command below would succeed even if the cache had not been applied.
        psdk::SCHttpSend::instance()->SetToken("");
        ASSERT_TRUE(NewShell().Login()) << c.age << m_out.str();
        EXPECT_EQ(Logins() - before, c.reused ? 0u : 1u) << "age " << c.age;
        // Reused or fresh, the sender carries a token the server knows.
        std::string out;
        EXPECT_TRUE(shell().RunRemoteCommand("ls /我的空间/alice private", out)) << c.age << " " << out;
    }
}

TEST_F(LoginTest, AMalformedCacheCostsOnlyAFreshLogin) {
    ASSERT_TRUE(shell().SetUser(peer().Url(), "alice", "secret"));
    // Three kinds of damage: text that is not JSON, an object whose userInfo has the wrong type,
    // and valid JSON that is not an object.
    for (const std::string& text :
         {std::string("{not json"), std::string("{\"token\": \"t\", \"userInfo\": 3}"), std::string("[]")}) {
        WriteFile(LoginFile(), text);
        // Ten seconds old, so its age would allow reuse and only the content can force the login.
        pbase::SetFileWriteTime(LoginFile(), kNow - 10);
        const size_t before = Logins();
        ASSERT_TRUE(NewShell().Login()) << text;
        EXPECT_EQ(Logins() - before, 1u) << text;
        EXPECT_FALSE(m_out.str().empty()) << "the reading error is shown: " << text;
        std::string out;
        EXPECT_TRUE(shell().RunRemoteCommand("ls /我的空间/alice private", out)) << out;
    }
}

TEST_F(LoginTest, AStandaloneCacheIsRebasedOnTheConfiguredServer) {
    ASSERT_TRUE(shell().SetUser(peer().Url(), "alice", "secret"));
    ASSERT_TRUE(shell().Login());
    json cached = json::parse(ReadFile(LoginFile()));
    // Stands for a cache whose addresses differ from the settings. The .invalid domain is reserved
    // and never resolves, so using it by mistake cannot reach a real server.
    cached["service"]["api"]["url"] = "http://elsewhere.invalid:1/api";
    cached["service"]["oss"]["url"] = "http://elsewhere.invalid:1/oss";
    WriteFile(LoginFile(), cached.dump());
    pbase::SetFileWriteTime(LoginFile(), kNow);
    const size_t before = Logins();
    ASSERT_TRUE(NewShell().Login());
    // No new login took place, so the addresses checked next were derived from the configured
    // server and not from a fresh answer.
    EXPECT_EQ(Logins(), before);
    EXPECT_EQ(psdk::SCHttpSend::instance()->GetApiUrl(), peer().Url() + "/api");
    EXPECT_EQ(psdk::SCHttpSend::instance()->GetOssUrl(), peer().Url() + "/oss");
}

TEST_F(LoginTest, ACachedBucketLoginSetsUpTheS3Client) {
    peer().SetUser({{"account", "bob"}, {"oss_url", peer().Url() + "/s3"}, {"oss", {{"type", "minio"}}}});
    ASSERT_TRUE(shell().SetUser(peer().Url(), "bob", "bob-pass"));
    ASSERT_TRUE(shell().Login());
    // The first login has already enabled the client. Switched off here, it can only be on again
    // through the second run.
    psdk::SCS3Client::instance()->Disable();
    // Sixty seconds lies well inside the hour, so the second run may use the cache.
    pbase::SetFileWriteTime(LoginFile(), kNow - 60);
    ASSERT_TRUE(NewShell().Login());
    EXPECT_TRUE(psdk::SCS3Client::instance()->IsEnabled());
    EXPECT_EQ(psdk::SCS3Client::instance()->GetOssInfo().strSecretKey, "SK-bob-s3cr3t");
    EXPECT_EQ(Mode(LoginFile()), 0600u);
}

TEST_F(LoginTest, ClientIdIsMadeOnceAndKeptUntilRemoved) {
    ASSERT_TRUE(shell().SetUser(peer().Url(), "alice", "secret"));
    ASSERT_TRUE(shell().Login());
    const std::string idFile = m_home->DataDir() + "/pshellId.json";
    const std::string first = json::parse(ReadFile(idFile))["ClientId"];
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(ReadFile(idFile), json({{"ClientId", first}}).dump(4) + "\n");
    // The id in the file must be the one sent with the login, not merely one of the right length.
    EXPECT_EQ(peertest::PeerServer::HeaderOf(peer().Requests("/user/clientLogin").back(), "X-PFS-ClientId"), first);

    // A fresh login (the cache is gone) keeps the id and does not rewrite its file.
    fs::remove(LoginFile());
    // Backdated so that a rewrite would show as a newer file time, even if it wrote the same id.
    pbase::SetFileWriteTime(idFile, kNow - 1000);
    ASSERT_TRUE(NewShell().Login());
    EXPECT_EQ(peertest::PeerServer::HeaderOf(peer().Requests("/user/clientLogin").back(), "X-PFS-ClientId"), first);
    EXPECT_EQ(pbase::GetFileWriteTime(idFile), static_cast<uint32_t>(kNow - 1000));

    fs::remove(LoginFile());
    fs::remove(idFile);
    ASSERT_TRUE(NewShell().Login());
    const std::string second = json::parse(ReadFile(idFile))["ClientId"];
    EXPECT_NE(second, first);
    EXPECT_EQ(peertest::PeerServer::HeaderOf(peer().Requests("/user/clientLogin").back(), "X-PFS-ClientId"), second);

    // A damaged id file (cut off, or not an object with a text id) gets a new id; the login goes on.
    for (const char* damaged : {"{\"ClientId\": \"ab", "[1]", "{\"ClientId\": 7}"}) {
        // The id is checked in the header of a login request, so a cached login that sends none
        // has to be ruled out.
        fs::remove(LoginFile());
        WriteFile(idFile, damaged);
        ASSERT_TRUE(NewShell().Login()) << damaged;
        // With exceptions off, unreadable text gives a discarded value that fails the is_object
        // check below, with the damaged text in the message.
        const json written = json::parse(ReadFile(idFile), nullptr, false);
        ASSERT_TRUE(written.is_object() && written["ClientId"].is_string()) << damaged;
        const std::string made = written["ClientId"];
        EXPECT_EQ(made.size(), 32u);
        EXPECT_EQ(peertest::PeerServer::HeaderOf(peer().Requests("/user/clientLogin").back(), "X-PFS-ClientId"), made);
    }
}

TEST_F(LoginTest, SettingsFileValues) {
    const std::string file = m_home->DataDir() + "/pshUser.conf";
    // The user command writes the defaults beside the three values, whatever the old file held.
    WriteFile(file,
              R"({"account":"old","currPath":"/x","debugModel":true,"logLevel":0,"password":"p","serverUrl":"u"})");
    ASSERT_TRUE(shell().SetUser("http://s", "a", "p2"));
    EXPECT_EQ(json::parse(ReadFile(file)), json({{"account", "a"},
                                                 {"currPath", "~"},
                                                 {"debugModel", false},
                                                 {"logLevel", 2},
                                                 {"password", "p2"},
                                                 {"serverUrl", "http://s"}}));
    EXPECT_EQ(Mode(file), 0600u);

    struct Case {
        std::string text;
        int level;
        std::string error;  // the start of the exception's message after the library's prefix
    };
    // A missing level gives the default 2. Booleans and fractions are converted, true to 1 and 3.7
    // to 3, while a string raises an error. In the rows with an error the level is not looked at.
    const std::vector<Case> cases = {
        {R"({"serverUrl":"u"})", 2, ""},
        {R"({"logLevel":true})", 1, ""},
        {R"({"logLevel":0})", 0, ""},
        {R"({"logLevel":3.7})", 3, ""},
        {R"({"logLevel":"x"})", 0, "type must be number, but is "},
        {R"({"account":5})", 0, "type must be string, but is "},
        {R"([])", 0, "cannot use value() with "},
    };
    for (const auto& c : cases) {
        WriteFile(file, c.text);
        SCPShell& s = NewShell();
        if (c.error.empty()) {
            ASSERT_TRUE(s.LoadUserConf()) << c.text;
            EXPECT_EQ(s.m_nLogLevel, c.level) << c.text;
            EXPECT_EQ(s.m_strCurrPath, "~");
        } else {
            try {
                s.LoadUserConf();
                // Reached only if loading did not throw, which would otherwise pass unnoticed.
                ADD_FAILURE() << "no error for " << c.text;
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
    fs::remove(file);
    // A missing file is an ordinary state: the result is false, with no exception and no output.
    EXPECT_FALSE(NewShell().LoadUserConf());
    EXPECT_EQ(m_out.str(), "");
}

TEST_F(LoginTest, ADataFolderLeftOpenIsClosedToOthers) {
    fs::permissions(m_home->DataDir(), fs::perms(0755));
    WriteFile(m_home->DataDir() + "/pshUser.conf", "{}");
    fs::permissions(m_home->DataDir() + "/pshUser.conf", fs::perms(0644));
    // Creating and initialising a shell is enough to close the folder. The settings file is only
    // checked after SetUser has written it.
    NewShell();
    EXPECT_EQ(Mode(m_home->DataDir()), 0700u);
    ASSERT_TRUE(shell().SetUser("http://s", "a", "p"));
    EXPECT_EQ(Mode(m_home->DataDir() + "/pshUser.conf"), 0600u);
}

}  // namespace
}  // namespace pshelltest
