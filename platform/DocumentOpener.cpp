#include "platform/DocumentOpener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include <glog/logging.h>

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

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// An absolute folder named by the variable; empty otherwise.
std::string FolderOf(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// The desktop's own settings folders, where the service's XDG folders point elsewhere (as the run
// script's do): the defaults and applications of the person are theirs, not the service's.
std::vector<std::string> DesktopEnvironment() {
    std::vector<std::string> env;
    const std::string config = FolderOf("VELTO_DESKTOP_CONFIG_HOME");
    const std::string data = FolderOf("VELTO_DESKTOP_DATA_HOME");
    if (!config.empty()) env.push_back("XDG_CONFIG_HOME=" + config);
    if (!data.empty()) env.push_back("XDG_DATA_HOME=" + data);
    return env;
}

bool GraphicalSession() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The first word of what xdg-mime answers ("text/plain; charset=..." gives "text/plain"); empty
// when it is not there or fails.
std::string XdgMime(const std::vector<std::string>& argv) {
    std::string out;
    int code = -1;
    if (!RunAndCapture(argv, &out, &code, 4096, DesktopEnvironment()) || code != 0) return std::string();
    out = out.substr(0, out.find('\n'));
    return Trim(out.substr(0, out.find(';')));
}

struct DesktopEntry {
    std::string exec;
    std::string tryExec;
    std::string icon;
    std::string name;
    bool hidden = false;
    bool terminal = false;  // a program that runs in a terminal
};

// A string value with its escapes undone: \s \n \t \r \\ (others stay for the Exec quoting).
std::string UnescapeValue(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        switch (c) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += c;
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group (untranslated ones) that opening a document needs.
bool ReadDesktopEntry(const std::string& file, DesktopEntry* entry) {
    std::ifstream in(file);
    if (!in) return false;
    bool inGroup = false;
    bool seen = false;
    std::string type;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inGroup = line == "[Desktop Entry]";
            seen = seen || inGroup;
            continue;
        }
        if (!inGroup) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = UnescapeValue(Trim(line.substr(eq + 1)));
        if (key == "Exec") entry->exec = value;
        else if (key == "TryExec") entry->tryExec = value;
        else if (key == "Icon") entry->icon = value;
        else if (key == "Name") entry->name = value;
        else if (key == "Type") type = value;
        else if (key == "Hidden") entry->hidden = value == "true";
        else if (key == "Terminal") entry->terminal = value == "true";
    }
    return seen && (type.empty() || type == "Application");
}

// An Exec value in arguments: blanks separate, double quotes group, and inside quotes a backslash
// makes the next " ` $ or backslash plain.
std::vector<std::string> SplitExec(const std::string& exec) {
    std::vector<std::string> out;
    std::string current;
    bool inQuotes = false;
    bool hasToken = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (inQuotes && c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1]) != nullptr) {
            current += exec[++i];
        } else if (c == '"') {
            inQuotes = !inQuotes;
            hasToken = true;
        } else if (!inQuotes && (c == ' ' || c == '\t' || c == '\n')) {
            if (hasToken) out.push_back(current);
            current.clear();
            hasToken = false;
        } else {
            current += c;
            hasToken = true;
        }
    }
    if (hasToken) out.push_back(current);
    return out;
}

std::vector<std::string> ApplicationDirs() {
    std::vector<std::string> dirs;
    std::string home = FolderOf("VELTO_DESKTOP_DATA_HOME");
    if (home.empty()) home = FolderOf("XDG_DATA_HOME");
    const char* user = std::getenv("HOME");
    if (!home.empty()) {
        dirs.push_back(home);
    } else if (user != nullptr && *user != '\0') {
        dirs.push_back(std::string(user) + "/.local/share");
    }
    const char* env = std::getenv("XDG_DATA_DIRS");
    const std::string list = env != nullptr && *env != '\0' ? env : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start && list[start] == '/') dirs.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    for (std::string& d : dirs) d += "/applications/";
    return dirs;
}

