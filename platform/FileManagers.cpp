#include "platform/FileManagers.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace platform {
namespace {

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The shell of the system the client was designed for, and its surrogate host.
const char* const kShell[] = {"explorer.exe", "dllhost.exe"};

// The windowed file managers of the Linux desktops.
const char* const kDesktop[] = {"nautilus", "dolphin", "thunar", "nemo", "caja", "pcmanfm", "pcmanfm-qt", "krusader",
                                "doublecmd"};

// The command-line tools a person runs to handle files, each run being that person's own change.
const char* const kTools[] = {
    // The console file manager.
    "mc",
    // coreutils that create, copy, move, link or delete names ("cp a b", "mv", "rm -r", "mkdir -p",
    // "install", "ln", "touch", "truncate -s", "dd of=", "tee f", "split", "shred -u", "mktemp").
    "cp", "mv", "rm", "rmdir", "mkdir", "install", "ln", "link", "unlink", "touch", "truncate", "dd", "tee", "split",
    "csplit", "shred", "mktemp", "mkfifo", "mknod", "chmod", "chown", "chgrp", "sync",
    // coreutils that only read or print: they change no name, and counting them keeps the rule
    // simple ("every coreutils program").
    "[", "arch", "b2sum", "base32", "base64", "basename", "basenc", "cat", "chcon", "cksum", "comm", "cut", "date",
    "df", "dir", "dircolors", "dirname", "du", "echo", "env", "expand", "expr", "factor", "false", "fmt", "fold",
    "groups", "head", "hostid", "id", "join", "logname", "ls", "md5sum", "md5sum.textutils", "nice", "nl", "nohup",
    "nproc", "numfmt", "od", "paste", "pathchk", "pinky", "pr", "printenv", "printf", "ptx", "pwd", "readlink",
    "realpath", "runcon", "seq", "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum", "shuf", "sleep",
    "sort", "stat", "stdbuf", "stty", "sum", "tac", "tail", "test", "timeout", "tr", "true", "tsort", "tty", "uname",
    "unexpand", "uniq", "users", "vdir", "wc", "who", "whoami", "yes",
    // findutils: "find -delete" deletes at a person's command (what find or xargs runs is judged by
    // its own name).
    "find", "xargs",
    // Sync, archive and unpack: what they write is the tree the person asked for, under its final
    // names (rsync's and git's temporary names are renamed on the server at once).
    "rsync", "tar", "cpio", "unzip",
    // Version control: a repository's files are the person's files.
    "git"};

std::vector<std::string> OverrideNames() {
    std::vector<std::string> names;
    const char* env = std::getenv("VELTO_FILE_MANAGERS");
    if (env == nullptr || *env == '\0') return names;
    std::stringstream ss(env);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) names.push_back(Lower(item));
    }
    return names;
}

template <size_t N>
bool InList(const char* const (&list)[N], const std::string& lower) {
    for (const char* name : list) {
        if (lower == name) return true;
    }
    return false;
}

}  // namespace

bool IsFileManagerName(const std::string& name) {
    std::string lower = Lower(name);
    if (lower.empty()) return false;
    if (lower.find("totalcmd") != std::string::npos) return true;
    std::vector<std::string> overrides = OverrideNames();
    if (!overrides.empty()) {
        for (const std::string& n : overrides) {
            if (n == lower) return true;
        }
        return false;
    }
    return InList(kShell, lower) || InList(kDesktop, lower) || InList(kTools, lower);
}

}  // namespace platform
