/*
 * Reads the environment a process was started with into a map, once /proc shows that the process
 * belongs to this user.
 */
#include "platform/ProcessEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace platform {

bool ProcessEnvironment(pid_t pid, std::map<std::string, std::string>* env) {
    struct stat st;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
    std::ifstream in(dir + "/environ", std::ios::binary);
    if (!in) return false;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        const size_t eq = entry.find('=');
        // Entries without a name before "=" are skipped. Only the first "=" separates, so A=b=c
        // stores b=c under A.
        if (eq != std::string::npos && eq > 0) (*env)[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return true;
}

}  // namespace platform
