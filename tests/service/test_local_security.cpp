// The service against the people it must not serve: another user of the same computer, a hostile
// server, requests built to break the frame, and a server too slow to answer. Every test runs the
// real program.
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "base/Common/Base64.h"
#include "common/ChildTools.h"
#include "common/MountTable.h"
#include "common/PeerFixture.h"

using namespace svctest;

namespace {

const std::string kRootId = "00000000000000010000000000000001";

std::vector<std::string> LoginHeaders(const std::string& url) {
    return {"X-PFS-ServerUrl: " + url, "X-PFS-Account: alice", "X-PFS-Password: secret"};
}

// A raw request: method, target and header lines, then the body.
std::string Request(const std::string& method, const std::string& target, int port,
                    const std::vector<std::string>& headers = {}, const std::string& body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string& h : headers) r += h + "\r\n";
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The service logged in at the test server, its drive mounted nowhere unless a test says so.
class SecurityTest : public peertest::PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        WriteConfig(m_home, {{"ShareMountName", "0"}});
    }
    int Start() { return m_program.StartService(); }
    void Login() {
        HttpReply r = Http("GET", m_program.Url("/login"), LoginHeaders(peer().Url()));
        ASSERT_TRUE(r.Json().is_object()) << r.status << " " << r.body;
        ASSERT_EQ(r.Json()["code"], "OK") << r.body;
    }
    // A file of alice's private store, made on the server's side: its wire record.
    json ServerFile(const std::string& parent, const std::string& name, const std::string& text) {
        return peer().Control("POST", "file",
                              {{"storeId", PrivateStore()},
                               {"parentId", parent},
                               {"name", name},
                               {"blocks_b64", {pbase::Base64Encode(text)}}});
    }
    std::string PrivateStore() { return StoreOf("alice", "private"); }

    IsolatedHome m_home;
    ServiceProgram m_program{m_home};
};

}  // namespace

TEST_F(SecurityTest, AnotherUsersProcessesAreRefusedBeforeAnyRoute) {
    // A file only its owner may read, and a folder another user may write into.
    const std::string privateDir = m_home.PathOf("owner-only");
    fs::create_directories(privateDir);
    ::chmod(privateDir.c_str(), 0700);
    const std::string secret = privateDir + "/secret.txt";
    std::ofstream(secret) << "the owner's own words";
    ::chmod(secret.c_str(), 0600);
    const std::string theirs = m_home.PathOf("their-folder");
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0777);
    ::chmod(m_home.Root().c_str(), 0755);

    const int port = Start();
    const std::string sid = PrivateStore();
    const json file = ServerFile(kRootId, "plan.txt", "plans");

    auto attack = [&](const std::string& request) { return StatusOf(RawExchangeAsOtherUser(port, request)); };
    const std::string handshake = Request("GET", "/", port,
                                          {"Upgrade: websocket", "Connection: Upgrade",
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
    // Before the owner: a login to a server of the attacker's choosing, and the notifications.
    EXPECT_EQ(attack(Request("GET", "/login", port, LoginHeaders(peer().Url()))), 403);
    EXPECT_EQ(attack(handshake), 403);
    EXPECT_EQ(peer().Requests("/user/clientLogin").size(), 0u);
    // The owner's own handshake goes through.
    EXPECT_EQ(StatusOf(RawExchange(port, handshake)), 101);

    Login();
    struct Attack {
        std::string what;
        std::string request;
    };
    const std::vector<Attack> attacks = {
        {"who", Request("GET", "/who", port)},
        {"upload a file only the owner reads",
         Request("POST", "/upload", port,
                 {"X-PFS-StoreId: " + sid, "X-PFS-ParentId: " + kRootId, "X-PFS-LocalPath: " + secret})},
        {"download into their folder",
         Request("GET", "/download", port,
                 {"X-PFS-StoreId: " + sid, "X-PFS-FileId: " + file["id"].get<std::string>(),
                  "X-PFS-PathOptions: " + theirs})},
        {"download over the owner's file",
         Request("GET", "/download", port,
                 {"X-PFS-StoreId: " + sid, "X-PFS-FileId: " + file["id"].get<std::string>(),
                  "X-PFS-PathOptions: " + privateDir, "X-PFS-Replace: true"})},
        {"preflight", Request("OPTIONS", "/exit", port, {"Access-Control-Request-Headers: x-pfs-storeid"})},
        {"exit", Request("POST", "/exit", port)},
        {"websocket", handshake},
    };
    for (const Attack& a : attacks) EXPECT_EQ(attack(a.request), 403) << a.what;

    // Nothing of it ran: no task reached the server, nothing was written, the service runs on.
    EXPECT_EQ(peer().Requests(".*/UploadTask", "POST").size(), 0u);
    EXPECT_EQ(peer().Requests(".*/DownloadTask", "POST").size(), 0u);
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_EQ(ReadFile(secret), "the owner's own words");
    EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["data"]["status"], "logined");
    Http("GET", m_program.Url("/exit"));
    EXPECT_EQ(m_program.Wait(), 0);
    EXPECT_NE(ServiceLog(m_home, "WARNING").find("is not this service's user"), std::string::npos);
}

