/*
 * Runs systemctl as a child process to query and control services, and reports failures through
 * both *err and errno. The public calls that act on a service first go through CheckInstalled,
 * which validates the name, looks for systemd and has ParseSystemctlShow read the unit's
 * properties; only then does RunSystemctl issue the command. Creating, deleting and changing the
 * command line end in an error after that check, so callers can still tell a bad name from an
 * unsupported operation. No state is kept between calls.
 */
#include "platform/ServiceControl.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "platform/Process.h"

namespace platform {
namespace {

// "foo" becomes "foo.service" and "foo.service" stays as it is. Another ending isn't recognised,
// so "foo.timer" becomes "foo.timer.service".
std::string UnitName(const std::string& name) {
    const std::string suffix = ".service";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return name;
    }
    return name + suffix;
}

// Returns false so that callers can fail in one statement; err may be null, and errno is set
// either way.
bool Fail(int* err, int code) {
    if (err) *err = code;
    errno = code;
    return false;
}

// Checks the name and that systemd knows the service.
bool CheckInstalled(const std::string& name, ServiceStatus* status, int* err) {
    // Comes before anything is run, so an invalid name never reaches a command line.
    if (!IsValidServiceName(name)) return Fail(err, EINVAL);
    if (!ServiceManagerAvailable()) return Fail(err, ENOENT);
    std::string text;
    int code = -1;
    if (!RunAndCapture({"systemctl", "show", "--property=LoadState,ActiveState,ExecStart", "--", UnitName(name)}, &text,
                       &code)) {
        return Fail(err, errno ? errno : ENOENT);
    }
    if (code != 0) return Fail(err, EIO);
    ServiceStatus local;
    // Callers that only need the yes or no pass a null status, and the parser then fills a local
    // one.
    if (!ParseSystemctlShow(text, status ? status : &local)) return Fail(err, ENOENT);
    if (err) *err = 0;
    return true;
}

// Expects a name that CheckInstalled has accepted; the "--" in the arguments ends systemctl's
// options.
bool RunSystemctl(const std::vector<std::string>& args, int* err) {
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    if (!RunAndCapture(argv, nullptr, &code)) return Fail(err, errno ? errno : ENOENT);
    if (code != 0) return Fail(err, code == 4 ? EACCES : EIO);
    if (err) *err = 0;
    return true;
}

}  // namespace

// This directory exists only when systemd is the running init system, so an installed but inactive
// systemd doesn't count.
bool ServiceManagerAvailable() {
    struct stat st;
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsValidServiceName(const std::string& name) {
    // A leading "-" would look like an option.
    if (name.empty() || name.size() > 255 || name[0] == '-' || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                        c == '_' || c == '.' || c == '@' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool ParseSystemctlShow(const std::string& text, ServiceStatus* out) {
    std::istringstream in(text);
    std::string line, loadState, activeState, command;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first "=" only, because the value of ExecStart contains more of them.
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "LoadState") {
            loadState = value;
        } else if (key == "ActiveState") {
            activeState = value;
        } else if (key == "ExecStart" && command.empty()) {
            // From "{ path=/bin/a ; argv[]=/bin/a -x ; ignore_errors=no }" this takes "/bin/a -x".
            // The first entry that yields a command wins.
            const std::string tag = "argv[]=";
            size_t start = value.find(tag);
            if (start != std::string::npos) {
                start += tag.size();
                size_t end = value.find(" ;", start);
                command = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            }
        }
    }
    // Returns before out is touched, so a failed parse leaves the caller's status unchanged.
    if (loadState.empty() || loadState == "not-found") return false;
    out->activeState = activeState;
    // Transitional states such as "activating" count as not running.
    out->running = activeState == "active";
    out->commandLine = command;
    return true;
}

bool QueryService(const std::string& name, ServiceStatus* out, int* err) { return CheckInstalled(name, out, err); }

bool StartService(const std::string& name, int* err) {
    if (!CheckInstalled(name, nullptr, err)) return false;
    // With --no-block success means that the job was queued, not that the service is up;
    // QueryService tells the later state.
    return RunSystemctl({"start", "--no-block", "--", UnitName(name)}, err);
}

bool StopService(const std::string& name, int* err) {
    if (!CheckInstalled(name, nullptr, err)) return false;
    return RunSystemctl({"stop", "--no-block", "--", UnitName(name)}, err);
}

bool SetServiceAutoStart(const std::string& name, bool autoStart, int* err) {
    if (!CheckInstalled(name, nullptr, err)) return false;
    // Changes only whether the service starts at boot; one that is running or stopped now stays
    // so.
    return RunSystemctl({autoStart ? "enable" : "disable", "--", UnitName(name)}, err);
}

bool CreateService(const std::string& name, const std::string& commandLine, bool autoStart, int* err) {
    (void)commandLine;
    (void)autoStart;
    int e = 0;
    // Here a successful check is the error. Apart from a bad name, every failed check ends in
    // ENOSYS below.
    if (CheckInstalled(name, nullptr, &e)) return Fail(err, EEXIST);
    if (e == EINVAL) return Fail(err, EINVAL);
    // Unit files belong to the package that installs the program.
    return Fail(err, ENOSYS);
}

// An installed service yields ENOSYS, while a missing one keeps the error from the check.
bool DeleteService(const std::string& name, int* err) {
    if (!CheckInstalled(name, nullptr, err)) return false;
    return Fail(err, ENOSYS);
}

bool SetServiceCommandLine(const std::string& name, const std::string& commandLine, int* err) {
    (void)commandLine;
    if (!CheckInstalled(name, nullptr, err)) return false;
    return Fail(err, ENOSYS);
}

}  // namespace platform
