// kill -9 of the service, over and over, while a writer writes, rewrites, appends to, copies,
// truncates and renames files on the drive, makes files with rsync and moves them at once to another
// folder under a new name, and keeps two files open appending lines to them, while their uploads
// run: once the service runs again, the drive holds every change whose call returned more than a
// second before the kill, and the server and the drive end with the same files: every file with its
// last bytes, where it was last moved, and nothing that was renamed away. The writer
// (kill_loop_writer.py) keeps the model of what they must hold.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "base/Vendor/md5.h"
#include "common/FileBytes.h"

using namespace svctest;

namespace {

// The model's names of the files in the other folder.
const std::string kMovedPrefix = "moved/";

class KillLoopTest : public DriveTest {
protected:
    // Kills a program the test started (unless its pid was set to -1) when the test ends.
    struct EndChild {
        pid_t pid;
        ~EndChild() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    };
    // The seed of the kill times: VELTO_KILL_LOOP_SEED, or the test's own.
    static unsigned Seed(unsigned nDefault) {
        const char* szSeed = getenv("VELTO_KILL_LOOP_SEED");
        const unsigned nSeed = szSeed != nullptr ? static_cast<unsigned>(atoi(szSeed)) : nDefault;
        std::cout << "kill loop seed " << nSeed << " (VELTO_KILL_LOOP_SEED)" << std::endl;
        return nSeed;
    }
    // A record the drive had only from a listing may have gone with the kill: the folder shows
    // again once the store's listing is in, which a loaded machine may bring after a lookup's
    // moment.
    ::testing::AssertionResult ListedAgain(const std::string& dir) {
        ToolRun listed;
        if (WaitFor(
                [&] {
                    listed = Tool({"sh", "-c", "ls \"$0\" 2>&1", dir});
                    return listed.exitCode == 0;
                },
                60000)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << listed.out;
    }
    // The files of the server's two folders by the model's names: name -> MD5 ("" while its
    // blocks are missing). rsync's temporary files, left behind by a kill, are not the model's.
    std::map<std::string, std::string> ServerFiles(const std::string& sid, const std::string& folderId,
                                                   const std::string& movedId) {
        std::map<std::string, std::string> files;
        for (const auto& [prefix, id] :
             {std::make_pair(std::string(), folderId), std::make_pair(kMovedPrefix, movedId)}) {
            for (const json& n : peer().Control("POST", "children", {{"storeId", sid}, {"parentId", id}})) {
                const std::string name = n["name"];
                if (name[0] != '.') files[prefix + name] = ServerMd5(sid, id, name);
            }
        }
        return files;
    }
    // The same as the drive shows them.
    static std::map<std::string, std::string> DriveFiles(const std::string& folder, const std::string& moved) {
        std::map<std::string, std::string> files;
        for (const auto& [prefix, path] :
             {std::make_pair(std::string(), folder), std::make_pair(kMovedPrefix, moved)}) {
            for (fs::directory_iterator it(path), end; it != end; ++it) {
                const std::string name = it->path().filename().string();
                if (name[0] != '.')
                    files[prefix + name] = pbase::GetStringMd5(testfiles::ReadFile(it->path().string()));
            }
        }
        return files;
    }
    // "" when the files (the server's or the drive's) are what the writer's model says; else what
    // differs.
    static std::string Differences(const json& expect, const std::map<std::string, std::string>& server) {
        std::string diff;
        std::set<std::string> known;
        for (auto& entry : expect["names"].items()) {
            known.insert(entry.key());
            auto it = server.find(entry.key());
            const std::set<std::string> ok = entry.value().get<std::set<std::string>>();
            if (it == server.end() || ok.count(it->second) == 0) {
                diff += entry.key() + ": server " + (it == server.end() ? "none" : it->second) + ", closed " +
                        entry.value().dump() + "\n";
            }
        }
        // A name a cut rsync left may hold anything: a cut rename onto it that did not happen
        // leaves it so.
        const std::set<std::string> any = expect["any"].get<std::set<std::string>>();
        for (const json& group : expect["groups"]) {
            const std::set<std::string> ok = group["md5"].get<std::set<std::string>>();
            int nHeld = 0;
            for (const std::string name : group["names"]) {
                known.insert(name);
                auto it = server.find(name);
                if (it == server.end()) continue;
                if (ok.count(it->second) != 0) {
                    ++nHeld;
                } else if (any.count(name) == 0) {
                    diff += name + ": server " + it->second + ", renamed " + group.dump() + "\n";
                }
            }
            if (nHeld == 0) diff += "renamed, under neither name: " + group.dump() + "\n";
        }
        for (const std::string name : expect["any"]) known.insert(name);
        for (const auto& entry : server) {
            if (known.count(entry.first) == 0)
                diff += entry.first + ": there (" + entry.second + "), although never written there\n";
        }
        return diff;
    }
    // The service's log lines that name a file the differences name (the last ones, a few).
    std::string LogLinesNaming(const std::string& diff) const {
        std::set<std::string> names;
        std::istringstream lines(diff);
        for (std::string line; std::getline(lines, line);) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos && colon > 0) {
                const std::string name = line.substr(0, colon);
                names.insert(name.compare(0, kMovedPrefix.size(), kMovedPrefix) == 0 ? name.substr(kMovedPrefix.size())
                                                                                       : name);
            }
        }
        std::vector<std::string> found;
        std::istringstream log(ServiceLog(m_home));
        for (std::string line; std::getline(log, line);) {
            for (const std::string& name : names) {
                if (line.find(name) != std::string::npos) {
                    found.push_back(line);
                    break;
                }
            }
        }
        const size_t kShown = 80;
        std::string text;
        for (size_t i = found.size() > kShown ? found.size() - kShown : 0; i < found.size(); ++i) text += found[i] + "\n";
        return text;
    }
    // The writer's steps that touched the names the differences name.
    static std::string History(const json& expect, const std::string& diff) {
        std::string text;
        for (const json& step : expect["journal"]) {
            bool bNamed = step["kind"] == "round";
            for (const char* key : {"name", "from", "to"}) {
                if (step.contains(key) && diff.find(step[key].get<std::string>() + ":") != std::string::npos) {
                    bNamed = true;
                }
            }
            if (bNamed) text += step.dump() + "\n";
        }
        return text;
    }
};

