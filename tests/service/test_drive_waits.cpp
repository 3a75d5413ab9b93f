// Nothing local waits on a server that is silent, down, slow or failing beyond its bound: changes
// are kept here at once while the server's exchanges fail, the local API answers whatever the
// server holds back, the service ends when asked, and its threads stay bounded however many calls
// a silent server holds. What the drive never had from the server (a folder never listed) is
// waited for while the server makes it, up to a bound, and is an input/output error (EINTR for an
// interrupted program) rather than an empty folder when it does not come. What was kept here
// reaches the server once it answers again.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "common/ChildProcess.h"
#include "common/ChildTools.h"
#include "common/FileBytes.h"
#include "psdk/sdk/ServerCalls.h"
#include "psdk/sdk/ServerWait.h"
#include "vd/fuse/ServerFlight.h"

using namespace svctest;

namespace {

using Clock = std::chrono::steady_clock;
using serverwait::kBoundMs;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A program run as a user would, and how long it took.
struct TimedRun {
    ToolRun run;
    int64_t ms = 0;
};
TimedRun Timed(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    TimedRun timed;
    timed.run = Bounded(argv);
    timed.ms = MsSince(start);
    return timed;
}

// The threads of a process (0 once it is gone).
int ThreadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

// The errno a listing of the folder ends with (0: listed).
int ListingErrno(const std::string& dir) {
    return ChildErrno([&dir] {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return -1;
        errno = 0;
        while (readdir(d) != nullptr) {}
        const int nError = errno;
        closedir(d);
        errno = nError;
        return nError == 0 ? 0 : -1;
    });
}

class DriveWaitTest : public DriveTest {};

// While the server is silent or drops every connection: a folder never listed is an input/output
// error, never an empty folder (at the first answer's bound once, for a silent server; at once
// after that, and at once for one that drops its connections), so nothing moves into it; so are a
// space whose stores were never listed and a store in it, never "no such file"; a folder
// made here, its parent and the parent's listing answer within the moment, and a tree never listed
// is removed (to the server's recycle bin, with what it holds there). The changes reach the server
// once it answers again, and what the server held in the folder never listed is all there.
TEST_F(DriveWaitTest, WhileTheServerIsAwayAFolderNeverListedIsAnErrorAndTheRestAnswers) {
    const std::string sid = PrivateStore();
    struct Away {
        const char* what;
        std::function<std::function<void()>()> fnGo;  // goes away; returns how it comes back
        int64_t llFirstMs;                             // the first listing's wait at most
    };
    const std::vector<Away> aways = {
        {"silent",
         [&] {
             auto pSilent = std::make_shared<SilentServer>(peer().Port());
             return [pSilent] { pSilent->Resume(); };
         },
         kBoundMs + 5000},
        {"dropping connections",
         [&] {
             peer().Fail(".*", "drop");
             return [&] { peer().ClearFailures(); };
         },
         5000},
    };
    peer().Control("POST", "store", {{"name", "team"}, {"account", "alice"}, {"type", "cooperative"}});
    std::map<std::string, std::string> namedIds;
    for (const Away& away : aways) {
        const std::string c = away.what[0] == 's' ? "s" : "d";
        const std::string namedId = MakeNode(sid, kRootId, "named-" + c, 0)["id"];
        namedIds[c] = namedId;
        ServerFile(sid, namedId, "inside.txt", "the server's\n");
        const std::string treeId = MakeNode(sid, kRootId, "tree-" + c, 0)["id"];
        const std::string subId = MakeNode(sid, treeId, "sub", 0)["id"];
        ServerFile(sid, subId, "deep.txt", "deep\n");
        ServerFile(sid, kRootId, "tomove-" + c + ".txt", "moved\n");
    }
    const std::string folder = StartDrive(m_program);
    for (const Away& away : aways) {
        SCOPED_TRACE(away.what);
        const std::string c = away.what[0] == 's' ? "s" : "d";
        ASSERT_EQ(Tool({"mkdir", folder + "/made-" + c}).exitCode, 0);
        ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, "made-" + c).is_null(); }));
        const std::string named = folder + "/named-" + c;
        {
            std::function<void()> fnBack = away.fnGo();
            auto start = Clock::now();
            EXPECT_EQ(ListingErrno(named), EIO);
            EXPECT_LT(MsSince(start), away.llFirstMs);
            start = Clock::now();
            EXPECT_EQ(ListingErrno(named), EIO) << "again";
            EXPECT_LT(MsSince(start), 5000) << "again";
            // The space's late listing is kept once the server answers again: only the first away
            // finds it never listed.
            const std::string space = Drive() + "/" + ServiceText("cooperativeSpace");
            if (c == "s") {
                EXPECT_EQ(ListingErrno(space), EIO) << "a space never listed";
                const std::string team = space + "/team";
                EXPECT_EQ(ChildErrno([&team] {
                              struct stat st;
                              return stat(team.c_str(), &st);
                          }),
                          EIO)
                    << "a store in a space never listed";
            }
            const std::vector<std::pair<const char*, std::vector<std::string>>> steps = {
                {"touch in its parent", {"touch", folder + "/new-" + c + ".txt"}},
                {"ls of its parent", {"ls", folder}},
                {"rmdir of a folder made here", {"rmdir", folder + "/made-" + c}},
                {"mv into it", {"mv", folder + "/tomove-" + c + ".txt", named + "/"}},
                {"rm -r of a tree never listed", {"rm", "-r", folder + "/tree-" + c}},
            };
            for (const auto& step : steps) {
                const TimedRun t = Timed(step.second);
                const bool bIntoUnknown = step.second.back().find(named) == 0;
                EXPECT_EQ(t.run.exitCode != 0, bIntoUnknown) << step.first;
                EXPECT_LT(t.ms, 5000) << step.first;
            }
            const std::vector<std::string> shown = Lines(Bounded({"ls", folder}).out);
            for (const std::string& name : {"tomove-" + c + ".txt", "new-" + c + ".txt"}) {
                EXPECT_EQ(std::count(shown.begin(), shown.end(), name), 1) << name;
            }
            for (const std::string& gone : {"made-" + c, "tree-" + c}) {
                EXPECT_EQ(std::count(shown.begin(), shown.end(), gone), 0) << gone;
            }
            fnBack();
        }
        // Heard again: the changes reach the server, and the server's files stay.
        EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "made-" + c).is_null(); }));
        EXPECT_TRUE(WaitFor([&] { return !ServerChild(sid, "new-" + c + ".txt").is_null(); }));
        EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "tree-" + c).is_null(); }));
        EXPECT_EQ(ServerNames(sid, namedIds[c]), std::vector<std::string>{"inside.txt"});
        EXPECT_TRUE(WaitFor([&] { return Lines(Tool({"ls", named}).out).size() == 1; })) << Tool({"ls", named}).out;
    }
    EXPECT_TRUE(WaitFor([&] { return Tool({"ls", Drive() + "/" + ServiceText("cooperativeSpace")}).out == "team\n"; }));
    m_program.Kill();
}

