/*
 * Turns the first stop signal into one callback on a detached thread. The signals are blocked
 * before that thread starts, so it inherits the mask and they stay pending until sigwait takes
 * them.
 */
#include "platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace platform {

bool WatchStopSignals(std::function<void()> fnStop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigset_t old;
    const int nError = pthread_sigmask(SIG_BLOCK, &set, &old);
    if (nError != 0) {
        // pthread_sigmask returns its error instead of setting errno.
        errno = nError;
        return false;
    }
    try {
        std::thread([set, fnStop]() {
            int nSignal = 0;
            while (sigwait(&set, &nSignal) != 0) {}
            fnStop();
            // Whatever arrives while stopping stays blocked and pending.
            for (;;) sigwait(&set, &nSignal);
        }).detach();
    } catch (const std::system_error& e) {
        // Without a watcher, blocked signals would stay pending and the program could not be
        // stopped by them.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        errno = e.code().value();
        return false;
    }
    return true;
}

}  // namespace platform
