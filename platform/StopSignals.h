// The request to stop a program from outside: SIGTERM (the service manager, `kill`), SIGINT
// (Ctrl-C) and SIGHUP (the terminal went away).
//
// Contract: WatchStopSignals blocks these signals in the calling thread, so call it before the
// program starts other threads (they inherit the mask), and runs fnStop once, on a thread of its
// own, when the first of them arrives. Later signals of the set are ignored. False (with errno)
// when the watch could not be set up; the default handling then stays.
#pragma once

#include <functional>

namespace platform {

bool WatchStopSignals(std::function<void()> fnStop);

}  // namespace platform
