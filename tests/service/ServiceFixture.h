// Helpers of the service tests: an isolated home for one test (its own folders and environment), the
// veltoservice program run from a program folder of its own, the message service in this process,
// plain HTTP requests with their reply headers, and websocket clients.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "base/Common/LangCfg.h"
#include "common/ChildProcess.h"
#include "common/FileBytes.h"
#include "common/HttpExchange.h"
#include "common/MountTable.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "platform/Process.h"
#include "service/msgservice.h"

namespace svctest {

namespace fs = boost::filesystem;
using json = nlohmann::json;

using testwait::WaitFor;

// Every folder the service reads from the environment points into one temporary folder.
class IsolatedHome {
public:
    IsolatedHome() : m_dir("velto-svc") {
        for (const char* d : {"runtime", "config", "data", "home", "drives"}) fs::create_directories(m_dir.PathOf(d));
        fs::permissions(m_dir.PathOf("runtime"), fs::owner_all);
        m_env.Set("XDG_RUNTIME_DIR", m_dir.PathOf("runtime"));
        m_env.Set("XDG_CONFIG_HOME", m_dir.PathOf("config"));
        m_env.Set("XDG_DATA_HOME", m_dir.PathOf("data"));
        m_env.Set("HOME", m_dir.PathOf("home"));
        m_env.Set("VELTO_DRIVE_ROOT", m_dir.PathOf("drives"));
        m_env.Set("VELTO_SERVICE_PORT", "0");
        m_env.Unset("VELTO_UI_ORIGINS");
    }
    // A drive the test's service left mounted goes before the folder does.
    ~IsolatedHome() { DetachMountsUnder(Root()); }
    std::string Root() const { return fs::canonical(m_dir.path()).string(); }
    std::string PathOf(const std::string& rel) const { return m_dir.PathOf(rel); }
    std::string ConfigFolder() const { return PathOf("config/velto"); }
    std::string ConfigPath() const { return PathOf("config/velto/veltoservice.conf"); }
    ScopedEnv& Env() { return m_env; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

// One HTTP exchange with the reply's status, headers (names lower-cased) and body.
struct HttpReply {
    long status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool answered = false;  // false: the connection closed without a reply
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    bool Has(const std::string& name) const { return headers.count(name) > 0; }
    json Json() const { return json::parse(body, nullptr, false); }
};

inline HttpReply Http(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                      const std::string& body = "", long timeoutSeconds = 60) {
    HttpExchange x = ExchangeHttp(method, url, headers, body, timeoutSeconds);
    HttpReply r;
    r.status = x.status;
    r.headers = std::move(x.headers);
    r.body = std::move(x.body);
    r.answered = x.code == CURLE_OK;
    return r;
}

// One request written to 127.0.0.1:port as it stands; the reply's bytes, read until the server
// closes (or, for a websocket handshake it accepts, to the end of its headers). Allocates nothing,
// so that a forked child may run it. The bytes read; 0 when the connection failed.
inline size_t RawExchange(int port, const char* request, size_t length, char* out, size_t capacity) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (s >= 0) ::close(s);
        return 0;
    }
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::write(s, request + done, length - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    size_t got = 0;
    while (got < capacity) {
        const ssize_t n = ::read(s, out + got, capacity - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got >= 12 && ::memcmp(out, "HTTP/1.1 101", 12) == 0 && ::memmem(out, got, "\r\n\r\n", 4)) break;
    }
    ::close(s);
    return got;
}

inline std::string RawExchange(int port, const std::string& request) {
    std::vector<char> buf(1 << 16);
    return std::string(buf.data(), RawExchange(port, request.data(), request.size(), buf.data(), buf.size()));
}

// RawExchange as another user ("nobody", uid and gid 65534), from a child process.
inline std::string RawExchangeAsOtherUser(int port, const std::string& request) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    std::vector<char> buf(1 << 16);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const size_t n = RawExchange(port, request.data(), request.size(), buf.data(), buf.size());
        (void)!::write(fds[1], buf.data(), n);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string reply;
    ssize_t n;
    while ((n = ::read(fds[0], buf.data(), buf.size())) > 0) reply.append(buf.data(), static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return reply;
}

// The status of a raw reply ("HTTP/1.1 403 Forbidden" gives 403); 0 when there is none.
inline int StatusOf(const std::string& reply) {
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// The body of a raw reply.
inline std::string BodyOf(const std::string& reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// The message service of this process on a thread, listening on a port the system chose.
class LocalService {
public:
    LocalService() {
        m_thread = std::thread([this] { m_service.Run(); });
        if (!WaitFor([this] { return m_service.GetListenPort() > 0; })) {
            Stop();
            throw std::runtime_error("the message service did not listen");
        }
        m_port = m_service.GetListenPort();
    }
    ~LocalService() { Stop(); }
    void Stop() {
        m_service.Stop();
        if (m_thread.joinable()) m_thread.join();
    }
    CMsgService& Service() { return m_service; }
    int Port() const { return m_port; }
    std::string Url(const std::string& target = "") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + target;
    }

private:
    CMsgService m_service;
    std::thread m_thread;
    int m_port = 0;
};

// A websocket client with its own event loop; keeps every text frame it receives.
class WsClient {
public:
    using Client = websocketpp::client<websocketpp::config::asio_client>;

    // Opens a connection; the result tells whether the handshake succeeded.
    explicit WsClient(int port, const std::string& origin = "") {
        m_client.clear_access_channels(websocketpp::log::alevel::all);
        m_client.clear_error_channels(websocketpp::log::elevel::all);
        m_client.init_asio();
        m_client.set_open_handler([this](websocketpp::connection_hdl) { SetState(1); });
        m_client.set_fail_handler([this](websocketpp::connection_hdl h) {
            m_failStatus = m_client.get_con_from_hdl(h)->get_response_code();
            SetState(-1);
        });
        m_client.set_close_handler([this](websocketpp::connection_hdl) { SetState(2); });
        m_client.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr msg) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(msg->get_payload());
            m_cond.notify_all();
        });
        websocketpp::lib::error_code ec;
        m_con = m_client.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", ec);
        if (ec) throw std::runtime_error("websocket client: " + ec.message());
        if (!origin.empty()) m_con->replace_header("Origin", origin);
        m_client.connect(m_con);
        m_thread = std::thread([this] { m_client.run(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, testwait::kPatience, [this] { return m_state != 0; });
    }
    ~WsClient() {
        Close();
        m_client.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state == 1;
    }
    int FailStatus() const { return m_failStatus; }
    void Close() {
        if (!IsOpen()) return;
        websocketpp::lib::error_code ec;
        m_client.close(m_con, websocketpp::close::status::normal, "", ec);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, testwait::kPatience, [this] { return m_state == 2; });
    }
    void SendText(const std::string& s) { m_con->send(s, websocketpp::frame::opcode::text); }
    void SendBinary(const std::string& s) { m_con->send(s, websocketpp::frame::opcode::binary); }
    // Waits until at least n frames arrived; returns them all.
    std::vector<std::string> WaitMessages(size_t n, int /*formerDeadline*/ = 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, testwait::kPatience, [&] { return m_messages.size() >= n; });
        return m_messages;
    }
    // Waits, woken by every frame, until the frames so far pass the test; false only once the
    // patience is spent.
    bool WaitFrames(const std::function<bool(const std::vector<std::string>&)>& test) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, testwait::kPatience, [&] { return test(m_messages); });
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    void SetState(int s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = s;
        m_cond.notify_all();
    }

    Client m_client;
    Client::connection_ptr m_con;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_state = 0;  // 0 connecting, 1 open, 2 closed, -1 failed
    int m_failStatus = 0;
    std::vector<std::string> m_messages;
};