// The file of a desktop entry id: "a-b.desktop" may also be "a/b.desktop" below an applications folder.
std::string FindDesktopEntry(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos || id[0] == '.') return std::string();
    std::vector<std::string> names = {id};
    std::string name = id;
    for (size_t dash = name.find('-'); dash != std::string::npos; dash = name.find('-', dash + 1)) {
        name[dash] = '/';
        names.push_back(name);
    }
    for (const std::string& dir : ApplicationDirs()) {
        for (const std::string& n : names) {
            struct stat st {};
            if (::stat((dir + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir + n;
        }
    }
    return std::string();
}

}  // namespace

namespace {

enum class EntryUse {
    kNone,      // no application entry that can run
    kCommand,   // the argument vector is there
    kTerminal,  // a program for a terminal, and no terminal can be opened here
};

EntryUse EntryCommand(const std::string& entryFile, const std::string& document, std::vector<std::string>* argv) {
    DesktopEntry entry;
    if (!ReadDesktopEntry(entryFile, &entry) || entry.hidden || entry.exec.empty()) return EntryUse::kNone;
    if (!entry.tryExec.empty() && ResolveProgram(entry.tryExec).empty()) return EntryUse::kNone;
    std::vector<std::string> out;
    bool named = false;
    for (const std::string& arg : SplitExec(entry.exec)) {
        if (arg == "%i") {
            if (!entry.icon.empty()) {
                out.push_back("--icon");
                out.push_back(entry.icon);
            }
            continue;
        }
        std::string expanded;
        for (size_t i = 0; i < arg.size(); ++i) {
            if (arg[i] != '%' || i + 1 == arg.size()) {
                expanded += arg[i];
                continue;
            }
            switch (arg[++i]) {
                case 'f':
                case 'F':
                case 'u':
                case 'U':
                    // One document: a local path serves where a list or a URL may stand.
                    expanded += document;
                    named = true;
                    break;
                case 'i':
                    expanded += entry.icon;
                    break;
                case 'c':
                    expanded += entry.name;
                    break;
                case 'k':
                    expanded += entryFile;
                    break;
                case '%':
                    expanded += '%';
                    break;
                default:
                    break;  // %d %D %n %N %v %m and unknown codes: dropped
            }
        }
        if (expanded.empty() && !arg.empty()) continue;  // nothing but dropped codes
        out.push_back(expanded);
    }
    if (out.empty()) return EntryUse::kNone;
    if (!named) out.push_back(document);
    if (entry.terminal) {
        // Started bare, a terminal program finds no terminal and ends at once, as if the editing
        // had ended: it gets the desktop's terminal, or it is not started at all.
        if (!GraphicalSession() || ResolveProgram("x-terminal-emulator").empty()) return EntryUse::kTerminal;
        out.insert(out.begin(), {"x-terminal-emulator", "-e"});
    }
    if (argv != nullptr) *argv = out;
    return EntryUse::kCommand;
}

}  // namespace

std::vector<std::string> DocumentHandler(const std::string& document) {
    const char* env = std::getenv("VELTO_DOCUMENT_OPENER");
    std::vector<std::string> argv;
    if (env != nullptr && *env != '\0') argv = SplitCommandLine(env);
    if (!argv.empty()) {
        argv.push_back(document);
        return argv;
    }
    const std::string type = XdgMime({"xdg-mime", "query", "filetype", document});
    const std::string id = type.empty() ? std::string() : XdgMime({"xdg-mime", "query", "default", type});
    const std::string entry = FindDesktopEntry(id);
    if (!entry.empty()) {
        const EntryUse use = EntryCommand(entry, document, &argv);
        if (use == EntryUse::kCommand) return argv;
        if (use == EntryUse::kTerminal) {
            // xdg-open would start the same program without a terminal.
            LOG(WARNING) << "The default application of " << document << " (" << id
                         << ") runs in a terminal, and no terminal can be opened here (no graphical session or "
                            "no x-terminal-emulator): the document is not opened";
            return {};
        }
    }
    LOG(WARNING) << "No default application found for " << document << " (type \"" << type << "\", entry \"" << id
                 << "\"): it is handed to xdg-open";
    return {"xdg-open", document};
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
    const std::vector<std::string> argv = DocumentHandler(path);
    if (argv.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::string image = ResolveProgram(argv[0]);
    // The application runs with the person's own settings too.
    ProcessHandle process = SpawnProcess(argv, std::string(), DesktopEnvironment());
    if (!process) return false;
    if (out != nullptr) {
        out->process = process;
        out->imagePath = image;
    }
    return true;
}

}  // namespace platform
