// Worker-queue templates: a handler that blocks at an interruption point,
// withdrawn items, stop with busy and idle workers, and the batching writer.
#include "base/Common/AsynHander.h"
#include "common/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using testwait::WaitFor;

// Each Handle blocks on an interruptible wait until its item is released.
class CBlockingHander : public pbase::CAsynHander<std::string> {
public:
    explicit CBlockingHander(unsigned n) : CAsynHander(n) {}
    // The workers call the virtual Handle and use the members below, so they must have ended
    // before this class's part of the object goes; a stop in the base destructor would come too
    // late.
    ~CBlockingHander() override { Stop(); }

    // Records the item as started, then ends in exactly one of two lists, finished or interrupted.
    // Both ways lower m_nRunning, so it equals the number of handlers between their start and end.
    void Handle(std::string& item) override {
        {
            boost::lock_guard<boost::mutex> lock(m_mutex);
            m_vecStarted.push_back(item);
            ++m_nRunning;
            m_nMaxRunning = std::max(m_nMaxRunning, m_nRunning);
        }
        m_cond.notify_all();
        try {
            // Boost's condition wait is used because it throws thread_interrupted when the thread
            // is interrupted; the wait of std::condition_variable would not react to that.
            boost::unique_lock<boost::mutex> lock(m_mutex);
            while (!m_setReleased.count(item)) m_cond.wait(lock);  // interruption point
            m_vecFinished.push_back(item);
            --m_nRunning;
        } catch (const boost::thread_interrupted&) {
            // Unwinding has already released the lock taken inside the try block, so taking the
            // non-recursive mutex again doesn't deadlock.
            boost::lock_guard<boost::mutex> lock(m_mutex);
            m_vecInterrupted.push_back(item);
            --m_nRunning;
            // Passed on so that the base class sees the interruption instead of a normal return.
            throw;
        }
    }

    // A name stays released for good: one call frees all handlers blocked on equal items, and an
    // item released before it starts passes without blocking. All waiters are woken because they
    // share one condition but wait for different names.
    void Release(const std::string& item) {
        {
            boost::lock_guard<boost::mutex> lock(m_mutex);
            m_setReleased.insert(item);
        }
        m_cond.notify_all();
    }

    // Runs f under the mutex and returns its result by value, so a test can look at the lists
    // while workers change them. f must not call Release or Locked, since the mutex isn't
    // recursive.
    template <typename F>
    auto Locked(F f) {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        return f();
    }

    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    std::set<std::string> m_setReleased;
    std::vector<std::string> m_vecStarted, m_vecFinished, m_vecInterrupted;
    int m_nRunning = 0, m_nMaxRunning = 0;
};

TEST(AsynHander, ThreeWorkersFiveItemsRunThreeAtOnceThenInOrder) {
    CBlockingHander h(3);
    h.Start();
    for (auto s : {"a", "b", "c", "d", "e"}) h.Add(s);
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecStarted.size() == 3; }); }));
    // Gives a fourth handler time to start wrongly; without the pause the count of three could be
    // read too early to prove anything.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(3u, h.Locked([&] { return h.m_vecStarted.size(); }));
    // Frees one worker, which takes the oldest queued item: a, b and c hold the first three
    // places, so d lands at index 3, and after b's release e lands at index 4.
    h.Release("a");
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecStarted.size() == 4; }); }));
    EXPECT_EQ("d", h.Locked([&] { return h.m_vecStarted[3]; }));
    h.Release("b");
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecStarted.size() == 5; }); }));
    EXPECT_EQ("e", h.Locked([&] { return h.m_vecStarted[4]; }));
    for (auto s : {"c", "d", "e"}) h.Release(s);
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecFinished.size() == 5; }); }));
    EXPECT_EQ(3, h.Locked([&] { return h.m_nMaxRunning; }));
}

