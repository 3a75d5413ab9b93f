// The three modules as component servers: class objects, unloading, aggregation, and what they write
// into the registry when they register and take away when they unregister.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ext/ExtFixture.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/Exports.h"
#include "vd/win/common/ModuleSupport.h"
#include "vd/win/menuverbs/MenuVerbsModule.h"
#include "vd/win/overlaybadges/OverlayBadgesModule.h"
#include "vd/win/shellmoveguard/MoveGuard.h"
#include "vd/win/shellmoveguard/MoveGuardModule.h"

namespace {

using platform::HRESULT;
using platform::RegistryRoot;
// Checks the three modules twice: linked into the test program, and loaded as shared libraries
// through their exported functions. The registration tests register or install, read the registry
// back through Value and SubKeys, then unregister and look again for what must be gone and what
// must stay. A module's per-user switch decides between the user's and the machine's classes and
// outlives a call, so SetUp turns it off. The class object test follows reference counts through
// creation, locking and aggregation, with Outer as the aggregating object, and leaves the module
// initialised again.
const RegistryRoot HKCR = RegistryRoot::ClassesRoot;
const RegistryRoot HKCU = RegistryRoot::CurrentUser;
const RegistryRoot HKLM = RegistryRoot::LocalMachine;

// The text form of kClsidMenuVerbsEx. It serves as a key name under CLSID, as a value name under
// the approved list and as the value that handlers point to.
const std::string kMenuClsid = "{F116497B-7CC7-4DAA-9BF1-F570332B805A}";
const std::string kGuardClsid = "{CA0D7620-C554-4909-8DC3-B3BC96D24209}";
// One key shared by all shell extensions, with one value per class, named by its class id.
// Unregistering must therefore remove a value here and never the key.
const std::string kApproved = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// Unlike the approved list, each overlay has a subkey of its own here, with the class id as its
// default value.
const std::string kIdentifiers = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

class RegistrationTest : public exttest::ExtTest {
protected:
    void SetUp() override {
        ExtTest::SetUp();
        for (platform::ComModule* m : {&menuverbs::Module(), &moveguard::Module(), &overlaybadges::Module()}) {
            // The module objects live as long as the program. A per-user install in an earlier
            // test would otherwise send this test's registration to the user's classes.
            m->SetPerUser(false);
        }
    }
    // The value, "<no key>" or "<no value>".
    std::string Value(RegistryRoot root, const std::string& key, const std::string& name = "") {
        // Opened anew for each lookup, so a value read after unregistering doesn't come from an
        // object opened before it.
        platform::RegistryFile reg;
        EXPECT_TRUE(reg.Open());
        // Asked first to tell a missing key from a key without the value: Programmable exists but
        // has no default value, and so gives "<no value>".
        if (!reg.KeyExists(root, key)) return "<no key>";
        std::string v;
        // An empty name stands for the key's default value.
        return reg.GetValue(root, key, name, &v) ? v : "<no value>";
    }
    std::vector<std::string> SubKeys(RegistryRoot root, const std::string& key) {
        platform::RegistryFile reg;
        EXPECT_TRUE(reg.Open());
        return reg.SubKeys(root, key);
    }
};

TEST_F(RegistrationTest, MenuVerbsRegistersItsClassHandlersAndApproval) {
    ASSERT_EQ(menuverbs::RegisterServer(), platform::S_OK);
    const std::string module = menuverbs::ModulePath();
    const std::string clsidKey = "CLSID\\" + kMenuClsid;
    // The table serves twice: for the values after registering, and for the keys that must be gone
    // after unregistering.
    struct Expect {
        RegistryRoot root;
        std::string key;
        std::string name;
        std::string value;
    } expected[] = {
        {HKCR, "AppID\\{C4A57713-FFCC-47A7-A9C1-2A912623E762}", "", "MenuVerbs"},
        {HKCR, "AppID\\MenuVerbs.DLL", "AppID", "{C4A57713-FFCC-47A7-A9C1-2A912623E762}"},
        {HKCR, "MenuVerbs.MenuVerbsEx.1", "", "MenuVerbsEx Class"},
        {HKCR, "MenuVerbs.MenuVerbsEx.1\\CLSID", "", kMenuClsid},
        {HKCR, "MenuVerbs.MenuVerbsEx", "", "MenuVerbsEx Class"},
        {HKCR, "MenuVerbs.MenuVerbsEx\\CLSID", "", kMenuClsid},
        {HKCR, "MenuVerbs.MenuVerbsEx\\CurVer", "", "MenuVerbs.MenuVerbsEx.1"},
        {HKCR, clsidKey, "", "MenuVerbsEx Class"},
        {HKCR, clsidKey + "\\ProgID", "", "MenuVerbs.MenuVerbsEx.1"},
        {HKCR, clsidKey + "\\VersionIndependentProgID", "", "MenuVerbs.MenuVerbsEx"},
        {HKCR, clsidKey + "\\Programmable", "", "<no value>"},
        {HKCR, clsidKey + "\\InprocServer32", "", module},
        {HKCR, clsidKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {HKCR, clsidKey + "\\TypeLib", "", "{61624A0F-6077-46D4-A6BA-5EA9FD6CC830}"},
        {HKCR, "*\\shellex\\ContextMenuHandlers\\MenuVerbsEx", "", kMenuClsid},
        {HKCR, "Directory\\shellex\\ContextMenuHandlers\\MenuVerbsEx", "", kMenuClsid},
        {HKCR, "Folder\\shellex\\ContextMenuHandlers\\MenuVerbsEx", "", kMenuClsid},
        {HKCR, "TypeLib\\{61624A0F-6077-46D4-A6BA-5EA9FD6CC830}\\1.0", "", "MenuVerbs 1.0 类型库"},
        {HKLM, kApproved, kMenuClsid, "IShareMenu extension"},
    };
    for (const auto& e : expected) EXPECT_EQ(Value(e.root, e.key, e.name), e.value) << e.key << " " << e.name;
    // The code is linked into the test program here, so that program's own file is what gets
    // registered as the server.
    EXPECT_NE(module.find("test_ext"), std::string::npos);

    ASSERT_EQ(menuverbs::UnregisterServer(), platform::S_OK);
    for (const auto& e : expected) {
        // The approved list is a shared key that stays; only the module's value in it goes, which
        // is checked after the loop.
        if (e.root == HKLM) continue;
        EXPECT_EQ(Value(e.root, e.key), "<no key>") << e.key;
    }
    EXPECT_EQ(Value(HKLM, kApproved, kMenuClsid), "<no value>");
    // The shared keys stay.
    for (const char* key : {"AppID", "CLSID", "TypeLib", "*\\shellex\\ContextMenuHandlers",
                            "Directory\\shellex\\ContextMenuHandlers", "Folder\\shellex\\ContextMenuHandlers"}) {
        // These are the parents of the module's keys, where other programs have their entries too.
        // Removing one would take those along.
        EXPECT_NE(Value(HKCR, key), "<no key>") << key;
    }
}

TEST_F(RegistrationTest, InstallForTheUserOnlyWhenAskedWithTheWholeWord) {
    // The word is compared whole and without regard to case. Anything else, null and the empty
    // string included, means an install for the machine.
    struct Case {
        const char* commandLine;
        bool perUser;
    } cases[] = {{"USER", true}, {"user", true}, {"users", false}, {"use", false}, {nullptr, false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine == nullptr ? "null" : c.commandLine);
        // The switch set by the case before must not decide this one: "users" after "user" would
        // otherwise prove nothing.
        menuverbs::Module().SetPerUser(false);
        ASSERT_EQ(menuverbs::Install(true, c.commandLine), platform::S_OK);
        // Together with the next check this shows that the class is in exactly one of the two
        // places, not in both and not in neither.
        EXPECT_EQ(Value(HKCU, "Software\\Classes\\CLSID\\" + kMenuClsid) != "<no key>", c.perUser);
        EXPECT_EQ(Value(HKCR, "CLSID\\" + kMenuClsid) != "<no key>", !c.perUser);
        EXPECT_EQ(Value(HKLM, kApproved, kMenuClsid), "IShareMenu extension");  // the machine's list either way
        // Uninstalling gets the same command line, so that it looks in the place where the install
        // wrote.
        ASSERT_EQ(menuverbs::Install(false, c.commandLine), platform::S_OK);
        EXPECT_EQ(Value(HKCU, "Software\\Classes\\CLSID\\" + kMenuClsid), "<no key>");
        EXPECT_EQ(Value(HKCR, "CLSID\\" + kMenuClsid), "<no key>");
    }
}

TEST_F(RegistrationTest, WithoutTheMachinesRightsMenuVerbsIsDeniedAndInstallCleansUp) {
    // Done while the machine's part can still be written, so there is a full per-user registration
    // to clean up later.
    ASSERT_EQ(menuverbs::Install(true, "user"), platform::S_OK);
    ASSERT_NE(Value(HKCU, "Software\\Classes\\MenuVerbs.MenuVerbsEx"), "<no key>");
    platform::RegistryFile::SetMachineWritableForTest(0);
    // Still per user after the install above, yet denied: the approval goes into the machine's
    // list either way.
    EXPECT_EQ(menuverbs::RegisterServer(), platform::E_ACCESSDENIED);
    // Install removes what the earlier registration left, as far as it may.
    EXPECT_EQ(menuverbs::Install(true, "user"), platform::E_ACCESSDENIED);
    EXPECT_EQ(Value(HKCU, "Software\\Classes\\MenuVerbs.MenuVerbsEx"), "<no key>");
    EXPECT_EQ(Value(HKCU, "Software\\Classes\\CLSID\\" + kMenuClsid), "<no key>");
    // A machine-wide registration can't even be taken back.
    menuverbs::Module().SetPerUser(false);
    // A null command line doesn't ask for the user, so with the switch off everything would have
    // to go to the machine's part.
    EXPECT_EQ(menuverbs::Install(true, nullptr), platform::E_ACCESSDENIED);
    EXPECT_EQ(Value(HKCR, "CLSID\\" + kMenuClsid), "<no key>");
}

TEST_F(RegistrationTest, MoveGuardRegistersItsCopyHook) {
    ASSERT_EQ(moveguard::RegisterServer(), platform::S_OK);
    const std::string clsidKey = "CLSID\\" + kGuardClsid;
    EXPECT_EQ(Value(HKCR, "MoveGuard.ShellMoveGuard.1"), "ShellMoveGuard Class");
    EXPECT_EQ(Value(HKCR, "MoveGuard.ShellMoveGuard.1\\CLSID"), kGuardClsid);
    EXPECT_EQ(Value(HKCR, "MoveGuard.ShellMoveGuard\\CurVer"), "MoveGuard.ShellMoveGuard.1");
    EXPECT_EQ(Value(HKCR, clsidKey), "ShellMoveGuard Class");
    EXPECT_EQ(Value(HKCR, clsidKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(Value(HKCR, clsidKey + "\\TypeLib"), "{AB065311-DD8D-4E6B-94DE-2C4B7DBE90F0}");
    // A copy hook hangs under Directory only, as it is asked about folders; the menu handler is
    // also entered for files.
    EXPECT_EQ(Value(HKCR, "Directory\\shellex\\CopyHookHandlers\\ShellMoveGuard"), kGuardClsid);
    EXPECT_EQ(Value(HKLM, kApproved, kGuardClsid), "My Hook");
    EXPECT_EQ(Value(HKCR, "Interface\\{88721E2F-2282-4CE1-BC11-F583E1B5E960}"), "IMyHook");
    EXPECT_EQ(Value(HKCR, "TypeLib\\{AB065311-DD8D-4E6B-94DE-2C4B7DBE90F0}\\1.0"), "MoveGuard 1.0 Type Library");

    ASSERT_EQ(moveguard::UnregisterServer(), platform::S_OK);
    for (const std::string& key :
         std::vector<std::string>{"MoveGuard.ShellMoveGuard", "MoveGuard.ShellMoveGuard.1", clsidKey,
                                  "Directory\\shellex\\CopyHookHandlers\\ShellMoveGuard",
                                  "Interface\\{88721E2F-2282-4CE1-BC11-F583E1B5E960}"}) {
        EXPECT_EQ(Value(HKCR, key), "<no key>") << key;
    }
    EXPECT_EQ(Value(HKLM, kApproved, kGuardClsid), "<no value>");
    // The value for this class is gone, but the list itself must stay for the other extensions.
    EXPECT_NE(Value(HKLM, kApproved), "<no key>");
}

TEST_F(RegistrationTest, OverlayBadgesRegistersSixIdentifiersInTheShellsOrder) {
    ASSERT_EQ(overlaybadges::Install(true, "user"), platform::S_OK);
    const std::vector<std::string> names = SubKeys(HKLM, kIdentifiers);
    // The shell has room for only a limited number of overlay handlers and goes by their names.
    // Blanks sort before letters and digits, so these six come ahead of ordinary names.
    const std::string blanks(24, ' ');
    // This is the order of the names, not of the priorities: the digit puts add first, although
    // error has the lowest priority number and wins when both claim a path.
    EXPECT_EQ(names, (std::vector<std::string>{blanks + "Velto1OverlayAdd", blanks + "Velto2OverlayError",
                                               blanks + "Velto2OverlayLock", blanks + "Velto2OverlayMeta",
                                               blanks + "Velto2OverlaySynced", blanks + "Velto2OverlaySyncing"}));
    EXPECT_EQ(Value(HKLM, kIdentifiers + "\\" + blanks + "Velto1OverlayAdd"), "{6958D7ED-FAD2-4DE8-A0E8-48406AB1730E}");
    EXPECT_EQ(Value(HKLM, kIdentifiers + "\\" + blanks + "Velto2OverlayLock"),
              "{B3549F58-1247-4D27-9893-168106E99E1F}");
    // Per user, the classes go to the user's classes; the identifiers stay the machine's.
    const std::string cls = "Software\\Classes\\CLSID\\{7BA86E91-E549-49E7-8929-90EBF34FAC1D}";
    EXPECT_EQ(Value(HKCU, cls), "OverlaySynced Class");
    EXPECT_EQ(Value(HKCU, cls + "\\Version"), "1.0");
    EXPECT_EQ(Value(HKCU, cls + "\\TypeLib"), "{B1EDDF9E-F73A-4708-A388-1FE153C2A14F}");
    EXPECT_NE(Value(HKCU, cls + "\\Programmable"), "<no key>");
    EXPECT_EQ(Value(HKCR, "CLSID\\{7BA86E91-E549-49E7-8929-90EBF34FAC1D}"), "<no key>");
    EXPECT_EQ(Value(HKCU, "Software\\Classes\\Interface\\{12AB31A3-AC45-4B38-ACAF-78E71E7ED908}"), "IOverlayLock");

    // "user" is needed here as well, because the classes are in the user's part; the identifiers
    // are removed from the machine's part in the same call.
    ASSERT_EQ(overlaybadges::Install(false, "user"), platform::S_OK);
    EXPECT_TRUE(SubKeys(HKLM, kIdentifiers).empty());
    EXPECT_EQ(Value(HKCU, cls), "<no key>");

    // Without the machine's rights a per-user install fails on the identifiers and leaves nothing.
    platform::RegistryFile::SetMachineWritableForTest(0);
    EXPECT_EQ(overlaybadges::Install(true, "user"), platform::E_ACCESSDENIED);
    EXPECT_EQ(Value(HKCU, cls), "<no key>");
}

// An outer object that counts the references its inner object passes on to it.
class Outer final : public platform::IUnknown {
public:
    HRESULT QueryInterface(const platform::IID& iid, void** out) override {
        // The outer object answers for IUnknown itself, so it is the identity of the whole. Any
        // other interface comes from the inner object, which does the counting for it through
        // AddRef here.
        if (iid == platform::IID_IUnknown) {
            *out = this;
            AddRef();
            return platform::S_OK;
        }
        return inner->QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return ++refs; }
    // Nothing is deleted at zero: the object lives on the test's stack and the count is only there
    // to be read.
    uint32_t Release() override { return --refs; }
    // Starts with the test's own reference, so one interface handed out by the inner object makes
    // it 2.
    uint32_t refs = 1;
    // Not released by this class. The test holds the inner object's reference and gives it back
    // itself.
    platform::IUnknown* inner = nullptr;
};

TEST_F(RegistrationTest, ClassObjectsUnloadingAndAggregation) {
    platform::ComModule& module = menuverbs::Module();
    // Holds only if no earlier test has left an object of this module alive, since the module's
    // count is shared by the whole program.
    EXPECT_EQ(module.CanUnloadNow(), platform::S_OK);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(module.GetClassObject(kClsidMenuVerbsEx, platform::IID_IClassFactory, &a), platform::S_OK);
    ASSERT_EQ(module.GetClassObject(kClsidMenuVerbsEx, platform::IID_IUnknown, &b), platform::S_OK);
    EXPECT_EQ(a, b);                                      // one class object per class
    EXPECT_EQ(module.CanUnloadNow(), platform::S_FALSE);  // held from outside
    auto* factory = static_cast<platform::IClassFactory*>(a);
    // Both calls above added a reference to the same object, so it takes two releases before the
    // module may be unloaded.
    static_cast<platform::IUnknown*>(b)->Release();
    factory->Release();
    EXPECT_EQ(module.CanUnloadNow(), platform::S_OK);
    // The id is valid but belongs to another module. The out pointer still holds the old factory
    // from above, so the null check after this shows that a failed call clears it.
    EXPECT_EQ(module.GetClassObject(kClsidMoveGuard, platform::IID_IClassFactory, &a),
              platform::CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(module.GetClassObject(kClsidMenuVerbsEx, platform::IID_IClassFactory, nullptr), platform::E_POINTER);
    EXPECT_EQ(module.GetClassObject(kClsidMenuVerbsEx, platform::IID_IContextMenu, &a), platform::E_NOINTERFACE);

    ASSERT_EQ(module.GetClassObject(kClsidMenuVerbsEx, platform::IID_IClassFactory, &a), platform::S_OK);
    factory = static_cast<platform::IClassFactory*>(a);
    // A lock keeps the module loaded without any reference to the factory: the release that
    // follows must not make it unloadable.
    factory->LockServer(true);
    factory->Release();
    EXPECT_EQ(module.CanUnloadNow(), platform::S_FALSE);
    factory->LockServer(false);

    // A live object keeps the module; its IUnknown is one pointer whatever it is reached through.
    void* menu = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, platform::IID_IContextMenu, &menu), platform::S_OK);
    EXPECT_EQ(module.CanUnloadNow(), platform::S_FALSE);
    void* init = nullptr;
    void* unknown1 = nullptr;
    void* unknown2 = nullptr;
    // The void pointer must go back to the very interface that was asked for, because the
    // interfaces of one object can lie at different addresses.
    auto* cm = static_cast<platform::IContextMenu*>(menu);
    ASSERT_EQ(cm->QueryInterface(platform::IID_IShellExtInit, &init), platform::S_OK);
    cm->QueryInterface(platform::IID_IUnknown, &unknown1);
    static_cast<platform::IShellExtInit*>(init)->QueryInterface(platform::IID_IUnknown, &unknown2);
    EXPECT_EQ(unknown1, unknown2);
    static_cast<platform::IUnknown*>(unknown1)->Release();
    static_cast<platform::IUnknown*>(unknown2)->Release();
    static_cast<platform::IShellExtInit*>(init)->Release();
    // The last of four references: the other three came from the QueryInterface calls and were
    // released just before.
    cm->Release();
    EXPECT_EQ(module.CanUnloadNow(), platform::S_OK);

    // Aggregated: only IUnknown may be asked for at creation, and the inner object's interfaces count
    // their references on the outer object.
    Outer outer;
    EXPECT_EQ(factory->CreateInstance(&outer, platform::IID_IContextMenu, &menu), platform::CLASS_E_NOAGGREGATION);
    void* inner = nullptr;
    // This pointer is the inner object's own IUnknown, which counts on the inner object and not on
    // the outer one. It is what keeps the inner object alive.
    ASSERT_EQ(factory->CreateInstance(&outer, platform::IID_IUnknown, &inner), platform::S_OK);
    outer.inner = static_cast<platform::IUnknown*>(inner);
    ASSERT_EQ(outer.inner->QueryInterface(platform::IID_IContextMenu, &menu), platform::S_OK);
    EXPECT_EQ(outer.refs, 2u);
    cm = static_cast<platform::IContextMenu*>(menu);
    void* viaOuter = nullptr;
    ASSERT_EQ(cm->QueryInterface(platform::IID_IUnknown, &viaOuter), platform::S_OK);
    // Asked through the inner object's menu interface, IUnknown still leads to the outer object,
    // so a client sees one object and not two.
    EXPECT_EQ(viaOuter, &outer);
    // Pays for viaOuter. The count went 1, 2 with the menu interface and 3 with viaOuter; this
    // release and the next, which the inner object passes on, bring it back to 1.
    outer.Release();
    cm->Release();
    EXPECT_EQ(outer.refs, 1u);
    // No interface is in use any more, but the inner object itself is still alive and counts as an
    // object of the module.
    EXPECT_EQ(module.CanUnloadNow(), platform::S_FALSE);
    outer.inner->Release();  // the outer object lets go of its inner one
    EXPECT_EQ(module.CanUnloadNow(), platform::S_OK);

    // A module that is down hands out nothing.
    module.Term();
    EXPECT_EQ(module.GetClassObject(kClsidMenuVerbsEx, platform::IID_IClassFactory, &a), platform::E_UNEXPECTED);
    // The module object is shared with the other tests, which would get E_UNEXPECTED if it stayed
    // down.
    module.Init();
}

// The built modules, loaded as a file manager loads them.
class LoadedModuleTest : public exttest::ExtTest {
protected:
    void* Load(const std::string& name) {
        const std::string path = std::string(VELTO_EXT_DIR) + "/lib" + name + ".so";
        // RTLD_NOW resolves every function at once, so a missing one fails here and not in the
        // middle of a test. RTLD_LOCAL keeps the module's symbols from serving other libraries.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // Only records the failure, as the function has to return a value; the callers assert on
        // the handle before they use it.
        EXPECT_NE(handle, nullptr) << ::dlerror();
        return handle;
    }
};

TEST_F(LoadedModuleTest, EachModuleExportsItsEntryPointsOnly) {
    struct Case {
        const char* name;
        bool install;
    } cases[] = {{"menuverbs", true}, {"moveguard", false}, {"overlaybadges", true}};
    for (const auto& c : cases) {
        void* h = Load(c.name);
        ASSERT_NE(h, nullptr);
        for (const char* sym : {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"}) {
            EXPECT_NE(::dlsym(h, sym), nullptr) << c.name << " " << sym;
        }
        // Checks both directions: moveguard has no per-user install and must not offer the entry
        // point.
        EXPECT_EQ(::dlsym(h, "DllInstall") != nullptr, c.install) << c.name;
        EXPECT_EQ(::dlsym(h, "CallServiceRpc"), nullptr) << c.name;
        // A C++ function has to be looked up by its mangled name; the plain name would never be
        // found, and the check would pass for nothing.
        EXPECT_EQ(::dlsym(h, "_ZN8platform10UserPrompt5ResetEv"), nullptr) << c.name;  // UserPrompt::Reset()
    }
}

TEST_F(LoadedModuleTest, TheOverlayModuleFindsItsIconsAndStartsNoListenerHere) {
    void* h = Load("overlaybadges");
    ASSERT_NE(h, nullptr);
    struct stat st;
    // Loading alone would have created the mailslot if the module took this program for a file
    // manager.
    EXPECT_NE(::lstat(platform::LocalEndpointPath("veltorefreshfileexplorer").c_str(), &st), 0);
    // The exported function takes pointers to the ids, where the module's own GetClassObject takes
    // references.
    auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(h, "DllGetClassObject"));
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(get(&kClsidOverlayError, &platform::IID_IClassFactory, &a), platform::S_OK);
    ASSERT_EQ(get(&kClsidOverlayError, &platform::IID_IClassFactory, &b), platform::S_OK);
    EXPECT_EQ(a, b);
    auto* factory = static_cast<platform::IClassFactory*>(a);
    void* o = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, platform::IID_IShellIconOverlayIdentifier, &o), platform::S_OK);
    auto* overlay = static_cast<platform::IShellIconOverlayIdentifier*>(o);
    char16_t buffer[1024];
    int index = -1;
    uint32_t flags = 0;
    ASSERT_EQ(overlay->GetOverlayInfo(buffer, 1024, &index, &flags), platform::S_OK);
    const std::string icon = Utf16ToUtf8(buffer);
    // The folder is that of the loaded library, not that of the test program, so the icons have to
    // be installed in img beside the library.
    EXPECT_EQ(icon, std::string(VELTO_EXT_DIR) + "/img/error.ico");
    EXPECT_TRUE(boost::filesystem::exists(icon));
    overlay->Release();
    // Two releases, for a and b: both calls returned the same class object and each added a
    // reference.
    factory->Release();
    factory->Release();
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(h, "DllCanUnloadNow"));
    // Asked through the library's own export, because the loaded copy keeps its own count of live
    // objects.
    EXPECT_EQ(canUnload(), platform::S_OK);
}

TEST_F(LoadedModuleTest, RegistrationNamesTheModuleFile) {
    void* h = Load("moveguard");
    ASSERT_NE(h, nullptr);
    auto reg = reinterpret_cast<DllRegisterServerFn>(::dlsym(h, "DllRegisterServer"));
    ASSERT_EQ(reg(), platform::S_OK);
    platform::RegistryFile file;
    ASSERT_TRUE(file.Open());
    std::string module;
    ASSERT_TRUE(file.GetValue(HKCR, "CLSID\\" + kGuardClsid + "\\InprocServer32", "", &module));
    // The registered path must be the library's own. The path of the program that loaded it would
    // leave the shell with a server it can't load.
    EXPECT_EQ(module, std::string(VELTO_EXT_DIR) + "/libmoveguard.so");
}

}  // namespace
