// Process-wide objects: one per class, created by the first call of its accessor.
//
// Each class that has one process-wide object gets an accessor type named "S" + the class name in
// the class's namespace: `using SCMsgService = CSingleton<CMsgService>;`, then
// `SCMsgService::instance()`. After the first call `instance` is one atomic load and a null test.
#pragma once

#include <atomic>
#include <mutex>

template <typename T>
class CSingleton {
public:
    // The object, created with its default constructor on the first call. Two threads making the
    // first call at once still get the one object. A constructor that throws leaves nothing
    // behind, so a later call tries again.
    static T* instance() {
        T* p = s_ptr.load(std::memory_order_acquire);
        if (p) return p;
        std::lock_guard<std::mutex> lock(s_mutex);
        p = s_ptr.load(std::memory_order_relaxed);
        if (!p) {
            p = new T();
            s_ptr.store(p, std::memory_order_release);
        }
        return p;
    }
    static T* Instance() { return instance(); }

    // Deletes the object when one exists. The pointer is cleared first: a caller that comes
    // later gets a new object instead of a freed one.
    static void release() {
        std::lock_guard<std::mutex> lock(s_mutex);
        delete s_ptr.exchange(nullptr, std::memory_order_acq_rel);
    }

    // True once the object exists (it is not created by asking).
    static bool exists() { return s_ptr.load(std::memory_order_acquire) != nullptr; }

private:
    static inline std::atomic<T*> s_ptr{nullptr};
    static inline std::mutex s_mutex;
};
