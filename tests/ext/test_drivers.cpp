// The command-line drivers: each loads its built module and calls it as a file manager would.
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <boost/filesystem.hpp>

#include "common/Wait.h"
#include "ext/ExtFixture.h"
#include "platform/Process.h"

namespace {

std::string Driver(const std::string& name) { return std::string(VELTO_EXT_DIR) + "/" + name + "-cli"; }

class DriverTest : public exttest::ExtTest {
protected:
    // Runs a driver to its end; its standard output.
    std::string Run(const std::vector<std::string>& argv, int* exitCode = nullptr) {
        std::string out;
        int code = -1;
        EXPECT_TRUE(platform::RunAndCapture(argv, &out, &code));
        if (exitCode != nullptr) *exitCode = code;
        return out;
    }
    // What the service was asked, without the drivers' look at whether it answers.
    std::vector<nlohmann::json> Calls() {
        std::vector<nlohmann::json> out;
        for (const auto& r : service.Requests())
            if (r["MethodName"] != "IsVdPath") out.push_back(r);
        return out;
    }
    // Runs a driver to its end with the environment changed as given (an empty value unsets);
    // its standard error (the output and the exit code through the pointers).
    std::string RunForErrors(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             std::string* output = nullptr, int* exitCode = nullptr) {
        const std::string errFile = PathOf("driver.err");
        std::vector<std::string> line = {"/usr/bin/env"};
        for (const auto& [name, value] : env) {
            if (value.empty()) {
                line.push_back("-u");
                line.push_back(name);
            }
        }
        for (const auto& [name, value] : env) {
            if (!value.empty()) line.push_back(name + "=" + value);
        }
        line.insert(line.end(), {"/bin/sh", "-c", "exec \"$@\" 2> \"$0\"", errFile});
        line.insert(line.end(), argv.begin(), argv.end());
        std::string out;
        int code = -1;
        EXPECT_TRUE(platform::RunAndCapture(line, &out, &code));
        if (output != nullptr) *output = out;
        if (exitCode != nullptr) *exitCode = code;
        std::ifstream in(errFile);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A process named veltoservice (a sleeping stand-in) started in this environment, as `uid`.
class StandInService {
public:
    explicit StandInService(uid_t uid) {
        char dir[] = "/tmp/velto-standin-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        m_dir = dir;
        ::chmod(dir, 0755);  // another uid runs it from here
        const std::string exe = m_dir + "/veltoservice";
        boost::filesystem::copy_file("/bin/sleep", exe);
        ::chmod(exe.c_str(), 0755);
        m_pid = ::fork();
        if (m_pid == 0) {
            if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(3);
            ::execl(exe.c_str(), "veltoservice", "600", static_cast<char*>(nullptr));
            ::_exit(4);
        }
    }
    ~StandInService() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
        boost::system::error_code ec;
        if (!m_dir.empty()) boost::filesystem::remove_all(m_dir, ec);
    }
    bool Running() const {
        return m_pid > 0 && testwait::WaitFor([&] { return platform::ProcessName(m_pid) == "veltoservice"; });
    }
    pid_t Id() const { return m_pid; }

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// No service answers: each driver says so and fails, and answers nothing for the service.
TEST_F(DriverTest, ADriverThatReachesNoServiceSaysSoAndFails) {
    const std::string drive = UseDriveY();
    const std::string a = drive + "/mySpace/a.txt";
    const std::string pipe = PathOf("run") + "/velto/veltoservice-rpc";
    struct Case {
        std::vector<std::string> argv;
        const char* program;
    };
    const std::vector<Case> cases = {{{Driver("overlaybadges"), "status", a}, "overlaybadges-cli"},
                                     {{Driver("menuverbs"), "menu", a}, "menuverbs-cli"},
                                     {{Driver("moveguard"), "delete", a}, "moveguard-cli"},
                                     {{Driver("moveguard"), "copy", PathOf("home/b"), a}, "moveguard-cli"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[1]);
        std::string out;
        int code = 0;
        const std::string err = RunForErrors(c.argv, {}, &out, &code);
        EXPECT_EQ(code, 1) << err;
        EXPECT_EQ(out, "") << err;
        const std::string prefix = std::string(c.program) + ": ";
        EXPECT_TRUE(Holds(err, prefix + "no service answers in this environment: " + pipe +
                                   " does not exist (XDG_RUNTIME_DIR=" + PathOf("run") + ")\n"))
            << err;
        EXPECT_TRUE(Holds(err, prefix + "no service answers; nothing was asked\n")) << err;
    }
}

// Started without the service's values, a driver takes them from the one running service of its
// user whose drive holds the path; a service of another user is neither named nor used.
TEST_F(DriverTest, ADriverUsesOnlyItsOwnUsersServiceThatHoldsThePath) {
    const std::string drive = UseDriveY();
    ASSERT_TRUE(service.StartRpc());
    boost::filesystem::create_directories(PathOf("elsewhere"));
    const std::map<std::string, std::string> elsewhere = {{"XDG_RUNTIME_DIR", PathOf("elsewhere")},
                                                          {"XDG_CONFIG_HOME", PathOf("elsewhere")}};
    const std::vector<std::string> copy = {Driver("moveguard"), "copy", PathOf("home/b"), drive + "/mySpace/b"};
    {
        StandInService other(65534);
        ASSERT_TRUE(other.Running());
        std::string out;
        int code = 0;
        const std::string err = RunForErrors(copy, elsewhere, &out, &code);
        EXPECT_EQ(code, 1) << err;
        EXPECT_EQ(out, "") << err;
        EXPECT_FALSE(Holds(err, std::to_string(other.Id()))) << err;
        EXPECT_TRUE(service.Requests().empty());
    }

    StandInService mine(::getuid());
    ASSERT_TRUE(mine.Running());
    // Its drive does not hold the path: named, with its values, and not used.
    std::string out;
    int code = 0;
    std::string err = RunForErrors({Driver("moveguard"), "delete", PathOf("home/b")}, elsewhere, &out, &code);
    EXPECT_EQ(code, 1) << err;
    EXPECT_TRUE(Holds(err, "moveguard-cli: veltoservice " + std::to_string(mine.Id()) +
                               " runs with XDG_CONFIG_HOME=" + PathOf("config") + " XDG_RUNTIME_DIR=" + PathOf("run") +
                               " VELTO_DRIVE_ROOT=" + PathOf("drives") + "; run the driver with the same values\n"))
        << err;
    EXPECT_TRUE(Calls().empty());
    // Its drive holds the path: that service is asked.
    err = RunForErrors(copy, elsewhere, &out, &code);
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(out, "no\n") << err;
    EXPECT_TRUE(Holds(err, "moveguard-cli: the drive of veltoservice " + std::to_string(mine.Id()) +
                               " holds the path: that service is asked\n"))
        << err;
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0]["Param"]["destPath"], drive + "/mySpace/b");

