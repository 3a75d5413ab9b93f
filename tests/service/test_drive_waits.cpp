// Nothing local waits on a server that is silent, down, slow or failing: folders the drive never
// listed answer with what it holds, changes are kept here at once while the server's exchanges
// fail, the local API answers whatever the server holds back, the service ends when asked, and its
// threads stay bounded however many calls a silent server holds. What was kept here reaches the
// server once it answers again.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "common/ChildProcess.h"
#include "common/ChildTools.h"
#include "common/FileBytes.h"
#include "psdk/sdk/ServerCalls.h"

using namespace svctest;

namespace {

using Clock = std::chrono::steady_clock;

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

// Folders the drive never listed (one named by a listing, with files on the server; one made here
// with mkdir; a tree) are listed, moved into and removed, each within the moment, while the server
// is silent or drops every connection; their parent is never held up. The removals and the move
// reach the server once it answers again; what the server held in a folder the drive never listed
// is not lost.
TEST_F(DriveWaitTest, FoldersNeverListedAnswerAtOnceWhileTheServerIsAway) {
    const std::string sid = PrivateStore();
    struct Away {
        const char* what;
        std::function<std::function<void()>()> fnGo;  // goes away; returns how it comes back
    };
    const std::vector<Away> aways = {
        {"silent",
         [&] {
             auto pSilent = std::make_shared<SilentServer>(peer().Port());
             return [pSilent] { pSilent->Resume(); };
         }},
        {"dropping connections",
         [&] {
             peer().Fail(".*", "drop");
             return [&] { peer().ClearFailures(); };
         }},
    };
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
            const std::vector<std::pair<const char*, std::vector<std::string>>> steps = {
                {"ls of a folder never listed", {"ls", named}},
                {"mv into it", {"mv", folder + "/tomove-" + c + ".txt", named + "/"}},
                {"touch in its parent", {"touch", folder + "/new-" + c + ".txt"}},
                {"ls of its parent", {"ls", folder}},
                {"rmdir of a folder made here", {"rmdir", folder + "/made-" + c}},
                {"rm -r of a tree never listed", {"rm", "-r", folder + "/tree-" + c}},
            };
            for (const auto& step : steps) {
                const TimedRun t = Timed(step.second);
                EXPECT_EQ(t.run.exitCode, 0) << step.first;
                EXPECT_LT(t.ms, 5000) << step.first;
            }
            const std::vector<std::string> shown = Lines(Bounded({"ls", folder}).out);
            for (const std::string& gone : {"made-" + c, "tree-" + c, "tomove-" + c + ".txt"}) {
                EXPECT_EQ(std::count(shown.begin(), shown.end(), gone), 0) << gone;
            }
            EXPECT_EQ(std::count(shown.begin(), shown.end(), "new-" + c + ".txt"), 1);
            fnBack();
        }
        // Heard again: the changes reach the server, and the server's files stay.
        EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "made-" + c).is_null(); }));
        EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "tree-" + c).is_null(); }));
        EXPECT_TRUE(WaitFor([&] { return !ServerChild(sid, "new-" + c + ".txt").is_null(); }));
        EXPECT_TRUE(WaitFor([&] {
            return ServerNames(sid, namedIds[c]) == std::vector<std::string>{"inside.txt", "tomove-" + c + ".txt"};
        }));
        EXPECT_TRUE(WaitFor([&] { return Lines(Tool({"ls", named}).out).size() == 2; })) << Tool({"ls", named}).out;
    }
    m_program.Kill();
}

// Never-listed folders whose listing the server takes seconds to make (held back 4 s here) while
// it answers everything else at once: the server is slow, not silent. The first ls shows every
// entry, and a first cat of a file in another such folder reads it, rather than an empty folder and
// a file that does not exist.
TEST_F(DriveWaitTest, AFolderTheServerIsSlowToListIsWaitedFor) {
    const std::string sid = PrivateStore();
    const int kFiles = 3000;
    for (const char* name : {"slow-ls", "slow-cat"}) {
        const std::string dirId = MakeNode(sid, kRootId, name, 0)["id"];
        peer().Control("POST", "many_files",
                       {{"storeId", sid}, {"parentId", dirId}, {"prefix", "f"}, {"count", kFiles}, {"size", 100}});
    }
    const std::string folder = StartDrive(m_program);
    peer().ClearRequests();
    peer().Fail("(/api)?/DirectSubFiles", "delay", {{"delay_ms", 4000}, {"times", 2}});
    const ToolRun ls = Bounded({"ls", folder + "/slow-ls"});
    EXPECT_EQ(ls.exitCode, 0);
    EXPECT_EQ(Lines(ls.out).size(), static_cast<size_t>(kFiles));
    const ToolRun cat = Bounded({"cat", folder + "/slow-cat/f00007"});
    EXPECT_EQ(cat.exitCode, 0);
    EXPECT_EQ(cat.out.size(), 100u);
    EXPECT_EQ(peer().Requests("(/api)?/DirectSubFiles").size(), 2u);
    m_program.Kill();
}

