// Runs before anything of a test program reads its environment: see HermeticEnv.h. A test that
// wants a desktop, a folder or a program sets it itself.
#include "common/HermeticEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

std::string testenv::SystemBin() { return VELTO_TEST_SYSTEM_BIN; }

namespace {

// The person's desktop session and the service's settings a person may have exported.
const char* const kCleared[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
    "XDG_SESSION_TYPE", "DESKTOP_SESSION", "BROWSER", "TERMINAL", "VELTO_DESKTOP_CONFIG_HOME",
    "VELTO_DESKTOP_DATA_HOME", "VELTO_DOCUMENT_OPENER", "VELTO_DRIVE_ROOT", "VELTO_FILE_MANAGERS",
    "VELTO_SERVICE_PORT", "VELTO_UI_ORIGINS", "VELTO_REGISTRY_FILE", "VELTO_COMMON_APPDATA_DIR", "VELTO_BOOT_PHP",
    "VELTO_RUN_DIR", "VELTO_SERVER_URL", "VELTO_ACCOUNT", "VELTO_PASSWORD"};

// Plain data: set before the program's other globals are made, so none of them may reset it.
pid_t g_owner = 0;
char g_home[4096];

void RemoveHome() {
    // Only the program that made it (a forked child that exits must not take it away).
    if (::getpid() != g_owner || g_home[0] == '\0' || std::getenv("VELTO_KEEP_TEMP") != nullptr) return;
    boost::system::error_code ec;
    boost::filesystem::remove_all(g_home, ec);
}

// A death test's child: the test run again in a process of its own, which dies in it.
bool IsDeathTestChild() {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string args;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) args.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return args.find("--gtest_internal_run_death_test") != std::string::npos;
}

__attribute__((constructor(101))) void MakeHermetic() {
    // A death test's child makes its home inside the home of the test's program, which removes it:
    // the child's own end removes nothing.
    const char* parentHome = std::getenv("HOME");
    const std::string inside = IsDeathTestChild() && parentHome != nullptr && *parentHome != '\0' ? parentHome : "";
    for (const char* name : kCleared) ::unsetenv(name);
    ::setenv("PATH", testenv::SystemBin().c_str(), 1);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (!inside.empty() ? inside : std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")) +
                          "/velto-home-XXXXXX";
    if (pattern.size() >= sizeof g_home - 32 || ::mkdtemp(&pattern[0]) == nullptr) return;
    pattern.copy(g_home, pattern.size());
    g_owner = ::getpid();
    std::atexit(RemoveHome);
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", ""},          {"XDG_CONFIG_HOME", "/config"}, {"XDG_DATA_HOME", "/data"},
        {"XDG_CACHE_HOME", "/cache"}, {"XDG_STATE_HOME", "/state"}, {"XDG_RUNTIME_DIR", "/run"},
        {"XDG_CONFIG_DIRS", "/etc-xdg"}, {"XDG_DATA_DIRS", "/share"}};
    for (const auto& [name, sub] : folders) {
        const std::string dir = std::string(g_home) + sub;
        ::mkdir(dir.c_str(), 0700);
        ::setenv(name, dir.c_str(), 1);
    }
}

}  // namespace
