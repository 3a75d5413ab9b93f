/*
 * Decides whether this process can reach a service and, when it can't, looks for a running one to
 * adopt. ReachServiceForDriver asks the pipe of the current environment first; on silence it goes
 * through the processes, works out from each one's own environment which drive it serves, and
 * copies the values of a sole match into this process. That change is process-wide, so it has to
 * come before the driver's module looks up its folders. The pipe is then asked again, and
 * MissingForDriver describes whatever environment is in force by that time.
 */
#include "vd/win/common/DriverEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "platform/Drives.h"
#include "platform/Folders.h"
#include "platform/LocalPipe.h"
#include "platform/Process.h"
#include "platform/ProcessEnvironment.h"
#include "vd/win/common/ServiceRpc.h"

namespace {

// The same list is used to show, collect and set values. A variable left out of it is neither
// reported nor carried over from an adopted service.
const char* const kVariables[] = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "VELTO_DRIVE_ROOT"};

// A process's environment, of which the service's folders follow.
using Values = std::map<std::string, std::string>;

// Uses lstat, so a symbolic link to a socket doesn't count. A socket file can outlive its process:
// true means that the pipe's file exists, not that somebody listens on it.
bool IsSocket(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Keeps an unset variable apart from an empty one: "NAME=(unset)" against "NAME=".
std::string Shown(const Values& env, const char* name) {
    auto it = env.find(name);
    return std::string(name) + "=" + (it == env.end() ? std::string("(unset)") : it->second);
}

// Reads the live environment, so after UseValues it shows the adopted service's values and not
// those the driver was started with.
std::string ShownHere(const char* name) {
    const char* value = std::getenv(name);
    return std::string(name) + "=" + (value == nullptr ? "(unset)" : value);
}

// The RPC pipe a process of this user with that environment serves.
std::string PipeOf(const Values& env) { return platform::RuntimeDirOf(env) + "/" + kServiceRpcPipe; }

// A running veltoservice of this user whose pipe exists, and its environment.
struct RunningService {
    pid_t pid = 0;
    // The whole environment, not just the three variables, because the folder lookups take it as
    // it is.
    Values env;
};

// The owner of /proc/<pid> stands for the process's user. A process that has ended in the meantime
// fails the stat and counts as not owned.
bool OwnedByThisUser(pid_t pid) {
    struct stat st;
    const std::string proc = "/proc/" + std::to_string(pid);
    return ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// Scans afresh on each call. A process list that can't be read gives the same empty result as no
// service running.
std::vector<RunningService> RunningServicesOfThisUser() {
    std::vector<RunningService> services;
    std::vector<platform::ProcessInfo> processes;
    if (!platform::ListProcesses(processes)) return services;
    for (const auto& p : processes) {
        if (p.name != "veltoservice" || !OwnedByThisUser(p.pid)) continue;
        RunningService service;
        service.pid = p.pid;
        // The environment must be read before PipeOf can use it, so the order of the two tests
        // matters. A process that ends in between is skipped.
        if (!platform::ProcessEnvironment(p.pid, &service.env) || !IsSocket(PipeOf(service.env))) continue;
        services.push_back(std::move(service));
    }
    return services;
}

// Each running veltoservice of this user whose pipe exists: its id and the three values.
std::vector<std::string> RunningServices() {
    std::vector<std::string> lines;
    for (const RunningService& service : RunningServicesOfThisUser()) {
        std::string line = "veltoservice " + std::to_string(service.pid) + " runs with";
        for (const char* name : kVariables) line += " " + Shown(service.env, name);
        lines.push_back(line);
    }
    return lines;
}

// Whether a service answers on the RPC pipe of this environment: it is asked about a path, a
// question that changes nothing.
bool ServiceAnswers(const std::string& path) {
    // One attempt, without the retries of CallServiceRpc: a connection that fails for whatever
    // reason counts as no answer.
    platform::LocalPipeConnection pipe;
    if (pipe.Connect(kServiceRpcPipe) != 0) return false;
    const nlohmann::json request = {{"MethodName", "IsVdPath"}, {"Param", {{"Path", path}}}};
    // Bytes that aren't UTF-8 would make a strict dump throw. Replacing them is fine here, since
    // only the fact of an answer counts and not what it says about the path.
    if (pipe.Send(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) != 0) return false;
    std::string answer;
    return pipe.Receive(kRpcMessageMax, &answer, 5000) == 0 &&
           !nlohmann::json::parse(answer, nullptr, false).is_discarded();
}

// ShareMountName of the configuration; false when there is none to read.
bool MountName(const std::string& conf, std::string* name) {
    std::ifstream in(conf, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    // The order is needed: a text that doesn't parse isn't an object, and a const document must
    // not be indexed by a key it lacks. *name is left alone on failure.
    if (!doc.is_object() || !doc.contains("ShareMountName") || !doc["ShareMountName"].is_string()) return false;
    *name = doc["ShareMountName"].get<std::string>();
    return true;
}

// The folder of the drive a service with that environment mounts; empty when it names none.
std::string DriveOf(const Values& env) {
    // An empty home is ruled out first, or the file would be looked for under the root folder. A
    // mount name of "0" means no drive, as in IsOnVirtualDrive.
    const std::string home = platform::ConfigHomeOf(env);
    std::string name;
    if (home.empty() || !MountName(home + "/velto/veltoservice.conf", &name) || name == "0") return std::string();
    return platform::DriveFolderOf(name, env);
}

// Whether the paths lie on the drive.
bool PathsOnDrive(const std::vector<std::string>& paths, bool anyPath, const std::string& drive) {
    size_t on = 0;
    for (const std::string& path : paths) on += IsInFolder(path, drive) ? 1 : 0;
    // With one of two paths on the drive, anyPath gives 1 > 0, true; without it 1 == 2, false. No
    // paths at all never match, though 0 == 0 would.
    return !paths.empty() && (anyPath ? on > 0 : on == paths.size());
}

// The one running service of this user whose drive holds the paths: its id and values; 0 when there
// is none or more than one.
pid_t OwningService(const std::vector<std::string>& paths, bool anyPath, Values* values) {
    // *values may be filled even when 0 is returned, because a second match is found after the
    // first was stored. Use it only with a positive result.
    pid_t owner = 0;
    for (const RunningService& service : RunningServicesOfThisUser()) {
        if (!PathsOnDrive(paths, anyPath, DriveOf(service.env))) continue;
        if (owner != 0) return 0;  // two of them: neither is taken for the one
        owner = service.pid;
        values->clear();
        for (const char* name : kVariables) {
            auto it = service.env.find(name);
            if (it != service.env.end()) (*values)[name] = it->second;
        }
    }
    return owner;
}

// The three values for this process and the module it loads, set as given (absent ones unset).
void UseValues(const Values& values) {
    // A variable the service didn't have is removed, not set to empty, so that the same defaults
    // apply here as there.
    for (const char* name : kVariables) {
        auto it = values.find(name);
        if (it == values.end()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, it->second.c_str(), 1);
        }
    }
}

}  // namespace

std::vector<std::string> MissingForDriver(const std::vector<std::string>& paths, bool anyPath, bool serviceAnswers) {
    std::vector<std::string> missing;
    const std::string pipe = platform::LocalEndpointPath(kServiceRpcPipe);
    if (!serviceAnswers) {
        missing.push_back("no service answers in this environment: " +
                          (pipe.empty()        ? std::string("no runtime folder")
                           : !IsSocket(pipe) ? pipe + " does not exist"
                                             : "nothing answers on " + pipe) +
                          " (" + ShownHere("XDG_RUNTIME_DIR") + ")");
        const std::vector<std::string> running = RunningServices();
        if (running.empty()) missing.push_back("no veltoservice of this user is running");
        for (const std::string& line : running) missing.push_back(line + "; run the driver with the same values");
    }
    const std::string conf = ConfFilePath("velto/veltoservice.conf");
    std::string mountName;
    if (!MountName(conf, &mountName)) {
        missing.push_back("no drive is known: " + conf + " holds no ShareMountName (" + ShownHere("XDG_CONFIG_HOME") +
                          ")");
        return missing;
    }
    // "0" is turned into an empty folder so that it ends in the "names no drive" line below.
    const std::string folder = mountName == "0" ? std::string() : platform::DriveFolder(mountName);
    if (folder.empty()) {
        missing.push_back("ShareMountName \"" + mountName + "\" of " + conf + " names no drive");
        return missing;
    }
    // An unmounted drive doesn't end the checks: whether a path lies on the drive is decided from
    // its text alone.
    if (!platform::IsMountPoint(folder)) {
        missing.push_back("the drive " + folder + " is not mounted (" + ShownHere("VELTO_DRIVE_ROOT") + ")");
    }
    std::vector<std::string> off;
    for (const std::string& path : paths) {
        if (!IsOnVirtualDrive(path)) off.push_back(path);
    }
    // With two paths and one off the drive, 1 < 2 and nothing is said; with both off, 2 < 2 fails
    // and each gets its line.
    if (anyPath && off.size() < paths.size()) return missing;
    for (const std::string& path : off) missing.push_back(path + " is not on the drive " + folder);
    return missing;
}

bool ReachServiceForDriver(const char* program, const std::vector<std::string>& paths, bool anyPath) {
    // Without paths the question carries an empty one, and OwningService then finds no match, so
    // no other service is adopted.
    const std::string probe = paths.empty() ? std::string() : paths.front();
    bool bAnswers = ServiceAnswers(probe);
    if (!bAnswers) {
        Values values;
        const pid_t owner = OwningService(paths, anyPath, &values);
        if (owner > 0) {
            std::fprintf(stderr, "%s: the drive of veltoservice %d holds the path: that service is asked\n", program,
                         static_cast<int>(owner));
            // Must come before the second question, which is to reach the adopted service's pipe.
            // The values stay set even if that one fails too.
            UseValues(values);
            bAnswers = ServiceAnswers(probe);
        }
    }
    // Printed even when the service answers, for instance when the drive isn't mounted. Such lines
    // are only warnings: the result depends on the answer alone.
    for (const std::string& line : MissingForDriver(paths, anyPath, bAnswers)) {
        std::fprintf(stderr, "%s: %s\n", program, line.c_str());
    }
    if (bAnswers) return true;
    std::fprintf(stderr, "%s: no service answers; nothing was asked\n", program);
    return false;
}

// `out` must not be the same vector as `paths`, as it is cleared before they are read. After a
// failure it holds the paths converted so far.
bool FromCurrentFolder(const char* program, const std::vector<std::string>& paths, std::vector<std::string>* out) {
    out->clear();
    for (const std::string& path : paths) {
        boost::filesystem::path full(path);
        // An empty path is kept out of this branch, or it would turn into the current folder.
        if (!path.empty() && !full.is_absolute()) {
            boost::system::error_code ec;
            const boost::filesystem::path folder = boost::filesystem::current_path(ec);
            if (ec) {
                std::fprintf(stderr, "%s: the current folder can't be read (%s): %s can't be found from it\n", program,
                             ec.message().c_str(), path.c_str());
                return false;
            }
            full = folder / full;
        }
        // Works on the text only: from /home/u, "a/../b" becomes /home/u/b even when "a" is a
        // symbolic link to somewhere else.
        full = full.lexically_normal();
        // "dir/" and "dir/." come out as "dir/.": the folder itself.
        if (full.filename() == ".") full = full.parent_path();
        out->push_back(full.string());
    }
    return true;
}