// A minute of silence (the server stopped), with folders the drive never listed and their parent
// used all along, also when the first exchanges' time-outs end (about 30 s in), and a space whose
// stores were never listed: every call returns within seconds (the space's folder unknown while
// the server is silent), and everything reaches the server once it answers again.
TEST_F(DriveWaitTest, EveryCallAnswersWithinSecondsThroughAMinuteOfSilence) {
    const std::string sid = PrivateStore();
    const json team = peer().Control("POST", "store", {{"name", "team"}, {"account", "alice"}, {"type", "cooperative"}});
    MakeNode(std::to_string(team["id"].get<int>()), kRootId, "shared", 0);
    const std::string unlistedSpace = Drive() + "/" + ServiceText("cooperativeSpace") + "/team/shared";
    const int kRounds = 21;
    const auto kPace = std::chrono::seconds(3);
    std::vector<std::string> listedIds;
    for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(i);
        listedIds.push_back(MakeNode(sid, kRootId, "ls-" + n, 0)["id"]);
        ServerFile(sid, listedIds.back(), "kept.txt", "kept\n");
        MakeNode(sid, kRootId, "empty-" + n, 0);
        const std::string treeId = MakeNode(sid, kRootId, "tree-" + n, 0)["id"];
        ServerFile(sid, treeId, "a.txt", "a\n");
        ServerFile(sid, MakeNode(sid, treeId, "sub", 0)["id"], "b.txt", "b\n");
        ServerFile(sid, kRootId, "rm-" + n + ".txt", "removed\n");
        ServerFile(sid, kRootId, "mv-" + n + ".txt", "moved\n");
    }
    const std::string folder = StartDrive(m_program);
    std::string slow;
    {
        SilentServer silent(peer().Port());
        const auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            std::this_thread::sleep_until(start + i * kPace);
            const std::string n = std::to_string(i);
            const std::vector<std::vector<std::string>> steps = {
                {"ls", folder + "/ls-" + n},
                {"rmdir", folder + "/empty-" + n},
                {"rm", "-r", folder + "/tree-" + n},
                {"rm", folder + "/rm-" + n + ".txt"},
                {"mv", folder + "/mv-" + n + ".txt", folder + "/moved-" + n + ".txt"},
                {"ls", folder},
            };
            for (const std::vector<std::string>& step : steps) {
                const TimedRun t = Timed(step);
                EXPECT_EQ(t.run.exitCode, 0) << step[0] << " " << step.back();
                if (t.ms >= 5000) {
                    slow += std::to_string(MsSince(start) / 1000) + " s in: " + step[0] + " " + step.back() + " took " +
                            std::to_string(t.ms) + " ms\n";
                }
            }
            if (i == kRounds / 2) {
                const TimedRun t = Timed({"ls", unlistedSpace});
                if (t.ms >= 5000) slow += "ls of a folder in a space never listed took " + std::to_string(t.ms) + " ms\n";
            }
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(60));
    }
    EXPECT_EQ(slow, "");
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        for (const std::string& gone : {"empty-" + n, "tree-" + n, "rm-" + n + ".txt", "mv-" + n + ".txt"}) {
            EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, gone).is_null(); })) << gone;
        }
        EXPECT_TRUE(WaitServerBytes(sid, "moved-" + n + ".txt", "moved\n"));
        EXPECT_EQ(ServerNames(sid, listedIds[i]), std::vector<std::string>{"kept.txt"});
    }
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

// A listing the server answers with a failure is an input/output error, not a right the person
// lacks; a refusal of access stays one.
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

// Eight of the local API's routes whose server calls the server holds: each call fails after its
// own time-out (once, not three times), so a ninth route, queued behind them for a route thread,
// answers within seconds. The ninth asks of another file, which the server answers at once
// whenever its call goes out.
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

}  // namespace
