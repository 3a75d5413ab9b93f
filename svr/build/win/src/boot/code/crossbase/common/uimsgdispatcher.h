// Hands work from background threads to the window thread: queued messages are posted to
// one window, whose procedure gives each message to the handlers registered for its id,
// together with the two values queued with it.
//
// Posted messages carry a serial number, not the values: the values stay in the
// dispatcher until the window procedure takes them, so a message of the reserved range
// that someone else posts is never mistaken for one of ours, and only what was queued is
// freed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "platform/UiWindow.h"

namespace boot {

// The reserved message range: WM_USER to WM_USER + 499.
constexpr uint32_t kUIMsgFirst = platform::WM_USER;
constexpr uint32_t kUIMsgLast = platform::WM_USER + 499;

// (message id, first value, second value) -> true when handled.
using UIMsgHandler = boost::function<bool(uint32_t, boost::any*, boost::any*)>;

class CUIMsgDispatcher {
public:
    CUIMsgDispatcher();
    ~CUIMsgDispatcher();
    CUIMsgDispatcher(const CUIMsgDispatcher&) = delete;
    CUIMsgDispatcher& operator=(const CUIMsgDispatcher&) = delete;

    // Puts the dispatcher's procedure in front of the window's and starts the worker.
    void Init(platform::HWND hWnd);
    static platform::LRESULT WndProc(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam,
                                     platform::LPARAM lParam);
    void WorkLoop();

    // False for an id outside the range or an empty handler.
    bool RegisterHandler(uint32_t msgId, const UIMsgHandler& handler);
    // Queues a message with its values for the worker to post; false for an id outside the range.
    bool PostUIMessage(uint32_t msgId, const boost::any& first, const boost::any& second);
    // Messages posted to the window and not taken by its procedure yet.
    size_t PendingCount();

private:
    struct Entry {
        uint32_t msgId = 0;
        boost::any first;
        boost::any second;
    };

    platform::LRESULT Dispatch(uint32_t msg, platform::WPARAM serial, platform::LPARAM cookie);

    platform::HWND m_hWnd = 0;
    boost::mutex m_queueMutex;
    boost::condition_variable m_cond;
    std::deque<Entry> m_queue;
    std::map<uint64_t, Entry> m_posted;  // by serial; guarded by m_queueMutex
    uint64_t m_nextSerial = 0;
    const platform::LPARAM m_cookie;
    boost::mutex m_handlerMutex;
    std::multimap<uint32_t, UIMsgHandler> m_handlers;
    boost::thread m_thread;
};

class SCUIMsgDispatcher {
public:
    // The process's dispatcher, created on first use (by the window thread at start-up).
    static CUIMsgDispatcher* instance();
};

}  // namespace boot
