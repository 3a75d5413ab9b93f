#include "psdk/sdk/ServerCalls.h"

#include <deque>
#include <system_error>
#include <thread>

#include <glog/logging.h>

namespace servercalls {

namespace detail {

bool Job::Claim() {
    std::lock_guard<std::mutex> lock(m_mutexClaim);
    if (m_bClaimed) return false;
    m_bClaimed = true;
    return true;
}

void Job::Execute() {
    const psdk::ThreadExchanges before = psdk::GetThreadExchanges();
    Call();
    const psdk::ThreadExchanges after = psdk::GetThreadExchanges();
    m_exchanges.nAnswered = after.nAnswered - before.nAnswered;
    m_exchanges.nUnreached = after.nUnreached - before.nUnreached;
    Finished();
}

namespace {

// A thread ends after this long without a call, and its connection with it.
constexpr auto kIdle = std::chrono::seconds(60);

struct Pool {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::shared_ptr<Job>> jobs;
    int nThreads = 0;
    int nIdle = 0;
};

// Never destroyed: the threads may outlive every other object of the process.
Pool& ThePool() {
    static Pool* s_pPool = new Pool();
    return *s_pPool;
}

void Serve(Pool& pool) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        ++pool.nIdle;
        const bool bJob = pool.cond.wait_for(lock, kIdle, [&] { return !pool.jobs.empty(); });
        --pool.nIdle;
        if (!bJob) {
            --pool.nThreads;
            return;
        }
        std::shared_ptr<Job> pJob = std::move(pool.jobs.front());
        pool.jobs.pop_front();
        lock.unlock();
        // A waiter may have run it already.
        if (pJob->Claim()) pJob->Execute();
        pJob.reset();
        lock.lock();
    }
}

}  // namespace

bool Enqueue(std::shared_ptr<Job> pJob, bool bOnlyIfFree) {
    Pool& pool = ThePool();
    const Job* const pQueued = pJob.get();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        const bool bIdleFree = pool.nIdle > static_cast<int>(pool.jobs.size());
        if (bOnlyIfFree && !bIdleFree && pool.nThreads >= kMaxThreads) return false;
        pool.jobs.push_back(std::move(pJob));
        if (bIdleFree || pool.nThreads >= kMaxThreads) {
            pool.cond.notify_one();
            return true;
        }
        ++pool.nThreads;
    }
    try {
        std::thread([&pool] { Serve(pool); }).detach();
        return true;
    } catch (const std::system_error& e) {
        LOG(WARNING) << "no thread for a server call: " << e.what();
    }
    // No thread to be had now: the call waits for a thread of the pool, or for its waiter; with no
    // thread at all, the calls in line run here.
    std::deque<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        --pool.nThreads;
        if (bOnlyIfFree) {
            for (auto it = pool.jobs.begin(); it != pool.jobs.end(); ++it) {
                if (it->get() == pQueued) {
                    pool.jobs.erase(it);
                    return false;
                }
            }
        }
        if (pool.nThreads == 0) jobs.swap(pool.jobs);
    }
    for (const std::shared_ptr<Job>& pWaiting : jobs) {
        if (pWaiting->Claim()) pWaiting->Execute();
    }
    return true;
}

}  // namespace detail

namespace {

class FireJob : public detail::Job {
public:
    explicit FireJob(std::function<void()> fn) : m_fn(std::move(fn)) {}

protected:
    void Call() override {
        try {
            m_fn();
        } catch (const std::exception& e) {
            LOG(ERROR) << "server call failed: " << e.what();
        }
        m_fn = nullptr;
    }

private:
    std::function<void()> m_fn;
};

}  // namespace

void Run(std::function<void()> fn) { detail::Enqueue(std::make_shared<FireJob>(std::move(fn)), false); }

bool TryRun(std::function<void()> fn) { return detail::Enqueue(std::make_shared<FireJob>(std::move(fn)), true); }

}  // namespace servercalls