// Never-listed folders whose listing the server takes seconds to make (held back 1.5 to 20 s, the
// larger folder taking the server seconds more of its own) while it answers everything else at
// once: the server is slow, not silent. From a cold start, the first ls shows every entry, and a
// first cat of a file in another such folder reads it, rather than an empty folder and a file that
// does not exist. A listing whose reply has come whole within the bound is read and stored past it
// (the largest one takes a sanitised build longer than the bound): that is work here, not a wait.
TEST_F(DriveWaitTest, AFolderTheServerIsSlowToListIsWaitedFor) {
    const std::string sid = PrivateStore();
    struct Case {
        int nFiles;
        int nLateMs;
    };
    const std::vector<Case> cases = {{10000, 1500}, {10000, 2500}, {10000, 4000}, {10000, 8000}, {50000, 20000}};
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const char* kind : {"ls", "cat"}) {
            const std::string dirId = MakeNode(sid, kRootId, kind + std::to_string(i), 0)["id"];
            // The file read is in a smaller folder: its listing's lateness is the case's.
            const int nFiles = std::string(kind) == "ls" ? cases[i].nFiles : 2000;
            peer().Control("POST", "many_files",
                           {{"storeId", sid}, {"parentId", dirId}, {"prefix", "f"}, {"count", nFiles}, {"size", 100}});
        }
    }
    const std::string folder = StartDrive(m_program);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE(std::to_string(cases[i].nFiles) + " entries, " + std::to_string(cases[i].nLateMs) + " ms late");
        peer().ClearRequests();
        peer().Fail("(/api)?/DirectSubFiles", "delay", {{"delay_ms", cases[i].nLateMs}, {"times", 2}});
        // Reading and storing the largest listing has no bound of its own.
        const ToolRun ls = Bounded({"ls", folder + "/ls" + n}, 300);
        EXPECT_EQ(ls.exitCode, 0);
        EXPECT_EQ(Lines(ls.out).size(), static_cast<size_t>(cases[i].nFiles));
        const ToolRun cat = Bounded({"cat", folder + "/cat" + n + "/f00007"});
        EXPECT_EQ(cat.exitCode, 0);
        EXPECT_EQ(cat.out.size(), 100u);
        EXPECT_EQ(peer().Requests("(/api)?/DirectSubFiles").size(), 2u);
        peer().ClearFailures();
    }
    m_program.Kill();
}

