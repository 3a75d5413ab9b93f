// The local pipe transport: request/reply streams and datagrams between processes of one user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Wait.h"
#include "ext/ExtFixture.h"

namespace {

using exttest::ExtTest;
using platform::LocalDatagramReceiver;
using platform::LocalPipeConnection;
using platform::LocalPipeServer;

// The servers under test run inside the test's own process. A client call such as Exchange blocks
// the test's thread until the reply comes, so handlers run on another thread, and what they share
// with the test is read only after an exchange has ended, or through an atomic or a lock.
class LocalPipeTest : public ExtTest {};

// One exchange: the error of the first failing step, and the reply.
int Exchange(const std::string& name, const std::string& request, size_t maxReply, std::string* reply) {
    // The connection is local, so each return closes it and a second call starts on a new one.
    // When Connect or Send fails, `*reply` keeps what it held before, so a caller that reuses the
    // string must look at the error first.
    LocalPipeConnection c;
    if (int err = c.Connect(name)) return err;
    if (int err = c.Send(request)) return err;
    return c.Receive(maxReply, reply, 5000);
}

// Runs `body` in a child that has dropped to the "nobody" user; returns its exit status.
int AsOtherUser(const std::function<int()>& body) {
    // The child leaves through _exit, so no destructor, test teardown or buffered output of the
    // parent runs twice. A gtest check inside `body` would be lost with the child's memory; it has
    // to tell its result by the exit status.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the uid is dropped, the process may no longer change its gid.
        // Status 99 stays apart from the small numbers that the bodies return.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit status can equal, so a crash is not taken
    // for a result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens the runtime folder and a socket file in it to every user, so only the peer check stands.
void OpenToEveryone(const std::string& socketPath) {
    ::chmod(socketPath.substr(0, socketPath.rfind('/')).c_str(), 0711);
    ::chmod(socketPath.c_str(), 0666);
}

// What a server reported of the connections that ended without their exchange.
class Failures {
public:
    using Step = LocalPipeServer::Step;
    // The report function keeps a pointer to this object, so a Failures has to outlive its server.
    // The tests declare it before the server, and it is therefore destroyed after it.
    LocalPipeServer::FailureReport Reporter() {
        return [this](Step step, int err, const std::string& reply) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back({step, err, reply});
        };
    }
    struct Seen {
        Step step;
        int err;
        std::string reply;
        // Lets a test compare the whole list at once, so an extra report fails it just as a
        // missing or a wrong one does.
        bool operator==(const Seen& o) const { return step == o.step && err == o.err && reply == o.reply; }
    };
    std::vector<Seen> Get() {
        // Hands out a copy made under the lock, so the caller can compare it while the server may
        // still be adding reports.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// Connects by the socket file's path with plain system calls, for a stream or a datagram socket.
// With SOCK_DGRAM, connect exchanges nothing with the receiver; it sets where a later send goes.
int RawConnect(const std::string& path, int type) {
    int fd = ::socket(AF_UNIX, type, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes into the zeroed structure leaves the last byte zero, so the
    // path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    return fd;
}

TEST_F(LocalPipeTest, RequestAndReplyCrossWholeWithTheirBytesAsTheyStand) {
    std::string seen;
    LocalPipeServer server("echo", [&seen](const std::string& req, std::string* reply) {
        seen = req;
        *reply = "re:" + req;
        return true;
    });
    ASSERT_TRUE(server.Start());
    // The length is given because the text holds a zero byte: without it the string would end
    // after "a". The four bytes are 'a', 0, 'b' and 0xff.
    const std::string request("a\0b\xff", 4);
    std::string reply;
    ASSERT_EQ(Exchange("echo", request, 100, &reply), 0);
    EXPECT_EQ(seen, request);
    EXPECT_EQ(reply, "re:" + request);

    // A large request and reply go through whole, and the server goes on serving.
    const std::string big(200000, 'q');
    ASSERT_EQ(Exchange("echo", big, 300000, &reply), 0);
    // The 200000 bytes come back with the 3 bytes of "re:" in front, 200003 in all and under the
    // client's cap of 300000.
    EXPECT_EQ(reply.size(), big.size() + 3);
}

TEST_F(LocalPipeTest, SizeCapsOfBothSides) {
    int calls = 0;
    Failures failures;
    LocalPipeServer::Options options;
    options.maxRequest = 10;
    options.onFailure = failures.Reporter();
    LocalPipeServer server(
        "capped",
        [&calls](const std::string& req, std::string* reply) {
            ++calls;
            *reply = req == "long" ? std::string(20, 'r') : std::string(10, 'r');
            return true;
        },
        options);
    ASSERT_TRUE(server.Start());
    std::string reply;
    // request at the cap: answered; one byte over: closed without a reply, handler never called
    EXPECT_EQ(Exchange("capped", std::string(10, 'x'), 10, &reply), 0);
    EXPECT_EQ(reply, std::string(10, 'r'));
    // EPIPE is what a client gets when the server closes the connection without a reply.
    EXPECT_EQ(Exchange("capped", std::string(11, 'x'), 10, &reply), EPIPE);
    EXPECT_EQ(calls, 1);
    // Only the 11-byte request is reported, as a failure to read. The exchange that was answered
    // left no entry.
    EXPECT_EQ(failures.Get(), (std::vector<Failures::Seen>{{Failures::Step::kRead, EMSGSIZE, ""}}));
    // reply over the client's cap: EMSGSIZE with the first bytes
    EXPECT_EQ(Exchange("capped", "long", 10, &reply), EMSGSIZE);
    // The request "long" has 4 bytes and passes the server's cap of 10. The 20-byte reply then
    // meets the client's cap, and its first 10 bytes are kept.
    EXPECT_EQ(reply, std::string(10, 'r'));
}

TEST_F(LocalPipeTest, NoReplyFromAHandlerThatDeclinesOrThrows) {
    LocalPipeServer server("picky", [](const std::string& req, std::string* reply) {
        // The exception must end in the server and not take the process down. The client can't
        // tell it from a handler that returned false, and the later "fine" shows that the server
        // goes on.
        if (req == "throw") throw std::runtime_error("bad");
        if (req == "none") return false;
        *reply = "ok";
        return true;
    });
    ASSERT_TRUE(server.Start());
    std::string reply;
    EXPECT_EQ(Exchange("picky", "none", 10, &reply), EPIPE);
    EXPECT_EQ(Exchange("picky", "throw", 10, &reply), EPIPE);
    EXPECT_EQ(Exchange("picky", "fine", 10, &reply), 0);
    EXPECT_EQ(reply, "ok");
}

TEST_F(LocalPipeTest, AClientThatLeavesWithoutAByteIsNotHandled) {
    std::atomic<int> calls{0};
    Failures failures;
    LocalPipeServer::Options options;
    options.onFailure = failures.Reporter();
    LocalPipeServer server(
        "quiet",
        [&calls](const std::string&, std::string* reply) {
            ++calls;
            *reply = "ok";
            return true;
        },
        options);
    ASSERT_TRUE(server.Start());
    {
        LocalPipeConnection c;
        // Leaving this block closes the connection with nothing sent.
        ASSERT_EQ(c.Connect("quiet"), 0);
    }
    std::string reply;
    // An empty request looks to the server like a client that left: no byte comes before the end
    // of the stream, so the handler is not called.
    EXPECT_EQ(Exchange("quiet", "", 10, &reply), EPIPE);
    EXPECT_EQ(Exchange("quiet", "q", 10, &reply), 0);  // served one after the other, so the others were seen
    EXPECT_EQ(calls, 1);
    const Failures::Seen empty{Failures::Step::kRead, ENODATA, ""};
    // One entry is for the connection closed in the block, the other for the empty exchange.
    EXPECT_EQ(failures.Get(), (std::vector<Failures::Seen>{empty, empty}));
}

TEST_F(LocalPipeTest, AReplyTheClientNoLongerTakesIsReported) {
    std::promise<void> gone;
    // The handler waits on this until the client has closed, which fixes the order: request read,
    // client gone, reply written. A shared_future is used because it can be copied into the
    // handler.
    std::shared_future<void> clientGone = gone.get_future().share();
    Failures failures;
    LocalPipeServer::Options options;
    options.onFailure = failures.Reporter();
    LocalPipeServer server(
        "late",
        [clientGone](const std::string&, std::string* reply) {
            clientGone.wait();
            *reply = "too late";
            return true;
        },
        options);
    ASSERT_TRUE(server.Start());
    {
        LocalPipeConnection c;
        ASSERT_EQ(c.Connect("late"), 0);
        // The request has to be sent in full before the block closes the connection, or the
        // failure would come while reading and the handler would not run.
        ASSERT_EQ(c.Send("q"), 0);
    }
    // Set only after the block has closed the client. Any earlier, the reply could still be
    // written and no failure would be reported.
    gone.set_value();
    // The failing write happens on the server's side after the handler is released, so the test
    // has to wait for the report.
    testwait::WaitFor([&] { return !failures.Get().empty(); });
    // The report carries the reply that was not delivered, so its owner can tell what the client
    // missed.
    EXPECT_EQ(failures.Get(), (std::vector<Failures::Seen>{{Failures::Step::kWrite, EPIPE, "too late"}}));
}

TEST_F(LocalPipeTest, EndpointFileIsPrivateAndGoesWithTheServer) {
    LocalPipeServer server("private", [](const std::string&, std::string* r) {
        *r = "x";
        return true;
    });
    ASSERT_TRUE(server.Start());
    struct stat st;
    ASSERT_EQ(::lstat(server.Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Read and write for the owner alone: the file's mode already keeps other users from
    // connecting, before the server looks at the peer.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(server.Path(), PathOf("run/velto/private"));
    server.Stop();
    EXPECT_NE(::lstat(server.Path().c_str(), &st), 0);
    LocalPipeConnection c;
    EXPECT_EQ(c.Connect("private"), ENOENT);
}

TEST_F(LocalPipeTest, ANameHasOneLiveServerAndADeadOnesFileIsReplaced) {
    LocalPipeConnection c;
    EXPECT_EQ(c.Connect("nobody-serves"), ENOENT);

    // A socket file left by a process that died: clients see no server, a new server takes the name.
    const std::string stale = platform::LocalEndpointPath("stale");
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
        // Binding creates the file and closing the descriptor does not remove it, which leaves the
        // same trace as a process that died.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    // The file exists but nobody listens on it. The client reports this as ENOENT, the same as for
    // a name with no file, so callers have one error for "no server".
    EXPECT_EQ(c.Connect("stale"), ENOENT);
    // Makes a handler that answers with its own tag, so the reply tells which of the two servers
    // took the connection.
    auto answer = [](const std::string& tag) {
        return [tag](const std::string&, std::string* r) {
            *r = tag;
            return true;
        };
    };
    LocalPipeServer first("stale", answer("first"));
    ASSERT_TRUE(first.Start());
    LocalPipeServer second("stale", answer("second"));
    EXPECT_FALSE(second.Start());
    // errno is read right after the failed Start, before another call can change it.
    EXPECT_EQ(errno, EADDRINUSE);
    std::string reply;
    ASSERT_EQ(Exchange("stale", "q", 10, &reply), 0);
    EXPECT_EQ(reply, "first");
    // A second server that failed to start must not take the first one's file away when it ends.
    second.Stop();
    ASSERT_EQ(Exchange("stale", "q", 10, &reply), 0);
}

TEST_F(LocalPipeTest, BadNamesAreRefused) {
    // A name becomes a file in the runtime folder. The empty and dotted names would mean a folder,
    // and a slash would lead to another one, so both ways of sending refuse them.
    for (const std::string name : {"", ".", "..", "a/b"}) {
        LocalPipeConnection c;
        EXPECT_EQ(c.Connect(name), EINVAL) << name;
        EXPECT_EQ(platform::SendLocalDatagram(name, "x"), EINVAL) << name;
    }
}

TEST_F(LocalPipeTest, AFullBacklogMeansBusy) {
    exttest::BusyPipe busy("busy");
    LocalPipeConnection c;
    // A full backlog gives an error of its own instead of a wait, so a caller can tell a busy
    // server from a missing one (ENOENT).
    EXPECT_EQ(c.Connect("busy"), EAGAIN);
}

TEST_F(LocalPipeTest, AStalledClientIsDroppedAfterTheTimeoutAndOthersAreServed) {
    Failures failures;
    LocalPipeServer::Options options;
    // Well under the 5000 that Exchange gives its Receive, so the second client is still waiting
    // when the stalled one is dropped.
    options.ioTimeoutMs = 200;
    options.onFailure = failures.Reporter();
    std::atomic<int> calls{0};
    LocalPipeServer server(
        "stall",
        [&calls](const std::string&, std::string* r) {
            ++calls;
            *r = "ok";
            return true;
        },
        options);
    ASSERT_TRUE(server.Start());
    LocalPipeConnection stalled;
    ASSERT_EQ(stalled.Connect("stall"), 0);  // never sends nor half-closes
    std::string reply;
    // Connections are served one after the other, so this reply comes only after the stalled
    // client was dropped. Its failure is therefore already reported when the list is checked
    // below.
    EXPECT_EQ(Exchange("stall", "q", 10, &reply), 0);
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(failures.Get(), (std::vector<Failures::Seen>{{Failures::Step::kRead, ETIMEDOUT, ""}}));
}

TEST_F(LocalPipeTest, StopDoesNotWaitForAStalledClient) {
    LocalPipeServer server("stall2", [](const std::string&, std::string* r) {
        *r = "ok";
        return true;
    });  // default time-out of 10 s
    ASSERT_TRUE(server.Start());
    LocalPipeConnection stalled;
    ASSERT_EQ(stalled.Connect("stall2"), 0);
    ::usleep(50000);  // let the server take the connection
    server.Stop();    // returns at once instead of after the time-out (the test's own time-out would catch it)
    EXPECT_FALSE(server.Running());
}

TEST_F(LocalPipeTest, APeerOfAnotherUserGetsNoReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::atomic<int> calls{0};
    Failures failures;
    LocalPipeServer::Options options;
    options.onFailure = failures.Reporter();
    LocalPipeServer server(
        "peers",
        [&calls](const std::string&, std::string* r) {
            ++calls;
            *r = "secret";
            return true;
        },
        options);
    ASSERT_TRUE(server.Start());
    // Without this the file's mode would stop the other user at connect (status 2), and the
    // server's own check of the peer would not be reached.
    OpenToEveryone(server.Path());
    const std::string path = server.Path();
    // The child's status: 0 for no reply, 1 for a reply, 2 for a connection that failed. Only 0
    // passes, so being unable to connect does not count as being refused by the server.
    int status = AsOtherUser([&path]() {
        int fd = RawConnect(path, SOCK_STREAM);
        if (fd < 0) return 2;
        ::send(fd, "q", 1, MSG_NOSIGNAL);  // the server may already have closed
        ::shutdown(fd, SHUT_WR);
        char buf[16];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // An end of stream (0) and a reset connection (-1) both mean that no reply came.
        return n > 0 ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(calls, 0);
    std::string reply;
    EXPECT_EQ(Exchange("peers", "q", 10, &reply), 0);  // our own user is still served
    EXPECT_EQ(failures.Get(), (std::vector<Failures::Seen>{{Failures::Step::kConnect, EACCES, ""}}));
}

TEST_F(LocalPipeTest, DatagramsArriveWholeAndOversizedOnesAreDroppedOnce) {
    LocalDatagramReceiver slot("slot");
    ASSERT_TRUE(slot.Open());
    struct stat st;
    ASSERT_EQ(::lstat(platform::LocalEndpointPath("slot").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Sending succeeds because it only queues the datagram. The cap belongs to the receiver, which
    // applies it when it reads.
    EXPECT_EQ(platform::SendLocalDatagram("slot", std::string(11, 'x')), 0);  // over the cap of 10
    EXPECT_EQ(platform::SendLocalDatagram("slot", std::string(10, 'y')), 0);
    EXPECT_EQ(platform::SendLocalDatagram("slot", ""), 0);
    std::string got;
    // The first call skips the 11-byte datagram and returns the one behind it, within the same
    // call.
    ASSERT_EQ(slot.Receive(10, &got, 2000), 0);
    EXPECT_EQ(got, std::string(10, 'y'));
    ASSERT_EQ(slot.Receive(10, &got, 2000), 0);
    // An empty datagram is a message of its own and is delivered, unlike an empty request on a
    // stream.
    EXPECT_EQ(got, "");
    EXPECT_EQ(slot.Dropped(), 1u);
    // Nothing is left in the queue: the oversized datagram was taken out when it was dropped, so
    // it is neither returned nor counted again.
    EXPECT_EQ(slot.Receive(10, &got, 50), ETIMEDOUT);

    // One receiver per name; without one a sender is told so.
    LocalDatagramReceiver second("slot");
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(errno, EADDRINUSE);
    slot.Close();
    EXPECT_EQ(platform::SendLocalDatagram("slot", "x"), ENOENT);
    // The same object whose Open failed above can be opened once the name is free.
    EXPECT_TRUE(second.Open());
}

// A sender may send the moment the slot's file appears: its datagram must carry the sender's
// credentials then too, or the receiver takes it for a stranger's and drops it.
TEST_F(LocalPipeTest, ADatagramSentAsSoonAsTheSlotAppearsIsTaken) {
    const std::string path = platform::LocalEndpointPath("early");
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // The moment between the file's appearing and the slot's being ready is short, so one round
    // would seldom hit it; many rounds make a miss likely to show.
    for (int round = 0; round < 3000; ++round) {
        std::atomic<bool> sent{false}, stop{false};
        // Tries to send until the slot is there: the datagram goes the moment it can.
        std::thread sender([&] {
            int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            while (!stop && fd >= 0) {
                // Fails until the slot's socket can be reached, so the loop tries again at once
                // without a pause. The call passes no credentials of its own.
                if (::sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 5) {
                    sent = true;
                    break;
                }
            }
            if (fd >= 0) ::close(fd);
        });
        LocalDatagramReceiver slot("early");
        const bool opened = slot.Open();
        // If the slot did not open, the sender would never succeed and would loop for good. If it
        // did open, the sender goes on until its datagram is taken.
        stop = !opened;
        // Joined before the checks below: a failing ASSERT returns from the test, and destroying a
        // thread that is not joined ends the whole process.
        sender.join();
        ASSERT_TRUE(opened);
        ASSERT_TRUE(sent);
        std::string got;
        ASSERT_EQ(slot.Receive(100, &got, 5000), 0) << "round " << round << ", dropped " << slot.Dropped();
        EXPECT_EQ(got, "hello");
        ASSERT_EQ(slot.Dropped(), 0u) << "round " << round;
        // Frees the name and removes the file, so the next round's sender again starts with no
        // slot to reach.
        slot.Close();
    }
}

TEST_F(LocalPipeTest, DatagramsOfAnotherUserAreDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    LocalDatagramReceiver slot("slot2");
    ASSERT_TRUE(slot.Open());
    const std::string path = platform::LocalEndpointPath("slot2");
    OpenToEveryone(path);
    // Status 0 means that the send itself succeeded, so the datagram did reach the slot's queue,
    // and it is the receiver that has to drop it.
    int status = AsOtherUser([&path]() {
        int fd = RawConnect(path, SOCK_DGRAM);
        if (fd < 0) return 2;
        return ::send(fd, "foreign", 7, 0) == 7 ? 0 : 3;
    });
    ASSERT_EQ(status, 0);
    ASSERT_EQ(platform::SendLocalDatagram("slot2", "own"), 0);
    std::string got;
    // The foreign datagram was queued first, since the child had ended before "own" was sent.
    // Getting "own" from the first call shows that the other was skipped.
    ASSERT_EQ(slot.Receive(100, &got, 2000), 0);
    EXPECT_EQ(got, "own");
    EXPECT_EQ(slot.Dropped(), 1u);
}

}  // namespace
