// The transfer task queue: replacement in place, running tasks, finishing with a callback that uses
// the queue, finish order across threads, the byte counters and the progress record.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/LogCapture.h"
#include "vd/net/TaskQueue.h"

namespace {

// Exercises the transfer queue through its whole cycle: records are added, handed out by TakeNext,
// and leave by Finish, which asks the callback first, or by Remove, which does not. The tests read
// the queue's state as id:status texts, where 2 and 3 mean waiting and running for uploads, 4 and
// 5 the same for downloads. A task is known by its id, yet one id can be listed twice, once
// running and once waiting. Callbacks run without the queue's lock, which the re-entrant and
// threaded tests depend on. The last test checks the progress record of a single task.
pbase::CPFileInfo Record(const std::string& id, int64_t size, const std::string& store = "7") {
    pbase::CPFileInfo info;
    info.strID = id;
    info.strParentID = "00000000000000010000000000000001";
    info.strStoreId = store;
    info.strName = id + ".txt";
    info.type = pbase::TYPE_FILE;
    info.llSize = size;
    // A record with bytes needs a file object or the queue refuses it; an empty file goes without
    // one.
    info.strFileObject = size > 0 ? "0123456789ABCDEF0123456789ABCDEF" : "";
    return info;
}

std::vector<std::string> Listed(CTaskQueue& q) {
    std::vector<TaskInfo> tasks;
    q.GetTasks(tasks);
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.fileInfo.strID + ":" + std::to_string(t.fileInfo.syncStatus));
    return out;
}

TEST(TaskQueue, AWaitingTaskIsReplacedInPlace) {
    CTaskQueue q;
    LogCapture log;
    q.AddFile(Record("a", 100));
    q.AddFile(Record("b", 10));
    pbase::CPFileInfo newer = Record("a", 400);
    newer.strName = "renamed.txt";
    // Goes through Add instead of AddFile to set the unlock flag, which must reach the taker along
    // with the new name and size.
    q.Add(TaskInfo(newer, true));
    EXPECT_EQ(Listed(q), (std::vector<std::string>{"a:2", "b:2"}));
    EXPECT_TRUE(log.HasLine("Replace file to task queue , Id = a , Name = renamed.txt, Size = 400"));
    EXPECT_TRUE(log.HasLine("Add file to task queue , Id = b , Name = b.txt, Size = 10"));

    TaskInfo t;
    ASSERT_TRUE(q.TakeNext(t));
    EXPECT_EQ(t.fileInfo.strName, "renamed.txt");
    EXPECT_TRUE(t.bUnlockAfterUpload);
    // The total follows the replacement: 410 bytes.
    q.AddTransferred(41);
    // 41 of 400 + 10 bytes is 10 percent. Had the replaced 100 bytes stayed in the total, 41 of
    // 510 would give 8.
    EXPECT_EQ(q.GetProgress().nPercent, 10);
    EXPECT_NE(q.GetLastAddTime(), 0);
}

TEST(TaskQueue, RunningTasksAreNotHandedOutOrReplacedAgain) {
    CTaskQueue q;
    q.AddFile(Record("a", 1));
    q.AddFile(Record("b", 1));
    TaskInfo t;
    ASSERT_TRUE(q.TakeNext(t));
    EXPECT_EQ(t.fileInfo.strID, "a");
    EXPECT_EQ(t.fileInfo.syncStatus, 3);
    // A running task is in a worker's hands and cannot be changed, so the newer record is listed
    // as a second entry for the same id.
    q.AddFile(Record("a", 2));  // behind the running one
    EXPECT_EQ(Listed(q), (std::vector<std::string>{"a:3", "b:2", "a:2"}));
    ASSERT_TRUE(q.TakeNext(t));
    EXPECT_EQ(t.fileInfo.strID, "b");
    // The newer task of a waits for the running one's end: it may carry what the newer one asks for.
    EXPECT_FALSE(q.TakeNext(t));
    EXPECT_TRUE(q.HasWaiting());
    EXPECT_EQ(t.fileInfo.strID, "b");  // untouched by a failed TakeNext
    // Takes away the running entry only; the waiting one with the same id stays and becomes
    // available.
    q.Finish("a");
    ASSERT_TRUE(q.TakeNext(t));
    EXPECT_EQ(t.fileInfo.strID, "a");
    // Size 2 identifies the newer record, as the first one had size 1.
    EXPECT_EQ(t.fileInfo.llSize, 2);
    EXPECT_FALSE(q.TakeNext(t));
    EXPECT_FALSE(q.HasWaiting());
    EXPECT_EQ(t.fileInfo.llSize, 2);  // untouched by a failed TakeNext
}

