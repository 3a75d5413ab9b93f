#include "platform/TcpPorts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// Socket inodes of the entries of /proc/net/tcp{,6} whose local port is `port`, in table order
// (0 for an entry without a socket).
void PortInodes(const char* table, int port, std::vector<unsigned long>& inodes) {
    ForEachTcpEntry(table, [&](const TcpEntry& e) {
        if (e.localPort == port) inodes.push_back(e.inode);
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
    // The first entry names the owner.
    if (entries.empty() || entries.front() == 0) return 0;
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
