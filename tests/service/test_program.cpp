// The veltoservice program: its command line, the set-up information of a setup package, one
// instance per user, a configuration it can't read, a port it can't have, and the exit route.

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "common/LocalPorts.h"
#include "common/ScopedEnv.h"

using namespace svctest;

namespace {

class ProgramTest : public ::testing::Test {
protected:
    IsolatedHome m_home;
    ServiceProgram m_program{m_home};
};

// A setup package: some bytes of the installer, then the 10240-byte record (length, text).
std::string WritePackage(const IsolatedHome& home, uint32_t length, const std::string& text, size_t before = 5000) {
    std::string record(10240, '\0');
    for (int i = 0; i < 4; ++i) record[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    record.replace(4, std::min(text.size(), record.size() - 4), text.substr(0, record.size() - 4));
    const std::string path = home.PathOf("velto setup.exe");
    std::ofstream(path, std::ios::binary) << std::string(before, 'M') << record;
    return path;
}

}  // namespace

TEST_F(ProgramTest, HelpAndParseErrorsEndBeforeTheService) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"--help"}, "Allowed options:\n  --readsetupinfo arg"},
        {{"--he"}, "--resyncfilelist arg  Resync file list"},
        {{"--help", "--readsetupinfo", "x"}, "  --help                see help"},
        {{"--readsetupinfo"}, "Undefined option in input parameter, "},
        {{"--readsetupinfo", "a", "--readsetupinfo", "b"}, "Undefined option in input parameter, "},
    };
    for (const Case& c : cases) {
        ServiceProgram program(m_home, "help");
        EXPECT_EQ(program.Run(c.args), 0) << c.args[0];
        const std::string out = program.Stdout();
        // Every run first names the configuration, which is in place from then on.
        EXPECT_EQ(out.rfind(m_home.ConfigPath() + "\n", 0), 0u) << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        EXPECT_EQ(out.find("Init lang"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(program.PathOf("error.log")));
    }
    EXPECT_EQ(ReadFile(m_home.ConfigPath()), ReadFile(ServiceProgram(m_home, "help").PathOf("veltoservice.conf")));
}

TEST_F(ProgramTest, ALocaleThatIsNotGeneratedFallsBackToUtf8) {
    for (const char* variable : {"LANG", "LC_CTYPE", "LC_ALL"}) {
        ScopedEnv env;
        env.Unset("LC_ALL");
        env.Unset("LC_CTYPE");
        env.Set(variable, "zz_ZZ.UTF-8");
        ServiceProgram program(m_home, std::string("locale-") + variable);
        // The service starts and serves its local API (StartService throws when it does not).
        EXPECT_GT(program.StartService(), 0) << variable;
    }
}

