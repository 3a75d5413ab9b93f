// The drive while the server misbehaves or the service is killed: a silent server holds up nothing
// local, a rewrite cut by a kill never reaches the server truncated, uploads go on as soon as the
// server answers again, and names the drive cannot show are left out of listings.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ServiceDrive.h"
#include "base/Vendor/md5.h"
#include "common/ChildTools.h"
#include "common/FileBytes.h"
#include "platform/TcpPorts.h"

using namespace svctest;

namespace {

class DriveFaultTest : public DriveTest {};

TEST_F(DriveFaultTest, ASilentServerHoldsUpNothingLocal) {
    const std::string sid = PrivateStore();
    const std::string dirId = MakeNode(sid, kRootId, "dir", 0)["id"];
    ServerFile(sid, kRootId, "cached.txt", "cached bytes\n");
    ServerFile(sid, dirId, "inner.txt", "inner bytes\n");
    StartDrive(m_program);
    const std::string folder = StoreFolder(sid);
    ASSERT_EQ(Lines(Tool({"ls", folder}).out), (std::vector<std::string>{"cached.txt", "dir"}));
    ASSERT_EQ(Lines(Tool({"ls", folder + "/dir"}).out), (std::vector<std::string>{"inner.txt"}));
    ASSERT_EQ(Tool({"cat", folder + "/cached.txt"}).out, "cached bytes\n");
    ASSERT_EQ(Tool({"cat", folder + "/dir/inner.txt"}).out, "inner bytes\n");
    // What the drive learnt from the server (the store list, each folder's listing, each file's
    // access) is asked again once it is 16 s old: the server goes silent after that.
    std::this_thread::sleep_for(std::chrono::seconds(17));
    {
        SilentServer silent(peer().Port());
        EXPECT_EQ(Bounded({"stat", folder + "/cached.txt"}).exitCode, 0);
        ToolRun cat = Bounded({"cat", folder + "/cached.txt"});
        EXPECT_EQ(cat.exitCode, 0);
        EXPECT_EQ(cat.out, "cached bytes\n");
        ToolRun ls = Bounded({"ls", folder});
        EXPECT_EQ(ls.exitCode, 0);
        EXPECT_EQ(Lines(ls.out), (std::vector<std::string>{"cached.txt", "dir"}));
        EXPECT_EQ(Lines(Bounded({"ls", folder + "/dir"}).out), (std::vector<std::string>{"inner.txt"}));
        EXPECT_EQ(Bounded({"cat", folder + "/dir/inner.txt"}).out, "inner bytes\n");
        // Written to the local store: a new file, and a cached one rewritten.
        EXPECT_EQ(Bounded({"sh", "-c", "printf 'written while away' > \"$1\"", "sh", folder + "/new.txt"}).exitCode, 0);
        EXPECT_EQ(Bounded({"sh", "-c", "printf 'rewritten' > \"$1\"", "sh", folder + "/cached.txt"}).exitCode, 0);
        EXPECT_EQ(Bounded({"cat", folder + "/new.txt"}).out, "written while away");
        EXPECT_EQ(Bounded({"cat", folder + "/cached.txt"}).out, "rewritten");
    }
    // Heard again: what was written goes up.
    EXPECT_TRUE(WaitServerMd5(sid, kRootId, "new.txt", pbase::GetStringMd5("written while away")));
    EXPECT_TRUE(WaitServerMd5(sid, kRootId, "cached.txt", pbase::GetStringMd5("rewritten")));
    m_program.Kill();
}

// The server goes silent: every change on the drive is kept here at once (none waits for the
// server, nor does a lookup in the same folder meanwhile), and all of it reaches the server once it
// answers again.
TEST_F(DriveFaultTest, ChangesWhileTheServerIsSilentAreKeptAndReachItLater) {
    const std::string sid = PrivateStore();
    const std::string dirId = MakeNode(sid, kRootId, "dir", 0)["id"];
    const std::string content = "copied bytes\n";
    std::map<std::string, std::string> ids;
    for (const char* name : {"cached.txt", "tomove.txt", "torename.txt", "todelete.txt", "times.txt", "doc.txt"}) {
        ids[name] = ServerFile(sid, kRootId, name, std::string("was ") + name + "\n")["id"].get<std::string>();
    }
    StartDrive(m_program);
    const std::string folder = StoreFolder(sid);
    ASSERT_EQ(Tool({"ls", folder + "/dir"}).exitCode, 0);
    for (const char* name : {"cached.txt", "tomove.txt", "doc.txt"}) {
        ASSERT_EQ(Tool({"cat", folder + "/" + name}).out, std::string("was ") + name + "\n");
    }
    // A folder made on the drive and never listed: a lookup in it has nothing here to go on.
    ASSERT_EQ(Tool({"mkdir", folder + "/made"}).exitCode, 0);
    const std::string local = m_home.PathOf("copy.txt");
    testfiles::WriteFile(local, content);
    // Timed inside: an interpreter's start on a loaded machine is not the drive's.
    const std::string save =
        "import os, sys, time\nd = sys.argv[1]\nt = time.monotonic()\n"
        "with open(d + '/doc.txt.tmp', 'w') as f: f.write('new version\\n')\n"
        "os.rename(d + '/doc.txt.tmp', d + '/doc.txt')\nprint(int((time.monotonic() - t) * 1000))\n";
    struct Step {
        const char* what;
        std::vector<std::string> argv;
        bool bTimesItself = false;  // prints its own milliseconds
    };
    const std::vector<Step> steps = {
        {"touch of a new file", {"touch", folder + "/touched.txt"}},
        {"cp of a new file", {"cp", local, folder + "/copied.txt"}},
        {"mkdir", {"mkdir", folder + "/newdir"}},
        {"cp into the new folder", {"cp", local, folder + "/newdir/inner.txt"}},
        {"mv to another folder under a new name", {"mv", folder + "/tomove.txt", folder + "/made/moved.txt"}},
        {"mv into a listed folder", {"mv", folder + "/copied.txt", folder + "/dir/"}},
        {"mv of a file whose bytes are not here", {"mv", folder + "/torename.txt", folder + "/renamed.txt"}},
        {"rm", {"rm", folder + "/todelete.txt"}},
        {"set-times", {"touch", "-m", "-d", "@1600000000", folder + "/times.txt"}},
        {"save by rename", {"python3", "-c", save, folder}, true},
        {"stat of a cached file", {"stat", folder + "/cached.txt"}},
        {"cat of a cached file", {"cat", folder + "/cached.txt"}},
    };
    auto fnTimed = [](const std::vector<std::string>& argv, ToolRun& run) {
        const auto t0 = std::chrono::steady_clock::now();
        run = Bounded(argv);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    {
        SilentServer silent(peer().Port());
        // A lookup in the folder while a create in it is under way (the kernel locks the folder
        // for the create).
        ToolRun created, looked;
        int64_t llCreateMs = 0;
        std::thread creating([&] { llCreateMs = fnTimed({"touch", folder + "/first.txt"}, created); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int64_t llLookMs = fnTimed({"stat", folder + "/cached.txt"}, looked);
        creating.join();
        EXPECT_EQ(created.exitCode, 0);
        EXPECT_EQ(looked.exitCode, 0);
        EXPECT_LT(llCreateMs, 5000);
        EXPECT_LT(llLookMs, 5000);
        for (const Step& step : steps) {
            ToolRun run;
            int64_t llMs = fnTimed(step.argv, run);
            EXPECT_EQ(run.exitCode, 0) << step.what;
            if (step.bTimesItself) llMs = std::atoll(run.out.c_str());
            EXPECT_LT(llMs, 5000) << step.what;
        }
        // The drive shows the changes meanwhile.
        ToolRun ls = Bounded({"ls", folder});
        EXPECT_EQ(Lines(ls.out), (std::vector<std::string>{"cached.txt", "dir", "doc.txt", "first.txt", "made",
                                                          "newdir", "renamed.txt", "times.txt", "touched.txt"}));
        EXPECT_EQ(Bounded({"cat", folder + "/made/moved.txt"}).out, "was tomove.txt\n");
        EXPECT_EQ(Bounded({"cat", folder + "/dir/copied.txt"}).out, content);
        EXPECT_EQ(Bounded({"cat", folder + "/doc.txt"}).out, "new version\n");
        EXPECT_EQ(Bounded({"stat", "-c", "%Y", folder + "/times.txt"}).out, "1600000000\n");
    }
    // Heard again: all of it reaches the server.
    EXPECT_TRUE(WaitServerBytes(sid, "first.txt", ""));
    EXPECT_TRUE(WaitServerBytes(sid, "touched.txt", ""));
    EXPECT_TRUE(WaitServerBytes(sid, "copied.txt", content, dirId));
    ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, "newdir").is_null(); }));
    EXPECT_TRUE(WaitServerBytes(sid, "inner.txt", content, ServerChild(sid, "newdir")["id"].get<std::string>()));
    const std::string madeId = ServerChild(sid, "made")["id"].get<std::string>();
    EXPECT_TRUE(WaitFor([&] {
        json n = ServerChild(sid, "moved.txt", madeId);
        return !n.is_null() && n["id"] == ids["tomove.txt"] && ServerChild(sid, "tomove.txt").is_null();
    }));
    EXPECT_TRUE(WaitFor([&] {
        json n = ServerChild(sid, "renamed.txt");
        return !n.is_null() && n["id"] == ids["torename.txt"] && ServerChild(sid, "torename.txt").is_null();
    }));
    EXPECT_TRUE(WaitServerBytes(sid, "renamed.txt", "was torename.txt\n"));
    EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "todelete.txt").is_null(); }));
    EXPECT_TRUE(WaitFor([&] {
        return peer().State()["nodes"][sid][ids["times.txt"]].value("editedTime", 0) == 1600000000;
    }));
    EXPECT_TRUE(WaitServerBytes(sid, "doc.txt", "new version\n"));
    EXPECT_EQ(ServerChild(sid, "doc.txt")["id"], ids["doc.txt"]);
    EXPECT_TRUE(ServerChild(sid, "doc.txt.tmp").is_null());
    m_program.Kill();
}

