// The desktop stand-ins the launcher runs on: windows and their message loop, the tray,
// popup menus and injected input.
#include <cerrno>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "BootFixture.h"
#include "platform/UiInput.h"
#include "platform/UiWindow.h"

using namespace boottest;

namespace {

// Exercises the desktop platform layer: window handling and the message loop, the tray, GUID
// parsing, text commands for injected input, and the control socket. Window tests run their body
// through OnUiThread, because a window is handled only on the thread that created it. Messages
// that reach a test window go through LoggingProc, which records them in g_messages and counts
// destroys in g_destroys. Both are plain globals without a lock, so threads started inside a test
// are joined before anything is checked.
std::vector<uint32_t> g_messages;
int g_destroys = 0;

platform::LRESULT LoggingProc(platform::HWND h, uint32_t m, platform::WPARAM w, platform::LPARAM l) {
    g_messages.push_back(m);
    if (m == platform::WM_DESTROY) {
        ++g_destroys;
        // Were this call carried out, WM_DESTROY would arrive here again and g_destroys would pass
        // 1.
        platform::DestroyWindow(h);  // a second destroy from inside the first is refused
        return 0;
    }
    return platform::DefWindowProc(h, m, w, l);
}

class DesktopTest : public BootTest {
protected:
    DesktopTest() {
        // The globals outlive a test while the fixture is built anew for each one, so counts left
        // by an earlier test must go first.
        g_messages.clear();
        g_destroys = 0;
        platform::WNDCLASS wc;
        wc.lpfnWndProc = &LoggingProc;
        wc.className = "DesktopTestWnd";
        platform::RegisterClass(wc);
    }
};

TEST_F(DesktopTest, TheLoopGivesPostedMessagesThenQuitThenPaintThenTimers) {
    OnUiThread([] {
        const platform::HWND hWnd = platform::CreateWindow("DesktopTestWnd", "t", 0, 0, 0, 10, 10);
        platform::ShowWindow(hWnd, platform::SW_SHOW);  // invalid and visible: a paint is due
        platform::SetTimer(hWnd, 3, 1);
        // Joining before the next post fixes the queue order: WM_USER + 1 from the other thread is
        // in before WM_USER + 2 from this one.
        std::thread([hWnd] { platform::PostMessage(hWnd, platform::WM_USER + 1, 1, 2); }).join();
        platform::PostMessage(hWnd, platform::WM_USER + 2, 0, 0);
        std::vector<uint32_t> got;
        platform::MSG msg;
        ASSERT_TRUE(platform::GetMessage(&msg));
        got.push_back(msg.message);
        ASSERT_TRUE(platform::GetMessage(&msg));
        got.push_back(msg.message);
        // Quit is asked for while a paint is due and the timer is running, yet GetMessage reports
        // it first: it returns false with the exit code 3 in wParam. The quit is used up by that,
        // so the loop can go on and fetch the paint.
        platform::PostQuitMessage(3);
        EXPECT_FALSE(platform::GetMessage(&msg));
        EXPECT_EQ(msg.wParam, 3u);
        ASSERT_TRUE(platform::GetMessage(&msg));
        got.push_back(msg.message);
        // Without this dispatch the window would stay invalid and the next GetMessage would give
        // WM_PAINT again instead of the timer.
        platform::DispatchMessage(msg);  // the default procedure validates the window
        ASSERT_TRUE(platform::GetMessage(&msg));
        got.push_back(msg.message);
        // For WM_TIMER wParam carries the timer id from SetTimer, which here happens to equal the
        // exit code used above.
        EXPECT_EQ(msg.wParam, 3u);
        EXPECT_EQ(got, (std::vector<uint32_t>{platform::WM_USER + 1, platform::WM_USER + 2, platform::WM_PAINT,
                                              platform::WM_TIMER}));
        EXPECT_TRUE(platform::KillTimer(hWnd, 3));
        // The first call removed the timer, so the id is unknown now.
        EXPECT_FALSE(platform::KillTimer(hWnd, 3));
        platform::DestroyWindow(hWnd);
    });
    EXPECT_EQ(g_destroys, 1);
}

TEST_F(DesktopTest, WindowsAreHandledOnlyOnTheirOwnThread) {
    OnUiThread([] {
        const platform::HWND hWnd = platform::CreateWindow("DesktopTestWnd", "t", 0, 0, 0, 10, 10);
        std::thread([hWnd] {
            // Cleared first, so that EPERM can only come from the refused send; the result 0 alone
            // could also be an ordinary answer.
            errno = 0;
            EXPECT_EQ(platform::SendMessage(hWnd, platform::WM_USER, 0, 0), 0);
            EXPECT_EQ(errno, EPERM);
            EXPECT_FALSE(platform::DestroyWindow(hWnd));
            EXPECT_TRUE(platform::ShowWindow(hWnd, platform::SW_SHOW));  // state may change from anywhere
        }).join();
        EXPECT_TRUE(platform::IsWindowVisible(hWnd));
        // Shows that the refused send never ran the window procedure on the foreign thread.
        EXPECT_EQ(std::count(g_messages.begin(), g_messages.end(), platform::WM_USER), 0);
        EXPECT_TRUE(platform::DestroyWindow(hWnd));
        EXPECT_FALSE(platform::IsWindow(hWnd));
        EXPECT_FALSE(platform::PostMessage(hWnd, platform::WM_USER, 0, 0));
        EXPECT_EQ(errno, ENOENT);
    });
}

TEST_F(DesktopTest, TheTrayKnowsEachIconOnce) {
    platform::NOTIFYICONDATA icon;
    // No window is created for this handle; the tray takes the number as it is.
    icon.hWnd = 0x10;
    icon.uID = 1;
    icon.uFlags = platform::NIF_TIP;
    icon.szTip = "a";
    EXPECT_TRUE(platform::ShellNotifyIcon(platform::NIM_ADD, icon));
    EXPECT_FALSE(platform::ShellNotifyIcon(platform::NIM_ADD, icon));
    EXPECT_EQ(errno, EEXIST);
    icon.szTip = "b";
    EXPECT_TRUE(platform::ShellNotifyIcon(platform::NIM_MODIFY, icon));
    // One character more than the 127 a tip can hold, so the change is refused.
    icon.szTip = std::string(128, 'x');
    EXPECT_FALSE(platform::ShellNotifyIcon(platform::NIM_MODIFY, icon));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(platform::TrayIcons().size(), 1u);
    // The tip is still the one from the last accepted change: a refused modify leaves the icon as
    // it was.
    EXPECT_EQ(platform::TrayIcons()[0].szTip, "b");
    EXPECT_TRUE(platform::ShellNotifyIcon(platform::NIM_DELETE, icon));
    EXPECT_FALSE(platform::ShellNotifyIcon(platform::NIM_DELETE, icon));
    EXPECT_EQ(errno, ENOENT);
    platform::Guid guid;
    // Three malformed texts: the last group has 11 digits instead of 12, an x stands where the
    // last dash belongs, and G is no hex digit.
    EXPECT_FALSE(platform::ParseGuid("0EADB3AD-CA14-4EA6-BDF7-891C84109C8", &guid));
    EXPECT_FALSE(platform::ParseGuid("0EADB3AD-CA14-4EA6-BDF7x891C84109C8F", &guid));
    EXPECT_FALSE(platform::ParseGuid("0EADB3AD-CA14-4EA6-BDF7-891C84109CGF", &guid));
}

TEST_F(DesktopTest, InputCommandsAreCheckedBeforeAnythingHappens) {
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"", "error empty command"},
        {"jump", "error unknown command jump"},
        {"lclick", "error no tray icon"},
        {"menu", "error menu needs an item id"},
        {"menu 12x", "error menu needs an item id"},
        {"menu 32777", "error no open menu holds 32777"},
        {"answer 99", "error answer needs a button id"},
        {"answer 1 2", "error too many arguments"},
        {"close", "error no window"},
        {"dismiss", "ok"},
    };
    // The commands run one after another against the same state: no tray icon, menu or window
    // exists, so well-formed commands fail on the missing target and malformed ones on their
    // arguments.
    for (const auto& c : cases) EXPECT_EQ(platform::UiInput::Execute(c.line), c.reply) << c.line;
    // The answer is given before the prompt exists and waits for it, so Show returns at once with
    // button 1, IDOK. The trailing carriage return is not taken as part of the id.
    EXPECT_EQ(platform::UiInput::Execute("answer 1\r"), "ok");
    EXPECT_EQ(platform::UserPrompt::Show("q", "c", platform::MB_OKCANCEL), platform::IDOK);
}

TEST_F(DesktopTest, TheControlSocketIsTheUsersAndRefusesEndlessLines) {
    platform::UiInput input;
    ASSERT_TRUE(input.Start("desktop-test", false));
    struct stat st;
    ASSERT_EQ(::stat(input.SocketPath().c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    platform::UiInput second;
    EXPECT_FALSE(second.Start("desktop-test", false));  // a live program answers there
    EXPECT_EQ(errno, EADDRINUSE);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array keeps the terminating zero that the empty initializer
    // put there.
    std::strncpy(addr.sun_path, input.SocketPath().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // There is no line break in it, so only a length limit can make the channel answer.
    const std::string endless(5000, 'x');
    ASSERT_EQ(::write(fd, endless.data(), endless.size()), static_cast<ssize_t>(endless.size()));
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1) reply += c;  // the channel hangs up after its answer
    ::close(fd);
    EXPECT_EQ(reply, "error line too long\n");
    input.Stop();
    // Stop also removes the socket file, so the path is free for a later start.
    EXPECT_FALSE(boost::filesystem::exists(input.SocketPath()));
}

}  // namespace
