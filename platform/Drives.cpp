#include "platform/Drives.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Folders.h"

namespace platform {
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::strtol(oct.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool ReadMountPoints(std::set<std::string>& out) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint;
        if (fields >> id >> parent >> devno >> root >> mountPoint) {
            out.insert(UnescapeMountField(mountPoint));
        }
    }
    return true;
}

std::string Normalise(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string DriveRoot() {
    const char* root = std::getenv("VELTO_DRIVE_ROOT");
    if (root != nullptr && root[0] == '/') return Normalise(root);
    std::string runtime = RuntimeDir();
    return runtime.empty() ? std::string() : runtime + "/drives";
}

std::string DriveFolder(const std::string& drive) {
    if (!drive.empty() && drive[0] == '/') return Normalise(drive);
    if (drive.empty() || drive.size() > 3) return std::string();
    const char letter = drive[0];
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!isLetter) return std::string();
    const std::string rest = drive.substr(1);
    if (!(rest.empty() || rest == ":" || rest == ":\\" || rest == ":/")) return std::string();
    std::string root = DriveRoot();
    if (root.empty()) return std::string();
    const char upper = static_cast<char>(letter >= 'a' ? letter - 'a' + 'A' : letter);
    return root + "/" + std::string(1, upper);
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
    if (root.empty()) return true;
    for (char c = 'A'; c <= 'Z'; ++c) {
        if (mounts.count(root + "/" + std::string(1, c))) out.insert(std::string(1, c));
    }
    return true;
}

}  // namespace platform
