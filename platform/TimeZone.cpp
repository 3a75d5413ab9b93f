/*
 * Pins TZ when it is unset, then makes the C library reread it.
 */
#include "platform/TimeZone.h"

#include <cstdlib>
#include <ctime>

namespace platform {

void PinLocalTimeZone() {
    if (std::getenv("TZ") == nullptr) {
        ::setenv("TZ", ":/etc/localtime", 0);
        ::tzset();
    }
}

}  // namespace platform