// What a program waits for that the server holds past the bound, or sends a byte at a time, side
// by side: the listings of folders never listed (one held, one trickled) and a read of content not
// here (trickled, its piece whole a few seconds past the bound). Each ends with an input/output
// error at the bound, never an empty folder. Once the server answers the held listing, the folder
// lists whole; the trickled read's fetch goes on, and once its piece has come the file reads from
// what it kept, with no request of its own.
TEST_F(DriveWaitTest, WaitsHeldPastTheBoundFailAtTheBound) {
    const std::string sid = PrivateStore();
    std::vector<std::string> dirIds;
    for (int i = 0; i < 2; ++i) {
        dirIds.push_back(MakeNode(sid, kRootId, "ls" + std::to_string(i), 0)["id"]);
        peer().Control("POST", "many_files",
                       {{"storeId", sid}, {"parentId", dirIds.back()}, {"prefix", "f"}, {"count", 20}, {"size", 10}});
    }
    // At 10 bytes a second: the whole piece comes 5 s past the bound.
    const std::string slow(static_cast<size_t>(kBoundMs / 100 + 50), 's');
    ServerFile(sid, kRootId, "slow.txt", slow);
    const std::string folder = StartDrive(m_program);
    struct Held {
        const char* what;
        std::string path;
        json rule;
        std::function<int()> fnErrno;
    };
    const std::vector<Held> held = {
        {"a held listing", "(/api)?/DirectSubFiles",
         {{"kind", "delay"}, {"gate", "held"}, {"header", json::array({"X-PFS-DirId", dirIds[0]})}},
         [&] { return ListingErrno(folder + "/ls0"); }},
        {"a trickled listing", "(/api)?/DirectSubFiles",
         {{"kind", "delay"}, {"rate", 1}, {"header", json::array({"X-PFS-DirId", dirIds[1]})}},
         [&] { return ListingErrno(folder + "/ls1"); }},
        {"a trickled read", "/oss/.*", {{"kind", "delay"}, {"rate", 10}, {"method", "GET"}},
         [&] {
             const std::string path = folder + "/slow.txt";
             return ChildErrno([&path] {
                 const int fd = open(path.c_str(), O_RDONLY);
                 if (fd < 0) return -1;
                 char buf[4096];
                 return read(fd, buf, sizeof buf) < 0 ? -1 : 0;
             });
         }},
    };
    peer().ClearRequests();
    for (const Held& h : held) {
        json rule = h.rule;
        rule["path"] = h.path;
        peer().Control("POST", "fail", rule);
    }
    std::vector<int> errors(held.size(), 0);
    std::vector<int64_t> times(held.size(), 0);
    std::vector<std::thread> waits;
    for (size_t i = 0; i < held.size(); ++i) {
        waits.emplace_back([&, i] {
            const auto start = Clock::now();
            errors[i] = held[i].fnErrno();
            times[i] = MsSince(start);
        });
    }
    for (std::thread& t : waits) t.join();
    for (size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(held[i].what);
        EXPECT_EQ(errors[i], EIO);
        EXPECT_GE(times[i], kBoundMs - 1000);
        EXPECT_LT(times[i], kBoundMs + 5000);
    }
    // The trickled listing goes on as long as the sender's time-out allows. The held one's answer is
    // written when it comes, not only handed to a caller who asks for it while fresh: past that
    // time, with the server dropping every listing, the folder shows what it answered.
    peer().ClearFailures();
    peer().Control("POST", "gate", {{"name", "held"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(serverflight::kFreshMs + 2000));
    peer().Fail("(/api)?/DirectSubFiles", "drop");
    const ToolRun ls0 = Bounded({"ls", folder + "/ls0"});
    EXPECT_EQ(ls0.exitCode, 0);
    EXPECT_EQ(Lines(ls0.out).size(), 20u) << ls0.out;
    peer().ClearFailures();
    EXPECT_TRUE(WaitFor([&] { return Tool({"cat", folder + "/slow.txt"}).out == slow; }));
    EXPECT_EQ(peer().Requests("/oss/.*", "GET").size(), 1u);
    m_program.Kill();
}

// A program waiting for the server is interrupted (SIGINT, which a shell's Ctrl-C sends; a Python
// program catches it): a listing that arrives a byte a second, a lookup in that folder, and a read
// of content whose piece arrives a byte a second. It ends within a second instead of holding on
// until the server's answer has arrived.
TEST_F(DriveWaitTest, AProgramWaitingForTheServerEndsWhenInterrupted) {
    const std::string sid = PrivateStore();
    struct Waiting {
        std::vector<std::string> argv;
        const char* asked;  // the request it waits for
    };
    const char* kListing = "(/api)?/DirectSubFiles";
    const std::vector<Waiting> programs = {
        {{"ls", "@"}, kListing},
        {{"stat", "@/f00003"}, kListing},
        {{"python3", "-c", "import os, sys\nos.listdir(sys.argv[1])", "@"}, kListing},
        {{"python3", "-c",
          "import signal, sys\nsignal.signal(signal.SIGINT, lambda *a: sys.exit(3))\n"
          "open(sys.argv[1], 'rb').read()",
          "@.txt"},
         "/oss/.*"},
    };
    for (size_t i = 0; i < programs.size(); ++i) {
        const std::string dirId = MakeNode(sid, kRootId, "d" + std::to_string(i), 0)["id"];
        peer().Control("POST", "many_files",
                       {{"storeId", sid}, {"parentId", dirId}, {"prefix", "f"}, {"count", 50}, {"size", 10}});
        ServerFile(sid, kRootId, "d" + std::to_string(i) + ".txt", std::string(1000, 'r'));
    }
    const std::string folder = StartDrive(m_program);
    peer().Fail(kListing, "delay", {{"rate", 1}});
    peer().Fail("/oss/.*", "delay", {{"rate", 1}, {"method", "GET"}});
    for (size_t i = 0; i < programs.size(); ++i) {
        std::vector<std::string> argv = programs[i].argv;
        SCOPED_TRACE(argv.back());
        for (std::string& arg : argv) {
            const size_t at = arg.find('@');
            if (at != std::string::npos) arg.replace(at, 1, folder + "/d" + std::to_string(i));
        }
        peer().ClearRequests();
        testchild::Spawned child;
        ASSERT_TRUE(testchild::Spawn(argv, false, &child));
        EXPECT_TRUE(WaitFor([&] { return !peer().Requests(programs[i].asked).empty(); }));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto interrupted = Clock::now();
        kill(child.pid, SIGINT);
        int status = 0;
        waitpid(child.pid, &status, 0);
        close(child.stdoutFd);
        EXPECT_LT(MsSince(interrupted), 1000);
    }
    peer().ClearFailures();
    m_program.Kill();
}

// Against a server that hands out a new token with each heartbeat (and so ends the one before), a
// listing the server makes for seconds: the drive sends no heartbeat of its own meanwhile, the
// listing keeps its token, and ls shows every entry.
TEST_F(DriveWaitTest, AHeldListingKeepsItsTokenWhileTheServerRotatesThem) {
    const std::string sid = PrivateStore();
    const std::string dirId = MakeNode(sid, kRootId, "held", 0)["id"];
    peer().Control("POST", "many_files",
                   {{"storeId", sid}, {"parentId", dirId}, {"prefix", "f"}, {"count", 100}, {"size", 10}});
    peer().SetConfig({{"rotate_token", true}});
    const std::string folder = StartDrive(m_program);
    peer().ClearRequests();
    peer().Fail("(/api)?/DirectSubFiles", "delay", {{"delay_ms", 4000}, {"times", 1}});
    const ToolRun ls = Bounded({"ls", folder + "/held"});
    EXPECT_EQ(ls.exitCode, 0) << ls.out;
    EXPECT_EQ(Lines(ls.out).size(), 100u);
    EXPECT_EQ(peer().Requests("(/api)?/HeartBeat").size(), 0u);
    peer().ClearFailures();
    m_program.Kill();
}

// Commits the server answers 15 s and a minute late: each file lands once, as one version, with
// no error box (they were sent again after the sender's own cut and landed twice).
TEST_F(DriveWaitTest, ACommitTheServerAnswersLateLandsOnce) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    for (int nLateMs : {15000, 60000}) {
        SCOPED_TRACE(nLateMs);
        const std::string name = "late" + std::to_string(nLateMs) + ".txt";
        peer().ClearRequests();
        peer().Fail("(/api)?/BatchFileMeta", "delay", {{"delay_ms", nLateMs}, {"times", 1}});
        // A program's new file: its commit makes the node, as version 1.
        ASSERT_EQ(Python("import sys\nopen(sys.argv[1], 'w').write('late bytes\\n')", {folder + "/" + name}).exitCode,
                  0);
        EXPECT_TRUE(WaitFor([&] { return peer().Requests("(/api)?/BatchFileMeta").size() >= 1; }));
        EXPECT_TRUE(WaitServerBytes(sid, name, "late bytes\n"));
        EXPECT_TRUE(WaitFor([&] { return BadgeStatus(folder + "/" + name) == 1; }));
        // Committed once: one version, one node of the name.
        EXPECT_EQ(peer().Requests("(/api)?/BatchFileMeta").size(), 1u);
        const std::vector<std::string> names = ServerNames(sid, kRootId);
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
        peer().ClearFailures();
    }
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    m_program.Kill();
}

// A removal, a rename and a move whose call the server holds past the drive's moment: the program
// is answered at once and the change is kept here, but nothing of it goes to the server again while
// the held call may still land (neither the deletion sender nor a commit of the node, though the
// upload commits other files meanwhile). Once the server answers, its outcome stands: the server got
// the change once, and the drive shows what the server holds.
TEST_F(DriveWaitTest, AChangeWhoseCallIsLeftIsSentOnce) {
    const std::string sid = PrivateStore();
    const std::string intoId = MakeNode(sid, kRootId, "into", 0)["id"];
    struct Case {
        const char* tag;
        const char* route;
        const char* method;
        std::string name;             // the server's file the change is made to
        std::vector<std::string> argv;  // paths under the store's folder
        std::string newName, parentId;  // where the file is then (no new name: gone)
    };
    std::vector<Case> cases = {
        {"delete", ".*/(DeleteFiles|RemoveFiles)", "DELETE", "gone.txt", {"rm", "gone.txt"}, "", kRootId},
        {"rename", ".*/RenameFile", "PUT", "old.txt", {"mv", "old.txt", "new.txt"}, "new.txt", kRootId},
        {"move", ".*/FileTask", "POST", "moved.txt", {"mv", "moved.txt", "into/moved.txt"}, "moved.txt", intoId},
    };
    std::map<std::string, std::string> ids;
    for (const Case& c : cases) ids[c.tag] = ServerFile(sid, kRootId, c.name, std::string(c.tag) + "\n")["id"];
    for (int i = 0; i < 9; ++i) ServerFile(sid, kRootId, "drop" + std::to_string(i), "x");
    const std::string folder = StartDrive(m_program);
    ASSERT_EQ(Tool({"ls", folder + "/into"}).exitCode, 0);
    // The requests that carry a change of the node: its own call, a deletion, a commit.
    const auto sent = [&](const std::string& id) {
        size_t n = 0;
        for (const json& r : peer().Requests(".*/(DeleteFiles|RemoveFiles|RenameFile|FileTask|BatchFileMeta)")) {
            if (r["method"] != "GET" && r.dump().find(id) != std::string::npos) ++n;
        }
        return n;
    };
    int nProbe = 0;
    // A file written now reaches the server, and a file removed now leaves it: the upload and the
    // deletion sender have run past what waited before.
    const auto queuesRan = [&] {
        const std::string name = "probe" + std::to_string(nProbe) + ".txt";
        const std::string dropped = "drop" + std::to_string(nProbe++);
        testfiles::WriteFile(folder + "/" + name, name);
        EXPECT_EQ(Tool({"rm", folder + "/" + dropped}).exitCode, 0);
        return WaitServerBytes(sid, name, name) && WaitFor([&] { return ServerChild(sid, dropped).is_null(); });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string id = ids[c.tag];
        peer().Fail(c.route, "delay", {{"gate", c.tag}, {"times", 1}, {"method", c.method}});
        // What the drive showed of the file before (its content is not here).
        const int64_t nBadge = BadgeStatus(folder + "/" + c.name);
        std::vector<std::string> argv = {c.argv[0]};
        for (size_t i = 1; i < c.argv.size(); ++i) argv.push_back(folder + "/" + c.argv[i]);
        const ToolRun run = Tool(argv);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        ASSERT_EQ(sent(id), 1u);
        EXPECT_TRUE(queuesRan());
        EXPECT_TRUE(queuesRan());
        EXPECT_EQ(sent(id), 1u);
        peer().Control("POST", "gate", {{"name", c.tag}});
        if (c.newName.empty()) {
            EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, c.name).is_null(); }));
        } else {
            EXPECT_TRUE(WaitFor([&] {
                const json n = ServerChild(sid, c.newName, c.parentId);
                return !n.is_null() && n["id"] == id;
            }));
        }
        // What the outcome leaves to the queues has gone by now.
        EXPECT_TRUE(queuesRan());
        EXPECT_EQ(sent(id), 1u);
        const std::string where = c.parentId == kRootId ? folder : folder + "/into";
        const std::vector<std::string> shown = Lines(Tool({"ls", where}).out);
        const std::string shownName = c.newName.empty() ? c.name : c.newName;
        EXPECT_EQ(std::count(shown.begin(), shown.end(), shownName), c.newName.empty() ? 0 : 1);
        if (!c.newName.empty()) {
            EXPECT_TRUE(WaitFor([&] { return BadgeStatus(where + "/" + c.newName) == nBadge; }))
                << nBadge << " " << BadgeStatus(where + "/" + c.newName);
        }
        peer().ClearFailures();
    }
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    StopDrive(m_program);
}

