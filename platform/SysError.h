// System error numbers and their texts.
//
// Contract: the "last error" of a thread is errno. ErrorText gives the C library's
// message for a code (strerror_r), or an empty text for a code the system does not
// know. SystemApiLine composes the one-line report of a failed system call that the
// whole code base logs.
#pragma once

#include <string>

namespace platform {

// The calling thread's last error (errno).
int LastError();

// Sets the calling thread's last error (errno), so callers can read it after a failure.
void SetLastError(int code);

// The system's message for an error number; empty when the number is unknown.
std::string ErrorText(int code);

// "System API <call> result failed; Error code: <code>,  Error msg: <text>"
std::string SystemApiLine(const std::string& call, int code);

}  // namespace platform
