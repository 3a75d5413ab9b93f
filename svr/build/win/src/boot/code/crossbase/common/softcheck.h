// The soft check of the launcher: a false condition is logged and the code goes on.
#pragma once

#include <glog/logging.h>

#define SOFT_CHECK(condition)                                                \
    do {                                                                     \
        if (!(condition)) LOG(ERROR) << "condition " #condition " is FALSE"; \
    } while (0)
