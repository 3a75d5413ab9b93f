// A file-system handler as the FUSE library calls it: an exception that escapes the handler
// would end the whole service (the library is C), so it is logged and the call answers -EIO; and
// it never waits for a person's answer to a question.
#pragma once

#include <cerrno>
#include <exception>

#include <glog/logging.h>

#include "platform/UserPrompt.h"

template <auto F>
struct FuseGuard;

template <typename... Args, int (*F)(Args...)>
struct FuseGuard<F> {
    static int Call(Args... args) {
        platform::UserPrompt::NoWaitScope noWait;
        try {
            return F(args...);
        } catch (const std::exception& e) {
            LOG(ERROR) << "File system call failed with an exception: " << e.what();
        } catch (...) {
            LOG(ERROR) << "File system call failed with an exception";
        }
        return -EIO;
    }
};
