// The download route's decisions: header checks, target folders, the cached copy against its
// opened-files row (older, equal, newer version; same content; in use; being edited), replace and
// in use for other targets, read-only by store type and lock, versions, message attachments, and
// names from the server that would leave the target folder.
#include "base/Common/ReadFileObject.h"
#include "docs/DocsFixture.h"

namespace docstest {
namespace {

using Headers = std::map<std::string, std::string>;

// The tests call the download handler directly and follow its effects in four places: the requests
// the server received, the task's notifications, the files on disk, and the log of opened
// documents. A file's opened-files row and its edit monitor show whether it counts as being
// edited.
class DownloadTest : public DocsTest {
protected:
    // The opened-files table is prepared before a test runs, because tests insert and read its
    // rows directly through COpenedFile.
    void SetUp() override {
        DocsTest::SetUp();
        InitOpenedFiles();
        WriteText(HoldFile(), "");  // editors stay open: no edit ends during a test
        m_team = StoreId(MakeStore("cooperative", "team"));
    }

    static psdk::HttpResult Download(const Headers& headers) { return Call(&CMsgHander::OnDownload, headers); }
    // Task ids arrive as numbers but are waited for as text. An answer without a task, such as a
    // refusal, gives an empty string instead of an exception.
    static std::string TaskOf(const psdk::HttpResult& r) {
        json d = r.GetDataJson();
        return d.is_object() && d.contains("id") ? std::to_string(d["id"].get<int64_t>()) : "";
    }
    // Starts a download and waits for its end; the last notification.
    Notice DownloadAndWait(const Headers& headers) {
        // The checks here are EXPECT and not ASSERT, because GoogleTest allows ASSERT only in
        // functions that return void. When the wait fails, the caller gets whatever is in n, so
        // callers check its code as well.
        psdk::HttpResult r = Download(headers);
        EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
        Notice n;
        EXPECT_TRUE(WaitTaskEnd("downloadTask", TaskOf(r), &n)) << r.ToJsonString();
        return n;
    }
    // Fits files in the root of the team store, since no folder stands between the store's name
    // and the file's.
    std::string CachePath(const std::string& name) const {
        return UserDir() + "/cache/" + ServerSpace("cooperative") + "/team/" + name;
    }
    // Counts the requests that start a download on the server. The count grows through a test, so
    // callers compare it with an earlier value or expect zero.
    size_t DownloadTasks() { return peer().Requests(".*/DownloadTask", "POST").size(); }
    // The error text the frame would answer with status 400.
    static std::string Thrown(const Headers& headers) {
        try {
            Download(headers);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(nothing thrown)";
    }

    std::string m_team;
};

TEST_F(DownloadTest, HeaderChecksAndConversions) {
    // When several headers are missing, the last check decides. With no headers at all the answer
    // names X-PFS-PathOptions, and a message id of -4 without path options gets that same answer
    // instead of the one about the id.
    struct Case {
        Headers headers;
        const char* code;
        const char* message;
    } cases[] = {
        // Each missing header replaces the answer of the one before.
        {{{"X-PFS-PathOptions", "cache"}}, "InvalidArgument", "X-PFS-FileId can't is empty!"},
        {{{"X-PFS-StoreId", "1"}, {"X-PFS-FileId", "F"}}, "InvalidArgument", "X-PFS-PathOptions can't is empty!"},
        {{}, "InvalidArgument", "X-PFS-PathOptions can't is empty!"},
        {{{"X-PFS-MessageId", "0"}, {"X-PFS-PathOptions", "cache"}},
         "InvalidArgument",
         "X-PFS-MsgId <= 0 , it is error!"},
        {{{"X-PFS-MessageId", "-4"}}, "InvalidArgument", "X-PFS-PathOptions can't is empty!"},
        {{{"X-PFS-MessageId", "77"}, {"X-PFS-PathOptions", "cache"}}, "MessageNotExist", ""},
    };
    for (const Case& c : cases) {
        psdk::HttpResult r = Download(c.headers);
        EXPECT_EQ(r.m_nHttpStatus, 200);
        EXPECT_EQ(r.m_strCode, c.code) << r.ToJsonString();
        // An empty expected text means that the message is not checked, as for "MessageNotExist".
        if (*c.message) {
            EXPECT_EQ(r.m_strMessage, c.message);
        }
    }
    // The missing store id never shows in an answer here, because a later check replaces it. The
    // log is where it can still be seen.
    EXPECT_TRUE(m_log.Has("X-PFS-StoreId can't is empty!", google::GLOG_ERROR));
    EXPECT_EQ(DownloadTasks(), 0u);

    // Numbers and escapes that do not convert end the request (status 400 with the text).
    const std::string lexical = "bad lexical cast: source type value could not be interpreted as target";
    EXPECT_EQ(Thrown({{"X-PFS-MessageId", "abc"}, {"X-PFS-PathOptions", "cache"}}), lexical);
    // The whole text has to be a number: the leading 12 of "12x" is not accepted on its own.
    EXPECT_EQ(Thrown({{"X-PFS-MessageId", "12x"}, {"X-PFS-PathOptions", "cache"}}), lexical);
    EXPECT_EQ(
        Thrown(
            {{"X-PFS-StoreId", "1"}, {"X-PFS-FileId", "F"}, {"X-PFS-PathOptions", "cache"}, {"X-PFS-Version", "v2"}}),
        lexical);
    EXPECT_EQ(Thrown({{"X-PFS-StoreId", "1"}, {"X-PFS-FileId", "F"}, {"X-PFS-PathOptions", "/tmp/%zz"}}),
              "Bad URI syntax");
}

// Each kind of path option must end in the right folder, with the server's bytes in the file. The
// second part shows what is recorded when the server refuses the download.
TEST_F(DownloadTest, TargetFolders) {
    const json file = MakeFile(m_team, "doc.txt", "server bytes");
    // The folder is called "desk" so that a hit proves the desktop was read from user-dirs.dirs
    // and not assumed to be home/Desktop.
    const std::string desktop = m_dir.PathOf("desk");
    WriteText(m_dir.PathOf("home/.config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"" + desktop + "\"\n");
    m_env.Set("HOME", m_dir.PathOf("home"));
    m_env.Set("XDG_CONFIG_HOME", m_dir.PathOf("home/.config"));
    struct Case {
        std::string option;
        std::string path;
    } cases[] = {
        {"cache", CachePath("doc.txt")},
        {"desktop", desktop + "/doc.txt"},
        {"desttop", desktop + "/doc.txt"},
        {Local("a%20b%2Bc") + "+d", Local("a b+c") + "+d/doc.txt"},  // decoded; a plus stays
    };
    for (const Case& c : cases) {
        // Two of the cases share one target, the two spellings of the desktop. Without the
        // removal, the copy left by the first could satisfy the check of the second. Removing a
        // file that is not there is no error.
        fs::remove(c.path);
        Notice n = DownloadAndWait({{"X-PFS-StoreId", m_team},
                                    {"X-PFS-FileId", file["id"]},
                                    {"X-PFS-PathOptions", c.option},
                                    {"X-PFS-Replace", "true"}});
        EXPECT_EQ(n.data["code"], "OK") << c.option << " " << n.data.dump();
        EXPECT_EQ(ReadText(c.path), "server bytes") << c.option;
    }
    // Checked after the loop, so it also shows that the later downloads to other folders did not
    // overwrite the recorded cache path.
    EXPECT_EQ(psdk::CGobalSetting::Instance()->GetValue<std::string>("CachePath_" + file["id"].get<std::string>()),
              CachePath("doc.txt"));

    // The cache path is recorded before the permission check, which may refuse.
    const json other = MakeFile(m_team, "other.txt", "x");
    // Uses a second file, so that its recorded path can come only from the request that is
    // refused.
    peer().Control("POST", "deny", {{"account", "alice"}, {"storeId", std::stoi(m_team)}, {"permission", "download"}});
    psdk::HttpResult r =
        Download({{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", other["id"]}, {"X-PFS-PathOptions", "cache"}});
    EXPECT_EQ(r.m_strCode, "PermissionDenied");
    EXPECT_EQ(psdk::CGobalSetting::Instance()->GetValue<std::string>("CachePath_" + other["id"].get<std::string>()),
              CachePath("other.txt"));
}

TEST_F(DownloadTest, CachedCopyAgainstItsOpenedFilesRow) {
    // Server at version 2 of each file; the local copy and its row as the case says.
    enum Row { NoRow, Older, Equal, Newer };
    // The row's version is set against the server's version 2. An older row allows the download
    // only if the copy still has the row's content and nobody holds it. An equal row opens the
    // copy as it is, and a newer row is logged as an error but downloaded.
    struct Case {
        const char* name;
        bool local;
        Row row;
        bool changed;  // the local copy differs from the row's content
        bool inUse;
        const char* code;
        bool task;
    } cases[] = {
        {"none.txt", false, NoRow, false, false, "OK", true},
        {"norow.txt", true, NoRow, false, false, "OK", true},
        {"equal.txt", true, Equal, true, false, "FileExisted", false},
        {"same.txt", true, Older, false, false, "OK", true},
        {"edited.txt", true, Older, true, false, "FileDownloadConflict", false},
        {"busy.txt", true, Older, true, true, "FileOccupied", false},
        {"ahead.txt", true, Newer, false, false, "OK", true},
    };
    COpenedFile* opened = COpenedFile::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json file = MakeFile(m_team, c.name, "version one");
        // Makes version 2 on the server. Its text contains the case's name, so the bytes found
        // later can be tied to this case.
        const json v2 = NewVersion(m_team, file["id"], std::string("version two of ") + c.name);
        const std::string id = file["id"];
        const std::string path = CachePath(c.name);
        if (c.local) WriteText(path, "local edit");
        // Computes the content id of the local copy. A row holding this id says that the copy was
        // not changed since it was recorded.
        const std::string localCluster = c.local ? pbase::GetFileObjectId(path) : "";
        // Versions 1, 2 and 3 stand for an older, equal and newer row. "OLDCLUSTER" takes the
        // place of the computed id when the copy has to count as edited.
        if (c.row != NoRow) {
            OpenedFileInfo row(m_team, file["parentId"], id, c.changed ? "OLDCLUSTER" : localCluster, path,
                               c.row == Older   ? 1
                               : c.row == Equal ? 2
                                                : 3,
                               OPENED_FILE_OPENED);
            opened->Insert(row);
        }
        std::unique_ptr<std::ifstream> holder;
        // An open read stream is enough to make the copy count as in use. It closes at the end of
        // this round, so it does not affect the next case.
        if (c.inUse) holder.reset(new std::ifstream(path));  // a program holds the copy open

        // Both counts are taken anew in each round, because requests and opened documents pile up
        // over the cases.
        const size_t tasksBefore = DownloadTasks();
        const size_t openedBefore = Opened().size();
        // Replace is requested in every case, yet the equal, edited and busy copies are kept: the
        // header does not override the decision made from the row.
        psdk::HttpResult r = Download({{"X-PFS-StoreId", m_team},
                                       {"X-PFS-FileId", id},
                                       {"X-PFS-PathOptions", "cache"},
                                       {"X-PFS-OpenAfterDownload", "true"},
                                       {"X-PFS-Replace", "true"}});
        EXPECT_EQ(r.m_strCode, c.code) << r.ToJsonString();
        EXPECT_EQ(DownloadTasks(), tasksBefore + (c.task ? 1 : 0));
        OpenedFileInfo row;
        if (c.task) {
            Notice n;
            ASSERT_TRUE(WaitTaskEnd("downloadTask", TaskOf(r), &n));
            EXPECT_EQ(n.data["code"], "OK") << n.data.dump();
            EXPECT_EQ(n.data["data"]["type"], "download");  // the entry was used up
            EXPECT_EQ(ReadText(path), std::string("version two of ") + c.name);
            // Opened for editing: a row for the downloaded version, watched and locked.
            ASSERT_TRUE(WaitFor([&] { return Opened().size() == openedBefore + 1; }));
            EXPECT_EQ(Opened().back(), path);
            // The row is expected whatever was there before: it is created where there was none,
            // and the newer row goes from version 3 back to 2.
            ASSERT_TRUE(opened->Get(id, row));
            EXPECT_EQ(row.nVersion, 2);
            EXPECT_EQ(row.strBlkCluser, v2["cluster"]);
            EXPECT_EQ(row.nStatus, OPENED_FILE_OPENED);
            ASSERT_TRUE(WaitFor([&] { return SCEditFinishedMonitor::instance()->IsMonitored(id); }));
            EXPECT_EQ(LockOf(m_team, id)["type"], "exclusive");
        }
        // The newer row does not stop the download. The mismatch shows only as this log line,
        // while the result code is "OK".
        if (c.row == Newer) {
            EXPECT_TRUE(
                m_log.Has(", The remote version number 2 is less than the local version number 3, which is "
                          "an exception.",
                          google::GLOG_ERROR));
        }
        // The equal version decides before the content does: this copy differs from the row, yet
        // it is opened with the local edit intact and no task starts.
        if (std::string(c.code) == "FileExisted") {
            EXPECT_EQ(r.m_strMessage, SCLangCfg::instance()->GetText("FileExisted"));
            ASSERT_TRUE(WaitFor([&] { return Opened().size() == openedBefore + 1; }));
            EXPECT_EQ(Opened().back(), path);
            EXPECT_TRUE(IsWritable(path));
            ASSERT_TRUE(opened->Get(id, row));
            EXPECT_EQ(row.nStatus, OPENED_FILE_OPENED);
            // The row still names that version's content as it recorded it, in the form the copy is
            // compared in (the server's cluster may name a block shared with other files).
            EXPECT_EQ(row.strBlkCluser, "OLDCLUSTER");
            EXPECT_EQ(ReadText(path), "local edit");
        }
        // The row and the copy are set up as in the edited case; only the open stream differs.
        // Being in use therefore comes before the conflict, and the copy stays where it is. The
        // data gives the folder, not the full path.
        if (std::string(c.code) == "FileOccupied") {
            EXPECT_EQ(r.m_strMessage, SCLangCfg::instance()->GetText("FileOccupied"));
            EXPECT_EQ(r.GetDataJson(),
                      json({{"fileName", c.name},
                            {"fileLocalPath", UserDir() + "/cache/" + ServerSpace("cooperative") + "/team"}}));
            EXPECT_EQ(ReadText(path), "local edit");
        }
        if (std::string(c.code) == "FileDownloadConflict") {
            // The edited copy is set aside under a conflict name and forgotten; the next open downloads.
            const std::string aside =
                UserDir() + "/cache/" + ServerSpace("cooperative") + "/team/edited.conflict(1).txt";
            EXPECT_EQ(r.GetDataJson(),
                      json({{"conflict", {{"fileName", "edited.conflict(1).txt"}, {"absPath", aside}}}}));
            EXPECT_EQ(ReadText(aside), "local edit");
            EXPECT_FALSE(fs::exists(path));
            // Without its row the file counts as never opened, so the next request is free to
            // download it.
            EXPECT_FALSE(opened->Get(id, row));
            // Once more with a changed copy: the next free name.
            WriteText(path, "second edit");
            // The first conflict removed the row, so it is inserted again to produce a second one.
            // The name with (1) is taken by then, which leads to (2).
            opened->Insert(OpenedFileInfo(m_team, file["parentId"], id, "OLDCLUSTER", path, 1, OPENED_FILE_OPENED));
            r = Download({{"X-PFS-StoreId", m_team},
                          {"X-PFS-FileId", id},
                          {"X-PFS-PathOptions", "cache"},
                          {"X-PFS-OpenAfterDownload", "true"}});
            EXPECT_EQ(r.GetDataJson()["conflict"]["fileName"], "edited.conflict(2).txt");
        }
    }

    // A document that is being edited is only brought to the front.
    const json watched = MakeFile(m_team, "watched.txt", "w");
    WriteText(CachePath("watched.txt"), "w");
    // The edit is set up by hand: a real opener process is started and handed to the monitor
    // without any download. The handler then has to find the file being watched and must not start
    // another download.
    MonitorFileInfo info;
    info.strStoreId = m_team;
    info.strFileId = watched["id"];
    info.strLocalPath = CachePath("watched.txt");
    info.hProcess = platform::SpawnProcess({m_opener, info.strLocalPath});
    SCEditFinishedMonitor::instance()->AddMonitor(info);
    psdk::HttpResult r = Download({{"X-PFS-StoreId", m_team},
                                   {"X-PFS-FileId", watched["id"]},
                                   {"X-PFS-PathOptions", "cache"},
                                   {"X-PFS-OpenAfterDownload", "true"}});
    EXPECT_EQ(r.m_strCode, "FileEditing");
    EXPECT_EQ(r.m_strMessage, SCLangCfg::instance()->GetText("FileEditing"));
}

// Covers targets other than the cache, where an existing file or folder of the same name decides.
// Without replace the name counts as repeated, with replace an open file counts as occupied, and
// otherwise the download goes ahead.
TEST_F(DownloadTest, ReplaceAndInUseForOtherTargets) {
    const json file = MakeFile(m_team, "doc.txt", "server");
    const json dir = MakeDir(m_team, "folder");
    MakeFile(m_team, "inner.txt", "inner", dir["id"]);
    const std::string target = Local("target");
    // A null message marks the cases that succeed. These come last for each node, so the contents
    // checked after the loop are those of the replacing downloads.
    struct Case {
        const json* node;
        const char* replace;
        bool inUse;
        const char* code;
        const char* message;
    } cases[] = {
        {&file, "", false, "FileNameRepeat", ""},  {&file, "false", false, "FileNameRepeat", ""},
        {&file, "true", true, "FileOccupied", ""}, {&file, "true", false, "OK", nullptr},
        {&dir, "", false, "FileNameRepeat", ""},   {&dir, "true", false, "OK", nullptr},
    };
    for (const Case& c : cases) {
        const std::string name = (*c.node)["name"];
        SCOPED_TRACE(name + " replace '" + c.replace + "'");
        const std::string path = target + "/" + name;
        // Type 0 is a folder, so an existing folder is put in the way; for a file it is a local
        // file with other content. This is done again in each round.
        if ((*c.node)["type"] == 0) {
            fs::create_directories(path);
        } else {
            WriteText(path, "mine");
        }
        std::unique_ptr<std::ifstream> holder;
        if (c.inUse) holder.reset(new std::ifstream(path));
        psdk::HttpResult r = Download({{"X-PFS-StoreId", m_team},
                                       {"X-PFS-FileId", (*c.node)["id"]},
                                       {"X-PFS-PathOptions", target},
                                       {"X-PFS-Replace", c.replace}});
        EXPECT_EQ(r.m_strCode, c.code) << r.ToJsonString();
        if (c.message) {
            EXPECT_EQ(r.m_strMessage, c.message);
            // A refusal names the file and its folder separately, so a caller can tell which
            // target was in the way.
            EXPECT_EQ(r.GetDataJson(), json({{"fileName", name}, {"fileLocalPath", target}}));
        } else {
            Notice n;
            ASSERT_TRUE(WaitTaskEnd("downloadTask", TaskOf(r), &n));
            EXPECT_EQ(n.data["code"], "OK") << n.data.dump();
        }
    }
    EXPECT_EQ(ReadText(target + "/doc.txt"), "server");
    EXPECT_EQ(ReadText(target + "/folder/inner.txt"), "inner");
}

// Each case downloads and opens one file, then compares its write permission with what the store
// type, the lock and the edit right allow.
TEST_F(DownloadTest, ReadOnlyByStoreTypeLockAndRight) {
    const std::string denied = StoreId(MakeStore("cooperative", "denied"));
    // The right to edit is taken away in a store of its own, so the cases in the team store are
    // not affected.
    peer().Control("POST", "deny", {{"account", "alice"}, {"storeId", std::stoi(denied)}, {"permission", "edit"}});
    // A shared lock makes the copy read-only even when alice, the user of these tests, holds it
    // herself. Only her exclusive lock, or no lock at all, leaves a copy in the team store
    // writable.
    struct Case {
        std::string store;
        const char* lockBy;  // nullptr: no lock
        const char* lockType;
        bool readOnly;
    } cases[] = {
        {"1", nullptr, nullptr, false},         // private: never locked, never read-only
        {m_team, nullptr, nullptr, false},      // free
        {m_team, "alice", "exclusive", false},  // held by this user
        {m_team, "bob", "exclusive", true},     // held by another user
        {m_team, "alice", "shared", true},      // a shared lock
        {denied, nullptr, nullptr, true},       // no right to edit
    };
    int i = 0;
    for (const Case& c : cases) {
        // The names f0.txt to f5.txt give each case its own path, so the last opened document can
        // be matched to the current case.
        const std::string name = "f" + std::to_string(i++) + ".txt";
        SCOPED_TRACE(name);
        const json file = MakeFile(c.store, name, "content");
        // The lock has to be in place before the download starts, because the copy's write
        // permission is compared with it afterwards.
        if (c.lockBy) SetLock(c.store, file["id"], c.lockBy, c.lockType);
        Notice n = DownloadAndWait({{"X-PFS-StoreId", c.store},
                                    {"X-PFS-FileId", file["id"]},
                                    {"X-PFS-PathOptions", Local("ro")},
                                    {"X-PFS-OpenAfterDownload", "true"}});
        ASSERT_EQ(n.data["code"], "OK");
        const std::string path = Local("ro/" + name);
        // Opening happens after the task's last notification may have arrived, so the test waits
        // for the document before it looks at the permission.
        ASSERT_TRUE(WaitFor([&] { return !Opened().empty() && Opened().back() == path; }));
        EXPECT_EQ(IsWritable(path), !c.readOnly);
        // Only a writable document is watched for the end of its editing.
        if (!c.readOnly) {
            EXPECT_TRUE(WaitFor([&] { return SCEditFinishedMonitor::instance()->IsMonitored(file["id"]); }));
        } else {
            EXPECT_FALSE(SCEditFinishedMonitor::instance()->IsMonitored(file["id"]));
        }
    }
}

// Version 2 is also the newest one here. Asking for it by number is still enough to get the name
// report_2.txt and a read-only copy.
TEST_F(DownloadTest, VersionsAreDownloadedUnderTheirOwnNameAndOpenedReadOnly) {
    const json file = MakeFile(m_team, "report.txt", "first");
    NewVersion(m_team, file["id"], "second");
    const Headers headers = {{"X-PFS-StoreId", m_team},
                             {"X-PFS-FileId", file["id"]},
                             {"X-PFS-PathOptions", Local("v")},
                             {"X-PFS-Version", "2"},
                             {"X-PFS-OpenAfterDownload", "true"}};
    Notice n = DownloadAndWait(headers);
    ASSERT_EQ(n.data["code"], "OK");
    const std::string path = Local("v/report_2.txt");
    ASSERT_TRUE(WaitFor([&] { return Opened() == std::vector<std::string>{path}; }));
    EXPECT_FALSE(IsWritable(path));
    OpenedFileInfo row;
    // A copy opened by version is not for editing, so it must leave neither an opened-files row
    // nor a monitor for the file id.
    EXPECT_FALSE(COpenedFile::Instance()->Get(file["id"], row));
    EXPECT_FALSE(SCEditFinishedMonitor::instance()->IsMonitored(file["id"]));

    // There already: opened as it is, without a task.
    const size_t tasks = DownloadTasks();
    psdk::HttpResult r = Download(headers);
    EXPECT_EQ(r.m_strCode, "FileExisted");
    EXPECT_EQ(DownloadTasks(), tasks);
    // The opener runs as its own process: its line comes when it has run.
    EXPECT_TRUE(WaitFor([&] { return Opened().size() == 2u; }));
}

TEST_F(DownloadTest, MessageAttachments) {
    const json file = MakeFile(m_team, "att.txt", "attached");
    // Ties message 5 to the file on the server. The request below sends neither a store id nor a
    // file id, so both have to be found through the message.
    peer().Control("POST", "message", {{"id", 5}, {"storeId", std::stoi(m_team)}, {"fileId", file["id"]}});
    const Headers headers = {
        {"X-PFS-MessageId", "5"}, {"X-PFS-PathOptions", "cache"}, {"X-PFS-OpenAfterDownload", "true"}};
    Notice n = DownloadAndWait(headers);
    ASSERT_EQ(n.data["code"], "OK");
    // For an attachment, "cache" means a folder named after the message, not the cache folder of
    // the file's store.
    const std::string path = UserDir() + "/msg/5/att.txt";
    EXPECT_EQ(ReadText(path), "attached");
    // The message id also has to be passed on to the server with the task request, not just used
    // to build the local path.
    EXPECT_EQ(peertest::PeerServer::HeaderOf(peer().Requests(".*/DownloadTask", "POST").back(), "X-PFS-MessageId"),
              "5");
    ASSERT_TRUE(WaitFor([&] { return Opened() == std::vector<std::string>{path}; }));
    EXPECT_FALSE(IsWritable(path));
    OpenedFileInfo row;
    EXPECT_FALSE(COpenedFile::Instance()->Get(file["id"], row));

    // There already and to be opened: opened read-only, nothing downloaded.
    const size_t tasks = DownloadTasks();
    psdk::HttpResult r = Download(headers);
    // Unlike a version that is already there, which answers "FileExisted", an existing attachment
    // answers "OK". Only the message and the unchanged task count show that nothing was
    // downloaded.
    EXPECT_EQ(r.m_strCode, "OK");
    EXPECT_EQ(r.m_strMessage, "The content of the cloud file and the cache file are the same!");
    EXPECT_EQ(DownloadTasks(), tasks);
    // The opener runs as its own process: its line comes when it has run.
    EXPECT_TRUE(WaitFor([&] { return Opened().size() == 2u; }));
    // Without opening: downloaded again over it.
    ::chmod(path.c_str(), 0644);
    // The content differs from the server's, so reading "attached" afterwards proves that the file
    // was downloaded again.
    WriteText(path, "stale");
    n = DownloadAndWait({{"X-PFS-MessageId", "5"}, {"X-PFS-PathOptions", "cache"}});
    // The request carried no X-PFS-Replace header. The handler itself asks the server to replace
    // the existing attachment.
    EXPECT_EQ(peertest::PeerServer::HeaderOf(peer().Requests(".*/DownloadTask", "POST").back(), "X-PFS-Conflict"),
              "replace");
    EXPECT_EQ(ReadText(path), "attached");
}

// The nodes are made directly through the server's control interface with names that are not
// usable as one local name. Each request must be refused before a task starts.
TEST_F(DownloadTest, ServerNamesNeverLeaveTheTargetFolder) {
    // Names a server could send: each would put the download elsewhere.
    const json up = peer().Control("POST", "node", {{"storeId", std::stoi(m_team)}, {"name", ".."}, {"type", 0}});
    // The file's own name is harmless here; the folder above it is the problem. It is requested
    // with "cache", where the server's folders become part of the local path.
    const json inside = MakeFile(m_team, "escape.txt", "x", up["id"]);
    const json sub = MakeDir(m_team, "sub");
    const json dots = peer().Control(
        "POST", "node", {{"storeId", std::stoi(m_team)}, {"parentId", sub["id"]}, {"name", ".."}, {"type", 1}});
    // The name reads a\..\b. Backslashes do not separate folders on a POSIX system, but the name
    // is refused all the same.
    const json slashed =
        peer().Control("POST", "node", {{"storeId", std::stoi(m_team)}, {"name", "a\\..\\b"}, {"type", 1}});
    // Longer than a local name may be: the download could not be written.
    const json longName =
        peer().Control("POST", "node", {{"storeId", std::stoi(m_team)}, {"name", std::string(256, 'n')}, {"type", 1}});
    struct Case {
        const json* node;
        std::string option;
        const char* code;
    } cases[] = {
        {&inside, "cache", "InvalidFileName"},
        {&dots, Local("t"), "InvalidFileName"},
        {&slashed, Local("t"), "InvalidFileName"},
        {&longName, Local("t"), "InvalidFileName"},
    };
    for (const Case& c : cases) {
        psdk::HttpResult r =
            Download({{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", (*c.node)["id"]}, {"X-PFS-PathOptions", c.option}});
        EXPECT_EQ(r.m_strCode, c.code) << r.ToJsonString();
    }
    EXPECT_EQ(DownloadTasks(), 0u);
    // A bad name is refused before the cache path is recorded. This differs from a missing
    // permission, where the path is already recorded when the refusal comes.
    EXPECT_EQ(psdk::CGobalSetting::Instance()->GetValue<std::string>("CachePath_" + inside["id"].get<std::string>()),
              "");
    EXPECT_FALSE(fs::exists(UserDir() + "/escape.txt"));
}

}  // namespace
}  // namespace docstest
