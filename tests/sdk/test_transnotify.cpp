// Transfer bookkeeping on an injected clock: percent and its 99 cap, counts, throttling, muting,
// errors, and callbacks that call the bookkeeping again.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/LogCapture.h"
#include "psdk/sdk/TransNotity.h"

using psdk::CTransNotity;
using psdk::Result;

namespace {

// Drives CTransNotity through its public calls and checks what it hands to the notify callback.
// The fixture copies each callback into calls, so a test can still compare the id, the figures and
// the result code after the bookkeeping has dropped the id. Time is nowMs, which moves only when a
// test changes it, so the one-second throttle is checked to the millisecond without sleeping.
// onCall runs inside the callback and lets a test enter the bookkeeping again from there. The
// thread test at the end uses its own object, with no injected clock.
struct Call {
    std::string id;
    TransInfo info;
    std::string code;
};

class TransNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        tn.SetClock([this] { return nowMs; });
        tn.SetNotify([this](const std::string& id, const TransInfo& info, const Result& r) {
            calls.push_back({id, info, r.m_strCode});
            // The record is stored before onCall runs, so a nested call lands after its outer one.
            // Calling an empty std::function throws, hence the check.
            if (onCall) onCall(id);
        });
    }
    void Advance(int64_t ms) { nowMs += ms; }

    int64_t nowMs = 100000;
    CTransNotity tn;
    std::vector<Call> calls;
    std::function<void(const std::string&)> onCall;
};

TEST_F(TransNotifyTest, BytesAloneStopAt99UntilEveryNodeIsFinished) {
    tn.Add("t", "f", "a.txt", 1000, 2);
    tn.AddFinishedBytes("t", 1000, true);
    // ASSERT rather than EXPECT: with no call recorded, calls[0] below would read past the end.
    ASSERT_EQ(calls.size(), 1u);
    // 1000 of 1000 bytes would be 100, but 0 of 2 nodes are finished.
    EXPECT_EQ(calls[0].info.nPercent, 99);
    EXPECT_EQ(calls[0].info.llFinishedSize, 1000);
    EXPECT_EQ(calls[0].info.strFileId, "f");
    EXPECT_EQ(calls[0].info.strName, "a.txt");

    // The last call came at 100000; at 101000 the next ordinary one is due. Without this step
    // FinishFile would count silently.
    Advance(1000);
    tn.FinishFile("t");  // one of two nodes: an ordinary, due notification
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].info.nPercent, 99);
    EXPECT_EQ(calls[1].info.nFinishedFileNum, 1);

    tn.FinishDir("t");  // the last node: at once, 100, and the id is forgotten
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].info.nPercent, 100);
    EXPECT_EQ(calls[2].info.nFinishedFileNum, 1);
    EXPECT_EQ(calls[2].info.nFinishedDirNum, 1);
    EXPECT_EQ(calls[2].code, "OK");
    EXPECT_FALSE(tn.IsExist("t"));
}

TEST_F(TransNotifyTest, NodeCounts) {
    // 0 nodes count as one; an empty total is 99 until that node is finished.
    tn.Add("zero", "", "", 0, 0);
    tn.AddFinishedBytes("zero", 0, true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].info.nPercent, 99);
    tn.FinishFile("zero");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].info.nPercent, 100);
    EXPECT_FALSE(tn.IsExist("zero"));

    // -1 nodes: 4294967295, never finished through its nodes.
    tn.Add("many", "", "", 10, -1);
    tn.SetFinishedNum("many", 100, 5);
    EXPECT_EQ(tn.GetFinishedFileNum("many"), 100);
    EXPECT_EQ(tn.GetFinishedDirNum("many"), 5);
    Advance(1000);
    // 101 files and 5 folders make 106 finished nodes, far from 4294967295, so the id stays.
    tn.FinishFile("many");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_LE(calls[2].info.nPercent, 99);
    EXPECT_TRUE(tn.IsExist("many"));
    EXPECT_EQ(tn.GetFinishedFileNum("absent"), 0);
}

TEST_F(TransNotifyTest, AtMostOneOrdinaryCallPerSecondPerId) {
    tn.Add("a", "", "", 1000, 1);
    tn.Add("b", "", "", 1000, 1);
    tn.AddFinishedBytes("a", 100, true);
    Advance(300);
    tn.AddFinishedBytes("a", 100, true);  // 300 ms after the last call: silent, but counted
    tn.AddFinishedBytes("b", 100, true);  // another id has its own second
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, "a");
    EXPECT_EQ(calls[1].id, "b");
    // 300 + 699 = 999 ms after the call for "a", one short of due.
    Advance(699);
    tn.AddFinishedBytes("a", 0, true);
    EXPECT_EQ(calls.size(), 2u);
    // Exactly 1000 ms: the boundary itself counts as due.
    Advance(1);
    tn.AddFinishedBytes("a", 100, true);
    ASSERT_EQ(calls.size(), 3u);
    // The silent 100 is included: 100 + 100 + 0 + 100 = 300 of 1000, so 30 percent.
    EXPECT_EQ(calls[2].info.llFinishedSize, 300);
    EXPECT_EQ(calls[2].info.nPercent, 30);
    tn.AddFinishedBytes("a", 100, false);  // no notify flag: never a call
    tn.Notify("a");                        // forced: at once
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].info.llFinishedSize, 400);
}

