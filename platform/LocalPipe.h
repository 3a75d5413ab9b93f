// Local pipes between processes of one user: request/reply streams and one-way datagrams.
//
// Contract:
// - An endpoint is a plain file name (no "/", not "." or "..") standing for the AF_UNIX socket
//   <runtime dir>/<name>, created with mode 0600. Only one live endpoint holds a name; a socket file
//   left behind by a dead one is replaced.
// - Stream (LocalPipeServer, LocalPipeConnection): one request and one reply per connection. The
//   client writes its whole request and half-closes (shutdown SHUT_WR); the server reads to the end
//   of the stream, hands the bytes to its handler, writes the handler's reply and closes. A handler
//   may send no reply: the connection is then closed without a byte. The server serves one
//   connection at a time on its own thread; clients wait in the listen backlog, and a client that
//   finds the backlog full is told "busy" (EAGAIN) instead of waiting.
// - The server closes without a reply, and without calling the handler, a connection whose peer has
//   another uid (SO_PEERCRED), whose request is empty or exceeds the size cap, or that stalls past
//   the I/O time-out. Each such connection, and a reply that can't be written or a connection that
//   can't be ended, is told to the server's failure report (if any) with the step and an errno value:
//   kConnect (EACCES for a peer of another uid), kRead (ENODATA empty, EMSGSIZE over the cap,
//   ETIMEDOUT stalled), kWrite, kDisconnect (shutdown) or kClose.
// - Datagram (LocalDatagramReceiver, SendLocalDatagram): one message per datagram. A datagram over
//   the receiver's size cap, or from a process of another uid, is taken out of the queue and dropped,
//   never read again.
// - Failures are errno values: ENOENT no endpoint (no socket file, or nobody serves it), EAGAIN
//   busy, EADDRINUSE the name is served by a live endpoint, EMSGSIZE a reply over the client's cap,
//   EPIPE the server closed without a reply, ETIMEDOUT a wait ran out, EINVAL a bad name.
//
// A server:   LocalPipeServer server("name", [](const std::string& req, std::string* reply) {
//                 *reply = Answer(req);
//                 return true;  // false: close without a reply
//             });
//             server.Start();  // ... server.Stop() (never from inside the handler)
// A client:   LocalPipeConnection c;
//             c.Connect("name");  // ENOENT: nobody serves it; EAGAIN: busy, try again later
//             c.Send(request);
//             c.Receive(maxReply, &reply);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace platform {

// <runtime dir>/<name>; empty (errno set) for a bad name or when the runtime folder can't be had.
std::string LocalEndpointPath(const std::string& name);

class LocalPipeServer {
public:
    // Called on the server's thread for each request. True sends *reply (an empty reply is no reply);
    // false closes without a reply. An exception thrown by the handler counts as false. While it runs,
    // further clients wait in the backlog.
    using Handler = std::function<bool(const std::string& request, std::string* reply)>;

    enum class Step { kConnect, kRead, kWrite, kDisconnect, kClose };
    // Called on the server's thread; `reply` is the reply that could not be written (kWrite), else empty.
    using FailureReport = std::function<void(Step step, int err, const std::string& reply)>;

    struct Options {
        size_t maxRequest = 0x40000;  // a longer request gets no reply
        int backlog = 8;              // connections waiting beyond this one are "busy"
        int ioTimeoutMs = 10000;      // per read or write of a connection; 0 waits without limit
        FailureReport onFailure;      // may be empty
    };

    LocalPipeServer(std::string name, Handler handler);
    LocalPipeServer(std::string name, Handler handler, Options options);
    ~LocalPipeServer();
    LocalPipeServer(const LocalPipeServer&) = delete;
    LocalPipeServer& operator=(const LocalPipeServer&) = delete;

    // Binds the name and starts serving. False (errno set) when the name can't be had.
    bool Start();
    // Stops accepting, waits for the connection in hand and removes the socket file.
    void Stop();
    bool Running() const { return m_listenFd >= 0; }
    const std::string& Path() const { return m_path; }

private:
    void Serve();
    void ServeConnection(int fd);
    void Report(Step step, int err, const std::string& reply = std::string());

    std::string m_name;
    Handler m_handler;
    Options m_options;
    std::string m_path;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    ino_t m_inode = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The client side of one request and reply.
class LocalPipeConnection {
public:
    LocalPipeConnection() = default;
    ~LocalPipeConnection();
    LocalPipeConnection(const LocalPipeConnection&) = delete;
    LocalPipeConnection& operator=(const LocalPipeConnection&) = delete;

    // Connects without waiting for the server: 0, ENOENT (nobody serves the name), EAGAIN (busy) or
    // another errno value.
    int Connect(const std::string& name);
    // Writes the whole request and half-closes: 0 or an errno value.
    int Send(const std::string& request);
    // Reads the reply to the end of the stream: 0 with the reply; EMSGSIZE when it is longer than
    // maxReply (*reply then holds its first maxReply bytes); EPIPE when the server closed without a
    // byte; ETIMEDOUT after timeoutMs (a negative time-out waits without limit).
    int Receive(size_t maxReply, std::string* reply, int timeoutMs = -1);
    void Close();

private:
    int m_fd = -1;
};

class LocalDatagramReceiver {
public:
    explicit LocalDatagramReceiver(std::string name);
    ~LocalDatagramReceiver();
    LocalDatagramReceiver(const LocalDatagramReceiver&) = delete;
    LocalDatagramReceiver& operator=(const LocalDatagramReceiver&) = delete;

    // Binds the name. False (errno set; EADDRINUSE when a live receiver holds it).
    bool Open();
    // Waits up to timeoutMs (negative: without limit) for the next datagram of at most maxSize bytes:
    // 0 with its bytes, ETIMEDOUT, or another errno value. Datagrams that are too long or come from
    // another uid are dropped on the way.
    int Receive(size_t maxSize, std::string* out, int timeoutMs);
    // Removes the socket file and closes.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // Datagrams dropped so far (may be read from any thread).
    size_t Dropped() const { return m_dropped; }

private:
    std::string m_name;
    std::string m_path;
    int m_fd = -1;
    ino_t m_inode = 0;
    std::atomic<size_t> m_dropped{0};
};

// Sends one datagram to a receiver: 0, ENOENT (no receiver), EAGAIN (its queue is full), EMSGSIZE
// (too long for the socket) or another errno value.
int SendLocalDatagram(const std::string& name, const std::string& bytes);

}  // namespace platform