TEST_F(SecurityTest, RequestsBuiltToBreakTheFrameAreRefusedBeforeTheRoute) {
    const int port = Start();
    struct Case {
        std::string what;
        std::string request;
        int status;
        std::string inBody;
    };
    const std::vector<Case> cases = {
        {"unknown method", Request("FOO", "/who", port), 405, "FOO"},
        {"trace", Request("TRACE", "/who", port), 405, "TRACE"},
        // Methods that name no action of the API run no route, the exit route included.
        {"delete", Request("DELETE", "/exit", port), 405, "DELETE"},
        {"patch", Request("PATCH", "/exit", port), 405, "PATCH"},
        // A name that only starts like ours: what follows its last colon is no port.
        {"host with a user part", "GET /exit HTTP/1.1\r\nHost: localhost:1@evil.test\r\n\r\n", 403,
         "PermissionDenied"},
        {"host with an empty port", "GET /exit HTTP/1.1\r\nHost: localhost:\r\n\r\n", 403, "PermissionDenied"},
        {"two lengths",
         "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-PFS-ServerUrl: " + peer().Url() +
             "\r\nX-PFS-Account: alice\r\nX-PFS-Password: secret\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\n"
             "[]{}",
         400, "Content-Length"},
        // A browser's preflight names no header when the request sends none of its own.
        {"preflight without headers", Request("OPTIONS", "/login", port, LoginHeaders(peer().Url())), 200, ""},
        {"body nested 100,000 deep",
         Request("POST", "/ExistedLocalPaths", port, {"X-PFS-StoreId: 1", "X-PFS-PathOptions: desktop"},
                 Nested(100000)),
         400, "nested deeper than 100 levels"},
    };
    for (const Case& c : cases) {
        const std::string reply = RawExchange(port, c.request);
        EXPECT_EQ(StatusOf(reply), c.status) << c.what << ": " << reply;
        EXPECT_NE(BodyOf(reply).find(c.inBody), std::string::npos) << c.what << ": " << reply;
    }
    // None of them logged in or ended the service, which answers on, also for a Host with its port.
    EXPECT_EQ(peer().Requests("/user/clientLogin").size(), 0u);
    EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["code"], "OK");
    EXPECT_EQ(StatusOf(RawExchange(port, "GET /who HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n")),
              200);
}

TEST_F(SecurityTest, HostileServerRepliesLeaveNothingBehind) {
    Start();
    Login();
    const std::string sid = PrivateStore();
    const json folder = MakeNode(sid, kRootId, "refused-name-folder", 0);
    json file = ServerFile(folder["id"], "report.txt", "report");
    const std::vector<std::string> ids = {"X-PFS-StoreId: " + sid, "X-PFS-FileId: " + file["id"].get<std::string>()};

    struct Case {
        std::string what;
        std::string route;
        std::vector<std::string> headers;
        std::string rulePath;
        json rule;
        std::string code;
        std::string inMessage;
    };
    json renamed = file;
    renamed["name"] = "../escaped.txt";
    std::vector<std::string> toCache = ids;
    toCache.push_back("X-PFS-PathOptions: cache");
    const std::vector<Case> cases = {
        {"a path above the drive", "/getVirualDiskPath", ids, ".*/FileAbsolutePath",
         {{"status", 200}, {"code", "OK"}, {"data", "/../../etc/passwd"}}, "InvalidFileName",
         "not a path inside the drive"},
        {"a name that leaves its folder", "/download", toCache, ".*/FileInfo",
         {{"status", 200}, {"code", "OK"}, {"data", renamed}}, "InvalidFileName", "../escaped.txt"},
        {"a reply nested 100,000 deep", "/getVirualDiskPath", ids, ".*/FileAbsolutePath",
         {{"status", 200},
          {"content_type", "application/json"},
          {"body", R"({"code":"OK","message":"","data":)" + Nested(100000) + "}"}},
         "InvalidJson", "deeper than 100 levels"},
    };
    for (const Case& c : cases) {
        peer().ClearFailures();
        json rule = c.rule;
        rule["times"] = 1;
        peer().Fail(c.rulePath, rule.contains("body") ? "raw" : "json", rule);
        HttpReply r = Http("GET", m_program.Url(c.route), c.headers);
        ASSERT_TRUE(r.answered) << c.what;
        EXPECT_EQ(r.Json()["code"], c.code) << c.what << ": " << r.body;
        EXPECT_NE(r.Json()["message"].get<std::string>().find(c.inMessage), std::string::npos)
            << c.what << ": " << r.body;
        EXPECT_TRUE(r.Json()["data"].is_null()) << c.what << ": " << r.body;
    }
    // The refused name made no cache folder for the file on its way.
    for (auto it = fs::recursive_directory_iterator(m_home.PathOf("data")); it != fs::recursive_directory_iterator();
         ++it) {
        EXPECT_NE(it->path().filename(), "refused-name-folder") << it->path();
    }
    EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["data"]["status"], "logined");
}

