// Documents on the road of the running program: the veltoservice program logged in to the test
// server through its local API, as the desktop UI drives it. Downloads into the cache, onto the
// desktop and into a chosen folder; failures reported as failures; paths the server names and names
// planted beside a target; the document opened with the desktop's application, locked, watched,
// uploaded and unlocked; questions put to a person through the desktop's dialog program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "common/HermeticEnv.h"
#include "base/Adapter/FileEx_Win.h"
#include "base/Common/Common.h"
#include "base/Vendor/md5.h"
#include "common/ChildTools.h"
#include "common/MountTable.h"
#include "docs/DocsFixture.h"
#include "platform/LocalPipe.h"
#include "vd/fuse/vDiskPipes.h"

namespace docstest {
namespace {

using svctest::Http;
using svctest::HttpReply;
using svctest::IsolatedHome;
using svctest::ServiceProgram;
using Headers = std::map<std::string, std::string>;

const char* const kRoot = "00000000000000010000000000000001";

// Percent-encoding of a local path for X-PFS-PathOptions.
std::string Encode(const std::string& path) {
    std::string out;
    char buf[4];
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Names in the folder that a download's temporary file would have.
std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".velto.tmp") != std::string::npos) out.push_back(name);
    }
    return out;
}

void WriteScript(const std::string& path, const std::string& body) {
    WriteText(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::owner_all);
}

