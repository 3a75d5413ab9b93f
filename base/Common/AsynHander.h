#pragma once
// Worker-queue templates: CAsynHander<T> (a FIFO served by a fixed pool of
// interruptible workers) and CAsynDb<T> (a batching writer with its own thread).
//
// Both start their threads with Start(), never from the constructor: a thread
// started there could reach a virtual of a derived object that does not exist
// yet. Add() starts them on first use as well, since by then the derived object
// is complete. Both stop through a flag the threads test, so Stop() (and the
// destructor) always returns once the running handler or write has returned.
// Derived destructors call Stop() first, before their own members go away.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace pbase {

template <typename T>
class CAsynHander {
public:
    explicit CAsynHander(unsigned int nWorkers) : m_nWorkers(nWorkers) {}

    virtual ~CAsynHander() { Stop(); }

    CAsynHander(const CAsynHander&) = delete;
    CAsynHander& operator=(const CAsynHander&) = delete;

    // Starts the workers; a second call does nothing, and none after Stop().
    void Start() {
        boost::lock_guard<boost::mutex> lockQueue(m_mutexQueue);
        if (m_bStarted || m_bStop) return;
        m_bStarted = true;
        boost::lock_guard<boost::mutex> lockCurr(m_mutexCurr);
        m_vecWorkers.reserve(m_nWorkers);
        for (unsigned int i = 0; i < m_nWorkers; ++i) m_vecWorkers.emplace_back(T(), nullptr);
        for (unsigned int i = 0; i < m_nWorkers; ++i) {
            m_vecWorkers[i].second =
                std::make_shared<boost::thread>(&CAsynHander::WorkThread, this, static_cast<size_t>(i));
        }
    }

    // Ends every worker: idle ones at once, busy ones when their Handle returns
    // (an interruption is requested, so a handler at an interruption point gives up).
    void Stop() {
        std::vector<std::shared_ptr<boost::thread>> vecThreads;
        {
            boost::lock_guard<boost::mutex> lockQueue(m_mutexQueue);
            m_bStop = true;
            boost::lock_guard<boost::mutex> lockCurr(m_mutexCurr);
            for (auto& worker : m_vecWorkers) {
                if (worker.second) vecThreads.push_back(worker.second);
            }
        }
        m_condWake.notify_all();
        for (auto& thread : vecThreads) thread->interrupt();
        for (auto& thread : vecThreads) {
            if (thread->joinable() && thread->get_id() != boost::this_thread::get_id()) thread->join();
        }
    }

    virtual void Add(const T& item) {
        Start();
        boost::lock_guard<boost::mutex> lockQueue(m_mutexQueue);
        m_listQueue.push_back(item);
        m_condWake.notify_one();
    }

    virtual void Remove(const T& item) {
        boost::lock_guard<boost::mutex> lockQueue(m_mutexQueue);
        m_listQueue.remove(item);
        boost::lock_guard<boost::mutex> lockCurr(m_mutexCurr);
        for (auto& worker : m_vecWorkers) {
            if (worker.second && IsEqual(worker.first, item)) worker.second->interrupt();
        }
    }

    // Waits only for a worker that is recording or clearing its current item,
    // not for an interrupted Handle to return.
    virtual void RemoveAndWait(const T& item) {
        Remove(item);
        boost::lock_guard<boost::mutex> lockCurr(m_mutexCurr);
    }

    virtual void Handle(T& item) = 0;
    virtual void OnHandled(T& item) { (void)item; }
    virtual bool IsEqual(const T& a, const T& b) { return a == b; }

    size_t QueueSize() {
        boost::lock_guard<boost::mutex> lockQueue(m_mutexQueue);
        return m_listQueue.size();
    }

private:
    void WorkThread(size_t nIndex) {
        for (;;) {
            T item;
            {
                boost::unique_lock<boost::mutex> lockQueue(m_mutexQueue);
                if (m_bStop) return;
                if (m_listQueue.empty()) {
                    try {
                        m_condWake.wait(lockQueue);
                    } catch (const boost::thread_interrupted&) {
                    } catch (const std::exception& e) {
                        LOG(ERROR) << e.what();
                    } catch (...) {}
                    continue;
                }
                item = m_listQueue.front();
                m_listQueue.pop_front();
                // The item is the worker's before the queue is let go: a Remove finds it in one
                // place or the other.
                boost::lock_guard<boost::mutex> lockCurr(m_mutexCurr);
                m_vecWorkers[nIndex].first = item;
                // An interruption asked before now was meant for what the worker held before (an
                // idle worker holds the empty item, and may not have reached its wait yet): it must
                // not reach this item. A Stop among them ends the worker here.
                try {
                    boost::this_thread::interruption_point();
                } catch (const boost::thread_interrupted&) {}
                if (m_bStop) return;
            }
            try {
                Handle(item);
                OnHandled(item);
                boost::this_thread::interruption_point();
            } catch (const boost::thread_interrupted&) {
            } catch (const std::exception& e) {
                LOG(ERROR) << e.what();
            } catch (...) {}
            {
                boost::lock_guard<boost::mutex> lockCurr(m_mutexCurr);
                for (auto& worker : m_vecWorkers) {
                    if (IsEqual(worker.first, item)) worker.first = T();
                }
            }
            // A Remove that came after the check above but before the clear must
            // not reach the next item: no new request can name this worker now.
            try {
                boost::this_thread::interruption_point();
            } catch (const boost::thread_interrupted&) {}
        }
    }