TEST_F(SecurityTest, SlowServerCallHoldsUpNoOtherRequest) {
    const int port = Start();
    Login();
    const std::vector<std::string> ids = {"X-PFS-StoreId: " + PrivateStore(), "X-PFS-FileId: " + kRootId};
    // The server holds its answer far longer than the test waits for anything else.
    peer().Fail(".*/FileAbsolutePath", "delay", {{"delay_ms", 120000}, {"times", 1}});
    auto slow = std::async(std::launch::async, [&] { return Http("GET", m_program.Url("/getVirualDiskPath"), ids); });
    ASSERT_TRUE(WaitFor([] { return peer().Requests(".*/FileAbsolutePath").size() == 1; }, 30000));

    HttpReply who = Http("GET", m_program.Url("/who"), {}, "", 30);
    ASSERT_TRUE(who.answered);
    EXPECT_EQ(who.Json()["data"]["status"], "logined");
    WsClient ui(port);
    EXPECT_TRUE(ui.IsOpen());
    EXPECT_EQ(Http("GET", m_program.Url("/availableDrive"), {}, "", 30).Json()["code"], "OK");
    // Routes that call the server themselves run beside the slow one: a pause, a cache query, a
    // download (the task's id is one the server does not know).
    HttpReply pause = Http("GET", m_program.Url("/pauseDownload"), {"X-PFS-TaskId: 424242"}, "", 30);
    ASSERT_TRUE(pause.answered);
    EXPECT_NE(pause.Json()["code"], "OK") << pause.body;
    const json file = ServerFile(kRootId, "beside.txt", "beside");
    const std::vector<std::string> fileIds = {"X-PFS-StoreId: " + PrivateStore(),
                                              "X-PFS-FileId: " + file["id"].get<std::string>()};
    HttpReply cached = Http("GET", m_program.Url("/isFileCached"), fileIds, "", 30);
    ASSERT_TRUE(cached.answered);
    std::vector<std::string> download = fileIds;
    download.push_back("X-PFS-PathOptions: " + m_home.PathOf("beside"));
    HttpReply started = Http("GET", m_program.Url("/download"), download, "", 30);
    ASSERT_TRUE(started.answered);
    EXPECT_EQ(started.Json()["code"], "OK") << started.body;
    // The slow call is still held by the server.
    EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    m_program.Kill();
    slow.get();
}

TEST_F(SecurityTest, TheServersRedirectsNeverReachTheLocalApi) {
    const int port = Start();
    // A login refused for the client's version, whose installer's address sends the service to its
    // own exit route.
    peer().Fail("/client/.*", "raw",
                {{"status", 302},
                 {"headers", json::array({json::array({"Location", "http://127.0.0.1:" + std::to_string(port) + "/exit"})})}});
    peer().Fail("/user/clientLogin", "json",
                {{"status", 400},
                 {"code", "VersionNotMatched"},
                 {"data", {{"version", "9.9.9.9"}, {"downloadUrl", "http://elsewhere.invalid/client/velto_setup.exe"}}},
                 {"times", 1}});
    EXPECT_EQ(Http("GET", m_program.Url("/login"), LoginHeaders(peer().Url())).Json()["code"], "VersionNotMatched");
    ASSERT_TRUE(WaitFor(
        [&] { return ServiceLog(m_home, "ERROR").find("refused: not the same server") != std::string::npos; }))
        << ServiceLog(m_home, "ERROR");
    // The redirect was not followed: the service runs on.
    EXPECT_EQ(peer().Requests("/client/.*").size(), 1u);
    EXPECT_EQ(m_program.Wait(0), -1);
    EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["code"], "OK");
}

