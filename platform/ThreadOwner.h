// The process a thread belongs to (the file-system library names callers by thread id).
//
// Contract: the thread group id from /proc/<tid>/status ("Tgid:"); the thread id itself when
// that can't be read (the thread is gone, or /proc is not there). 0 stays 0.
#pragma once

#include <sys/types.h>

namespace platform {

pid_t ProcessOfThread(pid_t tid);

}  // namespace platform
