// The tray icon, the tip window and the message chain: injected clicks and menu commands
// reach the right handler.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <sys/un.h>

#include "BootFixture.h"
#include "crossbase/common/langcfg.h"
#include "platform/Folders.h"
#include "platform/UiInput.h"
#include "platform/UiPaint.h"
#include "server/ServerStack.h"
#include "server/boot.h"
#include "server/resource.h"

using namespace boottest;
using platform::UiInput;

namespace {

// Drives the real window loop on a thread of its own by injected commands and watches what the
// tray, the tip window and the stop sequence do. Commands are answered when they are injected,
// while their effects happen later on the window thread, so tests poll for a state or call Sync
// before they compare. The process end is only recorded, so the loop goes on after a confirmed
// exit until StopUi closes the window and joins the thread. A second fixture creates CTray
// directly on a plain window to make the tray's calls fail on demand.
class TrayTest : public BootTest {
protected:
    TrayTest() {
        m_app.m_strRoot = Root();
        m_app.m_nWebPort = 8080;
        m_app.m_endProcess = [this](int code) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ends.push_back(code);
        };
        // The click damping reads this clock in seconds, so tests move time forward without
        // sleeping. It is atomic because the window thread reads it.
        m_app.m_mainWnd.m_clock = [this] { return m_now.load(); };
        // Commands are injected directly; the one test of the control socket turns it on again.
        m_app.m_mainWnd.m_bInputSocket = false;
    }
    // The thread must be joined before the members go: destroying a joinable std::thread
    // terminates the process, and the loop still uses m_app.
    ~TrayTest() override { StopUi(); }

    void StartUi() {
        m_ui = std::thread([this] { m_app.m_mainWnd.Run(); });
        // The icon's presence tells that the loop is set up, and its entry also yields the window
        // handle.
        ASSERT_TRUE(WaitFor([] { return platform::TrayIcons().size() == 1; }));
        m_hWnd = platform::TrayIcons()[0].hWnd;
    }
    void StopUi() {
        // Makes a second call harmless, as when a test stops the loop itself and the destructor
        // follows.
        if (!m_ui.joinable()) return;
        EXPECT_EQ(UiInput::Execute("close"), "ok");
        m_ui.join();
    }
    // Waits until the window thread handled everything injected so far: the menu a right
    // click opens comes after it.
    void Sync() {
        // An older menu is closed first, so an open menu afterwards can only come from the right
        // click below.
        platform::DismissPopupMenu();
        ASSERT_EQ(UiInput::Execute("rclick"), "ok");
        ASSERT_TRUE(WaitFor([] { return platform::CurrentPopupMenu().open; }));
        platform::DismissPopupMenu();
    }
    // Counts the requests since the test began, so callers with several steps compare differences.
    size_t Opens() { return platform::ShellOpened().size(); }
    std::vector<int> Ends() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends;
    }

    boot::CveltosApp m_app;
    std::atomic<uint32_t> m_now{1000000};
    std::thread m_ui;
    platform::HWND m_hWnd = 0;
    std::mutex m_mutex;
    std::vector<int> m_ends;
};

