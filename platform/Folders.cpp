/*
 * Works out folder paths from environment variables, with fallbacks below the home, /tmp or
 * /var/lib. The helpers that take an Environment pointer read this process's variables when it is
 * null and the given map otherwise, so ConfigHome and ConfigHomeOf follow the same steps.
 * AbsoluteEnv turns an unset or relative value into an empty text, which is what triggers a
 * fallback. Results are not cached, so a changed variable shows at the next call. RuntimeDir
 * creates and checks its folder, while RuntimeDirOf only builds the path.
 */
#include "platform/Folders.h"

#include "platform/Process.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace platform {
namespace {

// A variable of an environment: this process's (none given) or another one's.
using Environment = std::map<std::string, std::string>;

// An XDG variable counts only when it holds an absolute path.
std::string AbsoluteValue(const char* v) {
    if (v == nullptr || v[0] != '/') return std::string();
    return v;
}

std::string AbsoluteEnv(const char* name, const Environment* env = nullptr) {
    if (env == nullptr) return AbsoluteValue(std::getenv(name));
    auto it = env->find(name);
    return it == env->end() ? std::string() : AbsoluteValue(it->second.c_str());
}

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Reads XDG_DESKTOP_DIR="..." of user-dirs.dirs; "$HOME/" at its start stands for the home.
std::string DesktopFromUserDirs(const std::string& file, const std::string& home) {
    std::ifstream in(file);
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=";
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        // The key must be the first thing after blanks, so a line commented out with "#" is passed
        // over.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        // getline leaves the "\r" of a CRLF line in place, and it would hide the closing quote.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        // The length test rejects a lone quote, which would otherwise pass as both the opening and
        // the closing one.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        // With home /home/u, "$HOME/Desk" becomes /home/u/Desk. "$HOMEX/Desk" is left as it is and
        // then fails the test for an absolute path.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            value = home + value.substr(5);
        }
        if (value.empty() || value[0] != '/') continue;
        // A desktop equal to the home means "no desktop" to the XDG tools.
        value = StripTrailingSlashes(value);
        // The search goes on after an unusable entry, so the first usable line wins.
        if (value == StripTrailingSlashes(home)) continue;
        return value;
    }
    return std::string();
}

}  // namespace

std::string ProgramPath() {
    // An upgrade may replace the program while it runs; ProcessImagePath drops the kernel's mark for that.
    return ProcessImagePath(::getpid());
}

std::string ProgramFolder() {
    std::string path = ProgramPath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    // "/opt/app/bin/prog" gives "/opt/app/bin/".
    return path.substr(0, slash + 1);
}

namespace {

// HomeDir of the environment.
std::string HomeIn(const Environment* env) {
    std::string home = AbsoluteEnv("HOME", env);
    if (!home.empty()) return StripTrailingSlashes(home);
    struct passwd pw;
    struct passwd* result = nullptr;
    // Holds the strings that pw points to, so it must outlive the use of pw_dir. An entry too big
    // for it makes getpwuid_r fail, which counts as no home.
    std::vector<char> buf(16384);
    // getpwuid_r returns its error rather than promising errno, and for an unknown user it returns
    // 0 with a null result. Hence both tests, and an errno set by hand.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] != '/') {
        errno = ENOENT;
        return std::string();
    }
    return StripTrailingSlashes(result->pw_dir);
}

std::string ConfigHomeIn(const Environment* env) {
    std::string dir = AbsoluteEnv("XDG_CONFIG_HOME", env);
    if (!dir.empty()) return StripTrailingSlashes(dir);
    std::string home = HomeIn(env);
    return home.empty() ? std::string() : home + "/.config";
}

std::string RuntimeDirIn(const Environment* env) {
    const std::string base = AbsoluteEnv("XDG_RUNTIME_DIR", env);
    // The user id keeps users apart in the shared /tmp.
    return base.empty() ? "/tmp/velto-" + std::to_string(::getuid()) : StripTrailingSlashes(base) + "/velto";
}

}  // namespace

std::string HomeDir() { return HomeIn(nullptr); }

std::string ConfigHome() { return ConfigHomeIn(nullptr); }

std::string ConfigHomeOf(const std::map<std::string, std::string>& env) { return ConfigHomeIn(&env); }

std::string RuntimeDirOf(const std::map<std::string, std::string>& env) { return RuntimeDirIn(&env); }

std::string DesktopConfigHome() {
    const std::string dir = AbsoluteEnv("VELTO_DESKTOP_CONFIG_HOME");
    return dir.empty() ? ConfigHome() : StripTrailingSlashes(dir);
}

std::string UiProgramPath(const std::string& serviceFolder) {
    const std::string folder = StripTrailingSlashes(serviceFolder);
    const size_t slash = folder.rfind('/');
    // "/opt/app/bin/" gives "/opt/app/velto". The trailing slash has to go first, or rfind would
    // find it and remove no element.
    return (slash == std::string::npos ? std::string() : folder.substr(0, slash)) + "/velto";
}

std::string DataHome() {
    std::string dir = AbsoluteEnv("XDG_DATA_HOME");
    if (!dir.empty()) return StripTrailingSlashes(dir);
    std::string home = HomeDir();
    return home.empty() ? std::string() : home + "/.local/share";
}

std::string CommonAppDataDir() {
    std::string dir = AbsoluteEnv("VELTO_COMMON_APPDATA_DIR");
    return dir.empty() ? std::string("/var/lib") : StripTrailingSlashes(dir);
}

std::string DesktopDir() {
    std::string home = HomeDir();
    if (home.empty()) return std::string();
    // Can't be empty here: with a home found, ConfigHome can fall back to its .config.
    std::string config = ConfigHome();
    std::string desktop = DesktopFromUserDirs(config + "/user-dirs.dirs", home);
    return desktop.empty() ? home + "/Desktop" : desktop;
}

std::string TempDir() {
    std::string dir = AbsoluteEnv("TMPDIR");
    return dir.empty() ? std::string("/tmp") : StripTrailingSlashes(dir);
}

std::string RuntimeDir() {
    const std::string dir = RuntimeDirIn(nullptr);
    // A folder left from an earlier call is fine at this point; the checks below decide whether it
    // is used. Only the last element is created, so a missing $XDG_RUNTIME_DIR makes this fail.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    struct stat st;
    // lstat: a symbolic link planted in /tmp must not redirect us.
    if (::lstat(dir.c_str(), &st) != 0) return std::string();
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        errno = EACCES;
        return std::string();
    }
    // Comes after the owner check, so the mode is changed only once the folder has proved to be
    // this user's. For example, 0755 & 0077 is 0055, not zero, so the folder is narrowed to 0700.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::string();
    return dir;
}

}  // namespace platform
