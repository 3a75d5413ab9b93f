// moveguard-cli: asks the copy hook about a folder operation, as a file manager would before it
// carries the operation out.
//   moveguard-cli register | unregister
//   moveguard-cli copy SRC DEST | move SRC DEST | rename SRC DEST | delete SRC
// Prints "yes" (the file manager goes ahead and does it itself; this driver does not) or "no" (the
// service did it; skip it). Only copies and deletions touching the drive go to the service; moves
// and renames are always "yes". DEST is the new folder's path, as a file manager hands it over; an
// existing folder given as DEST of a copy or a move means "into it", as cp and mv take it.
#include <boost/filesystem.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ShellExtensions.h"
#include "platform/UserPrompt.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/Driver.h"
#include "vd/win/common/DriverEnv.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: moveguard-cli register | unregister\n"
                 "       moveguard-cli copy SRC DEST | move SRC DEST | rename SRC DEST | delete SRC\n"
                 "Prints yes (the file manager goes ahead and does it itself) or no (the service did it).\n"
                 "Copies and deletions that touch the drive go to the service; moves and renames are yes.\n"
                 "DEST is the new folder's path; an existing folder as DEST of copy or move means into it.\n");
    return 2;
}

// The new folder's path a file manager hands the hook: into DEST when DEST is an existing folder.
std::string NewPath(const std::string& source, const std::string& destination) {
    boost::system::error_code ec;
    if (!boost::filesystem::is_directory(destination, ec)) return destination;
    const std::string name = boost::filesystem::path(source).filename().string();
    return boost::filesystem::path(destination).append(name).string();
}

int Ask(uint32_t operation, const std::string& source, const std::string& destination) {
    const bool bReached = operation == platform::FO_DELETE
                              ? ReachServiceForDriver("moveguard-cli", {source})
                              : ReachServiceForDriver("moveguard-cli", {source, destination}, true);
    if (!bReached) return 1;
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
    if (!(command == "delete" && argc == 3) && argc != 4) return Usage();
    std::vector<std::string> paths;
    if (!FromCurrentFolder("moveguard-cli", std::vector<std::string>(argv + 2, argv + argc), &paths)) return 1;
    const std::string& source = paths[0];
    if (command == "delete" && argc == 3) return Ask(platform::FO_DELETE, source, std::string());
    const std::string& destination = paths[1];
    if (command == "copy") return Ask(platform::FO_COPY, source, NewPath(source, destination));
    if (command == "move") return Ask(platform::FO_MOVE, source, NewPath(source, destination));
    if (command == "rename") return Ask(platform::FO_RENAME, source, destination);
    return Usage();
}
