// kill -9 of a client that is uploading, at three moments (while blocks are being put, while a
// merged block is being sent, while records are being committed); a client started again on the
// same folders must bring every file written before the kill to the server with its bytes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "UploadFixture.h"

extern char** environ;

namespace uploadtest {
namespace {

// The child client: its stdout read line by line, its stderr into a file.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& strErrFile) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, strErrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        m_fd = out[0];
        if (rc != 0) throw std::runtime_error("cannot start the child");
    }
    ~Child() {
        Kill();
        if (m_fd >= 0) close(m_fd);
    }
    // The next line, or "" at the end of the output or after the time-out.
    std::string ReadLine(int nSeconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return "";
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[4096];
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0) return "";
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int st = 0;
            waitpid(m_pid, &st, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buffer;
};

struct Written {
    std::string id;
    std::string md5;
    size_t size = 0;
};

class CrashTest : public UploadTest {
protected:
    std::unique_ptr<Child> Start(const TempDir& home, const std::string& mode, int nFiles = 0,
                                 const std::string& kind = "mixed") {
        return std::unique_ptr<Child>(new Child(
            {UPLOAD_CRASH_CHILD, mode, home.path().string(), peer().Url(), m_strStore, std::to_string(nFiles), kind},
            home.PathOf("child.log")));
    }
    // Every file is on the server with its bytes.
    bool AllOnServer(const std::vector<Written>& files, std::string* pMissing) {
        for (const Written& w : files) {
            json f = ServerFile(m_strStore, w.id);
            if (f.is_null() || f["md5"] != w.md5 || f["length"] != w.size) {
                *pMissing = w.id + " " + (f.is_null() ? "absent" : f.dump());
                return false;
            }
        }
        return true;
    }
};

TEST_F(CrashTest, EveryFileWrittenBeforeTheKillEndsOnTheServer) {
    struct Case {
        const char* name;
        const char* path;  // the request the kill waits for
        const char* method;
        // "delay": the request reaches the server after the kill; "drop": never.
        const char* kind;
        int nFiles;
        bool bSmallOnly;
    };
    const Case cases[] = {
        {"during block puts", "/oss/.*", "PUT", "delay", 7, false},
        {"during a merged flush", "/oss/.*", "PUT", "drop", 6, true},
        {"during commit", "/api/BatchFileMeta", "POST", "delay", 7, false},
        {"during the commit of merged blocks", "/api/BatchFileMeta", "POST", "drop", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer().Reset();
        TempDir home("velto-crash");
        m_strStore = StoreOf("alice", "private");
        // The request the kill waits for hangs on the server until long after the kill (however
        // slow the machine), or is never answered.
        peer().Fail(c.path, c.kind, {{"method", c.method}, {"delay_ms", 60000}});

        std::vector<Written> files;
        {
            std::unique_ptr<Child> writer = Start(home, "write", c.nFiles, c.bSmallOnly ? "small" : "mixed");
            for (;;) {
                std::string line = writer->ReadLine(testwait::kPatienceSeconds);
                ASSERT_FALSE(line.empty()) << "the writer stopped; see " << home.PathOf("child.log");
                if (line == "WRITTEN") break;
                ASSERT_EQ(line.rfind("FILE ", 0), 0u) << line;
                std::istringstream in(line.substr(5));
                Written w;
                in >> w.id >> w.md5 >> w.size;
                files.push_back(w);
            }
            ASSERT_EQ(files.size(), static_cast<size_t>(c.nFiles));
            ASSERT_TRUE(WaitFor([&] { return !peer().Requests(c.path, c.method).empty(); }, 60))
                << "no " << c.method << " " << c.path << " came";
            // The request hangs: the upload is not over when the client dies.
            std::string notYet;
            EXPECT_FALSE(AllOnServer(files, &notYet));
            writer->Kill();
        }
        peer().ClearFailures();

        std::unique_ptr<Child> resumer = Start(home, "resume");
        std::string missing;
        EXPECT_TRUE(WaitFor([&] { return AllOnServer(files, &missing); }, 90))
            << missing << "; see " << home.PathOf("child.log");
        resumer->Kill();
    }
}

}  // namespace
}  // namespace uploadtest