// The veltoservice program, run from a program folder of its own so that what it writes beside
// itself (error.log, setup.conf) belongs to this test alone.
class ServiceProgram {
public:
    // Programs of one home share the folder of one name.
    explicit ServiceProgram(const IsolatedHome& home, const std::string& folder = "program")
        : m_folder(home.PathOf(folder)), m_homeRoot(home.Root()) {
        fs::create_directories(m_folder);
        // Long runs may use another build of the program (the optimised one).
        const char* szBin = std::getenv("VELTO_SERVICE_PROGRAM");
        const fs::path bin(szBin != nullptr && *szBin != '\0' ? szBin : VELTO_SERVICE_BIN);
        const fs::path exe = fs::path(m_folder) / "veltoservice";
        m_exe = exe.string();
        if (fs::exists(exe)) return;
        boost::system::error_code ec;
        fs::create_hard_link(bin, exe, ec);
        if (ec) fs::copy_file(bin, exe);
        for (const char* f : {"lang_ch.xml", "lang_en.xml"}) {
            fs::copy_file(bin.parent_path() / f, fs::path(m_folder) / f);
        }
        // The default configuration, with the INFO lines the tests read logged as well.
        json conf = json::parse(testfiles::ReadFile((bin.parent_path() / "veltoservice.conf").string()));
        conf["MinLogLevel"] = 0;
        std::ofstream(PathOf("veltoservice.conf")) << conf.dump(4) << "\n";
    }
    ~ServiceProgram() { Kill(); }

    const std::string& Folder() const { return m_folder; }
    std::string PathOf(const std::string& name) const { return m_folder + "/" + name; }

