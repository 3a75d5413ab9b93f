// menuverbs-cli: drives the context-menu module as a file manager would.
//   menuverbs-cli register | unregister | install [user] | uninstall [user]
//   menuverbs-cli menu [--default-only] PATH...     builds the menu of a selection
//   menuverbs-cli invoke OFFSET PATH...             builds the menu, then runs a command offset
// The menu holds one item, the upload, and only while a selected file on the drive is not synced;
// the other commands are served but never shown, so they are reached by their offsets alone.
// Messages meant for the user are written to the standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ShellExtensions.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/Driver.h"
#include "vd/win/common/DriverEnv.h"

namespace {

using platform::HRESULT;

// The selection, as the file manager hands it over.
class Selection final : public platform::IDataObject {
public:
    explicit Selection(std::vector<std::string> paths) : m_paths(std::move(paths)) {}
    HRESULT QueryInterface(const platform::IID& iid, void** out) override {
        if (iid == platform::IID_IUnknown || iid == platform::IID_IDataObject) {
            *out = static_cast<platform::IDataObject*>(this);
            return platform::S_OK;
        }
        *out = nullptr;
        return platform::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT GetFileDropList(std::vector<std::string>* paths) override {
        *paths = m_paths;
        return platform::S_OK;
    }

private:
    std::vector<std::string> m_paths;
};

class PrintedMenu final : public platform::IMenu {
public:
    bool InsertStringItem(uint32_t position, uint32_t commandId, const std::string& text) override {
        std::printf("item %u: command %u \"%s\"\n", position, commandId, text.c_str());
        return true;
    }
    bool SetItemBitmaps(uint32_t, const platform::MenuBitmap*, const platform::MenuBitmap*) override { return true; }
};

constexpr uint32_t kFirstCommand = 1000;
// The offsets that act on a single selected path.
constexpr long kFirstSingleCommand = 1;
constexpr long kLastSingleCommand = 5;

int Usage() {
    std::fprintf(stderr,
                 "usage: menuverbs-cli register | unregister | install [user] | uninstall [user]\n"
                 "       menuverbs-cli menu [--default-only] PATH...\n"
                 "       menuverbs-cli invoke OFFSET PATH...\n"
                 "The menu shows one item, 6 \"上传到Velto\" (upload), when a selected file on the drive is not\n"
                 "synced. Offsets 1 to 5 are never shown; invoke runs them for exactly one path:\n"
                 "  1 revision page, 2 share page, 3 lock, 4 unlock, 5 collaboration page.\n");
    return 2;
}

int RunMenu(const std::vector<std::string>& paths, uint32_t flags, long offset) {
    platform::IContextMenu* menu = nullptr;
    CreateModuleObject(kClsidMenuVerbsEx, platform::IID_IContextMenu, &menu);
    if (menu == nullptr) {
        std::fprintf(stderr, "menuverbs-cli: the class can't be created\n");
        return 1;
    }
    platform::IShellExtInit* init = nullptr;
    menu->QueryInterface(platform::IID_IShellExtInit, reinterpret_cast<void**>(&init));
    Selection selection(paths);
    init->Initialize(std::string(), &selection, std::string());
    init->Release();
    PrintedMenu printed;
    HRESULT hr = menu->QueryContextMenu(&printed, 0, kFirstCommand, kFirstCommand + 100, flags);
    std::printf("QueryContextMenu 0x%08X\n", static_cast<uint32_t>(hr));
    if (offset >= 0) {
        platform::CMINVOKECOMMANDINFO info;
        info.lpVerb = platform::MakeIntVerb(static_cast<uint16_t>(offset));
        hr = menu->InvokeCommand(&info);
        std::printf("InvokeCommand 0x%08X\n", static_cast<uint32_t>(hr));
    }
    menu->Release();
    return platform::SUCCEEDED(hr) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    InitDriverLogging(argv[0]);
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    int exitCode = 0;
    if (RunRegisterCommand(command, &exitCode) || RunInstallCommand(command, argc > 2 ? argv[2] : nullptr, &exitCode))
        return exitCode;
    if (command == "menu" || command == "invoke") {
        int i = 2;
        uint32_t flags = platform::CMF_NORMAL;
        long offset = -1;
        if (command == "menu" && i < argc && std::strcmp(argv[i], "--default-only") == 0) {
            flags |= platform::CMF_DEFAULTONLY;
            ++i;
        }
        if (command == "invoke") {
            if (i >= argc) return Usage();
            char* end = nullptr;
            offset = std::strtol(argv[i], &end, 10);
            if (*end != '\0' || offset < 0 || offset > 0xFFFF) return Usage();
            ++i;
            // The commands of one file take one path; the upload takes one or more.
            const int nPaths = argc - i;
            if (nPaths == 0 || (offset >= kFirstSingleCommand && offset <= kLastSingleCommand && nPaths != 1))
                return Usage();
        }
        std::vector<std::string> paths;
        if (!FromCurrentFolder("menuverbs-cli", std::vector<std::string>(argv + i, argv + argc), &paths)) return 1;
        if (!ReachServiceForDriver("menuverbs-cli", paths)) return 1;
        return RunMenu(paths, flags, offset);
    }
    return Usage();
}