// A file on the server is rewritten (truncated, then written) and the service is killed before the
// writer closes it: the truncation the writer was told is done stays, with the new bytes or (written
// under a moment before the kill) without them, never with the old version's; the server ends with
// what the drive shows.
TEST_F(DriveFaultTest, ARewriteCutByAKillKeepsItsTruncation) {
    struct Case {
        const char* name;
        const char* open;  // Python: opens path p as fd, truncating it
    };
    const Case cases[] = {
        {"open with truncation", "fd = os.open(p, os.O_WRONLY | os.O_TRUNC)"},
        {"truncation after the open", "fd = os.open(p, os.O_WRONLY); os.ftruncate(fd, 0)"},
    };
    const std::string sid = PrivateStore();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "doc" + std::to_string(n++) + ".txt";
        const std::string closed = "the version closed last, " + std::string(c.name) + "\n";
        ServerFile(sid, kRootId, name, closed);
        ServiceProgram first(m_home);
        StartDrive(first);
        const std::string folder = StoreFolder(sid);
        // The drive kept the folder's listing of the case before: the new file shows once the
        // server's listing is in, which a loaded machine may bring after a lookup's moment.
        ASSERT_TRUE(WaitFor([&] { return Tool({"cat", folder + "/" + name}).out == closed; }, 60000));

        const std::string marker = m_home.PathOf("written-" + name);
        const std::string script = "import os, sys, time\np, marker = sys.argv[1], sys.argv[2]\n" +
                                   std::string(c.open) +
                                   "\nos.write(fd, b'half of a new version')\nopen(marker, 'w').close()\n"
                                   "time.sleep(60)\n";
        pid_t writer = fork();
        if (writer == 0) {
            execlp("python3", "python3", "-c", script.c_str(), (folder + "/" + name).c_str(), marker.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(writer, 0);
        const bool bWritten = WaitFor([&] { return access(marker.c_str(), F_OK) == 0; }, 30000);
        first.Crash();
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        ASSERT_TRUE(bWritten) << "the writer did not write";

        ServiceProgram next(m_home);
        StartDrive(next);
        ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);
        const std::string rewritten = "half of a new version";
        const std::string shown = Tool({"cat", folder + "/" + name}).out;
        EXPECT_TRUE(shown.empty() || shown == rewritten) << shown;
        EXPECT_TRUE(WaitServerMd5(sid, kRootId, name, pbase::GetStringMd5(shown)));
        EXPECT_EQ(Tool({"cat", folder + "/" + name}).out, shown);
        next.Kill();
    }
}

