// The system tools: program and user folders, drives, disk space, network helpers,
// processes and their windows, autorun, message boxes and the shell.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/Adapter/Tools_Win.h"
#include "common/LocalPorts.h"
#include "common/LogCapture.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "platform/Autorun.h"
#include "platform/DesktopWindows.h"
#include "platform/FileManagerWindows.h"
#include "platform/ShellNotifier.h"
#include "platform/UserPrompt.h"

namespace fs = boost::filesystem;

namespace {

// A temporary home with its own XDG folders.
class ToolsEnv : public ::testing::Test {
protected:
    // Points the folder lookups into the temporary tree, so the tests don't write to the user's
    // own folders. Only home and tmp are created; config, data, common and drives are left out so
    // that tests can check their creation or put a file in their place.
    void SetUp() override {
        home_ = (root_ / "home").string();
        fs::create_directories(home_);
        env_.Set("HOME", home_);
        env_.Set("XDG_CONFIG_HOME", (root_ / "config").string());
        env_.Set("XDG_DATA_HOME", (root_ / "data").string());
        env_.Set("TMPDIR", (root_ / "tmp").string());
        env_.Set("VELTO_COMMON_APPDATA_DIR", (root_ / "common").string());
        env_.Set("VELTO_DRIVE_ROOT", (root_ / "drives").string());
        env_.Unset("DISPLAY");
        env_.Unset("WAYLAND_DISPLAY");
        fs::create_directories(root_ / "tmp");
    }
    std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

