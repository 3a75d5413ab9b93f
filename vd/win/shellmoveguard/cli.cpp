// moveguard-cli: asks the copy hook about a folder operation, as a file manager would.
//   moveguard-cli register | unregister
//   moveguard-cli copy SRC DEST | move SRC DEST | rename SRC DEST | delete SRC
// Prints "yes" (the file manager goes ahead) or "no" (the service did it; skip it).
#include <glog/logging.h>

#include <boost/locale/encoding_utf.hpp>
#include <cstdio>
#include <string>

#include "platform/ShellExtensions.h"
#include "platform/UserPrompt.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/Exports.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: moveguard-cli register | unregister\n"
                 "       moveguard-cli copy SRC DEST | move SRC DEST | rename SRC DEST | delete SRC\n");
    return 2;
}

int Report(platform::HRESULT hr) {
    std::printf("0x%08X\n", static_cast<uint32_t>(hr));
    return platform::SUCCEEDED(hr) ? 0 : 1;
}

int Ask(uint32_t operation, const std::string& source, const std::string& destination) {
    platform::IClassFactory* factory = nullptr;
    if (platform::FAILED(
            DllGetClassObject(&kClsidMoveGuard, &platform::IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        std::fprintf(stderr, "moveguard-cli: the class can't be created\n");
        return 1;
    }
    platform::ICopyHookW* hook = nullptr;
    factory->CreateInstance(nullptr, platform::IID_ICopyHookW, reinterpret_cast<void**>(&hook));
    factory->Release();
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
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "register") return Report(DllRegisterServer());
    if (command == "unregister") return Report(DllUnregisterServer());
    if (command == "delete" && argc == 3) return Ask(platform::FO_DELETE, argv[2], std::string());
    if (argc != 4) return Usage();
    if (command == "copy") return Ask(platform::FO_COPY, argv[2], argv[3]);
    if (command == "move") return Ask(platform::FO_MOVE, argv[2], argv[3]);
    if (command == "rename") return Ask(platform::FO_RENAME, argv[2], argv[3]);
    return Usage();
}