    // Starts the program with the arguments; its standard output is collected. Its log lines on
    // standard error go to a file of its folder, so that a failing test's own lines stay readable.
    void Start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {m_exe};
        argv.insert(argv.end(), args.begin(), args.end());
        testchild::Spawned child;
        m_stdout.clear();  // a start after an earlier run reads its own output only
        const std::string errors = PathOf("stderr.log");
        if (!testchild::Spawn(argv, false, &child, errors.c_str())) throw std::runtime_error("cannot start veltoservice");
        m_pid = child.pid;
        m_out = child.stdoutFd;
    }

    // Reads standard output until the text appears or the program ends; true when it appeared.
    // Short times only keep the pipe drained; a wait for a line gets the whole patience.
    bool WaitOutput(const std::string& text, int ms = static_cast<int>(testwait::kPatience.count())) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_stdout.find(text) == std::string::npos) {
            if (m_out < 0 || std::chrono::steady_clock::now() >= until) return false;
            struct pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(m_out, buf, sizeof buf);
                if (n <= 0) {
                    close(m_out);
                    m_out = -1;
                } else {
                    m_stdout.append(buf, static_cast<size_t>(n));
                }
            }
        }
        return true;
    }

    // Starts the service and waits for its local API; the port it listens on.
    int StartService(const std::vector<std::string>& args = {}) {
        m_stdout.clear();  // a restart's port is read from its own output
        Start(args);
        const std::string marker = "Local API listening on http://127.0.0.1:";
        if (!WaitOutput(marker)) throw std::runtime_error("veltoservice did not listen:\n" + m_stdout);
        // The port is whole once its line ends.
        const size_t at = m_stdout.find(marker) + marker.size();
        while (m_stdout.find('\n', at) == std::string::npos && m_out >= 0) WaitOutput("\x01", 100);
        m_port = std::stoi(m_stdout.substr(at));
        return m_port;
    }
    std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(m_port) + target; }

    // Waits for the end; the exit code, 128 + n for signal n, -1 when it did not end in time.
    int Wait(int ms = static_cast<int>(testwait::kPatience.count())) {
        if (m_pid <= 0) return m_exitCode;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            int st = 0;
            pid_t r = waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                m_exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) return -1;
            WaitOutput("\x01", 20);  // keep the pipe drained
        }
        while (m_out >= 0) WaitOutput("\x01", 100);
        return m_exitCode;
    }
    // Runs the program to its end; its exit code.
    int Run(const std::vector<std::string>& args, int ms = static_cast<int>(testwait::kPatience.count())) {
        Start(args);
        return Wait(ms);
    }
    const std::string& Stdout() const { return m_stdout; }
    // The running program's process id; -1 when none runs.
    pid_t Pid() const { return m_pid; }

    // Ends the program at once; a drive it mounted is detached.
    void Kill() {
        Crash();
        DetachMountsUnder(m_homeRoot);
    }
    // Sends a signal to the running program.
    void Signal(int nSignal) {
        if (m_pid > 0) kill(m_pid, nSignal);
    }
    // Ends the program at once and leaves what it mounted, as a crash would.
    void Crash() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int st = 0;
            waitpid(m_pid, &st, 0);
            m_pid = -1;
        }
        if (m_out >= 0) {
            close(m_out);
            m_out = -1;
        }
    }

private:
    std::string m_folder;
    std::string m_homeRoot;
    std::string m_exe;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
    int m_exitCode = -1;
    std::string m_stdout;
};

using testfiles::ReadFile;

// A text of the language the service loads (the drive's space folders are named by them).
inline std::string ServiceText(const std::string& key) {
    static std::once_flag loaded;
    std::call_once(loaded, [] { SCLangCfg::instance()->LoadLanguage(0); });
    return SCLangCfg::instance()->GetText(key);
}

// The three space folders at the top of the drive, as ls lists them.
inline std::vector<std::string> SpaceFolders() {
    std::vector<std::string> names = {ServiceText("mySpace"), ServiceText("cooperativeSpace"),
                                      ServiceText("publicSpace")};
    std::sort(names.begin(), names.end());
    return names;
}

// The service's configuration: the default one with the settings changed (INFO lines logged,
// unless the changes say otherwise).
inline void WriteConfig(const IsolatedHome& home, const json& changes) {
    fs::create_directories(home.ConfigFolder());
    json conf = json::parse(ReadFile((fs::path(VELTO_SERVICE_BIN).parent_path() / "veltoservice.conf").string()));
    conf["MinLogLevel"] = 0;
    conf.update(changes);
    std::ofstream(home.ConfigPath()) << conf.dump(4) << "\n";
}

// Every line of the program's glog files of a severity ("INFO", "ERROR", ...), in order.
inline std::string ServiceLog(const IsolatedHome& home, const std::string& severity = "INFO") {
    std::string text;
    const fs::path dir = home.ConfigFolder() + "/service.log";
    if (!fs::exists(dir)) return text;
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (fs::is_regular_file(e.path()) && !fs::is_symlink(e.path()) &&
            name.find(".log." + severity + ".") != std::string::npos) {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) text += ReadFile(f.string());
    return text;
}

}  // namespace svctest
