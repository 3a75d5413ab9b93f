#include "platform/DocumentOpener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace platform {
namespace {

// Extensions that desktops hand to a launcher or an interpreter instead of a viewer.
const std::set<std::string>& LaunchingExtensions() {
    static const std::set<std::string> s_ext = {".desktop", ".exe",      ".com", ".bat", ".cmd", ".msi", ".scr", ".pif",
                                                ".jar",     ".appimage", ".run", ".sh",  ".bin", ".vbs", ".ps1"};
    return s_ext;
}

std::string LowerExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::string();
    std::string ext = name.substr(dot);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

}  // namespace

std::vector<std::string> DocumentHandler() {
    const char* env = std::getenv("VELTO_DOCUMENT_OPENER");
    std::vector<std::string> argv;
    if (env != nullptr && *env != '\0') argv = SplitCommandLine(env);
    if (argv.empty()) argv.push_back("xdg-open");
    return argv;
}

std::string ResolveProgram(const std::string& program) {
    if (program.empty()) return std::string();
    auto resolved = [](const std::string& path) -> std::string {
        if (::access(path.c_str(), X_OK) != 0) return std::string();
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) return std::string();
        std::string out(real);
        std::free(real);
        return out;
    };
    if (program.find('/') != std::string::npos) return resolved(program);
    const char* env = std::getenv("PATH");
    const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = end > start ? path.substr(start, end - start) : ".";
        const std::string found = resolved(dir + "/" + program);
        if (!found.empty()) return found;
        start = end + 1;
    }
    return std::string();
}

bool IsLaunchable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (LaunchingExtensions().count(LowerExtension(path)) > 0) return true;
    if (!S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[4] = {0, 0, 0, 0};
    const ssize_t n = ::read(fd, head, sizeof(head));
    ::close(fd);
    if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
    return n == 4 && std::memcmp(head,
                                 "\x7f"
                                 "ELF",
                                 4) == 0;
}

bool OpenDocument(const std::string& path, OpenedDocument* out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;  // errno from stat
    if (IsLaunchable(path)) {
        errno = EACCES;
        return false;
    }
    std::vector<std::string> argv = DocumentHandler();
    const std::string image = ResolveProgram(argv[0]);
    argv.push_back(path);
    ProcessHandle process = SpawnProcess(argv);
    if (!process) return false;
    if (out != nullptr) {
        out->process = process;
        out->imagePath = image;
    }
    return true;
}

}  // namespace platform
