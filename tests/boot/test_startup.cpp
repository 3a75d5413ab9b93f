// Start-up of the launcher: its root, config.json, the single instance, the folder and
// disk checks, and the order of the port checks.
#include <set>

#include "BootFixture.h"
#include "crossbase/common/langcfg.h"
#include "server/boot.h"

using namespace boottest;

namespace {

// Checks the launcher's start-up decisions, first in the helpers that work on plain strings and
// JSON, then through InitInstance on a prepared app. The fixture replaces the service query, the
// port check and the process end with recorders, so a test can compare the exact order of
// questions and the point where start-up stopped. Each InitInstance call here is meant to return
// false, by a busy port or an earlier refusal, so no stack is launched. A run that gets as far as
// the instance lock leaves it held, and tests that start the same app again release it first.
TEST(BootRoot, IsTheProgramFolderWithoutItsLastTwoComponents) {
    // The results fit three cuts at the last separator: "/srv/velto/bin/boot/" becomes
    // "/srv/velto/bin/boot", then "/srv/velto/bin", then "/srv/velto". Without the trailing
    // separator the same three cuts go one folder too far and give "/srv".
    const struct {
        const char* folder;
        const char* root;
    } cases[] = {
        {"/srv/velto/bin/boot/", "/srv/velto"},
        {"/opt/My Server/bin/boot/", "/opt/My Server"},
        {"C:/Server/bin/boot/", "C:/Server"},
        {"/srv/velto/bin/boot", "/srv"},  // the first pass only drops a trailing separator
    };
    for (const auto& c : cases) EXPECT_EQ(boot::RootFromModuleFolder(c.folder), c.root) << c.folder;
}

TEST(BootRoot, AnyNonAsciiCharacterInThePathIsRefused) {
    // The bytes c3 a9 are one accented Latin letter in UTF-8, so the refusal covers more than
    // Chinese names.
    const struct {
        const char* path;
        bool refused;
    } cases[] = {
        {"/srv/velto/bin/boot/", false},
        {"/srv/服务器/bin/boot/", true},
        {"/srv/caf\xc3\xa9/bin/boot/", true},
        {"/srv/\x80x/bin/boot/", false},  // one stray byte is no character
    };
    for (const auto& c : cases) EXPECT_EQ(boot::HasNonAsciiPath(c.path), c.refused) << c.path;
}

TEST(BootConfig, PortMembersAreNumbersOrBooleans) {
    // The fraction of 2020.9 is dropped, and 4294967295 wraps to -1 in a 32-bit int, while 1e300
    // is refused as out of range. Member "h" is a number where an object is expected, which must
    // count as not found.
    const nlohmann::json config = nlohmann::json::parse(R"({"service": {
        "a": {"port": 2020}, "b": {"port": 2020.9}, "c": {"port": true}, "d": {"port": false},
        "e": {"port": "2020"}, "f": {"port": null}, "g": {}, "h": 5, "i": {"port": 4294967295},
        "j": {"port": 1e300}}})");
    const struct {
        const char* service;
        bool ok;
        int value;
    } cases[] = {{"a", true, 2020}, {"b", true, 2020}, {"c", true, 1},  {"d", true, 0},
                 {"e", false, 0},   {"f", false, 0},   {"g", false, 0}, {"h", false, 0},
                 {"x", false, 0},   {"i", true, -1},   {"j", false, 0}};
    for (const auto& c : cases) {
        int value = 0;
        EXPECT_EQ(boot::ReadConfigInt(config, {"service", c.service, "port"}, &value), c.ok) << c.service;
        // The output is compared only on success, so the zeros in the failing rows are fillers and
        // promise nothing.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.service;
        }
    }
}

class StartupTest : public BootTest {
protected:
    StartupTest() {
        // InitInstance makes the program's folder its working folder, so it has to exist on disk.
        boost::filesystem::create_directories(ModuleFolder());
        m_app.m_strModuleFolder = ModuleFolder();
        // The disk check needs a path that exists; the temporary root stands for the system
        // volume.
        m_app.m_strSystemVolume = Root();
        m_app.m_endProcess = [this](int code) { m_ends.push_back(code); };
        // Answers from m_running and notes the name, so both the answer and the order of questions
        // are under the test's control.
        m_app.m_isServiceRunning = [this](const std::string& name) {
            m_queries.push_back(name);
            return m_running.count(name) > 0;
        };
        m_app.m_checkPort = [this](int port) {
            m_checked.push_back(port);
            // 0 means busy and 1 means free.
            return port == m_busyPort ? 0 : 1;
        };
    }

    boot::CveltosApp m_app;
    std::vector<int> m_ends;
    std::set<std::string> m_running;
    std::vector<std::string> m_queries;
    std::vector<int> m_checked;
    // With 0 none of the configured ports counts as busy.
    int m_busyPort = 0;
};

