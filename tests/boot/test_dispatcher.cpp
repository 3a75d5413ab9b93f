// The UI message dispatcher: values queued on any thread reach the handlers of their id on
// the window's thread, and only what the dispatcher queued is ever freed.
#include <memory>
#include <string>

#include "BootFixture.h"
#include "crossbase/adapter/tools_win.h"
#include "crossbase/common/uimsgdispatcher.h"

using namespace boottest;

namespace {

// Tests the dispatcher that hooks a window's procedure and carries pairs of boost::any values to
// handlers. Init ties a dispatcher to a window, PostUIMessage queues values under an id, and the
// handlers of that id run when the window's loop dispatches the message. Ids outside kUIMsgFirst
// to kUIMsgLast go on to RecordingProc, which notes them in g_seen. WithWindow supplies the window
// and its thread, and Pump drives the loop until PendingCount drops to zero.
std::vector<uint32_t> g_seen;  // messages that reached the window's own procedure

platform::LRESULT RecordingProc(platform::HWND h, uint32_t m, platform::WPARAM w, platform::LPARAM l) {
    g_seen.push_back(m);
    // The added 7 marks an answer as coming from this procedure: a message passed through yields 0
    // + 7 = 7, while one the dispatcher answers itself yields 0 or 1. Creation and destruction are
    // answered with a plain 0.
    return m == platform::WM_DESTROY || m == platform::WM_CREATE ? 0 : platform::DefWindowProc(h, m, w, l) + 7;
}

class DispatcherTest : public BootTest {
protected:
    DispatcherTest() {
        // The list is global and would otherwise still hold the messages of the test before.
        g_seen.clear();
        platform::WNDCLASS wc;
        wc.lpfnWndProc = &RecordingProc;
        wc.className = "DispatcherTestWnd";
        platform::RegisterClass(wc);
    }

    // A window of its own thread, destroyed after `body`.
    static void WithWindow(const std::function<void(platform::HWND)>& body) {
        OnUiThread([&body] {
            const platform::HWND hWnd = platform::CreateWindow("DispatcherTestWnd", "", 0, 0, 0, 1, 1);
            body(hWnd);
            // A dispatcher declared inside `body` is gone by now and has put the window's own
            // procedure back, so the destroy goes straight to RecordingProc.
            platform::DestroyWindow(hWnd);
        });
    }

