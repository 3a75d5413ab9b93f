// A file-system handler as the FUSE library calls it: an exception that escapes the handler
// would end the whole service (the library is C), so it is logged and the call answers -EIO.
#pragma once

#include <cerrno>
#include <exception>

#include <glog/logging.h>

template <auto F>
struct FuseGuard;

template <typename... Args, int (*F)(Args...)>
struct FuseGuard<F> {
    static int Call(Args... args) {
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