    // With the service's own values: only what is still missing is told.
    err = RunForErrors({Driver("overlaybadges"), "status", drive + "/mySpace/a.txt", PathOf("home/b")}, {});
    EXPECT_FALSE(Holds(err, "no service answers")) << err;
    EXPECT_FALSE(Holds(err, "no drive is known")) << err;
    EXPECT_TRUE(Holds(err, "overlaybadges-cli: the drive " + drive + " is not mounted (VELTO_DRIVE_ROOT=" +
                               PathOf("drives") + ")\n"))
        << err;
    EXPECT_TRUE(Holds(err, "overlaybadges-cli: " + PathOf("home/b") + " is not on the drive " + drive + "\n")) << err;
    EXPECT_FALSE(Holds(err, "mySpace/a.txt is not on the drive")) << err;
    // A copy with one end on the drive is not told off; one with neither is.
    err = RunForErrors({Driver("moveguard"), "copy", PathOf("home/b"), drive + "/mySpace/b"}, {});
    EXPECT_FALSE(Holds(err, "is not on the drive")) << err;
    err = RunForErrors({Driver("moveguard"), "copy", PathOf("home/b"), PathOf("home/c")}, {});
    EXPECT_TRUE(Holds(err, PathOf("home/c") + " is not on the drive")) << err;
}

TEST_F(DriverTest, ACopyOrMoveIntoAnExistingFolderNamesTheNewFolderInIt) {
    const std::string drive = UseDriveY();
    ASSERT_TRUE(service.StartRpc());
    boost::filesystem::create_directories(PathOf("home/docs"));
    boost::filesystem::create_directories(PathOf("home/target"));
    // As a file manager hands it over: the new folder's own path.
    EXPECT_EQ(Run({Driver("moveguard"), "copy", PathOf("home/docs"), drive + "/mySpace/docs"}), "no\n");
    // An existing folder as the destination: into it, as cp takes it.
    EXPECT_EQ(Run({Driver("moveguard"), "copy", drive + "/mySpace/docs", PathOf("home/target")}), "no\n");
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[0]["Param"]["destPath"], drive + "/mySpace/docs");
    EXPECT_EQ(Calls()[1]["Param"]["srcPath"], drive + "/mySpace/docs");
    EXPECT_EQ(Calls()[1]["Param"]["destPath"], PathOf("home/target/docs"));
    // Moves and renames stay the file manager's own: yes, and the service is not asked.
    EXPECT_EQ(Run({Driver("moveguard"), "move", drive + "/mySpace/docs", PathOf("home/target")}), "yes\n");
    EXPECT_EQ(Run({Driver("moveguard"), "rename", drive + "/mySpace/docs", drive + "/mySpace/d2"}), "yes\n");
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(DriverTest, CopyHookAnswersFromTheService) {
    const std::string drive = UseDriveY();
    ASSERT_TRUE(service.StartRpc());
    EXPECT_EQ(Run({Driver("moveguard"), "copy", PathOf("home/docs"), drive + "/mySpace/docs"}), "no\n");
    EXPECT_EQ(Run({Driver("moveguard"), "delete", PathOf("home/docs")}), "yes\n");
    EXPECT_EQ(Run({Driver("moveguard"), "move", drive + "/mySpace/docs", PathOf("home/docs")}), "yes\n");
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0]["Param"]["method"], "copy");
    int code = 0;
    Run({Driver("moveguard"), "copy", "/only-one"}, &code);
    EXPECT_EQ(code, 2);
}

