/*
 * Converts texts, finds the module's own file and carries out registration against the registry
 * file. For a class, AddProgIdClass adds keys to a script, with the module's path left as a
 * placeholder; ModuleScriptOptions supplies the value, and ApplyRegistryScripts runs the scripts
 * and saves once at the end. InstallModule sits above this and only decides which of the caller's
 * two functions runs, and for whom.
 */
#include "vd/win/common/ModuleSupport.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include <boost/locale/encoding_utf.hpp>

// The loader may know the file by a relative name or through a link, so realpath makes it
// absolute. A relative name is resolved from the folder current at the time of the call, and a
// file that has since been removed gives an empty text.
std::string ModuleFileOf(const void* address) {
    Dl_info info;
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::string();
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr) return std::string();
    return resolved;
}

std::string Utf16ToUtf8(const char16_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const char16_t* p = text; *p != 0; ++p) {
        uint32_t c = *p;
        // Looking at p[1] stays within the text: after the last unit it is the terminating zero,
        // which fails the range test.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written below as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            continue;  // half a pair: dropped, and only it
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three bytes take 4, 6 and 6 bits: U+76D8 gives E7 9B 98.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Malformed input raises nothing: the library's default method skips what it can't convert.
std::u16string Utf8ToUtf16(const std::string& text) { return boost::locale::conv::utf_to_utf<char16_t>(text); }

// Compares bytes and folds only A to Z, whatever the locale, so accented letters in different case
// stay different.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

platform::HRESULT ApplyRegistryScripts(const std::vector<platform::RegistryScript>& scripts,
                                       const platform::RegistryScriptOptions& options, bool registering,
                                       const std::function<platform::HRESULT(platform::RegistryFile&)>& first) {
    platform::RegistryFile registry;
    if (!registry.Open()) return platform::HResultFromErrno(errno);
    // Runs when unregistering too, and before the scripts in both directions; only the scripts
    // change their order.
    if (first) {
        platform::HRESULT hr = first(registry);
        if (platform::FAILED(hr)) return hr;
    }
    for (size_t i = 0; i < scripts.size(); ++i) {
        // With three scripts, unregistering takes indexes 2, 1, 0, so what was added last goes
        // first.
        const platform::RegistryScript& script = registering ? scripts[i] : scripts[scripts.size() - 1 - i];
        if (int err = platform::RunRegistryScript(registry, script, options, registering)) {
            return platform::HResultFromErrno(err);
        }
    }
    // The single place where changes are written; the returns above leave without reaching it.
    return registry.Save() ? platform::S_OK : platform::HResultFromErrno(errno);
}

// The caller owns the result, and Init has already run when it gets the pointer.
platform::ComModule* NewInitializedModule(std::vector<platform::ComClassEntry> classes) {
    auto* module = new platform::ComModule(std::move(classes));
    module->Init();
    return module;
}

platform::RegistryKeySpec InprocServerKey() {
    platform::RegistryKeySpec inproc = platform::RegKeyValues("InprocServer32", platform::RegistryKeySpec::Mark::None,
                                                              {{"ThreadingModel", "Apartment"}});
    inproc.hasDefault = true;
    // Stays literal here. The path is filled in from the MODULE variable when the script runs, so
    // the key doesn't depend on where the module lies.
    inproc.defaultValue = "%MODULE%";
    return inproc;
}

// Appends three roots and leaves those already in the script alone. A progId of "A.B" gives the
// keys "A.B.1" and "A.B", the latter pointing to the former through CurVer.
void AddProgIdClass(platform::RegistryScript& script, const std::string& progId, const std::string& description,
                    const std::string& clsid, const std::string& libId) {
    using Mark = platform::RegistryKeySpec::Mark;
    using platform::RegistryRoot;
    using platform::RegKey;
    const std::string current = progId + ".1";
    script.roots.push_back(
        {RegistryRoot::ClassesRoot, RegKey(current, Mark::None, description, {RegKey("CLSID", Mark::None, clsid)})});
    script.roots.push_back({RegistryRoot::ClassesRoot,
                            RegKey(progId, Mark::None, description,
                                   {RegKey("CLSID", Mark::None, clsid), RegKey("CurVer", Mark::None, current)})});
    // The CLSID key is shared with other classes, hence NoRemove on it; ForceRemove is put only on
    // the class's own key and its Programmable key.
    script.roots.push_back(
        {RegistryRoot::ClassesRoot,
         RegKey("CLSID", Mark::NoRemove,
                {RegKey(clsid, Mark::ForceRemove, description,
                        {RegKey("ProgID", Mark::None, current), RegKey("VersionIndependentProgID", Mark::None, progId),
                         RegKey("Programmable", Mark::ForceRemove), InprocServerKey(),
                         RegKey("TypeLib", Mark::None, libId)})})});
}

platform::RegistryScriptOptions ModuleScriptOptions(const std::string& modulePath, bool perUser, const char* appId) {
    platform::RegistryScriptOptions options;
    options.variables = {{"MODULE", modulePath}};
    // With a null appId the variable is left undefined, not set to empty.
    if (appId != nullptr) options.variables["APPID"] = appId;
    options.perUser = perUser;
    return options;
}

platform::HRESULT InstallModule(platform::ComModule& module, bool install, const char* commandLine,
                                const std::function<platform::HRESULT()>& registerServer,
                                const std::function<platform::HRESULT()>& unregisterServer) {
    // Set before either function is called, so that both work for the same user scope. Null or
    // another text leaves the module's setting as it was.
    if (commandLine != nullptr && EqualsNoCase(commandLine, "user")) module.SetPerUser(true);
    if (!install) return unregisterServer();
    platform::HRESULT hr = registerServer();
    // The result of the undoing is dropped, so the caller learns why the registration failed.
    if (platform::FAILED(hr)) unregisterServer();
    return hr;
}