TEST_F(KillLoopTest, EveryAcknowledgedChangeIsOnTheDriveAfterAKillAndEndsOnTheServer) {
    const int kKills = 30;
    const unsigned nSeed = Seed(2025u);
    std::mt19937 rng(nSeed);
    std::uniform_int_distribution<int> killAfterMs(200, 3000);

    const std::string sid = PrivateStore();
    const std::string folderId = MakeNode(sid, kRootId, "loop", 0)["id"];
    const std::string movedId = MakeNode(sid, kRootId, "moved", 0)["id"];
    const std::string folder = StoreFolder(sid) + "/loop";
    const std::string moved = StoreFolder(sid) + "/moved";
    const std::string script = std::string(VELTO_SOURCE_DIR) + "/tests/service/kill_loop_writer.py";
    const std::string state = m_home.PathOf("writer-state.json");
    const std::string control = m_home.PathOf("writer-control");
    fs::create_directories(control);
    const auto tStart = std::chrono::steady_clock::now();

    // One writer for all the rounds: it starts a round when told, and waits for the next once the
    // drive fails under it.
    pid_t writer = fork();
    if (writer == 0) {
        execlp("python3", "python3", script.c_str(), folder.c_str(), state.c_str(),
               m_home.PathOf("writer-contents").c_str(), std::to_string(nSeed).c_str(), control.c_str(), moved.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(writer, 0);
    EndChild endWriter{writer};
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        ServiceProgram program(m_home);
        StartDrive(program);
        for (const std::string& dir : {folder, moved}) ASSERT_TRUE(ListedAgain(dir));
        std::ofstream(control + "/go-" + std::to_string(k)).close();
        const std::string started = control + "/started-" + std::to_string(k);
        ASSERT_TRUE(WaitFor([&] { return access(started.c_str(), F_OK) == 0; }, 60000)) << "the writer did not go on";
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(rng)));
        // The moment of the kill, on the writer's clock (both are the system's monotonic clock).
        {
            std::ofstream killed(control + "/killed-" + std::to_string(k));
            killed << std::fixed
                   << std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        }
        program.Crash();
    }
    // The writer ends (its drive is gone) before the service runs again: its model is final.
    std::ofstream(control + "/stop").close();
    ASSERT_TRUE(WaitFor([&] { return waitpid(writer, nullptr, WNOHANG) == writer; }, 60000))
        << "the writer did not end";
    endWriter.pid = -1;

    StartDrive(m_program);
    for (const std::string& dir : {folder, moved}) ASSERT_TRUE(ListedAgain(dir));
    // The last round is settled from the drive, as each round settles the one before.
    ToolRun model = Tool({"python3", script, "--expect", state, m_home.PathOf("writer-contents"), control, folder, moved});
    ASSERT_EQ(model.exitCode, 0) << model.out;
    const json expect = json::parse(model.out);
    std::string violations;
    for (const json& v : expect["violations"]) violations += v.get<std::string>() + "\n";
    EXPECT_TRUE(violations.empty()) << "after the kills the drive held less than was acknowledged:\n"
                                    << violations << "the writer's steps on them:\n"
                                    << History(expect, violations) << "the service's lines on them:\n"
                                    << LogLinesNaming(violations);
    std::string diff = "not checked";
    EXPECT_TRUE(WaitFor([&] { return (diff = Differences(expect, ServerFiles(sid, folderId, movedId))).empty(); },
                        std::chrono::minutes(5)))
        << "on the server:\n"
        << diff << "the writer's steps on them:\n"
        << History(expect, diff) << "the service's lines on them:\n"
        << LogLinesNaming(diff);
    // The drive shows the same, once it has listed the server's folders again.
    EXPECT_TRUE(WaitFor([&] { return (diff = Differences(expect, DriveFiles(folder, moved))).empty(); }))
        << "on the drive:\n"
        << diff << "the writer's steps on them:\n"
        << History(expect, diff) << "the service's lines on them:\n"
        << LogLinesNaming(diff);

    const json& counts = expect["counts"];
    std::cout << "kill loop: " << kKills << " kills in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tStart).count()
              << " s; " << counts["ops"] << " steps ended (" << counts["write"] << " new files, " << counts["rewrite"]
              << " rewrites, " << counts["append"] << " appends, " << counts["rename"] << " renames, "
              << counts["rsync_move"] << " made by rsync and moved under a new name), " << counts["cut"]
              << " cut by a kill; " << counts["copy"] << " copies, " << counts["truncate"] << " truncations, "
              << counts["remove"] << " removals, " << counts["lines"] << " lines appended; checked " << expect["names"].size() << " files, "
              << expect["groups"].size() << " cut renames, " << expect["any"].size() << " new files never closed"
              << std::endl;
    m_program.Kill();
}

