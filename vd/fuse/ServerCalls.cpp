#include "vd/fuse/ServerCalls.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <glog/logging.h>

namespace servercalls {

namespace {

// An idle thread ends after this long without a call.
constexpr auto kIdle = std::chrono::seconds(60);

struct Pool {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::function<void()>> calls;
    int nThreads = 0;
    int nIdle = 0;
};

// Never destroyed: the detached threads may outlive every other object of the process.
Pool& ThePool() {
    static Pool* s_pPool = new Pool();
    return *s_pPool;
}

void Serve(Pool& pool) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        ++pool.nIdle;
        const bool bCall = pool.cond.wait_for(lock, kIdle, [&] { return !pool.calls.empty(); });
        --pool.nIdle;
        if (!bCall) {
            --pool.nThreads;
            return;
        }
        std::function<void()> fn = std::move(pool.calls.front());
        pool.calls.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
    }
}

}  // namespace

void Run(std::function<void()> fn) {
    Pool& pool = ThePool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.calls.push_back(std::move(fn));
        // Every waiting call gets a thread: a call held by a silent server holds no other up.
        if (pool.nIdle >= static_cast<int>(pool.calls.size())) {
            pool.cond.notify_one();
            return;
        }
        ++pool.nThreads;
    }
    try {
        std::thread([&pool] { Serve(pool); }).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: the call waits for one of the kept threads, or runs here when
        // there is none.
        LOG(WARNING) << "no thread for a server call: " << e.what();
        std::deque<std::function<void()>> calls;
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (--pool.nThreads == 0) {
                calls.swap(pool.calls);
            }
        }
        for (auto& call : calls) {
            call();
        }
    }
}

int KeptThreads() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.nThreads;
}

}  // namespace servercalls