    std::list<T> m_listQueue;
    boost::mutex m_mutexQueue;
    boost::mutex m_mutexCurr;
    boost::condition_variable m_condWake;
    std::vector<std::pair<T, std::shared_ptr<boost::thread>>> m_vecWorkers;
    unsigned int m_nWorkers;
    bool m_bStarted = false;  // guarded by m_mutexQueue
    bool m_bStop = false;     // guarded by m_mutexQueue
};

template <typename T>
class CAsynDb {
public:
    // nPeriodMs: pause between two passes of the writer thread.
    explicit CAsynDb(unsigned int nPeriodMs = 6000) : m_nPeriodMs(nPeriodMs) {}

    // Does not stop the writer: derived destructors call Stop() first, since the
    // thread calls their Write. Stopping here only guards against a forgotten Stop.
    virtual ~CAsynDb() { Stop(); }

    CAsynDb(const CAsynDb&) = delete;
    CAsynDb& operator=(const CAsynDb&) = delete;

    // Starts the writer thread; a second call does nothing, and none after Stop().
    void Start() {
        boost::lock_guard<boost::mutex> lock(m_mutexThread);
        if (m_bStarted || m_bStop) return;
        m_bStarted = true;
        m_thread = boost::thread(&CAsynDb::WorkThread, this);
    }

    // Ends the writer thread; records still waiting stay queued and are not written.
    void Stop() {
        {
            boost::lock_guard<boost::mutex> lock(m_mutexThread);
            m_bStop = true;
        }
        if (m_thread.joinable() && m_thread.get_id() != boost::this_thread::get_id()) {
            m_thread.interrupt();
            m_thread.join();
        }
    }

    virtual void Add(const T& record) {
        if (!m_bStarted.load()) Start();
        boost::lock_guard<boost::mutex> lock(m_mutexRecords);
        m_vecRecords.push_back(record);
    }

    virtual void Write(std::vector<T>& vecRecords) = 0;
    virtual bool IsEqual(const T& a, const T& b) = 0;

    void Flush() {
        boost::lock_guard<boost::mutex> lockRecords(m_mutexRecords);
        FlushLocked();
    }

    // For a caller that holds the records lock through Lock().
    void FlushLocked() {
        boost::lock_guard<boost::mutex> lockWriter(m_mutexWriter);
        Write(m_vecRecords);
        m_vecRecords.clear();
    }

    // Writes only the waiting records found in the set, in queue order; the
    // others stay queued. Write is called even when nothing matched.
    void FlushMatching(const std::set<T>& setKeys) {
        boost::lock_guard<boost::mutex> lockRecords(m_mutexRecords);
        boost::lock_guard<boost::mutex> lockWriter(m_mutexWriter);
        std::vector<T> vecBatch;
        for (auto& record : m_vecRecords) {
            if (setKeys.count(record)) vecBatch.push_back(record);
        }
        // Reads call this for every block: the queue is rebuilt only when a record leaves it.
        if (!vecBatch.empty()) {
            m_vecRecords.erase(std::remove_if(m_vecRecords.begin(), m_vecRecords.end(),
                                              [&](const T& record) { return setKeys.count(record) > 0; }),
                               m_vecRecords.end());
        }
        Write(vecBatch);
    }

    bool Find(const T& key, T& out) {
        boost::lock_guard<boost::mutex> lock(m_mutexRecords);
        for (auto& record : m_vecRecords) {
            if (IsEqual(key, record)) {
                out = record;
                return true;
            }
        }
        return false;
    }

    size_t Size() {
        boost::lock_guard<boost::mutex> lock(m_mutexRecords);
        return m_vecRecords.size();
    }

    void Lock() { m_mutexRecords.lock(); }
    void Unlock() { m_mutexRecords.unlock(); }

private:
    void WorkThread() {
        try {
            for (;;) {
                {
                    boost::lock_guard<boost::mutex> lock(m_mutexThread);
                    if (m_bStop) return;
                }
                {
                    boost::lock_guard<boost::mutex> lockRecords(m_mutexRecords);
                    {
                        boost::lock_guard<boost::mutex> lockWriter(m_mutexWriter);
                        Write(m_vecRecords);
                    }
                    m_vecRecords.clear();
                }
                boost::this_thread::sleep_for(boost::chrono::milliseconds(m_nPeriodMs));
            }
        } catch (const boost::thread_interrupted&) {}
    }

    std::vector<T> m_vecRecords;
    boost::mutex m_mutexRecords;
    boost::mutex m_mutexWriter;
    boost::thread m_thread;
    boost::mutex m_mutexThread;
    std::atomic<bool> m_bStarted{false};
    bool m_bStop = false;  // guarded by m_mutexThread
    unsigned int m_nPeriodMs;
};

}  // namespace pbase
