/*
 * Tells which process is behind the current thread's work, from thread-local state. A process set
 * by ScopedFuseCaller wins; otherwise a ScopedFuseCall must be open, and the first question within
 * it asks the library and keeps the answer. Both scopes save the values they replace and put them
 * back, so they nest.
 */
#include "vd/fuse/FuseCaller.h"

#include <fuse.h>

#include <atomic>

#include "platform/ThreadOwner.h"

namespace {
thread_local int32_t t_nCallerPid = 0;
// The thread serves a library call; its caller, once mapped (-1 until then).
thread_local bool t_bInCall = false;
thread_local int32_t t_nCallPid = -1;
// The library's context exists (a mount was set up): before, asking it would fail.
std::atomic<bool> g_bLibraryReady{false};
}  // namespace

int32_t GetFuseCallerPid() {
    if (t_nCallerPid != 0) {
        return t_nCallerPid;
    }
    if (!t_bInCall) {
        return 0;
    }
    // A result of 0 is kept as well, so a call without a caller asks the library only once.
    if (t_nCallPid < 0) {
        struct fuse_context* pContext = fuse_get_context();
        t_nCallPid = (pContext == nullptr || pContext->pid <= 0)
                         ? 0
                         : static_cast<int32_t>(platform::ProcessOfThread(pContext->pid));
    }
    return t_nCallPid;
}

bool HasFuseCaller() { return GetFuseCallerPid() != 0; }

void SetFuseContextReady() { g_bLibraryReady = true; }

bool FuseCallInterrupted() {
    if (!t_bInCall || !g_bLibraryReady.load()) return false;
    struct fuse_context* pContext = fuse_get_context();
    return pContext != nullptr && pContext->fuse != nullptr && fuse_interrupted() != 0;
}

ScopedFuseCall::ScopedFuseCall() : m_nPreviousPid(t_nCallPid), m_bPrevious(t_bInCall) {
    t_bInCall = true;
    // A nested call must map its own caller, not take over the outer one's.
    t_nCallPid = -1;
}

ScopedFuseCall::~ScopedFuseCall() {
    t_bInCall = m_bPrevious;
    t_nCallPid = m_nPreviousPid;
}

ScopedFuseCaller::ScopedFuseCaller(int32_t nPid) : m_nPrevious(t_nCallerPid) { t_nCallerPid = nPid; }

ScopedFuseCaller::~ScopedFuseCaller() { t_nCallerPid = m_nPrevious; }