// Uploads that failed while the object service could not be reached go on as soon as the server
// answers again, not at the next periodic retry a minute on.
TEST_F(DriveFaultTest, UploadsGoOnOnceTheServerAnswersAgain) {
    const std::string sid = PrivateStore();
    StartDrive(m_program);
    const std::string folder = StoreFolder(sid);
    ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);
    const std::string content = testfiles::Bytes(3 * 1024 * 1024 + 11, 77);
    const std::string md5 = pbase::GetStringMd5(content);
    const std::string local = m_home.PathOf("up.bin");
    testfiles::WriteFile(local, content);

    // The object service drops every connection: the upload's three tries of the block all fail.
    peer().Fail("/oss/.*", "drop");
    ASSERT_EQ(Tool({"cp", local, folder + "/up.bin"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return peer().Requests("/oss/" + md5, "HEAD").size() >= 3; }, 60000));
    peer().ClearFailures();
    // The drive's next call is answered after the third try failed (the sender gives up 3 s after
    // that try; its failure is noted at once).
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_EQ(Tool({"mkdir", folder + "/answered"}).exitCode, 0);
    EXPECT_TRUE(WaitServerMd5(sid, kRootId, "up.bin", md5, 30000)) << ServerMd5(sid, kRootId, "up.bin");
    m_program.Kill();
}

// An object service that answers a block with a body without end: the read fails (EIO) once the
// body passes the bytes asked for, the service stays up, and the file reads once it is served right.
TEST_F(DriveFaultTest, AnEndlessBlockReplyFailsTheReadAndTheDriveGoesOn) {
    const std::string sid = PrivateStore();
    const std::string content = testfiles::Bytes(300 * 1024 + 5, 21);
    ServerFile(sid, kRootId, "flooded.bin", content);
    StartDrive(m_program);
    const std::string folder = StoreFolder(sid);
    ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);
    peer().Fail("/oss/.*", "flood", {{"method", "GET"}, {"status", 200}});
    ToolRun cat = Bounded({"cat", folder + "/flooded.bin"});
    EXPECT_NE(cat.exitCode, 0);
    EXPECT_NE(cat.exitCode, 137) << "the read hung on the endless reply";
    peer().ClearFailures();
    ToolRun again = Bounded({"cat", folder + "/flooded.bin"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(again.out == content) << again.out.size() << " bytes read";
    m_program.Kill();
}

// A file whose content the server no longer has (no block list for its object): its reads fail with
// EIO, as every read the drive cannot serve does, never with "bad address".
TEST_F(DriveFaultTest, AFileWhoseContentIsGoneFailsItsReadsWithEIO) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "gone.bin", "the content the server lost\n");
    const std::string folder = StartDrive(m_program);
    peer().Fail(".*/BlockCluster", "json", {{"status", 404}, {"code", "BlockClusterNotExist"}});
    const ToolRun read = Python(
        "import errno, os, sys\n"
        "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        print(len(os.pread(fd, 100, 0)))\n"
        "    except OSError as e:\n"
        "        print(errno.errorcode[e.errno])\n",
        {folder + "/gone.bin"});
    EXPECT_EQ(read.out, "EIO\nEIO\n");
    peer().ClearFailures();
    StopDrive(m_program);
}

