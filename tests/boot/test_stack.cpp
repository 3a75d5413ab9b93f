// The server stack's start and stop, the web console and the exit watchdog.
#include <mutex>
#include <thread>

#include "BootFixture.h"
#include "crossbase/common/langcfg.h"
#include "server/ServerStack.h"
#include "server/boot.h"
#include "server/resource.h"

using namespace boottest;

namespace {

// Runs the start, stop and exit sequences of the server stack on an app object whose process end
// is replaced by a recorder. The interpreter's arguments, the log, the prompts and the opened
// addresses are then compared with what the sequence should leave behind. The watchdog reports an
// end from a thread of its own, so the list of ends is guarded by a mutex and keeps the calling
// thread beside the exit code. A desktop is set up just in the tests where an opener has to write
// the address down.
class StackTest : public BootTest {
protected:
    StackTest() {
        m_app.m_endProcess = [this](int code) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ends.emplace_back(code, std::this_thread::get_id());
        };
    }
    // Returns a copy taken under the lock, because the watchdog thread may append while a test
    // polls.
    std::vector<std::pair<int, std::thread::id>> Ends() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends;
    }
    // The tip window and the tray icon, as the loop's set-up makes them.
    platform::HWND CreateWindows() {
        boot::SetTipsForwardProc(&boot::CommandWndProc);
        platform::WNDCLASS wc;
        wc.lpfnWndProc = &boot::TipsWndProc;
        wc.className = boot::kTipsWndClassName;
        platform::RegisterClass(wc);
        platform::HWND hWnd = 0;
        // The window comes first: the icon created next is bound to its handle.
        EXPECT_EQ(m_app.m_mainWnd.m_tipsWnd.Create(&hWnd), 1);
        m_app.m_mainWnd.Create(hWnd, platform::LoadIcon(boot::IDI_MAINFRAME), "tip", boot::kTrayGuid);
        return hWnd;
    }

    boot::CveltosApp m_app;
    std::mutex m_mutex;
    std::vector<std::pair<int, std::thread::id>> m_ends;
};

TEST_F(StackTest, StartRunsTheInterpreterWithAnArgumentVectorThenOpensTheConsole) {
    WithDesktop();
    const std::string root = m_tmp.PathOf("My Server");  // blanks stay inside one argument
    m_app.m_nWebPort = 8080;
    boot::StartServerStack(m_app, root, nlohmann::json::object());
    // The interpreter itself is not in the recorded list, which begins with its first argument.
    const std::vector<std::vector<std::string>> expected = {
        {"-c", root + "/etc/php/php.ini", root + "/bin/start.php", "--start"}};
    EXPECT_EQ(StackCallArgs(), expected);
    // The line the launcher has always logged (the stack itself runs without a shell).
    EXPECT_TRUE(m_log.HasLine("cmd /c \"\"" + Interpreter() + "\" -c \"" + root + "/etc/php/php.ini\" \"" + root +
                              "/bin/start.php\" --start\""));
    // The text is kept even though no tip window was created in this test.
    EXPECT_EQ(m_app.m_mainWnd.m_tipsWnd.Text(), boot::kStartTipText);
    // The opener runs on its own, so its line may appear after the call has returned.
    ASSERT_TRUE(WaitFor([this] { return !ReadLines(Opened()).empty(); }));
    EXPECT_EQ(ReadLines(Opened()), std::vector<std::string>{"http://127.0.0.1:8080"});
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
}

TEST_F(StackTest, AStartThatCannotRunIsLoggedAndTheConsoleStillOpens) {
    // The variable replaces the default interpreter; a path that does not exist makes the launch
    // fail.
    m_env.Set("VELTO_BOOT_PHP", m_tmp.PathOf("no/such/php"));
    boot::StartServerStack(m_app, Root(), nlohmann::json::object());
    EXPECT_TRUE(m_log.HasLine("Result error : No such file or directory", google::GLOG_ERROR));
    // Without a desktop no opener writes a line, so the recorded request is checked instead. The
    // port was never set here and stays at 2020.
    const auto opened = platform::ShellOpened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, "http://127.0.0.1:2020");
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());  // the quiet form
}

TEST_F(StackTest, TheDefaultInterpreterLiesUnderTheRoot) {
    m_env.Unset("VELTO_BOOT_PHP");
    // The second argument picks the last word: false gives --stop. Only strings are built, so the
    // root need not exist.
    EXPECT_EQ(boot::BuildStackCommand("/srv/velto", false),
              (std::vector<std::string>{"/srv/velto/bin/php/php.exe", "-c", "/srv/velto/etc/php/php.ini",
                                        "/srv/velto/bin/start.php", "--stop"}));
}

