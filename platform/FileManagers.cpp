#include "platform/FileManagers.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace platform {
namespace {

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string> Names() {
    const char* env = std::getenv("VELTO_FILE_MANAGERS");
    if (env != nullptr && *env != '\0') {
        std::vector<std::string> names;
        std::stringstream ss(env);
        std::string item;
        while (std::getline(ss, item, ',')) {
            if (!item.empty()) names.push_back(Lower(item));
        }
        return names;
    }
    return {"explorer.exe", "dllhost.exe", "nautilus",  "dolphin", "thunar", "nemo",  "caja",  "pcmanfm", "pcmanfm-qt",
            "mc",           "krusader",    "doublecmd", "mv",      "rm",     "rmdir", "mkdir", "cp"};
}

}  // namespace

bool IsFileManagerName(const std::string& name) {
    std::string lower = Lower(name);
    if (lower.empty()) return false;
    if (lower.find("totalcmd") != std::string::npos) return true;
    for (const std::string& n : Names()) {
        if (n == lower) return true;
    }
    return false;
}

}  // namespace platform