// A folder listed before whose listing the server holds past the drive's moment: ls shows what the
// store holds and the call runs on. Another folder's listing is answered meanwhile. Beside a held
// listing (nothing heard of it for seconds: a server stopped mid-call), the server still counts as
// not answering, and a file manager's create and removal are kept here; beside a listing that
// trickles in (heard all along), the answer ends the silence and they reach the server at once,
// not with the upload.
TEST_F(DriveWaitTest, AnAnswerEndsTheSilenceUnlessALeftListingIsUnheard) {
    const std::string sid = PrivateStore();
    struct Case {
        const char* what;
        json rule;  // of the slow folder's listing
        bool bAtOnce;
    };
    // Held first: once it is let go, its late answer is the call's own outcome (the trickle would
    // go on into the next case).
    const std::vector<Case> cases = {
        {"held", {{"kind", "delay"}, {"gate", "held"}}, false},
        {"trickled", {{"kind", "delay"}, {"rate", 1}}, true},
    };
    std::vector<std::string> slowIds, goneIds;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        slowIds.push_back(MakeNode(sid, kRootId, "slow-" + n, 0)["id"]);
        peer().Control("POST", "many_files",
                       {{"storeId", sid}, {"parentId", slowIds.back()}, {"prefix", "f"}, {"count", 40}, {"size", 10}});
        ServerFile(sid, MakeNode(sid, kRootId, "answered-" + n, 0)["id"], "a.txt", "a\n");
        goneIds.push_back(ServerFile(sid, kRootId, "gone-" + n + ".txt", "gone\n")["id"]);
    }
    const std::string local = m_home.PathOf("made.txt");
    testfiles::WriteFile(local, "made\n");
    const std::string manager = WindowedCopier(m_home.Root());
    const std::string folder = StartDrive(m_program);
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(Lines(Tool({"ls", folder + "/slow-" + std::to_string(i)}).out).size(), 40u);
    }
    // The drive asks the server again for a listing older than its store's cache (15 s).
    std::this_thread::sleep_for(std::chrono::seconds(16));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(i);
        json rule = c.rule;
        rule["path"] = "(/api)?/DirectSubFiles";
        rule["header"] = json::array({"X-PFS-DirId", slowIds[i]});
        peer().Control("POST", "fail", rule);
        peer().ClearRequests();
        const TimedRun slow = Timed({"ls", folder + "/slow-" + n});
        EXPECT_EQ(Lines(slow.run.out).size(), 40u);
        EXPECT_LT(slow.ms, 5000);
        // Longer than a left call may hear nothing before it counts as unheard (the trickled one,
        // 40 entries at 10 bytes a second, runs on for minutes).
        std::this_thread::sleep_for(std::chrono::milliseconds(serverwait::kLeftQuietMs + 500));
        ASSERT_EQ(Tool({"ls", folder + "/answered-" + n}).out, "a.txt\n");
        const std::string made = "made-" + n + ".txt";
        ASSERT_EQ(Tool({manager, local, folder + "/" + made}).exitCode, 0);
        ASSERT_EQ(Tool({"rm", folder + "/gone-" + n + ".txt"}).exitCode, 0);
        size_t nCreates = 0;
        for (const json& r : peer().Requests("(/api)?/File/Create")) nCreates += r.dump().find(made) != std::string::npos;
        size_t nDeletes = 0;
        for (const json& r : peer().Requests(".*/(DeleteFiles|RemoveFiles)")) {
            nDeletes += r.dump().find(goneIds[i]) != std::string::npos;
        }
        // Asked before the program was answered (what is kept here goes later, with the upload).
        if (c.bAtOnce) {
            EXPECT_EQ(nCreates, 1u);
            EXPECT_GE(nDeletes, 1u);
        }
        const std::string warnings = ServiceLog(m_home, "WARNING");
        EXPECT_EQ(warnings.find(made + " here: the server does not answer") == std::string::npos, c.bAtOnce);
        EXPECT_EQ(warnings.find("gone-" + n + ".txt here: the server does not answer") == std::string::npos,
                  c.bAtOnce);
        peer().ClearFailures();
        peer().Control("POST", "gate", {{"name", "held"}});
        // Kept here or not, the server ends up with the changes.
        EXPECT_TRUE(WaitServerBytes(sid, made, "made\n"));
        EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "gone-" + n + ".txt").is_null(); }));
    }
    m_program.Kill();
}

