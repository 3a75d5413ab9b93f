// The Linux forms of the system interfaces: folders, autostart entries, processes, disk
// space, drives, ports, prompts and the shell stand-ins.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/HermeticEnv.h"
#include "common/LocalPorts.h"
#include "common/LogCapture.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "platform/Autorun.h"
#include "platform/DesktopWindows.h"
#include "platform/DiskSpace.h"
#include "platform/Drives.h"
#include "platform/FileManagerWindows.h"
#include "platform/FileSync.h"
#include "platform/Folders.h"
#include "platform/Mounts.h"
#include "platform/PrivateFiles.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "platform/ShellNotifier.h"
#include "platform/SingleInstance.h"
#include "platform/StopSignals.h"
#include "platform/TcpPorts.h"
#include "platform/UserPrompt.h"

namespace fs = boost::filesystem;

namespace {

// A fresh home with every XDG folder variable cleared.
class PlatformEnv : public ::testing::Test {
protected:
    // The variables of the calling session are cleared so that each test starts from the fallbacks
    // below HOME and sets just what it examines.
    void SetUp() override {
        fs::create_directories(root_ / "home");
        home_ = (root_ / "home").string();
        env_.Set("HOME", home_);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "VELTO_DRIVE_ROOT",
                              "VELTO_COMMON_APPDATA_DIR", "DISPLAY", "WAYLAND_DISPLAY"}) {
            env_.Unset(v);
        }
    }
    // The temporary stream closes at the end of its statement, so the text is in the file before
    // the code under test opens it.
    void WriteFile(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    // A missing file reads as an empty string, because a stream that failed to open gives no
    // characters.
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir tmp_{"velto-plat"};
    // Initialized from tmp_, so it has to stay below it.
    const fs::path root_ = tmp_.path();
    std::string home_;
    ScopedEnv env_;
};

// A copy of /bin/sleep under a name of our choosing, started and killed by the test.
class NamedSleeper {
public:
    // A process takes its name from the file it runs, so a renamed copy of sleep stands in for any
    // program. The 30 seconds bound its life should the destructor not be reached.
    NamedSleeper(const fs::path& dir, const std::string& name) {
        path_ = (dir / name).string();
        fs::copy_file("/bin/sleep", path_);
        fs::permissions(path_, fs::owner_all);
        process_ = platform::SpawnProcess({path_, "30"});
    }
    ~NamedSleeper() {
        // SpawnProcess gives an empty handle on failure, and then there is no process to kill.
        if (process_) ::kill(process_->Id(), SIGKILL);
    }
    const platform::ProcessHandle& process() const { return process_; }

private:
    std::string path_;
    platform::ProcessHandle process_;
};

// Waits until a spawned program has replaced the spawning copy of ourselves.
bool WaitForName(pid_t pid, const std::string& name) {
    return testwait::WaitFor([&] { return platform::ProcessName(pid) == name; });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Folders

TEST_F(PlatformEnv, FoldersFollowXdgVariablesAndFallBackOnHome) {
    EXPECT_EQ(platform::HomeDir(), home_);
    EXPECT_EQ(platform::ConfigHome(), home_ + "/.config");
    EXPECT_EQ(platform::DataHome(), home_ + "/.local/share");
    EXPECT_EQ(platform::TempDir(), "/tmp");
    EXPECT_EQ(platform::CommonAppDataDir(), "/var/lib");

    // The trailing slash in "cfg/" must be gone from the result, since callers append "/name" to
    // these folders.
    env_.Set("XDG_CONFIG_HOME", (root_ / "cfg/").string());
    env_.Set("XDG_DATA_HOME", (root_ / "data").string());
    env_.Set("TMPDIR", (root_ / "tmp").string());
    env_.Set("VELTO_COMMON_APPDATA_DIR", (root_ / "common").string());
    EXPECT_EQ(platform::ConfigHome(), (root_ / "cfg").string());
    EXPECT_EQ(platform::DataHome(), (root_ / "data").string());
    EXPECT_EQ(platform::TempDir(), (root_ / "tmp").string());
    EXPECT_EQ(platform::CommonAppDataDir(), (root_ / "common").string());

    // Relative values don't count.
    env_.Set("XDG_CONFIG_HOME", "relative/cfg");
    env_.Set("TMPDIR", "tmp");
    EXPECT_EQ(platform::ConfigHome(), home_ + "/.config");
    EXPECT_EQ(platform::TempDir(), "/tmp");
}

TEST_F(PlatformEnv, DesktopFromUserDirsElseHomeDesktop) {
    struct Case {
        const char* file;  // user-dirs.dirs content, nullptr for no file
        std::string expected;
    };
    // Comments, other keys and leading blanks are passed over, and a trailing slash is cut.
    // Whatever can't be used falls back to HOME/Desktop: a relative path, a value without quotes,
    // or "$HOMEX", which is not "$HOME" followed by an X.
    const std::vector<Case> cases = {
        {nullptr, home_ + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home_ + "/Schreibtisch"},
        {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n  XDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/\"\n", home_ + "/Desktop"},      // the home itself: no desktop
        {"XDG_DESKTOP_DIR=\"rel/desk\"\n", home_ + "/Desktop"},    // not absolute
        {"XDG_DESKTOP_DIR=$HOME/unquoted\n", home_ + "/Desktop"},  // malformed
        {"XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", home_ + "/Desktop"},
    };
    const std::string file = home_ + "/.config/user-dirs.dirs";
    for (const Case& c : cases) {
        // Without this the case that expects no file would find the one written by the case before
        // it.
        fs::remove(file);
        if (c.file) WriteFile(file, c.file);
        EXPECT_EQ(platform::DesktopDir(), c.expected) << (c.file ? c.file : "(no file)");
    }
    EXPECT_FALSE(fs::exists(home_ + "/Desktop"));  // looked up, never created
}

TEST_F(PlatformEnv, RuntimeDirIsPrivateAndRefusesForeignFolders) {
    env_.Set("XDG_RUNTIME_DIR", root_.string());
    const std::string dir = platform::RuntimeDir();
    // The program's own folder "velto" is made below the given one, and the rules that follow
    // apply to it and not to its parent.
    ASSERT_EQ(dir, (root_ / "velto").string());
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Loose modes are tightened.
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(platform::RuntimeDir(), dir);
    ::stat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link planted in its place is refused.
    fs::remove(dir);
    fs::create_directory(root_ / "elsewhere");
    fs::create_symlink(root_ / "elsewhere", dir);
    // The empty string means there is no usable folder. The link is judged as a link: that it
    // leads to a good folder of the same user doesn't help.
    EXPECT_EQ(platform::RuntimeDir(), "");

    // So is a folder of another user.
    fs::remove(dir);
    fs::create_directory(dir);
    // Giving a folder away needs root, so for other users this part is left out. Here errno tells
    // the caller why the folder was refused.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(platform::RuntimeDir(), "");
        EXPECT_EQ(errno, EACCES);
    }
}