TEST(AsynHander, RemoveInterruptsOnlyTheWorkerOfThatItemWhichGoesOn) {
    CBlockingHander h(2);
    h.Start();
    h.Add("x");
    h.Add("y");
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecStarted.size() == 2; }); }));
    h.Add("z");  // waits for a free worker
    h.RemoveAndWait("x");
    // The third start can only come from the worker that handled x, since y still holds the other
    // one. This shows that the interrupted worker survives and takes z.
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecStarted.size() == 3; }); }));
    EXPECT_EQ(std::vector<std::string>{"x"}, h.Locked([&] { return h.m_vecInterrupted; }));
    EXPECT_EQ("z", h.Locked([&] { return h.m_vecStarted[2]; }));
    // y is still blocked, untouched.
    EXPECT_EQ(2, h.Locked([&] { return h.m_nRunning; }));
    h.Release("y");
    h.Release("z");
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecFinished.size() == 2; }); }));
    EXPECT_EQ(1u, h.Locked([&] { return h.m_vecInterrupted.size(); }));
}

TEST(AsynHander, RemoveErasesQueuedCopiesAndIgnoresUnknownItems) {
    CBlockingHander h(1);
    h.Start();
    h.Add("busy");
    // The single worker must have taken "busy" off the queue first; otherwise it would be counted
    // in the queue sizes below and "dup" could start before it is removed.
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecStarted.size() == 1; }); }));
    h.Add("dup");
    h.Add("other");
    h.Add("dup");
    EXPECT_EQ(3u, h.QueueSize());
    // One call takes out both copies, so the queue goes from dup, other, dup to just other.
    h.Remove("dup");
    EXPECT_EQ(1u, h.QueueSize());
    h.Remove("nothing");  // neither queued nor handled
    EXPECT_EQ(1u, h.QueueSize());
    EXPECT_TRUE(h.Locked([&] { return h.m_vecInterrupted.empty(); }));
    h.Release("busy");
    h.Release("other");
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecFinished.size() == 2; }); }));
    EXPECT_EQ((std::vector<std::string>{"busy", "other"}), h.Locked([&] { return h.m_vecStarted; }));
}

TEST(AsynHander, ItemAddedTwiceIsHandledTwiceAtOnce) {
    CBlockingHander h(2);
    h.Start();
    h.Add("same");
    h.Add("same");
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_nRunning == 2; }); }));
    // Both handlers wait for the same name, so a single release ends them both.
    h.Release("same");
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecFinished.size() == 2; }); }));
}

// A handler that returns without reaching an interruption point after a Remove
// finishes normally, and the pending request does not reach the next item.
class CBusyHander : public pbase::CAsynHander<std::string> {
public:
    // With one worker, "next" runs on the very thread that received the interrupt meant for
    // "spin".
    CBusyHander() : CAsynHander(1) {}
    ~CBusyHander() override { Stop(); }
    void Handle(std::string& item) override {
        if (item == "spin") {
            m_bSpinning = true;
            while (!m_bGo) std::this_thread::yield();  // no interruption point
            m_bSpinDone = true;
            return;
        }
        try {
            // Boost's sleep is an interruption point, so a request left over from the previous
            // item would throw here and be counted as interrupted.
            boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
            ++m_nDone;
        } catch (const boost::thread_interrupted&) {
            ++m_nInterrupted;
            throw;
        }
    }
    std::atomic<bool> m_bSpinning{false}, m_bGo{false}, m_bSpinDone{false};
    std::atomic<int> m_nDone{0}, m_nInterrupted{0};
};

TEST(AsynHander, PendingInterruptIsConsumedBeforeTheNextItem) {
    CBusyHander h;
    h.Start();
    h.Add("spin");
    ASSERT_TRUE(WaitFor([&] { return h.m_bSpinning.load(); }));
    h.Add("next");
    // Must come while the handler still spins, so m_bGo is set only afterwards; in the other order
    // "spin" could be over before the request is made.
    h.Remove("spin");
    h.m_bGo = true;
    // Waits for either outcome, so a leaked interrupt fails the checks below at once instead of
    // running into the timeout.
    ASSERT_TRUE(WaitFor([&] { return h.m_nDone.load() + h.m_nInterrupted.load() == 1; }));
    EXPECT_TRUE(h.m_bSpinDone);
    EXPECT_EQ(1, h.m_nDone.load());
    EXPECT_EQ(0, h.m_nInterrupted.load());
}