TEST_F(StartupTest, PortsAreCheckedInOrderForTheServicesThatDoNotRun) {
    // Ports 8081 and 8082 are skipped while velto-web runs, 8083 and 8084 while velto-oss and
    // velto-db both run; 8085 is checked even when all three run. The web port is taken over only
    // on the way past its check: with 8081 busy it is still 2020, with 8083 busy it is already
    // 8082.
    const struct {
        std::set<std::string> running;
        int busy;
        std::vector<std::string> queries;
        std::vector<int> checked;
        int webPort;
    } cases[] = {
        {{}, 8085, {"velto-web", "velto-oss", "velto-db"}, {8081, 8082, 8083, 8084, 8085}, 8082},
        {{"velto-web", "velto-oss", "velto-db"}, 8085, {"velto-web", "velto-oss", "velto-db"}, {8085}, 2020},
        {{"velto-web"}, 8085, {"velto-web", "velto-oss", "velto-db"}, {8083, 8084, 8085}, 2020},
        {{"velto-oss", "velto-db"}, 8085, {"velto-web", "velto-oss", "velto-db"}, {8081, 8082, 8085}, 8082},
        // the first busy port ends start-up: nothing after it is asked or read
        {{}, 8081, {"velto-web"}, {8081}, 2020},
        {{}, 8083, {"velto-web", "velto-oss"}, {8081, 8082, 8083}, 8082},
    };
    WriteConfig(Ports(8081, 8082, 8083, 8084, 8085));
    m_app.m_args = {"boot", "--enable-startup"};
    for (const auto& c : cases) {
        m_running = c.running;
        m_busyPort = c.busy;
        m_queries.clear();
        m_checked.clear();
        // Both values survive from the previous round: a web port of 8082 would hide that it was
        // not read, and a held lock would stand in the way of the next start.
        m_app.m_nWebPort = 2020;
        m_app.m_instanceLock.reset();
        EXPECT_FALSE(m_app.InitInstance());
        EXPECT_EQ(m_queries, c.queries);
        EXPECT_EQ(m_checked, c.checked);
        EXPECT_EQ(m_app.m_nWebPort, c.webPort);
        // A busy port only makes InitInstance return false; the process end is not requested from
        // there.
        EXPECT_TRUE(m_ends.empty());
        EXPECT_FALSE(m_app.m_startThread.joinable());
    }
    EXPECT_TRUE(m_app.m_bEnableStartup);
    EXPECT_EQ(m_app.m_strRoot, Root());
    EXPECT_TRUE(boost::filesystem::is_directory(Root() + "/log/boot"));
}

TEST_F(StartupTest, AnUnreadablePortMemberIsReportedAndEndsStartUp) {
    nlohmann::json config = Ports(8081, 8082, 8083, 8084, 8085);
    // A string is no valid port even when its text is a number.
    config["service"]["oss"]["port"] = "8083";
    WriteConfig(config);
    EXPECT_FALSE(m_app.InitInstance());
    // Members are read one by one as their turn comes, so the ports before the bad one have
    // already been checked.
    EXPECT_EQ(m_checked, (std::vector<int>{8081, 8082}));
    const auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, Root() + "/etc/config.json service.oss.port error!");
    EXPECT_EQ(asked[0].caption, "Velto网盘服务器");
}

TEST_F(StartupTest, AMissingOrBrokenConfigShowsItsPathAndStartsNothing) {
    // No configuration has been written yet, so this first start fails on opening the file.
    EXPECT_FALSE(m_app.InitInstance());
    // The object is cut off after its first key, so the second start opens the file but cannot
    // parse it.
    WriteFile(Root() + "/etc/config.json", "{\"service\": ");
    EXPECT_FALSE(m_app.InitInstance());
    const auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].text, Root() + "/etc/config.json open error!");
    EXPECT_EQ(asked[0].caption, "Velto网盘服务器");
    EXPECT_EQ(asked[0].type, platform::MB_ICONERROR);
    EXPECT_EQ(asked[1].text, Root() + "/etc/config.json parse error!");
    EXPECT_TRUE(m_queries.empty());
    EXPECT_TRUE(m_ends.empty());
    // The lock is not yet taken at this point, which is why the second start above needed no
    // reset.
    EXPECT_FALSE(m_app.m_instanceLock);
    EXPECT_FALSE(boost::filesystem::exists(Root() + "/log"));
    // The refused start ends the process with 1, not as a success.
    EXPECT_EQ(m_app.ExitInstance(), 1);
    EXPECT_EQ(m_ends, std::vector<int>{1});
}