TEST(PlatformProgram, ProgramPathIsTheRunningTestProgram) {
    // Tied to the name of the test executable: renaming that target means changing it here and in
    // the process listing test too.
    EXPECT_EQ(fs::path(platform::ProgramPath()).filename().string(), "test_base");
    const std::string folder = platform::ProgramFolder();
    ASSERT_FALSE(folder.empty());
    // The folder keeps its closing slash, so a file name can be appended directly.
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder + "test_base", platform::ProgramPath());
}

// An upgrade may replace the program while it runs: its path must stay the plain path.
TEST(PlatformProgram, ProgramPathOfAProgramReplacedWhileRunning) {
    // The test starts itself again, and this variable tells the child which role to play. Linux
    // adds " (deleted)" to the link in /proc that names a running program once its file is gone,
    // and that suffix must not show up in the result.
    if (const char* report = std::getenv("VELTO_REPORT_PROGRAM_PATH")) {
        // Child role: remove our own file, then say what we are.
        const std::string before = platform::ProgramPath();
        ASSERT_EQ(fs::path(before).filename().string(), "velto child");  // never the real program
        ASSERT_EQ(::unlink(before.c_str()), 0);
        std::ofstream(report) << platform::ProgramPath() << "\n" << platform::ProgramFolder();
        return;
    }
    const TempDir tmp("pp");
    const fs::path dir = tmp.path();
    const fs::path copy = dir / "velto child";
    boost::system::error_code ec;
    // A hard link avoids copying a large program, and unlinking it removes just this name. It
    // fails when the temporary folder is on another file system, and then a copy is made.
    fs::create_hard_link(platform::ProgramPath(), copy, ec);
    if (ec) fs::copy_file(platform::ProgramPath(), copy);
    const fs::path report = dir / "report.txt";
    ::setenv("VELTO_REPORT_PROGRAM_PATH", report.c_str(), 1);
    std::string output;
    int code = -1;
    // The filter limits the child to this one test, and the variable, already set, sends it
    // straight into the child role, so it starts no further children.
    const bool ran = platform::RunAndCapture(
        {copy.string(), "--gtest_filter=PlatformProgram.ProgramPathOfAProgramReplacedWhileRunning"}, &output, &code);
    ::unsetenv("VELTO_REPORT_PROGRAM_PATH");
    // Checked only after the variable is removed again: an assertion that returned earlier would
    // leave later tests of this process in the child role.
    ASSERT_TRUE(ran);
    EXPECT_EQ(code, 0) << output;
    std::ifstream in(report.string());
    std::string path, folder;
    // Whole lines are read because the path contains a space.
    std::getline(in, path);
    std::getline(in, folder);
    EXPECT_EQ(path, copy.string());
    EXPECT_EQ(folder, dir.string() + "/");
}

// ---------------------------------------------------------------------------------------
// Autostart entries

TEST_F(PlatformEnv, AutostartEntryRoundTripsAndIsWrittenWhole) {
    env_.Set("XDG_CONFIG_HOME", (root_ / "cfg").string());
    const std::string dir = (root_ / "cfg/autostart").string();
    EXPECT_EQ(platform::AutostartDir(), dir);

    // In a desktop entry a percent sign starts a field code and a backslash an escape, so the
    // writer has to escape both and the reader has to undo it. What counts is that the command
    // comes back character for character.
    const std::vector<std::string> commands = {
        "\"/opt/velto/bin/veltoservice\" --config \"/home/u/.config/velto/veltoservice.conf\"",
        "C:\\Program Files\\velto\\velto.exe --x 100%",  // backslashes and a percent sign
        "",
    };
    // Every round writes over the entry of the one before. The empty command comes last, which is
    // why the text examined below has an empty Exec line.
    for (const std::string& command : commands) {
        ASSERT_TRUE(platform::AutostartWrite("veltoservice", command)) << command;
        std::string back;
        ASSERT_TRUE(platform::AutostartRead("veltoservice", &back));
        EXPECT_EQ(back, command);
    }
    const std::string text = ReadFile(dir + "/veltoservice.desktop");
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\n"), std::string::npos);
    // Nothing but the entry is left in the folder.
    size_t files = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it) ++files;
    EXPECT_EQ(files, 1u);

    EXPECT_TRUE(platform::AutostartRemove("veltoservice"));
    // Removing an entry that is gone is a failure with ENOENT, so callers that only want it absent
    // have to accept that error.
    EXPECT_FALSE(platform::AutostartRemove("veltoservice"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(platform::AutostartRead("veltoservice", nullptr));
}

TEST_F(PlatformEnv, AutostartRefusesUnsafeNamesAndCommands) {
    env_.Set("XDG_CONFIG_HOME", (root_ / "cfg").string());
    // The name becomes a file name in the autostart folder. A slash or a dot name could lead
    // elsewhere, and an empty name or one with a line break makes no usable entry.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../evil", "a/b", "a\nb"}) {
        EXPECT_FALSE(platform::IsValidAutostartName(name)) << name;
        EXPECT_FALSE(platform::AutostartWrite(name, "x")) << name;
        EXPECT_EQ(errno, EINVAL);
    }
    // A line break would add keys of its own to the entry.
    EXPECT_FALSE(platform::AutostartWrite("velto", "prog\nHidden=true"));
    // A carriage return counts as a line break as well.
    EXPECT_FALSE(platform::AutostartWrite("velto", "prog\rX=1"));
    EXPECT_FALSE(fs::exists(root_ / "cfg/autostart/velto.desktop"));
    EXPECT_FALSE(fs::exists(root_ / "evil.desktop"));
}

// ---------------------------------------------------------------------------------------
// Processes

TEST_F(PlatformEnv, FindProcessMatchesTheWholeNameIgnoringCase) {
    // The process id keeps the name apart from those of other test runs on the same machine. With
    // a five-digit id the name has 7 + 5 + 4 = 16 characters, one more than the 15 the kernel
    // keeps as a short process name, so matching has to use the full name.
    const std::string tag = std::to_string(::getpid());
    NamedSleeper word(root_, "winword" + tag + ".exe");
    ASSERT_TRUE(word.process());
    // Between fork and exec the child still carries the name of the test program, so a search made
    // at once could miss it.
    ASSERT_TRUE(WaitForName(word.process()->Id(), "winword" + tag + ".exe"));

    platform::ProcessInfo info;
    ASSERT_TRUE(platform::FindProcessByName("WinWord" + tag + ".EXE", &info));
    EXPECT_EQ(info.pid, word.process()->Id());
    EXPECT_EQ(info.parentPid, ::getpid());
    EXPECT_EQ(info.name, "winword" + tag + ".exe");
    EXPECT_GE(info.threads, 1);

    // Neither part of the name nor a longer name finds it.
    for (const std::string& wanted :
         std::vector<std::string>{"word" + tag + ".exe", "winword" + tag, "xwinword" + tag + ".exe", ""}) {
        EXPECT_FALSE(platform::FindProcessByName(wanted, &info)) << wanted;
    }
}