// object.db damaged while the service was stopped, with files still waiting for their upload: the
// service starts it anew, the waiting files go up with their bytes (their block lists taken from
// what the damaged file still holds, or found again among the stored blocks), and so do new ones.
TEST_F(DriveFaultTest, ADamagedObjectDatabaseIsStartedAnewAndUploadsGoOn) {
    const std::string sid = PrivateStore();
    const std::string objectDb = m_home.PathOf("data/veltodata/db/poss/object.db");
    struct Damage {
        const char* szWhat;
        std::function<void()> fn;
    };
    const std::vector<Damage> damages = {
        {"garbage at its head",
         [&] {
             std::string bytes = testfiles::ReadFile(objectDb);
             ASSERT_GT(bytes.size(), 4096u);
             bytes.replace(0, 4096, testfiles::Bytes(4096, 5));
             testfiles::WriteFile(objectDb, bytes);
         }},
        {"cut to its first page, its log lost",
         [&] {
             fs::resize_file(objectDb, 4096);
             fs::remove(objectDb + "-wal");
             fs::remove(objectDb + "-shm");
         }},
    };
    int n = 0;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.szWhat);
        const std::string tag = std::to_string(n++);
        ServiceProgram first(m_home);
        const std::string folder = StartDrive(first);
        // Written while the server refuses their commits: they still wait when the service stops.
        peer().Fail(".*/BatchFileMeta", "json", {{"status", 400}, {"code", "InvalidArgument"}, {"message", "held"}});
        const std::string small = "small file " + tag + "\n";
        const std::string big = testfiles::Bytes(3 * 1024 * 1024 + 17, 40 + n);
        testfiles::WriteFile(m_home.PathOf("big.bin"), big);
        ASSERT_EQ(
            Tool({"sh", "-c", "printf '%s' \"$2\" > \"$1\"", "sh", folder + "/small" + tag + ".txt", small}).exitCode,
            0);
        ASSERT_EQ(Tool({"cp", m_home.PathOf("big.bin"), folder + "/big" + tag + ".bin"}).exitCode, 0);
        StopDrive(first);
        peer().ClearFailures();
        damage.fn();

        ServiceProgram next(m_home);
        StartDrive(next);
        const std::string errors = ServiceLog(m_home, "ERROR");
        int nNoted = 0;
        for (size_t at = 0; (at = errors.find(objectDb + " is damaged, it is moved aside", at)) != std::string::npos;
             ++at) {
            ++nNoted;
        }
        EXPECT_EQ(nNoted, n);
        const std::string later = "written after the start " + tag + "\n";
        ASSERT_EQ(
            Tool({"sh", "-c", "printf '%s' \"$2\" > \"$1\"", "sh", folder + "/later" + tag + ".txt", later}).exitCode,
            0);
        EXPECT_TRUE(WaitServerBytes(sid, "small" + tag + ".txt", small));
        EXPECT_TRUE(WaitServerBytes(sid, "big" + tag + ".bin", big));
        EXPECT_TRUE(WaitServerBytes(sid, "later" + tag + ".txt", later));
        EXPECT_EQ(Tool({"cat", folder + "/big" + tag + ".bin"}).out, big);
        StopDrive(next);
    }
}

