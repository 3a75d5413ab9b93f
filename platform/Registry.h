// The system registry on a machine without one: a JSON file holding the key trees of HKCR, HKCU
// and HKLM, for the registration of the file-manager extensions.
//
// Contract: RegistryFile::Open takes an exclusive lock on "<file>.lock" for as long as the object is
// open, so registrations of several processes don't interleave, and reads the tree; a missing file
// reads as the keys every system has (the class roots and the shell's extension lists). Changes stay
// in memory until Save, which replaces the file whole (temporary file + rename). Key paths use "\"
// between names; key and value names compare ignoring ASCII case and keep the case they were created
// with. Values are strings; the name "" is a key's default value. HKCR and HKLM belong to the machine:
// writing them needs administrator rights (root), HKCU never does. Failures return false with errno:
// ENOENT no such key or value, EACCES no right to write that root, EINVAL a bad path.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine };

// "HKCR", "HKCU", "HKLM".
const char* RegistryRootName(RegistryRoot root);

class RegistryFile {
public:
    // $VELTO_REGISTRY_FILE when it is an absolute path, else <config home>/velto/registry.json.
    static std::string DefaultPath();
    // Tests decide whether the machine's roots are writable: 1 yes, 0 no, -1 back to "when root".
    static void SetMachineWritableForTest(int writable);

    RegistryFile() = default;
    ~RegistryFile();
    RegistryFile(const RegistryFile&) = delete;
    RegistryFile& operator=(const RegistryFile&) = delete;

    // Locks and reads the file. False (errno set) when it can't be locked or isn't a registry file.
    bool Open(const std::string& path = DefaultPath());
    // Writes the tree back. False (errno set) when the file can't be written.
    bool Save();
    // Releases the lock; unsaved changes are lost.
    void Close();
    bool IsOpen() const { return m_lockFd >= 0; }

    bool CanWrite(RegistryRoot root) const;
    bool KeyExists(RegistryRoot root, const std::string& path) const;
    // Creates the key and the missing keys above it; true when it exists afterwards.
    bool CreateKey(RegistryRoot root, const std::string& path);
    // Deletes the key with everything below it.
    bool DeleteKey(RegistryRoot root, const std::string& path);
    std::vector<std::string> SubKeys(RegistryRoot root, const std::string& path) const;
    std::vector<std::string> ValueNames(RegistryRoot root, const std::string& path) const;
    // The key must exist.
    bool SetValue(RegistryRoot root, const std::string& path, const std::string& name, const std::string& value);
    bool GetValue(RegistryRoot root, const std::string& path, const std::string& name, std::string* value) const;
    bool DeleteValue(RegistryRoot root, const std::string& path, const std::string& name);

private:
    const nlohmann::json* Find(RegistryRoot root, const std::string& path) const;
    nlohmann::json* FindMutable(RegistryRoot root, const std::string& path);

    std::string m_path;
    int m_lockFd = -1;
    nlohmann::json m_tree;
};

}  // namespace platform
