#pragma once
// A benchmark stopped by SIGINT, SIGTERM or SIGHUP: fnStop(signal) runs on a thread of its own (a
// signal handler may do next to nothing safely) and ends the process. Set once per process.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

namespace benchstop {

inline int& SignalPipe() {
    static int fd = -1;
    return fd;
}

inline void OnSignal(int nSig) {
    const unsigned char c = static_cast<unsigned char>(nSig);
    const int nErrno = errno;
    (void)!write(SignalPipe(), &c, 1);
    errno = nErrno;
}

inline void Catch(std::function<void(int)> fnStop) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    SignalPipe() = fds[1];
    std::thread([fd = fds[0], fnStop] {
        unsigned char c = 0;
        while (read(fd, &c, 1) < 0 && errno == EINTR) {}
        fnStop(c);
    }).detach();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int nSig : {SIGINT, SIGTERM, SIGHUP}) sigaction(nSig, &sa, nullptr);
}

}  // namespace benchstop