TEST_F(StackTest, StopRunsTheStopCommandClosesTheLogRemovesTheIconAndEnds) {
    // The stop command takes its root from the app, while the start above got it as a parameter.
    m_app.m_strRoot = Root();
    OnUiThread([this] {
        const platform::HWND hWnd = CreateWindows();
        // Hidden first, so that being visible afterwards proves that the stop sequence showed the
        // window again.
        platform::ShowWindow(hWnd, platform::SW_HIDE);
        ASSERT_EQ(platform::TrayIcons().size(), 1u);
        boot::StopServerStack(m_app);
        EXPECT_TRUE(platform::IsWindowVisible(hWnd));
        // While the icon exists the window runs the tray's procedure; removing the icon must put
        // the window's own one back.
        EXPECT_EQ(platform::GetWindowProc(hWnd), &boot::TipsWndProc);
        platform::DestroyWindow(hWnd);
    });
    const std::vector<std::vector<std::string>> expected = {
        {"-c", Root() + "/etc/php/php.ini", Root() + "/bin/start.php", "--stop"}};
    EXPECT_EQ(StackCallArgs(), expected);
    EXPECT_EQ(m_app.m_mainWnd.m_tipsWnd.Text(), boot::kStopTipText);
    const auto lines = m_log.Lines(google::GLOG_ERROR);
    const auto exitLine = std::find(lines.begin(), lines.end(), "boot.exe normal exit, close log system");
    ASSERT_NE(exitLine, lines.end());
    ASSERT_NE(exitLine + 1, lines.end());
    EXPECT_EQ(*(exitLine + 1), "Close glog");
    EXPECT_EQ(m_log.Count("cmd "), 0);  // the stop command is not logged
    EXPECT_TRUE(platform::TrayIcons().empty());
    ASSERT_EQ(Ends().size(), 1u);
    EXPECT_EQ(Ends()[0].first, 0);
    EXPECT_FALSE(m_app.m_watchdog.joinable());
}

TEST_F(StackTest, ExitBeforeTheWindowsExistEndsAtOnceAndTheWatchdogEndsAgainLater) {
    m_app.m_strRoot = Root();
    // Twenty milliseconds let the second end arrive while the test waits.
    m_app.m_nWatchdogMs = 20;
    EXPECT_EQ(m_app.ExitInstance(), 0);
    ASSERT_EQ(Ends().size(), 1u);  // the stop sequence, on this thread, without its command
    EXPECT_EQ(Ends()[0].second, std::this_thread::get_id());
    ASSERT_TRUE(WaitFor([this] { return Ends().size() == 2; }));
    EXPECT_EQ(Ends()[1].first, 0);
    EXPECT_NE(Ends()[1].second, std::this_thread::get_id());
    EXPECT_TRUE(StackCallArgs().empty());
}

TEST_F(StackTest, TheWatchdogStopsWithTheApplication) {
    // Declared outside the block, so it outlives the app whose callback writes to it.
    std::vector<int> ends;
    {
        boot::CveltosApp app;
        app.m_endProcess = [&ends](int code) { ends.push_back(code); };
        app.m_nWatchdogMs = 3600 * 1000;
        boot::StartExitWatchdog(app);
        EXPECT_TRUE(app.m_watchdog.joinable());
    }  // the application's end must not wait out the hour
    EXPECT_TRUE(ends.empty());
}

TEST_F(StackTest, TheConsoleOpensOnTheWebPortOrTellsTheUserWhereItIs) {
    m_app.m_nWebPort = 8080;
    // The call is given no app, yet it uses the port set on m_app.
    boot::OpenWebConsole();  // no desktop: nothing can show the page
    auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "使用默认浏览器打开 http://127.0.0.1:8080 失败， 请手动输入此地址到浏览器中！");
    EXPECT_EQ(asked[0].caption, boot::LangText("MainTitle_1"));
    EXPECT_EQ(asked[0].type, platform::MB_ICONERROR);

    WithDesktop();
    // Clears the first attempt's prompt, so the check below sees just the second attempt.
    platform::UserPrompt::Reset();
    boot::OpenWebConsole();
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
    ASSERT_TRUE(WaitFor([this] { return !ReadLines(Opened()).empty(); }));
    EXPECT_EQ(ReadLines(Opened()), std::vector<std::string>{"http://127.0.0.1:8080"});
}

}  // namespace