TEST_F(DriverTest, MenuAndOverlaysOfASelection) {
    const std::string drive = UseDriveY();
    service.nodes[drive + "/mySpace/a.txt"] = {"id-a", "s", 6, 1};
    ASSERT_TRUE(service.StartRpc());
    ASSERT_TRUE(service.StartStatusPipes());
    const std::string menu = Run({Driver("menuverbs"), "menu", drive + "/mySpace/a.txt", PathOf("home/b")});
    EXPECT_NE(menu.find("item 0: command 1006 \"上传到Velto\""), std::string::npos) << menu;
    EXPECT_NE(menu.find("QueryContextMenu 0x00000015"), std::string::npos) << menu;
    EXPECT_NE(Run({Driver("menuverbs"), "invoke", "6", drive + "/mySpace/a.txt"}).find("InvokeCommand 0x00000000"),
              std::string::npos);
    EXPECT_EQ(Calls().back()["MethodName"], "uploadfile");
    EXPECT_EQ(Run({Driver("overlaybadges"), "status", drive + "/mySpace/a.txt", PathOf("home/b")}),
              drive + "/mySpace/a.txt: error lock\n" + PathOf("home/b") + ":\n");
}

TEST_F(DriverTest, PathsAreTakenFromTheCurrentFolder) {
    const std::string drive = UseDriveY();
    service.nodes[drive + "/mySpace/a.txt"] = {"id-a", "s", 6, 1};
    ASSERT_TRUE(service.StartRpc());
    ASSERT_TRUE(service.StartStatusPipes());
    boost::filesystem::create_directories(drive + "/mySpace/sub");
    boost::filesystem::create_directories(PathOf("home/docs"));
    // Each driver started in a folder of the drive, with paths as a person types them there.
    const auto runIn = [&](const std::string& folder, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder});
        return Run(argv);
    };
    EXPECT_EQ(runIn(drive + "/mySpace", {Driver("overlaybadges"), "status", "a.txt", "sub/../a.txt/", "sub"}),
              "a.txt: error lock\nsub/../a.txt/: error lock\nsub:\n");
    const std::string menu = runIn(drive + "/mySpace/sub", {Driver("menuverbs"), "menu", "../a.txt"});
    EXPECT_NE(menu.find("item 0: command 1006 \"上传到Velto\""), std::string::npos) << menu;
    EXPECT_EQ(runIn(PathOf("home"), {Driver("moveguard"), "copy", "docs", drive + "/mySpace/sub"}), "no\n");
    EXPECT_EQ(runIn(drive + "/mySpace", {Driver("moveguard"), "copy", PathOf("home/docs"), "."}), "no\n");
    std::vector<nlohmann::json> copies;
    for (const auto& r : Calls())
        if (r["MethodName"] == "moveguard") copies.push_back(r["Param"]);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0]["srcPath"], PathOf("home/docs"));
    EXPECT_EQ(copies[0]["destPath"], drive + "/mySpace/sub/docs");
    EXPECT_EQ(copies[1]["destPath"], drive + "/mySpace/docs");
}

