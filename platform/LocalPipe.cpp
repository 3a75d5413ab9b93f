#include "platform/LocalPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/Folders.h"
#include "platform/UserPrompt.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

bool IsValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool MakeAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Connects a socket of the given type to the path without waiting: 0 or an errno value.
int ConnectNow(int type, const std::string& path, int* fdOut) {
    sockaddr_un addr;
    socklen_t len;
    if (!MakeAddress(path, &addr, &len)) return errno;
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) err = errno;
    if (err != 0 || fdOut == nullptr) {
        ::close(fd);
    } else {
        *fdOut = fd;
    }
    return err;
}

// A socket file that nobody serves any more (its owner died) may be replaced; anything else may not.
bool IsStaleSocket(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
    int err = ConnectNow(SOCK_STREAM, path, nullptr);
    if (err == EPROTOTYPE) err = ConnectNow(SOCK_DGRAM, path, nullptr);
    return err == ECONNREFUSED;
}

// Binds a new socket of the type to the path with mode 0600. Returns the socket, or -1 (errno set).
int BindEndpoint(int type, const std::string& path, ino_t* inode, bool passCred = false) {
    sockaddr_un addr;
    socklen_t len;
    if (!MakeAddress(path, &addr, &len)) return -1;
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before the bind: a datagram that arrives while the option is off carries no credentials, and
    // a sender may send the moment the name exists.
    int on = 1;
    if (passCred && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    if (rc != 0 && errno == EADDRINUSE) {
        if (IsStaleSocket(path)) {
            ::unlink(path.c_str());
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
        } else {
            errno = EADDRINUSE;  // the probe's own errno says nothing to the caller
        }
    }
    struct stat st;
    // Nobody can connect before listen() (stream) or reach the 0700 runtime folder, so chmod after bind is safe.
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (rc == 0) ::unlink(path.c_str());
        ::close(fd);
        errno = err;
        return -1;
    }
    *inode = st.st_ino;
    return fd;
}

// Removes the socket file only while it is still the one we bound.
void UnlinkIfOurs(const std::string& path, ino_t inode) {
    struct stat st;
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for `events`, the wake descriptor fires or the deadline passes.
// 0 when ready, ETIMEDOUT, ECANCELED (woken) or an errno value.
int WaitReady(int fd, short events, int wakeFd, bool limited, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, limited ? RemainingMs(deadline) : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ETIMEDOUT;
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return ECANCELED;
        return 0;
    }
}

// Reads to the end of the stream, keeping at most `max` + 1 bytes. 0 or an errno value.
int ReadToEnd(int fd, size_t max, int wakeFd, int timeoutMs, std::string* out) {
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    char buf[16384];
    for (;;) {
        int err = WaitReady(fd, POLLIN, wakeFd, limited, deadline);
        if (err != 0) return err;
        size_t want = sizeof(buf);
        if (max - out->size() < want) want = max - out->size() + 1;  // one byte past the cap tells "too long"
        ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        if (n == 0) return 0;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > max) return 0;
    }
}

int WriteAll(int fd, const std::string& data, int wakeFd, int timeoutMs) {
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    size_t done = 0;
    while (done < data.size()) {
        int err = WaitReady(fd, POLLOUT, wakeFd, limited, deadline);
        if (err != 0) return err;
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

std::string LocalEndpointPath(const std::string& name) {
    if (!IsValidName(name)) {
        errno = EINVAL;
        return std::string();
    }
    std::string dir = RuntimeDir();
    return dir.empty() ? std::string() : dir + "/" + name;
}

// ---- stream server ----

LocalPipeServer::LocalPipeServer(std::string name, Handler handler)
    : LocalPipeServer(std::move(name), std::move(handler), Options()) {}

LocalPipeServer::LocalPipeServer(std::string name, Handler handler, Options options)
    : m_name(std::move(name)), m_handler(std::move(handler)), m_options(options) {}

LocalPipeServer::~LocalPipeServer() { Stop(); }

bool LocalPipeServer::Start() {
    if (m_listenFd >= 0) return true;
    m_path = LocalEndpointPath(m_name);
    if (m_path.empty()) return false;
    int fd = BindEndpoint(SOCK_STREAM, m_path, &m_inode);
    if (fd < 0) return false;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0 || ::listen(fd, m_options.backlog < 0 ? 0 : m_options.backlog) != 0) {
        int err = errno;
        if (wake >= 0) ::close(wake);
        ::close(fd);
        UnlinkIfOurs(m_path, m_inode);
        errno = err;
        return false;
    }
    m_listenFd = fd;
    m_wakeFd = wake;
    m_stop = false;
    m_thread = std::thread(&LocalPipeServer::Serve, this);
    return true;
}

void LocalPipeServer::Stop() {
    if (m_listenFd < 0) return;
    m_stop = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFd);
    m_listenFd = -1;
    m_wakeFd = -1;
    UnlinkIfOurs(m_path, m_inode);
}

void LocalPipeServer::Serve() {
    while (!m_stop) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A client that gave up while it waited in the backlog is no failure of ours.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) Report(Step::kConnect, errno);
            continue;
        }
        ServeConnection(fd);
        // The peer may have left already: then there is nothing to end.
        if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) Report(Step::kDisconnect, errno);
        if (::close(fd) != 0) Report(Step::kClose, errno);
    }
}

