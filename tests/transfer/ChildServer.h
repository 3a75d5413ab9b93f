// A server program run as a child for one test suite or benchmark: it prints its port alone on
// the first line of stdout and ends when its stdin closes (so it dies with us), or at Stop.
// No GoogleTest here: the benchmarks use it too.
//
//   ChildServer s3 = ChildServer::S3rver(dataDir, {"velto-blocks"});   // tests/s3/run_s3rver.js
//   ChildServer peer = ChildServer::Peer();                            // tests/peer/server.py
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/Wait.h"

namespace transfertest {

class ChildServer {
public:
    explicit ChildServer(const std::vector<std::string>& argv) { Start(argv); }
    ~ChildServer() { Stop(); }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    ChildServer(ChildServer&& o) noexcept = default;

    int Port() const { return m_server.Port(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

    // s3rver on 127.0.0.1 with the given buckets, its files in dir.
    static ChildServer S3rver(const std::string& dir, const std::vector<std::string>& buckets) {
        const char* node = getenv("VELTO_NODE");
        std::vector<std::string> argv = {node && *node ? node : "node", SourceDir() + "/tests/s3/run_s3rver.js", dir};
        argv.insert(argv.end(), buckets.begin(), buckets.end());
        return ChildServer(argv);
    }
    // The test peer (tests/peer/server.py).
    static ChildServer Peer() {
        const char* py = getenv("VELTO_PYTHON");
        return ChildServer(
            {py && *py ? py : "python3", SourceDir() + "/tests/peer/server.py", "--port", "0", "--exit-on-stdin-eof"});
    }

    static std::string SourceDir() {
#ifdef VELTO_SOURCE_DIR
        return VELTO_SOURCE_DIR;
#else
        const char* d = getenv("VELTO_SOURCE_DIR");
        if (!d || !*d) throw std::runtime_error("VELTO_SOURCE_DIR is not set");
        return d;
#endif
    }

    void Stop() { m_server.Stop(); }

private:
    void Start(const std::vector<std::string>& args) {
        if (!m_server.Start(args, testwait::kPatienceSeconds)) throw std::runtime_error("cannot start " + args[0]);
        if (m_server.Port() <= 0) {
            Stop();
            throw std::runtime_error(args[1] +
                                     " did not report its port (for s3rver: run `make test`, which "
                                     "installs it with npm ci in tests/s3)");
        }
    }

    testchild::PortServer m_server;
};

}  // namespace transfertest
