#include "vd/fuse/FuseChannel.h"

#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <glog/logging.h>

namespace {

// The channel's own state: the INIT request whose reply is widened.
struct ChannelState {
    std::atomic<uint64_t> nInitUnique{0};
    std::atomic<bool> bInitSeen{false};
};

ChannelState* StateOf(struct fuse_chan* pChan) { return static_cast<ChannelState*>(fuse_chan_data(pChan)); }

// The library serves a request on the thread that read it, before that thread reads the next.
thread_local uint64_t t_nRequestNode = 0;
// Nodes the kernel has forgotten, as its requests to forget them were read.
std::atomic<uint64_t> g_nForgets{0};

// As the library's own channel reads: an interrupted request is read again, a mount gone ends
// the session.
int Receive(struct fuse_chan** ppChan, char* pBuf, size_t nSize) {
    struct fuse_chan* pChan = *ppChan;
    struct fuse_session* pSession = fuse_chan_session(pChan);
    for (;;) {
        const ssize_t nRead = ::read(fuse_chan_fd(pChan), pBuf, nSize);
        const int nError = errno;
        if (fuse_session_exited(pSession)) return 0;
        if (nRead < 0) {
            if (nError == ENOENT) continue;
            if (nError == ENODEV) {
                fuse_session_exit(pSession);
                return 0;
            }
            if (nError != EINTR && nError != EAGAIN) PLOG(ERROR) << "Reading the drive's requests";
            return -nError;
        }
        if (static_cast<size_t>(nRead) < sizeof(struct fuse_in_header)) {
            LOG(ERROR) << "Short request from the kernel: " << nRead << " bytes";
            return -EIO;
        }
        const auto* pHeader = reinterpret_cast<const struct fuse_in_header*>(pBuf);
        t_nRequestNode = pHeader->nodeid;
        if (pHeader->opcode == FUSE_FORGET) {
            ++g_nForgets;
        } else if (pHeader->opcode == FUSE_BATCH_FORGET &&
                   static_cast<size_t>(nRead) >= sizeof *pHeader + sizeof(struct fuse_batch_forget_in)) {
            g_nForgets += reinterpret_cast<const struct fuse_batch_forget_in*>(pBuf + sizeof *pHeader)->count;
        }
        // Only a kernel that knows the page count (protocol 7.28) is asked for it: an older one
        // may refuse a reply longer than its own.
        const auto* pInit = reinterpret_cast<const struct fuse_init_in*>(pBuf + sizeof *pHeader);
        if (pHeader->opcode == FUSE_INIT && static_cast<size_t>(nRead) >= sizeof *pHeader + 2 * sizeof(uint32_t) &&
            pInit->major == FUSE_KERNEL_VERSION && pInit->minor >= 28) {
            StateOf(pChan)->nInitUnique = pHeader->unique;
            StateOf(pChan)->bInitSeen = true;
        }
        return static_cast<int>(nRead);
    }
}

int Write(struct fuse_chan* pChan, const struct iovec* pIov, size_t nCount) {
    if (::writev(fuse_chan_fd(pChan), pIov, static_cast<int>(nCount)) >= 0) return 0;
    const int nError = errno;
    // ENOENT: the request was interrupted, nobody waits for the reply any more.
    if (!fuse_session_exited(fuse_chan_session(pChan)) && nError != ENOENT) PLOG(ERROR) << "Replying to the kernel";
    return -nError;
}

int Send(struct fuse_chan* pChan, const struct iovec pIov[], size_t nCount) {
    if (pIov == nullptr) return 0;
    ChannelState* pState = StateOf(pChan);
    if (nCount == 2 && pIov[0].iov_len == sizeof(struct fuse_out_header) && pState->bInitSeen.load()) {
        const auto* pHeader = static_cast<const struct fuse_out_header*>(pIov[0].iov_base);
        unsigned char aArg[kFuseInitReplyMax];
        size_t nArg = 0;
        if (pHeader->unique == pState->nInitUnique.load() && pHeader->error == 0 &&
            FuseInitReplyForLargeRequests(pIov[1].iov_base, pIov[1].iov_len, aArg, &nArg)) {
            pState->bInitSeen = false;
            struct fuse_out_header header = *pHeader;
            header.len = static_cast<uint32_t>(sizeof header + nArg);
            const struct iovec aIov[2] = {{&header, sizeof header}, {aArg, nArg}};
            return Write(pChan, aIov, 2);
        }
    }
    return Write(pChan, pIov, nCount);
}

void Destroy(struct fuse_chan* pChan) {
    const int nFd = fuse_chan_fd(pChan);
    if (nFd != -1) ::close(nFd);
    delete StateOf(pChan);
}

}  // namespace

uint64_t FuseRequestNode() { return t_nRequestNode; }

uint64_t FuseForgetsSoFar() { return g_nForgets.load(); }

bool FuseInitReplyForLargeRequests(const void* pArg, size_t nArgSize, void* pOut, size_t* pOutSize) {
    // The library answers with the reply of protocol 7.22 (24 bytes); the page count follows it.
    if (nArgSize != FUSE_COMPAT_22_INIT_OUT_SIZE) return false;
    struct fuse_init_out reply;
    std::memset(&reply, 0, sizeof reply);
    std::memcpy(&reply, pArg, nArgSize);
    if (reply.max_write < kFuseLargeRequest) return false;
    reply.flags |= FUSE_MAX_PAGES;
    reply.max_pages = static_cast<uint16_t>(kFuseLargeRequest / 4096);
    const size_t nSize = offsetof(struct fuse_init_out, map_alignment) + sizeof reply.map_alignment;
    static_assert(offsetof(struct fuse_init_out, map_alignment) + sizeof(uint16_t) <= kFuseInitReplyMax, "reply");
    std::memcpy(pOut, &reply, nSize);
    *pOutSize = nSize;
    return true;
}

struct fuse_chan* FuseLargeRequestChannel(struct fuse_chan* pKernel) {
    // The mount stays one open file: the new channel holds a second descriptor of it, the
    // library's channel is ended with its own.
    const int nFd = ::dup(fuse_chan_fd(pKernel));
    if (nFd < 0) {
        PLOG(ERROR) << "dup of the drive's device";
        return nullptr;
    }
    struct fuse_chan_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.receive = &Receive;
    ops.send = &Send;
    ops.destroy = &Destroy;
    // The request's headers come before its data.
    auto* pState = new ChannelState;
    struct fuse_chan* pChan = fuse_chan_new(&ops, nFd, kFuseLargeRequest + 4096, pState);
    if (pChan == nullptr) {
        ::close(nFd);
        delete pState;
        return nullptr;
    }
    fuse_chan_destroy(pKernel);
    return pChan;
}
