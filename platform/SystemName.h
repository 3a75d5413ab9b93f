// The name of the running system, for logs (uname).
//
// Contract: "<system> <release>, <bits> bit", such as "Linux 6.1.0-18-amd64, 64 bit"; the bits are
// those of this build. Empty when the system can't be asked.
#pragma once

#include <string>

namespace platform {

std::string SystemName();

}  // namespace platform