TEST_F(PlatformEnv, ProcessListingAndNames) {
    std::vector<platform::ProcessInfo> all;
    ASSERT_TRUE(platform::ListProcesses(all));
    bool self = false;
    for (const auto& p : all) self = self || (p.pid == ::getpid() && p.name == "test_base");
    EXPECT_TRUE(self);
    EXPECT_EQ(platform::ProcessImagePath(::getpid()), platform::ProgramPath());
    // Linux hands out process ids only up to 4194304, so this one can't exist, and a missing
    // process has an empty name.
    EXPECT_EQ(platform::ProcessName(0x3FFFFFFF), "");
}

TEST_F(PlatformEnv, ProcessHandleSeesTheEndOfAProcess) {
    platform::ProcessHandle child = platform::SpawnProcess({"sleep", "30"});
    ASSERT_TRUE(child);
    // 0 stands for still running and 1 for ended.
    EXPECT_EQ(child->HasExited(), 0);

    // A second handle on the same process, as another part of the program would open it.
    platform::ProcessHandle other = platform::OpenProcess(child->Id());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->HasExited(), 0);

    ASSERT_EQ(::kill(child->Id(), SIGKILL), 0);
    // The handle opened by id is asked first, before the spawning handle has waited. Its wait must
    // notice the end by itself and still leave the other handle able to report it.
    EXPECT_TRUE(other->Wait());
    EXPECT_EQ(other->HasExited(), 1);
    EXPECT_TRUE(child->Wait());
    EXPECT_EQ(child->HasExited(), 1);
    // A process killed by a signal has no exit status, and -1 can't be confused with a status,
    // which runs from 0 to 255.
    EXPECT_EQ(child->ExitCode(), -1);  // killed, no exit status

    platform::ProcessHandle quick = platform::SpawnProcess({"sh", "-c", "exit 7"});
    ASSERT_TRUE(quick);
    EXPECT_TRUE(quick->Wait());
    EXPECT_EQ(quick->ExitCode(), 7);

    EXPECT_FALSE(platform::OpenProcess(0));
    EXPECT_FALSE(platform::OpenProcess(0x3FFFFFFF));
    // A program that can't be started gives an empty handle, not a process that exits with an
    // error. An empty argument list and a missing working folder end the same way.
    EXPECT_FALSE(platform::SpawnProcess({"/nonexistent/velto-prog"}));
    EXPECT_FALSE(platform::SpawnProcess({}));
    EXPECT_FALSE(platform::SpawnProcess({"true"}, (root_ / "missing-dir").string()));
}

TEST(PlatformProcess, AWaitingThreadDoesNotBlockQuestionsFromOthers) {
    platform::ProcessHandle child = platform::SpawnProcess({"sleep", "30"});
    ASSERT_TRUE(child);
    std::thread waiter([&] { child->Wait(); });
    // Gives the thread time to get into Wait, so that the question below really meets a waiter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Were the waiter holding the handle, this would only answer once the sleep ended.
    EXPECT_EQ(child->HasExited(), 0);
    ::kill(child->Id(), SIGKILL);
    // The process is killed before the join; otherwise the join would last until the 30 seconds of
    // sleep were over.
    waiter.join();
    EXPECT_EQ(child->HasExited(), 1);
}

TEST_F(PlatformEnv, SpawnRunsInTheWorkingFolderWithoutAShell) {
    // A shell would split this at the blank and the semicolon and run the inner touch. Passed on
    // as one argument it makes a single file with this odd name, and no file "pwned".
    const std::string odd = "a b;$(touch pwned)";
    platform::ProcessHandle p = platform::SpawnProcess({"touch", odd}, root_.string());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Wait());
    EXPECT_EQ(p->ExitCode(), 0);
    EXPECT_TRUE(fs::exists(root_ / odd));
    EXPECT_FALSE(fs::exists(root_ / "pwned"));

    std::string out;
    int code = -1;
    ASSERT_TRUE(platform::RunAndCapture({"printf", "%s|%s", "one", "two words"}, &out, &code));
    EXPECT_EQ(out, "one|two words");
    EXPECT_EQ(code, 0);
    // The last argument caps the captured output at 4 bytes, so "123456789" is cut to "1234". The
    // rest is dropped without disturbing the program, whose exit code 3 still arrives.
    ASSERT_TRUE(platform::RunAndCapture({"sh", "-c", "echo 123456789; exit 3"}, &out, &code, 4));
    EXPECT_EQ(out, "1234");
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(platform::RunAndCapture({"/nonexistent/velto-prog"}, &out, &code));
}

