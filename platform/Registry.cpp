/*
 * Keeps a registry of keys and string values as one JSON tree in a file. Each key is a node with
 * two objects, "keys" for its subkeys and "values" for its values, and names are matched ignoring
 * ASCII case. Open takes an exclusive lock and loads the tree; the other methods then read or
 * change it in memory only. Save writes it back, and Close drops the tree and the lock, so changes
 * that weren't saved are lost. Lookups go through Find, which also reports a registry that isn't
 * open.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Folders.h"
#include "platform/JsonText.h"

namespace platform {
namespace {

using json = nlohmann::json;

// -1 lets the effective user decide in CanWrite, 1 forces write access and 0 denies it. It is
// shared by all RegistryFile objects of the process.
std::atomic<int> g_machineWritable{-1};

const char* const kKeys = "keys";
const char* const kValues = "values";

json NewKey() { return json{{kKeys, json::object()}, {kValues, json::object()}}; }

// Changes only A to Z; other bytes, UTF-8 sequences included, stay as they are and must match
// exactly.
std::string Lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Splits "a\b\c"; false for empty names ("a\\b", a leading or trailing "\").
bool SplitPath(const std::string& path, std::vector<std::string>* parts) {
    parts->clear();
    // The empty path has no parts and stands for the root key itself.
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t sep = path.find('\\', start);
        std::string part = path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // A trailing "\" ends up here as well: for "a\" the second round starts at the end of the
        // string and finds an empty part.
        if (part.empty()) return false;
        parts->push_back(part);
        if (sep == std::string::npos) return true;
        start = sep + 1;
    }
}

// The member of an object whose name equals `name` ignoring case; end() when none.
template <typename J>
auto FindMember(J& object, const std::string& name) -> decltype(object.begin()) {
    // Compares with one member after the other, because the object's own lookup is case-sensitive.
    // Being a template, it gives a const or a mutable iterator to match the object.
    const std::string wanted = Lower(name);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (Lower(it.key()) == wanted) return it;
    }
    return object.end();
}

// Checks the whole subtree, recursively. The other methods rely on this shape: they index "keys"
// and "values" and read values as strings without checking again.
bool IsKeyNode(const json& node) {
    if (!node.is_object() || !node.contains(kKeys) || !node.contains(kValues)) return false;
    if (!node[kKeys].is_object() || !node[kValues].is_object()) return false;
    for (const auto& v : node[kValues]) {
        if (!v.is_string()) return false;
    }
    for (const auto& k : node[kKeys]) {
        if (!IsKeyNode(k)) return false;
    }
    return true;
}

// The keys every system has: the class roots the scripts hang their keys under and the lists the
// shell reads its extensions from.
json FreshTree() {
    json tree = json::object();
    tree["HKCR"] = NewKey();
    tree["HKCU"] = NewKey();
    tree["HKLM"] = NewKey();
    auto add = [&tree](const char* root, const std::string& path) {
        std::vector<std::string> parts;
        SplitPath(path, &parts);
        // Walks down from the root and makes only the keys that are missing, so the paths under
        // HKLM share one "Software" node.
        json* node = &tree[root];
        for (const auto& p : parts) {
            auto& keys = (*node)[kKeys];
            if (!keys.contains(p)) keys[p] = NewKey();
            node = &keys[p];
        }
    };
    for (const char* k : {"*", "AppID", "CLSID", "Directory", "Folder", "Interface", "TypeLib"}) add("HKCR", k);
    add("HKCU", "Software\\Classes");
    add("HKLM", "Software\\Classes");
    add("HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");
    add("HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers");
    return tree;
}

}  // namespace

const char* RegistryRootName(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::ClassesRoot:
            return "HKCR";
        case RegistryRoot::CurrentUser:
            return "HKCU";
        case RegistryRoot::LocalMachine:
            return "HKLM";
    }
    return "HKCR";
}

// The variable counts only when it holds an absolute path, as Open demands one. The result is
// empty when there is no configuration folder, and Open then fails with EINVAL.
std::string RegistryFile::DefaultPath() {
    const char* env = std::getenv("VELTO_REGISTRY_FILE");
    if (env != nullptr && env[0] == '/') return env;
    std::string config = ConfigHome();
    return config.empty() ? std::string() : config + "/velto/registry.json";
}

void RegistryFile::SetMachineWritableForTest(int writable) { g_machineWritable = writable; }

RegistryFile::~RegistryFile() { Close(); }

bool RegistryFile::Open(const std::string& path) {
    // Lets go of a lock held from before. Otherwise, opening the same path again would make flock
    // wait for this object's own first descriptor.
    Close();
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    // Makes only the last folder of the path; its parent must exist.
    if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // The lock has a file of its own because Save replaces the registry file by a rename. A lock
    // on the registry file would stay with the replaced one, and the next process would lock the
    // new one beside it.
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX) != 0) {
        // close may change errno, so the cause of the failure is kept across it.
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    json tree;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file that doesn't exist starts a fresh tree. Any other error fails, so that a
        // registry which can't be reached isn't later overwritten with an empty one.
        if (errno != ENOENT) {
            int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        tree = FreshTree();
    } else {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        tree = ParseJson(text.str(), false);
        bool ok = in.good() && tree.is_object();
        // The roots must be there and well formed, because Find indexes them without looking.
        for (const char* root : {"HKCR", "HKCU", "HKLM"}) ok = ok && tree.contains(root) && IsKeyNode(tree[root]);
        if (!ok) {
            ::close(fd);
            errno = EINVAL;
            return false;
        }
    }
    // The members are set only once everything has succeeded, so a failed Open leaves the object
    // closed.
    m_path = path;
    m_lockFd = fd;
    m_tree = std::move(tree);
    return true;
}

bool RegistryFile::Save() {
    if (m_lockFd < 0) {
        errno = EBADF;
        return false;
    }
    // The new text is written beside the old file and renamed over it, so a reader sees either the
    // old content or the new, never half of it. One fixed temporary name is enough while the lock
    // is held. A failed Save keeps both tree and lock.
    const std::string temp = m_path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << m_tree.dump(2) << '\n';
        // Writes out the buffer now, so that an error such as a full disk shows in the check below
        // and not after the rename.
        out.flush();
        if (!out) {
            ::unlink(temp.c_str());
            errno = EIO;
            return false;
        }
    }
    ::chmod(temp.c_str(), 0600);
    if (::rename(temp.c_str(), m_path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    return true;
}

void RegistryFile::Close() {
    if (m_lockFd >= 0) ::close(m_lockFd);  // closing the descriptor releases the lock
    m_lockFd = -1;
    m_tree = json();
}

// Only HKCU belongs to the user; HKCR and HKLM need root unless the test setting decides.
bool RegistryFile::CanWrite(RegistryRoot root) const {
    if (root == RegistryRoot::CurrentUser) return true;
    int forced = g_machineWritable;
    return forced >= 0 ? forced == 1 : ::geteuid() == 0;
}

// Walks the path one name at a time. Null comes with EBADF when not open, EINVAL for a malformed
// path and ENOENT for a missing key. The pointer leads into m_tree, so it must not be used after
// the key or a parent is deleted or the file is closed.
const json* RegistryFile::Find(RegistryRoot root, const std::string& path) const {
    std::vector<std::string> parts;
    if (m_lockFd < 0 || !SplitPath(path, &parts)) {
        errno = m_lockFd < 0 ? EBADF : EINVAL;
        return nullptr;
    }
    const json* node = &m_tree[RegistryRootName(root)];
    for (const auto& p : parts) {
        const json& keys = (*node)[kKeys];
        auto it = FindMember(keys, p);
        if (it == keys.end()) {
            errno = ENOENT;
            return nullptr;
        }
        node = &*it;
    }
    return node;
}

json* RegistryFile::FindMutable(RegistryRoot root, const std::string& path) {
    // The cast is allowed because m_tree itself isn't const and this method isn't either.
    return const_cast<json*>(Find(root, path));
}

bool RegistryFile::KeyExists(RegistryRoot root, const std::string& path) const { return Find(root, path) != nullptr; }

bool RegistryFile::CreateKey(RegistryRoot root, const std::string& path) {
    std::vector<std::string> parts;
    if (m_lockFd < 0 || !SplitPath(path, &parts)) {
        errno = m_lockFd < 0 ? EBADF : EINVAL;
        return false;
    }
    // An existing key is a success even where writing is forbidden. The permission check comes
    // before the loop, so a refused call leaves no parents behind.
    if (KeyExists(root, path)) return true;
    if (!CanWrite(root)) {
        errno = EACCES;
        return false;
    }
    json* node = &m_tree[RegistryRootName(root)];
    for (const auto& p : parts) {
        json& keys = (*node)[kKeys];
        // Existing names keep their spelling: with "Software" present, the path "software\App"
        // adds "App" below it and no second key.
        auto it = FindMember(keys, p);
        if (it == keys.end()) {
            keys[p] = NewKey();
            node = &keys[p];
        } else {
            node = &*it;
        }
    }
    return true;
}

bool RegistryFile::DeleteKey(RegistryRoot root, const std::string& path) {
    std::vector<std::string> parts;
    // A root can't be deleted: its path has no parts, which gives EINVAL.
    if (m_lockFd < 0 || !SplitPath(path, &parts) || parts.empty()) {
        errno = m_lockFd < 0 ? EBADF : EINVAL;
        return false;
    }
    const std::string name = parts.back();
    parts.pop_back();
    // Rebuilds the path without its last name: "a\b\c" gives the parent "a\b" and the name c. For
    // a key directly below the root it stays empty, and Find then returns the root.
    std::string parentPath;
    for (const auto& p : parts) parentPath += (parentPath.empty() ? "" : "\\") + p;
    json* parent = FindMutable(root, parentPath);
    if (parent == nullptr) return false;
    json& keys = (*parent)[kKeys];
    auto it = FindMember(keys, name);
    if (it == keys.end()) {
        errno = ENOENT;
        return false;
    }
    if (!CanWrite(root)) {
        errno = EACCES;
        return false;
    }
    // Takes the key's subkeys and values with it, as they are nested inside.
    keys.erase(it);
    return true;
}

// A key without subkeys and a key that doesn't exist both give an empty list.
std::vector<std::string> RegistryFile::SubKeys(RegistryRoot root, const std::string& path) const {
    std::vector<std::string> out;
    const json* node = Find(root, path);
    if (node == nullptr) return out;
    for (auto it = (*node)[kKeys].begin(); it != (*node)[kKeys].end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<std::string> RegistryFile::ValueNames(RegistryRoot root, const std::string& path) const {
    std::vector<std::string> out;
    const json* node = Find(root, path);
    if (node == nullptr) return out;
    for (auto it = (*node)[kValues].begin(); it != (*node)[kValues].end(); ++it) out.push_back(it.key());
    return out;
}

bool RegistryFile::SetValue(RegistryRoot root, const std::string& path, const std::string& name,
                            const std::string& value) {
    // The key must exist already; setting a value doesn't create it.
    json* node = FindMutable(root, path);
    if (node == nullptr) return false;
    if (!CanWrite(root)) {
        errno = EACCES;
        return false;
    }
    json& values = (*node)[kValues];
    // A name that differs only in case replaces the value and keeps the first spelling, so a key
    // never gains two values that lookups couldn't tell apart.
    auto it = FindMember(values, name);
    if (it != values.end()) {
        *it = value;
    } else {
        values[name] = value;
    }
    return true;
}

bool RegistryFile::GetValue(RegistryRoot root, const std::string& path, const std::string& name,
                            std::string* value) const {
    const json* node = Find(root, path);
    if (node == nullptr) return false;
    const json& values = (*node)[kValues];
    auto it = FindMember(values, name);
    if (it == values.end()) {
        errno = ENOENT;
        return false;
    }
    // With a null `value` the call only asks whether the value exists. The conversion can rely on
    // a string, as Open accepts nothing else and SetValue stores nothing else.
    if (value != nullptr) *value = it->get<std::string>();
    return true;
}

bool RegistryFile::DeleteValue(RegistryRoot root, const std::string& path, const std::string& name) {
    json* node = FindMutable(root, path);
    if (node == nullptr) return false;
    json& values = (*node)[kValues];
    auto it = FindMember(values, name);
    if (it == values.end()) {
        errno = ENOENT;
        return false;
    }
    // Checked after the lookup, so a missing value gives ENOENT even where writing isn't allowed.
    if (!CanWrite(root)) {
        errno = EACCES;
        return false;
    }
    values.erase(it);
    return true;
}

}  // namespace platform