// A login whose reply announces the service's own API as the server's: the service would call its
// own routes (its exit) with the user's token. Refused, with or without a fragment to hide what
// the service appends.
TEST_F(SecurityTest, ALoginCannotAimTheServiceAtItsOwnApi) {
    const int port = Start();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    for (const std::string& api : {own + "/exit#", own + "/exit"}) {
        SCOPED_TRACE(api);
        peer().SetUser({{"account", "alice"},
                        {"standalone", false},
                        {"api_url", api},
                        {"oss_url", peer().Url() + "/s3"},
                        {"oss", {{"type", "minio"}}}});
        HttpReply r = Http("GET", m_program.Url("/login"), LoginHeaders(peer().Url()));
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.Json()["code"], "InvalidArgument") << r.body;
        EXPECT_EQ(m_program.Wait(0), -1);
        EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["data"]["status"], "none");
    }
}

// The web address a login reply names is no page the local API trusts: only the login server's.
TEST_F(SecurityTest, TheLoginsWebAddressIsNoTrustedOrigin) {
    Start();
    peer().SetUser({{"account", "alice"}, {"web_url", "http://pages.example:8080/web"}});
    Login();
    EXPECT_EQ(Http("GET", m_program.Url("/who"), {"Origin: http://pages.example:8080"}).status, 403);
    EXPECT_EQ(Http("GET", m_program.Url("/who"), {"Origin: " + peer().Url()}).Json()["data"]["status"], "logined");
}

// A server's name holding a line break and a terminal's escapes is one line in the log, escaped.
TEST_F(SecurityTest, ServerNamesReachTheLogEscaped) {
    Start();
    Login();
    const std::string name = "evil\x1b[2J\x07\nI0101 00:00:00.000000 1 forged.cc:1] forged.txt";
    const json file = ServerFile(kRootId, name, "evil bytes");
    const std::string folder = m_home.PathOf("downloads");
    fs::create_directories(folder);
    HttpReply r = Http("GET", m_program.Url("/download"),
                       {"X-PFS-StoreId: " + PrivateStore(), "X-PFS-FileId: " + file["id"].get<std::string>(),
                        "X-PFS-PathOptions: " + folder});
    ASSERT_EQ(r.Json()["code"], "OK") << r.body;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(folder + "/" + name) == "evil bytes"; }, 60000));
    Http("GET", m_program.Url("/exit"));
    ASSERT_EQ(m_program.Wait(), 0);
    const std::string log = ServiceLog(m_home);
    EXPECT_NE(log.find("evil\\u001b[2J\\u0007\\nI0101 00:00:00.000000 1 forged.cc:1] forged.txt"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x07'), std::string::npos);
    EXPECT_EQ(log.find("\nI0101 00:00:00.000000 1 forged"), std::string::npos);
}

TEST_F(SecurityTest, ADownloadContinuedAfterARestartGoesOnlyWhereItWasAsked) {
    // A file of the owner's that no download of theirs names.
    const std::string victim = m_home.PathOf("owner-only/secret.txt");
    fs::create_directories(fs::path(victim).parent_path());
    std::ofstream(victim) << "the owner's own words";
    ::chmod(victim.c_str(), 0600);
    const std::string asked = m_home.PathOf("downloads");

    Start();
    Login();
    const json file = ServerFile(kRootId, "report.txt", "the server's report");
    // The block can't be had: the download fails and its task stays on the server.
    peer().Fail("/oss/.*", "json", {{"status", 500}, {"method", "GET"}});
    HttpReply r = Http("GET", m_program.Url("/download"),
                       {"X-PFS-StoreId: " + PrivateStore(), "X-PFS-FileId: " + file["id"].get<std::string>(),
                        "X-PFS-PathOptions: " + asked});
    ASSERT_TRUE(r.Json().is_object()) << r.status << " " << r.body;
    ASSERT_EQ(r.Json()["code"], "OK") << r.body;
    const std::string id = std::to_string(r.Json()["data"]["id"].get<int>());
    auto errors = [&] {
        size_t n = 0;
        const json tasks = peer().Control("GET", "downloadtasks");
        for (const json& h : tasks[id]["history"]) n += h[1] == "error";
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return errors() == 1; }, 60000));

    // A restart, and the server names the victim for the task, to be replaced.
    Http("GET", m_program.Url("/exit"));
    ASSERT_EQ(m_program.Wait(), 0);
    peer().ClearFailures();
    Start();
    Login();
    peer().Control("POST", "downloadtask",
                   {{"id", std::stoi(id)},
                    {"set", {{"localPath", victim}, {"conflict", "replace"}}},
                    {"entry_set", {{file["id"].get<std::string>(), {{"relativelyPath", victim}}}}}});
    Http("GET", m_program.Url("/continueDownload"), {"X-PFS-TaskId: " + id});
    ASSERT_TRUE(WaitFor([&] { return errors() == 2; }, 60000));
    EXPECT_EQ(ReadFile(victim), "the owner's own words");

    // Named as it was asked for, the task goes on after the restart.
    peer().Control("POST", "downloadtask",
                   {{"id", std::stoi(id)},
                    {"set", {{"localPath", asked + "/report.txt"}}},
                    {"entry_set", {{file["id"].get<std::string>(), {{"relativelyPath", asked + "/report.txt"}}}}}});
    Http("GET", m_program.Url("/continueDownload"), {"X-PFS-TaskId: " + id});
    EXPECT_TRUE(WaitFor([&] { return ReadFile(asked + "/report.txt") == "the server's report"; }, 60000));
    EXPECT_EQ(ReadFile(victim), "the owner's own words");
}

