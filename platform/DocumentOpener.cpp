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

// The first word of what xdg-mime answers ("text/plain; charset=..." gives "text/plain"); empty
// when it is not there or fails.
std::string XdgMime(const std::vector<std::string>& argv) {
    std::string out;
    int code = -1;
    if (!RunAndCapture(argv, &out, &code, 4096) || code != 0) return std::string();
    out = out.substr(0, out.find('\n'));
    return Trim(out.substr(0, out.find(';')));
}

struct DesktopEntry {
    std::string exec;
    std::string tryExec;
    std::string icon;
    std::string name;
    bool hidden = false;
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
    const char* home = std::getenv("XDG_DATA_HOME");
    const char* user = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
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
    if (!entry.empty() && DesktopEntryCommand(entry, document, &argv)) return argv;
    LOG(WARNING) << "No default application found for " << document << " (type \"" << type << "\", entry \"" << id
                 << "\"): it is handed to xdg-open";
    return {"xdg-open", document};
}

bool DesktopEntryCommand(const std::string& entryFile, const std::string& document, std::vector<std::string>* argv) {
    DesktopEntry entry;
    if (!ReadDesktopEntry(entryFile, &entry) || entry.hidden || entry.exec.empty()) return false;
    if (!entry.tryExec.empty() && ResolveProgram(entry.tryExec).empty()) return false;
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
    if (out.empty()) return false;
    if (!named) out.push_back(document);
    if (argv != nullptr) *argv = out;
    return true;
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
    const std::string image = ResolveProgram(argv[0]);
    ProcessHandle process = SpawnProcess(argv);
    if (!process) return false;
    if (out != nullptr) {
        out->process = process;
        out->imagePath = image;
    }
    return true;
}

}  // namespace platform
