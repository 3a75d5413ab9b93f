/*
 * Gives a test its own user folders through environment variables, and an in-process service that
 * answers on local pipes. A test fills the public fields of FakeService with the drive, users and
 * replies, starts the pipes it needs, runs the client code and then reads back what was asked. The
 * pipe handlers answer from those fields and record requests under a mutex; the mutex covers the
 * records and not the fields, so the fields are to be set before a client asks. BusyPipe and
 * MakeStaleSocket supply the failing ends: a pipe that refuses new clients and a socket file with
 * no listener.
 */
#pragma once
// The extensions' world in one test: private user folders, the service's configuration naming the
// drive, and the service's side of the pipes in-process, answering as the running service does.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <nlohmann/json.hpp>

#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "platform/Drives.h"
#include "platform/LocalPipe.h"
#include "platform/Registry.h"
#include "platform/UserPrompt.h"

namespace exttest {

// A node of the drive as the service knows it.
struct Node {
    std::string id;
    std::string storeId;
    // Goes out as SyncStatus in GetFileInfo and as the answer of the status pipes other than
    // "lock"; share goes out as ShareStatus and on the "lock" pipe.
    int32_t sync = 1;
    int32_t share = 0;
};

// Looked up by the key of the users map, while the Id in the reply comes from this struct, so a
// test should keep the two equal.
struct User {
    std::string id;
    std::string account;
    std::string name;
    int32_t role = 0;
};

// The service's RPC pipe and status pipes over a scripted drive.
class FakeService {
public:
    FakeService() = default;
    // The servers have to go before the members are destroyed: their handlers use m_mutex and the
    // records, which are declared after the servers and would otherwise be destroyed first.
    ~FakeService() { Stop(); }

    // The drive: the folder the drive's paths start with, and its nodes by local path.
    std::string driveFolder;
    // Matched by the exact path, so an entry for a folder does not answer for the files in it.
    std::map<std::string, Node> nodes;
    // Left empty, GetSvrUrl answers "Unknown" with a message; token works the same way for
    // GetSvrToken.
    std::string svrUrl;
    std::string token;
    std::string modulePath;
    std::map<std::string, User> users;
    // Lock and Unlock replies by path; "OK" when none is set.
    std::map<std::string, nlohmann::json> lockReplies;
    // The code of a handled "moveguard" request on the drive.
    std::string moveguardCode = "OK";
    // When set, answers every RPC request in place of the methods: false sends no reply.
    std::function<bool(const std::string& request, std::string* reply)> rawRpc;

    bool StartRpc(int backlog = 8) {
        platform::LocalPipeServer::Options options;
        options.backlog = backlog;
        m_rpc.reset(new platform::LocalPipeServer(
            "veltoservice-rpc", [this](const std::string& req, std::string* reply) { return OnRpc(req, reply); },
            options));
        return m_rpc->Start();
    }

    // Starts one server for each of the six kinds. If one fails to start, the earlier ones stay in
    // m_status and run until Stop.
    bool StartStatusPipes() {
        for (const char* kind : {"add", "error", "lock", "meta", "synced", "syncing"}) {
            const std::string name = std::string("veltoexplorerfilesyncstatus-") + kind;
            const bool lockPipe = std::string(kind) == "lock";
            platform::LocalPipeServer::Options options;
            options.maxRequest = 1040;
            auto server = std::make_unique<platform::LocalPipeServer>(
                name,
                [this, lockPipe, name](const std::string& req, std::string* reply) {
                    // The name and the lock flag are captured by value because the handler
                    // outlives this turn of the loop.
                    return OnStatus(name, lockPipe, req, reply);
                },
                options);
            if (!server->Start()) return false;
            m_status.push_back(std::move(server));
        }
        return true;
    }

    // May be called again with nothing running: TearDown and the destructor both do so.
    void Stop() {
        if (m_rpc) m_rpc->Stop();
        m_rpc.reset();
        for (auto& s : m_status) s->Stop();
        m_status.clear();
    }

    // Returns a copy made under the lock, so a test can walk it while the server threads go on
    // recording. Text that is not JSON shows up here but not in Requests().
    std::vector<std::string> RawRequests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_raw;
    }
    std::vector<nlohmann::json> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::vector<std::string> Methods() {
        std::vector<std::string> out;
        // Takes the lock through Requests() and must not hold it already, since std::mutex is not
        // recursive.
        for (const auto& r : Requests()) out.push_back(r.value("MethodName", ""));
        return out;
    }
    // The status questions asked, as "<pipe> <path>".
    std::vector<std::string> StatusQuestions() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statusAsked;
    }

