// overlaybadges-cli: asks the six overlays about items, as a file manager would.
//   overlaybadges-cli register | unregister | install [user] | uninstall [user]
//   overlaybadges-cli status PATH...   each overlay that claims the path, best first
//   overlaybadges-cli listen           stays up until interrupted; when this program counts as a
//                                      file manager the module serves the refresh mailslot meanwhile
#include <signal.h>

#include <algorithm>
#include <boost/locale/encoding_utf.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ShellExtensions.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/Driver.h"
#include "vd/win/common/DriverEnv.h"

namespace {

// Pairs the word printed by the status command with the class it stands for.
struct Overlay {
    const char* name;
    platform::CLSID clsid;
};

// The order here does not show in the output, since Status sorts the claims by priority.
const Overlay kOverlays[] = {{"add", kClsidOverlayAdd},         {"meta", kClsidOverlayMeta},
                             {"syncing", kClsidOverlaySyncing}, {"synced", kClsidOverlaySynced},
                             {"error", kClsidOverlayError},     {"lock", kClsidOverlayLock}};

// Exit code 2 marks a wrong command line, as opposed to the 1 that Status returns when it cannot
// do its work.
int Usage() {
    std::fprintf(stderr,
                 "usage: overlaybadges-cli register | unregister | install [user] | uninstall [user]\n"
                 "       overlaybadges-cli status PATH...\n"
                 "       overlaybadges-cli listen\n");
    return 2;
}

// The result code is dropped and callers test the pointer, which starts as null. A non-null object
// carries a reference that the caller must release.
platform::IShellIconOverlayIdentifier* Create(const platform::CLSID& clsid) {
    platform::IShellIconOverlayIdentifier* overlay = nullptr;
    CreateModuleObject(clsid, platform::IID_IShellIconOverlayIdentifier, &overlay);
    return overlay;
}

// Each path as given, and the answers about it.
int Status(const std::vector<std::string>& given) {
    std::vector<std::string> paths;
    // The resolved paths are used for the questions and the given ones for the printout, so both
    // lists must keep the same order and length.
    if (!FromCurrentFolder("overlaybadges-cli", given, &paths)) return 1;
    if (!ReachServiceForDriver("overlaybadges-cli", paths)) return 1;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = given[i];
        const std::u16string wide = boost::locale::conv::utf_to_utf<char16_t>(paths[i]);
        // Pairs compare by priority first and by name only on a tie, so sorting puts the best
        // claim first: {2, "lock"} and {1, "syncing"} print as "syncing lock".
        std::vector<std::pair<int, std::string>> claims;
        for (const auto& o : kOverlays) {
            platform::IShellIconOverlayIdentifier* overlay = Create(o.clsid);
            if (overlay == nullptr) return 1;
            int priority = 0;
            overlay->GetPriority(&priority);
            // S_FALSE is a success code too, so only a comparison with S_OK itself tells a claim
            // from a refusal.
            if (overlay->IsMemberOf(wide.c_str(), 0) == platform::S_OK) claims.push_back({priority, o.name});
            overlay->Release();
        }
        std::sort(claims.begin(), claims.end());
        std::printf("%s:", path.c_str());
        for (const auto& c : claims) std::printf(" %s", c.second.c_str());
        std::printf("\n");
    }
    return 0;
}

int Listen() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals must be blocked before sigwait; otherwise their default action would end the
    // process instead of letting Listen return 0.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::printf("listening\n");
    // Output to a pipe or file is buffered in blocks, so without the flush a program waiting for
    // this line would not see it while the process sleeps.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    InitDriverLogging(argv[0]);
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    int exitCode = 0;
    // Either helper returns true when the command was one of its own, with the result in exitCode.
    // The optional "user" word is passed as null when absent.
    if (RunRegisterCommand(command, &exitCode) || RunInstallCommand(command, argc > 2 ? argv[2] : nullptr, &exitCode))
        return exitCode;
    // "status" without a path falls through to the usage text.
    if (command == "status" && argc > 2) {
        return Status(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (command == "listen") return Listen();
    return Usage();
}