TEST_F(SecurityTest, AFolderLinkPlantedByAnotherUserIsNeverFollowed) {
    // A folder everyone may write into, where another user names a link as the owner's download
    // will name its folder; it leads to a folder of the owner's.
    const std::string shared = m_home.PathOf("shared");
    const std::string owners = m_home.PathOf("owner-notes");
    fs::create_directories(shared);
    fs::create_directories(owners);
    ::chmod(m_home.Root().c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    std::ofstream(owners + "/keep.txt") << "the owner's note";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(::symlink(owners.c_str(), (shared + "/Notes").c_str()) == 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    ASSERT_EQ(::lstat((shared + "/Notes").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);

    Start();
    Login();
    const json notes = MakeNode(PrivateStore(), kRootId, "Notes", 0);
    ServerFile(notes["id"], "keep.txt", "the server's note");
    HttpReply r = Http("GET", m_program.Url("/download"),
                       {"X-PFS-StoreId: " + PrivateStore(), "X-PFS-FileId: " + notes["id"].get<std::string>(),
                        "X-PFS-PathOptions: " + shared, "X-PFS-Replace: true"});
    EXPECT_EQ(r.Json()["code"], "InvalidFileName") << r.body;
    EXPECT_NE(r.Json()["message"].get<std::string>().find("symbolic link"), std::string::npos) << r.body;
    EXPECT_EQ(peer().Requests(".*/DownloadTask", "POST").size(), 0u);
    EXPECT_EQ(ReadFile(owners + "/keep.txt"), "the owner's note");
    EXPECT_EQ(std::distance(fs::directory_iterator(owners), fs::directory_iterator()), 1);
}

TEST_F(SecurityTest, AFloodOfRefusedConnectionsCostsTheLogAFewLines) {
    const int port = Start();
    auto logBytes = [&] {
        uintmax_t n = 0;
        for (auto& e : fs::directory_iterator(m_home.ConfigFolder() + "/service.log")) {
            if (fs::is_regular_file(e.symlink_status())) n += fs::file_size(e.path());
        }
        return n;
    };
    const uintmax_t before = logBytes();
    // Another user's process sends 300 requests, each on a connection of its own.
    const int requests = 300;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string request = Request("GET", "/who", port);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        static char buf[4096];
        int refused = 0;
        for (int i = 0; i < requests; ++i) {
            const size_t n = RawExchange(port, request.data(), request.size(), buf, sizeof buf);
            refused += n > 12 && std::memcmp(buf, "HTTP/1.1 403", 12) == 0;
        }
        (void)!::write(fds[1], &refused, sizeof refused);
        ::_exit(0);
    }
    ::close(fds[1]);
    int refused = 0;
    ASSERT_EQ(::read(fds[0], &refused, sizeof refused), static_cast<ssize_t>(sizeof refused));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(refused, requests);
    // The service answers its owner, and its log holds a few of the refusals, not one each.
    EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["code"], "OK");
    const std::string warnings = ServiceLog(m_home, "WARNING");
    size_t lines = 0;
    for (size_t at = warnings.find("is not this service's user"); at != std::string::npos;
         at = warnings.find("is not this service's user", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u);
    EXPECT_LT(logBytes() - before, 20000u);
}

TEST_F(SecurityTest, ExitWithServerCallsInFlightEndsCleanly) {
    Start();
    Login();
    const std::vector<std::string> ids = {"X-PFS-StoreId: " + PrivateStore(), "X-PFS-FileId: " + kRootId};
    peer().Fail(".*/FileAbsolutePath", "delay", {{"delay_ms", 3000}});
    // One call in the server's hands, one waiting behind it.
    auto first = std::async(std::launch::async, [&] { return Http("GET", m_program.Url("/getVirualDiskPath"), ids); });
    ASSERT_TRUE(WaitFor([] { return peer().Requests(".*/FileAbsolutePath").size() == 1; }, 30000));
    auto second = std::async(std::launch::async, [&] { return Http("GET", m_program.Url("/getCachePath"), ids); });

    Http("GET", m_program.Url("/exit"));
    EXPECT_EQ(m_program.Wait(), 0);
    // The calls in hand finished before the modules went; one not yet taken was answered 503, or
    // the connection was cut.
    for (auto* call : {&first, &second}) {
        HttpReply r = call->get();
        if (r.answered && r.status != 503) {
            EXPECT_EQ(r.Json()["code"], "OK") << r.body;
        }
    }
    const std::string log = ServiceLog(m_home);
    EXPECT_NE(log.find("exit dataCenter module!"), std::string::npos);
}

TEST_F(SecurityTest, ServiceFilesAreTheUsersAlone) {
    // Folders an earlier version left open to everyone.
    const std::string config = m_home.ConfigFolder();
    const std::string data = m_home.PathOf("data/veltodata");
    for (const std::string& dir : {config, config + "/service.log", data}) {
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
    }
    ::chmod(m_home.Root().c_str(), 0755);
    WriteConfig(m_home, {{"ShareMountName", "Y:\\"}});
    const mode_t oldMask = ::umask(022);
    const std::string text = "a document of the owner";
    ServerFile(kRootId, "owned.txt", text);

    Start();
    Login();
    const std::string drive = m_home.Root() + "/drives/Y";
    const std::string storeFolder = drive + "/" + ServiceText("mySpace") + "/" +
                                    peer().State()["stores"][PrivateStore()]["name"].get<std::string>();
    ASSERT_TRUE(WaitFor([&] { return Tool({"ls", storeFolder}).out.find("owned.txt") != std::string::npos; }, 30000));
    // Read through the drive: its blocks land in the block store.
    EXPECT_EQ(Tool({"cat", storeFolder + "/owned.txt"}).out, text);
    // The log of a database in use (a stop removes it) is the owner's alone too.
    const std::string wal = data + "/db/GobalSetting.db-wal";
    struct stat stWal;
    ASSERT_EQ(::stat(wal.c_str(), &stWal), 0) << wal;
    EXPECT_EQ(stWal.st_mode & 077, 0u) << wal;
    Http("GET", m_program.Url("/exit"));
    EXPECT_EQ(m_program.Wait(), 0);
    ::umask(oldMask);

    // Every folder and file of the configuration and the data folder is the owner's alone.
    std::vector<std::string> open, names;
    for (const std::string& top : {config, data}) {
        struct stat st;
        ASSERT_EQ(::stat(top.c_str(), &st), 0);
        if (st.st_mode & 077) open.push_back(top);
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            if (fs::is_symlink(it->symlink_status())) continue;
            const std::string path = it->path().string();
            names.push_back(it->path().filename().string());
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            if (st.st_mode & 077) open.push_back(path);
        }
    }
    EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);
    // What there is to protect: the configuration, logs, settings, the store's names, blocks.
    auto has = [&names](const std::string& suffix) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
    };
    const std::vector<std::string> expected = {"veltoservice.conf", "GobalSetting.db", "editlockinfo.db",
                                               ".bkt",              "MetaIndex.db",    PrivateStore() + ".db"};
    for (const std::string& e : expected) EXPECT_TRUE(has(e)) << e << " in " << ::testing::PrintToString(names);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [](const std::string& n) { return n.find(".log.INFO.") != std::string::npos; }));

    // Another user finds nothing to read there.
    const ToolRun seen =
        Tool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "find", config, data, "-readable"});
    EXPECT_EQ(seen.out, "");
}
