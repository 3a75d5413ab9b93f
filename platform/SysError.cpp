#include "platform/SysError.h"

#include <cerrno>
#include <cstring>

namespace platform {

int LastError() { return errno; }

void SetLastError(int code) { errno = code; }

std::string ErrorText(int code) {
    // strerrorname_np knows exactly the codes the C library has a message for.
    if (code < 0 || ::strerrorname_np(code) == nullptr) return std::string();
    char buf[256];
    // GNU strerror_r: may return a static text instead of filling buf.
    const char* text = ::strerror_r(code, buf, sizeof(buf));
    return text ? std::string(text) : std::string();
}

std::string SystemApiLine(const std::string& call, int code) {
    return "System API " + call + " result failed; Error code: " + std::to_string(code) +
           ",  Error msg: " + ErrorText(code);
}

}  // namespace platform