void LocalPipeServer::Report(Step step, int err, const std::string& reply) {
    if (!m_options.onFailure) return;
    try {
        m_options.onFailure(step, err, reply);
    } catch (...) {
    }
}

void LocalPipeServer::ServeConnection(int fd) {
    // One client at a time: a handler never waits for a person's answer.
    UserPrompt::NoWaitScope noWait;
    ucred peer;
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        Report(Step::kConnect, errno);
        return;
    }
    if (peer.uid != ::geteuid()) {
        Report(Step::kConnect, EACCES);
        return;
    }
    const int timeout = m_options.ioTimeoutMs > 0 ? m_options.ioTimeoutMs : -1;
    std::string request;
    const int err = ReadToEnd(fd, m_options.maxRequest, m_wakeFd, timeout, &request);
    if (err != 0) {
        if (err != ECANCELED) Report(Step::kRead, err);  // ECANCELED: the server is stopping
        return;
    }
    // A client that leaves without a byte (or with too many) gets nothing, and the handler never hears of it.
    if (request.empty() || request.size() > m_options.maxRequest) {
        Report(Step::kRead, request.empty() ? ENODATA : EMSGSIZE);
        return;
    }
    std::string reply;
    bool answer = false;
    try {
        answer = m_handler(request, &reply);
    } catch (...) {
        answer = false;
    }
    if (answer && !reply.empty()) {
        const int werr = WriteAll(fd, reply, m_wakeFd, timeout);
        if (werr != 0 && werr != ECANCELED) Report(Step::kWrite, werr, reply);
    }
}

// ---- stream client ----

LocalPipeConnection::~LocalPipeConnection() { Close(); }

int LocalPipeConnection::Connect(const std::string& name) {
    Close();
    std::string path = LocalEndpointPath(name);
    if (path.empty()) return errno;
    int fd = -1;
    int err = ConnectNow(SOCK_STREAM, path, &fd);
    if (err == ECONNREFUSED || err == ENOTDIR) err = ENOENT;  // a socket file nobody serves
    if (err != 0) return err;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        err = errno;
        ::close(fd);
        return err;
    }
    m_fd = fd;
    return 0;
}

int LocalPipeConnection::Send(const std::string& request) {
    if (m_fd < 0) return EBADF;
    int err = WriteAll(m_fd, request, -1, -1);
    if (err != 0) return err;
    return ::shutdown(m_fd, SHUT_WR) == 0 ? 0 : errno;
}

int LocalPipeConnection::Receive(size_t maxReply, std::string* reply, int timeoutMs) {
    reply->clear();
    if (m_fd < 0) return EBADF;
    int err = ReadToEnd(m_fd, maxReply, -1, timeoutMs, reply);
    if (err == ECONNRESET && reply->empty()) err = EPIPE;
    if (err != 0) return err;
    if (reply->size() > maxReply) {
        reply->resize(maxReply);
        return EMSGSIZE;
    }
    return reply->empty() ? EPIPE : 0;
}

void LocalPipeConnection::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// ---- datagrams ----

LocalDatagramReceiver::LocalDatagramReceiver(std::string name) : m_name(std::move(name)) {}

LocalDatagramReceiver::~LocalDatagramReceiver() { Close(); }

bool LocalDatagramReceiver::Open() {
    if (m_fd >= 0) return true;
    m_path = LocalEndpointPath(m_name);
    if (m_path.empty()) return false;
    int fd = BindEndpoint(SOCK_DGRAM, m_path, &m_inode, true);
    if (fd < 0) return false;
    m_fd = fd;
    return true;
}

int LocalDatagramReceiver::Receive(size_t maxSize, std::string* out, int timeoutMs) {
    out->clear();
    if (m_fd < 0) return EBADF;
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    std::vector<char> buf(maxSize > 0 ? maxSize : 1);
    for (;;) {
        int err = WaitReady(m_fd, POLLIN, -1, limited, deadline);
        if (err != 0) return err;
        iovec iov = {buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // MSG_TRUNC makes recvmsg give the datagram's whole length, so a long one is seen and dropped.
        ssize_t n = ::recvmsg(m_fd, &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        bool sameUser = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                sameUser = cred.uid == ::geteuid();
            }
        }
        if (static_cast<size_t>(n) > maxSize || (msg.msg_flags & MSG_TRUNC) || !sameUser) {
            ++m_dropped;
            continue;
        }
        out->assign(buf.data(), static_cast<size_t>(n));
        return 0;
    }
}

void LocalDatagramReceiver::Close() {
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
    UnlinkIfOurs(m_path, m_inode);
}

int SendLocalDatagram(const std::string& name, const std::string& bytes) {
    std::string path = LocalEndpointPath(name);
    if (path.empty()) return errno;
    sockaddr_un addr;
    socklen_t len;
    if (!MakeAddress(path, &addr, &len)) return errno;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int err = 0;
    if (::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) <
        0) {
        err = errno;
    }
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOTDIR) err = ENOENT;
    return err;
}

}  // namespace platform