// Times a program sets on a file while its rename may still land wait for that call: once the
// server renamed it, they go with the file's commit (the rename alone leaves nothing to send).
TEST_F(DriveWaitTest, TimesSetWhileARenameMayLandReachTheServer) {
    const std::string sid = PrivateStore();
    const std::string id = ServerFile(sid, kRootId, "timed.txt", "timed\n")["id"];
    const std::string folder = StartDrive(m_program);
    peer().Fail(".*/RenameFile", "delay", {{"gate", "rename"}, {"times", 1}, {"method", "PUT"}});
    ASSERT_EQ(Tool({"mv", folder + "/timed.txt", folder + "/renamed.txt"}).exitCode, 0);
    ASSERT_EQ(Tool({"touch", "-m", "-d", "@1700000000", folder + "/renamed.txt"}).exitCode, 0);
    peer().Control("POST", "gate", {{"name", "rename"}});
    json node;
    EXPECT_TRUE(WaitFor([&] {
        node = peer().State()["nodes"][sid][id];
        return node.value("name", "") == "renamed.txt" && node.value("editedTime", 0) == 1700000000;
    })) << node.dump();
    peer().ClearFailures();
    StopDrive(m_program);
}

// A minute of silence (the server stopped), every kind of call made every 0.2 s in a thread of its
// own, also when the first exchanges' time-outs would end (about 30 s in): a call that can be
// answered here (a change kept here, a cached file, a folder listed before) takes under 5 s at any
// moment; folders never listed are an input/output error (or their listing, as the server comes
// back), never empty, the first after waiting at most the first answer's bound, the later ones at
// once. Everything reaches the server once it answers.
TEST_F(DriveWaitTest, EveryCallAnswersWithinSecondsThroughAMinuteOfSilence) {
    const std::string sid = PrivateStore();
    const int kNeverListed = 40;
    for (int i = 0; i < kNeverListed; ++i) {
        const std::string n = std::to_string(i);
        ServerFile(sid, MakeNode(sid, kRootId, "tree-" + n, 0)["id"], "a.txt", "a\n");
        MakeNode(sid, kRootId, "empty-" + n, 0);
    }
    const std::string listedId = MakeNode(sid, kRootId, "listed", 0)["id"];
    ServerFile(sid, listedId, "kept.txt", "kept\n");
    ServerFile(sid, kRootId, "cached.txt", "cached\n");
    ServerFile(sid, kRootId, "flip-a.txt", "flipped\n");
    const std::string folder = StartDrive(m_program);
    ASSERT_EQ(Tool({"ls", folder + "/listed"}).out, "kept.txt\n");
    ASSERT_EQ(Tool({"cat", folder + "/cached.txt"}).out, "cached\n");
    // Each kind of call, as the i-th of its thread: argv, and what it answers.
    enum Answer { kDone, kAnyway, kFirstListing };
    struct Kind {
        const char* what;
        std::function<std::vector<std::string>(int)> fnArgv;
        Answer answer;
    };
    const std::vector<Kind> kinds = {
        {"ls of a folder listed before", [&](int) { return std::vector<std::string>{"ls", folder + "/listed"}; },
         kDone},
        {"cat of a cached file", [&](int) { return std::vector<std::string>{"cat", folder + "/cached.txt"}; }, kDone},
        {"ls of the parent", [&](int) { return std::vector<std::string>{"ls", folder}; }, kDone},
        {"touch and rm", [&](int i) {
             const std::string path = folder + "/new.txt";
             return i % 2 == 0 ? std::vector<std::string>{"touch", path} : std::vector<std::string>{"rm", path};
         },
         kDone},
        {"mv back and forth", [&](int i) {
             const std::string a = folder + "/flip-a.txt", b = folder + "/flip-b.txt";
             return i % 2 == 0 ? std::vector<std::string>{"mv", a, b} : std::vector<std::string>{"mv", b, a};
         },
         kDone},
        {"mkdir and rmdir", [&](int i) {
             const std::string path = folder + "/made";
             return std::vector<std::string>{i % 2 == 0 ? "mkdir" : "rmdir", path};
         },
         kDone},
        {"rmdir of a folder never listed",
         [&](int i) { return std::vector<std::string>{"rmdir", folder + "/empty-" + std::to_string(i % kNeverListed)}; },
         kAnyway},
        {"ls of a folder never listed",
         [&](int i) { return std::vector<std::string>{"ls", folder + "/tree-" + std::to_string(i % kNeverListed)}; },
         kFirstListing},
    };
    std::mutex mutex;
    std::string slow;
    int nFirstWaits = 0;
    {
        SilentServer silent(peer().Port());
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(60);
        std::vector<std::thread> threads;
        for (const Kind& kind : kinds) {
            threads.emplace_back([&, kind] {
                for (int i = 0; Clock::now() < end; ++i) {
                    const std::vector<std::string> argv = kind.fnArgv(i);
                    const TimedRun t = Timed(argv);
                    std::lock_guard<std::mutex> lock(mutex);
                    if (kind.answer == kDone) {
                        EXPECT_EQ(t.run.exitCode, 0) << kind.what << " " << argv.back();
                    }
                    if (kind.answer == kFirstListing) {
                        // An error, or the server's answer as it comes back: never an empty folder.
                        EXPECT_EQ(t.run.out, t.run.exitCode == 0 ? "a.txt\n" : "") << argv.back();
                        if (t.ms >= 5000) ++nFirstWaits;
                        if (t.ms >= kBoundMs + 3000) slow += "first listing " + argv.back() + " took " + std::to_string(t.ms) + " ms\n";
                    } else if (t.ms >= 5000) {
                        slow += std::to_string(MsSince(start) / 1000) + " s in: " + kind.what + " " + argv.back() +
                                " took " + std::to_string(t.ms) + " ms\n";
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(slow, "");
    EXPECT_LE(nFirstWaits, 1);
    // Heard again: the server holds what the drive shows.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_TRUE(WaitFor([&] { return sorted(ServerNames(sid, kRootId)) == sorted(Lines(Tool({"ls", folder}).out)); }))
        << Tool({"ls", folder}).out;
    EXPECT_EQ(ServerNames(sid, listedId), std::vector<std::string>{"kept.txt"});
    m_program.Kill();
}

// The routes that change things on the server drop their connections while the others answer
// (listings among them): rm -r of folders never listed, with files and a folder inside, succeeds
// each time, and the folders leave the server once those routes answer again.
TEST_F(DriveWaitTest, FoldersNeverListedAreRemovedWhileChangesAreDropped) {
    const std::string sid = PrivateStore();
    const int kTrees = 12;
    for (int i = 0; i < kTrees; ++i) {
        const std::string treeId = MakeNode(sid, kRootId, "tree-" + std::to_string(i), 0)["id"];
        ServerFile(sid, treeId, "a.txt", "a\n");
        ServerFile(sid, treeId, "b.txt", "b\n");
        ServerFile(sid, MakeNode(sid, treeId, "sub", 0)["id"], "c.txt", "c\n");
    }
    const std::string folder = StartDrive(m_program);
    peer().Fail("(/api)?/(File|File/Create|Directory|RenameFile|DeleteFiles|RemoveFiles|FileTime|BatchFileMeta)",
                "drop");
    peer().Fail("/oss/.*", "drop", {{"method", "PUT"}});
    for (int i = 0; i < kTrees; ++i) {
        const std::string tree = folder + "/tree-" + std::to_string(i);
        const TimedRun t = Timed({"rm", "-r", tree});
        EXPECT_EQ(t.run.exitCode, 0) << tree;
        EXPECT_LT(t.ms, 5000) << tree;
        EXPECT_NE(ChildErrno([&] { return access(tree.c_str(), F_OK); }), 0) << tree;
    }
    peer().ClearFailures();
    for (int i = 0; i < kTrees; ++i) {
        const std::string name = "tree-" + std::to_string(i);
        EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, name).is_null(); })) << name;
    }
    m_program.Kill();
}

// A listing the server answers with a failure, or with a 200 that holds no listing, is an
// input/output error (never an empty folder), not a right the person lacks; a refusal of access
// stays one.
TEST_F(DriveWaitTest, AListingTheServerFailsIsAnInputOutputError) {
    const std::string sid = PrivateStore();
    struct Case {
        const char* what;
        const char* kind;
        json rule;
        int expected;
    };
    const std::vector<Case> cases = {
        {"an answer that is no JSON result", "broken_json", json::object(), EIO},
        {"a 200 whose body is text", "raw", {{"status", 200}, {"body", "hello"}, {"content_type", "text/plain"}}, EIO},
        {"a 200 with no body", "raw", {{"status", 200}}, EIO},
        {"a 200 with an empty JSON body", "empty_json", {{"status", 200}}, EIO},
        {"access refused", "json", {{"status", 403}, {"code", "PermissionDenied"}}, EACCES},
        {"a failure of the server's", "json", {{"status", 500}, {"code", "InternalError"}}, EIO},
    };
    for (size_t i = 0; i < cases.size(); ++i) MakeNode(sid, kRootId, "f" + std::to_string(i), 0);
    const std::string folder = StartDrive(m_program);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        json rule = cases[i].rule;
        rule["times"] = 1;
        peer().Fail("(/api)?/DirectSubFiles", cases[i].kind, rule);
        EXPECT_EQ(ListingErrno(folder + "/f" + std::to_string(i)), cases[i].expected);
        peer().ClearFailures();
    }
    m_program.Kill();
}

// Every connection of the routes that change things on the server is dropped, while its other
// routes answer (listings, permissions, the heartbeat). The first change waits a moment and is kept
// here; each later one, made as a person works, seconds apart, is kept here at once without asking
// the server again, an open's questions too; all of them reach the server once it answers again.
TEST_F(DriveWaitTest, WhileChangesFailToReachTheServerTheyAreKeptHereAtOnce) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "torename.txt", "renamed\n");
    ServerFile(sid, kRootId, "todelete.txt", "deleted\n");
    ServerFile(sid, kRootId, "cached.txt", "cached\n");
    const std::string folder = StartDrive(m_program);
    ASSERT_EQ(Tool({"cat", folder + "/cached.txt"}).out, "cached\n");
    const std::string local = m_home.PathOf("copy.txt");
    testfiles::WriteFile(local, "copied\n");
    peer().Fail("(/api)?/(File|File/Create|Directory|RenameFile|DeleteFiles|RemoveFiles|FileTime|BatchFileMeta)",
                "drop");
    peer().Fail("/oss/.*", "drop", {{"method", "PUT"}});
    const TimedRun first = Timed({"cp", local, folder + "/copied.txt"});
    EXPECT_EQ(first.run.exitCode, 0);
    EXPECT_LT(first.ms, 5000);
    const std::string asked = "(/api)?/(File/Create|Directory|RenameFile)";
    const size_t nAsked = peer().Requests(asked).size();
    const std::vector<std::pair<const char*, std::vector<std::string>>> steps = {
        {"touch of a new file", {"touch", folder + "/touched.txt"}},
        {"mkdir", {"mkdir", folder + "/made"}},
        {"mv", {"mv", folder + "/torename.txt", folder + "/renamed.txt"}},
        {"rm", {"rm", folder + "/todelete.txt"}},
        {"cp of another new file", {"cp", local, folder + "/another.txt"}},
        // Its access asked again (16 s on): the open's question goes unanswered too.
        {"cat of a file read before", {"cat", folder + "/cached.txt"}},
    };
    for (const auto& step : steps) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const TimedRun t = Timed(step.second);
        EXPECT_EQ(t.run.exitCode, 0) << step.first;
        // Less than the moment a change waits for the server.
        EXPECT_LT(t.ms, 1800) << step.first;
    }
    EXPECT_EQ(peer().Requests(asked).size(), nAsked);
    peer().ClearFailures();
    for (const char* name : {"copied.txt", "another.txt"}) {
        EXPECT_TRUE(WaitServerBytes(sid, name, "copied\n")) << name;
    }
    EXPECT_TRUE(WaitServerBytes(sid, "touched.txt", ""));
    EXPECT_TRUE(WaitServerBytes(sid, "renamed.txt", "renamed\n"));
    EXPECT_TRUE(WaitFor([&] { return !ServerChild(sid, "made").is_null(); }));
    EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "todelete.txt").is_null(); }));
    EXPECT_TRUE(ServerChild(sid, "torename.txt").is_null());
    m_program.Kill();
}