TEST(PlatformProcess, SplitCommandLine) {
    // Quotes group words and are removed, even in the middle of an argument, and an empty pair
    // makes an empty argument. A backslash escapes a quote but is otherwise kept, so Windows paths
    // survive. A quote left open runs to the end of the line.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"   ", {}},
        {"a b  c", {"a", "b", "c"}},
        {"\"C:\\Program Files\\x.exe\" --flag", {"C:\\Program Files\\x.exe", "--flag"}},
        {"--name=\"a b\" tail", {"--name=a b", "tail"}},
        {"\"\" x", {"", "x"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"\"unterminated arg", {"unterminated arg"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------------------------------
// Disk space, drives, ports

TEST(PlatformDisk, SpaceOfAVolumeAndOfAMissingPath) {
    platform::DiskSpace space;
    // Starts at -1 so that the check for 0 proves that success writes the error code as well.
    int err = -1;
    ASSERT_TRUE(platform::QueryDiskSpace("/tmp", &space, &err));
    EXPECT_EQ(err, 0);
    EXPECT_GT(space.capacity, 0u);
    // File systems may reserve blocks for root, so what an ordinary user can fill may be less than
    // what is free.
    EXPECT_LE(space.available, space.free);
    EXPECT_LE(space.free, space.capacity);
    EXPECT_FALSE(platform::QueryDiskSpace("/nonexistent/velto", &space, &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(platform::QueryDiskSpace("", &space, &err));
}

TEST(PlatformDisk, FolderAndFileSyncs) {
    int err = -1;
    EXPECT_TRUE(platform::SyncFolder("/tmp", &err));
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(platform::SyncFolder("/nonexistent/velto", &err));
    EXPECT_EQ(err, ENOENT);
    // This path exists but is a file: the call insists on a folder and reports ENOTDIR instead of
    // syncing the file.
    EXPECT_FALSE(platform::SyncFolder("/proc/self/status", &err));  // not a folder
    EXPECT_EQ(err, ENOTDIR);
    EXPECT_FALSE(platform::SyncFileData(-1, &err));
    EXPECT_EQ(err, EBADF);
}

TEST_F(PlatformEnv, DriveLettersMapToFoldersAndCountOnlyWhenMounted) {
    // The kernel writes a blank in a mount path as \040, so a lookup that compared the raw text
    // would miss this folder.
    const std::string driveRoot = (root_ / "my drives").string();  // escaped in mountinfo
    env_.Set("VELTO_DRIVE_ROOT", driveRoot + "/");
    EXPECT_EQ(platform::DriveRoot(), driveRoot);
    // A drive is one letter in either case, with an optional colon and then an optional backslash,
    // and maps to the upper-case folder. An absolute path is taken as it is, less its trailing
    // slash. Everything else gives an empty string, as "Y:\x" does, which names something on the
    // drive and not the drive.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Y", driveRoot + "/Y"},
        {"y:", driveRoot + "/Y"},
        {"Y:\\", driveRoot + "/Y"},
        {"/mnt/v/", "/mnt/v"},
        {"", ""},
        {"YY", ""},
        {"1:", ""},
        {"Y:\\x", ""},
        {"relative/x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::DriveFolder(c.first), c.second) << c.first;

    EXPECT_TRUE(platform::IsMountPoint("/"));
    EXPECT_FALSE(platform::IsMountPoint(root_.string()));

    // An existing folder is not a drive in use; a mount is.
    fs::create_directories(driveRoot + "/C");
    fs::create_directories(driveRoot + "/D");
    std::set<std::string> used;
    ASSERT_TRUE(platform::UsedDriveLetters(used));
    EXPECT_TRUE(used.empty());
    // Mounting needs privileges that a test run may lack. The checks above have run by then; only
    // those that need a real mount are skipped.
    if (::mount("velto", (driveRoot + "/D").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount here";
    }
    // All answers are collected while the folder is mounted and examined after it is unmounted, so
    // that no failing check can leave the mount behind in the temporary folder.
    const bool listed = platform::UsedDriveLetters(used);
    const bool mounted = platform::IsMountPoint(driveRoot + "/D/");
    std::string type, source;
    const bool found = platform::FindMount(driveRoot + "/D", &type, &source);
    ::umount2((driveRoot + "/D").c_str(), MNT_DETACH);
    EXPECT_TRUE(listed);
    // Folder C exists too but nothing is mounted on it, so D is the single letter in use.
    EXPECT_EQ(used, std::set<std::string>({"D"}));
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(found);
    EXPECT_EQ(type, "tmpfs");
    EXPECT_EQ(source, "velto");
    EXPECT_FALSE(platform::IsMountPoint(driveRoot + "/D"));
}

TEST_F(PlatformEnv, DriveRootDefaultsToTheRuntimeDir) {
    env_.Set("XDG_RUNTIME_DIR", root_.string());
    // Without VELTO_DRIVE_ROOT the drives lie in "drives" below the program's runtime folder,
    // which is itself "velto" below XDG_RUNTIME_DIR.
    EXPECT_EQ(platform::DriveRoot(), (root_ / "velto/drives").string());
}

TEST(PlatformPorts, PeerUidOfALoopbackConnection) {
    HeldPort listener;
    ASSERT_TRUE(listener.ok());
    struct Case {
        const char* what;
        bool ipv6;  // the client's socket is IPv6, its address the IPv4 one mapped
        uid_t uid;
    };
    // With a mapped address the client's end is an IPv6 socket while the accepting end is IPv4.
    // The two ends are of different families in the kernel, so a lookup limited to IPv4 sockets
    // would miss the client.
    const std::vector<Case> cases = {
        {"same user", false, ::geteuid()},
        {"same user over IPv6", true, ::geteuid()},
        {"another user", false, 65534},
        {"another user over IPv6", true, 65534},
    };
    for (const Case& c : cases) {
        if (c.uid != ::geteuid() && ::geteuid() != 0) continue;  // only root can be another user
        // The peer has to be another process, since a user id belongs to the whole process. The
        // child leaves through _exit so that the cleanup of the test program doesn't run a second
        // time.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The group goes first: once the user has been given up, the process may no longer
            // change its group. Exit codes 2 and 3 tell the parent whether the change of user or
            // the connection failed.
            if (c.uid != ::geteuid() && (::setgid(c.uid) != 0 || ::setuid(c.uid) != 0)) ::_exit(2);
            int s = -1;
            if (c.ipv6) {
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(static_cast<uint16_t>(listener.port()));
                ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
                s = ::socket(AF_INET6, SOCK_STREAM, 0);
                if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
            } else {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(listener.port()));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                s = ::socket(AF_INET, SOCK_STREAM, 0);
                if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
            }
            // Connected until the listener is done with it.
            char b;
            (void)!::write(s, "x", 1);
            (void)!::read(s, &b, 1);
            ::_exit(0);
        }
        const int fd = ::accept(listener.fd(), nullptr, nullptr);
        ASSERT_GE(fd, 0) << c.what;
        char b;
        // The byte shows that the child is connected. The child then blocks in its own read until
        // fd is closed below, so its socket still exists while its owner is looked up.
        ASSERT_EQ(::read(fd, &b, 1), 1) << c.what;
        // 12345 is none of the expected ids, so a call that succeeded without writing its result
        // would be noticed.
        uid_t uid = 12345;
        EXPECT_TRUE(platform::TcpPeerUid(fd, &uid)) << c.what;
        EXPECT_EQ(uid, c.uid) << c.what;
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    }
    // A socket that is not connected has no peer.
    uid_t uid = 12345;
    // A listening socket has no other end, so the lookup has to fail instead of naming the
    // listener's own user.
    EXPECT_FALSE(platform::TcpPeerUid(listener.fd(), &uid));
}

// Bytes this process has read through read() and its like so far.
long long ReadBytes() {
    // The file consists of lines with a name and a number, so pairs can be read in a loop. "rchar"
    // counts the bytes asked for through read calls, cached or not, which includes files in /proc.
    // The result is -1 when the line can't be found.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

TEST(PlatformPorts, PeerUidOfOneConnectionAmongManyReadsNoTable) {
    // Another user's process holds thousands of loopback connections of its own, as one could to slow
    // every request of the owner's: each is a line of the kernel's TCP table.
    const int pairs = 8000;
    // Carries one byte from the holder once all its connections stand, so the table is not
    // measured while it is still growing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        // Both ends of each pair are open in this one process, so 8000 pairs need 16000
        // descriptors, with 64 spare. The limit is raised before the user is changed, because
        // raising the hard limit takes root.
        struct rlimit lim = {2 * pairs + 64, 2 * pairs + 64};
        ::setrlimit(RLIMIT_NOFILE, &lim);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left at 0 so that the kernel picks a free one; getsockname then puts it into
        // the address that the connections use.
        if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4096) != 0) ::_exit(3);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        for (int i = 0; i < pairs; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM, 0);
            // One thread can do both ends because the kernel completes a connection to a listening
            // socket before accept is called. If a limit is hit the loop just ends, and the check
            // of the table's size shows whether enough were made.
            if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
            // The accepted descriptor is not kept anywhere: it stays open until the process is
            // killed, which is what holds the connection.
            if (::accept(l, nullptr, nullptr) < 0) break;
        }
        (void)!::write(ready[1], "r", 1);
        ::pause();  // held until the test ends it
        ::_exit(0);
    }
    ::close(ready[1]);
    char b;
    // The parent has closed its copy of the writing end, so a holder that exits early makes this
    // read return 0 instead of blocking for good.
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    std::ifstream table("/proc/net/tcp");
    const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    // Each pair takes two lines of about 150 bytes, so 8000 pairs come to some 2.4 million bytes.
    // This check makes the read limit below meaningful: with a short table, reading all of it
    // would pass as well.
    EXPECT_GT(text.size(), 1000000u) << "the table is not large";

    HeldPort listener;
    ASSERT_TRUE(listener.ok());
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int fd = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // The owner of our peer is found without reading the table: it reads no more than a few lines' worth.
    const long long before = ReadBytes();
    uid_t uid = 12345;
    EXPECT_TRUE(platform::TcpPeerUid(fd, &uid));
    // The difference also contains the counter's own small reads. 64 KiB leaves room for those,
    // yet is far below the million bytes that a pass over the table would cost.
    const long long read = ReadBytes() - before;
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_LT(read, 64 * 1024) << "bytes read to find one connection's owner";
    ::close(fd);
    ::close(c);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
}

TEST(PlatformFiles, FoldersBelowABaseAreNeverReachedThroughALink) {
    TempDir tmp("velto-chain");
    const std::string base = tmp.PathOf("shared");
    // This folder lies outside the base and the links inside the base lead to it. It has to stay
    // empty, which proves that nothing was made through a link.
    const std::string owners = tmp.PathOf("owners");
    fs::create_directories(base + "/real/deeper");
    fs::create_directories(owners);
    fs::create_symlink(owners, base + "/link");
    fs::create_symlink(owners, base + "/real/deeper/link");
    std::ofstream(base + "/file") << "x";
    // The base itself may be reached through a link: the person chose it.
    fs::create_symlink(base, tmp.PathOf("chosen"));
    struct Case {
        std::string what;
        std::string base;
        std::vector<std::string> names;
        int err;  // 0: opened
    };
    // The names are taken one step at a time from the base down. A link on any step gives ELOOP, a
    // file ENOTDIR, and ".." is refused as a name with EINVAL. The base is exempt: in the second
    // case it is itself a link and still opens.
    const std::vector<Case> cases = {
        {"folders that are", base, {"real", "deeper"}, 0},
        {"a base reached through a link", tmp.PathOf("chosen"), {"real"}, 0},
        {"missing ones are made", base, {"real", "new", "newer"}, 0},
        {"a link first", base, {"link"}, ELOOP},
        {"a link below", base, {"real", "deeper", "link", "x"}, ELOOP},
        {"a file", base, {"file"}, ENOTDIR},
        {"a way up", base, {"real", ".."}, EINVAL},
    };
    for (const Case& c : cases) {
        std::vector<std::string> made;
        // Cleared so that the error examined below was set by this call and is not left over from
        // an earlier one.
        errno = 0;
        const int fd = platform::OpenFolderBelow(c.base, c.names, true, &made);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << c.what << ": " << std::strerror(errno);
        } else {
            EXPECT_EQ(fd, -1) << c.what;
            EXPECT_EQ(errno, c.err) << c.what;
        }
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(fs::is_directory(base + "/real/new/newer"));
    // Folders made on the way grant nothing to the group or to others.
    EXPECT_EQ(fs::status(base + "/real/new").permissions() & 077, 0);
    // In the case with "x" below the link, a followed link would have left a new folder here.
    EXPECT_TRUE(fs::is_empty(owners));
    // Without create, a missing folder is not made.
    EXPECT_EQ(platform::OpenFolderBelow(base, {"absent"}, false, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(base + "/absent"));

    // Held to the folder its identity was taken of, reached through a link or not; once the base
    // is moved away and a link or another folder stands at its path, it is not opened (ESTALE).
    platform::FolderIdentity id;
    // The identity is taken through the link but used with the plain path as well. It stands for
    // the folder itself, not for the path that led to it.
    ASSERT_TRUE(platform::FolderIdentityOf(tmp.PathOf("chosen"), &id));
    for (const std::string& path : {base, tmp.PathOf("chosen")}) {
        const int fd = platform::OpenFolderBelow(path, {"real"}, false, nullptr, &id);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }
    // Renaming keeps the folder's identity and frees its path. The loop then puts first a link and
    // after it a new real folder at the old path; neither is the folder the identity was taken of.
    fs::rename(base, base + ".moved");
    for (const bool bLink : {true, false}) {
        if (bLink) {
            fs::create_symlink(base + ".moved", base + ".link");
            fs::create_symlink(owners, base);
        } else {
            fs::create_directories(base + "/real");
        }
        errno = 0;
        // An empty list of names asks for the base itself, and the identity is checked even then.
        EXPECT_EQ(platform::OpenFolderBelow(base, {}, false, nullptr, &id), -1) << bLink;
        EXPECT_EQ(errno, ESTALE) << bLink;
        // Only the link is removed, to make room for the real folder of the second pass.
        if (bLink) fs::remove(base);
    }
    // The link made in the first pass leads to the folder's new place. The path has never been
    // used before, yet the open succeeds because the identity matches.
    const int fd = platform::OpenFolderBelow(base + ".link", {"real"}, false, nullptr, &id);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    EXPECT_FALSE(platform::FolderIdentityOf(base + ".moved/file", &id));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(PlatformPorts, BindTestOwnerAndAdapters) {
    // Held on all addresses, so a test bind must fail both for all addresses and for the loopback
    // address alone.
    HeldPort held(htonl(INADDR_ANY));
    ASSERT_TRUE(held.ok());
    const int port = held.port();

    int err = 0;
    // The address is in network byte order, and 0 means all addresses.
    EXPECT_FALSE(platform::CanBindTcp(0, port, &err));
    EXPECT_EQ(err, EADDRINUSE);
    EXPECT_FALSE(platform::CanBindTcp(htonl(INADDR_LOOPBACK), port, &err));
    EXPECT_EQ(platform::TcpPortOwnerPid(port), ::getpid());
    held.Close();
    // The port is free at once because no connection was ever accepted on it. On success the error
    // is set back to 0, and a port without a listener has 0 as its owner.
    EXPECT_TRUE(platform::CanBindTcp(0, port, &err));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(platform::TcpPortOwnerPid(port), 0);

    std::vector<uint32_t> addresses;
    ASSERT_TRUE(platform::LocalIpv4Addresses(addresses));
    // The list is in network byte order too, so the loopback constant has to be converted before
    // the search. The wildcard 0 must not appear among real addresses.
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), htonl(INADDR_LOOPBACK)), addresses.end());
    EXPECT_EQ(std::find(addresses.begin(), addresses.end(), 0u), addresses.end());
    EXPECT_EQ(platform::AdapterName(static_cast<int>(::if_nametoindex("lo"))), "lo");
    // Interface indexes start at 1, so 0 names no adapter. An unknown index gives an empty name.
    EXPECT_EQ(platform::AdapterName(0), "");
    EXPECT_EQ(platform::AdapterName(100000), "");
}

// ---------------------------------------------------------------------------------------
// Prompts and shell stand-ins

class PromptTest : public ::testing::Test {
protected:
    // Queued answers and recorded questions belong to the whole process, so they are cleared
    // before and after each test to keep tests from answering each other's questions.
    void SetUp() override {
        platform::UserPrompt::Reset();
        m_env.Unset("DISPLAY");  // no desktop: nobody is asked
        m_env.Unset("WAYLAND_DISPLAY");
    }
    void TearDown() override { platform::UserPrompt::Reset(); }
    ScopedEnv m_env;
};

TEST_F(PromptTest, DefaultAnswersNeverOverwriteOrDelete) {
    // Without a person to ask, the answer is the one that changes least: Cancel where there is
    // such a button, else No or Abort. A box with OK alone can only say OK. Icon and topmost bits
    // are mixed in to show that they don't affect the choice.
    const std::vector<std::pair<unsigned, int>> cases = {
        {platform::MB_OK | platform::MB_ICONERROR, platform::IDOK},
        {platform::MB_OKCANCEL, platform::IDCANCEL},
        {platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION, platform::IDCANCEL},
        {platform::MB_YESNO | platform::MB_ICONWARNING | platform::MB_TOPMOST, platform::IDNO},
        {platform::MB_RETRYCANCEL, platform::IDCANCEL},
        {platform::MB_ABORTRETRYIGNORE, platform::IDABORT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::UserPrompt::DefaultAnswer(c.first), c.second) << c.first;
        EXPECT_EQ(platform::UserPrompt::Show("q", "t", c.first), c.second) << c.first;
    }
}

TEST_F(PromptTest, ScriptedAnswersAndRecordedQuestions) {
    LogCapture log;
    platform::UserPrompt::QueueAnswers({platform::IDYES, platform::IDNO});
    // The queue is used up first, in order, and only then does the standing answer apply. The
    // three questions below get Yes, No and Retry; the last comes from a box with just OK, so a
    // scripted answer isn't checked against the buttons.
    platform::UserPrompt::SetAnswer(platform::IDRETRY);
    EXPECT_EQ(platform::UserPrompt::Show("Replace a.txt?", "velto", platform::MB_YESNOCANCEL, {"替换", "跳过", "取消"}),
              platform::IDYES);
    EXPECT_EQ(platform::UserPrompt::Show("second", "c2", platform::MB_YESNO), platform::IDNO);
    EXPECT_EQ(platform::UserPrompt::Show("third", "c3", platform::MB_OK), platform::IDRETRY);

    const auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].text, "Replace a.txt?");
    EXPECT_EQ(asked[0].caption, "velto");
    EXPECT_EQ(asked[0].type, platform::MB_YESNOCANCEL);
    EXPECT_EQ(asked[0].buttons, std::vector<std::string>({"替换", "跳过", "取消"}));
    EXPECT_EQ(asked[0].answer, platform::IDYES);
    EXPECT_EQ(asked[2].answer, platform::IDRETRY);

    int warnings = 0;
    for (const auto& line : log.Entries()) {
        // The logged line ends with the number of the answer, and 6 is IDYES. The count has to be
        // exactly one, so a question logged twice fails as well.
        if (line.first == google::GLOG_WARNING && line.second == "Message box [velto] Replace a.txt? -> 6") {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1);

    platform::UserPrompt::Reset();
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
    // Reset removed the standing Retry along with the records, so the headless default is back.
    EXPECT_EQ(platform::UserPrompt::Show("again", "c", platform::MB_YESNO), platform::IDNO);
}

TEST_F(PromptTest, ConcurrentQuestionsAreAllRecorded) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) platform::UserPrompt::Show("q", "c", platform::MB_OK);
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads with 50 questions each make 200 records; a lost update between threads would leave
    // fewer.
    EXPECT_EQ(platform::UserPrompt::Asked().size(), 200u);
}

