// HTTP file download, length query, reachability and JSON POST against a local test server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/Common/CommonFile.h"
#include "base/Common/HttpDownload.h"
#include "common/LocalPorts.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

// Runs a Python HTTP server as a child process for the whole suite and compares what the HTTP
// client writes to disk with bytes computed here. Suite set-up spawns the child and learns its
// port from the child's stdout; tests build addresses from that port, and tear-down ends the child
// by closing its stdin. The server object and its start flag are static and shared, while each
// fixture test gets its own temporary directory. Many cases go through the fixture's Download(),
// which can record progress reports and count data bytes. The final test calls the transfer
// callbacks directly and needs no server.
extern char** environ;

namespace fs = boost::filesystem;

namespace {

// tests/base/http_test_server.py on 127.0.0.1; it stops when its stdin closes.
class TestServer {
public:
    bool Start() {
        int in[2], out[2];
        // Close-on-exec keeps these four descriptors out of the child; only the dup2 copies on 0
        // and 1 survive, because dup2 clears the flag on the copy. If the child inherited in[1],
        // it would hold its own stdin open and never see end of file when Stop() closes the
        // parent's end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        const std::string script = std::string(VELTO_SOURCE_DIR) + "/tests/base/http_test_server.py";
        char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()), nullptr};
        // Returns an error number instead of setting errno. The p variant searches PATH, which the
        // bare "python3" fallback needs.
        const int rc = posix_spawnp(&m_pid, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // The parent must drop its copy of the write end, or read() below would not report end of
        // file when the child exits early.
        close(out[1]);
        // Stored before the result is checked, so Stop() closes this end after a failed spawn too.
        m_stdin = in[1];
        if (rc != 0) {
            close(out[0]);
            // The pid is unspecified after a failed spawn; zero makes Stop() skip the wait and the
            // kill.
            m_pid = 0;
            return false;
        }
        std::string line;
        pollfd pfd{out[0], POLLIN, 0};
        // The line may arrive in pieces, so chunks are gathered until a newline. Each poll waits
        // up to 15 seconds afresh; a timeout, a poll error or end of file leaves the loop with
        // whatever was read.
        while (line.find('\n') == std::string::npos && poll(&pfd, 1, 15000) > 0) {
            char buf[64];
            const ssize_t n = read(out[0], buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        // "8123\n" gives 8123, while an empty or non-numeric line gives 0, which counts as a
        // failed start.
        m_port = std::atoi(line.c_str());
        return m_port > 0;
    }

    void Stop() {
        if (m_stdin >= 0) {
            // Closing stdin is the request to stop, so it has to come before the wait below.
            close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid > 0) {
            // Polls 50 times at 100 ms, so the child has about five seconds to leave by itself.
            // After that it is killed, and the blocking waitpid reaps it so that no zombie
            // remains.
            for (int i = 0; i < 50; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = 0;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    pid_t m_pid = 0;
    int m_stdin = -1;
    int m_port = 0;
};

// Byte i is i * 31 modulo 256: 0, 31, 62 and so on, with i = 9 giving 279 & 255 = 23. As 31 is
// odd, all 256 values occur before the pattern repeats, so zero bytes, line ends and shifted data
// are covered. The server must produce the same sequence for the comparisons to hold.
std::string Payload(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 31) & 0xFF);
    }
    return s;
}

// The high four bits pick the first digit and the low four the second, so ':' (0x3A) gives "3A".
// The unsigned parameter keeps the shift from producing a negative index.
std::string Hex(unsigned char c) {
    const char* digits = "0123456789ABCDEF";
    return {digits[c >> 4], digits[c & 15]};
}

// A file that can't be opened reads as an empty string, so tests that care whether it exists ask
// fs::exists separately.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Report {
    int64_t now;
    int64_t total;
    std::chrono::steady_clock::time_point at;
};

class HttpDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new TestServer();
        // The result is kept rather than asserted here, so that SetUp() can fail each test with a
        // clear message instead of letting it run against port 0.
        s_started = s_server->Start();
    }
    static void TearDownTestSuite() {
        s_server->Stop();
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << "test server did not start"; }

    // Takes a server path or a whole address: anything that starts with "http" is used as it
    // stands, the rest goes through Url(). A callback stays empty unless its output pointer is
    // given. The fixture itself is the user pointer, and the data callback checks that it comes
    // back unchanged.
    int Download(const std::string& path, const fs::path& local, std::vector<Report>* reports = nullptr,
                 int64_t* dataBytes = nullptr) {
        CHttpDownload dl;
        HttpProgressFn progress;
        if (reports) {
            progress = [reports](int64_t now, int64_t total) {
                reports->push_back({now, total, std::chrono::steady_clock::now()});
            };
        }
        HttpDataFn data;
        if (dataBytes) {
            data = [dataBytes, this](const char*, uint32_t n, void* user) {
                EXPECT_EQ(user, this);
                *dataBytes += n;
            };
        }
        return dl.Download(path.rfind("http", 0) == 0 ? path : s_server->Url(path), local.string(), progress, data,
                           this, 0);
    }
    // Reads the server's request count by downloading it. The caller compares two readings for
    // equality, so this relies on the server leaving /stats itself out of the count.
    int Requests() {
        const fs::path stats = m_dir / "stats";
        EXPECT_EQ(Download("/stats", stats), 0);
        return std::atoi(ReadAll(stats).c_str());
    }

    static TestServer* s_server;
    static bool s_started;
    TempDir m_tmp{"dl"};
    // Initialised from m_tmp, so it must stay declared after it.
    const fs::path m_dir = m_tmp.path();
};