TEST_F(ProgramTest, SetupInformationOfAPackage) {
    std::string text36(10236, ' ');
    text36.replace(0, 14, R"({"k":"v-full"})");
    struct Case {
        std::string name;
        uint32_t length;
        std::string text;
        size_t before;
        std::string setupConf;   // expected setup.conf, empty: the earlier one stays
        std::string errorRegex;  // expected error.log, empty: none written
    };
    const std::vector<Case> cases = {
        {"plain", 27, R"({"server":"http://a","n":1})", 5000, "{\n    \"n\": 1,\n    \"server\": \"http://a\"\n}\n",
         ""},
        {"whole record", 10236, text36, 0, "{\n    \"k\": \"v-full\"\n}\n", ""},
        {"length past the text", 10237, text36, 0, "", ".* read setup info error code [0-9]+ setup info size 10237\n"},
        {"length of the record", 10240, text36, 0, "", ".* read setup info error code [0-9]+ setup info size 10240\n"},
        {"not JSON", 5, "{oops", 0, "", "[^\n]*parse[^\n]*\npath is .*velto setup.exe\n"},
        {"comment", 16, "/* c */ {\"a\":1}", 0, "", "[^\n]*parse[^\n]*\npath is .*velto setup.exe\n"},
    };
    for (const Case& c : cases) {
        const std::string package = WritePackage(m_home, c.length, c.text, c.before);
        ServiceProgram run(m_home, "setup");
        std::ofstream(run.PathOf("setup.conf")) << "left from before";
        fs::remove(run.PathOf("error.log"));
        EXPECT_EQ(run.Run({"--readsetupinfo", package}), 0) << c.name;
        if (!c.setupConf.empty()) {
            EXPECT_EQ(ReadFile(run.PathOf("setup.conf")), c.setupConf) << c.name;
            EXPECT_NE(run.Stdout().find("Read json info from " + package + "\n"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(ReadFile(run.PathOf("setup.conf")), "left from before") << c.name;
        }
        if (!c.errorRegex.empty()) {
            EXPECT_TRUE(std::regex_match(ReadFile(run.PathOf("error.log")), std::regex(c.errorRegex)))
                << c.name << ": " << ReadFile(run.PathOf("error.log"));
        } else {
            EXPECT_FALSE(fs::exists(run.PathOf("error.log"))) << c.name;
        }
    }
}

TEST_F(ProgramTest, SetupInformationFailuresOfThePackageItself) {
    // No package at all, and a package shorter than the record.
    const std::string missing = m_home.PathOf("nothing.exe");
    EXPECT_EQ(m_program.Run({"--readsetupinfo", missing}), 0);
    EXPECT_EQ(ReadFile(m_program.PathOf("error.log")), missing + " not exist!\n");
    EXPECT_FALSE(fs::exists(m_program.PathOf("setup.conf")));

    const std::string shortPackage = m_home.PathOf("short.exe");
    std::ofstream(shortPackage) << "tiny";
    ServiceProgram again(m_home, "again");
    EXPECT_EQ(again.Run({"--readsetupinfo=" + shortPackage}), 0);
    EXPECT_TRUE(std::regex_match(ReadFile(again.PathOf("error.log")),
                                 std::regex(".*short.exe read setup info error code [0-9]+ setup info size 0\n")))
        << ReadFile(again.PathOf("error.log"));
}

TEST_F(ProgramTest, OptionsOfOtherProgramsAreIgnoredAndOneInstanceRuns) {
    m_program.StartService({"--foo", "1", "--config", "/elsewhere/veltoservice.conf", "--resyncfilelist", "x"});
    EXPECT_NE(m_program.Stdout().find("Init lang\nload velto service conf file " + m_home.ConfigPath() + "\n"),
              std::string::npos)
        << m_program.Stdout();

    // A second copy ends at once, before the language or the configuration.
    ServiceProgram second(m_home);
    EXPECT_EQ(second.Run({}), 0);
    EXPECT_EQ(second.Stdout(), m_home.ConfigPath() + "\n");
    EXPECT_EQ(Http("GET", m_program.Url("/who")).Json()["code"], "OK");
}

// A configuration the service cannot read goes aside, kept for the user to mend, under a ".bad" name
// not taken yet; the service says so in its log and to the user, and starts from the default.
TEST_F(ProgramTest, AConfigurationThatCannotBeReadIsMovedAsideAndTheDefaultUsed) {
    fs::create_directories(m_home.ConfigFolder());
    const json defaults = json::parse(ReadFile(m_program.PathOf("veltoservice.conf")));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json at all", m_home.ConfigPath() + ".bad"},
        {R"({"ShareMountName": "Y:\\", "MinLogLevel": 0})", m_home.ConfigPath() + ".bad.2"},
    };
    for (const auto& [text, aside] : cases) {
        SCOPED_TRACE(text);
        std::ofstream(m_home.ConfigPath()) << text;
        fs::remove_all(m_home.ConfigFolder() + "/service.log");
        ServiceProgram program(m_home);
        program.StartService();
        EXPECT_EQ(Http("GET", program.Url("/who")).Json()["code"], "OK");
        EXPECT_EQ(ReadFile(aside), text);
        json conf = json::parse(ReadFile(m_home.ConfigPath()), nullptr, false);
        ASSERT_TRUE(conf.is_object()) << ReadFile(m_home.ConfigPath());
        conf["UserDataPath"] = "";
        EXPECT_EQ(conf, defaults);
        const std::string said = "Load " + m_home.ConfigPath() + " error , ";
        const std::string moved = "moved to " + aside + " and the default configuration is used";
        EXPECT_NE(program.Stdout().find(moved), std::string::npos) << program.Stdout();
        const std::string errors = ServiceLog(m_home, "ERROR");
        EXPECT_NE(errors.find(said), std::string::npos) << errors;
        EXPECT_NE(errors.find(moved), std::string::npos) << errors;
        // The notice to the user (a message box where there is a desktop).
        const std::string warnings = ServiceLog(m_home, "WARNING");
        EXPECT_NE(warnings.find("Message box ["), std::string::npos) << warnings;
        EXPECT_NE(warnings.find(moved), std::string::npos) << warnings;
        program.Kill();
    }
    EXPECT_EQ(ReadFile(m_home.ConfigPath() + ".bad"), cases[0].first);
}

// The configuration folder on another file system than the program (a tmpfs): the first start
// copies the default configuration there and runs; an empty file an interrupted copy left behind
// counts as no configuration.
TEST_F(ProgramTest, TheDefaultConfigurationIsCopiedOntoAnotherFileSystem) {
    const std::string folder = m_home.PathOf("config");
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder};
    const std::string defaults = ReadFile(m_program.PathOf("veltoservice.conf"));
    for (const bool bEmptyLeft : {false, true}) {
        SCOPED_TRACE(bEmptyLeft ? "an empty file left" : "no file");
        if (bEmptyLeft) {
            fs::create_directories(m_home.ConfigFolder());
            std::ofstream(m_home.ConfigPath()).close();
        } else {
            fs::remove_all(m_home.ConfigFolder());
        }
        ServiceProgram program(m_home);
        program.StartService();
        EXPECT_EQ(Http("GET", program.Url("/who")).Json()["code"], "OK");
        // The default's settings, with the data folder the start chose.
        json conf = json::parse(ReadFile(m_home.ConfigPath()), nullptr, false);
        ASSERT_TRUE(conf.is_object()) << ReadFile(m_home.ConfigPath());
        EXPECT_NE(conf["UserDataPath"], "");
        conf["UserDataPath"] = "";
        EXPECT_EQ(conf, json::parse(defaults));
        program.Kill();
    }
}

