// kill -9 of the service, over and over, while a writer writes, rewrites, appends to and renames
// files on the drive and their uploads run: once the service runs again, the server holds every
// file whose close returned, with its last closed bytes, and nothing that was renamed away.
// The writer (kill_loop_writer.py) keeps the model of what the server must hold.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ServiceDrive.h"

using namespace svctest;

namespace {

class KillLoopTest : public DriveTest {
protected:
    // "" when the server's folder holds what the writer's model says; else what differs.
    std::string Differences(const json& expect, const std::string& sid, const std::string& folderId) {
        std::map<std::string, std::string> server;  // name -> MD5 ("" while its blocks are missing)
        for (const json& n : peer().Control("POST", "children", {{"storeId", sid}, {"parentId", folderId}})) {
            server[n["name"]] = ServerMd5(sid, folderId, n["name"]);
        }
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
        for (const json& group : expect["groups"]) {
            const std::set<std::string> ok = group["md5"].get<std::set<std::string>>();
            int nHeld = 0;
            for (const std::string name : group["names"]) {
                known.insert(name);
                auto it = server.find(name);
                if (it == server.end()) continue;
                if (ok.count(it->second) != 0) {
                    ++nHeld;
                } else {
                    diff += name + ": server " + it->second + ", renamed " + group.dump() + "\n";
                }
            }
            if (nHeld == 0) diff += "renamed, under neither name: " + group.dump() + "\n";
        }
        for (const std::string name : expect["any"]) known.insert(name);
        for (const auto& entry : server) {
            if (known.count(entry.first) == 0) diff += entry.first + ": on the server, not on the drive\n";
        }
        return diff;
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

TEST_F(KillLoopTest, EveryClosedFileEndsOnTheServerWithItsLastClosedBytes) {
    const int kKills = 20;
    const char* szSeed = getenv("VELTO_KILL_LOOP_SEED");
    const unsigned nSeed = szSeed != nullptr ? static_cast<unsigned>(atoi(szSeed)) : 2025u;
    std::cout << "kill loop seed " << nSeed << " (VELTO_KILL_LOOP_SEED)" << std::endl;
    std::mt19937 rng(nSeed);
    std::uniform_int_distribution<int> killAfterMs(200, 3000);

    const std::string sid = PrivateStore();
    const std::string folderId = MakeNode(sid, kRootId, "loop", 0)["id"];
    const std::string folder = StoreFolder(sid) + "/loop";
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
               m_home.PathOf("writer-contents").c_str(), std::to_string(nSeed).c_str(), control.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(writer, 0);
    struct EndWriter {
        pid_t pid;
        ~EndWriter() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } endWriter{writer};
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        ServiceProgram program(m_home);
        StartDrive(program);
        ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);
        std::ofstream(control + "/go-" + std::to_string(k)).close();
        const std::string started = control + "/started-" + std::to_string(k);
        ASSERT_TRUE(WaitFor([&] { return access(started.c_str(), F_OK) == 0; }, 60000)) << "the writer did not go on";
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(rng)));
        program.Crash();
    }
    // The writer ends (its drive is gone) before the service runs again: its model is final.
    std::ofstream(control + "/stop").close();
    ASSERT_TRUE(WaitFor([&] { return waitpid(writer, nullptr, WNOHANG) == writer; }, 60000))
        << "the writer did not end";
    endWriter.pid = -1;

    StartDrive(m_program);
    ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);
    ToolRun model = Tool({"python3", script, "--expect", state});
    ASSERT_EQ(model.exitCode, 0);
    const json expect = json::parse(model.out);
    std::string diff = "not checked";
    EXPECT_TRUE(WaitFor([&] { return (diff = Differences(expect, sid, folderId)).empty(); }, std::chrono::minutes(5)))
        << diff << "the writer's steps on them:\n"
        << History(expect, diff);

    const json& counts = expect["counts"];
    std::cout << "kill loop: " << kKills << " kills in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tStart).count()
              << " s; " << counts["ops"] << " steps ended (" << counts["write"] << " new files, " << counts["rewrite"]
              << " rewrites, " << counts["append"] << " appends, " << counts["rename"] << " renames), " << counts["cut"]
              << " cut by a kill; checked " << expect["names"].size() << " files, " << expect["groups"].size()
              << " cut renames, " << expect["any"].size() << " new files never closed" << std::endl;
    m_program.Kill();
}

}  // namespace
