/*
 * Keeps windows, per-thread message queues and timers in memory and gives them the behaviour of
 * the Windows calls of the same names, without a display. CreateWindow ties a window to the
 * calling thread's queue; other threads reach it with PostMessage, and the owner takes messages
 * with GetMessage and runs the procedure through DispatchMessage. All shared state sits in System
 * under one mutex that is not recursive. It is released before a procedure runs, because
 * procedures call back into these functions. Sending, dispatching and destroying are refused with
 * EPERM on a thread that doesn't own the window.
 */
#include "platform/UiWindow.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One per thread that owns windows or calls GetMessage.
struct Queue {
    // Waits with System's mutex, so a change made under that lock can't slip in between
    // GetMessage's checks and its sleep.
    std::condition_variable cv;
    std::deque<MSG> posted;
    // Kept apart from posted, so messages already queued are delivered before the quit.
    bool quit = false;
    int quitCode = 0;
    std::thread::id owner;
};

struct Timer {
    uint32_t elapseMs = 0;
    Clock::time_point due;
};

struct Window {
    std::string className;
    std::string title;
    uint32_t style = 0;
    RECT rect;
    bool visible = false;
    // A wish to be painted, not a queued message: several invalidations before the next paint give
    // one WM_PAINT.
    bool invalid = false;
    // Set before WM_DESTROY is sent, so a procedure that calls DestroyWindow again gets EALREADY
    // instead of recursing.
    bool destroying = false;
    WNDPROC proc = nullptr;
    // Shared with the owning thread's t_queue, so posting still finds a valid queue if that thread
    // has ended.
    std::shared_ptr<Queue> queue;
    std::map<uintptr_t, Timer> timers;
};

// One lock for every window and queue: the procedures run without it.
struct System {
    std::mutex mutex;
    std::map<std::string, WNDCLASS> classes;
    std::map<HWND, Window> windows;  // ordered by creation
    // Handles grow by 0x10 and are not reused, which is what makes the map's key order the order
    // of creation.
    HWND next = 0x10010;
    std::map<std::string, uint32_t> registered;
    uint32_t nextRegistered = 0xC000;
    HWND foreground = 0;
    POINT cursor;
};

// Allocated once and not freed, so it outlives static destructors and threads still running at
// exit.
System& Sys() {
    static System* s = new System();
    return *s;
}

thread_local std::shared_ptr<Queue> t_queue;

// The calling thread's queue; call with the lock held.
const std::shared_ptr<Queue>& ThisQueue() {
    if (!t_queue) {
        t_queue = std::make_shared<Queue>();
        t_queue->owner = std::this_thread::get_id();
    }
    return t_queue;
}

// The pointer is good only while the caller holds the lock; after that another thread may erase
// the window.
Window* Find(System& s, HWND hwnd) {
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) {
        errno = ENOENT;
        return nullptr;
    }
    return &it->second;
}

// The procedure of a window owned by the calling thread, or null (errno set). Procedures are
// never null: classes need one and SetWindowProc refuses null.
WNDPROC OwnProc(HWND hwnd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return nullptr;
    // Procedures run on the thread that created the window, so they need no locking among
    // themselves for that window's data.
    if (w->queue->owner != std::this_thread::get_id()) {
        errno = EPERM;
        return nullptr;
    }
    return w->proc;
}

// Call with the lock held. GetMessage rechecks everything after waking, so a wake without new work
// costs just one more round.
void Wake(Window& w) { w.queue->cv.notify_all(); }

}  // namespace

bool RegisterClass(const WNDCLASS& wc) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (wc.className.empty() || wc.lpfnWndProc == nullptr) {
        errno = EINVAL;
        return false;
    }
    // emplace doesn't replace an entry, so the first registration of a name stands.
    if (!s.classes.emplace(wc.className, wc).second) {
        errno = EEXIST;
        return false;
    }
    return true;
}

