// The session and system routes: login against the test server with its reuse rules, who, autorun,
// the free drive letters and the path of a server file on the drive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "common/PeerFixture.h"
#include "common/ScopedEnv.h"
#include "platform/Autorun.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "service/msghander.h"
#include "vd/db/veltoconf.h"

using namespace svctest;

namespace {

std::vector<std::string> LoginHeaders(const std::string& url, const std::string& account, const std::string& password) {
    return {"X-PFS-ServerUrl: " + url, "X-PFS-Account: " + account, "X-PFS-Password: " + password};
}

// The program against the test server; these tests are about the session, not the drive.
class LoginTest : public peertest::PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        WriteConfig(m_home, {{"ShareMountName", "0"}});
    }
    IsolatedHome m_home;
    ServiceProgram m_program{m_home};
};

// The local API in this process with a configuration of its own.
class SystemRoutesTest : public peertest::PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        fs::create_directories(m_home.ConfigFolder());
        fs::copy_file(fs::path(VELTO_SERVICE_BIN).parent_path() / "veltoservice.conf", m_home.ConfigPath());
        ASSERT_TRUE(CServiceConfig::Instance()->Load(m_home.ConfigPath()));
    }
    HttpReply Autorun(const std::vector<std::string>& headers) { return Http("GET", m_svc->Url("/autorun"), headers); }
    static std::string Entry() {
        std::string command;
        return platform::AutostartRead("veltoservice", &command) ? command : "<none>";
    }
    static bool AutoRunSetting() {
        CServiceConfig::Instance()->Reload();
        return CServiceConfig::Instance()->GetSettings().AutoRun;
    }

    IsolatedHome m_home;
    std::unique_ptr<LocalService> m_svc{new LocalService()};
};

}  // namespace

TEST_F(LoginTest, LoginThenOnlyTheSameSessionIsReused) {
    m_program.StartService();
    EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["data"]["status"], "none");
    // Pages of the server may use the API once its session exists.
    const std::string serverPage = "Origin: " + peer().Url();
    EXPECT_EQ(Http("GET", m_program.Url("/who"), {serverPage}).status, 403);

    // Trailing separators of the server URL are dropped.
    HttpReply r = Http("GET", m_program.Url("/login"), LoginHeaders(peer().Url() + "//", "alice", "secret"));
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.Json();
    ASSERT_EQ(j["code"], "OK") << r.body;
    const json data = j["data"];
    EXPECT_EQ(data.size(), 5u) << data;
    EXPECT_TRUE(data["token"].is_string() && !data["token"].get<std::string>().empty());
    EXPECT_TRUE(data["sessionId"].is_null());
    EXPECT_EQ(data["productName"], "Velto Disk");
    EXPECT_EQ(data["userInfo"]["account"], "alice");
    EXPECT_EQ(data["webUrl"], peer().Url());
    EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["data"]["status"], "logined");
    EXPECT_EQ(Http("GET", m_program.Url("/who"), {serverPage}).Json()["data"]["status"], "logined");
    ASSERT_EQ(peer().Requests("/user/clientLogin").size(), 1u);

    // The same account at the same server gets the session again, without a second login.
    HttpReply again = Http("POST", m_program.Url("/login"), LoginHeaders(peer().Url(), "alice", "secret"));
    EXPECT_EQ(again.Json(), j);

    struct Refused {
        std::vector<std::string> headers;
        long status;
        std::string code;
    };
    const std::string other = "http://localhost:" + std::to_string(peer().Port());
    const std::vector<Refused> refused = {
        {LoginHeaders(peer().Url(), "bob", "bob-pass"), 200, "PermissionDenied"},
        {LoginHeaders(other, "alice", "secret"), 200, "PermissionDenied"},
        {LoginHeaders(peer().Url(), "alice", "wrong"), 200, "PermissionDenied"},
        {{}, 400, "InvalidArgument"},
        {{"X-PFS-ServerUrl: " + peer().Url(), "X-PFS-Account: alice"}, 400, "InvalidArgument"},
    };
    for (const Refused& c : refused) {
        HttpReply no = Http("GET", m_program.Url("/login"), c.headers);
        EXPECT_EQ(no.status, c.status) << no.body;
        EXPECT_EQ(no.Json()["code"], c.code) << no.body;
        EXPECT_TRUE(no.Json()["data"].is_null()) << no.body;
    }
    EXPECT_EQ(peer().Requests("/user/clientLogin").size(), 1u);

    // Neither the password nor the token reaches the log.
    Http("GET", m_program.Url("/exit"));
    EXPECT_EQ(m_program.Wait(), 0);
    const std::string log = ServiceLog(m_home);
    EXPECT_NE(log.find("X-PFS-Password : ***"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find(data["token"].get<std::string>()), std::string::npos);
}

