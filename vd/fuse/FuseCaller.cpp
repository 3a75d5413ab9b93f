#include "vd/fuse/FuseCaller.h"

#include <fuse.h>

#include <atomic>

#include "platform/ThreadOwner.h"

namespace {
thread_local int32_t t_nCallerPid = 0;
std::atomic<bool> g_bFuseContextReady{false};
}  // namespace

int32_t GetFuseCallerPid() {
    if (t_nCallerPid != 0) {
        return t_nCallerPid;
    }
    if (!g_bFuseContextReady) {
        return 0;
    }
    struct fuse_context* pContext = fuse_get_context();
    if (pContext == nullptr || pContext->pid <= 0) {
        return 0;
    }
    return static_cast<int32_t>(platform::ProcessOfThread(pContext->pid));
}

bool HasFuseCaller() { return GetFuseCallerPid() != 0; }

void SetFuseContextReady() { g_bFuseContextReady = true; }

ScopedFuseCaller::ScopedFuseCaller(int32_t nPid) : m_nPrevious(t_nCallerPid) { t_nCallerPid = nPid; }

ScopedFuseCaller::~ScopedFuseCaller() { t_nCallerPid = m_nPrevious; }
