// TCP ports and network adapters.
//
// Contract: addresses are IPv4 values in network byte order (0 is 0.0.0.0). CanBindTcp
// binds and closes a socket, the way a server would, without SO_REUSEADDR. The owner of a
// port is the process holding the socket of the first entry, in table order (/proc/net/tcp,
// then /proc/net/tcp6), whose local port it is, found through the socket inodes of
// /proc/<pid>/fd; 0 when that process can't be read or the entry has none (a closing
// connection). The user of the other end of a connection on this machine is the owner of that
// end's socket, asked of the kernel for that one socket (sock_diag); the whole table of
// /proc/net/tcp{,6} is read only where the kernel can't be asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

bool CanBindTcp(uint32_t address, int port, int* err);
// True when sockets hold the port and every one of them is a connection that ended on this side
// a moment ago (TIME-WAIT, a minute at most): a server's bind would pass over them on Windows.
bool TcpPortOnlyInTimeWait(int port);
int TcpPortOwnerPid(int port);
// The local address of that first entry ("127.0.0.1", "0.0.0.0", "::1"); empty when none is held.
std::string TcpPortHolderAddress(int port);
// The uid of the process that holds the other end of our connected TCP socket `fd`, when that end
// is on this machine: the socket listed with our ends swapped. False (errno set) when the ends
// can't be read or no such socket is listed (the peer is elsewhere, or has closed already).
bool TcpPeerUid(int fd, uid_t* uid);
// The non-zero IPv4 addresses of the machine's interfaces. False when none; *err (when given) is the
// errno value of a list that could not be had, else 0.
bool LocalIpv4Addresses(std::vector<uint32_t>& out, int* err = nullptr);
// The name of the interface with that index; empty when there is none.
std::string AdapterName(int index);

}  // namespace platform