// A store database damaged while the service was stopped (its log written into it), with a file
// waiting for its upload: the service moves it aside and starts it anew, keeps what it still
// holds (the waiting file goes up), lists the rest from the server again, tells once when waiting
// files may be lost, and logs no stream of errors.
TEST_F(DriveFaultTest, ADamagedStoreDatabaseKeepsWhatItHoldsAndTellsWhatItLost) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "seen.txt", "on the server\n");
    auto overwriteHead = [](const std::string& db) {
        std::string bytes = testfiles::ReadFile(db);
        ASSERT_GT(bytes.size(), 4096u);
        bytes.replace(0, 4096, testfiles::Bytes(4096, 5));
        testfiles::WriteFile(db, bytes);
    };
    struct Damage {
        const char* szWhat;
        std::function<void(const std::string&)> fn;
        bool bKept;
    };
    const std::vector<Damage> damages = {
        {"cut after its table's page", [](const std::string& db) { fs::resize_file(db, 8192); }, true},
        {"zero length", [](const std::string& db) { fs::resize_file(db, 0); }, false},
        {"garbage at its head", overwriteHead, false},
    };
    std::vector<std::string> kept;
    int n = 0;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.szWhat);
        const std::string name = "waiting" + std::to_string(n++) + ".txt";
        const std::string bytes = "written while the commits were refused " + name + "\n";
        {
            ServiceProgram first(m_home);
            const std::string folder = StartDrive(first);
            peer().Fail(".*/BatchFileMeta", "json", {{"status", 400}, {"code", "InvalidArgument"}, {"message", "held"}});
            ASSERT_EQ(Tool({"sh", "-c", "printf '%s' \"$2\" > \"$1\"", "sh", folder + "/" + name, bytes}).exitCode, 0);
            StopDrive(first);
            peer().ClearFailures();
        }
        const std::string db = StoreDbPath(sid);
        ASSERT_FALSE(db.empty());
        // Stopped for good: what its log holds is in the file, and the log is gone.
        sqlite3* pDb = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &pDb), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(pDb, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(pDb);
        for (const char* szSuffix : {"-wal", "-shm"}) fs::remove(db + szSuffix);
        damage.fn(db);

        const std::string errorsBefore = ServiceLog(m_home, "ERROR");
        ServiceProgram next(m_home);
        const std::string folder = StartDrive(next);
        if (damage.bKept) kept.push_back(name);
        std::vector<std::string> listed = kept;
        listed.push_back("seen.txt");
        std::sort(listed.begin(), listed.end());
        EXPECT_TRUE(WaitFor([&] { return Lines(Tool({"ls", folder}).out) == listed; })) << Tool({"ls", folder}).out;
        for (const std::string& keptName : kept) {
            EXPECT_TRUE(WaitServerBytes(sid, keptName, "written while the commits were refused " + keptName + "\n"));
        }
        const std::string errors = ServiceLog(m_home, "ERROR").substr(errorsBefore.size());
        EXPECT_NE(errors.find(db + " is damaged, it is moved aside and started anew"), std::string::npos) << errors;
        const std::string told = "waiting for their upload in store " + sid;
        if (damage.bKept) {
            EXPECT_EQ(errors.find(told), std::string::npos) << errors;
        } else {
            EXPECT_TRUE(WaitFor([&] { return ServiceLog(m_home, "ERROR").find(told, errorsBefore.size()) != std::string::npos; }));
        }
        StopDrive(next);
        const std::string after = ServiceLog(m_home, "ERROR").substr(errorsBefore.size());
        size_t nTold = 0;
        for (size_t at = 0; (at = after.find(told, at)) != std::string::npos; ++at) ++nTold;
        EXPECT_EQ(nTold, damage.bKept ? 0u : 1u);
        EXPECT_EQ(after.find("DB API"), std::string::npos) << after.substr(0, 3000);
    }
}

// A file made by rsync, waiting for its upload, is moved to another folder under a new name, and
// the service is killed while the server renames it: once the service runs again, the file is in
// one of its two places (where it was, or where it was moved to under its new name), on the
// server and on the drive; never moved but not renamed.
TEST_F(DriveFaultTest, AMoveUnderANewNameCutByAKillLeavesOneOfItsTwoPlaces) {
    const std::string sid = PrivateStore();
    const std::string fromId = MakeNode(sid, kRootId, "from", 0)["id"];
    const std::string toId = MakeNode(sid, kRootId, "to", 0)["id"];
    const std::string bytes = testfiles::Bytes(40 * 1024 + 3, 61);
    testfiles::WriteFile(m_home.PathOf("made.bin"), bytes);
    {
        ServiceProgram first(m_home);
        const std::string folder = StartDrive(first);
        // Its commit waits: the file is the drive's until the service runs again.
        peer().Fail(".*/BatchFileMeta", "json", {{"status", 400}, {"code", "InvalidArgument"}, {"message", "held"}});
        ASSERT_EQ(Tool({"rsync", m_home.PathOf("made.bin"), folder + "/from/a.bin"}).exitCode, 0);
        const size_t nRenames = peer().Requests(".*/RenameFile").size();
        // The server renames at once and holds its answer: the service dies while it waits.
        peer().Fail(".*/RenameFile", "delay", {{"delay_ms", 30000}, {"after", true}});
        std::thread mover([&] { Tool({"mv", folder + "/from/a.bin", folder + "/to/b.bin"}); });
        const bool bAsked = WaitFor([&] { return peer().Requests(".*/RenameFile").size() > nRenames; });
        first.Kill();
        mover.join();
        ASSERT_TRUE(bAsked) << "the move never asked the server to rename";
        peer().ClearFailures();
    }
    ServiceProgram next(m_home);
    const std::string folder = StartDrive(next);
    // The commit takes the server to the drive's record; one of the two places holds the bytes.
    std::string where;
    EXPECT_TRUE(WaitFor([&] {
        const bool bFrom = ServerMd5(sid, fromId, "a.bin") == pbase::GetStringMd5(bytes);
        const bool bTo = ServerMd5(sid, toId, "b.bin") == pbase::GetStringMd5(bytes);
        const json from = peer().Control("POST", "children", {{"storeId", sid}, {"parentId", fromId}});
        const json to = peer().Control("POST", "children", {{"storeId", sid}, {"parentId", toId}});
        where = "from: " + from.dump() + "\nto: " + to.dump();
        return (bFrom && to.empty()) || (bTo && from.empty());
    })) << where;
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<std::string> from = Lines(Tool({"ls", folder + "/from"}).out);
        const std::vector<std::string> to = Lines(Tool({"ls", folder + "/to"}).out);
        where = "from: " + std::to_string(from.size()) + " to: " + std::to_string(to.size());
        return (from == std::vector<std::string>{"a.bin"} && to.empty()) ||
               (to == std::vector<std::string>{"b.bin"} && from.empty());
    })) << where;
    next.Kill();
}