// The real service with its own home, logged in as alice; scripted programs (the document's
// application, xdg-mime, xdg-open, the dialog programs) come first on its PATH.
class RoadTest : public DocsPeerTest {
protected:
    void SetUp() override {
        DocsPeerTest::SetUp();
        fs::create_directories(Bin());
        m_home.Env().Set("PATH", testenv::PathWith(Bin()));
        m_home.Env().Unset("DISPLAY");
        m_home.Env().Unset("WAYLAND_DISPLAY");
        m_home.Env().Unset("VELTO_DOCUMENT_OPENER");
        WriteText(m_home.PathOf("config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"" + Desktop() + "\"\n");
        // The document's application: notes its arguments, stays while the hold file exists.
        WriteScript(Editor(), "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + EditorLog() + "'; done\n" +
                                  "while [ -e '" + Hold() + "' ]; do sleep 0.02; done\n");
        m_team = StoreId(MakeStore("cooperative", "team"));
    }
    void TearDown() override {
        ::unlink(Hold().c_str());
        m_ws.reset();
        m_program.Kill();
        DocsPeerTest::TearDown();
    }

    // Starts the service (with the drive when asked) and logs in through the local API.
    void Start(bool bDrive = false) {
        svctest::WriteConfig(m_home, {{"ShareMountName", bDrive ? "Y:\\" : "0"}});
        const int port = m_program.StartService();
        m_ws.reset(new svctest::WsClient(port));
        ASSERT_TRUE(m_ws->IsOpen());
        HttpReply r = Http("GET", m_program.Url("/login"),
                           {"X-PFS-ServerUrl: " + peer().Url(), "X-PFS-Account: alice", "X-PFS-Password: secret"});
        ASSERT_EQ(r.Json()["code"], "OK") << r.body;
    }
    json Route(const std::string& route, const Headers& headers) {
        std::vector<std::string> lines;
        for (const auto& h : headers) lines.push_back(h.first + ": " + h.second);
        return Http("GET", m_program.Url(route), lines).Json();
    }
    static std::string TaskOf(const json& reply) {
        return reply["data"].is_object() && reply["data"].contains("id") ? reply["data"]["id"].dump() : "";
    }
    // A download through the local API; its last notification (a failure, or 100 %).
    Notice Download(const Headers& headers) {
        json r = Route("/download", headers);
        EXPECT_EQ(r["code"], "OK") << r.dump();
        Notice n;
        EXPECT_TRUE(WaitTaskEnd("downloadTask", TaskOf(r), &n)) << r.dump();
        return n;
    }
    Headers OpenFromCacheHeaders(const json& doc) const {
        return {{"X-PFS-StoreId", m_team},
                {"X-PFS-FileId", doc["id"]},
                {"X-PFS-PathOptions", "cache"},
                {"X-PFS-OpenAfterDownload", "true"}};
    }
    // Downloads the document into the cache to open it; its local path.
    std::string OpenFromCache(const json& doc) {
        Notice n = Download(OpenFromCacheHeaders(doc));
        EXPECT_EQ(n.data["code"], "OK") << n.data.dump();
        return CachePathOf(doc["id"]);
    }
    // Waits for the notification of the document's lock or unlock.
    bool WaitLockNotice(const char* szMsgId, const json& doc) {
        return WaitNotice(szMsgId, [&](const json& d) { return d["data"]["fileId"] == doc["id"]; }, nullptr, 60000);
    }
    std::string CachePathOf(const std::string& fileId) {
        json r = Route("/getCachePath", {{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", fileId}});
        return r["data"].is_object() ? r["data"]["path"].get<std::string>() : "";
    }
    // The row of openFiles.db for the file: {status, absPath}; null when there is none.
    json OpenedRow(const std::string& userDir, const std::string& fileId) {
        json row;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((userDir + "/db/openFiles.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "select status, absPath from openFiles where fileId = ?", -1, &st, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_text(st, 1, fileId.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(st) == SQLITE_ROW) {
                    row = {{"status", sqlite3_column_int(st, 0)},
                           {"absPath", reinterpret_cast<const char*>(sqlite3_column_text(st, 1))}};
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return row;
    }
    std::vector<std::string> EditorArgs() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadText(EditorLog()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Whether the server holds these bytes for the file.
    static bool ServerHolds(const std::string& storeId, const std::string& fileId, const std::string& bytes) {
        json content = peer().Control("POST", "filecontent", {{"storeId", std::stoi(storeId)}, {"id", fileId}});
        return content["md5"] == pbase::GetStringMd5(bytes) && content["length"] == bytes.size();
    }

    // The dialog's arguments added to the log, which appears or changes whole (a test reads it as
    // soon as it is there). Dialogs shown side by side (a warning and a question) take turns: each
    // copies the log, so two at once would keep only one's line.
    std::string Logged(const std::string& program) const {
        const std::string log = DialogLog();
        return "( flock 9; { cat '" + log + "' 2>/dev/null; printf '%s\\n' " + program + " \"$@\"; } > '" + log +
               ".$$' && mv '" + log + ".$$' '" + log + "' ) 9>'" + log + ".lock'\n";
    }
    // The desktop's dialog programs, scripted: each notes its arguments, stays while the dialog hold
    // file exists, then answers as the answer file says (zenity: "ok", "cancel" or "extra:<label>";
    // kdialog: its exit code).
    void WriteDialogs(bool bZenity, bool bKdialog) {
        const std::string hold = "while [ -e '" + DialogHold() + "' ]; do sleep 0.02; done\n";
        fs::remove(Bin() + "/zenity");
        fs::remove(Bin() + "/kdialog");
        if (bZenity) {
            WriteScript(Bin() + "/zenity", Logged("zenity") + hold +
                                               "a=$(cat '" + DialogAnswer() + "')\n"
                                               "case \"$a\" in ok) exit 0 ;; extra:*) printf '%s\\n' \"${a#extra:}\"; "
                                               "exit 1 ;; *) exit 1 ;; esac\n");
        }
        if (bKdialog) {
            WriteScript(Bin() + "/kdialog", Logged("kdialog") + hold +
                                                "exit $(cat '" + DialogAnswer() + "')\n");
        }
    }
    std::string DialogLog() const { return m_home.PathOf("dialog.log"); }
    std::string DialogHold() const { return m_home.PathOf("dialog-hold"); }
    std::string DialogAnswer() const { return m_home.PathOf("dialog-answer"); }

    std::string Drive() const { return m_home.Root() + "/drives/Y"; }
    // The folder of a store on the drive (its space folder is found by listing).
    std::string StoreFolder(const std::string& name) {
        for (const std::string& space : Lines(Tool({"ls", Drive()}).out)) {
            for (const std::string& store : Lines(Tool({"ls", Drive() + "/" + space}).out)) {
                if (store == name) return Drive() + "/" + space + "/" + store;
            }
        }
        return "";
    }
    static json Rpc(const json& request) {
        platform::LocalPipeConnection c;
        std::string reply;
        int n = c.Connect(kRpcPipeName);
        if (n == 0) n = c.Send(request.dump());
        if (n == 0) n = c.Receive(0x40000, &reply, 60000);
        EXPECT_EQ(n, 0) << request.dump();
        return json::parse(reply, nullptr, false);
    }

    // The editor saves: the bytes appear whole (moved into place), last written that long ago.
    static void Save(const std::string& path, const std::string& content, int secondsAgo) {
        const std::string part = path + ".part";
        WriteText(part, content);
        SetMTime(part, ::time(nullptr) - secondsAgo);
        fs::rename(part, path);
    }
    // The questions the dialog programs were started for.
    size_t Questions() const {
        const std::string log = ReadText(DialogLog());
        size_t n = 0;
        for (size_t at = log.find("zenity\n--question\n"); at != std::string::npos;
             at = log.find("zenity\n--question\n", at + 1)) {
            ++n;
        }
        return n;
    }
    bool ServiceLogged(const std::string& text, const std::string& severity = "INFO") const {
        return svctest::ServiceLog(m_home, severity).find(text) != std::string::npos;
    }
    // A file the drive packed into a block shared with other files, as its upload commits it.
    json MakePackedFile(const std::string& name, const std::string& content) {
        const std::string before = "another file packed before|";
        return peer().Control("POST", "file", {{"storeId", std::stoi(m_team)},
                                              {"parentId", kRoot},
                                              {"name", name},
                                              {"account", "alice"},
                                              {"blocks_b64", {pbase::Base64Encode(before + content + "|after")}},
                                              {"offset", before.size()},
                                              {"size", content.size()},
                                              {"merged", true}});
    }

    std::string Bin() const { return m_home.PathOf("bin"); }
    std::string Desktop() const { return m_home.PathOf("home/Desktop"); }
    std::string Chosen() const { return m_home.PathOf("chosen folder"); }
    std::string Editor() const { return Bin() + "/Test Editor"; }
    std::string EditorLog() const { return m_home.PathOf("editor.log"); }
    std::string Hold() const { return m_home.PathOf("hold"); }

    IsolatedHome m_home;
    ServiceProgram m_program{m_home};
    std::string m_team;
};

TEST_F(RoadTest, DownloadsLandWhereAskedWithTheirBytesForTheOwnerAlone) {
    const json plans = MakeDir(m_team, "Plans");
    const json doc = MakeFile(m_team, "doc.txt", "server bytes\n", plans["id"]);
    MakeFile(m_team, "inner.txt", "inner bytes\n", plans["id"]);
    Start();

    struct Case {
        std::string option;
        std::string folder;  // empty: the cache
    } cases[] = {{"cache", ""}, {"desktop", Desktop()}, {"desttop", Desktop()}, {Encode(Chosen()), Chosen()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Notice n = Download({{"X-PFS-StoreId", m_team},
                             {"X-PFS-FileId", doc["id"]},
                             {"X-PFS-PathOptions", c.option},
                             {"X-PFS-Replace", "true"}});
        EXPECT_EQ(n.data["code"], "OK") << n.data.dump();
        const std::string path = c.folder.empty() ? CachePathOf(doc["id"]) : c.folder + "/doc.txt";
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(ReadText(path), "server bytes\n") << path;
        EXPECT_EQ(ModeOf(path) & 077, 0u) << std::oct << ModeOf(path);
        EXPECT_TRUE(Temporaries(pbase::GetParentPath(path)).empty());
    }

    // A folder comes down with its tree; what the download made is the owner's alone too.
    Notice n = Download({{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", plans["id"]}, {"X-PFS-PathOptions", Encode(Chosen())}});
    EXPECT_EQ(n.data["code"], "OK") << n.data.dump();
    EXPECT_EQ(ReadText(Chosen() + "/Plans/doc.txt"), "server bytes\n");
    EXPECT_EQ(ReadText(Chosen() + "/Plans/inner.txt"), "inner bytes\n");
    EXPECT_EQ(ModeOf(Chosen() + "/Plans") & 077, 0u);
    EXPECT_EQ(ModeOf(Chosen() + "/Plans/inner.txt") & 077, 0u);
}

TEST_F(RoadTest, AFailedDownloadIsReportedAsFailedAndKeepsOnlyAPrivateTemporaryFile) {
    const json doc = MakeFile(m_team, "doc.txt", std::string(300000, 'd'));
    Start();
    const std::string block = peer().State()["clusters"][doc["cluster"].get<std::string>()][0]["block"];
    peer().Fail("/oss/" + block, "json", {{"status", 500}, {"code", "InternalError"}, {"method", "GET"}});

    json r = Route("/download", {{"X-PFS-StoreId", m_team},
                                 {"X-PFS-FileId", doc["id"]},
                                 {"X-PFS-PathOptions", Encode(Chosen())},
                                 {"X-PFS-OpenAfterDownload", "true"}});
    ASSERT_EQ(r["code"], "OK") << r.dump();  // the task was made; how it ends is told by the notices
    Notice n;
    ASSERT_TRUE(WaitTaskEnd("downloadTask", TaskOf(r), &n));
    EXPECT_NE(n.data["code"], "OK") << n.data.dump();
    EXPECT_FALSE(fs::exists(Chosen() + "/doc.txt"));
    // What came down stays for the task's next run, readable by the owner alone.
    for (const std::string& tmp : Temporaries(Chosen())) EXPECT_EQ(ModeOf(Chosen() + "/" + tmp) & 077, 0u) << tmp;
    EXPECT_TRUE(EditorArgs().empty());  // nothing to open
}

TEST_F(RoadTest, TheServerNeverChoosesWhereAFileLands) {
    const json doc = MakeFile(m_team, "doc.txt", "server bytes\n");
    const json plans = MakeDir(m_team, "Plans");
    MakeFile(m_team, "inner.txt", "inner\n", plans["id"]);
    const std::string outside = m_home.PathOf("outside");
    WriteText(outside + "/doc.txt", "precious\n");
    Start();
    fs::create_directories(Chosen());
    auto task = [&](const std::string& localPath, int type, const std::string& fileId) {
        return json{{"id", 1},
                    {"type", type},
                    {"createdTime", 0},
                    {"updatedTime", 0},
                    {"finishedTime", 0},
                    {"storeId", m_team},
                    {"parentId", kRoot},
                    {"fileId", fileId},
                    {"subFileTotal", 1},
                    {"subDirTotal", 0},
                    {"size", 13},
                    {"localPath", localPath},
                    {"conflict", "replace"},
                    {"runStage", "wait"},
                    {"runState", "waiting"},
                    {"progress", 0},
                    {"handledSize", 0},
                    {"handledSubDirTotal", 0},
                    {"handledSubFileTotal", 0},
                    {"errorMessage", nullptr}};
    };
    auto entry = [&](const std::string& path) {
        return json::array({{{"fileId", doc["id"]},
                             {"type", 1},
                             {"relativelyPath", path},
                             {"size", doc["size"]},
                             {"cluster", doc["cluster"]},
                             {"offset", 0}}});
    };
    struct Case {
        const char* name;
        std::string fileId;
        json task;  // the server's record of the task; null: as made
        json list;  // the server's first waiting list; null: as made
    } cases[] = {
        {"another folder", doc["id"], task(outside + "/doc.txt", 1, doc["id"]), entry(outside + "/doc.txt")},
        {"a way out", doc["id"], task(Chosen() + "/../outside/doc.txt", 1, doc["id"]),
         entry(Chosen() + "/../outside/doc.txt")},
        {"a folder's file out of it", plans["id"], nullptr, entry(Chosen() + "/Plans/../../outside/doc.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer().ClearFailures();
        if (!c.task.is_null()) {
            peer().Fail(".*/DownloadTask", "json", {{"method", "GET"}, {"status", 200}, {"code", "OK"}, {"data", c.task}});
        }
        peer().Fail(".*/WaitingDownloadFiles", "json",
                    {{"method", "GET"}, {"status", 200}, {"code", "OK"}, {"data", c.list}, {"times", 1}});
        Notice n = Download({{"X-PFS-StoreId", m_team},
                             {"X-PFS-FileId", c.fileId},
                             {"X-PFS-PathOptions", Encode(Chosen())},
                             {"X-PFS-Replace", "true"}});
        EXPECT_NE(n.data["code"], "OK") << n.data.dump();
        EXPECT_EQ(ReadText(outside + "/doc.txt"), "precious\n");
        EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "doc.txt");
        EXPECT_FALSE(fs::exists(Chosen() + "/doc.txt"));
    }
}

TEST_F(RoadTest, NamesPlantedBesideTheTargetAreNeverWrittenThrough) {
    const json doc = MakeFile(m_team, "doc.txt", "server bytes\n");
    Start();
    const std::string victim = m_home.PathOf("victim.txt");
    const std::string tmp = Chosen() + "/doc.txt.velto.tmp";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string check;  // what must still hold its bytes
    } cases[] = {
        {"a link to another file", [&] { fs::create_symlink(victim, tmp); }, victim},
        {"a hard link to another file", [&] { fs::create_hard_link(victim, tmp); }, victim},
        {"a file another user may write",
         [&] {
             WriteText(tmp, "precious\n");
             ::chmod(tmp.c_str(), 0666);
             if (::geteuid() == 0) (void)::chown(tmp.c_str(), 65534, 65534);
         },
         tmp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Chosen());
        fs::create_directories(Chosen());
        ::chmod(Chosen().c_str(), 01777);  // a folder every user may write into
        WriteText(victim, "precious\n");
        c.plant();
        Notice n = Download({{"X-PFS-StoreId", m_team},
                             {"X-PFS-FileId", doc["id"]},
                             {"X-PFS-PathOptions", Encode(Chosen())},
                             {"X-PFS-Replace", "true"}});
        EXPECT_EQ(n.data["code"], "OK") << n.data.dump();
        EXPECT_EQ(ReadText(Chosen() + "/doc.txt"), "server bytes\n");
        EXPECT_EQ(ModeOf(Chosen() + "/doc.txt") & 077, 0u);
        EXPECT_EQ(ReadText(c.check), "precious\n");
    }
}

TEST_F(RoadTest, ANotificationWithABadByteInItsMessageStillArrives) {
    const json doc = MakeFile(m_team, "doc.txt", "server bytes\n");
    Start();
    // A folder whose name is no UTF-8: the server keeps the path as text, so its task names another
    // path, and the refusal's message names the server's form of it.
    const std::string folder = m_home.PathOf("bad\xff name");
    Notice n = Download({{"X-PFS-StoreId", m_team},
                         {"X-PFS-FileId", doc["id"]},
                         {"X-PFS-PathOptions", Encode(folder)},
                         {"X-PFS-Replace", "true"}});
    EXPECT_NE(n.data["code"], "OK");
    const std::string message = n.data["message"];
    EXPECT_NE(message.find(m_home.PathOf("bad\xEF\xBF\xBD name")), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(folder + "/doc.txt"));
}

TEST_F(RoadTest, ADocumentOpenedFromTheCacheIsLockedThenUploadedAndUnlockedWhenItsEditEnds) {
    const json doc = MakeFile(m_team, "plan.txt", "version one\n");
    m_home.Env().Set("VELTO_DOCUMENT_OPENER", "\"" + Editor() + "\" --edit");
    WriteText(Hold(), "");
    Start();
    const std::string path = OpenFromCache(doc);
    ASSERT_TRUE(WaitFor([&] { return EditorArgs().size() == 2; }));
    EXPECT_EQ(EditorArgs(), (std::vector<std::string>{"--edit", path}));
    const std::string userDir = path.substr(0, path.find("/cache/"));
    EXPECT_EQ(OpenedRow(userDir, doc["id"]), (json{{"status", 1}, {"absPath", path}}));
    ASSERT_TRUE(WaitLockNotice("lockFile", doc));
    EXPECT_EQ(LockOf(m_team, doc["id"])["type"], "exclusive");

    WriteText(path, "version two, edited here\n");
    ::unlink(Hold().c_str());  // the editor closes
    ASSERT_TRUE(WaitLockNotice("unlockFile", doc));
    EXPECT_TRUE(ServerHolds(m_team, doc["id"], "version two, edited here\n"));
    EXPECT_TRUE(LockOf(m_team, doc["id"]).is_null());
    EXPECT_TRUE(WaitFor([&] { return OpenedRow(userDir, doc["id"])["status"] == 3; }));
}

// The desktop names the application: a scripted xdg-mime answers as a desktop would, the entry lies
// in the user's applications folder, and an xdg-open that hands off and ends must not be used.
TEST_F(RoadTest, TheDesktopsApplicationIsStartedAndWatchedNotTheLauncher) {
    WriteScript(Bin() + "/xdg-open", "echo xdg-open >> '" + EditorLog() + "'\n'" + Editor() + "' \"$@\" &\n");
    WriteText(m_home.PathOf("data/applications/velto/test-editor.desktop"),
              "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=\"" + Editor() + "\" --new-doc %U\n");
    // The second application hands the document to an instance that runs already: only the office
    // suite's lock file beside the document tells that it is still open.
    WriteScript(Bin() + "/handoff", "printf '%s\\n' \"$@\" >> '" + EditorLog() + "'\nd=$(dirname \"$2\")\n" +
                                        "touch \"$d/.~lock.$(basename \"$2\")#\"\n");
    WriteText(m_home.PathOf("data/applications/velto-handoff.desktop"),
              "[Desktop Entry]\nType=Application\nName=Office\nExec=handoff --view %f\n");
    Start();

    struct Case {
        const char* name;
        const char* entry;
        const char* flag;
        std::function<void(const std::string&)> close;
    } cases[] = {
        {"the editor keeps it open", "velto-test-editor.desktop", "--new-doc",
         [&](const std::string&) { ::unlink(Hold().c_str()); }},
        {"handed to a running office suite", "velto-handoff.desktop", "--view",
         [&](const std::string& path) {
             ::unlink((pbase::GetParentPath(path) + "/.~lock." + pbase::GetFileName(path) + "#").c_str());
         }},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteScript(Bin() + "/xdg-mime", "case \"$1 $2\" in\n"
                                         "  'query filetype') echo 'text/plain; charset=us-ascii' ;;\n"
                                         "  'query default') [ \"$3\" = text/plain ] && echo '" +
                                             std::string(c.entry) + "' ;;\n"
                                         "esac\n");
        WriteText(Hold(), "");
        fs::remove(EditorLog());
        const json doc = MakeFile(m_team, "doc" + std::to_string(++k) + ".txt", "bytes\n");
        const std::string path = OpenFromCache(doc);
        ASSERT_TRUE(WaitFor([&] { return EditorArgs().size() >= 2; }));
        EXPECT_EQ(EditorArgs(), (std::vector<std::string>{c.flag, path}));
        ASSERT_TRUE(WaitLockNotice("lockFile", doc));
        // The monitor looks every second: a few looks later the document is still being edited.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        EXPECT_TRUE(NoticesOf("unlockFile").size() == static_cast<size_t>(k - 1));
        EXPECT_FALSE(LockOf(m_team, doc["id"]).is_null());
        json again = Route("/download", OpenFromCacheHeaders(doc));
        EXPECT_EQ(again["code"], "FileEditing") << again.dump();

        c.close(path);
        ASSERT_TRUE(WaitLockNotice("unlockFile", doc));
        EXPECT_TRUE(LockOf(m_team, doc["id"]).is_null());
    }
}


// A newer version on the server when an edit ends: the question reaches a person through zenity, or
// kdialog when zenity is not installed, and the answer decides whether the edit goes up.
TEST_F(RoadTest, TheQuestionOfANewerServerVersionIsPutToAPerson) {
    m_home.Env().Set("DISPLAY", ":velto-test");
    m_home.Env().Set("VELTO_DOCUMENT_OPENER", "\"" + Editor() + "\"");
    Start();
    struct Case {
        const char* name;
        bool zenity;
        const char* answer;
        bool uploaded;
    } cases[] = {
        {"zenity, OK", true, "ok", true},
        {"zenity, Cancel", true, "cancel", false},
        {"kdialog, the first button", false, "0", true},
        {"kdialog, closed", false, "1", false},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteDialogs(c.zenity, true);
        WriteText(DialogAnswer(), c.answer);
        fs::remove(DialogLog());
        const std::string name = "report" + std::to_string(++k) + ".txt";
        const json doc = MakeFile(m_team, name, "first\n");
        WriteText(Hold(), "");
        const std::string path = OpenFromCache(doc);
        ASSERT_TRUE(WaitLockNotice("lockFile", doc));
        NewVersion(m_team, doc["id"], "bob's\n");
        WriteText(path, "mine\n");
        ::unlink(Hold().c_str());

        ASSERT_TRUE(WaitFor([&] { return fs::exists(DialogLog()); }, 30000));
        const std::string asked = ReadText(DialogLog());
        EXPECT_EQ(asked.rfind(c.zenity ? "zenity\n--question\n" : "kdialog\n--title\n", 0), 0u) << asked;
        EXPECT_NE(asked.find(name), std::string::npos) << asked;
        if (c.uploaded) {
            ASSERT_TRUE(WaitLockNotice("unlockFile", doc));
            EXPECT_TRUE(ServerHolds(m_team, doc["id"], "mine\n"));
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_TRUE(ServerHolds(m_team, doc["id"], "bob's\n"));
            EXPECT_FALSE(LockOf(m_team, doc["id"]).is_null());  // kept, as the user asked
        }
    }
}

// The copy hook's move meets a name the destination holds: the question goes to a person, and the
// pipe answers the file manager without waiting for that answer.
TEST_F(RoadTest, AMoveConflictOfTheCopyHookIsAskedWithoutHoldingThePipe) {
    m_home.Env().Set("DISPLAY", ":velto-test");
    WriteDialogs(true, false);
    WriteText(DialogAnswer(), "extra:\xE8\xB7\xB3\xE8\xBF\x87");  // 跳过: skip
    WriteText(DialogHold(), "");
    const json a = MakeFile(m_team, "a.txt", "mine\n");
    const json dest = MakeDir(m_team, "dest");
    const json theirs = MakeFile(m_team, "a.txt", "theirs\n", dest["id"]);
    Start(true);
    ASSERT_TRUE(WaitFor([&] { return Mounted(Drive()); }, 30000));
    const std::string folder = StoreFolder("team");
    ASSERT_FALSE(folder.empty());
    Tool({"ls", folder + "/dest"});

    json reply = Rpc({{"MethodName", "moveguard"},
                      {"Param", {{"method", "move"}, {"srcPath", folder + "/a.txt"}, {"destPath", folder + "/dest/a.txt"}}}});
    EXPECT_EQ(reply, (json{{"code", "OK"}}));
    // Answered while the question is still open.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(DialogLog()); }, 30000));
    const std::string asked = ReadText(DialogLog());
    EXPECT_NE(asked.find("--ok-label=\xE6\x9B\xBF\xE6\x8D\xA2"), std::string::npos) << asked;  // 替换
    EXPECT_NE(asked.find("--cancel-label=\xE5\x8F\x96\xE6\xB6\x88"), std::string::npos) << asked;  // 取消
    EXPECT_EQ(Rpc({{"MethodName", "IsOnline"}})["code"], "OK");  // the pipe serves meanwhile

    ::unlink(DialogHold().c_str());
    ASSERT_TRUE(WaitFor([&] {
        for (const json& r : peer().Requests(".*/FileTask", "PUT")) {
            if (peertest::PeerServer::HeaderOf(r, "X-PFS-Operate") == "skip") return true;
        }
        return false;
    }, 30000));
    EXPECT_EQ(FileNode(m_team, a["id"])["parentId"], kRoot);  // skipped: it stays
    EXPECT_EQ(FileNode(m_team, theirs["id"])["parentId"], dest["id"]);
}

// An editor on the drive saves a document the user locked through the RPC "Lock": the upload that
// follows gives the document its write access back and leaves the user's lock alone.
TEST_F(RoadTest, AnEditOnTheDriveKeepsTheLockTheUserTook) {
    const json doc = MakeFile(m_team, "notes.txt", "first\n");
    Start(true);
    ASSERT_TRUE(WaitFor([&] { return Mounted(Drive()); }, 30000));
    const std::string folder = StoreFolder("team");
    ASSERT_FALSE(folder.empty());
    const std::string path = folder + "/notes.txt";
    ASSERT_EQ(Tool({"cat", path}).out, "first\n");
    ASSERT_EQ(Rpc({{"MethodName", "Lock"}, {"Param", {{"FileAllPath", path}}}})["code"], "OK");
    ASSERT_EQ(LockOf(m_team, doc["id"])["type"], "exclusive");

    // The three upload workers are kept busy, so the edited document still waits for its upload
    // when the monitor finds its editor gone.
    peer().Fail("/oss/.*", "delay", {{"method", "PUT"}, {"delay_ms", 20000}, {"times", 3}});
    for (int i = 0; i < 3; ++i) {
        const std::string big = m_home.PathOf("big" + std::to_string(i));
        WriteText(big, std::string(2 * 1024 * 1024, static_cast<char>('a' + i)));
        ASSERT_EQ(Tool({"cp", big, folder + "/"}).exitCode, 0);
    }
    ASSERT_TRUE(WaitFor([&] { return peer().Requests("/oss/.*", "PUT").size() >= 3; }, 30000));
    ASSERT_EQ(Tool({"python3", "-c",
                    "import sys\nf = open(sys.argv[1], 'r+b')\nf.write(b'second\\n')\nf.truncate()\nf.close()", path})
                  .exitCode,
              0);

    ASSERT_TRUE(WaitFor([&] { return ServerHolds(m_team, doc["id"], "second\n"); }, 90000));
    // The monitor made it read-only for the upload; writable again means the upload's end was handled.
    ASSERT_TRUE(WaitFor(
        [&] {
            return ChildErrno([&] {
                       const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                       if (fd >= 0) ::close(fd);
                       return fd;
                   }) == 0;
        },
        30000));
    const json lock = LockOf(m_team, doc["id"]);
    ASSERT_TRUE(lock.is_object()) << "the user's lock was released";
    EXPECT_EQ(lock["type"], "exclusive");
    EXPECT_EQ(lock["lockedBy"], peer().State()["users"]["alice"]["id"]);
}


// The resume watch takes up a saved change while the editor still has the document open, and the
// editor closes at that moment: the change goes up once, as one new version.
TEST_F(RoadTest, OneChangeIsOneVersionWhenTheWatchAndTheEndOfTheEditMeet) {
    const json doc = MakeFile(m_team, "plan.txt", "version one\n");
    m_home.Env().Set("VELTO_DOCUMENT_OPENER", "\"" + Editor() + "\"");
    WriteText(Hold(), "");
    Start();
    const std::string path = OpenFromCache(doc);
    ASSERT_TRUE(WaitLockNotice("lockFile", doc));
    // The server is slow to answer the watch's look at the file (the editor closes meanwhile) and
    // to commit the first upload; each stays well inside the service's time-out.
    peer().Fail(".*/FileInfo", "delay", {{"method", "GET"}, {"delay_ms", 3000}, {"times", 1}});
    peer().Fail(".*/CommitTask", "delay", {{"method", "PUT"}, {"delay_ms", 4000}, {"times", 1}});
    const size_t looks = peer().Requests(".*/FileInfo", "GET").size();
    Save(path, "version two\n", 30);  // the next watch pass takes it
    ASSERT_TRUE(WaitFor([&] { return peer().Requests(".*/FileInfo", "GET").size() > looks; }));
    ::unlink(Hold().c_str());  // the editor closes: the edit's end takes up the change too
    ASSERT_TRUE(WaitLockNotice("unlockFile", doc));
    EXPECT_TRUE(ServerHolds(m_team, doc["id"], "version two\n"));

    // A later change goes up through the watch once the first one is in; a second upload of the
    // first change would have been queued long before.
    Save(path, "version three\n", 30);
    ASSERT_TRUE(WaitFor([&] { return ServerHolds(m_team, doc["id"], "version three\n"); }));
    EXPECT_EQ(peer().Requests(".*/UploadTask", "POST").size(), 2u);
    EXPECT_EQ(FileNode(m_team, doc["id"])["version"], 3);
}

// Someone else saved a newer version; the person answers Cancel to the question of overwriting it,
// asked at the end of the edit or by the resume watch while the editor is open. The other way then
// meets the same copy: the answer stands, and the question does not come again.
TEST_F(RoadTest, APersonIsNotAskedAgainAboutTheSameCopy) {
    m_home.Env().Set("DISPLAY", ":velto-test");
    m_home.Env().Set("VELTO_DOCUMENT_OPENER", "\"" + Editor() + "\"");
    WriteDialogs(true, false);
    WriteText(DialogAnswer(), "cancel");
    Start();
    struct Case {
        const char* name;
        bool watchFirst;
    } cases[] = {{"asked at the end of the edit", false}, {"asked by the watch", true}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(DialogLog());
        const json doc = MakeFile(m_team, "report" + std::to_string(++k) + ".txt", "first\n");
        WriteText(Hold(), "");
        const std::string path = OpenFromCache(doc);
        ASSERT_TRUE(WaitLockNotice("lockFile", doc));
        NewVersion(m_team, doc["id"], "bob's\n");
        // Said by the way that meets the answer given.
        const std::string answered = path + ": not uploaded, the person kept the server's version";
        if (c.watchFirst) {
            Save(path, "mine\n", 30);
            ASSERT_TRUE(WaitFor([&] { return Questions() == 1; }));
            ::unlink(Hold().c_str());
        } else {
            // Just saved (in a second of its own, so the watch sees it written), which the watch
            // leaves for 8 seconds; the editor closes at once.
            const time_t opened = pbase::GetFileWriteTime(path);
            ASSERT_TRUE(WaitFor([&] { return ::time(nullptr) > opened; }));
            Save(path, "mine\n", 0);
            ::unlink(Hold().c_str());
            ASSERT_TRUE(WaitFor([&] { return Questions() == 1; }));
        }
        ASSERT_TRUE(WaitFor([&] { return Questions() > 1 || ServiceLogged(answered); }));
        EXPECT_EQ(Questions(), 1u);
        EXPECT_TRUE(ServerHolds(m_team, doc["id"], "bob's\n"));
        EXPECT_EQ(ReadText(path), "mine\n");
        EXPECT_FALSE(LockOf(m_team, doc["id"]).is_null());  // kept, as the answer asked
    }
}

// Someone else saved a newer version of colors.csv, and the person takes a while over the question
// of going over it: the end of the edit asks, and the watch, meeting the same copy meanwhile, does
// not ask again. The answer (Cancel) stands across a restart; after it, another document's question
// waits for its answer while a third document's save goes up.
TEST_F(RoadTest, OneQuestionPerCopyWhichHoldsBackNoOtherDocumentAcrossARestart) {
    m_home.Env().Set("DISPLAY", ":velto-test");
    m_home.Env().Set("VELTO_DOCUMENT_OPENER", "\"" + Editor() + "\"");
    WriteDialogs(true, false);
    WriteText(DialogAnswer(), "cancel");
    Start();
    const json colors = MakeFile(m_team, "colors.csv", "red\n");
    const json plan = MakeFile(m_team, "plan.txt", "plan one\n");
    const json notes = MakeFile(m_team, "notes.txt", "notes one\n");
    WriteText(Hold(), "");
    std::map<std::string, std::string> path;
    for (const json* doc : {&colors, &plan, &notes}) {
        path[(*doc)["name"]] = OpenFromCache(*doc);
        ASSERT_TRUE(WaitLockNotice("lockFile", *doc));
    }
    NewVersion(m_team, colors["id"], "bob's\n");

    // Saved in a second of its own (the watch takes it 8 seconds later); the editors close at once
    // and the question waits for its answer.
    WriteText(DialogHold(), "");
    const time_t opened = pbase::GetFileWriteTime(path["colors.csv"]);
    ASSERT_TRUE(WaitFor([&] { return ::time(nullptr) > opened; }));
    Save(path["colors.csv"], "mine\n", 0);
    ::unlink(Hold().c_str());
    ASSERT_TRUE(WaitFor([&] { return Questions() == 1; }));
    const std::string left = path["colors.csv"] + ": a question about it is open; the watch leaves it for now";
    ASSERT_TRUE(WaitFor([&] { return Questions() > 1 || ServiceLogged(left); }));
    EXPECT_EQ(Questions(), 1u);
    ::unlink(DialogHold().c_str());
    const std::string answered = path["colors.csv"] + ": not uploaded, the person kept the server's version";
    ASSERT_TRUE(WaitFor([&] { return ServiceLogged(answered); }));
    EXPECT_EQ(Questions(), 1u);
    Http("GET", m_program.Url("/exit"));
    ASSERT_EQ(m_program.Wait(), 0);

    // Meanwhile plan.txt was edited here and there; at the restart its question waits for an answer.
    NewVersion(m_team, plan["id"], "bob's plan\n");
    Save(path["plan.txt"], "my plan\n", 30);
    fs::remove(DialogLog());
    WriteText(DialogHold(), "");
    Start();
    ASSERT_TRUE(WaitFor([&] { return Questions() == 1; }));
    EXPECT_NE(ReadText(DialogLog()).find("plan.txt"), std::string::npos) << ReadText(DialogLog());
    // The save of another document goes up at the watch's next pass.
    Save(path["notes.txt"], "notes two\n", 30);
    EXPECT_TRUE(WaitFor([&] { return ServerHolds(m_team, notes["id"], "notes two\n"); }));
    // The declined copy is not offered again.
    EXPECT_TRUE(ServiceLogged(path["colors.csv"] + ": not offered again", "WARNING"));
    EXPECT_EQ(Questions(), 1u);
    EXPECT_EQ(ReadText(DialogLog()).find("colors.csv"), std::string::npos) << ReadText(DialogLog());
    ::unlink(DialogHold().c_str());
    EXPECT_TRUE(ServerHolds(m_team, colors["id"], "bob's\n"));
    EXPECT_EQ(ReadText(path["colors.csv"]), "mine\n");
}

// The question about one document (someone else saved a newer version of spec.md) stays open while
// two other documents end their edits: each of them goes up and gives back its lock meanwhile.
TEST_F(RoadTest, AnOpenQuestionHoldsBackOnlyItsOwnDocument) {
    m_home.Env().Set("DISPLAY", ":velto-test");
    // Each document's editor stays while a hold file named after the document exists.
    const std::string holds = m_home.PathOf("holds");
    fs::create_directories(holds);
    WriteScript(Bin() + "/Doc Editor",
                "for a in \"$@\"; do d=$a; done\nwhile [ -e '" + holds + "'/\"$(basename \"$d\")\" ]; do sleep 0.02; done\n");
    m_home.Env().Set("VELTO_DOCUMENT_OPENER", "\"" + Bin() + "/Doc Editor\"");
    WriteDialogs(true, false);
    WriteText(DialogAnswer(), "cancel");
    WriteText(DialogHold(), "");
    Start();
    const json spec = MakeFile(m_team, "spec.md", "spec one\n");
    const json others[] = {MakeFile(m_team, "roadmap.md", "roadmap one\n"), MakeFile(m_team, "plan.md", "plan one\n")};
    std::map<std::string, std::string> path;
    for (const json* doc : {&spec, &others[0], &others[1]}) {
        WriteText(holds + "/" + (*doc)["name"].get<std::string>(), "");
        path[(*doc)["name"]] = OpenFromCache(*doc);
        ASSERT_TRUE(WaitLockNotice("lockFile", *doc));
    }
    NewVersion(m_team, spec["id"], "bob's spec\n");
    WriteText(path["spec.md"], "my spec\n");
    fs::remove(holds + "/spec.md");
    ASSERT_TRUE(WaitFor([&] { return Questions() == 1; }));

    for (const json& doc : others) {
        const std::string name = doc["name"];
        WriteText(path[name], name + " two\n");
        fs::remove(holds + "/" + name);
    }
    for (const json& doc : others) {
        SCOPED_TRACE(doc["name"].get<std::string>());
        ASSERT_TRUE(WaitLockNotice("unlockFile", doc));
        EXPECT_TRUE(ServerHolds(m_team, doc["id"], doc["name"].get<std::string>() + " two\n"));
        EXPECT_TRUE(LockOf(m_team, doc["id"]).is_null());
    }
    // The question is still open, and its document waits for the answer alone.
    EXPECT_TRUE(fs::exists(DialogHold()));
    EXPECT_FALSE(LockOf(m_team, spec["id"]).is_null());
    EXPECT_TRUE(ServerHolds(m_team, spec["id"], "bob's spec\n"));
    ::unlink(DialogHold().c_str());
}

// A document the drive packed into a block shared with other files, opened from the cache: closed
// unchanged it gives back its lock and makes no version; changed, its new content goes up whole and
// reads back whole.
TEST_F(RoadTest, APackedDocumentGoesUpOnlyWhenChangedAndReadsBackWhole) {
    m_home.Env().Set("VELTO_DOCUMENT_OPENER", "\"" + Editor() + "\"");
    Start();
    struct Case {
        const char* name;
        const char* edit;  // null: closed unchanged
    } cases[] = {{"unchanged", nullptr}, {"changed", "notes, edited and now longer\n"}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = "packed notes\n";
        const json doc = MakePackedFile("packed" + std::to_string(++k) + ".txt", original);
        WriteText(Hold(), "");
        const std::string path = OpenFromCache(doc);
        EXPECT_EQ(ReadText(path), original);
        ASSERT_TRUE(WaitLockNotice("lockFile", doc));
        const size_t uploads = peer().Requests(".*/UploadTask", "POST").size();
        if (c.edit) Save(path, c.edit, 0);
        ::unlink(Hold().c_str());

        ASSERT_TRUE(WaitLockNotice("unlockFile", doc));
        const std::string now = c.edit ? c.edit : original;
        EXPECT_EQ(peer().Requests(".*/UploadTask", "POST").size(), uploads + (c.edit ? 1 : 0));
        EXPECT_EQ(FileNode(m_team, doc["id"])["version"], c.edit ? 2 : 1);
        EXPECT_TRUE(ServerHolds(m_team, doc["id"], now));
        // Read back through the service, as another computer would.
        Notice n = Download({{"X-PFS-StoreId", m_team},
                             {"X-PFS-FileId", doc["id"]},
                             {"X-PFS-PathOptions", Encode(Chosen())},
                             {"X-PFS-Replace", "true"}});
        EXPECT_EQ(n.data["code"], "OK") << n.data.dump();
        EXPECT_EQ(ReadText(Chosen() + "/" + doc["name"].get<std::string>()), now);
    }
}

// The desktop's default application for the document runs in a terminal: it gets the desktop's
// terminal, and where no terminal can be opened the document is not opened at all (a program
// started without one ends at once, and the edit would count as finished with no editing).
TEST_F(RoadTest, ATerminalApplicationRunsInTheDesktopsTerminal) {
    WriteScript(Bin() + "/xdg-mime", "case \"$1 $2\" in\n"
                                     "  'query filetype') echo 'text/plain' ;;\n"
                                     "  'query default') echo 'velto-vi.desktop' ;;\n"
                                     "esac\n");
    WriteScript(Bin() + "/xdg-open", "echo xdg-open >> '" + EditorLog() + "'\n");
    WriteText(m_home.PathOf("data/applications/velto-vi.desktop"),
              "[Desktop Entry]\nType=Application\nName=Vi\nTerminal=true\nExec=\"" + Editor() + "\" --vi %F\n");
    const std::string terminal = m_home.PathOf("terminals/x-terminal-emulator");
    fs::create_directories(pbase::GetParentPath(terminal));
    // The desktop's terminal: runs the command after -e.
    WriteScript(terminal, "printf '%s\\n' terminal \"$@\" >> '" + EditorLog() + "'\n[ \"$1\" = -e ] && shift\nexec \"$@\"\n");
    struct Case {
        const char* name;
        bool display;
        bool terminal;
    } cases[] = {
        {"a graphical session with a terminal", true, true},
        {"no graphical session", false, true},
        {"no terminal program", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_program.Kill();
        m_ws.reset();
        if (c.display) {
            m_home.Env().Set("DISPLAY", ":velto-test");
        } else {
            m_home.Env().Unset("DISPLAY");
        }
        m_home.Env().Set("PATH", testenv::PathWith(Bin() + (c.terminal ? ":" + pbase::GetParentPath(terminal) : "")));
        Start();
        fs::remove(EditorLog());
        WriteText(Hold(), "");
        const json doc = MakeFile(m_team, std::string(c.name) + ".txt", "bytes\n");
        const std::string file = OpenFromCache(doc);
        if (c.display && c.terminal) {
            ASSERT_TRUE(WaitFor([&] { return EditorArgs().size() >= 7; }));
            EXPECT_EQ(EditorArgs(), (std::vector<std::string>{"terminal", "-e", Editor(), "--vi", file, "--vi", file}));
            ASSERT_TRUE(WaitLockNotice("lockFile", doc));
            ::unlink(Hold().c_str());
            ASSERT_TRUE(WaitLockNotice("unlockFile", doc));
        } else {
            ASSERT_TRUE(WaitFor([&] { return !EditorArgs().empty() || ServiceLogged(file + " (velto-vi.desktop) runs in a terminal", "WARNING"); }));
            EXPECT_TRUE(EditorArgs().empty());
            EXPECT_TRUE(LockOf(m_team, doc["id"]).is_null());
        }
        ::unlink(Hold().c_str());
        m_home.Env().Set("PATH", testenv::PathWith(Bin()));
    }
}

// The path of a server file on the drive is where the drive shows it: below the folder of its
// store's space.
TEST_F(RoadTest, TheDrivePathOfAServerFileIsOnTheDrive) {
    const std::string mine = StoreId(MakeStore("private", "mine"));
    const json plans = MakeDir(m_team, "Plans");
    struct Case {
        const char* name;
        json file;
        std::string content;
    } cases[] = {
        {"a cooperative store's file in a folder", MakeFile(m_team, "plan.txt", "team plan\n", plans["id"]), "team plan\n"},
        {"a private store's file", MakeFile(mine, "diary.txt", "dear diary\n"), "dear diary\n"},
    };
    Start(true);
    ASSERT_TRUE(WaitFor([&] { return Mounted(Drive()); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json r = Route("/getVirualDiskPath", {{"X-PFS-StoreId", std::to_string(c.file["storeId"].get<int>())},
                                               {"X-PFS-FileId", c.file["id"]}});
        ASSERT_EQ(r["code"], "OK") << r.dump();
        const std::string path = r["data"]["path"];
        EXPECT_EQ(path.rfind(Drive() + "/", 0), 0u) << path;
        EXPECT_EQ(Tool({"cat", path}).out, c.content) << path;
    }
}

}  // namespace
}  // namespace docstest
