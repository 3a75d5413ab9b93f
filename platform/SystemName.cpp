/*
 * Joins uname's system and release with the pointer width of this build.
 */
#include "platform/SystemName.h"

#include <sys/utsname.h>

namespace platform {

std::string SystemName() {
    struct utsname u;
    if (::uname(&u) != 0) return std::string();
    return std::string(u.sysname) + " " + u.release + ", " + std::to_string(sizeof(void*) * 8) + " bit";
}

}  // namespace platform
