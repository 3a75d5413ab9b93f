// The process behind the current file-system call.
//
// Inside a handler of the file-system library the caller comes from the library's context,
// which names a thread: it is mapped to its process, once per call and only when asked. The
// context is read only on a thread that serves a library call (ScopedFuseCall); elsewhere there
// is none. Code that knows the caller from elsewhere (a release, whose context is empty, or a
// test) sets it for the current thread with ScopedFuseCaller, which takes precedence.
#pragma once

#include <cstdint>

// 0 when no caller is known.
int32_t GetFuseCallerPid();
// Whether a caller is known for the current thread.
bool HasFuseCaller();
// The library's context can be read: a mount has been set up.
void SetFuseContextReady();
// Whether the program behind the current library call was interrupted by a signal (the kernel's
// INTERRUPT of the call); false outside such a call.
bool FuseCallInterrupted();

// Marks the current thread as serving one call of the file-system library.
class ScopedFuseCall {
public:
    ScopedFuseCall();
    ~ScopedFuseCall();
    ScopedFuseCall(const ScopedFuseCall&) = delete;
    ScopedFuseCall& operator=(const ScopedFuseCall&) = delete;

private:
    int32_t m_nPreviousPid;
    bool m_bPrevious;
};

class ScopedFuseCaller {
public:
    explicit ScopedFuseCaller(int32_t nPid);
    ~ScopedFuseCaller();
    ScopedFuseCaller(const ScopedFuseCaller&) = delete;
    ScopedFuseCaller& operator=(const ScopedFuseCaller&) = delete;

private:
    int32_t m_nPrevious;
};