// kill -9 of the service, over and over, while a program writes small files and the server refuses
// their commits; a third of the kills come 0.3-3 s after the service started, while it opens its
// databases. A database the kills leave sound is never taken for damaged (nothing moved aside), and
// once the commits are let through every file whose close returned is on the server.
TEST_F(KillLoopTest, KillsLeaveEveryDatabaseSoundAndEveryClosedFileReachesTheServer) {
    const int kKills = 30;
    const unsigned nSeed = Seed(2026u);
    std::mt19937 rng(nSeed);
    std::uniform_int_distribution<int> killAfterMs(300, 3000);

    const std::string sid = PrivateStore();
    const std::string folderId = MakeNode(sid, kRootId, "small", 0)["id"];
    const std::string folder = StoreFolder(sid) + "/small";
    const std::string closed = m_home.PathOf("closed.txt");
    peer().Fail(".*/BatchFileMeta", "json", {{"status", 400}, {"code", "InvalidArgument"}, {"message", "held"}});
    // A file every 20 ms; its name goes to the list once its close returned. The drive failing
    // under it (killed, not mounted yet) is waited out.
    const std::string writer =
        "import os, sys, time\n"
        "folder, closed = sys.argv[1], sys.argv[2]\n"
        "i = 0\n"
        "with open(closed, 'a') as out:\n"
        "    while True:\n"
        "        name = 'f%05d.txt' % i\n"
        "        data = (name + ' written\\n').encode() * 3\n"
        "        try:\n"
        "            fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
        "            try:\n"
        "                whole = os.write(fd, data) == len(data)\n"
        "            finally:\n"
        "                os.close(fd)\n"
        "            if whole:\n"
        "                out.write(name + '\\n')\n"
        "                out.flush()\n"
        "                i += 1\n"
        "        except OSError:\n"
        "            time.sleep(0.05)\n"
        "        time.sleep(0.02)\n";
    pid_t pidWriter = fork();
    if (pidWriter == 0) {
        execlp("python3", "python3", "-c", writer.c_str(), folder.c_str(), closed.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pidWriter, 0);
    EndChild endWriter{pidWriter};

    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        ServiceProgram program(m_home);
        if (k % 3 == 1) {
            // Killed while it starts: the login opens the user's databases and the stores'.
            program.StartService();
            const auto tStarted = std::chrono::steady_clock::now();
            std::thread login([&] { Login(program); });
            std::this_thread::sleep_until(tStarted + std::chrono::milliseconds(killAfterMs(rng)));
            program.Crash();
            login.join();
            continue;
        }
        StartDrive(program);
        ASSERT_TRUE(ListedAgain(folder));
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(rng)));
        program.Crash();
    }
    kill(pidWriter, SIGKILL);
    waitpid(pidWriter, nullptr, 0);
    endWriter.pid = -1;

    peer().ClearFailures();
    StartDrive(m_program);
    const std::vector<std::string> names = Lines(testfiles::ReadFile(closed));
    std::cout << "kill loop: " << kKills << " kills, " << names.size() << " files closed" << std::endl;
    ASSERT_FALSE(names.empty());
    std::vector<std::string> damaged;
    for (fs::recursive_directory_iterator it(m_home.PathOf("data")), end; it != end; ++it) {
        if (it->path().filename().string().find(".damaged") != std::string::npos) damaged.push_back(it->path().string());
    }
    EXPECT_TRUE(damaged.empty()) << damaged.front();
    const std::string log = ServiceLog(m_home, "INFO");
    const size_t at = log.find(" is damaged");
    EXPECT_EQ(at, std::string::npos) << log.substr(log.rfind('\n', at) + 1, 400);

    std::set<std::string> missing(names.begin(), names.end());
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const std::string& name : ServerNames(sid, folderId)) missing.erase(name);
            return missing.empty();
        },
        std::chrono::minutes(5)))
        << missing.size() << " closed files not on the server, the first " << *missing.begin();
    std::set<std::string> wrong(names.begin(), names.end());
    EXPECT_TRUE(WaitFor(
        [&] {
            for (auto it = wrong.begin(); it != wrong.end();) {
                const std::string data = *it + " written\n" + *it + " written\n" + *it + " written\n";
                it = ServerMd5(sid, folderId, *it) == pbase::GetStringMd5(data) ? wrong.erase(it) : std::next(it);
            }
            return wrong.empty();
        },
        std::chrono::minutes(2)))
        << wrong.size() << " closed files without their bytes on the server, the first " << *wrong.begin();
    m_program.Kill();
}

// kill -9 of the service at any moment of its start, its login and its mount, over and over
// (half the rounds once the drive serves, half while the login is still mounting it): every next
// start's login mounts the drive, which answers, and one that could not would say so.
TEST_F(KillLoopTest, EveryStartAfterAKillMountsTheDrive) {
    const int kRounds = 30;
    std::mt19937 rng(2062u);
    std::uniform_int_distribution<int> killAfterMs(0, 300);
    for (int k = 0; k < kRounds; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        ServiceProgram program(m_home);
        program.StartService();
        if (k % 2 == 1) {
            std::thread login([&] { Login(program); });
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(rng)));
            program.Crash();
            login.join();
            continue;
        }
        const HttpReply reply = Login(program);
        ASSERT_EQ(reply.Json()["code"], "OK") << reply.body;
        ASSERT_TRUE(WaitFor([this] { return Serving(); })) << "the login answered, but the drive is not there";
        ASSERT_EQ(Tool({"ls", StoreFolder(PrivateStore())}).exitCode, 0);
        program.Crash();
    }
    StartDrive(m_program);
    EXPECT_TRUE(Serving());
    StopDrive(m_program);
}

}  // namespace