// A file whose commit the server refuses waits for the next try; meanwhile every listing of its
// folder shows it, also the ones the server answered (without it), and it lands once accepted.
TEST_F(DriveFaultTest, AFileWhoseCommitIsRefusedStaysListed) {
    const std::string sid = PrivateStore();
    StartDrive(m_program);
    const std::string folder = StoreFolder(sid);
    peer().Fail(".*/BatchFileMeta", "json",
                {{"status", 400}, {"code", "InvalidArgument"}, {"message", "refused for the test"}});
    ASSERT_EQ(Tool({"sh", "-c", "printf 'held back' > \"$1\"", "sh", folder + "/held.txt"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return !peer().Requests(".*/BatchFileMeta").empty(); }));
    // Listings until the server has answered two of them (one every 16 s), each made while the
    // file waits refused.
    const size_t nListed = peer().Requests(".*/DirectSubFiles").size();
    std::string missed;
    int nListings = 0;
    WaitFor([&] {
        ToolRun ls = Tool({"ls", folder});
        ++nListings;
        if (Lines(ls.out) != std::vector<std::string>{"held.txt"})
            missed += "listing " + std::to_string(nListings) + ": [" + ls.out + "]\n";
        return !missed.empty() || peer().Requests(".*/DirectSubFiles").size() >= nListed + 2;
    });
    EXPECT_EQ(missed, "");
    EXPECT_GE(peer().Requests(".*/DirectSubFiles").size(), nListed + 2);
    EXPECT_EQ(Tool({"cat", folder + "/held.txt"}).out, "held back");
    peer().ClearFailures();
    // Taken again by the walk of failed uploads, a minute of idle ticks on.
    EXPECT_TRUE(WaitFor(
        [&] {
            return strcasecmp(ServerMd5(sid, kRootId, "held.txt").c_str(), pbase::GetStringMd5("held back").c_str()) ==
                   0;
        },
        std::chrono::minutes(5)));
    m_program.Kill();
}

// Commits answered "OK" with none of their records (three times, as a faulty proxy might answer):
// the files stay on the drive, are sent again, and reach the server once it answers as it should.
TEST_F(DriveFaultTest, CommitsAnsweredWithoutTheirRecordsAreSentAgain) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    peer().Fail(".*/BatchFileMeta", "json",
                {{"status", 200}, {"code", "OK"}, {"data", json::array()}, {"times", 3}});
    const std::map<std::string, std::string> files = {
        {"one.txt", "the first file\n"},
        {"two.txt", "the second file\n"},
        {"three.bin", testfiles::Bytes(2 * 1024 * 1024 + 3, 23)},
    };
    for (const auto& file : files) {
        testfiles::WriteFile(m_home.PathOf(file.first), file.second);
        ASSERT_EQ(Tool({"cp", m_home.PathOf(file.first), folder + "/" + file.first}).exitCode, 0);
    }
    ASSERT_TRUE(WaitFor([&] { return peer().Requests(".*/BatchFileMeta").size() >= 3; }));
    for (const auto& file : files) EXPECT_TRUE(WaitServerBytes(sid, file.first, file.second));
    EXPECT_EQ(Lines(Tool({"ls", folder}).out), (std::vector<std::string>{"one.txt", "three.bin", "two.txt"}));
    EXPECT_TRUE(Tool({"cat", folder + "/three.bin"}).out == files.at("three.bin"));
    m_program.Kill();
}

// Commits answered "OK" with a list that leaves the file out, again and again: the file goes again
// with the upload's back-off (never at once: it was sent again at once three times, then failed with
// a message box, over and over), no message box comes while the server answers so, and the file
// lands once the server names it.
TEST_F(DriveFaultTest, ARecordAnOkAnswerLeavesOutGoesAgainWithBackOffAndNoBox) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    peer().Fail(".*/BatchFileMeta", "json", {{"status", 200}, {"code", "OK"}, {"data", json::array()}});
    ASSERT_EQ(Python("import sys\nopen(sys.argv[1], 'w').write('left out\\n')", {folder + "/left.txt"}).exitCode, 0);
    // When each commit came, as seen here (a commit seen later than it came only makes a gap look
    // shorter).
    std::vector<std::chrono::steady_clock::time_point> seen;
    const size_t kCommits = 5;
    ASSERT_TRUE(WaitFor([&] {
        const size_t n = peer().Requests(".*/BatchFileMeta").size();
        while (seen.size() < n) seen.push_back(std::chrono::steady_clock::now());
        return n >= kCommits;
    }));
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i] - seen[i - 1], std::chrono::milliseconds(500)) << "commit " << i + 1 << " came at once";
    }
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    peer().ClearFailures();
    EXPECT_TRUE(WaitServerBytes(sid, "left.txt", "left out\n"));
    EXPECT_TRUE(WaitFor([&] { return BadgeStatus(folder + "/left.txt") == 1; }));
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    StopDrive(m_program);
}

