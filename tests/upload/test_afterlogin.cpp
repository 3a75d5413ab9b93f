// The set-up after a login against the test server: the desktop shortcut, the user's folder and
// what is pointed at it, the root disk's mount with the threads it starts, and a failed set-up
// that leaves the login to be tried again.
#include <fstream>

#include <boost/filesystem.hpp>

#include "base/Common/LangCfg.h"
#include "base/DB/FileStore.h"
#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "common/PrivateHome.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/SdkContext.h"
#include "vd/db/EditLock.h"
#include "vd/db/veltoconf.h"
#include "vd/net/AfterLogin.h"
#include "vd/net/Setting.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;

// Runs real logins against the test server with the set-up's outward steps replaced by hooks. The
// hooks write what they were asked to do into m_calls and m_mounted, so a test sets the
// configuration and flags, logs in, and then reads those two lists along with the files and
// settings left behind.
class AfterLoginTest : public peertest::PeerTest {
protected:
    // The settings and edit-lock stores are process-wide singletons, so each is opened only if
    // nothing opened it before. Their files go into the suite's folder and not a test's own,
    // because they stay open from one test to the next.
    static void SetUpTestSuite() {
        PeerTest::SetUpTestSuite();
        s_dir = new TempDir("velto-afterlogin");
        SCLangCfg::instance()->LoadLanguage(9);  // "appName" is "Velto Drive"
        if (!psdk::CGobalSetting::Instance()->IsOpen())
            psdk::CGobalSetting::Instance()->Open(s_dir->PathOf("GobalSetting.db"));
        // The service opens the edit-lock store at its start, before any login.
        if (!CEditLock::Instance()->IsOpen()) CEditLock::Instance()->Init(s_dir->path().string());
    }
    // The hooks of the last test capture its fixture, which is gone by now. Default hooks replace
    // them so that no later login in this process calls through a dangling pointer.
    static void TearDownTestSuite() {
        SetAfterLoginHooks(AfterLoginHooks());
        delete s_dir;
        s_dir = nullptr;
        PeerTest::TearDownTestSuite();
    }
    void SetUp() override {
        PeerTest::SetUp();
        UsePrivateHome(m_env, m_home);
        // DesktopNames iterates this folder, and directory_iterator throws when the folder is
        // missing.
        fs::create_directories(Desktop());
        psdk::SCS3Client::instance()->Disable();
        // The setting store outlives a test, so a product name saved by one login would otherwise
        // be seen by the next test.
        psdk::CGobalSetting::Instance()->SetValue<std::string>("G_ProductName", "");
        Configure(s_dir->PathOf("data"), "0");
        m_calls.clear();
        AfterLoginHooks hooks;
        hooks.fnInitOpenedFiles = [this](const std::string& f) { m_calls.push_back("opened files " + f); };
        hooks.fnHasRootDisk = [this] { return m_bHasRootDisk; };
        // The attempt is recorded before the outcome is decided, so a refused mount counts in
        // m_mounted too. The reason is filled in only on failure.
        hooks.fnMount = [this](const VDiskInfo& d, std::string& why) {
            m_mounted.push_back(d);
            if (!m_bMountWorks) why = "its folder is not empty";
            return m_bMountWorks;
        };
        hooks.fnStartRefreshLoop = [this] { m_calls.push_back("refresh loop"); };
        hooks.fnStartPipeServers = [this] { m_calls.push_back("pipe servers"); };
        SetAfterLoginHooks(hooks);
    }
    void TearDown() override {
        // A login that mounted the disk has started this process-wide manager; it has to stop
        // before the base fixture is taken down.
        SCUpload::instance()->Stop();
        // Later logins of this process would take the configured limits over.
        ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
        settings.UploadSpeed = 0;
        settings.DownloadSpeed = 0;
        CServiceConfig::Instance()->SetSettings(settings);
        // The limits in force in the HTTP sender are held apart from the stored settings, so both
        // are cleared.
        psdk::SCHttpSend::instance()->SetSpeedLimit(0, 0);
        PeerTest::TearDown();
    }
    // Reads the settings, changes five fields and writes all of them back, so the other fields
    // keep their values. It must run before the login that is to use them.
    static void Configure(const std::string& strData, const std::string& strMount) {
        ServiceSettings s = CServiceConfig::Instance()->GetSettings();
        s.UserDataPath = strData;
        s.ShareMountName = strMount;
        s.ShareSyncMode = SyncMode_Intelligent;
        s.UploadSpeed = 1000000;
        s.DownloadSpeed = 2000000;
        CServiceConfig::Instance()->SetSettings(s);
    }
    std::string Desktop() const { return m_home.PathOf("Desktop"); }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // login looks for it.
    void Shortcut(const std::string& name) {
        std::ofstream(Desktop() + "/" + name + ".desktop") << "[Desktop Entry]\n";
    }
    // Directory order is unspecified, hence the sort. Tests compare the whole list, so a leftover
    // or extra shortcut fails them as well.
    std::vector<std::string> DesktopNames() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(Desktop())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    psdk::HttpResult Login(CProtocol& protocol) { return protocol.Login(peer().Url(), "alice", "secret"); }