// Seven of the local API's server calls held by the server: the routes that need no answer of the
// server answer at once, a pause too, and the service ends when asked (the exit route, SIGTERM),
// abandoning the held calls, with its drive unmounted.
TEST_F(DriveWaitTest, TheLocalApiAnswersAndEndsWhileTheServerHoldsItsCalls) {
    const std::string sid = PrivateStore();
    struct End {
        const char* what;
        std::function<void()> fn;
    };
    const std::vector<End> ends = {
        {"the exit route", [&] { Http("POST", m_program.Url("/exit"), {}, "", 15); }},
        {"SIGTERM", [&] { m_program.Signal(SIGTERM); }},
    };
    int n = 0;
    for (const End& end : ends) {
        SCOPED_TRACE(end.what);
        StartDrive(m_program);
        const std::string gate = "held" + std::to_string(n++);
        peer().ClearRequests();
        peer().Fail("(/api)?/FileAbsolutePath", "delay", {{"gate", gate}});
        std::vector<std::thread> held;
        for (int i = 0; i < 7; ++i) {
            held.emplace_back([&, i] {
                Http("GET", m_program.Url("/isFileCached"),
                     {"X-PFS-StoreId: " + sid, "X-PFS-FileId: 0000000000000000000000000000000" + std::to_string(i)},
                     "", 60);
            });
        }
        ASSERT_TRUE(WaitFor([&] { return peer().Requests("(/api)?/FileAbsolutePath").size() >= 6; }));
        auto start = Clock::now();
        EXPECT_EQ(Http("GET", m_program.Url("/who"), {}, "", 10).Json()["code"], "OK");
        EXPECT_LT(MsSince(start), 1000) << "/who";
        start = Clock::now();
        EXPECT_TRUE(Http("GET", m_program.Url("/pauseDownload"), {"X-PFS-TaskId: 4242"}, "", 10).answered);
        EXPECT_LT(MsSince(start), 1000) << "/pauseDownload";
        start = Clock::now();
        end.fn();
        EXPECT_EQ(m_program.Wait(10000), 0);
        EXPECT_LT(MsSince(start), 10000);
        EXPECT_FALSE(Mounted());
        peer().Control("POST", "gate", {{"name", gate}});
        for (std::thread& t : held) t.join();
        peer().ClearFailures();
        m_program.Kill();
    }
}