private:
    bool OnDrive(const std::string& path) const {
        // The added slash ends the match at a folder boundary: with the drive at /d/Y, /d/Y/a is
        // on it and /d/Yb is not. Without the empty check, an unset drive would match every
        // absolute path.
        return !driveFolder.empty() && (path == driveFolder || path.rfind(driveFolder + "/", 0) == 0);
    }

    nlohmann::json Handle(const nlohmann::json& request) {
        // Stays the code for a method with no branch below; the last else only adds the message.
        nlohmann::json reply = {{"code", "NoRpcHander"}};
        const std::string method = request.value("MethodName", "");
        const nlohmann::json param = request.value("Param", nlohmann::json());
        if (method == "IsVdPath") {
            reply = {{"code", OnDrive(param.value("Path", "")) ? "OK" : "Unknown"}, {"message", "Ok"}};
        } else if (method == "GetSvrUrl") {
            reply = {{"code", svrUrl.empty() ? "Unknown" : "OK"},
                     {"data", {{"SvrUrl", svrUrl}}},
                     {"message", svrUrl.empty() ? "Server url is empty!" : "Ok"}};
        } else if (method == "GetSvrToken") {
            reply = {{"code", token.empty() ? "Unknown" : "OK"},
                     {"data", {{"SvrToken", token}}},
                     {"message", token.empty() ? "Server token is empty!" : "Ok"}};
        } else if (method == "GetFileInfo") {
            reply = {{"code", "FileNotExist"}};
            // The nodes alone decide here: unlike the status pipes, this lookup does not ask
            // whether the path is on the drive.
            auto it = nodes.find(param.value("FileAllPath", ""));
            if (it != nodes.end()) {
                reply = {{"code", "OK"},
                         {"message", "Ok"},
                         {"data",
                          {{"Id", it->second.id},
                           {"StoreId", it->second.storeId},
                           {"SyncStatus", it->second.sync},
                           {"ShareStatus", it->second.share}}}};
            }
        } else if (method == "GetModulePath") {
            reply = {{"code", "OK"}, {"data", {{"Path", modulePath}}}, {"message", "Ok"}};
        } else if (method == "Lock" || method == "Unlock") {
            const std::string path = param.value("FileAllPath", "");
            reply = {{"code", "Unknown"}};
            // A path off the drive stays "Unknown" even when lockReplies has an entry for it. An
            // entry replaces the whole reply, not just its code.
            if (OnDrive(path)) {
                auto it = lockReplies.find(path);
                reply = it != lockReplies.end() ? it->second
                                                : nlohmann::json{{"code", "OK"}, {"data", nullptr}, {"message", "OK"}};
            }
        } else if (method == "GetUserInfo") {
            reply = {{"code", "UserNotExist"}};
            auto it = users.find(param.value("UserId", ""));
            if (it != users.end()) {
                reply = {{"code", "OK"},
                         {"data",
                          {{"Account", it->second.account},
                           {"Id", it->second.id},
                           {"Name", it->second.name},
                           {"Role", it->second.role}}}};
            }
        } else if (method == "IsOnline" || method == "resyncfilelist" || method == "uploadfile") {
            reply = {{"code", "OK"}};
        } else if (method == "moveguard") {
            // One end on the drive is enough for moveguardCode; "None" means that neither the
            // source nor the destination is there.
            reply = {{"code", OnDrive(param.value("srcPath", "")) || OnDrive(param.value("destPath", ""))
                                  ? moveguardCode
                                  : "None"}};
        } else {
            reply["message"] = method + " not exist hander!";
        }
        return reply;
    }

    bool OnRpc(const std::string& request, std::string* reply) {
        // With exceptions turned off, bad text gives a discarded value instead of a throw on the
        // server's thread.
        nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
        {
            // The lock ends with this block, so a rawRpc that blocks does not keep a test from
            // reading the records.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_raw.push_back(request);
            if (!parsed.is_discarded()) m_requests.push_back(parsed);
        }
        // Comes after the recording and before the check of the JSON, so it also sees requests
        // that do not parse.
        if (rawRpc) return rawRpc(request, reply);
        if (!parsed.is_object()) return false;
        *reply = Handle(parsed).dump();
        return true;
    }

    bool OnStatus(const std::string& pipe, bool lockPipe, const std::string& request, std::string* reply) {
        std::u16string path;
        // The path arrives as UTF-16 with the low byte first: 2F 00 is "/". An odd last byte is
        // ignored, and a zero unit ends the path, so padding after it does no harm.
        for (size_t i = 0; i + 1 < request.size(); i += 2) {
            // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into
            // the other half of the unit.
            char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(request[i]) |
                                                  (static_cast<unsigned char>(request[i + 1]) << 8));
            if (unit == 0) break;
            path.push_back(unit);
        }
        const std::string local = boost::locale::conv::utf_to_utf<char>(path);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the lookup, so questions that get no answer are listed too.
            m_statusAsked.push_back(pipe + " " + local);
        }
        auto it = nodes.find(local);
        if (!OnDrive(local) || it == nodes.end()) return false;  // no answer
        const uint32_t value = static_cast<uint32_t>(lockPipe ? it->second.share : it->second.sync);
        reply->clear();
        // Four bytes, lowest first: a sync of 1 is sent as 01 00 00 00.
        for (int i = 0; i < 4; ++i) reply->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return true;
    }

    std::unique_ptr<platform::LocalPipeServer> m_rpc;
    std::vector<std::unique_ptr<platform::LocalPipeServer>> m_status;
    std::mutex m_mutex;
    std::vector<std::string> m_raw;
    std::vector<nlohmann::json> m_requests;
    std::vector<std::string> m_statusAsked;
};

