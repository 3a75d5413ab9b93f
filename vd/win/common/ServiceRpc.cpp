/*
 * Carries one JSON question at a time to the service over a local pipe, and decides from the
 * configuration whether a path belongs to the drive. CallServiceRpc opens a new connection for
 * each call, waits while the pipe can't be had, and tells the user of most failures in a message
 * box. The path tests compare names only and never touch the files, while the mount name is read
 * anew each time, so a changed configuration takes effect at once.
 */
#include "vd/win/common/ServiceRpc.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Common/JsonParse.h"
#include "platform/Drives.h"
#include "platform/Folders.h"
#include "platform/LocalPipe.h"
#include "platform/UserPrompt.h"

const char* const kExtensionCaption = "Velto网盘";
const char* const kServiceRpcPipe = "veltoservice-rpc";

namespace {

// Atomic because SetRpcBusyWaitForTest may change them while another thread is waiting in
// CallServiceRpc.
std::atomic<int> g_busyStepMs{100};
std::atomic<int> g_busyLimitMs{6000};

// The path's names, with empty and "." names left out and ".." taking one name back.
std::vector<std::string> PathNames(const std::string& path) {
    // "/a//b/./../c/" gives a, c. A ".." with nothing before it is ignored, as at the root.
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t sep = path.find('/', start);
        if (sep == std::string::npos) sep = path.size();
        std::string name = path.substr(start, sep - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        // Steps past the end after the last name, since sep is then the size; this ends the loop.
        start = sep + 1;
    }
    return names;
}

// The mount name of the drive, or an empty text when the configuration names none.
std::string ReadShareMountName() {
    // Whatever goes wrong, from a missing file to a value that isn't a string, gives the same
    // empty text.
    const std::string conf = ConfFilePath("velto/veltoservice.conf");
    struct stat st;
    if (conf.empty() || ::stat(conf.c_str(), &st) != 0) return std::string();
    std::ifstream in(conf, std::ios::binary);
    if (!in) return std::string();
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json doc = pbase::ParseJson(text.str(), false);
    if (!doc.is_object()) return std::string();
    auto it = doc.find("ShareMountName");
    if (it == doc.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

}  // namespace

std::string ConfFilePath(const std::string& relative) {
    // Only the home folder itself is made, and a failure to make it is ignored: the path returned
    // need not exist.
    std::string home = platform::ConfigHome();
    if (home.empty()) return std::string();
    ::mkdir(home.c_str(), 0700);  // the folder is made when missing, as the shell does
    return home + "/" + relative;
}

bool IsOnVirtualDrive(const std::string& path) {
    const std::string mountName = ReadShareMountName();
    if (mountName.empty() || mountName == "0") return false;
    return IsInFolder(path, platform::DriveFolder(mountName));
}

bool IsInFolder(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.empty() || path[0] != '/') return false;
    // A prefix of whole names: /drives/Y holds /drives/Y/a but not /drives/Y2/a.
    const std::vector<std::string> drive = PathNames(folder);
    // Since ".." is resolved first, /drives/Y/../Z isn't in /drives/Y. The folder itself counts as
    // inside, and "/" has no names and so holds every absolute path.
    const std::vector<std::string> names = PathNames(path);
    if (names.size() < drive.size()) return false;
    for (size_t i = 0; i < drive.size(); ++i) {
        if (names[i] != drive[i]) return false;
    }
    return true;
}

int ShowExtensionMessage(const std::string& text, unsigned type) {
    return platform::UserPrompt::Show(text, kExtensionCaption, type);
}

// stepMs has to be positive when limitMs is: the wait is counted in steps, and steps of 0 would
// never reach the limit.
void SetRpcBusyWaitForTest(int stepMs, int limitMs) {
    g_busyStepMs = stepMs;
    g_busyLimitMs = limitMs;
}

// *reply is written only on success. May block the calling thread for the whole wait, and for as
// long as the answer takes.
bool CallServiceRpc(const std::string& method, const nlohmann::json& param, nlohmann::json* reply) {
    platform::LocalPipeConnection pipe;
    int waited = 0;
    for (;;) {
        int err = pipe.Connect(kServiceRpcPipe);
        if (err == 0) break;
        if (err == ENOENT) return false;  // the service isn't running
        const int step = g_busyStepMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        // Counts the sleeps, not the time spent in Connect. With steps of 100 and a limit of 6000,
        // the 60th failed attempt gives up.
        waited += step;
        if (waited >= g_busyLimitMs) {
            ShowExtensionMessage("创建命名管道失败，错误码 " + std::to_string(err), platform::MB_OK);
            return false;
        }
    }

    nlohmann::json request = nlohmann::json::object();
    request["MethodName"] = method;
    request["Param"] = param;
    std::string text;
    try {
        // Strict on purpose of the path: a replaced byte would name a different file, so dump is
        // left to throw.
        text = request.dump();  // compact, keys in byte order, UTF-8 as it stands
    } catch (const nlohmann::json::exception&) {
        return false;  // a text that isn't UTF-8 can't travel as JSON
    }
    if (text.size() > kRpcMessageMax) {
        ShowExtensionMessage("消息缓存大小超限！", platform::MB_OK);
        return false;
    }
    if (pipe.Send(text) != 0) return false;

    std::string answer;
    int err = pipe.Receive(kRpcMessageMax, &answer);
    if (err != 0) {
        ShowExtensionMessage(method + " ReadFile error , result code error " + std::to_string(err), platform::MB_OK);
        return false;
    }
    nlohmann::json parsed = pbase::ParseJson(answer, false);
    // Any valid JSON passes, even one by which the service reports an error; judging its content
    // is left to the caller.
    if (parsed.is_discarded()) {
        ShowExtensionMessage(method + " parse result json error , json is " + answer, platform::MB_OK);
        return false;
    }
    *reply = std::move(parsed);
    return true;
}