// A thousand opens of files whose blocks are not here, against a silent server: the service's
// threads stay bounded (the pool of server calls, and no more), and the drive serves again once
// the server answers.
TEST_F(DriveWaitTest, ThreadsStayBoundedThroughOpensAgainstASilentServer) {
    const std::string sid = PrivateStore();
    const std::string dirId = MakeNode(sid, kRootId, "many", 0)["id"];
    const int kFiles = 1000;
    peer().Control("POST", "many_files",
                   {{"storeId", sid}, {"parentId", dirId}, {"prefix", "f"}, {"count", kFiles}, {"size", 100}});
    const std::string folder = StartDrive(m_program);
    const std::string dir = folder + "/many";
    // The first listing may come later than the moment a never-listed folder waits for it.
    ASSERT_TRUE(WaitFor([&] { return Lines(Tool({"ls", dir}).out).size() == static_cast<size_t>(kFiles); }));
    const pid_t pid = m_program.Pid();
    const int nBefore = ThreadsOf(pid);
    std::atomic<bool> bDone{false};
    std::atomic<int> nMost{0};
    std::thread sampler([&] {
        while (!bDone) {
            nMost = std::max(nMost.load(), ThreadsOf(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const std::string opens =
        "import os, sys\nd = sys.argv[1]\nfor n in sorted(os.listdir(d)):\n"
        "    os.close(os.open(os.path.join(d, n), os.O_RDONLY))\n";
    {
        SilentServer silent(peer().Port());
        const TimedRun t = Timed({"python3", "-c", opens, dir});
        EXPECT_EQ(t.run.exitCode, 0);
        bDone = true;
        sampler.join();
    }
    // The pool's threads and the file system's own (a few, for the calls under way).
    EXPECT_LE(nMost.load(), nBefore + servercalls::kMaxThreads + 16) << "threads before: " << nBefore;
    EXPECT_TRUE(WaitFor([&] { return Tool({"sh", "-c", "cat \"$1\" | wc -c", "sh", dir + "/f00007"}).out == "100\n"; }));
    m_program.Kill();
}

// Reads of content that is not on this computer end with an input/output error within seconds
// while the server is silent, and read right once it answers again. A server that is still sending
// is slow, not silent: a read whose piece takes longer than that to arrive gets it; and a reader
// killed while a piece is arriving ends at once.
TEST_F(DriveWaitTest, ReadsOfContentNotHereEndWhileTheServerIsSilent) {
    const std::string sid = PrivateStore();
    const int kFiles = 6;
    std::vector<std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        contents.push_back("away " + std::to_string(i) + std::string(200000 + i, static_cast<char>('a' + i)));
        ServerFile(sid, kRootId, "away" + std::to_string(i) + ".bin", contents.back());
    }
    std::string slow;
    for (int i = 0; slow.size() < 2 * 1024 * 1024; ++i) slow += std::to_string(i) + " ";
    ServerFile(sid, kRootId, "slow.bin", slow);
    const std::string folder = StartDrive(m_program);
    {
        SilentServer silent(peer().Port());
        std::vector<std::thread> readers;
        std::vector<int> errors(kFiles, -1);
        std::vector<int64_t> times(kFiles, 0);
        for (int i = 0; i < kFiles; ++i) {
            readers.emplace_back([&, i] {
                const std::string path = folder + "/away" + std::to_string(i) + ".bin";
                const auto start = Clock::now();
                errors[i] = ChildErrno([&path] {
                    const int fd = open(path.c_str(), O_RDONLY);
                    if (fd < 0) return -1;
                    char buf[4096];
                    return read(fd, buf, sizeof buf) < 0 ? -1 : 0;
                });
                times[i] = MsSince(start);
            });
        }
        for (std::thread& t : readers) t.join();
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_EQ(errors[i], EIO) << i;
            EXPECT_LT(times[i], 10000) << i;
        }
    }
    // Heard again: the files read right (a read just after the silence may still fail at once).
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = folder + "/away" + std::to_string(i) + ".bin";
        EXPECT_TRUE(WaitFor([&] { return Tool({"cat", path}).out == contents[i]; })) << i;
    }
    // Each piece of 512 KiB sent over more than the quiet time of a read.
    const std::string slowPath = folder + "/slow.bin";
    peer().Fail("/oss/.*", "delay", {{"rate", 80000}});
    const TimedRun first = Timed({"dd", "if=" + slowPath, "bs=65536", "count=1", "iflag=direct", "status=none"});
    EXPECT_EQ(first.run.out, slow.substr(0, 65536));
    EXPECT_GT(first.ms, 5000);
    // Far slower: the reader of the next piece is killed while it arrives.
    peer().ClearFailures();
    peer().ClearRequests();
    peer().Fail("/oss/.*", "delay", {{"rate", 8000}});
    testchild::Spawned dd;
    ASSERT_TRUE(testchild::Spawn({"dd", "if=" + slowPath, "of=/dev/null", "bs=65536", "count=1", "skip=8",
                                  "iflag=direct", "status=none"},
                                 false, &dd));
    EXPECT_TRUE(WaitFor([&] { return !peer().Requests("/oss/.*").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto killed = Clock::now();
    kill(dd.pid, SIGTERM);
    int status = 0;
    waitpid(dd.pid, &status, 0);
    close(dd.stdoutFd);
    EXPECT_LT(MsSince(killed), 5000);
    EXPECT_TRUE(WIFSIGNALED(status));
    peer().ClearFailures();
    m_program.Kill();
}

// Eight of the local API's routes whose server calls the server holds: each route's wait for its
// call ends after its bound (the call goes on, once, not three times), so a ninth route, queued
// behind them for a route thread, answers within seconds. The ninth asks of another file, which the
// server answers at once whenever its call goes out.
TEST_F(DriveWaitTest, RoutesTheServerHoldsHoldTheOthersOnlySeconds) {
    const std::string sid = PrivateStore();
    const std::string fileId = ServerFile(sid, kRootId, "where.txt", "here\n")["id"];
    const std::string otherId = ServerFile(sid, kRootId, "there.txt", "there\n")["id"];
    StartDrive(m_program);
    peer().ClearRequests();
    peer().Fail("(/api)?/FileAbsolutePath", "delay",
                {{"gate", "held"}, {"header", json::array({"X-PFS-FileId", fileId})}});
    auto where = [&](const std::string& id) {
        return Http("GET", m_program.Url("/getVirualDiskPath"), {"X-PFS-StoreId: " + sid, "X-PFS-FileId: " + id}, "",
                    120);
    };
    std::vector<std::thread> held;
    for (int i = 0; i < 8; ++i) held.emplace_back([&] { where(fileId); });
    ASSERT_TRUE(WaitFor([&] { return peer().Requests("(/api)?/FileAbsolutePath").size() >= 6; }));
    const auto start = Clock::now();
    const HttpReply ninth = where(otherId);
    EXPECT_EQ(ninth.Json()["code"], "OK") << ninth.body;
    EXPECT_LT(MsSince(start), 15000);
    peer().Control("POST", "gate", {{"name", "held"}});
    for (std::thread& t : held) t.join();
    // Each held call went out once.
    EXPECT_EQ(peer().Requests("(/api)?/FileAbsolutePath").size(), 9u);
    peer().ClearFailures();
    m_program.Kill();
}

// A login the server answers later than a route waits on a silent server: its caller needs the
// session it opens, so the route waits for the login and answers with its outcome, not with a
// time-out while the login goes on.
TEST_F(DriveWaitTest, ALoginTheServerAnswersSlowlyIsWaitedFor) {
    m_program.StartService();
    peer().Fail("(/api)?/.*", "delay", {{"delay_ms", serverwait::kRouteQuietMs + 2000}, {"times", 1}});
    const auto start = Clock::now();
    const HttpReply r = Login(m_program);
    const int64_t llTookMs = MsSince(start);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["code"], "OK") << r.body;
    // Else the login shows nothing of the route's wait.
    EXPECT_GT(llTookMs, serverwait::kRouteQuietMs);
    EXPECT_TRUE(WaitFor([this] { return Serving(); })) << Drive();
    peer().ClearFailures();
    m_program.Kill();
}

}  // namespace
