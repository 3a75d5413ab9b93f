// moveguard-cli: asks the copy hook about a folder operation, as a file manager would.
//   moveguard-cli register | unregister
//   moveguard-cli copy SRC DEST | move SRC DEST | rename SRC DEST | delete SRC
// Prints "yes" (the file manager goes ahead) or "no" (the service did it; skip it).
#include <boost/locale/encoding_utf.hpp>
#include <cstdio>
#include <string>

#include "platform/ShellExtensions.h"
#include "platform/UserPrompt.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/Driver.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: moveguard-cli register | unregister\n"
                 "       moveguard-cli copy SRC DEST | move SRC DEST | rename SRC DEST | delete SRC\n");
    return 2;
}

int Ask(uint32_t operation, const std::string& source, const std::string& destination) {
    platform::ICopyHookW* hook = nullptr;
    if (platform::FAILED(CreateModuleObject(kClsidMoveGuard, platform::IID_ICopyHookW, &hook))) {
        std::fprintf(stderr, "moveguard-cli: the class can't be created\n");
        return 1;
    }
    if (hook == nullptr) return 1;
    const std::u16string src = boost::locale::conv::utf_to_utf<char16_t>(source);
    const std::u16string dest = boost::locale::conv::utf_to_utf<char16_t>(destination);
    uint32_t answer =
        hook->CopyCallback(nullptr, operation, 0, src.c_str(), 0, destination.empty() ? nullptr : dest.c_str(), 0);
    hook->Release();
    std::printf("%s\n", answer == platform::IDNO ? "no" : "yes");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    InitDriverLogging(argv[0]);
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    int exitCode = 0;
    if (RunRegisterCommand(command, &exitCode)) return exitCode;
    if (command == "delete" && argc == 3) return Ask(platform::FO_DELETE, argv[2], std::string());
    if (argc != 4) return Usage();
    if (command == "copy") return Ask(platform::FO_COPY, argv[2], argv[3]);
    if (command == "move") return Ask(platform::FO_MOVE, argv[2], argv[3]);
    if (command == "rename") return Ask(platform::FO_RENAME, argv[2], argv[3]);
    return Usage();
}