TEST_F(TransNotifyTest, SpeedRemainingTimeAndTheProgressLine) {
    LogCapture log;
    tn.Add("t", "f1", "a.txt", 1000, 1);
    tn.SetStatus("t", "uploadFileData");
    nowMs = 5000;  // first sample: 500 bytes over 5000 ms since the epoch of the counter
    tn.AddFinishedBytes("t", 500, true);
    ASSERT_EQ(calls.size(), 1u);
    // 500 bytes in 5000 ms give 100 B/s; the 500 bytes left then take 5 seconds.
    EXPECT_EQ(calls[0].info.llSpeed, 100);
    EXPECT_EQ(calls[0].info.nPercent, 50);
    EXPECT_EQ(calls[0].info.remainTime.nSecond, 5);
    EXPECT_EQ(calls[0].info.strStatus, "uploadFileData");
    EXPECT_TRUE(
        log.HasLine(" TaskId: t ; FileId: f1 ; Name: a.txt ; Status: uploadFileData ; Speed: 100B/S ; "
                    "Totle node num: 1 ; Finished file num: 0 ; Finished dir num: 0 ; Finished Byte: 500 ; "
                    "Percent: 50 ; remaining time: 0 hours, 0 Min, 5 Sec"));
    EXPECT_TRUE(log.HasLine("TransNotify Add File or Dir ID t total = 1000 node num 1"));
}

TEST_F(TransNotifyTest, FinishingTheLastFileReportsTheTotalAndForgetsTheId) {
    LogCapture log;
    tn.Add("t", "", "", 4096, 1);
    tn.AddFinishedBytes("t", 10, false);
    tn.FinishFile("t");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].info.nPercent, 100);
    // Only 10 bytes were counted; the finishing call reports the whole total instead.
    EXPECT_EQ(calls[0].info.llFinishedSize, 4096);
    EXPECT_TRUE(log.HasLine("remove File ID t"));
    EXPECT_FALSE(tn.IsExist("t"));
    EXPECT_TRUE(tn.IsNotExist("t"));

    tn.FinishFile("t");  // gone: only the error line
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(log.HasLine("condition iter != m_mapTransInfo.end() is FALSE", google::GLOG_ERROR));
}

TEST_F(TransNotifyTest, AFinishedIdIsKnownUntilItsLastCallbackReturned) {
    tn.Add("t", "", "", 10, 1);
    bool bKnownInCallback = false;
    onCall = [&](const std::string& id) {
        bKnownInCallback = tn.IsExist(id);
        // Adds an entry while the finishing of "t" is still under way, so that finishing has to
        // cope with a changed map.
        tn.Add("again", "", "", 10, 1);
    };
    tn.FinishFile("t");
    EXPECT_TRUE(bKnownInCallback);
    EXPECT_TRUE(tn.IsNotExist("t"));

    // An id started anew while its finishing callback runs is kept.
    tn.Add("r", "", "", 10, 1);
    onCall = [&](const std::string& id) {
        // The removal that follows this callback must tell the new "r" from the finished one;
        // removing by id alone would lose the new transfer.
        if (id == "r") tn.Add("r", "", "", 10, 1);
    };
    tn.FinishFile("r");
    EXPECT_TRUE(tn.IsExist("r"));
}

TEST_F(TransNotifyTest, SetFinishedReportsDoneWhateverTheCounts) {
    tn.Add("t", "", "", 1000, 5);
    tn.AddFinishedBytes("t", 10, false);
    // 0 of 5 nodes and 10 of 1000 bytes are done, yet the call reports 100 percent and the full
    // size.
    tn.SetFinished("t");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].info.nPercent, 100);
    EXPECT_EQ(calls[0].info.llFinishedSize, 1000);
    EXPECT_FALSE(tn.IsExist("t"));
    tn.SetFinished("t");
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(TransNotifyTest, ErrorsReportTheGivenResult) {
    tn.Add("t", "", "", 1000, 5);
    tn.SetFinishedNum("t", 2, 1);
    tn.Error("t", Result("NoConnectServer", "down"), false);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, "NoConnectServer");
    // An error shows 99 and the full size whatever was counted: here 3 of 5 nodes and no bytes.
    EXPECT_EQ(calls[0].info.nPercent, 99);
    EXPECT_EQ(calls[0].info.llFinishedSize, 1000);
    EXPECT_TRUE(tn.IsExist("t"));  // the owner removes it

    // For an unknown id the last argument decides: false stays silent, true reports the error with
    // empty figures.
    tn.Error("absent", Result("Unknown"), false);
    EXPECT_EQ(calls.size(), 1u);
    tn.Error("absent", Result("Unknown"), true);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].id, "absent");
    EXPECT_TRUE(calls[1].info.strFileId.empty());
    EXPECT_EQ(calls[1].info.nPercent, 0);
    EXPECT_EQ(calls[1].info.llFinishedSize, 0);
}