    static inline TempDir* s_dir = nullptr;
    TempDir m_home{"velto-afterlogin-home"};
    ScopedEnv m_env;
    std::vector<std::string> m_calls;
    std::vector<VDiskInfo> m_mounted;
    // The hooks read both flags when they are called, so a test may change them between two
    // logins.
    bool m_bHasRootDisk = false;
    bool m_bMountWorks = true;
};

TEST_F(AfterLoginTest, TheDesktopShortcutFollowsTheProductName) {
    // The product is called as the client itself: nothing is touched, nothing stored.
    peer().SetConfig({{"productName", "Velto Drive"}});
    Shortcut("Velto Drive");
    CProtocol first;
    ASSERT_EQ(Login(first).m_strCode, "OK");
    EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Velto Drive.desktop"});
    EXPECT_EQ(psdk::CGobalSetting::Instance()->GetValue<std::string>("G_ProductName"), "");

    // Another product name: the shortcut is renamed and the name kept.
    peer().SetConfig({{"productName", "Acme Disk"}});
    CProtocol second;
    ASSERT_EQ(Login(second).m_strCode, "OK");
    // Comparing the full list shows a rename and not a copy: the old name must be gone.
    EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Acme Disk.desktop"});
    EXPECT_EQ(psdk::CGobalSetting::Instance()->GetValue<std::string>("G_ProductName"), "Acme Disk");

    // A shortcut under the client's own name that shows up later goes at the next login.
    Shortcut("Velto Drive");
    // Both shortcuts exist at this point and the stored name already equals the server's, so the
    // clean-up must not depend on the product name having changed.
    CProtocol third;
    ASSERT_EQ(Login(third).m_strCode, "OK");
    EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Acme Disk.desktop"});
}

TEST_F(AfterLoginTest, EverythingPointsAtTheUsersFolder) {
    CProtocol protocol;
    ASSERT_EQ(Login(protocol).m_strCode, "OK");
    const std::string strWeb = protocol.GetLoginInfo().strWebUrl;
    // The folder is the user name plus the first four characters of the MD5 of the web address, so
    // the same name on another server normally gets a folder of its own.
    const std::string strUser = s_dir->PathOf("data") + "/db/users/alice" + pbase::GetStringMd5(strWeb).substr(0, 4);
    EXPECT_EQ(CServiceConfig::Instance()->GetSettings().UserDir, strUser);
    EXPECT_TRUE(fs::is_directory(strUser));
    EXPECT_EQ(psdk::SCSdkContext::instance()->GetDataDir(), strUser);
    EXPECT_TRUE(fs::exists(strUser + "/db/auth.db"));
    EXPECT_TRUE(fs::exists(strUser + "/UserSetting.db"));
    EXPECT_EQ(pbase::CFileStore::GetDbPath().generic_string(), strUser);
    EXPECT_EQ(psdk::CGobalSetting::Instance()->GetValue<std::string>("Login_InternalUrl"), strWeb);
    // Mount name "0" is configured, so opening the file list is the only hook call; neither the
    // refresh loop nor the pipe servers may appear.
    EXPECT_EQ(m_calls, std::vector<std::string>{"opened files " + strUser + "/db"});
}

