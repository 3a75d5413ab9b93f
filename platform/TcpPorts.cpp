#include "platform/TcpPorts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace platform {
namespace {

// One socket of /proc/net/tcp{,6}: its two ends (16-byte addresses, an IPv4 one mapped into
// IPv6), its owner and its inode.
struct TcpEntry {
    unsigned char local[16];
    int localPort = 0;
    unsigned char remote[16];
    int remotePort = 0;
    unsigned long uid = 0;
    unsigned long inode = 0;
    int state = 0;  // the kernel's TCP state: 6 is TIME-WAIT, 10 listening
};

void MapIpv4(uint32_t networkOrder, unsigned char addr[16]) {
    std::memset(addr, 0, 10);
    addr[10] = addr[11] = 0xff;
    std::memcpy(addr + 12, &networkOrder, 4);
}

// "0100007F:1F90" or 32 hex digits and a port. The table prints each 32-bit word of the address
// as the number it is in memory, so copying the number back gives the address's bytes.
bool ParseEnd(const std::string& text, unsigned char addr[16], int* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string hex = text.substr(0, colon);
    *port = static_cast<int>(std::strtol(text.c_str() + colon + 1, nullptr, 16));
    if (hex.size() == 8) {
        MapIpv4(static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)), addr);
        return true;
    }
    if (hex.size() != 32) return false;
    for (int i = 0; i < 4; ++i) {
        const uint32_t word = static_cast<uint32_t>(std::strtoul(hex.substr(8 * i, 8).c_str(), nullptr, 16));
        std::memcpy(addr + 4 * i, &word, 4);
    }
    return true;
}

// Calls fn for every socket the table lists.
template <typename Fn>
void ForEachTcpEntry(const char* table, Fn fn) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) {
            continue;
        }
        TcpEntry e;
        if (!ParseEnd(local, e.local, &e.localPort) || !ParseEnd(remote, e.remote, &e.remotePort)) continue;
        e.uid = std::strtoul(uid.c_str(), nullptr, 10);
        e.inode = std::strtoul(inode.c_str(), nullptr, 10);
        e.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
        fn(e);
    }
}

// Socket inodes of the entries of /proc/net/tcp{,6} whose local port is `port`, in table order.
// An entry without an inode is a connection its owner already closed (TIME-WAIT and the like):
// the same local port may be in use again beside it, so it names no owner and is left out.
void PortInodes(const char* table, int port, std::vector<unsigned long>& inodes) {
    ForEachTcpEntry(table, [&](const TcpEntry& e) {
        if (e.localPort == port && e.inode != 0) inodes.push_back(e.inode);
    });
}

// The address and port of a socket end as the table writes them.
bool EndOf(const struct sockaddr_storage& sa, unsigned char addr[16], int* port) {
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&sa);
        MapIpv4(in->sin_addr.s_addr, addr);
        *port = ntohs(in->sin_port);
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&sa);
        std::memcpy(addr, &in6->sin6_addr, 16);
        *port = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

// Asks the kernel for the one TCP socket whose local end is (peer) and remote end is (self), as
// `ss` does: a lookup in the kernel's hash of connections, however many sockets the machine holds.
// 1 found (*uid set), 0 no such socket, -1 the kernel can't be asked (errno set).
int SockDiagUid(const struct sockaddr_storage& self, const struct sockaddr_storage& peer, uid_t* uid) {
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
    } msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (self.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const struct sockaddr_in*>(&self);
        const auto* p = reinterpret_cast<const struct sockaddr_in*>(&peer);
        msg.req.sdiag_family = AF_INET;
        msg.req.id.idiag_sport = p->sin_port;
        msg.req.id.idiag_dport = s->sin_port;
        std::memcpy(msg.req.id.idiag_src, &p->sin_addr, 4);
        std::memcpy(msg.req.id.idiag_dst, &s->sin_addr, 4);
    } else if (self.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const struct sockaddr_in6*>(&self);
        const auto* p = reinterpret_cast<const struct sockaddr_in6*>(&peer);
        msg.req.sdiag_family = AF_INET6;
        msg.req.id.idiag_sport = p->sin6_port;
        msg.req.id.idiag_dport = s->sin6_port;
        std::memcpy(msg.req.id.idiag_src, &p->sin6_addr, 16);
        std::memcpy(msg.req.id.idiag_dst, &s->sin6_addr, 16);
    } else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -1;
    // The kernel answers at once; a bound wait keeps a caller from hanging on anything else.
    struct timeval tv = {1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &msg, sizeof(msg), 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        const int e = errno;
        ::close(nl);
        errno = e;
        return -1;
    }
    alignas(struct nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(nl, buf, sizeof(buf), 0);
    const int e = errno;
    ::close(nl);
    if (n < 0) {
        errno = e;
        return -1;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h));
            if (err->error == -ENOENT) return 0;
            errno = err->error < 0 ? -err->error : EPROTO;
            return -1;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
            const auto* d = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
            // A socket whose owner closed it has no inode: nobody holds that end any more.
            if (d->idiag_inode == 0) return 0;
            *uid = static_cast<uid_t>(d->idiag_uid);
            return 1;
        }
    }
    errno = EPROTO;
    return -1;
}

