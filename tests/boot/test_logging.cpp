// The launcher's log folder and its purge, the version of program files, and its texts.
#include <ctime>

#include <boost/filesystem.hpp>

#include "BootFixture.h"
#include "crossbase/adapter/tools_win.h"
#include "crossbase/common/common.h"
#include "crossbase/common/glogex.h"
#include "crossbase/common/langcfg.h"
#include "platform/Process.h"
#include "platform/SystemName.h"

using namespace boottest;
namespace fs = boost::filesystem;

namespace {

// Checks the launcher's log purge and logging start, the version read from a program file, and the
// lookup of interface texts. Each test prepares or names its input, much of it in the temporary
// folder m_tmp, calls the boot function and compares the result. Several failures are not visible
// in a return value, so the captured log m_log is checked beside it. Age backdates files and
// folders, which lets the purge be tested without waiting.
class LoggingTest : public BootTest {
protected:
    void Age(const std::string& path, int days) {
        // Sets the modification time back by whole days of 86400 seconds: 8 days make 691200
        // seconds.
        fs::last_write_time(path, std::time(nullptr) - static_cast<std::time_t>(days) * 86400);
    }
};

TEST_F(LoggingTest, EntriesOlderThanAWeekArePurged) {
    const std::string dir = m_tmp.PathOf("log");
    // Ages of 6 and 8 days lie on either side of the week. An old empty folder goes, while an old
    // folder with something in it stays.
    const struct {
        const char* name;
        bool folder;
        bool filled;
        int days;
        bool kept;
    } cases[] = {
        {"old.log", false, false, 8, false},  {"recent.log", false, false, 6, true},
        {"empty-old", true, false, 8, false}, {"filled-old", true, true, 8, true},
        {"new.log", false, false, 0, true},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.name;
        if (c.folder) {
            fs::create_directories(path);
            if (c.filled) WriteFile(path + "/inside.log", "x");
        } else {
            WriteFile(path, "x");
        }
        // Comes after the content is written, because creating inside.log renews the folder's own
        // modification time and would make "filled-old" look new.
        Age(path, c.days);
    }
    boot::PurgeOldFiles(dir);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir + "/" + c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(dir + "/filled-old/inside.log"));  // no recursion

    // A missing folder is no exception, just a line in the log.
    boot::PurgeOldFiles(m_tmp.PathOf("missing"));
    EXPECT_TRUE(m_log.HasLine(m_tmp.PathOf("missing") + " not exist!", google::GLOG_ERROR));
}