// A server that answers a commit as the protocol asks and no more (the records stored, "OK" with
// data null, or with no data at all): the files are committed and show as synced, with no error box.
TEST_F(DriveFaultTest, CommitsAnsweredOkWithoutDataAreCommitted) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    int n = 0;
    for (const char* answer : {"null", "absent"}) {
        SCOPED_TRACE(answer);
        peer().Control("POST", "config", {{"batch_answer", answer}});
        const std::string tag = std::to_string(n++);
        // A file manager's copy (a node the server made first) and a program's files (made by
        // their commits), one of them in a merged block.
        const std::map<std::string, std::string> files = {
            {"copied" + tag + ".txt", "copied bytes " + tag + "\n"},
            {"small" + tag + ".txt", "small bytes " + tag + "\n"},
            {"big" + tag + ".bin", testfiles::Bytes(2 * 1024 * 1024 + 5, 31 + n)},
        };
        for (const auto& file : files) testfiles::WriteFile(m_home.PathOf(file.first), file.second);
        ASSERT_EQ(Tool({"cp", m_home.PathOf("copied" + tag + ".txt"), folder + "/"}).exitCode, 0);
        for (const std::string& name : {"small" + tag + ".txt", "big" + tag + ".bin"}) {
            ASSERT_EQ(Python("import sys\nopen(sys.argv[1], 'wb').write(open(sys.argv[2], 'rb').read())",
                             {folder + "/" + name, m_home.PathOf(name)})
                          .exitCode,
                      0);
        }
        for (const auto& file : files) {
            EXPECT_TRUE(WaitServerBytes(sid, file.first, file.second));
            EXPECT_TRUE(WaitFor([&] { return BadgeStatus(folder + "/" + file.first) == 1; }))
                << file.first << " " << BadgeStatus(folder + "/" + file.first);
        }
    }
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    StopDrive(m_program);
}

// A server that takes the first record of each commit and names that one alone in its answer: the
// others go again at once, each round within seconds of the one before (they waited for the walk
// of failed uploads, longer with every round, up to two minutes).
TEST_F(DriveFaultTest, RecordsACommitAnswerLeavesOutGoAgainAtOnce) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    peer().Control("POST", "config", {{"batch_answer", "first"}});
    const size_t nFiles = 24;
    // Written at once by one program: the small files travel in merged blocks, committed together.
    ToolRun written = Python(
        "import sys\nfor i in range(int(sys.argv[2])):\n"
        "    open('%s/f%02d.txt' % (sys.argv[1], i), 'w').write('file %d\\n' % i)\n",
        {folder, std::to_string(nFiles)});
    ASSERT_EQ(written.exitCode, 0) << written.out;
    size_t nHave = 0;
    while (nHave < nFiles) {
        size_t nNow = 0;
        // A generous bound: a round takes the workers' quiet time and a commit.
        ASSERT_TRUE(WaitFor(
            [&] {
                nNow = ServerNames(sid, kRootId).size();
                return nNow > nHave;
            },
            std::chrono::seconds(20)))
            << nHave << " of " << nFiles << " files on the server, no more within 20 s";
        nHave = nNow;
    }
    for (size_t i = 0; i < nFiles; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%02zu.txt", i);
        EXPECT_TRUE(WaitServerBytes(sid, name, "file " + std::to_string(i) + "\n"));
        EXPECT_TRUE(WaitFor([&] { return BadgeStatus(folder + "/" + name) == 1; })) << name;
    }
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    StopDrive(m_program);
}

// Nodes whose names the drive can't show (no one name, or longer than a name may be) stay out of
// its listings, and so do files with a size and no content (the store keeps no such record: listed,
// they were names every lookup denied); the rest of the folder lists and opens, names only Windows
// refuses among them.
TEST_F(DriveFaultTest, NamesTheDriveCannotShowAreLeftOut) {
    const std::string sid = PrivateStore();
    const std::string dirId = MakeNode(sid, kRootId, "odd", 0)["id"];
    for (const std::string& bad :
         {std::string("a/b"), std::string("."), std::string(".."), std::string("x\0y", 3), std::string("../../x"),
          std::string("back\\slash"), std::string(256, 'l'), std::string(1100, 'm'), std::string(5000, 'n')}) {
        MakeNode(sid, dirId, bad, 1);
    }
    MakeNode(sid, dirId, "no content.txt", 1, 3);
    const std::vector<std::string> shown = {"a:b", "good.txt", std::string(255, 'k')};
    for (const std::string& name : shown) ServerFile(sid, dirId, name, name + "\n");
    StartDrive(m_program);
    const std::string folder = StoreFolder(sid);
    ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);
    ToolRun ls = Tool({"ls", "-A", folder + "/odd"});
    EXPECT_EQ(ls.exitCode, 0);
    std::vector<std::string> listed = Lines(ls.out);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, shown);
    for (const std::string& name : shown) EXPECT_EQ(Tool({"cat", folder + "/odd/" + name}).out, name + "\n");
    const std::string warnings = ServiceLog(m_home, "WARNING");
    EXPECT_NE(warnings.find("\"a/b\" in "), std::string::npos);
    EXPECT_NE(warnings.find("\"" + std::string(5000, 'n') + "\" in "), std::string::npos);
    EXPECT_NE(warnings.find("\"no content.txt\" in "), std::string::npos);
    struct stat st;
    const std::string noContent = folder + "/odd/no content.txt";
    EXPECT_EQ(ChildErrno([&] { return stat(noContent.c_str(), &st); }), ENOENT);
    m_program.Kill();
}

