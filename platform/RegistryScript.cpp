/*
 * Turns a tree of key specs into calls on an open RegistryFile, in either direction, and builds
 * such a tree for a type library. RunRegistryScript hands each root entry to one ScriptRun, which
 * picks the real root and then recurses through Register or Unregister, carrying the parent path
 * down. Names and values pass through Expand just before use, so text that is to stay literal must
 * have its percent signs doubled beforehand, as TypeLibScript does. The first failing step ends
 * the run and earlier changes stay in the registry's memory, so the caller decides whether to save
 * them.
 */
#include "platform/RegistryScript.h"

#include <cerrno>
#include <functional>

namespace platform {
namespace {

using Mark = RegistryKeySpec::Mark;

// The automation marshaller, which carries every dual interface.
const char* const kAutomationProxy = "{00020424-0000-0000-C000-000000000046}";

// Copies text while replacing each %NAME%. An unpaired "%" or an unknown name returns false and
// leaves a partial result in out. Inserted values aren't scanned again, so a "%" inside a
// variable's value is kept as it is.
bool Expand(const std::string& text, const std::map<std::string, std::string>& vars, std::string* out) {
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out->push_back(text[i++]);
            continue;
        }
        size_t end = text.find('%', i + 1);
        if (end == std::string::npos) return false;
        // Two adjacent signs enclose an empty name: in "a%%b", i is 1 and end is 2, so one "%" is
        // written and reading resumes at "b".
        if (end == i + 1) {
            out->push_back('%');
        } else {
            auto it = vars.find(text.substr(i + 1, end - i - 1));
            if (it == vars.end()) return false;
            out->append(it->second);
        }
        i = end + 1;
    }
    return true;
}

// An empty parent gives the bare name, since a leading "\" would make an empty key name.
std::string Join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "\\" + name; }

// Keeps references to the registry and the options, so both must outlive the run.
class ScriptRun {
public:
    ScriptRun(RegistryFile& reg, const RegistryScriptOptions& options) : m_reg(reg), m_options(options) {}

    int Run(RegistryRoot root, const RegistryKeySpec& spec, bool registering) {
        std::string base;
        // The root is switched once, before the recursion, so every key below inherits the new
        // root and base path.
        if (m_options.perUser && root == RegistryRoot::ClassesRoot) {
            root = RegistryRoot::CurrentUser;
            base = "Software\\Classes";
        }
        return registering ? Register(root, base, spec) : Unregister(root, base, spec);
    }

private:
    // A name with "\" is a chain: the upper levels are NoRemove under a NoRemove key and unmarked otherwise.
    int Name(const RegistryKeySpec& spec, std::vector<std::string>* chain) {
        // Expansion comes before splitting, so a variable whose value holds "\" adds levels to the
        // chain.
        std::string name;
        if (!Expand(spec.name, m_options.variables, &name) || name.empty()) return EINVAL;
        chain->clear();
        size_t start = 0;
        for (;;) {
            size_t sep = name.find('\\', start);
            chain->push_back(name.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
            // A leading, doubled or trailing "\" produces an empty level and is refused: "A\"
            // yields "A", then "" and EINVAL.
            if (chain->back().empty()) return EINVAL;
            if (sep == std::string::npos) return 0;
            start = sep + 1;
        }
    }

    int Register(RegistryRoot root, const std::string& parent, const RegistryKeySpec& spec) {
        std::vector<std::string> chain;
        if (int err = Name(spec, &chain)) return err;
        std::string path = parent;
        // Only the last level carries the spec's mark, so upper levels are created when missing
        // and never cleared, even for ForceRemove.
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            path = Join(path, chain[i]);
            if (!m_reg.CreateKey(root, path)) return errno;
        }
        path = Join(path, chain.back());
        // The existence test keeps a first registration from failing, because deleting a missing
        // key is an error.
        if (spec.mark == Mark::ForceRemove && m_reg.KeyExists(root, path) && !m_reg.DeleteKey(root, path)) return errno;
        if (!m_reg.CreateKey(root, path)) return errno;
        std::string value;
        if (spec.hasDefault) {
            if (!Expand(spec.defaultValue, m_options.variables, &value)) return EINVAL;
            if (!m_reg.SetValue(root, path, "", value)) return errno;
        }
        for (const auto& nv : spec.values) {
            std::string name;
            if (!Expand(nv.first, m_options.variables, &name) || !Expand(nv.second, m_options.variables, &value)) {
                return EINVAL;
            }
            if (!m_reg.SetValue(root, path, name, value)) return errno;
        }
        // Subkeys come last, when the key they hang from exists and holds its values.
        for (const auto& sub : spec.keys) {
            if (int err = Register(root, path, sub)) return err;
        }
        return 0;
    }

