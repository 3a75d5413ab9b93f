/*
 * Turns a drive letter into a folder path by text alone, and tells which such folders are mounted
 * by looking their paths up in a set of mount points. DriveFolder and DriveFolderOf share one
 * parser and differ only in where the root comes from: this process's environment or a given map.
 * The mount table is read again on each query, so nothing is kept between calls.
 */
#include "platform/Drives.h"

#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/Folders.h"
#include "platform/Mounts.h"

namespace platform {
namespace {

bool ReadMountPoints(std::set<std::string>& out) {
    std::vector<MountEntry> mounts;
    if (!ReadMounts(&mounts)) return false;
    for (const MountEntry& m : mounts) out.insert(m.mountPoint);
    return true;
}

std::string Normalise(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

namespace {

// The folder of a drive letter below the root fnRoot gives, or of an absolute path.
std::string DriveFolderUnder(const std::string& drive, const std::function<std::string()>& fnRoot) {
    if (!drive.empty() && drive[0] == '/') return Normalise(drive);
    // The longest accepted form has three characters, such as "Y:\".
    if (drive.empty() || drive.size() > 3) return std::string();
    const char letter = drive[0];
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!isLetter) return std::string();
    const std::string rest = drive.substr(1);
    if (!(rest.empty() || rest == ":" || rest == ":\\" || rest == ":/")) return std::string();
    // Asked for only once the letter is accepted, because DriveRoot may create the runtime folder.
    std::string root = fnRoot();
    if (root.empty()) return std::string();
    // "y:" and "Y" must give the same folder, and UsedDriveLetters looks for upper-case names
    // only.
    const char upper = static_cast<char>(letter >= 'a' ? letter - 'a' + 'A' : letter);
    return root + "/" + std::string(1, upper);
}

}  // namespace

std::string DriveRoot() {
    const char* root = std::getenv("VELTO_DRIVE_ROOT");
    if (root != nullptr && root[0] == '/') return Normalise(root);
    std::string runtime = RuntimeDir();
    return runtime.empty() ? std::string() : runtime + "/drives";
}

std::string DriveFolder(const std::string& drive) { return DriveFolderUnder(drive, DriveRoot); }

std::string DriveFolderOf(const std::string& drive, const std::map<std::string, std::string>& env) {
    return DriveFolderUnder(drive, [&env] {
        auto it = env.find("VELTO_DRIVE_ROOT");
        if (it != env.end() && !it->second.empty() && it->second[0] == '/') return Normalise(it->second);
        return RuntimeDirOf(env) + "/drives";
    });
}

bool IsMountPoint(const std::string& path) {
    std::set<std::string> mounts;
    if (!ReadMountPoints(mounts)) return false;
    return mounts.count(Normalise(path)) != 0;
}

bool UsedDriveLetters(std::set<std::string>& out) {
    std::set<std::string> mounts;
    if (!ReadMountPoints(mounts)) return false;
    std::string root = DriveRoot();
    // Without a root no letter can be in use; the answer is still true because the mount table was
    // read.
    if (root.empty()) return true;
    for (char c = 'A'; c <= 'Z'; ++c) {
        if (mounts.count(root + "/" + std::string(1, c))) out.insert(std::string(1, c));
    }
    return true;
}

}  // namespace platform
