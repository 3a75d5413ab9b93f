/*
 * Turns text commands into posted mouse messages, menu choices and queued answers, and reports
 * windows, tray, menu and prompts as one line of JSON. Start claims the socket and launches Loop
 * on its own thread; Loop waits on the wake pipe, the listening socket and the peers, cuts their
 * input into lines, passes each line to Execute and writes back its reply. Execute uses no member,
 * so it also works without a running channel. Stop wakes the thread through the pipe and joins it
 * before closing the descriptors, because Loop uses them until it returns.
 */
#include "platform/UiInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "platform/Folders.h"
#include "platform/PopupMenu.h"
#include "platform/TrayIcon.h"
#include "platform/UiPaint.h"
#include "platform/UiWindow.h"
#include "platform/UserPrompt.h"

namespace platform {
namespace {

// Loop holds this against what is left of a peer's input once the complete lines are taken out, so
// many short lines in one connection don't add up to it.
constexpr size_t kMaxLine = 4096;

// Builds a JSON string literal. The loop variable is unsigned so that bytes from 0x80 up don't
// look negative and fall under the control character test; they pass unchanged, which keeps UTF-8
// text whole.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Each part is fetched by its own call, so the reply is not one atomic picture: a window may go
// away while its entry is being written. Quote escapes line breaks inside texts, which keeps the
// reply on one line as the protocol needs.
std::string State() {
    std::ostringstream o;
    o << "{\"windows\":[";
    bool first = true;
    for (const WindowRecord& w : ListWindows()) {
        o << (first ? "" : ",") << "{\"hwnd\":" << w.hwnd << ",\"class\":" << Quote(w.className)
          << ",\"title\":" << Quote(w.title) << ",\"style\":" << w.style
          << ",\"visible\":" << (w.visible ? "true" : "false") << ",\"rect\":[" << w.rect.left << "," << w.rect.top
          << "," << w.rect.right << "," << w.rect.bottom << "],\"texts\":[";
        bool firstText = true;
        for (const DrawnText& t : DrawnTexts(w.hwnd)) {
            o << (firstText ? "" : ",") << "{\"x\":" << t.x << ",\"y\":" << t.y << ",\"text\":" << Quote(t.text) << "}";
            firstText = false;
        }
        o << "]}";
        first = false;
    }
    o << "],\"foreground\":" << GetForegroundWindow() << ",\"tray\":[";
    first = true;
    for (const NOTIFYICONDATA& i : TrayIcons()) {
        // The GUID counts only when NIF_GUID is set; without the flag the member is written as an
        // empty string instead of a formatted row of zeros.
        o << (first ? "" : ",") << "{\"hwnd\":" << i.hWnd << ",\"id\":" << i.uID << ",\"flags\":" << i.uFlags
          << ",\"callback\":" << i.uCallbackMessage << ",\"icon\":" << i.hIcon << ",\"tip\":" << Quote(i.szTip)
          << ",\"guid\":" << Quote((i.uFlags & NIF_GUID) ? FormatGuid(i.guidItem) : std::string())
          << ",\"timeout\":" << i.uTimeout << "}";
        first = false;
    }
    o << "],\"menu\":";
    const OpenPopup menu = CurrentPopupMenu();
    // A closed menu is null, which a reader can tell apart from an open menu with an empty item
    // list.
    if (!menu.open) {
        o << "null";
    } else {
        o << "{\"owner\":" << menu.owner << ",\"x\":" << menu.x << ",\"y\":" << menu.y
          << ",\"text\":" << Quote(menu.menu.text) << ",\"items\":[";
        first = true;
        for (const MenuItem& item : menu.menu.items) {
            o << (first ? "" : ",") << "{\"id\":" << item.id << ",\"text\":" << Quote(item.text) << "}";
            first = false;
        }
        o << "]}";
    }
    o << ",\"prompts\":[";
    first = true;
    for (const PromptRecord& p : UserPrompt::Asked()) {
        o << (first ? "" : ",") << "{\"text\":" << Quote(p.text) << ",\"caption\":" << Quote(p.caption)
          << ",\"type\":" << p.type << ",\"answer\":" << p.answer << "}";
        first = false;
    }
    o << "]}";
    return o.str();
}

// Posts the messages in order to the window of the oldest icon, the way a tray callback arrives:
// the icon's id in wParam, the mouse message in lParam. If that icon has no NIF_MESSAGE the call
// fails, and later icons are not tried.
std::string Mouse(const std::vector<uint32_t>& messages) {
    const std::vector<NOTIFYICONDATA> icons = TrayIcons();
    if (icons.empty() || !(icons.front().uFlags & NIF_MESSAGE)) return "error no tray icon";
    const NOTIFYICONDATA& icon = icons.front();
    // The notification area sits in the desktop's bottom-right corner.
    const RECT desk = GetDesktopRect();
    // The cursor moves before the messages are posted, so a handler that asks for its position,
    // for example to place a menu, finds the icon's spot: 1920 - 40 = 1880 and 1080 - 20 = 1060.
    SetCursorPos(desk.right - 40, desk.bottom - 20);
    for (uint32_t m : messages) {
        // Posting only queues the message, so "ok" doesn't mean the window has handled it. When a
        // post fails, the messages queued before it stay queued.
        if (!PostMessage(icon.hWnd, icon.uCallbackMessage, icon.uID, static_cast<LPARAM>(m))) {
            return "error the icon's window is gone";
        }
    }
    return "ok";
}

// Accepts a text only if strtol consumes it to the end, so "12x" fails. On failure *out keeps its
// value.
bool ParseNumber(const std::string& text, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but doesn't clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Sends the whole text, going on after partial writes. MSG_NOSIGNAL makes a peer that hung up show
// as an error return instead of a SIGPIPE that would end the program.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        // Standard output may be a terminal, file or pipe, where send fails with ENOTSOCK; write
        // does the work there.
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
            continue;
        }
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The kernel supplies the peer's credentials, so the peer can't simply state another user. If they
// can't be read, the peer counts as a different user.
bool SameUser(int fd) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace

// Splits the line at white space and picks the action by the first word. A third word is refused
// for every command, since none takes more than one argument.
std::string UiInput::Execute(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::istringstream in(line);
    std::string cmd, arg, extra;
    in >> cmd >> arg >> extra;
    if (!extra.empty()) return "error too many arguments";
    if (cmd == "state") return State();
    if (cmd == "move") return Mouse({WM_MOUSEMOVE});
    if (cmd == "lclick") return Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP});
    // A double click delivers the second press as WM_LBUTTONDBLCLK in place of a second
    // WM_LBUTTONDOWN, hence four messages and not five.
    if (cmd == "dblclick") return Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
    if (cmd == "rclick") return Mouse({WM_RBUTTONDOWN, WM_RBUTTONUP});
    if (cmd == "menu") {
        long id = 0;
        // Item ids run from 1 to 65535, so the cast to uint32_t below can't change the value.
        if (!ParseNumber(arg, &id) || id <= 0 || id > 0xFFFF) return "error menu needs an item id";
        return ChoosePopupMenuItem(static_cast<uint32_t>(id)) ? "ok" : "error no open menu holds " + arg;
    }
    if (cmd == "dismiss") {
        DismissPopupMenu();
        return "ok";
    }
    if (cmd == "answer") {
        long answer = 0;
        if (!ParseNumber(arg, &answer) || answer < 1 || answer > 11) return "error answer needs a button id";
        UserPrompt::QueueAnswers({static_cast<int>(answer)});
        return "ok";
    }
    if (cmd == "close") {
        // ListWindows is ordered by creation, so the front is the oldest window still there. It
        // may vanish before the post, which then reports the error.
        const std::vector<WindowRecord> windows = ListWindows();
        if (windows.empty()) return "error no window";
        return PostMessage(windows.front().hwnd, WM_CLOSE, 0, 0) ? "ok" : "error the window is gone";
    }
    if (cmd == "taskbar-created") {
        RestartTray();
        return "ok";
    }
    return cmd.empty() ? "error empty command" : "error unknown command " + cmd;
}