// In a graphical session the desktop's dialog program asks: zenity, else kdialog, each scripted here
// to note its arguments and answer as told.
TEST_F(PromptTest, ADesktopDialogProgramAsksAPerson) {
    TempDir dir("velto-dialog");
    const std::string bin = dir.PathOf("bin"), log = dir.PathOf("args.log"), answer = dir.PathOf("answer"),
                      hold = dir.PathOf("hold");
    boost::filesystem::create_directories(bin);
    auto script = [&](const std::string& name, const std::string& reply) {
        std::ofstream(bin + "/" + name) << "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> '" << log << "'\n"
                                        << "while [ -e '" << hold << "' ]; do sleep 0.02; done\n"
                                        << reply;
        ::chmod((bin + "/" + name).c_str(), 0755);
    };
    // Splits the log at the "--" lines into one argument list per call. The list begun after the
    // last "--" is dropped, so a call that is still being written isn't counted, and a missing log
    // means no calls.
    auto calls = [&] {
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                out.emplace_back();
            } else {
                out.back().push_back(line);
            }
        }
        out.pop_back();
        return out;
    };
    m_env.Set("PATH", testenv::PathWith(bin));
    m_env.Set("DISPLAY", ":velto-test");
    const std::string zenityReply =
        "a=$(cat '" + answer + "')\ncase \"$a\" in ok) exit 0 ;; extra:*) echo \"${a#extra:}\"; exit 1 ;; *) exit 1 ;; esac\n";
    // Here the exit code alone names the button: 0, 1 or 2 from first to last. For an OK and
    // Cancel box, which is asked as a yes or no question, 1 therefore means Cancel.
    const std::string kdialogReply = "exit $(cat '" + answer + "')\n";
    const std::vector<std::string> replaceSkip = {"替换", "跳过", "取消"};
    using platform::UserPrompt;
    // A case with an empty args list checks the answer only.
    struct Case {
        const char* program;
        unsigned type;
        std::vector<std::string> labels;
        const char* answer;
        int expected;
        std::vector<std::string> args;
    } cases[] = {
        {"zenity", platform::MB_OKCANCEL | platform::MB_ICONWARNING, {}, "ok", platform::IDOK,
         {"--question", "--no-markup", "--title=cap", "--text=<b>q</b>", "--ok-label=OK", "--cancel-label=Cancel"}},
        {"zenity", platform::MB_OKCANCEL, {}, "cancel", platform::IDCANCEL, {}},
        {"zenity", platform::MB_YESNOCANCEL, replaceSkip, "ok", platform::IDYES,
         {"--question", "--no-markup", "--title=cap", "--text=<b>q</b>", "--ok-label=替换", "--cancel-label=取消",
          "--extra-button=跳过"}},
        {"zenity", platform::MB_YESNOCANCEL, replaceSkip, "extra:跳过", platform::IDNO, {}},
        {"zenity", platform::MB_YESNOCANCEL, replaceSkip, "cancel", platform::IDCANCEL, {}},  // or closed
        {"zenity", platform::MB_YESNO, {}, "cancel", platform::IDNO, {}},
        {"zenity", platform::MB_OK | platform::MB_ICONERROR, {}, "cancel", platform::IDOK,
         {"--error", "--no-markup", "--title=cap", "--text=<b>q</b>"}},
        {"kdialog", platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION, {}, "1", platform::IDNO,
         {"--title", "cap", "--yesnocancel", "<b>q</b>", "--yes-label", "Yes", "--no-label", "No", "--cancel-label",
          "Cancel"}},
        {"kdialog", platform::MB_YESNOCANCEL, {}, "2", platform::IDCANCEL, {}},
        {"kdialog", platform::MB_OKCANCEL | platform::MB_ICONWARNING, {}, "0", platform::IDOK,
         {"--title", "cap", "--warningyesno", "<b>q</b>", "--yes-label", "OK", "--no-label", "Cancel"}},
        {"kdialog", platform::MB_OKCANCEL, {}, "1", platform::IDCANCEL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.answer);
        boost::filesystem::remove(bin + "/zenity");
        boost::filesystem::remove(bin + "/kdialog");
        // kdialog is there in every case, so the zenity cases also prove that zenity is preferred,
        // and the kdialog cases that it takes over once zenity is missing.
        script("kdialog", kdialogReply);
        if (std::string(c.program) == "zenity") script("zenity", zenityReply);
        std::ofstream(answer) << c.answer;
        // Removed for each case so that the single call counted below belongs to it.
        boost::filesystem::remove(log);
        EXPECT_EQ(UserPrompt::Show("<b>q</b>", "cap", c.type, c.labels), c.expected);
        ASSERT_EQ(calls().size(), 1u);
        if (!c.args.empty()) {
            EXPECT_EQ(calls()[0], c.args);
        }
        EXPECT_EQ(UserPrompt::Asked().back().answer, c.expected);
    }

    // A thread that must not wait: a question gets the headless answer unasked, a notice is shown
    // and left on the screen.
    script("zenity", zenityReply);
    boost::filesystem::remove(log);
    std::ofstream(hold) << "";
    {
        UserPrompt::NoWaitScope noWait;
        EXPECT_EQ(UserPrompt::Show("q", "cap", platform::MB_YESNOCANCEL), platform::IDCANCEL);
        EXPECT_EQ(UserPrompt::Show("n", "cap", platform::MB_OK), platform::IDOK);  // the dialog still holds
    }
    // Nobody waited for the notice, so its program may not have run yet when Show returns. It is
    // polled for up to 3000 * 10 ms = 30 seconds. That a single call is found, with the text "n",
    // shows that the question before it started no dialog.
    for (int i = 0; i < 3000 && calls().size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].back(), "--text=n");
    boost::filesystem::remove(hold);

    // A thread that waits can be let go of first.
    boost::filesystem::remove(log);
    int released = 0;
    {
        // The callback records the number of calls so far plus 1. The result is 1 if it ran before
        // the dialog, 2 if it ran after it, and 0 if it didn't run at all.
        UserPrompt::BeforeWaitScope before([&] { released = static_cast<int>(calls().size()) + 1; });
        std::ofstream(answer) << "ok";
        EXPECT_EQ(UserPrompt::Show("q", "cap", platform::MB_OKCANCEL), platform::IDOK);
    }
    EXPECT_EQ(released, 1);  // before the dialog was started and answered

    // No desktop: nobody is asked.
    boost::filesystem::remove(log);
    m_env.Unset("DISPLAY");
    EXPECT_EQ(UserPrompt::Show("q", "cap", platform::MB_OKCANCEL), platform::IDCANCEL);
    EXPECT_FALSE(boost::filesystem::exists(log));
}