TEST(TaskQueue, DownloadQueuesWaitInFourAndRunInFive) {
    CTaskQueue q;
    q.SetDownload(1);
    pbase::CPFileInfo info = Record("a", 5);
    // The status a record arrives with is not kept: the queue sets its own, here 4.
    info.syncStatus = 1;
    q.AddFile(info);
    EXPECT_EQ(Listed(q), std::vector<std::string>{"a:4"});
    EXPECT_TRUE(q.HasWaiting());
    TaskInfo t;
    ASSERT_TRUE(q.TakeNext(t));
    EXPECT_EQ(t.fileInfo.syncStatus, 5);
    EXPECT_EQ(Listed(q), std::vector<std::string>{"a:5"});
}

TEST(TaskQueue, FinishAsksTheCallbackAndCountersRestartWhenEmpty) {
    CTaskQueue q;
    bool keep = true;
    std::vector<std::string> asked;
    q.SetCallback([&](const TaskInfo& t) {
        asked.push_back(t.fileInfo.strID);
        // A true result lets the task leave the queue and false keeps it, so keep starts out as a
        // refusal.
        return !keep;
    });
    q.AddFile(Record("a", 100));
    TaskInfo t;
    q.TakeNext(t);
    q.AddTransferred(50);
    q.Finish("a");  // refused: stays running, not handed out again
    EXPECT_EQ(Listed(q), std::vector<std::string>{"a:3"});
    EXPECT_FALSE(q.TakeNext(t));
    keep = false;
    q.Finish("a");
    q.Finish("a");  // no longer listed: nothing
    // Three calls to Finish but two questions: the refused one and the accepted one. The third
    // found no task.
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "a"}));
    EXPECT_TRUE(q.IsEmpty());
    const TransInfo& p = q.GetProgress();
    // The 50 bytes counted earlier are gone, because the counters start again once the last task
    // leaves.
    EXPECT_EQ(p.llFinishedSize, 0);
    EXPECT_EQ(p.nPercent, 100);  // 0 of 0

    // Without a callback a finished task just leaves; Remove never asks.
    CTaskQueue plain;
    plain.AddFile(Record("x", 1));
    // Sits in store 8, unlike x in the default store 7, so ContainsStore can be seen to change
    // when y is removed.
    plain.AddFile(Record("y", 1, "8"));
    EXPECT_TRUE(plain.ContainsStore("8"));
    plain.Finish("x");
    plain.Remove("y");
    EXPECT_TRUE(plain.IsEmpty());
    EXPECT_FALSE(plain.Contains("x"));
    EXPECT_FALSE(plain.ContainsStore("8"));
}

// The callback runs outside the queue's lock: it may add, take, list and finish other tasks.
TEST(TaskQueue, ACallbackMayUseTheQueue) {
    // Neither a nor b is taken before it is finished, so Finish also works on tasks that are still
    // waiting.
    CTaskQueue q;
    std::vector<std::string> finished;
    q.SetCallback([&](const TaskInfo& t) {
        finished.push_back(t.fileInfo.strID);
        if (t.fileInfo.strID == "a") {
            // The task stays listed until its callback has returned true.
            EXPECT_TRUE(q.Contains("a"));
            q.AddFile(Record("c", 1));
            q.Finish("a");  // the task being finished is not finished twice
            // Finishing another task from inside runs the callback again on the same thread, and b
            // is gone when this returns.
            q.Finish("b");
            TaskInfo next;
            EXPECT_TRUE(q.TakeNext(next));
            // Although a is still listed and was never taken, it is not handed out while it is
            // being finished.
            EXPECT_EQ(next.fileInfo.strID, "c");
        }
        return true;
    });
    q.AddFile(Record("a", 1));
    q.AddFile(Record("b", 1));
    q.Finish("a");
    EXPECT_EQ(finished, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Listed(q), std::vector<std::string>{"c:3"});
}

TEST(TaskQueue, ACallbacksExceptionPassesThroughAndKeepsTheTask) {
    CTaskQueue q;
    bool fail = true;
    q.SetCallback([&](const TaskInfo&) {
        if (fail) throw std::runtime_error("server gone");
        return true;
    });
    q.AddFile(Record("a", 1));
    EXPECT_THROW(q.Finish("a"), std::runtime_error);
    // An exception counts as no answer, so the task stays.
    EXPECT_TRUE(q.Contains("a"));
    fail = false;
    // The second attempt asks the callback again, so the failed one left no mark that would block
    // it.
    q.Finish("a");
    EXPECT_TRUE(q.IsEmpty());
}

