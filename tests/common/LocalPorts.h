#pragma once
// TCP ports of this machine for tests, always chosen by the system: one this process holds for as
// long as the object lives, and one that nothing listens on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

// A TCP socket bound to the address (127.0.0.1 unless given) on a port the system picks, and
// listening unless asked not to. A socket that can't be had fails the test. Programs the test starts
// don't inherit it: a child holding it too would be a second owner of the port.
class HeldPort {
public:
    explicit HeldPort(uint32_t address = htonl(INADDR_LOOPBACK), bool listen = true) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = address;
        m_bOk = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
                (!listen || ::listen(m_fd, 4) == 0);
        EXPECT_TRUE(m_bOk) << "cannot hold a port";
        socklen_t len = sizeof(sa);
        if (m_fd >= 0 && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) m_port = ntohs(sa.sin_port);
    }
    ~HeldPort() { Close(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    bool ok() const { return m_bOk; }
    int fd() const { return m_fd; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_bOk = false;
};

// A port that nothing listens on at the address (127.0.0.1 unless given): it was bound a moment
// ago, then let go.
inline int ClosedPort(uint32_t address = htonl(INADDR_LOOPBACK)) {
    HeldPort held(address, false);
    return held.port();
}

// A port of 0.0.0.0 that nothing listens on but that a connection closed from its side a moment
// ago holds in TIME-WAIT (for a minute): a plain bind of it fails, one with SO_REUSEADDR does not.
// 0 when that state could not be made.
inline int TimeWaitPort() {
    HeldPort listener(htonl(INADDR_ANY));
    if (!listener.ok()) return 0;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(listener.port()));
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        if (client >= 0) ::close(client);
        return 0;
    }
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    // The side that closes first keeps the connection in TIME-WAIT: here the listening port's.
    if (accepted >= 0) ::close(accepted);
    char c;
    (void)::read(client, &c, 1);  // the peer's FIN
    ::close(client);
    listener.Close();
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool held = ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 && errno == EADDRINUSE;
    ::close(probe);
    return accepted >= 0 && held ? listener.port() : 0;
}