// A folder's listing that names nodes of another folder, or one node or one name twice (a server's
// error, or a hostile one), shows the folder's first record of each alone: the store keeps each node
// once, under its own parent, and a lookup finds the first of a name. Nodes stay where they are.
TEST_F(DriveFaultTest, AListingsNodesOfAnotherFolderOrListedTwiceAreLeftOut) {
    const std::string sid = PrivateStore();
    const std::string dirId = MakeNode(sid, kRootId, "mine", 0)["id"];
    const json own = ServerFile(sid, dirId, "own.txt", "own\n");
    const json other = ServerFile(sid, kRootId, "other.txt", "other\n");
    json moved = other;
    moved["name"] = "moved.txt";
    json twin = own;
    twin["name"] = "twin.txt";
    json namesake = own;
    namesake["id"] = "ABCDEF0123456789ABCDEF0123456789";
    peer().Fail("(/api)?/DirectSubFiles", "json",
                {{"status", 200},
                 {"code", "OK"},
                 {"header", {"X-PFS-DirId", dirId}},
                 {"data", json::array({own, other, moved, twin, namesake})}});
    StartDrive(m_program);
    const std::string folder = StoreFolder(sid);
    ToolRun ls = Tool({"ls", "-A", folder + "/mine"});
    EXPECT_EQ(ls.exitCode, 0);
    EXPECT_EQ(Lines(ls.out), std::vector<std::string>{"own.txt"});
    EXPECT_EQ(Tool({"cat", folder + "/mine/own.txt"}).out, "own\n");
    struct stat st;
    for (const char* name : {"mine/other.txt", "mine/twin.txt", "moved.txt"}) {
        const std::string path = folder + "/" + name;
        EXPECT_EQ(ChildErrno([&] { return stat(path.c_str(), &st); }), ENOENT) << name;
    }
    EXPECT_EQ(Tool({"cat", folder + "/other.txt"}).out, "other\n");
    const std::string warnings = ServiceLog(m_home, "WARNING");
    for (const char* name : {"other.txt", "moved.txt", "twin.txt", "own.txt"})
        EXPECT_NE(warnings.find("\"" + std::string(name) + "\" in "), std::string::npos) << name;
    m_program.Kill();
}

// A folder's listing that names the folder itself, a folder above it or the store's root among its
// children (a server's error, or a hostile one) shows the rest alone: such a child made every path
// below it endless, and `rm -rf` of the folder went up through it and removed the whole store.
TEST_F(DriveFaultTest, AListingThatPutsAFolderBelowItselfLeavesThoseOut) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "keep.txt", "keep\n");
    const json a = MakeNode(sid, kRootId, "a", 0);
    const json b = MakeNode(sid, a["id"], "b", 0);
    const json c = MakeNode(sid, b["id"], "c", 0);
    const json own = ServerFile(sid, c["id"], "own.txt", "own\n");
    json self = c;
    self["name"] = "self";
    json up = a;
    up["name"] = "up";
    json top = a;
    top["id"] = kRootId;
    top["name"] = "top";
    json listed = json::array({own});
    for (json* p : {&self, &up, &top}) {
        (*p)["parentId"] = c["id"];
        listed.push_back(*p);
    }
    peer().Fail("(/api)?/DirectSubFiles", "json",
                {{"status", 200}, {"code", "OK"}, {"header", {"X-PFS-DirId", c["id"]}}, {"data", listed}});
    const std::string folder = StartDrive(m_program);
    ToolRun ls = Tool({"ls", "-A", folder + "/a/b/c"});
    EXPECT_EQ(ls.exitCode, 0);
    EXPECT_EQ(Lines(ls.out), std::vector<std::string>{"own.txt"});
    ToolRun found = Tool({"find", folder});
    EXPECT_EQ(found.exitCode, 0) << found.out;
    EXPECT_EQ(Lines(found.out).size(), 6u) << found.out;
    const std::string warnings = ServiceLog(m_home, "WARNING");
    for (const char* name : {"up", "top"})
        EXPECT_NE(warnings.find("\"" + std::string(name) + "\" in "), std::string::npos) << name;

    ASSERT_EQ(Tool({"rm", "-rf", folder + "/a/b/c"}).exitCode, 0);
    EXPECT_TRUE(WaitFor([&] { return ServerNames(sid, b["id"]).empty(); }));
    EXPECT_EQ(ServerNames(sid, kRootId), (std::vector<std::string>{"a", "keep.txt"}));
    EXPECT_EQ(ServerNames(sid, a["id"]), std::vector<std::string>{"b"});
    EXPECT_EQ(Tool({"cat", folder + "/keep.txt"}).out, "keep\n");
    StopDrive(m_program);
}

}  // namespace