TEST(PlatformShell, NotifierRecordsAndWindowListsAreScripted) {
    // The record is shared by the whole process, so what earlier tests left in it has to go before
    // events are counted.
    platform::ShellNotifier::Clear();
    platform::ShellNotifier::ChangeNotify(platform::SHCNE_UPDATEITEM,
                                          platform::SHCNF_PATHW | platform::SHCNF_FLUSHNOWAIT, "/mnt/Y/a.txt");
    platform::ShellNotifier::ShowInFileManager("/mnt/Y/b.txt");
    auto events = platform::ShellNotifier::Recorded();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, platform::SHCNE_UPDATEITEM);
    // The flags are stored combined: 0x0005 | 0x3000 = 0x3005.
    EXPECT_EQ(events[0].flags, 0x3005u);
    EXPECT_EQ(events[0].path, "/mnt/Y/a.txt");
    // A request to show a file goes into the same record as the change notices; event 0 tells it
    // apart.
    EXPECT_EQ(events[1].event, 0);
    EXPECT_EQ(events[1].path, "/mnt/Y/b.txt");
    platform::ShellNotifier::Clear();
    EXPECT_TRUE(platform::ShellNotifier::Recorded().empty());

    std::vector<std::string> folders = {"keep"};
    platform::FileManagerWindows::Reset();
    EXPECT_EQ(platform::FileManagerWindows::List(folders), 0);
    // With nothing scripted the count is 0 and the caller's list isn't cleared, so the return
    // value has to be looked at before the list.
    EXPECT_EQ(folders, std::vector<std::string>({"keep"}));

    platform::DesktopWindows::Reset();
    EXPECT_TRUE(platform::DesktopWindows::List().empty());
    // No window exists after a reset, so acting on any id fails with ENOENT.
    EXPECT_FALSE(platform::DesktopWindows::Act(1, "show"));
    EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------------------