// A pipe that stays busy: its one server thread is held inside a request and its backlog is full,
// so a new client is refused at once with EAGAIN until Release.
class BusyPipe {
public:
    explicit BusyPipe(const std::string& name) {
        platform::LocalPipeServer::Options options;
        // On Linux a backlog of 0 still lets one connection wait; m_queued takes that place.
        options.backlog = 0;
        m_server.reset(new platform::LocalPipeServer(
            name,
            [this](const std::string&, std::string* reply) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_inside = true;
                m_cv.notify_all();
                // The wait gives up the mutex while it sleeps, which lets the constructor see
                // m_inside and lets Release set m_released.
                m_cv.wait(lock, [this] { return m_released; });
                *reply = "x";
                return true;
            },
            options));
        EXPECT_TRUE(m_server->Start());
        EXPECT_EQ(m_held.Connect(name), 0);
        EXPECT_EQ(m_held.Send("a"), 0);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Only once the handler is inside has the server taken m_held off the queue;
            // connecting m_queued earlier could find that place still in use.
            m_cv.wait(lock, [this] { return m_inside; });
        }
        EXPECT_EQ(m_queued.Connect(name), 0);  // fills the backlog
    }
    ~BusyPipe() {
        // Has to come before Stop, because the server's one thread sits in the handler until
        // m_released is set.
        Release();
        m_server->Stop();
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Never set back, so requests after this one are answered without waiting.
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::unique_ptr<platform::LocalPipeServer> m_server;
    platform::LocalPipeConnection m_held;
    platform::LocalPipeConnection m_queued;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_inside = false;
    bool m_released = false;
};

// Private user folders for one test, the registry file among them.
class ExtTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"run", "config", "data", "home", "drives"}) {
            boost::filesystem::create_directories(m_dir.path() / d);
        }
        m_env.Set("XDG_RUNTIME_DIR", m_dir.PathOf("run"));
        m_env.Set("XDG_CONFIG_HOME", m_dir.PathOf("config"));
        m_env.Set("XDG_DATA_HOME", m_dir.PathOf("data"));
        m_env.Set("HOME", m_dir.PathOf("home"));
        m_env.Set("VELTO_DRIVE_ROOT", m_dir.PathOf("drives"));
        m_env.Set("VELTO_REGISTRY_FILE", m_dir.PathOf("config/velto/registry.json"));
        // Removes a value inherited from the surrounding environment, which the tests would
        // otherwise pick up.
        m_env.Unset("VELTO_FILE_MANAGERS");
        platform::UserPrompt::Reset();
        platform::RegistryFile::SetMachineWritableForTest(1);
    }
    void TearDown() override {
        service.Stop();
        platform::UserPrompt::Reset();
        // The setting is static and outlives the test object, so the 1 from SetUp is replaced
        // here.
        platform::RegistryFile::SetMachineWritableForTest(-1);
    }

    // Writes the service's configuration with this ShareMountName value (raw JSON).
    void WriteConf(const std::string& shareMountNameJson) {
        boost::filesystem::create_directories(m_dir.path() / "config/velto");
        std::ofstream out(m_dir.PathOf("config/velto/veltoservice.conf"));
        // The value goes in as it is, so a string has to bring its own quotes. Opening the file
        // truncates it, so a second call replaces the first configuration.
        out << "{\n    \"AutoRun\": 1,\n    \"ShareMountName\": " << shareMountNameJson
            << ",\n    \"ShareSyncMode\": \"FileMeta\"\n}\n";
    }
    // The drive "Y:\", its folder, and the service serving it.
    std::string UseDriveY() {
        // The C++ literal writes "Y:\\" with its quotes to the file, which JSON reads as Y:\.
        WriteConf("\"Y:\\\\\"");
        // Sets the folder but starts no pipe; the test still calls StartRpc or StartStatusPipes.
        service.driveFolder = platform::DriveFolder("Y");
        return service.driveFolder;
    }
    std::vector<std::string> Prompts() {
        std::vector<std::string> out;
        for (const auto& p : platform::UserPrompt::Asked()) out.push_back(p.text);
        return out;
    }
    std::string PathOf(const std::string& relative) { return m_dir.PathOf(relative); }

    // Members are destroyed in reverse order, so the service goes before the environment, and the
    // folders go last.
    TempDir m_dir{"velto-ext"};
    ScopedEnv m_env;
    FakeService service;
};

// Leaves a socket file under the name, as a server that died leaves it.
inline void MakeStaleSocket(const std::string& name) {
    const std::string path = platform::LocalEndpointPath(name);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The zeroed structure and the limit of one less than its size keep the path terminated; a
    // longer path would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // bind creates the file, and closing the descriptor does not remove it. With no listener,
    // connecting is then refused. The folder must exist and the name must be free, or bind fails.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

// Goes from UTF-8 to UTF-16, the opposite of the conversion in OnStatus.
inline std::u16string U16(const std::string& s) { return boost::locale::conv::utf_to_utf<char16_t>(s); }

}  // namespace exttest
