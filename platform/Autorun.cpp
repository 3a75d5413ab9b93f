/*
 * Keeps one desktop entry per name in the autostart folder and writes, reads or removes it. Each
 * operation checks the name first, because it becomes part of a path. Writing escapes the command
 * and swaps in a finished temporary file; reading finds the Exec line of the main group and undoes
 * the same escaping. EscapeExec and UnescapeExec must therefore change together.
 */
#include "platform/Autorun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/Folders.h"

namespace platform {
namespace {

// An array rather than a pointer, so sizeof(kExecKey) - 1 is the key's length, 5.
const char kExecKey[] = "Exec=";

// Desktop-entry string values escape backslashes and line breaks; "%" starts a field code
// in Exec, so a literal one is doubled.
std::string EscapeExec(const std::string& command) {
    std::string out;
    for (char c : command) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Works in one pass from left to right, so an escaped backslash followed by "n" stays a backslash
// and an "n" and does not become a line break. "50%%" gives "50%"; a single "%" or a backslash at
// the very end is kept. The letter escapes do not come from EscapeExec, but entries written by
// other programs may hold them.
std::string UnescapeExec(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            const char n = value[++i];
            switch (n) {
                case 's':
                    out.push_back(' ');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                default:
                    out.push_back(n);
                    break;
            }
        } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            out.push_back('%');
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool MakeDirs(const std::string& dir) {
    if (dir.empty()) {
        errno = ENOENT;
        return false;
    }
    // Starts at 1 so that a leading "/" does not produce an empty path: "/a/b" creates "/a" and
    // then "/a/b".
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            const std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    // EEXIST above is also what a plain file at that path gives, so the type is checked last. stat
    // follows links, so a link to a folder is accepted.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string EntryPath(const std::string& name) {
    const std::string dir = AutostartDir();
    return dir.empty() ? std::string() : dir + "/" + name + ".desktop";
}

}  // namespace

std::string AutostartDir() {
    // The person's session reads its autostart entries there, wherever the service's own settings lie.
    const std::string config = DesktopConfigHome();
    return config.empty() ? std::string() : config + "/autostart";
}

bool IsValidAutostartName(const std::string& name) {
    // 200 leaves room for the additions: ".desktop" makes 208 characters, and so do the leading
    // dot and ".XXXXXX" of the temporary name, below the usual limit of 255.
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
    for (char c : name) {
        if (c == '/' || c == '\0' || c == '\n' || c == '\r') return false;
    }
    return true;
}

bool AutostartWrite(const std::string& name, const std::string& command) {
    // A line break in the command would end the Exec line and start another key in the entry.
    if (!IsValidAutostartName(name) || command.find_first_of("\r\n", 0) != std::string::npos ||
        command.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    const std::string dir = AutostartDir();
    // An empty folder name, when no config home is known, fails here with ENOENT.
    if (!MakeDirs(dir)) return false;
    const std::string path = dir + "/" + name + ".desktop";
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\n" + kExecKey + EscapeExec(command) +
                             "\nX-GNOME-Autostart-enabled=true\n";

    // The temporary file lies in the target folder because rename replaces a file in one step only
    // within one file system.
    std::string tmp = dir + "/." + name + ".XXXXXX";
    int fd = ::mkstemp(&tmp[0]);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is repeated, and a short one continues from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp creates the file readable by its owner only, hence the fchmod. The fsync comes
    // before the rename so that the final name does not get ahead of the data on disk.
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // close and unlink can change errno, so the first failure's value is kept and put back at the
    // end.
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = saved;
    }
    return ok;
}

bool AutostartRead(const std::string& name, std::string* command) {
    if (!IsValidAutostartName(name)) {
        errno = EINVAL;
        return false;
    }
    std::ifstream in(EntryPath(name));
    if (!in) {
        errno = ENOENT;
        return false;
    }
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            // An Exec line in another group, such as a desktop action, must not be taken for the
            // program's own.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (inEntry && line.compare(0, sizeof(kExecKey) - 1, kExecKey) == 0) {
            // A null `command` turns the call into a test for an entry; on failure the string is
            // left untouched.
            if (command) *command = UnescapeExec(line.substr(sizeof(kExecKey) - 1));
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

bool AutostartRemove(const std::string& name) {
    if (!IsValidAutostartName(name)) {
        errno = EINVAL;
        return false;
    }
    const std::string path = EntryPath(name);
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

}  // namespace platform