// Service control

TEST(PlatformService, SystemctlShowParsing) {
    struct Case {
        std::string text;
        bool installed;
        bool running;
        std::string command;
    };
    // A service counts as installed unless its load state is "not-found" or the text is empty;
    // failed and masked ones are still there. The command line is the part after "argv[]=" up to
    // the next " ;", not the path in front of it.
    const std::vector<Case> cases = {
        {"LoadState=not-found\nActiveState=inactive\nExecStart=\n", false, false, ""},
        {"", false, false, ""},
        {"LoadState=loaded\nActiveState=active\n"
         "ExecStart={ path=/opt/v/veltoservice ; argv[]=/opt/v/veltoservice --start ; "
         "ignore_errors=no ; start_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n",
         true, true, "/opt/v/veltoservice --start"},
        {"LoadState=loaded\nActiveState=failed\nExecStart=\n", true, false, ""},
        {"LoadState=masked\nActiveState=inactive\n", true, false, ""},
    };
    for (const Case& c : cases) {
        platform::ServiceStatus status;
        EXPECT_EQ(platform::ParseSystemctlShow(c.text, &status), c.installed) << c.text;
        // The other fields are compared only for an installed service, as the result says nothing
        // about them otherwise.
        if (!c.installed) continue;
        EXPECT_EQ(status.running, c.running) << c.text;
        EXPECT_EQ(status.commandLine, c.command) << c.text;
    }
}

