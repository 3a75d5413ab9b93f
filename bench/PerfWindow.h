// Switches perf on around one part of a benchmark, so that a profile holds that part only.
//
//   mkfifo ctl ack
//   export VELTO_BENCH_PERF_CTL=ctl VELTO_BENCH_PERF_ACK=ack VELTO_BENCH_PERF_ROW=<part of a name>
//   perf record -D -1 --control fifo:ctl,ack -g -- <benchmark> ...
//
// A PerfWindow whose name contains VELTO_BENCH_PERF_ROW enables the events while it lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

class PerfWindow {
public:
    explicit PerfWindow(const char* szName) {
        const char* szWanted = std::getenv("VELTO_BENCH_PERF_ROW");
        const char* szCtl = std::getenv("VELTO_BENCH_PERF_CTL");
        if (szWanted == nullptr || szCtl == nullptr || std::strstr(szName, szWanted) == nullptr) return;
        m_bOn = Send(szCtl, "enable\n");
    }
    ~PerfWindow() {
        if (m_bOn) Send(std::getenv("VELTO_BENCH_PERF_CTL"), "disable\n");
    }
    PerfWindow(const PerfWindow&) = delete;
    PerfWindow& operator=(const PerfWindow&) = delete;

private:
    static bool Send(const char* szCtl, const char* szCommand) {
        int fd = open(szCtl, O_WRONLY);
        if (fd < 0) return false;
        bool bOk = write(fd, szCommand, std::strlen(szCommand)) == static_cast<ssize_t>(std::strlen(szCommand));
        close(fd);
        // perf answers "ack" once the events are switched.
        if (const char* szAck = std::getenv("VELTO_BENCH_PERF_ACK")) {
            int ack = open(szAck, O_RDONLY);
            char buf[8];
            if (ack >= 0) {
                (void)!read(ack, buf, sizeof buf);
                close(ack);
            }
        }
        return bOk;
    }
    bool m_bOn = false;
};