TEST_F(TrayTest, TheLoopSetsUpACentredBorderlessTipWindowThatOwnsTheIcon) {
    StartUi();
    const auto windows = platform::ListWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].hwnd, m_hWnd);
    EXPECT_EQ(windows[0].title, boot::LangText("MainTitle"));
    EXPECT_TRUE(windows[0].visible);
    EXPECT_EQ(windows[0].style & (platform::WS_CAPTION | platform::WS_BORDER), 0u);
    // The window is 300 by 60 and centred on a screen of 1920 by 1080: (1920 - 300) / 2 = 810 and
    // (1080 - 60) / 2 = 510.
    EXPECT_EQ(windows[0].rect.left, 810);
    EXPECT_EQ(windows[0].rect.top, 510);
    EXPECT_EQ(windows[0].rect.right, 1110);
    EXPECT_EQ(windows[0].rect.bottom, 570);
    const platform::NOTIFYICONDATA icon = platform::TrayIcons()[0];
    EXPECT_EQ(icon.uCallbackMessage, boot::WM_TRAY_NOTIFY);
    EXPECT_EQ(icon.hIcon, platform::LoadIcon(boot::IDI_MAINFRAME));
    EXPECT_EQ(icon.szTip, boot::LangText("MainTitle_1"));
    // The icon's id is the window handle itself.
    EXPECT_EQ(icon.uID, static_cast<uint32_t>(m_hWnd));
    EXPECT_EQ(icon.uTimeout, 10000u);
    EXPECT_EQ(icon.uFlags, 0x37u);  // this system's tray takes the GUID
    EXPECT_EQ(platform::FormatGuid(icon.guidItem), "0EADB3AD-CA14-4EA6-BDF7-891C84109C8F");

    StopUi();  // the window's end ends the loop and takes the icon away
    EXPECT_TRUE(platform::TrayIcons().empty());
    // Closing the window only ends the loop; the process end is not requested by it.
    EXPECT_TRUE(Ends().empty());
}

TEST_F(TrayTest, ClicksOnTheIconOpenTheConsoleAtMostOnceASecond) {
    StartUi();
    // Seconds 200 and 201 still count as one click and 300 and 302 as two, so the gap must be
    // longer than one second. The rows lie about a hundred seconds apart, which keeps one row's
    // last click from damping the next row's first.
    const struct {
        std::vector<std::pair<uint32_t, const char*>> clicks;  // (second, command)
        size_t opens;
    } cases[] = {
        {{{100, "lclick"}, {100, "lclick"}}, 1},
        {{{200, "lclick"}, {201, "lclick"}}, 1},
        {{{300, "lclick"}, {302, "lclick"}}, 2},
        {{{400, "dblclick"}}, 1},  // the double click also delivers a button press
        {{{500, "move"}, {500, "rclick"}}, 0},
    };
    for (const auto& c : cases) {
        const size_t before = Opens();
        for (const auto& click : c.clicks) {
            // The clock is set before the click, because the handler reads it when the window
            // thread gets there.
            m_now = 1000000 + click.first;
            ASSERT_EQ(UiInput::Execute(click.second), "ok");
            // Waits for the click to be handled before the clock moves on. The right click it
            // injects opens no console, as the last row shows.
            Sync();
        }
        EXPECT_EQ(Opens() - before, c.opens) << c.clicks.front().first;
    }
    const auto opened = platform::ShellOpened();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back().first, "http://127.0.0.1:8080");
}