TestServer* HttpDownloadTest::s_server = nullptr;
bool HttpDownloadTest::s_started = false;

TEST_F(HttpDownloadTest, SlowDownloadReportsProgressAtMostOncePerSecond) {
    const size_t size = 600000;
    std::vector<Report> reports;
    int64_t dataBytes = 0;
    ASSERT_EQ(Download("/slow/" + std::to_string(size), m_dir / "slow.bin", &reports, &dataBytes), 0);
    EXPECT_EQ(ReadAll(m_dir / "slow.bin"), Payload(size));
    EXPECT_EQ(dataBytes, static_cast<int64_t>(size));
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back().now, static_cast<int64_t>(size));
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].total, static_cast<int64_t>(size));
        // The completing report is exempt, as it may follow the previous one at once. The others
        // must be a second apart, with 50 ms allowed for timer jitter.
        if (i > 0 && reports[i].now != reports[i].total) {
            EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(950));
        }
    }
}

TEST_F(HttpDownloadTest, QuickDownloadReportsOnlyCompletion) {
    std::vector<Report> reports;
    ASSERT_EQ(Download("/file/100000", m_dir / "quick.bin", &reports), 0);
    EXPECT_EQ(ReadAll(m_dir / "quick.bin"), Payload(100000));
    ASSERT_FALSE(reports.empty());
    // Allows more than one report, but each must already show the full size; an intermediate one
    // such as 40000 of 100000 fails.
    for (const auto& r : reports) {
        EXPECT_EQ(r.now, 100000);
        EXPECT_EQ(r.total, 100000);
    }
}

// Without a stated length there is no total to measure against, so the body must arrive whole with
// no report at all.
TEST_F(HttpDownloadTest, UnknownLengthGivesNoProgress) {
    std::vector<Report> reports;
    ASSERT_EQ(Download("/nolength/5000", m_dir / "nolen.bin", &reports), 0);
    EXPECT_EQ(ReadAll(m_dir / "nolen.bin"), Payload(5000));
    EXPECT_TRUE(reports.empty());
}

TEST_F(HttpDownloadTest, ExistingFileEndsWhereTheDownloadEnds) {
    const fs::path local = m_dir / "existing.bin";
    // Longer than the new body on purpose: if the file were overwritten without being cut, 4900
    // old bytes would remain after the first 100.
    std::ofstream(local.string(), std::ios::binary) << std::string(5000, 'z');
    ASSERT_EQ(Download("/file/100", local), 0);
    EXPECT_EQ(ReadAll(local), Payload(100));
}

TEST_F(HttpDownloadTest, FollowsRedirectsAndEncodesFileName) {
    ASSERT_EQ(Download("/redirect/300", m_dir / "redir.bin"), 0);
    EXPECT_EQ(ReadAll(m_dir / "redir.bin"), Payload(300));
    // The space is not legal in a request line, so it must be escaped on the way out; the reply
    // shows that the server got the name back intact.
    ASSERT_EQ(Download("/named/a b.txt", m_dir / "named.txt"), 0);
    EXPECT_EQ(ReadAll(m_dir / "named.txt"), "named:a b.txt");
}

