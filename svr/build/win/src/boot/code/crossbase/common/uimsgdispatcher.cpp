/*
 * Carries messages with two attached values from other threads to handlers run by a window's
 * procedure. PostUIMessage queues an entry; the worker in WorkLoop moves it to m_posted under a
 * serial number and posts a window message holding only that serial and the dispatcher's cookie.
 * WndProc passes the message to Dispatch, which takes the entry back out and runs the handlers.
 * Init must come before delivery, as it hooks the window and starts the worker; entries posted
 * earlier wait in the queue.
 */
#include "crossbase/common/uimsgdispatcher.h"

#include <cerrno>
#include <random>

#include <glog/logging.h>

#include "base/Common/Common.h"
#include "crossbase/adapter/tools_win.h"
#include "crossbase/common/common.h"
#include "platform/SysError.h"

namespace boot {
namespace {

// The procedure the dispatcher replaced, and the dispatcher its procedure serves.
platform::WNDPROC g_pfnOldWndProc = nullptr;
// The window procedure is static and finds its object through this pointer, which names the
// dispatcher initialised last.
CUIMsgDispatcher* g_pServing = nullptr;

// Zero is drawn again because WndProc drops messages whose lParam is zero.
platform::LPARAM NewCookie() {
    std::random_device rd;
    platform::LPARAM c = 0;
    while (c == 0) c = static_cast<platform::LPARAM>((static_cast<uint64_t>(rd()) << 32) | rd());
    return c;
}

}  // namespace

CUIMsgDispatcher::CUIMsgDispatcher() : m_cookie(NewCookie()) {}

CUIMsgDispatcher::~CUIMsgDispatcher() {
    {
        boost::mutex::scoped_lock lock(m_queueMutex);
        m_queue.clear();
        m_posted.clear();
    }
    // Only the dispatcher being served puts the old procedure back; the end of another one must
    // not unhook it.
    if (g_pServing == this) {
        if (g_pfnOldWndProc != nullptr && !platform::SetWindowProc(m_hWnd, g_pfnOldWndProc)) {
            LOG(ERROR) << platform::SystemApiLine("SetWindowLong", errno);
        }
        g_pfnOldWndProc = nullptr;
        g_pServing = nullptr;
    }
    // The worker waits on the condition without the lock, so it can be ended here.
    if (m_thread.joinable()) KillThread(m_thread);
}

void CUIMsgDispatcher::Init(platform::HWND hWnd) {
    LOG_IF(FATAL, hWnd == 0) << "'hWnd' Must be non NULL";
    m_hWnd = hWnd;
    platform::WNDPROC old = platform::SetWindowProc(hWnd, &CUIMsgDispatcher::WndProc);
    if (old == nullptr) AbandonLauncher("Error Code :" + pbase::GetLastErrorText());
    g_pfnOldWndProc = old;
    g_pServing = this;
    // A repeated Init ends the former worker first, so that a single thread empties the queue.
    if (m_thread.joinable()) KillThread(m_thread);
    m_thread = boost::thread(&CUIMsgDispatcher::WorkLoop, this);
}

platform::LRESULT CUIMsgDispatcher::WndProc(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam,
                                            platform::LPARAM lParam) {
    if (msg < kUIMsgFirst || msg > kUIMsgLast) {
        return platform::CallWindowProc(g_pfnOldWndProc, hWnd, msg, wParam, lParam);
    }
    if (wParam == 0 || lParam == 0 || g_pServing == nullptr) return 0;
    return g_pServing->Dispatch(msg, wParam, lParam);
}

platform::LRESULT CUIMsgDispatcher::Dispatch(uint32_t msg, platform::WPARAM serial, platform::LPARAM cookie) {
    Entry entry;
    {
        boost::mutex::scoped_lock lock(m_queueMutex);
        auto it = m_posted.find(serial);
        // Not one of ours: somebody else's message in the range; nothing to free.
        if (cookie != m_cookie || it == m_posted.end() || it->second.msgId != msg) return 0;
        // Taken out under the lock, so an entry is delivered once; a second message with the same
        // serial finds nothing.
        entry = std::move(it->second);
        m_posted.erase(it);
    }
    std::vector<UIMsgHandler> handlers;
    {
        boost::mutex::scoped_lock lock(m_handlerMutex);
        auto range = m_handlers.equal_range(msg);
        // Copied so that the handlers run without a lock held and may themselves register handlers
        // or post messages.
        for (auto it = range.first; it != range.second; ++it) handlers.push_back(it->second);
    }
    for (const UIMsgHandler& handler : handlers) {
        // The first handler to return true ends the round. The pointers lead into the local entry:
        // they are valid only during the call, and a later handler sees what an earlier one
        // changed.
        if (handler(msg, &entry.first, &entry.second)) return 1;
    }
    return 0;
}

void CUIMsgDispatcher::WorkLoop() {
    for (;;) {
        uint32_t msgId = 0;
        uint64_t serial = 0;
        {
            boost::mutex::scoped_lock lock(m_queueMutex);
            while (m_queue.empty()) m_cond.wait(lock);
            Entry entry = std::move(m_queue.front());
            m_queue.pop_front();
            msgId = entry.msgId;
            serial = ++m_nextSerial;
            // Stored before posting, because the window's thread may dispatch the message before
            // PostMessage returns.
            m_posted.emplace(serial, std::move(entry));
        }
        if (!platform::PostMessage(m_hWnd, msgId, static_cast<platform::WPARAM>(serial), m_cookie)) {
            LOG(ERROR) << "Error Code :" << errno;
            boost::mutex::scoped_lock lock(m_queueMutex);
            // No message will come to fetch this entry, so it would stay in the map and in
            // PendingCount.
            m_posted.erase(serial);
        }
        // While the queue stays filled the wait is not reached, so a busy worker is ended here.
        boost::this_thread::interruption_point();
    }
}

bool CUIMsgDispatcher::RegisterHandler(uint32_t msgId, const UIMsgHandler& handler) {
    if (msgId < kUIMsgFirst || msgId > kUIMsgLast || handler.empty()) return false;
    boost::mutex::scoped_lock lock(m_handlerMutex);
    m_handlers.emplace(msgId, handler);
    return true;
}

bool CUIMsgDispatcher::PostUIMessage(uint32_t msgId, const boost::any& first, const boost::any& second) {
    if (msgId < kUIMsgFirst || msgId > kUIMsgLast) return false;
    {
        boost::mutex::scoped_lock lock(m_queueMutex);
        Entry e;
        e.msgId = msgId;
        e.first = first;
        e.second = second;
        m_queue.push_back(std::move(e));
    }
    m_cond.notify_one();
    return true;
}

size_t CUIMsgDispatcher::PendingCount() {
    boost::mutex::scoped_lock lock(m_queueMutex);
    // Entries move from one container to the other under this same lock, so each is counted once:
    // 1 queued and 2 posted give 3.
    return m_queue.size() + m_posted.size();
}

CUIMsgDispatcher* SCUIMsgDispatcher::instance() {
    // Never freed: the launcher ends by terminating itself, so its teardown would not run anyway.
    static CUIMsgDispatcher* s_dispatcher = new CUIMsgDispatcher();
    return s_dispatcher;
}

}  // namespace boot
