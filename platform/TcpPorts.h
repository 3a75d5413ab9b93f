// TCP ports and network adapters.
//
// Contract: addresses are IPv4 values in network byte order (0 is 0.0.0.0). CanBindTcp
// binds and closes a socket, the way a server would, without SO_REUSEADDR. The owner of a
// port is found through /proc/net/tcp and /proc/net/tcp6 and the socket inodes of
// /proc/<pid>/fd; 0 when no readable process holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

bool CanBindTcp(uint32_t address, int port, int* err);
int TcpPortOwnerPid(int port);
// The non-zero IPv4 addresses of the machine's interfaces. False when none.
bool LocalIpv4Addresses(std::vector<uint32_t>& out);
// The name of the interface with that index; empty when there is none.
std::string AdapterName(int index);

}  // namespace platform