    int Unregister(RegistryRoot root, const std::string& parent, const RegistryKeySpec& spec) {
        std::vector<std::string> chain;
        if (int err = Name(spec, &chain)) return err;
        // Holds the full path of each chain level but not the parent, so the climb at the end
        // can't reach the parent key or the per-user base.
        std::vector<std::string> paths;
        std::string path = parent;
        for (const auto& level : chain) {
            path = Join(path, level);
            paths.push_back(path);
        }
        // With the last level missing there is nothing to undo, and the levels above it are left
        // alone too.
        if (!m_reg.KeyExists(root, path)) return 0;
        if (spec.mark == Mark::ForceRemove) return m_reg.DeleteKey(root, path) ? 0 : errno;
        // Children go first, so that the emptiness test below sees what is left after them.
        for (const auto& sub : spec.keys) {
            if (int err = Unregister(root, path, sub)) return err;
        }
        for (const auto& nv : spec.values) {
            std::string name;
            if (!Expand(nv.first, m_options.variables, &name)) return EINVAL;
            // A value that is already gone counts as removed, which lets an interrupted
            // unregistration be run again.
            if (!m_reg.DeleteValue(root, path, name) && errno != ENOENT) return errno;
        }
        if (spec.mark == Mark::NoRemove) return 0;
        // Unmarked: the key, and then each unmarked level of its chain, goes once it is empty.
        for (size_t i = paths.size(); i-- > 0;) {
            // For "A\B\C" this tries C, then B, then A, and stops at the first level that still
            // has a subkey. Only subkeys hold a key back; values left in it go with it.
            if (!m_reg.SubKeys(root, paths[i]).empty()) break;
            if (!m_reg.DeleteKey(root, paths[i])) return errno;
        }
        return 0;
    }

    RegistryFile& m_reg;
    const RegistryScriptOptions& m_options;
};

}  // namespace

// Leaves hasDefault false, so registering doesn't touch a default value that the key already has.
RegistryKeySpec RegKey(std::string name, RegistryKeySpec::Mark mark, std::vector<RegistryKeySpec> keys) {
    RegistryKeySpec k;
    k.name = std::move(name);
    k.mark = mark;
    k.keys = std::move(keys);
    return k;
}

// Sets hasDefault even for an empty text, so an empty default is written rather than skipped.
RegistryKeySpec RegKey(std::string name, RegistryKeySpec::Mark mark, std::string defaultValue,
                       std::vector<RegistryKeySpec> keys) {
    RegistryKeySpec k = RegKey(std::move(name), mark, std::move(keys));
    k.hasDefault = true;
    k.defaultValue = std::move(defaultValue);
    return k;
}

RegistryKeySpec RegKeyValues(std::string name, RegistryKeySpec::Mark mark,
                             std::vector<std::pair<std::string, std::string>> values,
                             std::vector<RegistryKeySpec> keys) {
    RegistryKeySpec k = RegKey(std::move(name), mark, std::move(keys));
    k.values = std::move(values);
    return k;
}

// Roots run in script order in both directions.
int RunRegistryScript(RegistryFile& registry, const RegistryScript& script, const RegistryScriptOptions& options,
                      bool registering) {
    ScriptRun run(registry, options);
    for (const auto& root : script.roots) {
        if (int err = run.Run(root.first, root.second, registering)) return err;
    }
    return 0;
}

RegistryScript TypeLibScript(const TypeLibInfo& info, const std::string& modulePath) {
    // The folder is the path up to its last "/": "/opt/x/a.so" gives "/opt/x", and a path without
    // "/" gives an empty folder.
    const std::string folder =
        modulePath.substr(0, modulePath.rfind('/') == std::string::npos ? 0 : modulePath.rfind('/'));
    RegistryScript script;
    RegistryKeySpec version = RegKey(info.version, Mark::None, info.description,
                                     {RegKey("0", Mark::None, {RegKey(info.platformKey, Mark::None, modulePath)}),
                                      RegKey("FLAGS", Mark::None, "0"), RegKey("HELPDIR", Mark::None, folder)});
    // The values are literal text: a "%" in them must not be read as a variable.
    auto literal = [](std::string s) {
        // Doubling undoes what Expand will do: "/opt/50%/a.so" becomes "/opt/50%%/a.so" here and
        // is written to the registry in its first form.
        std::string out;
        for (char c : s) {
            out.push_back(c);
            if (c == '%') out.push_back('%');
        }
        return out;
    };
    // A std::function, because the lambda has to call itself for the subkeys. It must run once per
    // tree; a second pass would double the signs again.
    std::function<void(RegistryKeySpec&)> escape = [&](RegistryKeySpec& k) {
        k.name = literal(k.name);
        k.defaultValue = literal(k.defaultValue);
        for (auto& nv : k.values) nv = {literal(nv.first), literal(nv.second)};
        for (auto& sub : k.keys) escape(sub);
    };
    // TypeLib is shared with other libraries and therefore kept. The libid key is unmarked, so it
    // goes only when no other version remains under it.
    RegistryKeySpec lib = RegKey("TypeLib", Mark::NoRemove, {RegKey(info.libid, Mark::None, {version})});
    escape(lib);
    script.roots.push_back({RegistryRoot::ClassesRoot, lib});
    if (!info.interfaces.empty()) {
        RegistryKeySpec interfaces = RegKey("Interface", Mark::NoRemove);
        for (const auto& itf : info.interfaces) {
            interfaces.keys.push_back(RegKey(itf.first, Mark::None, itf.second,
                                             {RegKey("ProxyStubClsid", Mark::None, kAutomationProxy),
                                              RegKey("ProxyStubClsid32", Mark::None, kAutomationProxy),
                                              RegKeyValues("TypeLib", Mark::None, {{"Version", info.version}})}));
            // Relies on "TypeLib" being the last subkey in the list above. It needs a default
            // value as well as a named one, and RegKeyValues sets only the latter.
            RegistryKeySpec& typeLib = interfaces.keys.back().keys.back();
            typeLib.hasDefault = true;
            typeLib.defaultValue = info.libid;
        }
        escape(interfaces);
        script.roots.push_back({RegistryRoot::ClassesRoot, interfaces});
    }
    return script;
}

}  // namespace platform