TEST_F(StartupTest, AWorkingFolderThatCannotBeTakenIsLoggedAndStartUpGoesOn) {
    // The folder is never created, so changing to it fails.
    m_app.m_strModuleFolder = m_tmp.PathOf("gone/bin/boot/");
    EXPECT_FALSE(m_app.InitInstance());
    EXPECT_TRUE(m_log.HasLine("condition SetCurrentDirectoryW((boost::locale::conv::to_utf<wchar_t>(GetModulePath(), "
                              "\"UTF-8\")).c_str()) is FALSE",
                              google::GLOG_ERROR));
    const auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 1u);
    // The root is still derived from the unusable folder, and a prompt about its configuration
    // shows that start-up went past the failed step.
    EXPECT_EQ(asked[0].text, m_tmp.PathOf("gone") + "/etc/config.json open error!");
}

TEST_F(StartupTest, ASecondInstanceOpensTheConsoleOnPort2020AndEnds) {
    WithDesktop();
    WriteConfig(Ports(8081, 8082, 8083, 8084, 8085));
    // Has to run before the second app exists, since the call names no app and must take the lock
    // for m_app.
    ASSERT_EQ(boot::CheckSingleInstance(), 1);  // this app is the first instance
    {
        boot::CveltosApp second;
        second.m_strModuleFolder = ModuleFolder();
        std::vector<int> ends;
        second.m_endProcess = [&ends](int code) { ends.push_back(code); };
        second.m_isServiceRunning = [](const std::string&) { return false; };
        EXPECT_FALSE(second.InitInstance());
        // A second launch ends with 0, unlike the refusals that end with 1.
        EXPECT_EQ(ends, std::vector<int>{0});
        EXPECT_FALSE(second.m_instanceLock);
        // The configured 8082 is not taken over, which is why the console opens on 2020.
        EXPECT_EQ(second.m_nWebPort, 2020);
    }
    EXPECT_TRUE(m_queries.empty());
    EXPECT_FALSE(boost::filesystem::exists(Root() + "/log"));
    const auto opened = platform::ShellOpened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, "http://127.0.0.1:2020");
    // The desktop's opener runs on its own: it has written its line before the folder goes.
    ASSERT_TRUE(WaitFor([this] { return !ReadLines(Opened()).empty(); }));
    EXPECT_EQ(ReadLines(Opened()), std::vector<std::string>{"http://127.0.0.1:2020"});
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
    // m_app holds the lock but has never created a window, so the search for the first instance's
    // window finds nothing.
    EXPECT_TRUE(m_log.Has("System API FindWindow result failed"));
}

TEST_F(StartupTest, LowSpaceOnTheSystemVolumeIsReportedAndStartUpGoesOn) {
    WriteConfig(Ports(8081, 8082, 8083, 8084, 8085));
    // With all three services running only 8085 is left to check, and its being busy ends both
    // rounds at a known place.
    m_running = {"velto-web", "velto-oss", "velto-db"};
    m_busyPort = 8085;
    const struct {
        std::string volume;
        bool reported;
    } cases[] = {{Root(), false}, {Root() + "/no such volume", true}};
    for (const auto& c : cases) {
        platform::UserPrompt::Reset();
        m_checked.clear();
        m_app.m_instanceLock.reset();
        m_app.m_strSystemVolume = c.volume;
        EXPECT_FALSE(m_app.InitInstance());
        const auto asked = platform::UserPrompt::Asked();
        ASSERT_EQ(asked.size(), c.reported ? 1u : 0u) << c.volume;
        if (c.reported) {
            EXPECT_EQ(asked[0].text, boot::LangText("L_CDiskNoAvilable"));
            EXPECT_EQ(asked[0].type, platform::MB_ICONERROR);
        }
        // The port check was reached in both rounds, so the report did not stop start-up.
        EXPECT_EQ(m_checked, std::vector<int>{8085});
    }
}

TEST_F(StartupTest, AProgramUnderANonAsciiFolderIsRefused) {
    const std::string root = m_tmp.PathOf("服务器");
    boost::filesystem::create_directories(root + "/bin/boot");
    // The configuration is valid, which leaves the folder name as the reason for the refusal.
    WriteFile(root + "/etc/config.json", Ports(8081, 8082, 8083, 8084, 8085).dump());
    m_app.m_strModuleFolder = root + "/bin/boot/";
    EXPECT_FALSE(m_app.InitInstance());
    // Here InitInstance itself requests the end, whereas a missing configuration leaves that to
    // ExitInstance.
    EXPECT_EQ(m_ends, std::vector<int>{1});
    EXPECT_TRUE(m_checked.empty());
    const auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "安装路径中存在中文，将导致Web服务无法启动，请卸载程序后重新安装到一个英文路径下！");
    EXPECT_EQ(asked[0].caption, "Velto网盘服务器");
}

}  // namespace