TEST_F(ProgramTest, FailureOutsideTheStepsGoesToTheFailureLog) {
    // No configuration anywhere: the default one can't be copied.
    fs::remove(m_program.PathOf("veltoservice.conf"));
    EXPECT_EQ(m_program.Run({}), 0);
    const std::string text = ReadFile(m_program.PathOf("error.log"));
    EXPECT_NE(text.find("veltoservice.conf"), std::string::npos) << text;
    EXPECT_EQ(m_program.Stdout(), m_home.ConfigPath() + "\n");
    EXPECT_FALSE(fs::exists(m_home.ConfigPath()));
}

TEST_F(ProgramTest, PortThatCannotBeHadEndsTheProgram) {
    HeldPort held;
    ASSERT_TRUE(held.ok());
    m_home.Env().Set("VELTO_SERVICE_PORT", std::to_string(held.port()));
    EXPECT_EQ(m_program.Run({}), 0);
    held.Close();
    EXPECT_NE(ServiceLog(m_home, "ERROR").find("error code 98"), std::string::npos);
    // The single-instance lock went with the process.
    m_home.Env().Set("VELTO_SERVICE_PORT", "0");
    ServiceProgram next(m_home);
    next.StartService();
}

TEST_F(ProgramTest, ExitRouteStopsTheModulesAndEndsTheProcess) {
    m_program.StartService();
    HttpReply r = Http("POST", m_program.Url("/exit"));
    EXPECT_FALSE(r.answered);  // no reply: the connection closes with the process
    EXPECT_EQ(m_program.Wait(), 0);

    const std::string log = ServiceLog(m_home);
    size_t at = 0;
    for (const char* line :
         {"exit VDiskManager module!", "exit upload module!", "exit s3 module!", "exit dataCenter module!"}) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    // The data folder was set up at start.
    const std::string data = m_home.PathOf("data/veltodata/db");
    EXPECT_TRUE(fs::exists(data + "/editlockinfo.db"));
    EXPECT_TRUE(fs::is_directory(data + "/poss"));

    ServiceProgram next(m_home);
    next.StartService();
}