TEST_F(TrayTest, TheMenuShowsTheConsoleEveryTimeAndLeavesOnlyWhenConfirmed) {
    StartUi();
    ASSERT_EQ(UiInput::Execute("rclick"), "ok");
    ASSERT_TRUE(WaitFor([] { return platform::CurrentPopupMenu().open; }));
    const platform::OpenPopup menu = platform::CurrentPopupMenu();
    EXPECT_EQ(menu.owner, m_hWnd);
    EXPECT_EQ(menu.menu.text, "托盘");
    ASSERT_EQ(menu.menu.items.size(), 2u);
    EXPECT_EQ(menu.menu.items[0].id, boot::ID_TRAY_SHOW);
    EXPECT_EQ(menu.menu.items[0].text, "显示主界面");
    EXPECT_EQ(menu.menu.items[1].id, boot::ID_TRAY_EXIT);
    EXPECT_EQ(menu.menu.items[1].text, "退出系统");
    EXPECT_EQ(platform::GetForegroundWindow(), m_hWnd);

    // "显示主界面" is not damped like the icon
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(UiInput::Execute("menu 32777"), "ok");
        Sync();
        ASSERT_EQ(UiInput::Execute("rclick"), "ok");
        ASSERT_TRUE(WaitFor([] { return platform::CurrentPopupMenu().open; }));
    }
    EXPECT_EQ(Opens(), 2u);
    // The menu is open but has no such item; the refused command leaves it open for the next one.
    EXPECT_EQ(UiInput::Execute("menu 4242"), "error no open menu holds 4242");

    // "退出系统", cancelled
    ASSERT_EQ(UiInput::Execute("menu 32776"), "ok");
    Sync();
    auto asked = platform::UserPrompt::Asked();
    ASSERT_FALSE(asked.empty());
    // The last prompt is taken, since showing the console without a desktop may have asked
    // something before.
    EXPECT_EQ(asked.back().text, "确认退出系统？");
    EXPECT_EQ(asked.back().type, platform::MB_ICONQUESTION | platform::MB_OKCANCEL);
    // With no answer prepared the prompt counts as cancelled.
    EXPECT_EQ(asked.back().answer, platform::IDCANCEL);
    EXPECT_TRUE(StackCallArgs().empty());
    EXPECT_TRUE(Ends().empty());
    EXPECT_EQ(platform::TrayIcons().size(), 1u);

    // confirmed: the stop sequence runs on the window thread, without a watchdog
    ASSERT_EQ(UiInput::Execute("rclick"), "ok");
    ASSERT_TRUE(WaitFor([] { return platform::CurrentPopupMenu().open; }));
    // The answer is stored for the next prompt, so it has to be given before the command that
    // asks.
    ASSERT_EQ(UiInput::Execute("answer 1"), "ok");
    ASSERT_EQ(UiInput::Execute("menu 32776"), "ok");
    ASSERT_TRUE(WaitFor([this] { return !Ends().empty(); }));
    EXPECT_EQ(Ends(), std::vector<int>{0});
    const std::vector<std::vector<std::string>> stop = {
        {"-c", Root() + "/etc/php/php.ini", Root() + "/bin/start.php", "--stop"}};
    EXPECT_EQ(StackCallArgs(), stop);
    EXPECT_TRUE(platform::TrayIcons().empty());
    // Leaving through the menu goes straight to the stop sequence, while ExitInstance is the path
    // that starts the watchdog.
    EXPECT_FALSE(m_app.m_watchdog.joinable());
}

TEST_F(TrayTest, TheTipWindowFitsItsWidthToTheTextFromAnyThread) {
    StartUi();
    // 25 narrow characters measure 25 * 8 = 200, and 200 + 50 = 250 is below the minimum of 300.
    // 25 wide ones measure 25 * 16 = 400 and give 450.
    const struct {
        std::string text;
        int width;  // the text measures 8 pixels a narrow character, 16 a wide one
    } cases[] = {
        {std::string(25, 'x'), 300},                                  // 200 + 50, raised to the minimum
        {"一二三四五六七八九十一二三四五六七八九十一二三四五", 450},  // 400 + 50
        {"", 300},
    };
    for (const auto& c : cases) {
        // Called on the test's thread while the window belongs to the loop's thread.
        m_app.m_mainWnd.m_tipsWnd.SetText(c.text, boot::kTipsMinWidth);
        platform::RECT rc;
        // Resizing and painting happen on the window thread, so the width and the last drawn text
        // must both match before the rest is compared.
        ASSERT_TRUE(WaitFor([&] {
            const auto drawn = platform::DrawnTexts(m_hWnd);
            return platform::GetWindowRect(m_hWnd, &rc) && rc.right - rc.left == c.width && !drawn.empty() &&
                   drawn.back().text == c.text;
        })) << c.text;
        EXPECT_EQ(rc.bottom - rc.top, 60);
        EXPECT_EQ(rc.left, 810);  // it grows without moving
        const auto drawn = platform::DrawnTexts(m_hWnd);
        EXPECT_EQ(drawn.back().y, 15);
        // The byte count equals the character count for ASCII text only, so the wide row's width
        // is given directly.
        const int textWidth = c.width == 450 ? 400 : static_cast<int>(c.text.size()) * 8;
        // For example (300 - 200 - 20) / 2 = 40, (450 - 400 - 20) / 2 = 15, and 140 for the empty
        // text.
        EXPECT_EQ(drawn.back().x, (c.width - textWidth - 20) / 2);
    }
}

