// Shared pieces of the document-route tests: the process's message service on a port the system
// chose (notifications reach a websocket client), a logged-in session against the test server with a
// user folder of its own, a scripted document opener, requests handed to a route directly, and
// helpers that make store files, locks and versions on the test server.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Common/Base64.h"
#include "base/Common/LangCfg.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "platform/UserPrompt.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "service/EditFinishedMonitor.h"
#include "service/HttpExchange.h"
#include "service/OpenedFile.h"
#include "service/ServiceFixture.h"
#include "service/TransferEngines.h"
#include "service/msghander.h"
#include "service/msgservice.h"
#include "vd/db/veltoconf.h"
#include "vd/net/Setting.h"
#include "vd/net/protocol.h"

namespace docstest {

namespace fs = boost::filesystem;
using json = nlohmann::json;
using svctest::WaitFor;

// A file that can't be opened reads as an empty string, the same as an empty file; Opened() relies
// on this before the opener has written its first line.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the missing parent folders and replaces any earlier content. The stream closes on return,
// so a caller may read or run the file straight away.
inline void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets a file's last-write time (UTC seconds).
inline void SetMTime(const std::string& path, time_t t) {
    // The pair is access time, then modification time; both get the same whole second, with no
    // nanoseconds.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Reads the owner's write bit from the mode instead of trying to open the file, because a root
// user could write to a file whose bit is off. A missing file counts as not writable.
inline bool IsWritable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

// One request of the local API, handed to a route without a socket.
class FakeExchange : public CHttpExchange {
public:
    // Names are stored in lower case so that GetHeader finds them in any spelling. Two names that
    // differ in case alone share one entry, and the later in map order wins: of "X-Id" and "x-id",
    // the value of "x-id" stays.
    FakeExchange(const std::map<std::string, std::string>& headers, const std::string& body = "") : m_body(body) {
        for (const auto& h : headers) m_headers[Lower(h.first)] = h.second;
    }
    // The address, target and method are fixed, since Call() picks the route by member pointer; a
    // route sees the same three values whatever the test is about.
    std::string GetUri() const override { return "http://127.0.0.1:1/test"; }
    std::string GetTarget() const override { return "/test"; }
    std::string GetMethod() const override { return "GET"; }
    // An absent header and one set to an empty value both give an empty string.
    std::string GetHeader(const std::string& name) const override {
        auto it = m_headers.find(Lower(name));
        return it == m_headers.end() ? "" : it->second;
    }
    // The names come out in lower case and sorted, not as the test spelled or ordered them.
    std::vector<std::pair<std::string, std::string>> GetHeaders() const override {
        return {m_headers.begin(), m_headers.end()};
    }
    std::string GetBody() const override { return m_body; }
    // This and the three setters after it drop what they are given, so a test can check a route's
    // returned HttpResult but not a status, header or body set on the exchange.
    void SetStatus(int) override {}
    void AppendHeader(const std::string&, const std::string&) override {}
    void ReplaceHeader(const std::string&, const std::string&) override {}
    void SetBody(const std::string&) override {}

private:
    static std::string Lower(std::string s) {
        // The cast to unsigned char matters: tolower is undefined for a negative char, which a
        // byte above 127 is where char is signed.
        for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    }
    std::map<std::string, std::string> m_headers;
    std::string m_body;
};

// The process: folders, language, settings store and the running message service.
class DocsEnvironment : public ::testing::Environment {
public:
    // The folders and variables come first, then the configuration and settings store, and the
    // service thread last, so that the thread starts with all of them in place. An ASSERT that
    // fails here leaves the port at 0.
    void SetUp() override {
        m_dir.reset(new TempDir("velto-docs"));
        m_env.reset(new ScopedEnv());
        for (const char* d : {"runtime", "config", "data", "home"}) fs::create_directories(m_dir->PathOf(d));
        // The XDG rules ask for a runtime folder that its owner alone can access.
        fs::permissions(m_dir->PathOf("runtime"), fs::owner_all);
        m_env->Set("XDG_RUNTIME_DIR", m_dir->PathOf("runtime"));
        m_env->Set("XDG_CONFIG_HOME", m_dir->PathOf("config"));
        m_env->Set("XDG_DATA_HOME", m_dir->PathOf("data"));
        m_env->Set("HOME", m_dir->PathOf("home"));
        // Port 0 lets the system choose, so test programs running side by side don't collide; the
        // number in use is read back from GetListenPort() below.
        m_env->Set("VELTO_SERVICE_PORT", "0");
        // Cleared so that a value in the developer's own shell doesn't reach the tests.
        m_env->Unset("VELTO_UI_ORIGINS");
        const std::string conf = m_dir->PathOf("veltoservice.conf");
        WriteText(conf, json({{"AutoRun", 0},
                              {"DownloadSpeed", 0},
                              {"MaxCacheSize", 0},
                              {"MinLogLevel", 0},
                              {"MySyncMode", "FileMeta"},
                              {"ServicePort", 14170},
                              {"ShareMountName", "0"},
                              {"ShareSyncMode", "FileMeta"},
                              {"UploadSpeed", 0},
                              {"UserDataPath", m_dir->PathOf("data")},
                              {"Version", {5, 4, 4, 1}}})
                            .dump());
        CServiceConfig::Instance()->Load(conf);
        psdk::CGobalSetting::Instance()->Open(m_dir->PathOf("GobalSetting.db"));
        SCLangCfg::instance()->LoadLanguage(5);  // English texts
        // Run() gets a thread of its own because it has to keep serving while the tests run;
        // TearDown() calls Stop() and then joins it.
        m_thread = std::thread([] { SCMsgService::instance()->Run(); });
        // The port is known once the service listens, which happens on the other thread at some
        // later moment, so it can't be read right after the thread starts.
        ASSERT_TRUE(WaitFor([] { return SCMsgService::instance()->GetListenPort() > 0; }));
        s_port = SCMsgService::instance()->GetListenPort();
    }
    // The resume task, the message service and the transfer engines are stopped before the
    // variables are put back, because changing the environment while another thread reads it is a
    // data race. The folder goes later, with this object.
    void TearDown() override {
        COpenedFile::Instance()->StopResume();
        SCMsgService::instance()->Stop();
        // When SetUp() fails before the thread is made there is nothing to join, and joining an
        // empty std::thread throws.
        if (m_thread.joinable()) m_thread.join();
        psdk::SCFileDownload2::instance()->Stop();
        psdk::SCFileUpload2::instance()->Stop();
        SCEditFinishedMonitor::instance()->Stop();
        m_env.reset();
    }
    static int Port() { return s_port; }

private:
    std::unique_ptr<TempDir> m_dir;
    std::unique_ptr<ScopedEnv> m_env;
    std::thread m_thread;
    // Static, so that DocsTest can connect without holding the environment object.
    static inline int s_port = 0;
};

// A notification as the websocket client got it.
struct Notice {
    std::string id;
    json data;  // {"code", "message", "data"}
};

// A logged-in session with a user folder and openFiles.db of its own, a websocket client and an
// opener that notes every document it is asked to open.
class DocsTest : public peertest::PeerTest {
protected:
    // Runs before each test. The services are process-wide singletons, so whatever an earlier test
    // or suite left in them is set anew here: session, addresses, user folder and poll periods.
    void SetUp() override {
        PeerTest::SetUp();
        // Has to follow PeerTest::SetUp(), whose reset gives the server fresh state.
        peer().SetConfig({{"download_path_is_folder", true}});
        platform::UserPrompt::Reset();

        CProtocol* protocol = SCProtocol::instance();
        psdk::HttpResult login = protocol->Login(peer().Url(), "alice", "secret");
        ASSERT_EQ(login.m_strCode, "OK") << login.m_strMessage;
        const psdk::LoginInfo& info = protocol->GetLoginInfo();
        // Each suite starts its own server on a new port, so the shared sender must be pointed at
        // the current one.
        psdk::SCHttpSend::instance()->SetApiUrl(info.strApiUrl);
        psdk::SCHttpSend::instance()->SetOssUrl(info.strOssUrl);
        psdk::SCHttpSend::instance()->SetToken(info.strToken);
        psdk::SCS3Client::instance()->Disable();

        // Changes a copy and stores it back, which keeps the other settings loaded from the
        // configuration file.
        ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
        settings.UserDir = m_dir.PathOf("user");
        CServiceConfig::Instance()->SetSettings(settings);
        fs::create_directories(DbDir());

        psdk::SCFileDownload2::instance()->SetPollPeriodMs(1);
        psdk::SCFileUpload2::instance()->SetPollPeriodMs(1);

        // The opener notes the document and stays while the hold file exists.
        m_opener = m_dir.PathOf("opener.sh");
        // The line is written before the loop starts, so Opened() shows the document while the
        // opener is still running. A test that creates the hold file keeps the document "open";
        // deleting it ends the script within about 20 ms.
        WriteText(m_opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + OpenedLog() + "'\nwhile [ -e '" + HoldFile() +
                                "' ]; do sleep 0.02; done\n");
        // WriteText() creates the file without the execute bit, and the opener has to be runnable.
        fs::permissions(m_opener, fs::owner_all);
        m_env.Set("VELTO_DOCUMENT_OPENER", m_opener);

        m_ws.reset(new svctest::WsClient(DocsEnvironment::Port()));
        ASSERT_TRUE(m_ws->IsOpen());
        // The client can consider itself open before the service has counted the connection; a
        // notification sent in between could miss it.
        ASSERT_TRUE(WaitFor([] { return SCMsgService::instance()->GetConnectionCount() > 0; }));
    }
    // The hold file goes first so that openers still waiting on it can end. The resume task is
    // stopped before its timing is changed, and the base class clears the token last.
    void TearDown() override {
        ::unlink(HoldFile().c_str());
        m_ws.reset();
        COpenedFile::Instance()->StopResume();
        COpenedFile::Instance()->SetResumeTiming(8000, nullptr);  // the clock may be this test's
        PeerTest::TearDown();
    }

    // Opens openFiles.db of this test's user folder and starts the resume task (as a login does).
    void InitOpenedFiles(int64_t periodMs = 3600 * 1000, std::function<uint32_t()> now = nullptr) {
        // The timing is set before Init() starts the task. With the default period of an hour, a
        // test sees the first pass, awaited below, and no further timed one; a test that needs
        // more passes gives a short period.
        COpenedFile::Instance()->SetResumeTiming(periodMs, std::move(now));
        COpenedFile::Instance()->Init(DbDir());
        ASSERT_TRUE(WaitFor([] { return COpenedFile::Instance()->GetResumePasses() >= 1; }));
    }
    // Waits until the resume task has done n more passes.
    void WaitPasses(uint64_t n) {
        // The target is counted from the passes done so far: with 3 done and n = 2, the wait ends
        // at 5.
        const uint64_t target = COpenedFile::Instance()->GetResumePasses() + n;
        ASSERT_TRUE(WaitFor([&] { return COpenedFile::Instance()->GetResumePasses() >= target; }));
    }

    std::string UserDir() const { return m_dir.PathOf("user"); }
    std::string DbDir() const { return m_dir.PathOf("user") + "/db"; }
    std::string OpenedLog() const { return m_dir.PathOf("opened.log"); }
    // SetUp() doesn't create this file, so by default the opener notes the document and exits at
    // once.
    std::string HoldFile() const { return m_dir.PathOf("hold"); }
    std::string Local(const std::string& rel) const { return m_dir.PathOf("local/" + rel); }
    // One entry per opening in the order noted, so a document opened twice appears twice; empty
    // when nothing was opened yet.
    std::vector<std::string> Opened() const {
        std::vector<std::string> lines;
        std::string text = ReadText(OpenedLog()), line;
        std::istringstream in(text);
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    std::string UserId() { return SCProtocol::instance()->GetUserId(); }

    // ---- the test server ----
    static json MakeStore(const std::string& type, const std::string& name = "team") {
        return peer().Control("POST", "store", {{"name", name}, {"account", "alice"}, {"type", type}});
    }
    // Ids travel as text between these helpers: the server's state is keyed by text, while request
    // bodies take the number, hence the std::stoi in the calls below.
    static std::string StoreId(const json& store) { return std::to_string(store["id"].get<int>()); }
    // A file whose content the object service holds.
    static json MakeFile(const std::string& storeId, const std::string& name, const std::string& content,
                         const std::string& parent = "00000000000000010000000000000001") {
        // The content goes as Base64 because a JSON string must be valid UTF-8, and test files may
        // hold arbitrary bytes.
        return peer().Control("POST", "dlfile",
                              {{"storeId", std::stoi(storeId)},
                               {"parentId", parent},
                               {"name", name},
                               {"content_b64", pbase::Base64Encode(content)}});
    }
    static json MakeDir(const std::string& storeId, const std::string& name,
                        const std::string& parent = "00000000000000010000000000000001") {
        return peer().Control("POST", "node",
                              {{"storeId", std::stoi(storeId)}, {"parentId", parent}, {"name", name}, {"type", 0}});
    }
    // Another client's upload: a new version of the file.
    static json NewVersion(const std::string& storeId, const std::string& fileId, const std::string& content,
                           const std::string& account = "bob") {
        // The whole content is sent as a list of one block. The default account differs from the
        // logged-in "alice", so the change comes from someone else.
        return peer().Control("POST", "file_content",
                              {{"storeId", std::stoi(storeId)},
                               {"fileId", fileId},
                               {"blocks_b64", {pbase::Base64Encode(content)}},
                               {"account", account}});
    }
    static json FileNode(const std::string& storeId, const std::string& fileId) {
        // Fetches the server's state afresh on each call. Both an unknown store and an unknown
        // file give null, so a test can check that a file is gone.
        json nodes = peer().State()["nodes"][storeId];
        return nodes.contains(fileId) ? nodes[fileId] : json(nullptr);
    }
    static void SetLock(const std::string& storeId, const std::string& fileId, const std::string& account,
                        const std::string& type) {
        peer().Control("POST", "setlock",
                       {{"storeId", std::stoi(storeId)}, {"fileId", fileId}, {"account", account}, {"type", type}});
    }
    static json LockOf(const std::string& storeId, const std::string& fileId) {
        json locks = peer().State()["locks"];
        const std::string key = storeId + "/" + fileId;
        return locks.contains(key) ? locks[key] : json(nullptr);
    }

    // ---- routes ----
    static psdk::HttpResult Call(psdk::HttpResult (CMsgHander::*route)(CHttpExchange&),
                                 const std::map<std::string, std::string>& headers, const std::string& body = "") {
        FakeExchange con(headers, body);
        // The route runs on the test's own thread and has finished when this returns, but
        // notifications it causes may still arrive later; use WaitNotice() for those.
        return (SCMsgHander::instance()->*route)(con);
    }

    // ---- notifications ----
    std::vector<Notice> Notices() { return NoticesIn(m_ws->Messages()); }
    // A frame that isn't a JSON object is skipped. An object must carry a text "MsgId", or the
    // conversion throws and the test fails.
    static std::vector<Notice> NoticesIn(const std::vector<std::string>& frames) {
        std::vector<Notice> out;
        for (const std::string& frame : frames) {
            json j = json::parse(frame, nullptr, false);
            if (j.is_object()) out.push_back({j["MsgId"].get<std::string>(), j["MsgData"]});
        }
        return out;
    }
    // Looks at the frames received so far without waiting, so an empty result doesn't prove that
    // none will come.
    std::vector<Notice> NoticesOf(const std::string& id) {
        std::vector<Notice> out;
        for (auto& n : Notices()) {
            if (n.id == id) out.push_back(n);
        }
        return out;
    }
    // Waits, woken by every frame, for a notification that satisfies the test; false when none came.
    bool WaitNotice(const std::string& id, const std::function<bool(const json&)>& test, Notice* out = nullptr,
                    int /*formerDeadline*/ = 0) {
        // The frames are parsed again at each wake-up, and the earliest match is the one copied to
        // out; out stays untouched when the wait fails.
        return m_ws->WaitFrames([&](const std::vector<std::string>& frames) {
            for (auto& n : NoticesIn(frames)) {
                if (n.id == id && test(n.data)) {
                    if (out) *out = n;
                    return true;
                }
            }
            return false;
        });
    }
    // The last "downloadTask"/"uploadTask" of a task: a failure or 100 %.
    bool WaitTaskEnd(const std::string& id, const std::string& taskId, Notice* out = nullptr) {
        return WaitNotice(
            id,
            [&](const json& d) {
                // The object check comes first because indexing other JSON values by name throws.
                // An upload at 100 % with another status is not over yet; it ends with
                // "commitToStore", while a download ends at 100 %. A failure also returns true, so
                // the caller must check the code in out.
                return d["data"].is_object() && d["data"]["taskId"] == taskId &&
                       (d["code"] != "OK" || (d["data"]["Progress"]["Percent"] == 100 &&
                                              (id == "downloadTask" || d["data"]["status"] == "commitToStore")));
            },
            out);
    }

    // Members are destroyed in reverse order, so the folder outlasts the client, the log capture
    // and the environment that still refers to it.
    TempDir m_dir{"velto-docs-test"};
    ScopedEnv m_env;
    // Collects from the fixture's construction on, so lines logged during SetUp() are in it too.
    LogCapture m_log;
    std::string m_opener;
    std::unique_ptr<svctest::WsClient> m_ws;
};

}  // namespace docstest