// While one finish waits on its callback, other work goes on, and later finishes keep their order.
TEST(TaskQueue, FinishesKeepTheirOrderWithoutBlockingTheQueue) {
    CTaskQueue q;
    std::mutex m;
    std::condition_variable cv;
    bool release = false, entered = false;
    std::vector<std::string> order;
    q.SetCallback([&](const TaskInfo& t) {
        std::unique_lock<std::mutex> lock(m);
        order.push_back(t.fileInfo.strID);
        if (t.fileInfo.strID == "slow") {
            entered = true;
            cv.notify_all();
            // Waiting releases m, so the test thread can set release. The condition is rechecked
            // on waking, which covers spurious wake-ups.
            cv.wait(lock, [&] { return release; });
        }
        return true;
    });
    q.AddFile(Record("slow", 1));
    q.AddFile(Record("quick", 1));
    std::thread first([&] { q.Finish("slow"); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Ensures the first finish is inside its callback before the queue is used; otherwise the
        // checks below could run too early and prove nothing.
        cv.wait(lock, [&] { return entered; });
    }
    // The queue answers while the callback waits.
    q.AddFile(Record("more", 1));
    TaskInfo t;
    EXPECT_TRUE(q.TakeNext(t));
    EXPECT_EQ(t.fileInfo.strID, "quick");
    // slow still shows 2 because it was never taken, yet TakeNext passed over it since its finish
    // is under way.
    EXPECT_EQ(Listed(q), (std::vector<std::string>{"slow:2", "quick:3", "more:2"}));
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        q.Finish("quick");
        secondDone = true;
    });
    // The pause can only make the check weaker, never wrong: if the second thread has not started
    // by then, secondDone is false as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the second finish queue up
    EXPECT_FALSE(secondDone);
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under m, so the callback cannot check the condition, miss the change and then sleep
        // through the notification.
        release = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    // The callback for quick must not start until the one for slow has returned, even though they
    // come from different threads.
    EXPECT_EQ(order, (std::vector<std::string>{"slow", "quick"}));
    EXPECT_EQ(Listed(q), std::vector<std::string>{"more:2"});
}

TEST(TaskQueue, GetTasksListsTheFirstHundred) {
    CTaskQueue q;
    for (int i = 0; i < 150; ++i) q.AddFile(Record("f" + std::to_string(i), 1));
    std::vector<TaskInfo> tasks;
    q.GetTasks(tasks);
    // Stops the test on a wrong size, so the loop below cannot index past the end.
    ASSERT_EQ(tasks.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(tasks[i].fileInfo.strID, "f" + std::to_string(i));
}

TEST(TaskQueue, InvalidRecordsAreRefused) {
    CTaskQueue q;
    LogCapture log;
    pbase::CPFileInfo noStore = Record("a", 1, "");
    pbase::CPFileInfo noObject = Record("b", 10);
    noObject.strFileObject.clear();
    q.AddFile(noStore);
    q.AddFile(noObject);
    EXPECT_TRUE(q.IsEmpty());
    // A refused record does not count as an addition, so the time keeps its initial 0.
    EXPECT_EQ(q.GetLastAddTime(), 0);
    EXPECT_EQ(log.Count("Task queue refuses an invalid file", google::GLOG_ERROR), 2);
}

TEST(TaskInfo, ProgressJson) {
    pbase::CPFileInfo info = Record("a", 1000);
    TaskInfo t(info, false);
    EXPECT_EQ(t.transCount.GetTotal(), 1000);
    EXPECT_NE(t.nStartTime, 0);
    t.llDone = 500;
    // The clock is in milliseconds: 500 bytes in 2000 ms is 250B/S, and the remaining 500 of 1000
    // bytes need 2 more seconds at that speed.
    t.transCount.SetClock([] { return int64_t(2000); });  // 500 bytes in the 2 s since the epoch
    nlohmann::json j = t.ToProgressJson();
    EXPECT_EQ(j["FileInfo"], info.ToJson());
    EXPECT_EQ(j["StartTime"], t.nStartTime);
    // The key is spelled this way in the record itself, so readers of the JSON must use the same
    // spelling.
    const auto& p = j["Propress"];
    EXPECT_EQ(p["Speed"], "250B/S");
    EXPECT_EQ(p["Percent"], 50);
    EXPECT_EQ(p["TransedSize"], 500);
    EXPECT_EQ(p["RemainingTime"], nlohmann::json({{"Hour", 0}, {"Minute", 0}, {"Second", 2}}));
}

}  // namespace