// Started at the next log-in, from a session whose environment names other folders, the entry's
// command reads the configuration it was written from.
TEST_F(LoginTest, TheAutostartEntryStartsTheServiceWithItsConfiguration) {
    m_program.StartService();
    ASSERT_EQ(Http("GET", m_program.Url("/autorun"), {"X-VELTOSERVICE-AutoRun: true"}).Json()["code"], "OK");
    std::string command;
    ASSERT_TRUE(platform::AutostartRead("veltoservice", &command));
    Http("GET", m_program.Url("/exit"));
    EXPECT_EQ(m_program.Wait(), 0);

    // The person's session: its own configuration folder (the service prints the path it reads
    // first; --help ends it there).
    fs::create_directories(m_home.PathOf("session-config"));
    std::string out;
    int code = -1;
    ASSERT_TRUE(platform::RunAndCapture({"/usr/bin/env", "XDG_CONFIG_HOME=" + m_home.PathOf("session-config"),
                                         "/bin/sh", "-c", "exec " + command + " --help"},
                                        &out, &code))
        << command;
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.substr(0, out.find('\n')), m_home.ConfigPath()) << command << "\n" << out;
    EXPECT_FALSE(fs::exists(m_home.PathOf("session-config/velto"))) << command;
}

TEST_F(LoginTest, FailedLoginsAreTriedAgain) {
    m_program.StartService();
    struct Case {
        std::vector<std::string> headers;
        long status;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, 400, "InvalidArgument", "Login server url can't is empty!"},
        {{"X-PFS-ServerUrl: " + peer().Url()}, 400, "InvalidArgument", "Login account can't is empty!"},
        {{"X-PFS-ServerUrl: " + peer().Url(), "X-PFS-Account: alice"},
         400,
         "InvalidArgument",
         "Login password can't is empty!"},
        {LoginHeaders(peer().Url(), "alice", "wrong"), 200, "InvalidPassword", ""},
        // Nothing listens on port 1.
        {LoginHeaders("http://127.0.0.1:1", "alice", "secret"), 200, "NoConnectServer", ""},
    };
    for (const Case& c : cases) {
        HttpReply r = Http("GET", m_program.Url("/login"), c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.Json()["code"], c.code) << r.body;
        if (!c.message.empty()) {
            EXPECT_EQ(r.Json()["message"], c.message);
        }
        EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["data"]["status"], "none");
    }
    HttpReply ok = Http("GET", m_program.Url("/login"), LoginHeaders(peer().Url(), "alice", "secret"));
    EXPECT_EQ(ok.Json()["code"], "OK") << ok.body;
}

// The place of the desktop UI program is one for every test process beside this one (the folder
// above theirs): a test that installs it or needs it missing holds this lock for its length.
class UiProgramPlace {
public:
    UiProgramPlace()
        : m_fd(::open((platform::UiProgramPath(GetModulePath()) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(m_fd, 0);
        if (m_fd >= 0) {
            EXPECT_EQ(::flock(m_fd, LOCK_EX), 0);
        }
    }
    ~UiProgramPlace() {
        if (m_fd >= 0) ::close(m_fd);
    }
    UiProgramPlace(const UiProgramPlace&) = delete;
    UiProgramPlace& operator=(const UiProgramPlace&) = delete;

private:
    int m_fd;
};

// The desktop UI program (which this project does not build) where it would be installed: in the
// folder above the service's; removed again at the end.
class InstalledUiProgram {
public:
    InstalledUiProgram() : m_path(platform::UiProgramPath(GetModulePath())) {
        std::ofstream(m_path) << "#!/bin/sh\n";
        fs::permissions(m_path, fs::owner_all);
    }
    ~InstalledUiProgram() { fs::remove(m_path); }
    const std::string& Path() const { return m_path; }

private:
    UiProgramPlace m_place;
    std::string m_path;
};

TEST_F(SystemRoutesTest, AutorunWritesOneSharedEntry) {
    InstalledUiProgram program;
    const std::string ui = "\"" + program.Path() + "\"";
    // The service's configuration reaches it through the environment it finds it by.
    const std::string service = "env \"XDG_CONFIG_HOME=" + m_home.PathOf("config") + "\" \"XDG_DATA_HOME=" +
                                m_home.PathOf("data") + "\" \"VELTO_DRIVE_ROOT=" + m_home.PathOf("drives") + "\" \"" +
                                GetModulePath(GetExeFileName()) + "\"";
    struct Step {
        std::vector<std::string> headers;
        std::string entry;
        bool setting;
    };
    const std::vector<Step> steps = {
        {{"X-VELTOSERVICE-AutoRun: true"}, service, true},
        {{"X-VELTO-AutoRun: true", "X-VELTOSERVICE-AutoRun: true"}, ui, true},  // the UI program decides
        {{}, ui, true},                                                         // nothing changes
        {{"X-VELTO-AutoRun: yes"}, "<none>", false},  // any other value removes whichever is there
        {{"X-VELTOSERVICE-AutoRun: true"}, service, true},
        {{"X-VELTOSERVICE-AutoRun: false"}, "<none>", false},
        {{"X-VELTO-AutoRun: false"}, "<none>", false},  // removing what isn't there succeeds
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        HttpReply r = Autorun(steps[i].headers);
        EXPECT_EQ(r.status, 200) << i << ": " << r.body;
        EXPECT_EQ(r.Json(), json({{"code", "OK"}, {"message", "OK"}, {"data", nullptr}})) << i;
        EXPECT_EQ(Entry(), steps[i].entry) << i;
        EXPECT_EQ(AutoRunSetting(), steps[i].setting) << i;
    }
}

TEST_F(SystemRoutesTest, AutorunWritesThePersonsEntryAndNamesAMissingUiProgram) {
    // The person's desktop settings lie elsewhere than the service's (as under `make run`): their
    // session reads the entry there.
    ScopedEnv env;
    env.Set("VELTO_DESKTOP_CONFIG_HOME", m_home.PathOf("person-config"));
    EXPECT_EQ(Autorun({"X-VELTOSERVICE-AutoRun: true"}).Json()["code"], "OK");
    EXPECT_TRUE(fs::exists(m_home.PathOf("person-config/autostart/veltoservice.desktop")));
    EXPECT_FALSE(fs::exists(m_home.PathOf("config/autostart/veltoservice.desktop")));

    // No UI program installed: no entry names it, and the one there stays.
    UiProgramPlace place;
    const std::string service = Entry();
    HttpReply r = Autorun({"X-VELTO-AutoRun: true"});
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.Json()["code"], "FileNotExist");
    EXPECT_EQ(r.Json()["message"], "The desktop UI program " + platform::UiProgramPath(GetModulePath()) +
                                       " is not installed: no autostart entry names it");
    EXPECT_EQ(Entry(), service);
    EXPECT_TRUE(AutoRunSetting());
}

TEST_F(SystemRoutesTest, AutorunAnswersTheFailureWhenTheEntryWasNotWritten) {
    // The autostart folder can't be made: a file stands in its place.
    std::ofstream(m_home.PathOf("config/autostart")) << "in the way";
    ServiceSettings s = CServiceConfig::Instance()->GetSettings();
    s.AutoRun = false;
    CServiceConfig::Instance()->SetSettings(s);
    HttpReply r = Autorun({"X-VELTOSERVICE-AutoRun: true"});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.Json()["code"], "Unknown");
    EXPECT_EQ(Entry(), "<none>");
    EXPECT_FALSE(AutoRunSetting());
}

