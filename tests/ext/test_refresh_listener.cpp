// The refresh listener: paths over the mailslot become update notifications for shown folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/Wait.h"
#include "ext/ExtFixture.h"
#include "platform/FileManagerWindows.h"
#include "platform/ShellNotifier.h"
#include "vd/win/overlaybadges/RefreshListener.h"

namespace {

using platform::FileManagerWindows;
using platform::ShellNotifier;

// A path as a writer puts it in the mailslot: UTF-16LE without terminator.
std::string Message(const std::u16string& path) {
    std::string bytes;
    for (char16_t u : path) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}
std::string Message(const std::string& path) { return Message(exttest::U16(path)); }

std::vector<std::string> Notified() {
    std::vector<std::string> out;
    for (const auto& e : ShellNotifier::Recorded()) {
        EXPECT_EQ(e.event, platform::SHCNE_UPDATEITEM);
        EXPECT_EQ(e.flags, platform::SHCNF_PATHW | platform::SHCNF_FLUSHNOWAIT);
        out.push_back(e.path);
    }
    return out;
}

class RefreshListenerTest : public exttest::ExtTest {
protected:
    void SetUp() override {
        ExtTest::SetUp();
        ShellNotifier::Clear();
        FileManagerWindows::Reset();
        docs = PathOf("drives/Y/mySpace/docs");
    }
    void TearDown() override {
        FileManagerWindows::Reset();
        ShellNotifier::Clear();
        ExtTest::TearDown();
    }
    ExplorerRefreshListener::Options Clocked() {
        ExplorerRefreshListener::Options options;
        options.clock = [this] { return now.load(); };
        return options;
    }

    std::atomic<int64_t> now{1000};
    std::string docs;
};

TEST_F(RefreshListenerTest, ShownFoldersAndDriveRootsAreNotified) {
    FileManagerWindows::SetForTest({PathOf("home"), docs});
    ExplorerRefreshListener listener(Clocked());
    const std::string long260 = "/" + std::string(259, 'L');
    const std::string driveY = PathOf("drives/Y");
    struct Case {
        std::string bytes;
        std::vector<std::string> notified;
    } cases[] = {
        {Message(docs), {docs}},
        {Message(PathOf("drives/y/mySpace/docs")), {}},  // another case
        {Message(docs + "/"), {}},                       // a trailing separator
        {Message(docs + "/sub"), {}},
        // A drive root is notified even when no window shows it, by the drive's folder.
        {Message("Y:\\"), {driveY}},
        {Message("y:"), {driveY}},
        {Message(driveY), {driveY}},
        {Message(PathOf("drives/y")), {}},
        {Message(PathOf("drives/YY")), {}},
        {Message(driveY + "/"), {}},
        {Message("/Y"), {}},  // short, but no drive
        {Message("ab"), {}},
        {Message("/Y/a"), {}},
        {Message(docs) + std::string("\0\0junk", 6), {docs}},  // the path ends at the first zero unit
        {std::string("Y\0:", 3), {driveY}},                    // an odd byte is a unit of its own
        {Message(long260.substr(0, 200)), {}},
    };
    for (const auto& c : cases) {
        ShellNotifier::Clear();
        listener.HandleMessage(c.bytes);
        EXPECT_EQ(Notified(), c.notified) << c.bytes.size();
    }
    // A message of exactly 260 units and no terminator is taken whole.
    FileManagerWindows::SetForTest({long260});
    now += 10;
    ShellNotifier::Clear();
    listener.HandleMessage(Message(long260));
    EXPECT_EQ(Notified(), std::vector<std::string>{long260});
}

TEST_F(RefreshListenerTest, TheWindowListIsRebuiltWhenOlderThanThreeSeconds) {
    ExplorerRefreshListener listener(Clocked());
    const std::string later = PathOf("drives/Y/later");
    listener.HandleMessage(Message(docs));  // the first message always builds the list (empty now)
    EXPECT_TRUE(Notified().empty());

    FileManagerWindows::SetForTest({later});  // a window opened a second after the list was built
    now += 1;
    now += 2;  // a message two seconds after that still meets the old list
    listener.HandleMessage(Message(later));
    EXPECT_TRUE(Notified().empty());
    now += 2;  // five seconds after the build: rebuilt first
    listener.HandleMessage(Message(later));
    EXPECT_EQ(Notified(), std::vector<std::string>{later});

    // A list that can't be had is empty; drive roots still count.
    FileManagerWindows::SetForTest({later}, static_cast<int32_t>(0x80004005));
    now += 10;
    ShellNotifier::Clear();
    listener.HandleMessage(Message(later));
    listener.HandleMessage(Message("Y:"));
    EXPECT_EQ(Notified(), std::vector<std::string>{PathOf("drives/Y")});
}

TEST_F(RefreshListenerTest, TheMailslotIsServedAndOversizedMessagesAreDroppedOnce) {
    FileManagerWindows::SetForTest({docs});
    std::atomic<bool> stop{false};
    ExplorerRefreshListener::Options options = Clocked();
    options.stop = &stop;
    options.stopCheckMs = 20;
    ExplorerRefreshListener listener(options);
    std::thread thread([&listener] { listener.Run(); });
    const std::string slot = platform::LocalEndpointPath("veltorefreshfileexplorer");
    testwait::WaitFor([&] { return listener.MailslotOpen(); });
    ASSERT_TRUE(listener.MailslotOpen());

    // 261 units: too long for a path; it must not block the slot.
    ASSERT_EQ(platform::SendLocalDatagram("veltorefreshfileexplorer", Message("/" + std::string(260, 'x'))), 0);
    ASSERT_EQ(platform::SendLocalDatagram("veltorefreshfileexplorer", ""), 0);  // nothing to read: skipped
    ASSERT_EQ(platform::SendLocalDatagram("veltorefreshfileexplorer", Message(docs)), 0);
    testwait::WaitFor([&] { return !Notified().empty(); });
    EXPECT_EQ(Notified(), std::vector<std::string>{docs});
    EXPECT_EQ(listener.DroppedMessages(), 1u);

    stop = true;
    thread.join();
    struct stat st;
    EXPECT_NE(::lstat(slot.c_str(), &st), 0);  // the slot went with the listener
}

TEST_F(RefreshListenerTest, AnotherHolderOfTheMailslotIsWaitedFor) {
    platform::LocalDatagramReceiver holder("veltorefreshfileexplorer");
    ASSERT_TRUE(holder.Open());
    std::atomic<bool> stop{false};
    ExplorerRefreshListener::Options options = Clocked();
    options.stop = &stop;
    options.stopCheckMs = 5;
    options.createRetryMs = 20;
    ExplorerRefreshListener listener(options);
    std::thread thread([&listener] { listener.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(listener.MailslotOpen());
    holder.Close();
    testwait::WaitFor([&] { return listener.MailslotOpen(); });
    EXPECT_TRUE(listener.MailslotOpen());
    stop = true;
    thread.join();
}

TEST_F(RefreshListenerTest, OnlyAFileManagerRunsTheListener) {
    EXPECT_FALSE(HostIsFileManager());  // a test program is no file manager
    m_env.Set("VELTO_FILE_MANAGERS", "nautilus,TEST_EXT");
    EXPECT_TRUE(HostIsFileManager());  // names compare whole, ignoring case
    m_env.Set("VELTO_FILE_MANAGERS", "test_ex,nautilus");
    EXPECT_FALSE(HostIsFileManager());
}

}  // namespace
