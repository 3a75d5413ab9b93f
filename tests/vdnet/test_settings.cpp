// The two settings stores on real SQLite files: what reads back, what survives a reopen, how a
// failed write is reported, and a store used before it was opened.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "common/LogCapture.h"
#include "common/TempDir.h"
#include "vd/net/Setting.h"

namespace {

// Checks the global and user settings stores by writing through their interface and then looking
// at the result through a second connection, a reopened store or the raw SQLite file. Each test
// works on a database in its own temporary folder. A store must be opened before it keeps
// anything, and failures show up in the log and in empty reads, not as exceptions.
int RowCount(const std::string& path, const std::string& where = "1") {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("select count(*) from T_KeyValue where " + where).c_str(), -1, &st, nullptr);
    // A count is never negative, so -1 marks a query that failed, for instance because the table
    // is missing.
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

class SettingsTest : public ::testing::Test {
protected:
    TempDir m_tmp{"velto-settings"};
};

TEST_F(SettingsTest, ValuesReadBackAndOutliveTheConnection) {
    const std::string path = m_tmp.PathOf("GobalSetting.db");
    {
        // The inner scope destroys the store and so ends its use of the file before the row count
        // and the reopening.
        psdk::CGobalSetting setting;
        setting.Open(path);
        EXPECT_EQ(setting.GetValue<std::string>("G_ProductName"), "");  // never written
        setting.SetValue<std::string>("G_ProductName", "Velto Disk");
        setting.SetValue<std::string>("G_ProductName", "Velto 网盘");  // replaces
        setting.SetValue<std::string>("Login_InternalUrl", "");
        setting.SetValue<std::string>("CachePath_AAAA", "/cache/a.txt");
        setting.SetValue<std::string>("CachePath_BBBB", "/cache/b.txt");
        setting.SetValue("Count", 42);  // other types go as their text
        EXPECT_EQ(setting.GetValue<std::string>("Login_InternalUrl"), "");
        EXPECT_EQ(setting.GetValue<std::string>("g_productname"), "");  // exact keys
        EXPECT_EQ(setting.GetValue<std::string>(" G_ProductName"), "");
    }
    // The key was written twice, so a count of 1 shows that the second write replaced the row
    // instead of adding one.
    EXPECT_EQ(RowCount(path, "C_Key = 'G_ProductName'"), 1);

    psdk::CGobalSetting reopened;
    reopened.Open(path);
    EXPECT_EQ(reopened.GetValue<std::string>("G_ProductName"), "Velto 网盘");
    EXPECT_EQ(reopened.GetValue<std::string>("CachePath_AAAA"), "/cache/a.txt");
    EXPECT_EQ(reopened.GetValue<std::string>("CachePath_BBBB"), "/cache/b.txt");
    // The number was stored as the text 42, so the same row reads back as an int or as a string.
    EXPECT_EQ(reopened.GetValue<int>("Count"), 42);
    EXPECT_EQ(reopened.GetValue<std::string>("Count"), "42");
}

TEST_F(SettingsTest, AFailedWriteIsLoggedAndStoresNothing) {
    const std::string path = m_tmp.PathOf("UserSetting.db");
    {
        // Opened once just to create the table, which must exist before a trigger can be attached
        // to it.
        psdk::CUserSetting setting;
        setting.Open(path);
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The trigger refuses one key only, so the same connection can show a failing write and then a
    // working one.
    sqlite3_exec(db,
                 "create trigger refuse before insert on T_KeyValue when new.C_Key = 'locked' "
                 "begin select raise(abort, 'refused'); end",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);

    psdk::CUserSetting setting;
    setting.Open(path);
    LogCapture log;
    setting.SetValue<std::string>("locked", "x");
    // 19 is SQLITE_CONSTRAINT, which raise(abort) produces. The logged text is SQLite's general
    // one for that code, not the trigger's own word.
    EXPECT_TRUE(log.HasLine("DB API sqlite3_step(pStmt) result failed; Error code: 19 , Error Msg: constraint failed",
                            google::GLOG_ERROR));
    EXPECT_EQ(setting.GetValue<std::string>("locked"), "");
    // The failed insert must not leave the store unusable for the next write.
    setting.SetValue<std::string>("free", "y");
    EXPECT_EQ(setting.GetValue<std::string>("free"), "y");
}

TEST_F(SettingsTest, AStoreNeverOpenedReadsEmptyAndKeepsNothing) {
    psdk::CGobalSetting setting;
    LogCapture log;
    setting.SetValue<std::string>("G_ProductName", "x");
    EXPECT_EQ(setting.GetValue<std::string>("G_ProductName"), "");
    EXPECT_TRUE(log.Has("before the settings were opened", google::GLOG_ERROR));
}

TEST(SettingsInstance, OneObjectPerKindForTheProcess) {
    EXPECT_EQ(psdk::CGobalSetting::Instance(), psdk::CGobalSetting::Instance());
    EXPECT_EQ(psdk::CUserSetting::Instance(), psdk::CUserSetting::Instance());
    // The two pointers have different class types, so they are compared as plain addresses.
    EXPECT_NE(static_cast<void*>(psdk::CGobalSetting::Instance()), static_cast<void*>(psdk::CUserSetting::Instance()));
}

}  // namespace