TEST(PlatformService, MissingAndMalformedServices) {
    for (const char* name : {"velto", "a-b_c.d@e:f", "veltoservice.service"}) {
        EXPECT_TRUE(platform::IsValidServiceName(name)) << name;
    }
    // The name ends up as an argument of systemctl, where a leading dash would be read as an
    // option. A slash, a blank, a semicolon and a leading dot are refused too.
    for (const char* name : {"", "-H", "--user", "../x", "a b", "a;b", ".hidden"}) {
        EXPECT_FALSE(platform::IsValidServiceName(name)) << name;
    }
    platform::ServiceStatus status;
    int err = 0;
    EXPECT_FALSE(platform::QueryService("velto-no-such-service-4711", &status, &err));
    EXPECT_EQ(err, ENOENT);
    // A malformed name gives EINVAL, which lets the caller tell it from the ENOENT of a service
    // that isn't there.
    EXPECT_FALSE(platform::QueryService("--host=x", &status, &err));
    EXPECT_EQ(err, EINVAL);
    EXPECT_FALSE(platform::StartService("velto-no-such-service-4711", &err));
    EXPECT_EQ(err, ENOENT);
    // The arguments are well formed, so ENOSYS says that creating services isn't offered on this
    // platform, not that this request was bad.
    EXPECT_FALSE(platform::CreateService("velto-no-such-service-4711", "/bin/true", true, &err));
    EXPECT_EQ(err, ENOSYS);
}

TEST(PlatformSingleInstance, SecondHolderRefusedUntilTheFirstEndsEvenAfterACrash) {
    TempDir tmp;
    ScopedEnv env;
    env.Set("XDG_RUNTIME_DIR", tmp.path().string());
    platform::SingleInstance first("veltoservice-test");
    ASSERT_TRUE(first.Acquire());
    EXPECT_EQ(first.LockPath(), tmp.PathOf("velto/veltoservice-test.lock"));
    platform::SingleInstance second("veltoservice-test");
    // Both objects live in one process and still exclude each other. The lock must therefore
    // belong to the open file: a lock owned by the process, as fcntl's record locks are, would be
    // granted here a second time.
    EXPECT_FALSE(second.Acquire());
    EXPECT_EQ(errno, EWOULDBLOCK);
    first.Release();
    EXPECT_TRUE(second.Acquire());
    second.Release();

    // A holder that dies without releasing frees the lock with its process.
    pid_t child = ::fork();
    if (child == 0) {
        platform::SingleInstance held("veltoservice-test");
        // Exit code 2 would mean that the lock wasn't free. The parent then fails at its check for
        // an end by signal, instead of passing with a lock that was never held.
        if (!held.Acquire()) ::_exit(2);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    // Waiting for the child first makes sure that its files are closed, and the lock gone with
    // them, before the lock is tried again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(first.Acquire());

    // The name becomes part of the lock file's path, so one that leads out of the folder is
    // refused before any file is made.
    platform::SingleInstance bad("../escape");
    EXPECT_FALSE(bad.Acquire());
    EXPECT_EQ(errno, EINVAL);
}

// In a child of its own (the watch changes the process's signal mask): the first stop signal runs
// the stop once, on the watch's thread, also when it reaches another thread; a second one is held.
TEST(PlatformStopSignals, TheFirstStopSignalRunsTheStopOnce) {
    for (int nSignal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(nSignal);
        // The child reports over this pipe: "R" once it is ready for the signal and "S" when its
        // stop begins.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const int out = fds[1];
            // The stop sleeps for 200 ms to give the second signal time to arrive while it is
            // running. Exit code 7 comes from here alone, so it proves that the process ended
            // through the stop.
            bool bOk = platform::WatchStopSignals([out] {
                ssize_t n = write(out, "S", 1);
                (void)n;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                _exit(7);
            });
            if (!bOk) _exit(1);
            // A thread started later inherits the blocked set.
            std::thread([out] {
                ssize_t n = write(out, "R", 1);
                (void)n;
                for (;;) pause();
            }).detach();
            for (;;) pause();
        }
        // With its own writing end closed, the parent sees the end of the pipe as soon as the
        // child is gone; the last read depends on that.
        close(fds[1]);
        char c = 0;
        ASSERT_EQ(read(fds[0], &c, 1), 1);
        EXPECT_EQ(c, 'R');
        kill(pid, nSignal);
        ASSERT_EQ(read(fds[0], &c, 1), 1);
        EXPECT_EQ(c, 'S');
        // If this signal took its default action, the child would end by signal and the exit check
        // below would fail. If it ran the stop again, a second "S" would be in the pipe.
        kill(pid, nSignal);  // while stopping: held, the stop goes on
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st;
        EXPECT_EQ(read(fds[0], &c, 1), 0);  // the stop ran once
        close(fds[0]);
    }
}