// Destroying a std::thread that is still joinable ends the program, so the thread must be stopped
// first.
UiInput::~UiInput() { Stop(); }

// Returns true at once when the channel already runs, without looking at the arguments. The
// members Loop reads are set before the thread starts, and the listening socket and path are
// stored only after every step has succeeded.
bool UiInput::Start(const std::string& name, bool readStdin) {
    if (m_thread.joinable()) return true;
    const std::string dir = RuntimeDir();
    if (dir.empty()) return false;
    // A slash would let the name lead out of the runtime directory.
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    const std::string path = dir + "/" + name + ".sock";
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the memset has already put there; a path
    // that fills sun_path exactly is refused.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // A socket file left by a program that ended is taken over; a live one is not.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // A connection succeeds only while some process listens on the path; the file alone is not
    // enough.
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(probe);
    if (live) {
        errno = EADDRINUSE;
        return false;
    }
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // bind creates the file with the mode the umask leaves: 0777 without 0177 is 0600. The old
    // mask comes back right after, because it applies to the whole process.
    const mode_t old = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::umask(old);
    // The pipe comes last in the chain, so on failure there is no pipe to close. The file is
    // removed only if this call's bind made it.
    if (!bound || ::listen(fd, 8) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        // close and unlink may overwrite errno, and the caller needs the first cause.
        const int err = errno;
        ::close(fd);
        if (bound) ::unlink(path.c_str());
        errno = err;
        return false;
    }
    m_listen = fd;
    m_path = path;
    m_stdin = readStdin;
    m_thread = std::thread(&UiInput::Loop, this);
    return true;
}