TEST_F(TrayTest, ARestartedTrayGetsTheIconBackWithTheSameTip) {
    StartUi();
    const platform::NOTIFYICONDATA before = platform::TrayIcons()[0];
    ASSERT_EQ(UiInput::Execute("taskbar-created"), "ok");
    ASSERT_TRUE(WaitFor([] { return platform::TrayIcons().size() == 1; }));
    const platform::NOTIFYICONDATA after = platform::TrayIcons()[0];
    // The tip, the owner and the flags must come from the earlier registration, as the tray that
    // held them is gone.
    EXPECT_EQ(after.szTip, before.szTip);
    EXPECT_EQ(after.hWnd, before.hWnd);
    EXPECT_EQ(after.uFlags, before.uFlags);
}

TEST_F(TrayTest, InputArrivesThroughTheControlSocket) {
    m_app.m_mainWnd.m_bInputSocket = true;
    // Otherwise the loop would also read the test runner's own standard input.
    m_app.m_mainWnd.m_bInputStdin = false;
    StartUi();
    const std::string path = platform::RuntimeDir() + "/boot-input.sock";
    // The icon may be there before the socket is, so connecting waits for its path.
    ASSERT_TRUE(WaitFor([&] { return boost::filesystem::exists(path); }));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays null-terminated even if
    // it is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Three requests in a single write: the receiver has to split them by line and answer them in
    // order.
    const std::string request = "lclick\nbogus\nstate\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string replies;
    char buf[4096];
    // A read may return part of an answer or several at once, so newlines are counted instead of
    // reads.
    while (std::count(replies.begin(), replies.end(), '\n') < 3) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        // Zero means that the other side closed the connection; failing here keeps the loop from
        // spinning forever.
        ASSERT_GT(n, 0);
        replies.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::istringstream lines(replies);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "ok");
    std::getline(lines, line);
    EXPECT_EQ(line, "error unknown command bogus");
    std::getline(lines, line);
    const nlohmann::json state = nlohmann::json::parse(line);
    ASSERT_EQ(state["tray"].size(), 1u);
    EXPECT_EQ(state["tray"][0]["tip"], boot::LangText("MainTitle_1"));
    EXPECT_EQ(state["windows"][0]["class"], boot::kTipsWndClassName);
    // The "ok" only confirms that the click was injected; the console opens later on the window
    // thread.
    ASSERT_TRUE(WaitFor([this] { return Opens() == 1; }));
    StopUi();
    // The end of the loop must remove the socket's path as well.
    EXPECT_FALSE(boost::filesystem::exists(path));
}

// CTray on a window of its own, with the tray failing on purpose.
class TrayCreateTest : public BootTest {};

// A procedure of the test's own, so the checks can tell whether CTray has replaced it and later
// put it back.
platform::LRESULT PlainProc(platform::HWND h, uint32_t m, platform::WPARAM w, platform::LPARAM l) {
    return m == platform::WM_DESTROY ? 0 : platform::DefWindowProc(h, m, w, l);
}

