// The process behind the current file-system call.
//
// Inside a handler of the file-system library the caller comes from the library's context,
// which names a thread: it is mapped to its process. The library's context may only be read
// once the library has been set up in this process (SetFuseContextReady). Code that knows the
// caller from elsewhere (a release, whose context is empty, or a test) sets it for the
// current thread with ScopedFuseCaller, which takes precedence.
#pragma once

#include <cstdint>

// 0 when no caller is known.
int32_t GetFuseCallerPid();
// Whether a caller is known for the current thread.
bool HasFuseCaller();
// Called once the file-system library's context exists in this process.
void SetFuseContextReady();

class ScopedFuseCaller {
public:
    explicit ScopedFuseCaller(int32_t nPid);
    ~ScopedFuseCaller();
    ScopedFuseCaller(const ScopedFuseCaller&) = delete;
    ScopedFuseCaller& operator=(const ScopedFuseCaller&) = delete;

private:
    int32_t m_nPrevious;
};
