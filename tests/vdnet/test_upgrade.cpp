// The upgrade after a login refused for the client's version: which offered versions start the
// download, where the installer comes from, the notifications on the websocket, and when the
// installer may run.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Base64.h"
#include "base/Common/Common.h"
#include "base/Common/LangCfg.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
// The websocket client and waits of the service tests; their program runner is not used here.
#ifndef VELTO_SERVICE_BIN
#define VELTO_SERVICE_BIN ""
#endif
#include "service/ServiceFixture.h"
#include "service/msgservice.h"
#include "vd/db/MsgNotify.h"
#include "vd/db/veltoconf.h"
#include "vd/net/protocol.h"

using json = nlohmann::json;
namespace fs = boost::filesystem;

namespace {

const char* const kInstallerPath = "/client/velto_setup.exe";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process's message service on a thread (port chosen by the system) and the configuration
// file whose folder receives the installer.
class UpgradeTest : public peertest::PeerTest {
protected:
    static void SetUpTestSuite() {
        PeerTest::SetUpTestSuite();
        SCLangCfg::instance()->LoadLanguage(9);
        s_tmp = new TempDir("velto-upgrade");
        fs::create_directories(s_tmp->PathOf("velto"));
        fs::copy_file(std::string(VELTO_SOURCE_DIR) + "/service/veltoservice.conf",
                      s_tmp->PathOf("velto/veltoservice.conf"));
        CServiceConfig::Instance()->Load(s_tmp->PathOf("velto/veltoservice.conf"));
        s_env = new ScopedEnv();
        s_env->Set("VELTO_SERVICE_PORT", "0");
        s_thread = new std::thread([] { SCMsgService::instance()->Run(); });
        ASSERT_TRUE(svctest::WaitFor([] { return SCMsgService::instance()->GetListenPort() > 0; }));
        // As the service does at start: the drive's notices go out over the message service.
        SetMsgNotifier([](const std::string& id, const nlohmann::ordered_json& data) {
            return SCMsgService::instance()->Notify(id, data);
        });
    }
    static void TearDownTestSuite() {
        SetMsgNotifier(nullptr);
        SCMsgService::instance()->Stop();
        s_thread->join();
        delete s_thread;
        delete s_env;
        delete s_tmp;
        PeerTest::TearDownTestSuite();
    }
    void SetUp() override {
        PeerTest::SetUp();
        fs::remove(Installer());
        fs::remove(Installer() + ".tmp");
        m_client = std::make_unique<svctest::WsClient>(SCMsgService::instance()->GetListenPort());
        ASSERT_TRUE(m_client->IsOpen());
        ASSERT_TRUE(svctest::WaitFor([] { return SCMsgService::instance()->GetConnectionCount() == 1; }));
    }
    void TearDown() override {
        m_client.reset();
        svctest::WaitFor([] { return SCMsgService::instance()->GetConnectionCount() == 0; });
        PeerTest::TearDown();
    }
    static std::string Installer() { return s_tmp->PathOf("velto/velto_setup.exe"); }

    // A login refused with the offered version; the facade waits for its download as it goes.
    static psdk::HttpResult RefusedLogin(const std::string& offered, const std::string& downloadUrl =
                                                                         "http://elsewhere.invalid:81/client/"
                                                                         "velto_setup.exe?sig=abc") {
        peer().Fail("/user/clientLogin", "json",
                    {{"status", 400},
                     {"code", "VersionNotMatched"},
                     {"message", "client too old"},
                     {"data", {{"version", offered}, {"downloadUrl", downloadUrl}}},
                     {"times", 1}});
        CProtocol protocol;
        return protocol.Login(peer().Url(), "alice", "secret");
    }
    // The notifications of one message id, their data in order.
    std::vector<json> Notices(const std::string& id) {
        std::vector<json> out;
        for (const auto& m : m_client->Messages()) {
            json j = json::parse(m);
            if (j["MsgId"] == id) out.push_back(j["MsgData"]);
        }
        return out;
    }
    // Waits until a notification of the id arrived (it is sent before the facade lets go).
    bool WaitNotice(const std::string& id) {
        return svctest::WaitFor([&] { return !Notices(id).empty(); });
    }
    static void ServeInstaller(const std::string& bytes) {
        peer().Control("POST", "installer", {{"name", "velto_setup.exe"}, {"b64", pbase::Base64Encode(bytes)}});
    }

