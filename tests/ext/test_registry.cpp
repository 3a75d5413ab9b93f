// The registry file and the registration scripts run against it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "ext/ExtFixture.h"
#include "platform/RegistryScript.h"

namespace {

using platform::RegistryFile;
using platform::RegistryRoot;
using platform::RegKey;
using platform::RegKeyValues;
using Mark = platform::RegistryKeySpec::Mark;

const RegistryRoot HKCR = RegistryRoot::ClassesRoot;
const RegistryRoot HKCU = RegistryRoot::CurrentUser;
const RegistryRoot HKLM = RegistryRoot::LocalMachine;

// Value, Exists and Run open a RegistryFile of their own and let it go on return, so a check sees
// what was saved to disk, not what some object holds in memory. A second Open waits while another
// RegistryFile is open, so a test has to close its own, or let it leave scope, before calling a
// helper; otherwise it waits on itself.
class RegistryTest : public exttest::ExtTest {
protected:
    std::string Value(RegistryRoot root, const std::string& key, const std::string& name = "") {
        RegistryFile reg;
        EXPECT_TRUE(reg.Open());
        std::string v;
        return reg.GetValue(root, key, name, &v) ? v : "<none>";
    }
    bool Exists(RegistryRoot root, const std::string& key) {
        RegistryFile reg;
        EXPECT_TRUE(reg.Open());
        return reg.KeyExists(root, key);
    }
    int Run(const platform::RegistryScript& script, bool registering, bool perUser = false,
            std::map<std::string, std::string> vars = {}) {
        RegistryFile reg;
        EXPECT_TRUE(reg.Open());
        platform::RegistryScriptOptions options;
        options.perUser = perUser;
        options.variables = std::move(vars);
        int err = platform::RunRegistryScript(reg, script, options, registering);
        // A script that fails is not saved. Whatever it changed before the error is dropped with
        // reg, which is why a later Exists finds no trace of it.
        if (err == 0) {
            EXPECT_TRUE(reg.Save());
        }
        return err;
    }
};

TEST_F(RegistryTest, KeysAndValuesPersistAndNamesIgnoreCase) {
    {
        // The inner block ends this object's hold on the file, so the Open further down can go
        // ahead and reads the saved state.
        RegistryFile reg;
        ASSERT_TRUE(reg.Open());
        // A new file holds the keys every system has.
        EXPECT_TRUE(reg.KeyExists(HKCR, "CLSID"));
        EXPECT_TRUE(reg.KeyExists(HKLM, "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved"));
        EXPECT_TRUE(reg.KeyExists(HKCU, "Software\\Classes"));
        // CreateKey also makes the missing parents. Software\Velto comes into being here, and the
        // SetValue calls below need it because SetValue does not create keys.
        ASSERT_TRUE(reg.CreateKey(HKCU, "Software\\Velto\\Deep"));
        ASSERT_TRUE(reg.SetValue(HKCU, "Software\\Velto", "", "default"));
        ASSERT_TRUE(reg.SetValue(HKCU, "software\\VELTO", "Name", "v1"));
        ASSERT_TRUE(reg.SetValue(HKCU, "Software\\Velto", "NAME", "v2"));  // the same value
        EXPECT_FALSE(reg.SetValue(HKCU, "Software\\Missing", "x", "y"));
        EXPECT_EQ(errno, ENOENT);
        // The key is a\\b once the C++ escapes are read, so there is an empty name between the two
        // backslashes. That is a malformed path (EINVAL), unlike the well-formed but absent key
        // above (ENOENT).
        EXPECT_FALSE(reg.CreateKey(HKCU, "a\\\\b"));
        EXPECT_EQ(errno, EINVAL);
        ASSERT_TRUE(reg.Save());
    }
    struct stat st;
    ASSERT_EQ(::stat(PathOf("config/velto/registry.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RegistryFile reg;
    ASSERT_TRUE(reg.Open());
    std::string v;
    ASSERT_TRUE(reg.GetValue(HKCU, "SOFTWARE\\velto", "name", &v));
    EXPECT_EQ(v, "v2");
    // The spelling of the first write stays: the value was created as "Name", and writing "NAME"
    // changed its data but not its listed name. The default value is listed under the empty name.
    EXPECT_EQ(reg.ValueNames(HKCU, "Software\\Velto"), (std::vector<std::string>{"", "Name"}));
    EXPECT_EQ(reg.SubKeys(HKCU, "Software\\Velto"), (std::vector<std::string>{"Deep"}));
    // Deleting a key takes its subkeys along, so Deep goes too, and a second delete finds nothing
    // and reports ENOENT.
    ASSERT_TRUE(reg.DeleteKey(HKCU, "Software\\Velto"));
    EXPECT_FALSE(reg.KeyExists(HKCU, "Software\\Velto\\Deep"));
    EXPECT_FALSE(reg.DeleteKey(HKCU, "Software\\Velto"));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(RegistryTest, UnsavedChangesAreLostAndABrokenFileIsRefused) {
    {
        RegistryFile reg;
        ASSERT_TRUE(reg.Open());
        ASSERT_TRUE(reg.CreateKey(HKCU, "Software\\Gone"));
    }
    EXPECT_FALSE(Exists(HKCU, "Software\\Gone"));

    // The texts fail at different depths: no JSON at all, a list instead of an object, roots that
    // are absent or lack their parts, and last a file whose shape is complete but whose default
    // value is the number 1 instead of a string.
    for (const std::string text : {"", "not json", "[]", "{\"HKCR\":{}}",
                                   "{\"HKCR\":{\"keys\":{},\"values\":{\"\":1}},\"HKCU\":{\"keys\":{},\"values\":{}},"
                                   "\"HKLM\":{\"keys\":{},\"values\":{}}}"}) {
        boost::filesystem::create_directories(PathOf("config/velto"));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Open reads the file.
        std::ofstream(PathOf("config/velto/registry.json")) << text;
        RegistryFile reg;
        EXPECT_FALSE(reg.Open()) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
}

TEST_F(RegistryTest, TheMachinesRootsNeedTheRightToWrite) {
    platform::RegistryFile::SetMachineWritableForTest(0);
    RegistryFile reg;
    // Opening works without the right to write the machine's roots. The refusal comes from the
    // single write calls, each of which sets EACCES.
    ASSERT_TRUE(reg.Open());
    for (const auto& rk : {std::make_pair(HKCR, "CLSID"), std::make_pair(HKLM, "Software\\Classes")}) {
        EXPECT_FALSE(reg.CreateKey(rk.first, "New"));
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(reg.SetValue(rk.first, rk.second, "x", "y"));
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(reg.DeleteKey(rk.first, rk.second));
        EXPECT_EQ(errno, EACCES);
    }
    // The user's own root is not covered by the switch, so the same kind of write passes here.
    EXPECT_TRUE(reg.CreateKey(HKCU, "Software\\Classes\\New"));
    EXPECT_TRUE(reg.KeyExists(HKLM, "Software\\Classes"));  // reading needs no right
}

TEST_F(RegistryTest, OneWriterAtATime) {
    RegistryFile first;
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(first.CreateKey(HKCU, "Software\\First"));
    // This flag is read while the second thread may still be running, so it is atomic. sawFirst is
    // read after the join and can be a plain bool.
    std::atomic<bool> opened{false};
    bool sawFirst = false;
    std::thread second([&] {
        RegistryFile reg;
        ASSERT_TRUE(reg.Open());
        opened = true;
        sawFirst = reg.KeyExists(HKCU, "Software\\First");
    });
    ::usleep(100000);
    EXPECT_FALSE(opened);  // still waiting for the first writer
    // Save and Close both have to come before the join. The second thread is still waiting inside
    // Open, and once let in it must find the key on disk.
    ASSERT_TRUE(first.Save());
    first.Close();
    second.join();
    EXPECT_TRUE(sawFirst);  // and it read what the first one wrote
}

// A script that touches every rule, over keys that other components also use.
platform::RegistryScript RulesScript() {
    platform::RegistryScript s;
    // The children of Parent take different rules: a key to be replaced whole, an unmarked key, a
    // key to be kept, and a path of three names given as one entry. In the data, %MODULE% is
    // replaced by a variable and %% stands for one percent sign.
    s.roots.push_back(
        {HKCR, RegKey("Parent", Mark::NoRemove,
                      {RegKey("Force", Mark::ForceRemove, "%MODULE%", {RegKey("Sub", Mark::None, "100%%")}),
                       RegKeyValues("Plain", Mark::None, {{"V", "v"}}),
                       RegKeyValues("Keep", Mark::NoRemove, {{"N", "n"}}), RegKey("A\\B\\C", Mark::None, "c")})});
    // Variables work in value names as well. With NAME set to {CLSID}, the value is called {CLSID}
    // and holds "tool".
    s.roots.push_back({HKLM, RegKeyValues("Software\\Tool", Mark::NoRemove, {{"%NAME%", "tool"}})});
    return s;
}

TEST_F(RegistryTest, ScriptRulesOnRegistrationAndRemoval) {
    {
        RegistryFile reg;
        ASSERT_TRUE(reg.Open());
        // These keys play the part of another component's data. They are made before the script
        // runs, so the checks can tell a key that was replaced from one that was merely opened.
        for (const char* k : {"Parent\\Force\\Stale", "Parent\\Plain\\Other", "Parent\\Keep\\Foreign"}) {
            ASSERT_TRUE(reg.CreateKey(HKCR, k));
        }
        ASSERT_TRUE(reg.Save());
    }
    const std::map<std::string, std::string> vars = {{"MODULE", "/opt/lib/mod.so"}, {"NAME", "{CLSID}"}};
    ASSERT_EQ(Run(RulesScript(), true, false, vars), 0);

    // ForceRemove wrote the key afresh; the others were opened or created.
    EXPECT_FALSE(Exists(HKCR, "Parent\\Force\\Stale"));
    EXPECT_EQ(Value(HKCR, "Parent\\Force"), "/opt/lib/mod.so");
    EXPECT_EQ(Value(HKCR, "Parent\\Force\\Sub"), "100%");
    EXPECT_EQ(Value(HKCR, "Parent\\Plain", "V"), "v");
    EXPECT_TRUE(Exists(HKCR, "Parent\\Plain\\Other"));
    EXPECT_EQ(Value(HKCR, "Parent\\Keep", "N"), "n");
    // The data belongs to the last name of the path; A and B are created on the way to it.
    EXPECT_EQ(Value(HKCR, "Parent\\A\\B\\C"), "c");
    EXPECT_EQ(Value(HKLM, "Software\\Tool", "{CLSID}"), "tool");

    // Registering twice changes nothing.
    ASSERT_EQ(Run(RulesScript(), true, false, vars), 0);
    EXPECT_EQ(Value(HKCR, "Parent\\Force\\Sub"), "100%");

    // Passing false for registering runs the same script as a removal.
    ASSERT_EQ(Run(RulesScript(), false, false, vars), 0);
    struct Expect {
        const char* key;
        bool exists;
    } table[] = {
        {"Parent", true},                // NoRemove
        {"Parent\\Force", false},        // ForceRemove goes whole
        {"Parent\\Plain", true},         // unmarked, but another component's key is inside
        {"Parent\\Plain\\Other", true},  //
        {"Parent\\Keep", true},          // NoRemove
        {"Parent\\Keep\\Foreign", true},
        {"Parent\\A", false},  // an unmarked chain goes once empty
    };
    for (const auto& e : table) EXPECT_EQ(Exists(HKCR, e.key), e.exists) << e.key;
    // Plain survives because of the foreign key inside it, but the script's own value is gone. The
    // same holds for the keys marked NoRemove: the mark protects the key, not the values the
    // script put there.
    EXPECT_EQ(Value(HKCR, "Parent\\Plain", "V"), "<none>");
    EXPECT_EQ(Value(HKCR, "Parent\\Keep", "N"), "<none>");
    EXPECT_TRUE(Exists(HKLM, "Software\\Tool"));
    EXPECT_EQ(Value(HKLM, "Software\\Tool", "{CLSID}"), "<none>");

    // Removing what is not there is no failure.
    EXPECT_EQ(Run(RulesScript(), false, false, vars), 0);
}

TEST_F(RegistryTest, ScriptFailures) {
    // NAME is used in the last root, after the whole Parent tree. The check below shows that
    // nothing of that tree reached the file either.
    EXPECT_EQ(Run(RulesScript(), true, false, {{"MODULE", "m"}}), EINVAL);  // %NAME% unknown
    EXPECT_FALSE(Exists(HKCR, "Parent"));
    platform::RegistryFile::SetMachineWritableForTest(0);
    // Both variables are known this time, so the missing right is what makes the script fail.
    EXPECT_EQ(Run(RulesScript(), true, false, {{"MODULE", "m"}, {"NAME", "n"}}), EACCES);
}

TEST_F(RegistryTest, PerUserScriptsWriteTheClassesOfTheUser) {
    // With the machine's roots closed to writing, the script below can succeed only if its HKCR
    // keys go elsewhere.
    platform::RegistryFile::SetMachineWritableForTest(0);
    platform::RegistryScript s;
    s.roots.push_back({HKCR, RegKey("CLSID", Mark::NoRemove, {RegKey("{X}", Mark::ForceRemove, "x")})});
    // A per-user run puts HKCR keys under HKCU\Software\Classes, so CLSID\{X} becomes
    // HKCU\Software\Classes\CLSID\{X}. The removal must be run per user too, to look in the same
    // place.
    ASSERT_EQ(Run(s, true, true), 0);
    EXPECT_EQ(Value(HKCU, "Software\\Classes\\CLSID\\{X}"), "x");
    EXPECT_FALSE(Exists(HKCR, "CLSID\\{X}"));
    ASSERT_EQ(Run(s, false, true), 0);
    EXPECT_FALSE(Exists(HKCU, "Software\\Classes\\CLSID\\{X}"));
    EXPECT_TRUE(Exists(HKCU, "Software\\Classes\\CLSID"));

    // Keys of the machine stay the machine's.
    platform::RegistryScript m;
    m.roots.push_back({HKLM, RegKey("Software\\Classes\\Y", Mark::None, "y")});
    // The redirection covers HKCR and not HKLM, even for a path below Software\Classes, so this
    // write still meets the missing right.
    EXPECT_EQ(Run(m, true, true), EACCES);
}

TEST_F(RegistryTest, ATypeLibraryRegistersAndLeavesNothingBehind) {
    platform::TypeLibInfo info;
    info.libid = "{LIB}";
    info.description = "Lib 1.0";
    info.interfaces = {{"{I1}", "IOne"}};
    // The percent sign in the path is there on purpose. Script data is expanded for %NAME%
    // variables, and the path has to come out of that unchanged.
    const auto script = platform::TypeLibScript(info, "/opt/100%/libx.so");
    ASSERT_EQ(Run(script, true), 0);
    EXPECT_EQ(Value(HKCR, "TypeLib\\{LIB}\\1.0"), "Lib 1.0");
    EXPECT_EQ(Value(HKCR, "TypeLib\\{LIB}\\1.0\\0\\win64"), "/opt/100%/libx.so");
    // The help directory is the library's path without the file name.
    EXPECT_EQ(Value(HKCR, "TypeLib\\{LIB}\\1.0\\HELPDIR"), "/opt/100%");
    EXPECT_EQ(Value(HKCR, "Interface\\{I1}"), "IOne");
    EXPECT_EQ(Value(HKCR, "Interface\\{I1}\\TypeLib"), "{LIB}");
    EXPECT_EQ(Value(HKCR, "Interface\\{I1}\\TypeLib", "Version"), "1.0");
    ASSERT_EQ(Run(script, false), 0);
    EXPECT_FALSE(Exists(HKCR, "TypeLib\\{LIB}"));
    EXPECT_FALSE(Exists(HKCR, "Interface\\{I1}"));
    // Removal takes the library's and the interface's own keys and leaves the shared TypeLib
    // parent for others.
    EXPECT_TRUE(Exists(HKCR, "TypeLib"));
}

}  // namespace