TEST_F(TrayCreateTest, AFailedAddIsRetriedThenTriedWithoutTheGuid) {
    const std::string guidText = "0EADB3AD-CA14-4EA6-BDF7-891C84109C8F";
    // Version 113 registers with the GUID, 111 without it. One failure is cured by a second add
    // that still has the GUID; after two the third add drops it; after three there is no icon. The
    // first failure is not logged, so one, two and three failures leave 0, 1 and 2 lines.
    const struct {
        int version;  // -1: this system's own
        int addFailures;
        bool shown;
        bool guid;
        int logLines;
    } cases[] = {
        {113, 0, true, true, 0},  {111, 0, true, false, 0},  {113, 1, true, true, 0},
        {113, 2, true, false, 1}, {113, 3, false, false, 2}, {-1, 0, true, true, 0},
    };
    platform::WNDCLASS wc;
    wc.lpfnWndProc = &PlainProc;
    wc.className = "TrayCreateTestWnd";
    platform::RegisterClass(wc);
    for (const auto& c : cases) {
        // Drops the icons, the recorded calls and any remaining failures of the previous row.
        platform::ResetTray();
        // A fresh capture for each row keeps its line count apart from the others.
        LogCapture log;
        OnUiThread([&] {
            const platform::HWND hWnd = platform::CreateWindow(wc.className, "", 0, 0, 0, 10, 10);
            boot::CTray tray;
            if (c.version >= 0) tray.SetOsVersionCode(c.version);
            // Must precede Create, which does the adding. EIO is 5, the code expected in the log
            // line below.
            if (c.addFailures > 0) platform::FailTrayCalls(platform::NIM_ADD, c.addFailures, EIO);
            tray.Create(hWnd, platform::LoadIcon(128), "tip", guidText);
            // The window procedure is taken over even in the row where no icon could be added.
            EXPECT_EQ(platform::GetWindowProc(hWnd), &boot::TrayWndProc);
            const auto icons = platform::TrayIcons();
            ASSERT_EQ(icons.size(), c.shown ? 1u : 0u) << c.version << "/" << c.addFailures;
            if (c.shown) {
                EXPECT_EQ((icons[0].uFlags & platform::NIF_GUID) != 0, c.guid) << c.addFailures;
                if (c.guid) {
                    EXPECT_EQ(platform::FormatGuid(icons[0].guidItem), guidText);
                }
            }
            // every failed add but the first is followed by three deletes before the next add
            if (c.addFailures > 0) {
                const auto calls = platform::TrayCalls();
                // The loop below reads entries 1 to 4, so at least five recorded calls are needed.
                ASSERT_GE(calls.size(), 5u);
                for (int i = 1; i <= 3; ++i) EXPECT_EQ(calls[i].message, platform::NIM_DELETE);
                EXPECT_EQ(calls[4].message, platform::NIM_ADD);
            }
            tray.RemoveIcon();
            // The plain procedure comes back whether or not an icon was ever shown.
            EXPECT_EQ(platform::GetWindowProc(hWnd), &PlainProc);
            platform::DestroyWindow(hWnd);
        });
        EXPECT_EQ(log.Count("System API Shell_NotifyIcon result failed; Error code: 5"), c.logLines) << c.addFailures;
    }
}

TEST_F(TrayCreateTest, ATipLongerThanTheTrayHoldsIsCutAtACharacter) {
    platform::WNDCLASS wc;
    wc.lpfnWndProc = &PlainProc;
    wc.className = "TrayTipTestWnd";
    platform::RegisterClass(wc);
    OnUiThread([&] {
        const platform::HWND hWnd = platform::CreateWindow(wc.className, "", 0, 0, 0, 10, 10);
        boot::CTray tray;
        // The tray holds 127 UTF-16 units. 126 letters and the two units that follow make 128, so
        // the last character must go as a whole instead of leaving half of a surrogate pair.
        std::string tip(126, 'a');
        tip += "\xF0\x9F\x98\x80";  // needs two UTF-16 units, only one is left
        tray.Create(hWnd, platform::LoadIcon(128), tip, "");
        const auto icons = platform::TrayIcons();
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].szTip, std::string(126, 'a'));
        tray.RemoveIcon();
        platform::DestroyWindow(hWnd);
    });
}

TEST_F(TrayCreateTest, ANullContextMeasuresNothing) {
    // A null context gives a zero size and a log line, so callers get a usable value and need not
    // expect an exception.
    const platform::SIZE size = boot::MeasureTextExtent(0, "text");
    EXPECT_EQ(size.cx, 0);
    EXPECT_EQ(size.cy, 0);
    EXPECT_TRUE(m_log.HasLine("condition hDC is FALSE", google::GLOG_ERROR));
}

}  // namespace
