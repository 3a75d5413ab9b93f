// The environment another process of this user was started with (/proc/<pid>/environ).
//
// Contract: only a process whose owner is this process's real user is read; the values are
// those of its start (what it set itself later is not seen).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace platform {

// False for another user's process or one that can't be read.
bool ProcessEnvironment(pid_t pid, std::map<std::string, std::string>* env);

}  // namespace platform
