// The user-data upgrade of start-up: a configuration whose fourth version number is 0 loses its data
// folder, and the upgrade log tells what happened.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "ServiceFixture.h"
#include "service/UserDataUpgrade.h"
#include "vd/db/veltoconf.h"

using namespace svctest;

namespace {

// Runs CUserDataUpgrade against an isolated home with a configuration and a small data folder,
// then compares the disk and the collected text. SetUp points the process-wide CServiceConfig at
// that folder, and SetVersion chooses between keeping and removing it before Run is called. The
// last test needs none of this and calls UpgradeUserData directly.
const char* const kStart = "User data upgrade start!\n";
const char* const kFinish = "User data upgrade finished!\n";

class UserDataUpgradeTest : public ::testing::Test {
protected:
    // The configuration is copied before Load reads it, and UserDataPath is set after Load so that
    // it replaces the loaded value.
    void SetUp() override {
        // service.log is a folder here, despite its name; the upgrade log goes into it.
        fs::create_directories(m_home.ConfigFolder() + "/service.log");
        m_data = m_home.PathOf("data/veltodata");
        fs::create_directories(m_data + "/db/users/alice1234");
        std::ofstream(m_data + "/db/users/alice1234/UserSetting.db") << "x";
        fs::copy_file(fs::path(VELTO_SERVICE_BIN).parent_path() / "veltoservice.conf", m_home.ConfigPath());
        ASSERT_TRUE(CServiceConfig::Instance()->Load(m_home.ConfigPath()));
        ServiceSettings s = CServiceConfig::Instance()->GetSettings();
        s.UserDataPath = m_data;
        CServiceConfig::Instance()->SetSettings(s);
    }
    // Index 3 is the fourth number. Changing a copy of the current settings keeps the UserDataPath
    // that SetUp stored.
    void SetVersion(int fourth) {
        ServiceSettings s = CServiceConfig::Instance()->GetSettings();
        s.Version[3] = fourth;
        CServiceConfig::Instance()->SetSettings(s);
    }

    IsolatedHome m_home;
    std::string m_data;
};

}  // namespace

// SetVersion is not called, so this relies on the copied veltoservice.conf having a fourth number
// other than 0.
TEST_F(UserDataUpgradeTest, CurrentVersionKeepsTheDataAndWritesNoLog) {
    CUserDataUpgrade upgrade;
    EXPECT_TRUE(upgrade.Run(m_home.ConfigPath()));
    EXPECT_TRUE(fs::exists(m_data + "/db/users/alice1234/UserSetting.db"));
    EXPECT_FALSE(fs::exists(CUserDataUpgrade::GetLogPath()));
    EXPECT_EQ(upgrade.GetLogText(), std::string(kStart) + kFinish);
}

TEST_F(UserDataUpgradeTest, VersionZeroRemovesTheDataFolderAndReplacesTheLog) {
    const std::string log = CUserDataUpgrade::GetLogPath();
    EXPECT_EQ(log, m_home.ConfigFolder() + "/service.log/upgrade.5_4_4.log");
    std::ofstream(log) << "left by an earlier run\n";
    SetVersion(0);
    CUserDataUpgrade upgrade;
    EXPECT_TRUE(upgrade.Run(m_home.ConfigPath()));
    EXPECT_FALSE(fs::exists(m_data));
    // Comparing the whole file shows that the earlier line was replaced, not appended to.
    EXPECT_EQ(ReadFile(log), std::string(kStart) + kFinish);
}

// A missing folder counts as no failure: nothing stands between the start and finish lines.
TEST_F(UserDataUpgradeTest, VersionZeroWithoutDataFolderStillLogs) {
    fs::remove_all(m_data);
    SetVersion(0);
    CUserDataUpgrade upgrade;
    EXPECT_TRUE(upgrade.Run(m_home.ConfigPath()));
    EXPECT_EQ(ReadFile(CUserDataUpgrade::GetLogPath()), std::string(kStart) + kFinish);
}

TEST(UserDataUpgrade, FailedRemovalIsCollectedWithoutLineEnd) {
    // Files of /proc can't be removed, not even by root.
    CUserDataUpgrade upgrade;
    // The result is true although the removal failed; the failure shows only in the text.
    EXPECT_TRUE(upgrade.UpgradeUserData("/proc/self/comm", 0));
    const std::string text = upgrade.GetLogText();
    ASSERT_EQ(text.rfind("Remove /proc/self/comm failed, ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Longer than the prefix alone, so a reason must follow the comma.
    EXPECT_GT(text.size(), std::string("Remove /proc/self/comm failed, ").size());

    // With a version other than 0 the call returns false and adds no text.
    EXPECT_FALSE(upgrade.UpgradeUserData("/proc/self/comm", 1));
    EXPECT_EQ(upgrade.GetLogText(), text);
}