    // Must come before root_, which is initialised from it. Members are destroyed in reverse
    // order, so env_ goes before the folder its variables point into.
    TempDir tmp_{"velto-tools"};
    const fs::path root_ = tmp_.path();
    std::string home_;
    ScopedEnv env_;
};

std::string SelfPath() {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length; on
    // failure the result is empty.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Program, system

TEST(ToolsProgram, ModulePathKeepsTheSeparatorAndAppendsTheRelativePartUnchanged) {
    const std::string self = SelfPath();
    // The + 1 keeps the trailing slash, which GetModulePath is expected to return as well.
    const std::string folder = self.substr(0, self.rfind('/') + 1);
    // The argument is joined as plain text: backslashes are not converted, "../" is not resolved
    // and nothing is checked for existence.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", folder},
        {"lang_en.xml", folder + "lang_en.xml"},
        {"res\\Lang\\Lang_Simple.xml", folder + "res\\Lang\\Lang_Simple.xml"},
        {"../x/", folder + "../x/"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetModulePath(c.first), c.second) << c.first;
    EXPECT_EQ(GetModulePath(), folder);
    // Ties the test to its binary's name: building it under another name breaks this check.
    EXPECT_EQ(GetExeFileName(), "test_base");
    EXPECT_EQ(GetModulePath(GetExeFileName()), self);
}

TEST(ToolsSystem, VersionCodeAndNames) {
    EXPECT_EQ(GetOSVersionCode(), 1);  // not a Windows version, 64-bit build
    // Every code named as 64 bit here is odd. Code 1 has just that lowest bit, so the code
    // returned on this platform gives an empty name, while 0 gives the "Unknown" text. A
    // combination that isn't listed, such as 17 (16 with the bit set), is empty too.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Unknown windows version"},
        {1, ""},
        {17, ""},
        {33, ""},
        {16, "windows 98"},
        {49, "windows xp, 64 bit"},
        {113, "windows 7, 64 bit"},
        {273, "windows server 2012 R2, 64 bit"},
        {289, "windows 10, 64 bit"},
        {305, "windows server 2015, 64 bit"},
        {306, ""},
        {-1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetOSVersionName(c.first), c.second) << c.first;
}

TEST(ToolsSystem, HostAndUserNames) {
    char host[256] = {};
    // Passing 255 for a zeroed array of 256 leaves a final zero even when the name is cut short,
    // where gethostname need not write one.
    ASSERT_EQ(::gethostname(host, 255), 0);
    std::string out = "old";
    // The host name replaces what the string held, unlike the user name below, so a caller must
    // clear the string itself before asking for the user.
    EXPECT_TRUE(GetHostName(out));
    EXPECT_EQ(out, host);

    std::string user = "pre-";
    ASSERT_TRUE(GetCurrentUserName(user));
    EXPECT_GT(user.size(), 4u);  // appended, not replaced
    EXPECT_EQ(user.substr(0, 4), "pre-");
}

// ---------------------------------------------------------------------------------------
// Folders

TEST_F(ToolsEnv, AppDataFoldersAreCreatedWithTheirParents) {
    const std::string app = GetAppDataPath("velto");
    EXPECT_EQ(app, Path("config/velto"));
    EXPECT_TRUE(fs::is_directory(app));
    EXPECT_EQ(GetAppDataPath("velto/pshell"), Path("config/velto/pshell"));
    EXPECT_TRUE(fs::is_directory(Path("config/velto/pshell")));

    // The common folder comes back with a trailing slash and the user's folder without one; code
    // that appends a file name has to allow for the difference.
    EXPECT_EQ(GetCommonAppDataPath("velto"), Path("common/velto") + "/");
    EXPECT_TRUE(fs::is_directory(Path("common/velto")));

    // Without XDG_CONFIG_HOME the folder is in the home.
    env_.Unset("XDG_CONFIG_HOME");
    EXPECT_EQ(GetAppDataPath("velto"), home_ + "/.config/velto");
}

TEST_F(ToolsEnv, AppDataFolderThatCantBeCreatedThrows) {
    // With a plain file named config, the folder config/velto can't be made. The failure reaches
    // the caller as an exception, not as an empty path.
    std::ofstream(Path("config")) << "a file where the folder should be";
    EXPECT_THROW(GetAppDataPath("velto"), boost::filesystem::filesystem_error);
}

TEST_F(ToolsEnv, DesktopFallsBackInsteadOfEndingTheProcess) {
    // No user-dirs.dirs and no Desktop folder: ~/Desktop all the same.
    EXPECT_EQ(GetDesktopPath(), home_ + "/Desktop");
    EXPECT_EQ(GetUserDesktopPath(), home_ + "/Desktop");
    // This variant ends with a slash, with or without a sub folder, while the two above don't.
    EXPECT_EQ(GetCommonDesktopPath(""), home_ + "/Desktop/");
    EXPECT_EQ(GetCommonDesktopPath("s"), home_ + "/Desktop/s/");
    EXPECT_FALSE(fs::exists(home_ + "/Desktop"));  // nothing created

    fs::create_directories(Path("config"));
    // The file is read at call time: the same process got ~/Desktop a moment ago and now gets the
    // configured folder, with $HOME replaced by the test's home. That folder doesn't have to exist
    // either.
    std::ofstream(Path("config/user-dirs.dirs")) << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
    EXPECT_EQ(GetDesktopPath(), home_ + "/Bureau");
}

TEST_F(ToolsEnv, TempFolderWithAndWithoutSubFolder) {
    // An empty name returns the temporary folder itself, with no slash added; a sub folder is
    // created along with its missing parents.
    EXPECT_EQ(GetTempDirPath(""), Path("tmp"));
    EXPECT_EQ(GetTempDirPath("x"), Path("tmp/x"));
    EXPECT_TRUE(fs::is_directory(Path("tmp/x")));
    EXPECT_EQ(GetTempDirPath("a/b"), Path("tmp/a/b"));
    EXPECT_TRUE(fs::is_directory(Path("tmp/a/b")));
}

TEST_F(ToolsEnv, MaxFreeDriveProbesTheDataFolder) {
    // The data folder is tested by creating a folder of this name in it and removing it again. If
    // that fails, the home folder is returned instead.
    const std::string probe = Path("data/") + DRIVE_PROBE_FOLDER_NAME;
    EXPECT_EQ(GetMaxFreeDrive(), Path("data") + "/");
    EXPECT_TRUE(fs::is_directory(Path("data")));
    EXPECT_FALSE(fs::exists(probe));  // created and removed again

    // A leftover probe: fall back, and the leftover stays.
    fs::create_directories(probe);
    EXPECT_EQ(GetMaxFreeDrive(), home_ + "/");
    EXPECT_TRUE(fs::exists(probe));

    // A data folder that can't be created: fall back.
    std::ofstream(Path("blocker")) << "x";
    // A path below a plain file can't be created whatever rights the process has, so this case
    // also works when the tests run as root.
    env_.Set("XDG_DATA_HOME", Path("blocker/share"));
    EXPECT_EQ(GetMaxFreeDrive(), home_ + "/");
}

TEST_F(ToolsEnv, FreeDriveLettersLeaveOutMountedDrives) {
    // The old entry shows that the set is cleared before it is filled: 26 letters are expected,
    // not 27.
    std::set<std::string> letters = {"stale"};
    GetFreeDriveLetters(letters);
    EXPECT_EQ(letters.size(), 26u);
    EXPECT_EQ(*letters.begin(), "A");
    EXPECT_EQ(*letters.rbegin(), "Z");

    fs::create_directories(Path("drives/C"));
    fs::create_directories(Path("drives/D"));
    fs::create_directories(Path("drives/E"));  // a folder only: still free
    // Mounting needs privileges an ordinary user lacks. The skip returns here, before anything is
    // mounted, so there is nothing to undo.
    if (::mount("velto", Path("drives/C").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount here";
    }
    // The result is stored and asserted only after both unmounts, because an assertion returns
    // from the test and would leave C mounted inside the temporary folder.
    const bool mountedD = ::mount("velto", Path("drives/D").c_str(), "tmpfs", 0, "size=1m") == 0;
    GetFreeDriveLetters(letters);
    ::umount2(Path("drives/C").c_str(), MNT_DETACH);
    if (mountedD) ::umount2(Path("drives/D").c_str(), MNT_DETACH);
    ASSERT_TRUE(mountedD);
    // 26 letters less C and D. E exists as a folder with nothing mounted on it, so being a mount
    // point is what counts, not existing.
    EXPECT_EQ(letters.size(), 24u);
    EXPECT_EQ(letters.count("C") + letters.count("D"), 0u);
    EXPECT_EQ(letters.count("E"), 1u);
}

TEST(ToolsDisk, DiskSpaceInfo) {
    DiskSpaceInfo info;
    ASSERT_TRUE(GetDiskSpaceInfo("/tmp/", info));
    // The drive is simply the first three characters of the path, which suits "C:\" but turns
    // "/tmp/" into "/tm".
    EXPECT_EQ(info.strDrive, "/tm");
    EXPECT_GT(info.llTotal, 0u);
    EXPECT_LE(info.llUsed, info.llTotal);

    // Filled with marker values to show that a failed query writes none of the fields.
    DiskSpaceInfo untouched;
    untouched.strDrive = "X";
    untouched.llUsed = 5;
    untouched.llTotal = 7;
    EXPECT_FALSE(GetDiskSpaceInfo("/nonexistent/velto", untouched));
    EXPECT_EQ(untouched.strDrive, "X");
    EXPECT_EQ(untouched.llUsed, 5u);
    EXPECT_EQ(untouched.llTotal, 7u);
}

// ---------------------------------------------------------------------------------------
// Network helpers

TEST(ToolsNet, PrivateAddresses) {
    // The leading numbers decide and the rest isn't checked: "10" is enough, and "192.168x.1.1"
    // passes because reading the number stops at the x. For 172 the second number must be from 16
    // to 31. A true result therefore doesn't mean that the text is a valid address.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.1.2.3", true},       {"10", true},          {"172.15.0.1", false}, {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.1.1", true}, {"192.169.0.1", false},
        {"8.8.8.8", false},       {"", false},           {"abc.def", false},    {"192.168x.1.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPrivateIPv4(c.first), c.second) << c.first;
}

TEST(ToolsNet, UncPathsUrlsAndUrlFileNames) {
    // Leading spaces are skipped, and something other than spaces must follow the two backslashes.
    // The literals double each backslash, so the first one is \\server\share.
    const std::vector<std::pair<std::string, bool>> unc = {
        {"\\\\server\\share", true}, {"  \\\\server", true}, {"\\\\", false},
        {"  \\\\  ", false},         {"\\server", false},    {"/srv/share", false},
    };
    for (const auto& c : unc) EXPECT_EQ(IsUncPath(c.first), c.second) << c.first;
    // A local path needs no connection and counts as success, 0; a UNC path gives a non-zero error
    // code here.
    EXPECT_EQ(ConnectNetworkPath("/srv/share"), 0u);
    EXPECT_NE(ConnectNetworkPath("\\\\server\\share"), 0u);

    // A scheme must start with a letter and be longer than one, which keeps drive paths such as
    // C:/x out. It needs no slashes after the colon, as mailto shows.
    const std::vector<std::pair<std::string, bool>> urls = {
        {"http://example.com/a", true}, {"https://h", true}, {"file:///tmp/x", true}, {"mailto:a@b", true},
        {"svn+ssh://h", true},          {"C:\\x\\y", false}, {"C:/x", false},         {"/tmp/x", false},
        {"1http://x", false},           {"", false},         {"no scheme", false},
    };
    for (const auto& c : urls) EXPECT_EQ(IsUrl(c.first), c.second) << c.first;

    // The query and the fragment are cut off, but percent escapes stay encoded. A URL ending in a
    // slash gives ".", not an empty name, so testing for empty doesn't catch every URL without a
    // file name.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"http://h.example/dir/setup.exe?x=1#f", "setup.exe"},
        {"http://h.example/dir/", "."},  // the path library's last element of "dir/"
        {"http://h.example", ""},
        {"https://h.example:8443/a/b/file%20x.zip", "file%20x.zip"},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : names) EXPECT_EQ(GetUrlFileName(c.first), c.second) << c.first;
}

TEST(ToolsNet, PortAvailability) {
    // Holds the port on all interfaces, so a trial bind to any local address collides with it.
    HeldPort held(htonl(INADDR_ANY));
    ASSERT_TRUE(held.ok());
    const int port = held.port();
    {
        LogCapture log;
        EXPECT_FALSE(IsPortAvailable(port));
        // 98 is Linux's EADDRINUSE; the number and the text are both part of the expected line.
        EXPECT_TRUE(log.HasLine("Bind Failed Error code : 98 ; Message : Address already in use", google::GLOG_ERROR));
    }
    held.Close();
    EXPECT_TRUE(IsPortAvailable(port));
}

TEST(ToolsNet, AdapterNames) {
    EXPECT_EQ(GetAdapterFriendlyName(1), L"lo");  // the loopback interface is always index 1
    // An unknown index gives an empty name, not an error.
    EXPECT_EQ(GetAdapterFriendlyName(987654), L"");
}

// ---------------------------------------------------------------------------------------
// Autorun

TEST_F(ToolsEnv, AutorunEntriesAreWrittenReplacedAndRemoved) {
    const std::string dir = Path("config/autostart");
    // The quotes and spaces must survive being written to the entry and read back, since the
    // command is compared as a whole.
    const std::string serviceCmd = "\"/opt/velto/bin/veltoservice\" --config \"/c/v.conf\"";
    const std::string uiCmd = "\"/opt/velto/velto\"";

    EXPECT_FALSE(IsAutoRun(AUTORUN_NAME_SERVICE));
    EXPECT_TRUE(SetAutoRun(AUTORUN_NAME_SERVICE, serviceCmd, true));
    EXPECT_TRUE(IsAutoRun(AUTORUN_NAME_SERVICE));
    EXPECT_TRUE(fs::exists(dir + "/veltoservice.desktop"));

    // The UI program's entry lives beside the service's, it doesn't replace it.
    EXPECT_TRUE(SetAutoRun(AUTORUN_NAME_UI, uiCmd, true));
    std::string command;
    // Read through the platform layer, because IsAutoRun tells only that an entry exists, not
    // which command it holds.
    ASSERT_TRUE(platform::AutostartRead(AUTORUN_NAME_SERVICE, &command));
    EXPECT_EQ(command, serviceCmd);
    ASSERT_TRUE(platform::AutostartRead(AUTORUN_NAME_UI, &command));
    EXPECT_EQ(command, uiCmd);

    // Enabling again replaces the command.
    EXPECT_TRUE(SetAutoRun(AUTORUN_NAME_SERVICE, serviceCmd + " --x", true));
    ASSERT_TRUE(platform::AutostartRead(AUTORUN_NAME_SERVICE, &command));
    EXPECT_EQ(command, serviceCmd + " --x");

    // Disabling removes only that entry; disabling a missing one succeeds and changes nothing.
    EXPECT_TRUE(SetAutoRun(AUTORUN_NAME_SERVICE, "", false));
    EXPECT_FALSE(IsAutoRun(AUTORUN_NAME_SERVICE));
    EXPECT_TRUE(IsAutoRun(AUTORUN_NAME_UI));
    EXPECT_TRUE(SetAutoRun("velto-never-written", "", false));
    // The service entry has been removed and the unknown name wrote nothing, so the UI entry is
    // the only file left.
    size_t files = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(ToolsEnv, AutorunWithAnUnusableNameOrCommand) {
    LogCapture log;
    // Used as a file name, this would leave the autostart folder and become config/escape.desktop,
    // the path checked at the end of this group.
    EXPECT_FALSE(SetAutoRun("../escape", "x", true));
    EXPECT_TRUE(SetAutoRun("../escape", "", false));  // nothing found to delete
    EXPECT_FALSE(IsAutoRun("../escape"));
    // One error for each of the three calls: the removal reports success and still logs the bad
    // name.
    EXPECT_EQ(log.CountAtLeast(google::GLOG_ERROR), 3);
    // The expected line quotes the checked condition word for word, so rewording that condition
    // means changing this text as well.
    EXPECT_TRUE(
        log.HasLine("condition platform::IsValidAutostartName(name) && "
                    "!platform::AutostartDir().empty() is FALSE",
                    google::GLOG_ERROR));
    EXPECT_FALSE(fs::exists(Path("config/escape.desktop")));

    // A command with a line break is refused, and the old entry is gone (removed first).
    ASSERT_TRUE(SetAutoRun(AUTORUN_NAME_SERVICE, "old", true));
    // Written as it is, the part after the line break would become a key of its own in the entry.
    // As the old entry is removed before the new command is checked, a refusal leaves the program
    // with no autorun at all.
    EXPECT_FALSE(SetAutoRun(AUTORUN_NAME_SERVICE, "new\nHidden=true", true));
    EXPECT_FALSE(IsAutoRun(AUTORUN_NAME_SERVICE));
}

// ---------------------------------------------------------------------------------------
// Processes

TEST_F(ToolsEnv, FindProcessByWholeNameNotBySubstring) {
    // The process id keeps the name apart from other programs and from parallel runs of this test.
    const std::string tag = std::to_string(::getpid());
    // With a five-digit id this is 16 characters, one more than Linux keeps in a process's comm
    // field, so a lookup relying on that field alone would miss it.
    const std::string name = "winword" + tag + ".exe";
    fs::copy_file("/bin/sleep", Path(name));
    fs::permissions(Path(name), fs::owner_all);
    ProcessHandle p = platform::SpawnProcess({Path(name), "30"});
    ASSERT_TRUE(p);
    // A new child can still carry the test program's name until it has started the copied file, so
    // this waits up to 200 * 10 ms = 2 seconds for the new name.
    for (int i = 0; i < 200 && platform::ProcessName(p->Id()) != name; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    PROCESSENTRY32W entry;
    // The match ignores case, as the upper-case spelling finds the lower-case file.
    EXPECT_TRUE(FindProcessByName("WINWORD" + tag + ".EXE", &entry));
    EXPECT_EQ(entry.th32ProcessID, static_cast<uint32_t>(p->Id()));
    EXPECT_EQ(entry.th32ParentProcessID, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(entry.dwSize, 568u);
    EXPECT_EQ(std::wstring(entry.szExeFile), std::wstring(name.begin(), name.end()));
    EXPECT_TRUE(FindProcessByName(name, nullptr));

    // "word.exe" must not find "winword.exe", nor a longer name a shorter one.
    PROCESSENTRY32W none;
    none.th32ProcessID = 4242;
    EXPECT_FALSE(FindProcessByName("word" + tag + ".exe", &none));
    EXPECT_FALSE(FindProcessByName("my-winword" + tag + ".exe", &none));
    EXPECT_EQ(none.th32ProcessID, 4242u);  // untouched

    ::kill(p->Id(), SIGKILL);
    // Until it is waited for, a killed child stays in the process table as a zombie and could
    // still be found by name.
    p->Wait();
    EXPECT_FALSE(FindProcessByName(name, nullptr));
}

TEST(ToolsProcess, HandleExitState) {
    ProcessHandle p = platform::SpawnProcess({"sleep", "30"});
    ASSERT_TRUE(p);
    EXPECT_FALSE(IsProcessHandleExited(p));
    ProcessHandle copy = p;  // records hold copies of the handle
    ::kill(p->Id(), SIGTERM);
    p->Wait();
    // The copy sees the exit although Wait was called on the original, so both refer to the same
    // process state.
    EXPECT_TRUE(IsProcessHandleExited(copy));

    LogCapture log;
    // A null handle counts as exited, so a loop waiting for the exit ends instead of running for
    // ever; the error log is the only sign of the mistake.
    EXPECT_TRUE(IsProcessHandleExited(nullptr));
    EXPECT_TRUE(
        log.HasLine("System API GetExitCodeProcess result failed; Error code: 9,  Error msg: "
                    "Bad file descriptor",
                    google::GLOG_ERROR));
}

TEST_F(ToolsEnv, RunProcessWithArgumentsAndWorkingFolder) {
    const std::string work = Path("work");
    fs::create_directories(work);
    // Quotes group words into one argument and are then dropped, giving two files. The fourth
    // argument asks to wait for the end, without which the files might not exist yet when they are
    // checked.
    EXPECT_TRUE(RunProcess("touch", "\"two words.txt\" plain.txt", true, true, work, false));
    EXPECT_TRUE(fs::exists(work + "/two words.txt"));
    EXPECT_TRUE(fs::exists(work + "/plain.txt"));

    // Parameters never reach a shell.
    EXPECT_TRUE(RunProcess("touch", "\"x;touch injected\"", false, true, work, true));
    EXPECT_TRUE(fs::exists(work + "/x;touch injected"));
    EXPECT_FALSE(fs::exists(work + "/injected"));

    // No parameters and no folder: neither is passed.
    EXPECT_TRUE(RunProcess("true", "", false, true, "", false));
    // A start that fails returns at once, waiting or not.
    EXPECT_FALSE(RunProcess("/nonexistent/velto-prog", "", false, true, "", false));
    // The program exists but its working folder doesn't, and that counts as a failed start.
    EXPECT_FALSE(RunProcess("true", "", false, true, Path("missing"), false));
    // Without waiting the call returns while the program runs.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunProcess("sleep", "2", false, false, "", false));
    // Had the call waited, at least the two seconds of the sleep would have passed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ---------------------------------------------------------------------------------------
// Windows

class ToolsWindows : public ::testing::Test {
protected:
    // Starts a real process so that its handle and id are genuine, while the windows are made up
    // by each test.
    void SetUp() override {
        process_ = platform::SpawnProcess({"sleep", "30"});
        ASSERT_TRUE(process_);
        pid_ = process_->Id();
    }
    void TearDown() override {
        // The window list is static and outlives the fixture, so it is emptied before the next
        // test.
        platform::DesktopWindows::Reset();
        ::kill(pid_, SIGKILL);
    }
    ProcessHandle process_;
    int pid_ = 0;
};

TEST_F(ToolsWindows, MainWindowIsTheFirstVisibleUnownedTopLevelWindow) {
    // The values are window id, process id, parent, owner, visibility and title. Windows 1 to 4
    // each fail one condition: wrong process, hidden, owned, or a child of another window. Both 5
    // and 6 qualify, so the order in the list decides.
    platform::DesktopWindows::SetForTest({
        {1, pid_ + 1, 0, 0, true, "other process"},
        {2, pid_, 0, 0, false, "hidden"},
        {3, pid_, 0, 1, true, "owned dialog"},
        {4, pid_, 9, 0, true, "child"},
        {5, pid_, 0, 0, true, "main"},
        {6, pid_, 0, 0, true, "second"},
    });
    EXPECT_EQ(FindProcessMainWindow(process_), 5u);

    BringProcessWindowToFront(process_);
    const auto actions = platform::DesktopWindows::Actions();
    std::vector<std::string> names;
    for (const auto& a : actions) {
        EXPECT_EQ(a.id, 5u);
        names.push_back(a.action);
    }
    // The order matters: a minimised window is restored before it is raised, and making it topmost
    // and then undoing that lifts it above the others without pinning it there.
    EXPECT_EQ(names, std::vector<std::string>({"restore", "show", "foreground", "topmost", "notopmost"}));
}

TEST_F(ToolsWindows, NoWindowMeansNothingHappens) {
    LogCapture log;
    platform::DesktopWindows::SetForTest({{1, pid_, 0, 0, false, "hidden"}});
    EXPECT_EQ(FindProcessMainWindow(process_), 0u);
    BringProcessWindowToFront(process_);
    // Window 0 stands for "none found" and is ignored without a log line, unlike an unknown id
    // such as the 77 used in the next test.
    BringWindowToFront(0);
    EXPECT_TRUE(platform::DesktopWindows::Actions().empty());
    EXPECT_EQ(log.CountAtLeast(google::GLOG_ERROR), 0);

    // A null handle also gives 0, but is logged, so it can be told from a process that has no
    // window.
    EXPECT_EQ(FindProcessMainWindow(nullptr), 0u);
    EXPECT_TRUE(
        log.HasLine("System API GetProcessId result failed; Error code: 9,  Error msg: Bad "
                    "file descriptor",
                    google::GLOG_ERROR));
}

TEST_F(ToolsWindows, EachFailedWindowStepIsLogged) {
    LogCapture log;
    BringWindowToFront(77);  // a window that doesn't exist
    // A failed step doesn't stop the ones after it: five steps, five errors.
    EXPECT_EQ(log.CountAtLeast(google::GLOG_ERROR), 5);
    EXPECT_TRUE(
        log.HasLine("System API ShowWindow(hWnd, SW_RESTORE) result failed; Error code: 2,  "
                    "Error msg: No such file or directory",
                    google::GLOG_ERROR));
    EXPECT_TRUE(
        log.HasLine("System API SetWindowPos(hWnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | "
                    "SWP_NOMOVE) result failed; Error code: 2,  Error msg: No such file or "
                    "directory",
                    google::GLOG_ERROR));
}

TEST_F(ToolsWindows, FileTitleInWindowsOfTheProcessAtAnyDepth) {
    // The matching title is two levels down, window 3 inside 2 inside 1, so looking at top-level
    // windows alone would miss it.
    platform::DesktopWindows::SetForTest({
        {1, pid_, 0, 0, true, "Editor"},
        {2, pid_, 1, 0, true, "panel"},
        {3, pid_, 2, 0, true, "report.final - Editor"},
        {4, pid_ + 1, 0, 0, true, "notes - Other"},
    });
    struct Case {
        std::string path;
        bool found;
    };
    // The title is the file name without its last extension, looked for inside the window titles:
    // "report.final" is found in "report.final - Editor". Both kinds of slash separate folders.
    const std::vector<Case> cases = {
        {"/mnt/Y/docs/report.final.docx", true},                               // stem keeps the inner dot
        {"C:\\docs\\report.final.docx", true},   {"/mnt/Y/notes.txt", false},  // only in another process's window
        {"/mnt/Y/missing.txt", false},           {"/mnt/Y/.txt", true},        // empty stem: any window matches
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsFileTitleInProcessWindows(pid_, c.path), c.found) << c.path;
    }
    // With no windows there is no title to search, so even the empty stem isn't found.
    EXPECT_FALSE(IsFileTitleInProcessWindows(pid_ + 2, "/mnt/Y/.txt"));
}

// ---------------------------------------------------------------------------------------
// Message boxes, shell

TEST(ToolsPrompt, ReplaceSkipBoxAsksAndAnswersWithoutAPerson) {
    // Questions and queued answers are static, so they are cleared at both ends to keep tests from
    // affecting each other.
    platform::UserPrompt::Reset();
    const unsigned type = platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION;
    // With no answer queued the box returns cancel; the answers queued below are used up in order.
    EXPECT_EQ(ShowReplaceSkipMessageBox(L"a.txt exists", L"Copy", type), platform::IDCANCEL);
    platform::UserPrompt::QueueAnswers({platform::IDYES, platform::IDNO});
    EXPECT_EQ(ShowReplaceSkipMessageBox(L"b.txt", L"Copy", type), platform::IDYES);
    EXPECT_EQ(ShowReplaceSkipMessageBox(L"c.txt", L"Copy", type), platform::IDNO);

    const auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].text, "a.txt exists");
    EXPECT_EQ(asked[0].caption, "Copy");
    EXPECT_EQ(asked[0].type, type);
    // The labels mean replace, skip and cancel, so yes stands for replacing and no for skipping.
    EXPECT_EQ(asked[0].buttons, std::vector<std::string>({"替换", "跳过", "取消"}));
    platform::UserPrompt::Reset();
}

TEST(ToolsShell, ExplorerWindowsAndSelection) {
    std::vector<std::string> paths = {"first"};
    platform::FileManagerWindows::Reset();
    EXPECT_EQ(GetExplorerWindowPaths(paths), 0);
    // Found paths are added after what the caller's vector already holds, so a caller wanting just
    // the open windows must pass an empty one.
    EXPECT_EQ(paths, std::vector<std::string>({"first"}));

    platform::FileManagerWindows::SetForTest({"/mnt/Y/a", "/mnt/Y/b"});
    EXPECT_EQ(GetExplorerWindowPaths(paths), 0);
    EXPECT_EQ(paths, std::vector<std::string>({"first", "/mnt/Y/a", "/mnt/Y/b"}));

    // The value is above the int32_t maximum and turns negative in the cast, so it must be
    // compared as the same signed type.
    const int32_t failure = static_cast<int32_t>(0x80004005);
    platform::FileManagerWindows::SetForTest({"/mnt/Y/c"}, failure);
    EXPECT_EQ(GetExplorerWindowPaths(paths), failure);
    // Still three entries: the path set along with the failure is not added.
    EXPECT_EQ(paths.size(), 3u);
    platform::FileManagerWindows::Reset();

    // Recorded events are shared by the whole process, so earlier ones are dropped before exactly
    // one is expected.
    platform::ShellNotifier::Clear();
    OpenExplorerAndSelect("/mnt/Y/a/file.txt");
    const auto events = platform::ShellNotifier::Recorded();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, "/mnt/Y/a/file.txt");
    platform::ShellNotifier::Clear();
}

TEST(ToolsDeath, ExitCurrentProcessEndsWithCodeZero) {
    // The call runs in a child process, so ending it doesn't end the test program.
    EXPECT_EXIT(ExitCurrentProcess(), ::testing::ExitedWithCode(0), "");
}