// A driver whose current folder is gone (removed here; a drive that ended is the same): a relative
// path can't be found from it, which it says, failing as it does without a service and asking
// nothing; an absolute path is taken as it is.
TEST_F(DriverTest, ADriverInARemovedFolderSaysSoForARelativePath) {
    const std::string drive = UseDriveY();
    service.nodes[drive + "/mySpace/a.txt"] = {"id-a", "s", 6, 1};
    ASSERT_TRUE(service.StartRpc());
    ASSERT_TRUE(service.StartStatusPipes());
    const std::string errFile = PathOf("driver.err");
    // Runs the driver in a folder removed before it starts; its output, standard error and status.
    const auto runInRemoved = [&](std::vector<std::string> argv, std::string* err, int* code) {
        argv.insert(argv.begin(), {"/bin/sh", "-c",
                                   "d=$1; e=$2; shift 2; mkdir \"$d\" && cd \"$d\" && rmdir \"$d\" && exec \"$@\" 2> \"$e\"",
                                   "sh", PathOf("gone"), errFile});
        const std::string out = Run(argv, code);
        std::ifstream in(errFile);
        *err = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return out;
    };
    struct Case {
        std::vector<std::string> argv;
        const char* program;
    };
    const std::vector<Case> cases = {{{Driver("overlaybadges"), "status", "a.txt"}, "overlaybadges-cli"},
                                     {{Driver("menuverbs"), "menu", "a.txt"}, "menuverbs-cli"},
                                     {{Driver("moveguard"), "copy", drive + "/mySpace/b", "a.txt"}, "moveguard-cli"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::string err;
        int code = 0;
        EXPECT_EQ(runInRemoved(c.argv, &err, &code), "") << err;
        EXPECT_EQ(code, 1) << err;
        EXPECT_EQ(err, std::string(c.program) +
                           ": the current folder can't be read (No such file or directory): a.txt can't be found "
                           "from it\n");
    }
    EXPECT_TRUE(Calls().empty());
    std::string err;
    int code = 0;
    EXPECT_EQ(runInRemoved({Driver("overlaybadges"), "status", drive + "/mySpace/a.txt"}, &err, &code),
              drive + "/mySpace/a.txt: error lock\n")
        << err;
    EXPECT_EQ(code, 0) << err;
}

// "invoke" runs the commands of one file (offsets 1 to 5) for exactly one path, and every command
// for at least one: any other selection is refused with the usage, and nothing is asked.
TEST_F(DriverTest, InvokeRefusesASelectionItsCommandDoesNotTake) {
    const std::string drive = UseDriveY();
    service.nodes[drive + "/mySpace/a.txt"] = {"id-a", "s", 6, 1};
    service.nodes[drive + "/mySpace/b.txt"] = {"id-b", "s", 6, 1};
    ASSERT_TRUE(service.StartRpc());
    const std::string a = drive + "/mySpace/a.txt";
    const std::string b = drive + "/mySpace/b.txt";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"invoke", "4", a, b}, {"invoke", "1", a, b}, {"invoke", "4"}, {"invoke", "6"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> argv = {Driver("menuverbs")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int code = 0;
        const std::string err = RunForErrors(argv, {}, &out, &code);
        EXPECT_EQ(code, 2) << err;
        EXPECT_EQ(out, "") << err;
        EXPECT_TRUE(Holds(err, "usage: menuverbs-cli")) << err;
    }
    EXPECT_TRUE(service.Requests().empty());
    // The upload takes them both.
    int code = 0;
    EXPECT_NE(Run({Driver("menuverbs"), "invoke", "6", a, b}, &code).find("InvokeCommand 0x00000000"), std::string::npos);
    EXPECT_EQ(code, 0);
}

TEST_F(DriverTest, RegistrationThroughTheDrivers) {
    EXPECT_EQ(Run({Driver("menuverbs"), "install", "user"}), "0x00000000\n");
    EXPECT_EQ(Run({Driver("overlaybadges"), "register"}), "0x00000000\n");
    platform::RegistryFile reg;
    ASSERT_TRUE(reg.Open());
    std::string module;
    EXPECT_TRUE(reg.GetValue(platform::RegistryRoot::CurrentUser,
                             "Software\\Classes\\CLSID\\{F116497B-7CC7-4DAA-9BF1-F570332B805A}\\InprocServer32", "",
                             &module));
    EXPECT_EQ(module, std::string(VELTO_EXT_DIR) + "/libmenuverbs.so");
    EXPECT_TRUE(reg.KeyExists(platform::RegistryRoot::ClassesRoot, "CLSID\\{6958D7ED-FAD2-4DE8-A0E8-48406AB1730E}"));
    reg.Close();
    EXPECT_EQ(Run({Driver("menuverbs"), "uninstall", "user"}), "0x00000000\n");
    ASSERT_TRUE(reg.Open());
    EXPECT_FALSE(reg.KeyExists(platform::RegistryRoot::CurrentUser,
                               "Software\\Classes\\CLSID\\{F116497B-7CC7-4DAA-9BF1-F570332B805A}"));
}

TEST_F(DriverTest, InAFileManagerTheOverlayModuleServesTheRefreshMailslot) {
    const std::string slot = platform::LocalEndpointPath("veltorefreshfileexplorer");
    const std::string log = PathOf("listen.log");
    auto listen = [&]() {
        // The driver's messages go to a file; the shell only passes the two names on.
        return platform::SpawnProcess(
            {"/bin/sh", "-c", "exec \"$0\" listen > \"$1.out\" 2> \"$1\"", Driver("overlaybadges"), log});
    };
    auto waitFor = [](const std::function<bool()>& done) { return testwait::WaitFor(done); };
    struct stat st;

    // Not a file manager: no listener, no mailslot.
    platform::ProcessHandle plain = listen();
    ASSERT_TRUE(plain);
    ASSERT_TRUE(waitFor([&] {
        std::ifstream in(log + ".out");
        std::string line;
        return std::getline(in, line) && line == "listening";
    }));
    EXPECT_NE(::lstat(slot.c_str(), &st), 0);
    ::kill(plain->Id(), SIGTERM);
    plain->Wait();

    m_env.Set("VELTO_FILE_MANAGERS", "overlaybadges-cli");
    platform::ProcessHandle fm = listen();
    ASSERT_TRUE(fm);
    ASSERT_TRUE(waitFor([&] { return ::lstat(slot.c_str(), &st) == 0; }));
    const std::string message("Y\0:\0\\\0", 6);
    ASSERT_EQ(platform::SendLocalDatagram("veltorefreshfileexplorer", message), 0);
    EXPECT_TRUE(waitFor([&] {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("Shell change 0x2000 " + platform::DriveFolder("Y")) != std::string::npos;
    }));
    ::kill(fm->Id(), SIGTERM);
    fm->Wait();
}

}  // namespace