// The window is in the map before WM_CREATE arrives, so the procedure can already use its handle.
// A procedure that answers -1 refuses the creation.
HWND CreateWindow(const std::string& className, const std::string& title, uint32_t style, int x, int y, int width,
                  int height) {
    HWND hwnd = 0;
    WNDPROC proc = nullptr;
    {
        System& s = Sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto cls = s.classes.find(className);
        if (cls == s.classes.end()) {
            errno = ENOENT;
            return 0;
        }
        Window w;
        w.className = className;
        w.title = title;
        w.style = style;
        // There is no desktop layout to choose a place, so the default position is 0. Right and
        // bottom follow from it: x 0 and width 300 give right 300.
        w.rect.left = x == CW_USEDEFAULT ? 0 : x;
        w.rect.top = y == CW_USEDEFAULT ? 0 : y;
        w.rect.right = w.rect.left + width;
        w.rect.bottom = w.rect.top + height;
        w.proc = proc = cls->second.lpfnWndProc;
        w.queue = ThisQueue();
        hwnd = s.next;
        s.next += 0x10;
        s.windows.emplace(hwnd, std::move(w));
    }
    if (CallWindowProc(proc, hwnd, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(hwnd);
        // Set after DestroyWindow, which may leave its own errno.
        errno = ECANCELED;
        return 0;
    }
    return hwnd;
}

// Works in three steps: mark the window under the lock, send WM_DESTROY without it, then lock
// again and erase. During WM_DESTROY the window can therefore still be queried.
bool DestroyWindow(HWND hwnd) {
    WNDPROC proc = OwnProc(hwnd);
    if (proc == nullptr) return false;
    {
        System& s = Sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        if (w == nullptr) return false;
        if (w->destroying) {
            errno = EALREADY;
            return false;
        }
        w->destroying = true;
    }
    CallWindowProc(proc, hwnd, WM_DESTROY, 0, 0);
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.foreground == hwnd) s.foreground = 0;
    // The timers go with the window. Messages still queued for it stay in the queue, and
    // DispatchMessage later drops them because it finds no procedure.
    return s.windows.erase(hwnd) == 1;
}

bool IsWindow(HWND hwnd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.windows.count(hwnd) == 1;
}

HWND FindWindow(const std::string& className) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    // With several windows of the class, the oldest wins.
    for (const auto& w : s.windows) {
        if (w.second.className == className) return w.first;
    }
    errno = ENOENT;
    return 0;
}

std::vector<WindowRecord> ListWindows() {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<WindowRecord> out;
    for (const auto& w : s.windows) {
        WindowRecord r;
        r.hwnd = w.first;
        r.className = w.second.className;
        r.title = w.second.title;
        r.style = w.second.style;
        r.rect = w.second.rect;
        r.visible = w.second.visible;
        out.push_back(r);
    }
    return out;
}

WNDPROC GetWindowProc(HWND hwnd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    return w ? w->proc : nullptr;
}

// Returns the previous procedure so the new one can pass messages on through CallWindowProc. A
// procedure already running finishes; the next message goes to the new one.
WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return nullptr;
    if (proc == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    WNDPROC old = w->proc;
    w->proc = proc;
    return old;
}

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProc(hwnd, msg, wParam, lParam);
}

// Validates on WM_PAINT so that a window whose procedure doesn't paint isn't asked again at once.
LRESULT DefWindowProc(HWND hwnd, uint32_t msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE) {
        DestroyWindow(hwnd);
    } else if (msg == WM_PAINT) {
        ValidateWindow(hwnd);
    }
    return 0;
}

bool PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    w->queue->posted.push_back(MSG{hwnd, msg, wParam, lParam});
    Wake(*w);
    return true;
}

// Posts under one lock, so no window is created or destroyed halfway through. Returns how many
// windows got the message.
int PostMessageToAll(uint32_t msg, WPARAM wParam, LPARAM lParam) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    int n = 0;
    for (auto& w : s.windows) {
        w.second.queue->posted.push_back(MSG{w.first, msg, wParam, lParam});
        Wake(w.second);
        ++n;
    }
    return n;
}

// Runs the procedure directly, ahead of anything queued. A return of 0 may be the procedure's
// answer or a failure.
LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = OwnProc(hwnd);
    if (proc == nullptr) return 0;
    return CallWindowProc(proc, hwnd, msg, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::shared_ptr<Queue>& q = ThisQueue();
    q->quit = true;
    q->quitCode = exitCode;
    q->cv.notify_all();
}

// Looks for work in a fixed order: posted messages, quit, painting, then timers, so paints and
// timers wait while posted messages remain. Returns false only for quit, which ends the usual
// message loop. The lock is held throughout except while waiting.
bool GetMessage(MSG* msg) {
    System& s = Sys();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::shared_ptr<Queue> q = ThisQueue();
    for (;;) {
        if (!q->posted.empty()) {
            *msg = q->posted.front();
            q->posted.pop_front();
            return true;
        }
        if (q->quit) {
            // Cleared so the same thread can run another message loop later.
            q->quit = false;
            *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0};
            return false;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        for (auto& w : s.windows) {
            if (w.second.queue != q) continue;
            // The flag isn't cleared here; the handler has to validate the window, through
            // BeginPaint or DefWindowProc, or the same WM_PAINT comes back. Hidden windows keep
            // the flag until they are shown.
            if (w.second.invalid && w.second.visible) {
                *msg = MSG{w.first, WM_PAINT, 0, 0};
                return true;
            }
        }
        for (auto& w : s.windows) {
            if (w.second.queue != q) continue;
            for (auto& t : w.second.timers) {
                if (t.second.due <= now) {
                    // The next due time counts from now, so missed periods are not made up. A 100
                    // ms timer due at 1000 and seen at 1350 fires once and is next due at 1450.
                    t.second.due = now + std::chrono::milliseconds(t.second.elapseMs);
                    *msg = MSG{w.first, WM_TIMER, t.first, 0};
                    return true;
                }
                // Remembers the earliest timer not yet due, which limits the sleep below.
                if (t.second.due < wake) wake = t.second.due;
            }
        }
        // No timer is pending, so just a notification can bring work.
        if (wake == Clock::time_point::max()) {
            q->cv.wait(lock);
        } else {
            q->cv.wait_until(lock, wake);
        }
    }
}