TEST_F(AfterLoginTest, TheRootDiskIsMountedAndServedOnlyWhenItShouldBe) {
    LogCapture log;
    const std::string kNoMount =
        "If a virtual disk device has been created, no initial creation is required\xEF\xBC\x81";
    // The mount name and the two flags after it are the input of a case; bMountTried and bServed
    // are what the login must lead to.
    struct Case {
        const char* name;
        const char* mountName;
        bool bHasRootDisk;
        bool bMountWorks;
        bool bMountTried;
        bool bServed;
    };
    // Order matters: the cases share one user folder, and a deletedFiles.db left there by a served
    // login would break the rows expecting none. Those rows therefore come before any mount
    // succeeds.
    const Case cases[] = {
        {"mount name 0", "0", false, true, false, false},
        {"root disk there already", "Y:\\", true, true, false, false},
        {"mount fails", "Y:\\", false, false, true, false},
        {"mounted", "Y:\\", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(s_dir->PathOf("data"), c.mountName);
        m_bHasRootDisk = c.bHasRootDisk;
        m_bMountWorks = c.bMountWorks;
        m_calls.clear();
        m_mounted.clear();
        // The log is captured across all cases, so the check below compares with the count taken
        // before this login.
        const int nNoMountLines = log.Count(kNoMount);
        CProtocol protocol;
        const psdk::HttpResult result = Login(protocol);
        // An assertion and not an expectation, because m_mounted[0] is read further down.
        ASSERT_EQ(m_mounted.size(), c.bMountTried ? 1u : 0u);
        if (c.bMountTried && !c.bMountWorks) {
            // A drive that could not be mounted fails the login, saying why, and the next login
            // mounts again.
            EXPECT_NE(result.m_strCode, "OK");
            EXPECT_NE(protocol.GetLoginResult().m_strCode, "OK");
            EXPECT_NE(result.m_strMessage.find("could not be mounted: its folder is not empty"), std::string::npos)
                << result.m_strMessage;
            EXPECT_TRUE(log.Has("The drive Y:\\ could not be mounted: its folder is not empty", google::GLOG_ERROR));
            // The same protocol object logs in again with a working mount: one refused attempt
            // plus this one gives the 2 entries expected.
            m_bMountWorks = true;
            EXPECT_EQ(Login(protocol).m_strCode, "OK");
            EXPECT_EQ(m_mounted.size(), 2u);
            // The retry started the manager, and the continue skips the stop at the end of the
            // loop.
            SCUpload::instance()->Stop();
            continue;
        }
        ASSERT_EQ(result.m_strCode, "OK");
        // Without an attempt the login logs exactly one more such line, for instance from 1 to 2
        // in the second case; with an attempt the count stays as it was.
        EXPECT_EQ(log.Count(kNoMount), nNoMountLines + (c.bMountTried ? 0 : 1));
        const bool bServed = std::find(m_calls.begin(), m_calls.end(), "pipe servers") != m_calls.end();
        EXPECT_EQ(bServed, c.bServed);
        EXPECT_EQ(std::find(m_calls.begin(), m_calls.end(), "refresh loop") != m_calls.end(), c.bServed);
        if (c.bMountTried) {
            const VDiskInfo& d = m_mounted[0];
            EXPECT_EQ(d.strStoreId, "rootStoreId");
            EXPECT_EQ(d.strMountName, "Y:\\");
            EXPECT_EQ(d.strVolumeName, "Velto Disk");
            EXPECT_EQ(d.llTotalSize, 1LL << 40);
            EXPECT_EQ(d.llFreeSize, 1LL << 40);
            EXPECT_EQ(d.nDiskType, 0);
            EXPECT_EQ(d.nSyncMode, 2);
        }
        // The upload manager runs exactly when the disk is served: a second start does nothing.
        EXPECT_EQ(fs::exists(CServiceConfig::Instance()->GetSettings().UserDir + "/deletedFiles.db"), c.bServed);
        SCUpload::instance()->Stop();
    }
}

TEST_F(AfterLoginTest, AFailedSetUpLeavesTheLoginToBeTriedAgain) {
    // The data folder lies below a file: the user's folder cannot be made.
    std::ofstream(m_home.PathOf("blocker")) << "x";
    // A folder cannot be created beneath a regular file, so making the user's folder fails
    // whatever rights the test runs with.
    Configure(m_home.PathOf("blocker") + "/data", "0");
    CProtocol protocol;
    psdk::HttpResult r = Login(protocol);
    EXPECT_NE(r.m_strCode, "OK");
    EXPECT_NE(protocol.GetLoginResult().m_strCode, "OK");
    // Even the opened-files hook was not reached: the set-up stops at the folder.
    EXPECT_TRUE(m_calls.empty());

    // Only the data folder is corrected; the protocol object is the one that failed, so a
    // remembered failure would show here.
    Configure(s_dir->PathOf("data"), "0");
    EXPECT_EQ(Login(protocol).m_strCode, "OK");
    EXPECT_EQ(protocol.GetLoginResult().m_strCode, "OK");
    // The failed login added nothing, and with mount name "0" the good one adds just the
    // opened-files call.
    EXPECT_EQ(m_calls.size(), 1u);
}

}  // namespace