// The same from the whole table in /proc/net/tcp{,6}: only where the kernel can't be asked.
bool TableUid(const struct sockaddr_storage& self, const struct sockaddr_storage& peer, uid_t* uid) {
    unsigned char selfAddr[16], peerAddr[16];
    int selfPort = 0, peerPort = 0;
    if (!EndOf(self, selfAddr, &selfPort) || !EndOf(peer, peerAddr, &peerPort)) {
        errno = EAFNOSUPPORT;
        return false;
    }
    bool found = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        ForEachTcpEntry(table, [&](const TcpEntry& e) {
            // The peer's socket: its local end is our remote one and the other way round. A socket
            // without an inode is one the kernel keeps after its owner closed it.
            if (found || e.inode == 0 || e.localPort != peerPort || e.remotePort != selfPort ||
                std::memcmp(e.local, peerAddr, 16) != 0 || std::memcmp(e.remote, selfAddr, 16) != 0) {
                return;
            }
            *uid = static_cast<uid_t>(e.uid);
            found = true;
        });
        if (found) return true;
    }
    errno = ENOENT;
    return false;
}

}  // namespace

bool CanBindTcp(uint32_t address, int port, int* err) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err) *err = errno;
        return false;
    }
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0;
    const int saved = errno;
    ::close(fd);
    if (err) *err = ok ? 0 : saved;
    return ok;
}

std::string TcpPortHolderAddress(int port) {
    std::string text;
    auto take = [&](const TcpEntry& e) {
        if (!text.empty() || e.localPort != port || e.inode == 0) return;
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        char buf[INET6_ADDRSTRLEN] = "";
        if (std::memcmp(e.local, kMapped, sizeof kMapped) == 0) {
            ::inet_ntop(AF_INET, e.local + 12, buf, sizeof buf);
        } else {
            ::inet_ntop(AF_INET6, e.local, buf, sizeof buf);
        }
        text = buf;
    };
    ForEachTcpEntry("/proc/net/tcp", take);
    ForEachTcpEntry("/proc/net/tcp6", take);
    return text;
}

bool TcpPortOnlyInTimeWait(int port) {
    constexpr int kTimeWait = 6;
    int waiting = 0;
    bool other = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        ForEachTcpEntry(table, [&](const TcpEntry& e) {
            if (e.localPort != port) return;
            if (e.state == kTimeWait) {
                ++waiting;
            } else {
                other = true;
            }
        });
    }
    return waiting > 0 && !other;
}

int TcpPortOwnerPid(int port) {
    std::vector<unsigned long> entries;
    PortInodes("/proc/net/tcp", port, entries);
    PortInodes("/proc/net/tcp6", port, entries);
    // The first entry held by a socket names the owner.
    if (entries.empty()) return 0;
    const std::set<unsigned long> inodes = {entries.front()};
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    int owner = 0;
    while (owner == 0) {
        struct dirent* e = ::readdir(proc);
        if (e == nullptr) break;
        const char* n = e->d_name;
        if (n[0] < '1' || n[0] > '9' || std::strspn(n, "0123456789") != std::strlen(n)) continue;
        const std::string fdDir = std::string("/proc/") + n + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (struct dirent* fe = ::readdir(fds)) {
            if (fe->d_name[0] == '.') continue;
            char target[64];
            const std::string link = fdDir + "/" + fe->d_name;
            ssize_t len = ::readlink(link.c_str(), target, sizeof(target) - 1);
            if (len <= 0) continue;
            target[len] = '\0';
            unsigned long ino = 0;
            if (std::sscanf(target, "socket:[%lu]", &ino) == 1 && inodes.count(ino)) {
                owner = std::atoi(n);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owner;
}

bool TcpPeerUid(int fd, uid_t* uid) {
    struct sockaddr_storage self, peer;
    socklen_t selfLen = sizeof(self), peerLen = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&self), &selfLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLen) != 0) {
        return false;
    }
    if (self.ss_family != peer.ss_family) {
        errno = EAFNOSUPPORT;
        return false;
    }
    const int asked = SockDiagUid(self, peer, uid);
    if (asked == 1) return true;
    if (asked == 0) {
        errno = ENOENT;
        return false;
    }
    return TableUid(self, peer, uid);
}

bool LocalIpv4Addresses(std::vector<uint32_t>& out, int* err) {
    if (err != nullptr) *err = 0;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        if (err != nullptr) *err = errno;
        return false;
    }
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t addr = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        if (addr != 0) out.push_back(addr);
    }
    ::freeifaddrs(list);
    return !out.empty();
}

std::string AdapterName(int index) {
    if (index <= 0) return std::string();
    char name[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return std::string();
    return name;
}

}  // namespace platform
