#pragma once
// Server calls made beside their caller (the drive's questions that it waits for only a moment,
// calls it leaves running, probes, records nobody waits for) run on one pool of at most
// kMaxThreads threads. Each thread keeps its connection to the server from call to call, so a call
// seldom pays for a new one. A call waits in line while every thread is busy (a silent server may
// hold them all); whoever waits for its answer runs it on its own thread when no pool thread has
// taken it yet, so a call made from a pool thread never waits for a free one.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "psdk/sdk/ExchangeOutcomes.h"

namespace servercalls {

// The most threads the pool runs at once.
constexpr int kMaxThreads = 32;

namespace detail {

// One call: taken once, by a pool thread or by whoever waits for it.
class Job {
public:
    virtual ~Job() = default;
    // True for the one taker.
    bool Claim();
    // Runs the call; the exchanges it made are kept for whoever waits for it.
    void Execute();

protected:
    virtual void Call() = 0;
    // The call has ended and its exchanges are kept: its answer may be handed out now, not before
    // (a waiter woken earlier would miss them).
    virtual void Finished() {}
    psdk::ThreadExchanges m_exchanges;

private:
    std::mutex m_mutexClaim;
    bool m_bClaimed = false;
};

// Queued for a pool thread. bOnlyIfFree: not queued (false) unless a thread can take it now.
bool Enqueue(std::shared_ptr<Job> pJob, bool bOnlyIfFree);

template <typename R>
class ResultJob : public Job {
public:
    explicit ResultJob(std::function<R()> fn) : m_fn(std::move(fn)) {}

    // The answer (or the call's exception); the call runs here when nobody has taken it yet.
    R Get() {
        const bool bHere = Claim();
        if (bHere) Execute();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_bDone; });
        // Exchanges another thread made on the waiter's behalf count as the waiter's own (once).
        if (!bHere && !m_bCounted) psdk::AddThreadExchanges(m_exchanges);
        m_bCounted = true;
        if (m_error) std::rethrow_exception(m_error);
        return *m_answer;
    }

    // As Get, but a wait for a pool thread's call ends, with none, once fnGiveUp says so (asked
    // every so often).
    std::optional<R> GetUnless(const std::function<bool()>& fnGiveUp) {
        if (Claim()) {
            Execute();
            // Its exchanges were this thread's own.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bCounted = true;
        } else {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_cond.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_bDone; })) {
                lock.unlock();
                const bool bGiveUp = fnGiveUp();
                lock.lock();
                if (bGiveUp && !m_bDone) return std::nullopt;
            }
        }
        return Get();
    }

    // The answer when the call ends within the time (run by a pool thread); none otherwise.
    std::optional<R> GetWithin(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, wait, [this] { return m_bDone; })) return std::nullopt;
        if (!m_bCounted) psdk::AddThreadExchanges(m_exchanges);
        m_bCounted = true;
        if (m_error) std::rethrow_exception(m_error);
        return m_answer;
    }

protected:
    void Call() override {
        try {
            m_ended.emplace(m_fn());
        } catch (...) {
            m_endedError = std::current_exception();
        }
        m_fn = nullptr;
    }

    void Finished() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answer = std::move(m_ended);
            m_error = m_endedError;
            m_bDone = true;
        }
        m_cond.notify_all();
    }

private:
    std::function<R()> m_fn;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bDone = false;
    bool m_bCounted = false;
    std::optional<R> m_answer;
    std::exception_ptr m_error;
    // Touched by the thread that runs the call only, until Finished.
    std::optional<R> m_ended;
    std::exception_ptr m_endedError;
};

}  // namespace detail

// The answer of a call started with Start; empty when TryStart found no free thread.
template <typename R>
class Answer {
public:
    Answer() = default;
    explicit Answer(std::shared_ptr<detail::ResultJob<R>> pJob) : m_pJob(std::move(pJob)) {}
    bool Valid() const { return m_pJob != nullptr; }
    // Waits for the answer (runs the call here when no thread has taken it); the call's exception
    // is raised here. Any number of times, from any thread.
    R Get() const { return m_pJob->Get(); }
    // The answer when the call ends within the time; none otherwise (the call goes on).
    std::optional<R> GetWithin(std::chrono::milliseconds wait) const { return m_pJob->GetWithin(wait); }
    // The answer, as Get; a wait for another thread's call ends with none once fnGiveUp says so.
    std::optional<R> GetUnless(const std::function<bool()>& fnGiveUp) const { return m_pJob->GetUnless(fnGiveUp); }

private:
    std::shared_ptr<detail::ResultJob<R>> m_pJob;
};

// fn on a pool thread, in line behind the calls before it while every thread is busy.
void Run(std::function<void()> fn);
// fn on a pool thread that can take it now; false, and nothing started, when every thread is busy
// (the caller may then run it itself rather than wait in line).
bool TryRun(std::function<void()> fn);

template <typename R>
Answer<R> Start(std::function<R()> fn) {
    auto pJob = std::make_shared<detail::ResultJob<R>>(std::move(fn));
    detail::Enqueue(pJob, false);
    return Answer<R>(pJob);
}

// As Start, for a call worth making only when a thread can take it at once (one nobody may need):
// empty, and nothing started, when every thread is busy.
template <typename R>
Answer<R> TryStart(std::function<R()> fn) {
    auto pJob = std::make_shared<detail::ResultJob<R>>(std::move(fn));
    if (!detail::Enqueue(pJob, true)) return Answer<R>();
    return Answer<R>(pJob);
}

}  // namespace servercalls