    static inline TempDir* s_tmp = nullptr;
    static inline ScopedEnv* s_env = nullptr;
    static inline std::thread* s_thread = nullptr;
    std::unique_ptr<svctest::WsClient> m_client;
};

TEST_F(UpgradeTest, OfferedVersionsComparedByTheirNumbers) {
    struct Case {
        const char* offered;
        bool download;
        const char* text;  // the language key of the answer when there is no download
    };
    const Case cases[] = {
        {"5.4.5.0", true, ""},
        {"5.4.10.1", true, ""},
        {"5.4.4.12", true, ""},
        {"6.0", true, ""},
        {"5.4.4.1", false, "upgrade-version-notmatch2"},
        {"5.4.4.1.0", false, "upgrade-version-notmatch2"},
        {"5.4.3.9", false, "upgrade-version-notmatch1"},
        {"5.3.99.0", false, "upgrade-version-notmatch1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        peer().ClearRequests();
        psdk::HttpResult r = RefusedLogin(c.offered);
        EXPECT_EQ(r.m_strCode, "VersionNotMatched");
        if (c.download) {
            EXPECT_EQ(r.m_strMessage, "VersionNotMatched");
            // Asked of the login's server, with the offered path and nothing of the offered host or query.
            json heads = peer().Requests(kInstallerPath, "HEAD");
            ASSERT_EQ(heads.size(), 1u);
            EXPECT_EQ(heads[0]["query"], "");
        } else {
            EXPECT_EQ(r.m_strMessage, SCLangCfg::instance()->GetText(c.text));
            EXPECT_TRUE(peer().Requests("/client/.*").empty());
        }
    }
}

TEST_F(UpgradeTest, AnInstallerFetchedOverPlainHttpIsKeptButNotRun) {
    const std::string marker = s_tmp->PathOf("ran");
    const std::string script = "#!/bin/sh\ntouch '" + marker + "'\n";
    ServeInstaller(script);
    LogCapture log;
    RefusedLogin("5.4.5.0");

    ASSERT_TRUE(WaitNotice("UpgradeError"));
    json error = Notices("UpgradeError").at(0);
    EXPECT_EQ(error["code"], "OK");
    EXPECT_TRUE(error["data"].is_null());
    EXPECT_NE(error["message"].get<std::string>().find("not over HTTPS"), std::string::npos) << error;
    // The progress reached the desktop UI, the end included.
    std::vector<json> progress = Notices("UpgradeDownload");
    ASSERT_FALSE(progress.empty());
    // Its members in the order the desktop UI was promised.
    bool bOrdered = false;
    for (const auto& m : m_client->Messages()) {
        if (m.rfind(R"({"MsgId":"UpgradeDownload","MsgData":{"Speed":)", 0) == 0) {
            bOrdered = m.find(R"(,"Percent":)") < m.find(R"(,"RemainingTime":{"Hour":)");
        }
    }
    EXPECT_TRUE(bOrdered);
    EXPECT_EQ(progress.back()["Percent"], 100);
    EXPECT_TRUE(progress.back()["Speed"].is_string());
    EXPECT_TRUE(progress.back()["RemainingTime"].contains("Hour"));

    EXPECT_EQ(ReadFile(Installer()), script);
    EXPECT_FALSE(fs::exists(Installer() + ".tmp"));
    struct stat st {};
    ASSERT_EQ(stat(Installer().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "never made runnable";
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(log.Has("Starting installer"));
    EXPECT_TRUE(log.Has("Download upgrade package from " + peer().Url() + kInstallerPath + " , Local path " +
                        Installer() + ".tmp"));
}

TEST_F(UpgradeTest, NoInstallerOrAFailedDownloadSendsTheErrorNotice) {
    // No length: the notice says "OK", nothing is written.
    RefusedLogin("5.4.5.0");
    ASSERT_TRUE(WaitNotice("UpgradeError"));
    EXPECT_EQ(Notices("UpgradeError").at(0)["message"], "OK");
    EXPECT_TRUE(peer().Requests(kInstallerPath, "GET").empty());
    EXPECT_FALSE(fs::exists(Installer()));

    // The length comes, the bytes do not: libcurl's text, and no partial file left.
    ServeInstaller("#!/bin/sh\n");
    peer().Fail(kInstallerPath, "html", {{"status", 500}, {"method", "GET"}});
    RefusedLogin("5.4.5.0");
    ASSERT_TRUE(svctest::WaitFor([&] { return Notices("UpgradeError").size() == 2; }));
    EXPECT_EQ(Notices("UpgradeError").at(1)["message"],
              peer().Url() + kInstallerPath + " HTTP response code said error");
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_FALSE(fs::exists(Installer() + ".tmp"));
}

TEST_F(UpgradeTest, OnlyHttpsFromTheLoginServerIsTrusted) {
    struct Case {
        const char* fetched;
        const char* server;
        bool trusted;
    };
    const Case cases[] = {
        {"https://disk.example.com/client/velto_setup.exe", "https://disk.example.com", true},
        {"https://DISK.example.com:443/client/x", "HTTPS://disk.example.com/", true},
        {"https://disk.example.com:8443/x", "https://disk.example.com:8443", true},
        {"http://disk.example.com/client/x", "https://disk.example.com", false},
        {"http://disk.example.com/client/x", "http://disk.example.com", false},
        {"https://evil.example.com/client/x", "https://disk.example.com", false},
        {"https://disk.example.com:8443/x", "https://disk.example.com", false},
        {"https://disk.example.com.evil.example/x", "https://disk.example.com", false},
        {"ftp://disk.example.com/x", "https://disk.example.com", false},
        {"", "https://disk.example.com", false},
        {"https://disk.example.com/x", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CProtocol::IsTrustedUpgradeUrl(c.fetched, c.server), c.trusted) << c.fetched << " from " << c.server;
    }
}

TEST(InstallerTest, StartsWithItsOptionsAsOneArgumentEach) {
    TempDir tmp("velto-installer");
    const std::string path = tmp.PathOf("velto_setup.exe");
    { std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.args\"\n"; }
    fs::permissions(path, fs::perms(0600));
    CProtocol protocol;
    protocol.RunInstaller(path);
    ASSERT_TRUE(svctest::WaitFor([&] { return fs::exists(path + ".args"); }, 30000));
    const std::string dir = pbase::GetParentPath(pbase::RemoveTrailingSeparators(GetModulePath("")));
    EXPECT_EQ(ReadFile(path + ".args"), "/Silent\n/RESTARTAPPLICATIONS\n/Upgrade\n/DIR=" + dir + "\n");
}

}  // namespace