LRESULT DispatchMessage(const MSG& msg) {
    // The quit message carries no window.
    if (msg.hwnd == 0) return 0;
    WNDPROC proc = OwnProc(msg.hwnd);
    if (proc == nullptr) return 0;
    return CallWindowProc(proc, msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

uint32_t RegisterWindowMessage(const std::string& name) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (name.empty()) {
        errno = EINVAL;
        return 0;
    }
    auto it = s.registered.find(name);
    // The same name gives the same number throughout the process, which lets separate parts agree
    // on a message by name.
    if (it != s.registered.end()) return it->second;
    const uint32_t id = s.nextRegistered++;
    s.registered.emplace(name, id);
    return id;
}

bool ShowWindow(HWND hwnd, int cmd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    const bool show = cmd != SW_HIDE;
    // Only the change from hidden to shown asks for a paint; showing a visible window again
    // doesn't.
    if (show && !w->visible) w->invalid = true;
    w->visible = show;
    Wake(*w);
    return true;
}

bool IsWindowVisible(HWND hwnd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    return w != nullptr && w->visible;
}

bool SetForegroundWindow(HWND hwnd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (Find(s, hwnd) == nullptr) return false;
    s.foreground = hwnd;
    return true;
}

HWND GetForegroundWindow() {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.foreground;
}

bool GetWindowRect(HWND hwnd, RECT* rect) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    *rect = w->rect;
    return true;
}

bool SetWindowPos(HWND hwnd, int x, int y, int width, int height, uint32_t flags) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    RECT r = w->rect;
    if (!(flags & SWP_NOMOVE)) {
        // Right and bottom shift by the same distance as left and top, which keeps the size:
        // 10,10,110,60 moved to 30,20 becomes 30,20,130,70. This must happen before left and top
        // are overwritten.
        r.right += x - r.left;
        r.bottom += y - r.top;
        r.left = x;
        r.top = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        // Measured from the position set above, so a move and a resize in one call combine.
        r.right = r.left + width;
        r.bottom = r.top + height;
    }
    w->rect = r;
    if (!(flags & SWP_NOREDRAW)) {
        w->invalid = true;
        Wake(*w);
    }
    return true;
}

uint32_t GetWindowStyle(HWND hwnd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    return w ? w->style : 0;
}

bool SetWindowStyle(HWND hwnd, uint32_t style) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    w->style = style;
    return true;
}

std::string GetWindowTitle(HWND hwnd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    return w ? w->title : std::string();
}

bool InvalidateWindow(HWND hwnd, bool) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    w->invalid = true;
    Wake(*w);
    return true;
}

bool ValidateWindow(HWND hwnd) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    w->invalid = false;
    return true;
}

bool UpdateWindow(HWND hwnd) {
    bool due = false;
    {
        System& s = Sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        if (w == nullptr) return false;
        // Decided under the lock but painted after its release, since the WM_PAINT handler takes
        // the same lock.
        due = w->invalid && w->visible;
    }
    if (due) SendMessage(hwnd, WM_PAINT, 0, 0);
    return true;
}

RECT GetDesktopRect() {
    RECT r;
    // A fixed size, so positions derived from it are the same on every machine.
    r.right = 1920;
    r.bottom = 1080;
    return r;
}

bool GetCursorPos(POINT* point) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    *point = s.cursor;
    return true;
}

void SetCursorPos(int x, int y) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cursor.x = x;
    s.cursor.y = y;
}

bool SetTimer(HWND hwnd, uintptr_t id, uint32_t elapseMs) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    // Creates the timer or restarts the one with this id; ids are separate for each window.
    Timer& t = w->timers[id];
    t.elapseMs = elapseMs;
    t.due = Clock::now() + std::chrono::milliseconds(elapseMs);
    // The owner may be asleep until a later time or without limit, and must work out its wait
    // again.
    Wake(*w);
    return true;
}

bool KillTimer(HWND hwnd, uintptr_t id) {
    System& s = Sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (w == nullptr) return false;
    // A WM_TIMER that GetMessage has already handed out is not taken back.
    if (w->timers.erase(id) == 0) {
        errno = ENOENT;
        return false;
    }
    return true;
}

}  // namespace platform
