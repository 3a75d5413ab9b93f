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

// Socket inodes of the entries of /proc/net/tcp{,6} whose local port is `port`, in table order
// (0 for an entry without a socket).
void PortInodes(const char* table, int port, std::vector<unsigned long>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) {
            continue;
        }
        size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        inodes.push_back(std::strtoul(inode.c_str(), nullptr, 10));
    }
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