TEST(AsynHander, StopEndsBusyAndIdleWorkersAndAnExceptionDoesNotKillAWorker) {
    struct CThrowing : pbase::CAsynHander<std::string> {
        CThrowing() : CAsynHander(1) {}
        ~CThrowing() override { Stop(); }
        void Handle(std::string& item) override {
            if (item == "throw") throw std::runtime_error("boom");
            ++nDone;
        }
        std::atomic<int> nDone{0};
    } t;
    t.Start();
    t.Add("throw");
    t.Add("ok");
    // The only worker has met the exception before it gets to "ok", so this count can reach 1 only
    // if the worker outlived it.
    ASSERT_TRUE(WaitFor([&] { return t.nDone.load() == 1; }));

    auto start = std::chrono::steady_clock::now();
    {
        CBlockingHander h(3);
        h.Start();
        h.Add("never-released");
        ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_nRunning == 1; }); }));
        // Destruction with one blocked and two idle workers must return (a wait for the blocked
        // worker would never end).
    }
    // The time covers the destructor at the end of the block above. The limit is wide so that a
    // slow machine doesn't fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(AsynHander, IdleInterruptLeavesWorkerReady) {
    CBlockingHander h(1);
    h.Start();
    std::this_thread::sleep_for(20ms);
    h.Remove("");  // the empty current item of the idle worker: interrupts it
    std::this_thread::sleep_for(20ms);
    h.Add("after");
    // Shows that the interrupt sent while idle neither ended the worker nor stayed pending to hit
    // this item.
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecStarted.size() == 1; }); }));
    h.Release("after");
    ASSERT_TRUE(WaitFor([&] { return h.Locked([&] { return h.m_vecFinished.size() == 1; }); }));
}

// ---- batching writer ----

class CRecorder : public pbase::CAsynDb<int> {
public:
    // m_nReady is set after the base is constructed, so a writer thread started by the base
    // constructor could call Write before the value 42 is there.
    explicit CRecorder(unsigned nPeriodMs) : CAsynDb(nPeriodMs), m_nReady(42) {}
    ~CRecorder() override { Stop(); }
    // Keeps a copy of each batch and the thread that wrote it. While m_bBlock is set it stays
    // inside with m_mutex held, so a test must watch m_bInWrite then: Batches would block.
    void Write(std::vector<int>& batch) override {
        EXPECT_EQ(42, m_nReady);  // the derived object is complete
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecBatches.push_back(batch);
        m_vecThreads.push_back(std::this_thread::get_id());
        if (m_bBlock) {
            m_bInWrite = true;
            while (m_bBlock) std::this_thread::sleep_for(1ms);
        }
    }
    // Records are equal when their tens match, so a lookup can return a different value: 27 finds
    // 25, as both give 2.
    bool IsEqual(const int& a, const int& b) override { return a / 10 == b / 10; }
    size_t Batches() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecBatches.size();
    }
    int m_nReady;
    std::mutex m_mutex;
    std::vector<std::vector<int>> m_vecBatches;
    std::vector<std::thread::id> m_vecThreads;
    std::atomic<bool> m_bBlock{false}, m_bInWrite{false};
};

TEST(AsynDb, WriterStartsOnlyWhenStartedAndWritesEmptyBatchesPeriodically) {
    CRecorder r(20);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(0u, r.Batches());  // constructed, not started
    r.Start();
    ASSERT_TRUE(WaitFor([&] { return r.Batches() >= 3; }));
    // The writer goes on every 20 ms, so the list is locked while it is read. Declared after r,
    // the guard is released before r's destructor stops the writer, which may need this mutex.
    std::lock_guard<std::mutex> lock(r.m_mutex);
    for (auto& b : r.m_vecBatches) EXPECT_TRUE(b.empty());
}