TEST_F(SystemRoutesTest, AvailableDrivesCountTheDriveOwnLetter) {
    json drives = Http("GET", m_svc->Url("/availableDrive")).Json()["data"]["drive"];
    ASSERT_EQ(drives.size(), 26u) << drives;
    EXPECT_EQ(drives.front(), "A");
    EXPECT_EQ(drives.back(), "Z");

    // A drive named by a folder adds no letter.
    ServiceSettings s = CServiceConfig::Instance()->GetSettings();
    s.ShareMountName = m_home.PathOf("drives/mine");
    CServiceConfig::Instance()->SetSettings(s);
    drives = Http("GET", m_svc->Url("/availableDrive")).Json()["data"]["drive"];
    for (const auto& d : drives) EXPECT_EQ(d.get<std::string>().size(), 1u) << drives;
}

TEST_F(SystemRoutesTest, PathOfAServerFileOnTheDrive) {
    LoginSdk();
    const std::string sid = peer().State()["stores"].begin().key();
    const std::string storeName = peer().State()["stores"][sid]["name"];
    const std::string storeType = peer().State()["stores"][sid]["type"];
    const std::map<std::string, std::string> spaceKeys = {
        {"private", "mySpace"}, {"cooperative", "cooperativeSpace"}, {"public", "publicSpace"}};
    pbase::CPFileInfo dir, file;
    psdk::CRemoteFile remote(sid);
    ASSERT_TRUE(remote.CreateDirectory("00000000000000010000000000000001", "docs", dir).IsOK());
    ASSERT_TRUE(remote.CreateFile(dir.strID, "plan.txt", file).IsOK());

    // The drive shows the store in the folder of its space (named by the language tables, which
    // the service has loaded from its start).
    const std::string space = ServiceText(spaceKeys.at(storeType));
    HttpReply r =
        Http("GET", m_svc->Url("/getVirualDiskPath"), {"X-PFS-StoreId: " + sid, "X-PFS-FileId: " + file.strID});
    ASSERT_EQ(r.Json()["code"], "OK") << r.body;
    EXPECT_EQ(r.Json()["data"]["path"], m_home.PathOf("drives") + "/Y/" + space + "/" + storeName + "/docs/plan.txt");

    // The server's path names the space itself: it is the path below the drive's folder as it stands.
    peer().Fail(".*/FileAbsolutePath", "json",
                {{"status", 200}, {"code", "OK"}, {"data", "/" + space + "/elsewhere/x.txt"}, {"times", 1}});
    r = Http("GET", m_svc->Url("/getVirualDiskPath"), {"X-PFS-StoreId: " + sid, "X-PFS-FileId: " + file.strID});
    EXPECT_EQ(r.Json()["data"]["path"], m_home.PathOf("drives") + "/Y/" + space + "/elsewhere/x.txt") << r.body;

    HttpReply missing = Http("GET", m_svc->Url("/getVirualDiskPath"),
                             {"X-PFS-StoreId: " + sid, "X-PFS-FileId: 0123456789abcdef0123456789abcdef"});
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.Json()["code"], "FileNotExist") << missing.body;
}