TEST_F(LoggingTest, LoggingCreatesItsFolderAndStartsWithTheSystemInformation) {
    const std::string dir = m_tmp.PathOf("server/log/boot");
    boot::InitLogging(dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(m_log.Has("not exist!"));  // the purge runs after the folder exists
    // glog counts this limit in megabytes.
    EXPECT_EQ(FLAGS_max_log_size, 600u);
    EXPECT_EQ(FLAGS_log_dir, dir);
    EXPECT_TRUE(FLAGS_log_prefix);
    const auto lines = m_log.Lines(google::GLOG_ERROR);
    // Stops the test here when lines are missing, since the checks below index the first three.
    ASSERT_GE(lines.size(), 3u);
    // this test program carries no version
    EXPECT_EQ(lines[0].rfind("System information:\n  Version: 0.0.0.0\n  Platform: " + platform::SystemName() +
                             "  Release Time ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(platform::SystemName().rfind("Linux ", 0), 0u) << platform::SystemName();
    // The time itself varies, so only the first digit of its year is checked.
    EXPECT_NE(lines[0].find("  Release Time 2"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("  Memory total: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("  available: "), std::string::npos);
    EXPECT_EQ(lines[2], "");  // the blank line; log sinks get it without its line break
    boot::CloseLogging();
    EXPECT_TRUE(m_log.HasLine("Close glog", google::GLOG_ERROR));
}

TEST_F(LoggingTest, VersionsComeFromTheProgramFile) {
    const std::string plain = m_tmp.PathOf("plain");
    const std::string versioned = m_tmp.PathOf("versioned");
    // A copy of an ordinary system program serves as the file without a version.
    fs::copy_file("/bin/true", plain);
    // major.minor and build.revision as two little-endian words: 2.300.1.500
    const std::string payload("\x2C\x01\x02\x00\xF4\x01\x01\x00", 8);
    // Read as little-endian, the first word is 0x0002012C, with 2 in the high half and 0x012C =
    // 300 in the low half; the second is 0x000101F4, giving 1 and 500. The length 8 is passed
    // explicitly because the zero bytes would otherwise cut the string short.
    WriteFile(m_tmp.PathOf("version.bin"), payload);
    std::string output;
    int code = -1;
    // objcopy writes the bytes as a section of a new file and leaves `plain` without one, so the
    // two programs differ in just that.
    ASSERT_TRUE(platform::RunAndCapture(
        {"objcopy", "--add-section", ".velto_version=" + m_tmp.PathOf("version.bin"), plain, versioned}, &output,
        &code));
    ASSERT_EQ(code, 0) << output;
    const struct {
        std::string path;
        std::string version;
    } cases[] = {
        {versioned, "2.300.1.500"},           {plain, "0.0.0.0"},
        {m_tmp.PathOf("missing"), "0.0.0.0"}, {m_tmp.PathOf("version.bin"), "0.0.0.0"},  // not a program
        {BOOT_PROGRAM, BOOT_VERSION},
    };
    // Every case without a readable version gives four zeros, whether the file is missing, is no
    // program or lacks the section.
    for (const auto& c : cases) {
        const boot::ModuleVersion v = boot::GetFileVersion(c.path);
        EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
                      std::to_string(v.revision),
                  c.version)
            << c.path;
    }
}

TEST_F(LoggingTest, WithoutALanguageFileEveryTextIsEmptyAndLogged) {
    boot::CLangCfg lang;
    // A missing file still counts as loaded; the log and the empty texts are the only signs of it.
    EXPECT_TRUE(lang.LoadLanguageFile(m_tmp.PathOf("missing.xml")));
    EXPECT_TRUE(m_log.HasLine(m_tmp.PathOf("missing.xml") + " not exist", google::GLOG_ERROR));
    EXPECT_EQ(lang.GetText("MainTitle"), "");
    EXPECT_EQ(lang.GetTextW("MainTitle_1"), L"");
    EXPECT_TRUE(m_log.HasLine("Language.xml Key MainTitle not exist", google::GLOG_ERROR));
    EXPECT_TRUE(m_log.HasLine("Language.xml Key MainTitle_1 not exist", google::GLOG_ERROR));
    // The font name does not depend on the file, so it is there even when nothing was loaded.
    EXPECT_EQ(lang.GetText("Font_Default"), "微软雅黑");
}

TEST_F(LoggingTest, TheFontIsFixedAndABrokenFileEndsTheLauncher) {
    WriteFile(m_tmp.PathOf("lang.xml"),
              "<RootNode><Item Key=\"Font_Default\" Value=\"Arial\"/><Item Key=\"MainTitle\" Value=\"T\"/></RootNode>");
    boot::CLangCfg lang;
    EXPECT_TRUE(lang.LoadLanguageFile(m_tmp.PathOf("lang.xml")));
    EXPECT_EQ(lang.GetText("MainTitle"), "T");
    // The file asks for Arial, but the fixed name wins, in the wide lookup too.
    EXPECT_EQ(lang.GetTextW("Font_Default"), L"微软雅黑");

    // The XML breaks off inside an attribute. Unlike a missing file, one that can't be parsed
    // makes the load return false.
    WriteFile(m_tmp.PathOf("broken.xml"), "<RootNode><Item Key=");
    boot::CLangCfg broken;
    EXPECT_FALSE(broken.LoadLanguageFile(m_tmp.PathOf("broken.xml")));
    EXPECT_GE(m_log.CountAtLeast(google::GLOG_ERROR), 1);
}

TEST_F(LoggingTest, TheInstalledLanguageFileHoldsEveryTextTheLauncherShows) {
    boot::CLangCfg lang;
    // Takes no path: this is the installed file, not one written by the test.
    ASSERT_TRUE(lang.LoadLanguage());
    for (const char* key :
         {"MainTitle", "MainTitle_1", "L_CDiskNoAvilable", "PortOccupyWnd_Caption", "PortOccupyWnd_Text1",
          "PortOccupyWnd_Text2", "PortOccupyWnd_Text3", "PortOccupyWnd_Other"}) {
        EXPECT_FALSE(lang.GetText(key).empty()) << key;
    }
    // The phrase is part of both the line for a missing file and the line for a missing key, so
    // one check covers both.
    EXPECT_FALSE(m_log.Has("not exist"));
    // the tray's tip field holds 127 characters
    EXPECT_LE(lang.GetTextW("MainTitle_1").size(), 127u);
}

}  // namespace