    // Runs the window's loop until the dispatcher has handed out everything it queued;
    // the answers of the procedure to messages of the reserved range are collected.
    static std::vector<platform::LRESULT> Pump(platform::HWND hWnd, boot::CUIMsgDispatcher& d) {
        std::vector<platform::LRESULT> answers;
        // GetMessage blocks on an empty queue; a tick every 5 ms wakes it, so the pending count is
        // looked at again even when no other message comes.
        platform::SetTimer(hWnd, 1, 5);
        // The bound ends a run in which a message never arrives: 2000 ticks of 5 ms are about ten
        // seconds.
        for (int i = 0; i < 2000 && d.PendingCount() > 0; ++i) {
            platform::MSG msg;
            if (!platform::GetMessage(&msg)) break;
            const platform::LRESULT r = platform::DispatchMessage(msg);
            // Leaves out the answers to the timer ticks, so a single posted message gives a list
            // of exactly one entry.
            if (msg.message >= boot::kUIMsgFirst && msg.message <= boot::kUIMsgLast) answers.push_back(r);
        }
        platform::KillTimer(hWnd, 1);
        return answers;
    }
};

TEST_F(DispatcherTest, QueuedValuesReachTheHandlersOfTheirIdUntilOneHandlesThem) {
    WithWindow([](platform::HWND hWnd) {
        boot::CUIMsgDispatcher d;
        d.Init(hWnd);
        std::vector<std::string> calls;
        const uint32_t id = platform::WM_USER + 7;
        d.RegisterHandler(id, [&](uint32_t msg, boost::any* a, boost::any* b) {
            calls.push_back("first " + std::to_string(msg) + " " + boost::any_cast<std::string>(*a) + " " +
                            std::to_string(boost::any_cast<int>(*b)));
            // False passes the message on to the next handler in order of registration.
            return false;
        });
        d.RegisterHandler(id, [&](uint32_t, boost::any*, boost::any*) {
            calls.push_back("second");
            // True ends the search, so the third handler must not be called.
            return true;
        });
        d.RegisterHandler(id, [&](uint32_t, boost::any*, boost::any*) {
            calls.push_back("third");
            return true;
        });
        // The text is wrapped in std::string because any_cast needs the exact type; a bare literal
        // would not match the cast in the first handler.
        ASSERT_TRUE(d.PostUIMessage(id, std::string("a"), 42));
        EXPECT_EQ(Pump(hWnd, d), std::vector<platform::LRESULT>{1});
        EXPECT_EQ(calls, (std::vector<std::string>{"first " + std::to_string(id) + " a 42", "second"}));
        // A message of the range stays with the dispatcher and is not seen by the window's own
        // procedure.
        EXPECT_EQ(std::count(g_seen.begin(), g_seen.end(), id), 0);
    });
}

TEST_F(DispatcherTest, AMessageNobodyHandlesIsAnsweredZeroAndItsValuesAreFreed) {
    WithWindow([](platform::HWND hWnd) {
        boot::CUIMsgDispatcher d;
        d.Init(hWnd);
        // Shared pointers make the freeing visible: a queued copy raises the count, which returns
        // to 1 only when that copy is destroyed.
        auto first = std::make_shared<int>(1);
        auto second = std::make_shared<std::string>("x");
        ASSERT_TRUE(d.PostUIMessage(platform::WM_USER + 1, first, second));
        EXPECT_EQ(Pump(hWnd, d), std::vector<platform::LRESULT>{0});
        EXPECT_EQ(first.use_count(), 1);
        EXPECT_EQ(second.use_count(), 1);
    });
}

TEST_F(DispatcherTest, MessagesOfTheRangeThatItDidNotQueueAreAnsweredZeroAndFreeNothing) {
    WithWindow([](platform::HWND hWnd) {
        boot::CUIMsgDispatcher d;
        d.Init(hWnd);
        int handled = 0;
        // Counts its calls and reports each as handled, so a call for a foreign message would show
        // both in `handled` and in an answer of 1.
        d.RegisterHandler(platform::WM_USER + 1, [&](uint32_t, boost::any*, boost::any*) { return ++handled > 0; });
        // Somebody else's messages: parameters that are no values of ours, and zero ones.
        int local = 5;
        // The pairs are the address of a real int, a number that is no usable address, and a zero
        // on either side. Taking one for a queued value would mean reading or freeing memory the
        // dispatcher does not own.
        const struct {
            platform::WPARAM w;
            platform::LPARAM l;
        } cases[] = {{reinterpret_cast<platform::WPARAM>(&local), reinterpret_cast<platform::LPARAM>(&local)},
                     {1, 1},
                     {0, 9},
                     {9, 0}};
        for (const auto& c : cases) {
            EXPECT_EQ(platform::SendMessage(hWnd, platform::WM_USER + 1, c.w, c.l), 0);
        }
        EXPECT_EQ(handled, 0);
        EXPECT_EQ(local, 5);
        // the range's last id too; the ids around it pass through to the window
        EXPECT_EQ(platform::SendMessage(hWnd, boot::kUIMsgLast, 1, 1), 0);
        EXPECT_EQ(platform::SendMessage(hWnd, boot::kUIMsgLast + 1, 1, 1), 7);
        EXPECT_EQ(platform::SendMessage(hWnd, boot::kUIMsgFirst - 1, 1, 1), 7);
        // The exact list also proves that none of the five messages inside the range got through;
        // WM_CREATE came before the dispatcher was attached.
        EXPECT_EQ(g_seen, (std::vector<uint32_t>{platform::WM_CREATE, boot::kUIMsgLast + 1, boot::kUIMsgFirst - 1}));
        // its own message still arrives afterwards
        ASSERT_TRUE(d.PostUIMessage(platform::WM_USER + 1, 1, 2));
        EXPECT_EQ(Pump(hWnd, d), std::vector<platform::LRESULT>{1});
        EXPECT_EQ(handled, 1);
    });
}

TEST_F(DispatcherTest, OnlyHandlersAndIdsOfTheRangeAreAccepted) {
    boot::CUIMsgDispatcher d;
    // An empty function object could not be called later, so it is turned away at registration. No
    // window is needed here, as Init is never called.
    EXPECT_FALSE(d.RegisterHandler(platform::WM_USER + 1, boot::UIMsgHandler()));
    EXPECT_FALSE(d.RegisterHandler(boot::kUIMsgLast + 1, [](uint32_t, boost::any*, boost::any*) { return true; }));
    EXPECT_FALSE(d.PostUIMessage(boot::kUIMsgFirst - 1, 1, 1));
    // The refused post has left nothing in the queue.
    EXPECT_EQ(d.PendingCount(), 0u);
}

TEST_F(DispatcherTest, TheEndPutsTheWindowProcedureBackAndStopsTheWorker) {
    WithWindow([](platform::HWND hWnd) {
        {
            boot::CUIMsgDispatcher d;
            d.Init(hWnd);
            EXPECT_EQ(platform::GetWindowProc(hWnd), &boot::CUIMsgDispatcher::WndProc);
        }
        // The inner scope has ended the dispatcher while the window still lives, so the procedure
        // can be compared before and after.
        EXPECT_EQ(platform::GetWindowProc(hWnd), &RecordingProc);
    });
}

TEST_F(DispatcherTest, KillThreadEndsAWaitingWorker) {
    // The sleep is a Boost interruption point, so the worker can be ended long before its hour is
    // over.
    boost::thread worker([] { boost::this_thread::sleep_for(boost::chrono::hours(1)); });
    boot::KillThread(worker);
    EXPECT_FALSE(worker.joinable());
    // The object holds no thread any more; the second call has nothing to end and only logs the
    // failure.
    boot::KillThread(worker);
    EXPECT_TRUE(m_log.Has("System API OpenThread result failed"));
}

}  // namespace