// Does nothing when the channel isn't running, so a repeated call is harmless. It must not be
// called from the channel's own thread, which can't join itself.
void UiInput::Stop() {
    if (!m_thread.joinable()) return;
    // The value is of no interest: Loop leaves as soon as the pipe is readable and doesn't read
    // the byte.
    const char c = 'x';
    (void)!::write(m_wake[1], &c, 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_listen = m_wake[0] = m_wake[1] = -1;
    ::unlink(m_path.c_str());
}

void UiInput::Loop() {
    // fd -> bytes of an unfinished line; fd 0 is standard input, answered on fd 1.
    std::map<int, std::string> peers;
    if (m_stdin) peers[0] = std::string();
    for (;;) {
        // Rebuilt each round because peers come and go. Slots 0 and 1 are fixed, so the peers
        // start at index 2.
        std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const auto& p : peers) fds.push_back({p.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at first, so a stop wins over input that is waiting.
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            // A new peer is not in this round's fds; its input is read from the next round on.
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0 && SameUser(c)) {
                peers[c] = std::string();
            } else if (c >= 0) {
                ::close(c);
            }
        }
        // Walks fds and not peers, because peers loses entries inside the loop. Each ready peer
        // gets one read per round, so one with much input doesn't hold up the others for long.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            const int fd = fds[i].fd;
            char buf[1024];
            const ssize_t n = ::read(fd, buf, sizeof(buf));
            // End of input and read errors both drop the peer, and an unfinished line goes with
            // it.
            bool drop = n <= 0 || (fds[i].revents & POLLNVAL);
            std::string& pending = peers[fd];
            if (n > 0) pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            // Answers every complete line in order and keeps the rest: "move\nsta" runs "move" and
            // leaves "sta" for the next read. A failed reply ends the loop early.
            while (!drop && (nl = pending.find('\n')) != std::string::npos) {
                const std::string reply = Execute(pending.substr(0, nl)) + "\n";
                pending.erase(0, nl + 1);
                drop = !WriteAll(fd == 0 ? 1 : fd, reply);
            }
            if (!drop && pending.size() > kMaxLine) {
                WriteAll(fd == 0 ? 1 : fd, "error line too long\n");
                drop = true;
            }
            if (drop) {
                // Standard input belongs to the program, so it is only forgotten here, not closed.
                if (fd != 0) ::close(fd);
                peers.erase(fd);
            }
        }
    }
    for (const auto& p : peers) {
        if (p.first != 0) ::close(p.first);
    }
}

}  // namespace platform