TEST(AsynDb, FlushWritesOnCallerThreadAndFindSeesQueue) {
    // With a period of 100 s the writer makes its first pass and then sleeps through the test, so
    // later batches come from the test's own calls.
    CRecorder r(100000);
    r.Start();
    ASSERT_TRUE(WaitFor([&] { return r.Batches() == 1; }));  // first pass at start
    r.Add(11);
    r.Add(25);
    int out = 0;
    EXPECT_TRUE(r.Find(27, out));
    EXPECT_EQ(25, out);
    EXPECT_FALSE(r.Find(99, out));
    r.Flush();
    ASSERT_EQ(2u, r.Batches());
    // Index 0 holds the first pass, so the flushed records are at index 1.
    EXPECT_EQ((std::vector<int>{11, 25}), r.m_vecBatches[1]);
    EXPECT_EQ(std::this_thread::get_id(), r.m_vecThreads[1]);
    EXPECT_EQ(0u, r.Size());
}

TEST(AsynDb, FlushMatchingWritesOnlyTheNamedRecordsInQueueOrder) {
    CRecorder r(100000);
    r.Add(3);  // Add starts the writer
    ASSERT_TRUE(WaitFor([&] { return r.Batches() >= 1; }));
    // Whether or not the first pass already took the 3, the queue is empty from here on, and
    // before counts the batches up to this point.
    r.Flush();
    size_t before = r.Batches();
    for (int i : {1, 2, 3, 4, 2}) r.Add(i);
    r.FlushMatching({2, 4});
    ASSERT_EQ(before + 1, r.Batches());
    // Both copies of 2 are taken and 1 and 3 stay. The match is by value and not by IsEqual, under
    // which all five records would be equal because their tens are 0.
    EXPECT_EQ((std::vector<int>{2, 4, 2}), r.m_vecBatches.back());
    EXPECT_EQ(2u, r.Size());
    r.FlushMatching({7});
    // The last batch was 2, 4, 2, so an empty one here means that a call matching nothing still
    // writes a batch.
    EXPECT_TRUE(r.m_vecBatches.back().empty());
    EXPECT_EQ(2u, r.Size());
}

TEST(AsynDb, RecordAddedDuringAWriteGoesIntoTheNextBatch) {
    CRecorder r(100000);
    r.Start();
    ASSERT_TRUE(WaitFor([&] { return r.Batches() == 1; }));
    r.Add(1);
    // Set only after the first pass, so that the flusher's write is the one held up, with record 1
    // already in its batch.
    r.m_bBlock = true;
    std::thread flusher([&] { r.Flush(); });
    ASSERT_TRUE(WaitFor([&] { return r.m_bInWrite.load(); }));
    std::thread adder([&] { r.Add(2); });  // waits for the write
    // Gives the adder time to reach Add while the write is still blocked; the write is let go only
    // after that.
    std::this_thread::sleep_for(20ms);
    r.m_bBlock = false;
    flusher.join();
    adder.join();
    EXPECT_EQ(1u, r.Size());
    r.Flush();
    EXPECT_EQ((std::vector<int>{1}), r.m_vecBatches[1]);
    EXPECT_EQ((std::vector<int>{2}), r.m_vecBatches[2]);
}

TEST(AsynDb, StopDropsWaitingRecordsAndIsIdempotent) {
    CRecorder r(100000);
    r.Start();
    ASSERT_TRUE(WaitFor([&] { return r.Batches() == 1; }));
    r.Add(5);
    r.Add(6);
    auto t0 = std::chrono::steady_clock::now();
    r.Stop();  // the writer sleeps 100 s: the stop must not wait for it
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    r.Stop();
    // Stop neither writes nor clears the queue: 5 and 6 are still counted, and the first pass
    // remains the only batch.
    EXPECT_EQ(2u, r.Size());
    r.Add(7);  // no restart after Stop
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(1u, r.Batches());
    // FlushLocked is called between Lock and Unlock. It still writes after the stop, on this
    // thread, and takes 5 and 6 along with the 7 added later.
    r.Lock();
    r.FlushLocked();
    r.Unlock();
    EXPECT_EQ((std::vector<int>{5, 6, 7}), r.m_vecBatches.back());
}

}  // namespace