TEST_F(TransNotifyTest, MutedIdsCountButStaySilentExceptForErrors) {
    tn.Add("t", "", "", 100, 2);
    tn.Mute("t");
    EXPECT_TRUE(tn.IsMuted("t"));
    // Counted while muted, so the one FinishFile after Unmute is the second of two and ends the
    // transfer.
    tn.FinishFile("t");
    tn.AddFinishedBytes("t", 50, true);
    tn.Notify("t");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(tn.GetFinishedFileNum("t"), 1);
    tn.Error("t", Result("Unknown"), false);
    ASSERT_EQ(calls.size(), 1u);
    tn.Unmute("t");
    EXPECT_FALSE(tn.IsMuted("t"));
    tn.FinishFile("t");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].info.nPercent, 100);
}

TEST_F(TransNotifyTest, TotalsAndNodesCanBeAdjusted) {
    tn.Add("t", "", "", 100, 1);
    tn.AddTotalBytes("t", 100);
    tn.SubTotalBytes("t", 50);
    tn.AddNode("t");
    tn.SubNode("t");
    tn.AddNode("t");
    // The total is 100 + 100 - 50 = 150, and the nodes are 1 + 1 - 1 + 1 = 2.
    tn.AddFinishedBytes("t", 75, true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].info.nPercent, 50);  // 75 of 150
    tn.SetTotalBytes("t", 75);
    // No time has passed since the last call, so this first finish is throttled and only the
    // second one reports.
    tn.FinishFile("t");
    tn.FinishFile("t");  // two nodes now
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].info.llFinishedSize, 75);
    tn.Add("r", "", "", 1, 1);
    tn.Remove("r");
    EXPECT_FALSE(tn.IsExist("r"));
}

// A callback that asks the bookkeeping anything, on its own thread or on another one, goes through.
TEST_F(TransNotifyTest, CallbacksMayCallTheBookkeepingAgain) {
    tn.Add("outer", "", "", 10, 1);
    tn.Add("inner", "", "", 10, 1);
    std::vector<std::string> seen;
    onCall = [&](const std::string& id) {
        seen.push_back(id);
        // The nested call for "inner" stops here; otherwise it would finish "inner" again from its
        // own callback.
        if (id != "outer") return;
        EXPECT_TRUE(tn.IsExist("inner"));
        tn.FinishFile("inner");  // a nested call back, delivered in place
        // Another thread that waits on the bookkeeping while this callback runs.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> f = done->get_future();
        // Detached, with the promise shared: if the bookkeeping were locked, a join would hang the
        // test, and the thread may outlive this callback. The value is true either way, since "x"
        // was never added; what matters is that it arrives.
        std::thread([this, done] { done->set_value(tn.IsExist("outer") || tn.GetFinishedFileNum("x") == 0); }).detach();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "bookkeeping locked";
        EXPECT_TRUE(f.get());
    };
    tn.FinishFile("outer");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_FALSE(tn.IsExist("inner"));
    EXPECT_FALSE(tn.IsExist("outer"));
}

// Many threads reporting at once: every id still ends with exactly one finishing call.
TEST(TransNotifyThreads, EveryIdFinishesOnce) {
    CTransNotity tn;
    std::mutex m;
    std::map<std::string, int> finished;
    tn.SetNotify([&](const std::string& id, const TransInfo& info, const Result&) {
        // Ordinary calls stop at 99, so 100 marks a finishing call.
        if (info.nPercent == 100) {
            std::lock_guard<std::mutex> lock(m);
            ++finished[id];
        }
        // Made after m is released, so no thread holds it while entering the bookkeeping.
        tn.IsExist(id);
    });
    const int kThreads = 6, kFiles = 50;
    for (int t = 0; t < kThreads; ++t) tn.Add("id" + std::to_string(t), "", "", kFiles * 10, kFiles);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&tn, t] {
            // One id per thread: the threads contend for the shared bookkeeping, not for one
            // transfer's counts.
            const std::string id = "id" + std::to_string(t);
            for (int i = 0; i < kFiles; ++i) {
                // The last round brings the bytes to 500 of 500 with one file still open, which
                // must not show as 100.
                tn.AddFinishedBytes(id, 10, true);
                tn.FinishFile(id);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Catches an id that never finished; the loop below sees only those that did. The joins above
    // make reading without the lock sound.
    ASSERT_EQ(finished.size(), static_cast<size_t>(kThreads));
    for (const auto& kv : finished) EXPECT_EQ(kv.second, 1) << kv.first;
}

}  // namespace
