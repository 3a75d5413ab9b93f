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

struct Entry {
    const char* szName;
    FileManagerKind kind;
};

constexpr FileManagerKind W = FileManagerKind::kWindowed;
constexpr FileManagerKind C = FileManagerKind::kCommandLine;

// Every name that counts, with its kind.
// clang-format off
const Entry kFileManagers[] = {
    // The shell of the system the client was designed for, and its surrogate host.
    {"explorer.exe", W}, {"dllhost.exe", W},
    // The windowed file managers of the Linux desktops.
    {"nautilus", W}, {"dolphin", W}, {"thunar", W}, {"nemo", W}, {"caja", W}, {"pcmanfm", W}, {"pcmanfm-qt", W},
    {"krusader", W}, {"doublecmd", W},
    // The command-line tools a person runs to handle files, each run being that person's own
    // change. The console file manager:
    {"mc", C},
    // coreutils that create, copy, move, link or delete names ("cp a b", "mv", "rm -r", "mkdir -p",
    // "install", "ln", "touch", "truncate -s", "dd of=", "tee f", "split", "shred -u", "mktemp").
    {"cp", C}, {"mv", C}, {"rm", C}, {"rmdir", C}, {"mkdir", C}, {"install", C}, {"ln", C}, {"link", C},
    {"unlink", C}, {"touch", C}, {"truncate", C}, {"dd", C}, {"tee", C}, {"split", C}, {"csplit", C}, {"shred", C},
    {"mktemp", C}, {"mkfifo", C}, {"mknod", C}, {"chmod", C}, {"chown", C}, {"chgrp", C}, {"sync", C},
    // coreutils that only read or print: they change no name, and counting them keeps the rule
    // simple ("every coreutils program").
    {"[", C}, {"arch", C}, {"b2sum", C}, {"base32", C}, {"base64", C}, {"basename", C}, {"basenc", C}, {"cat", C},
    {"chcon", C}, {"cksum", C}, {"comm", C}, {"cut", C}, {"date", C}, {"df", C}, {"dir", C}, {"dircolors", C},
    {"dirname", C}, {"du", C}, {"echo", C}, {"env", C}, {"expand", C}, {"expr", C}, {"factor", C}, {"false", C},
    {"fmt", C}, {"fold", C}, {"groups", C}, {"head", C}, {"hostid", C}, {"id", C}, {"join", C}, {"logname", C},
    {"ls", C}, {"md5sum", C}, {"md5sum.textutils", C}, {"nice", C}, {"nl", C}, {"nohup", C}, {"nproc", C},
    {"numfmt", C}, {"od", C}, {"paste", C}, {"pathchk", C}, {"pinky", C}, {"pr", C}, {"printenv", C}, {"printf", C},
    {"ptx", C}, {"pwd", C}, {"readlink", C}, {"realpath", C}, {"runcon", C}, {"seq", C}, {"sha1sum", C},
    {"sha224sum", C}, {"sha256sum", C}, {"sha384sum", C}, {"sha512sum", C}, {"shuf", C}, {"sleep", C}, {"sort", C},
    {"stat", C}, {"stdbuf", C}, {"stty", C}, {"sum", C}, {"tac", C}, {"tail", C}, {"test", C}, {"timeout", C},
    {"tr", C}, {"true", C}, {"tsort", C}, {"tty", C}, {"uname", C}, {"unexpand", C}, {"uniq", C}, {"users", C},
    {"vdir", C}, {"wc", C}, {"who", C}, {"whoami", C}, {"yes", C},
    // findutils: "find -delete" deletes at a person's command (what find or xargs runs is judged by
    // its own name).
    {"find", C}, {"xargs", C},
    // Sync, archive and unpack: what they write is the tree the person asked for, under its final
    // names (rsync's and git's temporary names are renamed on the server at once).
    {"rsync", C}, {"tar", C}, {"cpio", C}, {"unzip", C},
    // Version control: a repository's files are the person's files.
    {"git", C}};
// clang-format on

FileManagerKind ListedKind(const std::string& lower) {
    for (const Entry& entry : kFileManagers) {
        if (lower == entry.szName) return entry.kind;
    }
    return FileManagerKind::kNone;
}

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

}  // namespace

FileManagerKind FileManagerKindOf(const std::string& name) {
    std::string lower = Lower(name);
    if (lower.empty()) return FileManagerKind::kNone;
    if (lower.find("totalcmd") != std::string::npos) return FileManagerKind::kWindowed;
    std::vector<std::string> overrides = OverrideNames();
    if (overrides.empty()) return ListedKind(lower);
    for (const std::string& n : overrides) {
        if (n != lower) continue;
        const FileManagerKind kind = ListedKind(lower);
        return kind == FileManagerKind::kNone ? FileManagerKind::kWindowed : kind;
    }
    return FileManagerKind::kNone;
}

bool IsFileManagerName(const std::string& name) { return FileManagerKindOf(name) != FileManagerKind::kNone; }

}  // namespace platform