TEST_F(HttpDownloadTest, RedirectsLeadOnlyToTheSameServer) {
    // A service of this machine that no redirect may reach (as the local API): it notes connections.
    const int trap = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one, and getsockname reads it back
    // below.
    ASSERT_EQ(::bind(trap, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections to a listening socket without an accept, so a stray one
    // would wait in the queue until the check at the end. The socket is non-blocking, so that
    // check returns at once when the queue is empty.
    ASSERT_EQ(::listen(trap, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(trap, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string trapUrl = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string own = s_server->Url("");
    const std::string port = own.substr(own.rfind(':') + 1);
    auto to = [](const std::string& url) {
        std::string q;
        // Escapes everything but letters and digits, so the target's own ':', '/' and '?' stay
        // inside the query: "ftp:" becomes "ftp%3A". The unsigned char matters, because isalnum is
        // undefined for negative values.
        for (unsigned char c : url) q += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : "%" + Hex(c);
        return "/to?" + q;
    };
    struct Case {
        std::string what;
        std::string location;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"a path of the same server", "/file/300", true},
        {"the same server written whole", own + "/file/300", true},
        {"another port of this machine", trapUrl + "/exit", false},
        {"another name of this machine", "http://localhost:" + port + "/file/300", false},
        {"another scheme", "ftp://127.0.0.1:" + port + "/file/300", false},
        {"a local file", "file:///etc/hostname", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path local = m_dir / "redirected.bin";
        std::vector<Report> reports;
        const int rc = Download(to(c.location), local, &reports);
        CHttpDownload dl;
        int64_t length = 0;
        // The length query must apply the same redirect rule as the download, so both are tried
        // for each target.
        const bool lengthKnown = dl.GetContentLength(s_server->Url(to(c.location)), length);
        if (c.followed) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(ReadAll(local), Payload(300));
            // The redirect's own answer is neither written nor reported.
            for (const Report& r : reports) EXPECT_EQ(r.total, 300);
            EXPECT_TRUE(lengthKnown);
            EXPECT_EQ(length, 300);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_FALSE(fs::exists(local));
            EXPECT_FALSE(lengthKnown);
        }
    }
    // Neither the download nor its length query reached the other service.
    EXPECT_LT(::accept(trap, nullptr, nullptr), 0);
    ::close(trap);

    struct Pair {
        const char* from;
        const char* to;
        bool allowed;
    };
    // Checks the rule by itself, without network. Host names compare without regard to case, and
    // :443 equals https's default port. A host that merely begins with the right name is refused,
    // and text before '@' is not the host.
    const std::vector<Pair> pairs = {
        {"http://files.example/a", "https://files.example/b", true},  // plain http's port to https's
        {"http://files.example:8080/a", "https://files.example/b", false},
        {"https://files.example/a", "http://files.example/b", false},
        {"https://Files.Example/a", "https://files.example:443/b", true},
        {"http://files.example/a", "http://files.example.evil/b", false},
        {"http://files.example/a", "http://user@other.example/b", false},
    };
    for (const Pair& p : pairs) EXPECT_EQ(CHttpDownload::IsSameServerRedirect(p.from, p.to), p.allowed) << p.to;
}

TEST_F(HttpDownloadTest, ErrorAnswersAreFailuresAndLeaveNoFile) {
    for (const char* path : {"/status/404", "/status/500", "/status/403"}) {
        SCOPED_TRACE(path);
        const fs::path local = m_dir / "err.bin";
        // An old file under the same name must go as well, so a failed download can't be mistaken
        // for an earlier good one.
        std::ofstream(local.string()) << "stale";
        int64_t dataBytes = 0;
        EXPECT_NE(Download(path, local, nullptr, &dataBytes), 0);
        EXPECT_FALSE(fs::exists(local));
        EXPECT_EQ(dataBytes, 0);
    }
}

TEST_F(HttpDownloadTest, ShortBodyIsAFailure) {
    const fs::path local = m_dir / "short.bin";
    EXPECT_NE(Download("/short", local), 0);
    EXPECT_FALSE(fs::exists(local));
}

TEST_F(HttpDownloadTest, UnreachableHost) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/file/10";
    const fs::path local = m_dir / "unreachable.bin";
    {
        // Scoped so that this capture ends before the second one below begins.
        LogCapture log;
        // This constant is 7, the number the expected log text carries.
        EXPECT_EQ(Download(url, local), CURLE_COULDNT_CONNECT);
        EXPECT_EQ(
            log.Count("libcurl API curl_easy_perform result failed; Error code: 7 , Error Msg: ", google::GLOG_ERROR),
            1);
    }
    EXPECT_FALSE(fs::exists(local));

    CHttpDownload dl;
    // Starts from a value no failure would produce, so -1 proves the call wrote it.
    int64_t length = 123;
    LogCapture log;
    EXPECT_FALSE(dl.GetContentLength(url, length));
    EXPECT_EQ(length, -1);
    EXPECT_EQ(log.CountAtLeast(google::GLOG_ERROR), 2);
    EXPECT_EQ(log.Count("curl_easy_perform", google::GLOG_ERROR), 1);
    EXPECT_EQ(log.Count(url, google::GLOG_ERROR), 1);
    EXPECT_FALSE(dl.TestHost(url, 2));
    EXPECT_TRUE(dl.TestHost(s_server->Url("/"), 2));
}

TEST_F(HttpDownloadTest, UnopenableLocalFileMakesNoRequest) {
    const int before = Requests();
    EXPECT_EQ(Download("/file/10", m_dir / "no" / "such" / "dir" / "f.bin"), CURLE_WRITE_ERROR);
    EXPECT_EQ(Requests(), before);
}

TEST_F(HttpDownloadTest, ContentLength) {
    CHttpDownload dl;
    int64_t length = 0;
    EXPECT_TRUE(dl.GetContentLength(s_server->Url("/file/12345"), length));
    EXPECT_EQ(length, 12345);
    EXPECT_TRUE(dl.GetContentLength(s_server->Url("/redirect/77"), length));
    EXPECT_EQ(length, 77);
    // A missing length is still a successful query: true with -1, unlike the 404 below, which
    // gives false with -1.
    EXPECT_TRUE(dl.GetContentLength(s_server->Url("/nolength/10"), length));
    EXPECT_EQ(length, -1);
    length = 5;
    EXPECT_FALSE(dl.GetContentLength(s_server->Url("/status/404"), length));
    EXPECT_EQ(length, -1);
    EXPECT_FALSE(dl.GetContentLength(s_server->Url("/status/500"), length));
}

TEST_F(HttpDownloadTest, ParallelDownloads) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and join() comes before the reads, so no lock is
    // needed. The -1 can't pass for success.
    std::vector<int> results(4, -1);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            CHttpDownload dl;
            results[i] = dl.Download(s_server->Url("/file/" + std::to_string(1000 * (i + 1))),
                                     (m_dir / ("p" + std::to_string(i))).string(), nullptr, nullptr, nullptr, 0);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(ReadAll(m_dir / ("p" + std::to_string(i))), Payload(1000 * (i + 1)));
    }
}

TEST_F(HttpDownloadTest, PostJson) {
    std::string reply;
    // The three escaped bytes are one Chinese character in UTF-8, so the echo also shows that
    // non-ASCII text passes unchanged.
    const std::string body = "{\"name\":\"\xE4\xB8\xAD\",\"n\":1}";
    ASSERT_EQ(pbase::HttpPostJson(s_server->Url("/echo"), body, reply, 5), 0);
    // Headers come first, then the body.
    EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u);
    EXPECT_NE(reply.find("X-Got-Content-Type: application/json;charset=UTF-8"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - body.size()), body);

    std::string none;
    EXPECT_NE(pbase::HttpPostJson("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/echo", body, none, 2), 0);
}

}  // namespace

namespace {

TEST(HttpDownloadDeathTest, CallbacksRequireTheirRecord) {
    char byte = 0;
    // EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so
    // the abort doesn't end the test program.
    EXPECT_DEATH(WriteNotify(&byte, 1, 1, nullptr), "'downInfo' Must be non NULL");
    EXPECT_DEATH(ProgressNotify(nullptr, 1, 1, 0, 0), "'downInfo' Must be non NULL");
}

}  // namespace
