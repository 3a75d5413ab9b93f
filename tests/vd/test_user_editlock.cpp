// The user store and the edit-lock store on real database files.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "common/LogCapture.h"
#include "common/TempDir.h"
#include "vd/db/EditLock.h"
#include "vd/db/User.h"

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;

// Saves id 1001 twice to show that the second Save overwrites the record: account, name and role
// all come back from the later call, the role as 5 instead of 1.
TEST(UserStore, SaveReplacesAndGetFindsByBoundId) {
    TempDir dir("velto-user");
    CUser users;
    users.Init(dir.path().string());
    EXPECT_TRUE(fs::exists(dir.PathOf("user.db")));
    EXPECT_EQ(users.GetVersion(), 0);
    users.Save({{"1001", "alice", "Alice", 1}, {"1002", "bob", "Bob", 2}});
    users.Save({{"1001", "alice2", "Alice B", 5}});

    UserInfo u;
    ASSERT_TRUE(users.Get("1001", u));
    EXPECT_EQ(u.strAccount, "alice2");
    EXPECT_EQ(u.strName, "Alice B");
    EXPECT_EQ(u.userRole, 5);

    // Ids that are SQL in disguise find nothing and leave the record as it was.
    const char* tricks[] = {"C_Id", "\" or 1=1 or \"", "1001\" or \"1", "", "9999"};
    for (const char* id : tricks) {
        SCOPED_TRACE(id);
        UserInfo v;
        // A marker value: if a failed Get wrote to its output, the name would no longer read
        // "untouched".
        v.strName = "untouched";
        EXPECT_FALSE(users.Get(id, v));
        EXPECT_EQ(v.strName, "untouched");
    }
}

// The inner scope destroys the first store before a second one opens the same folder, so the 42
// read back must come from the file and not from memory.
TEST(UserStore, VersionAndClosedStore) {
    TempDir dir("velto-user");
    {
        CUser users;
        users.Init(dir.path().string());
        users.SetExtraInfoInt("T_User_MTime", 42);
    }
    CUser users;
    users.Init(dir.path().string());
    EXPECT_EQ(users.GetVersion(), 42);

    // This store never had Init called. Reading from it simply reports false, while writing to it
    // ends the process, which is why Save needs a death test. Each death test runs its statement
    // in a child process and matches the error output against a regular expression, hence the
    // escaped parentheses below.
    CUser closed;
    UserInfo u;
    EXPECT_FALSE(closed.Get("1001", u));
    EXPECT_DEATH(closed.Save({{"1", "a", "A", 0}}), "'m_dbSql' Must be non NULL");
    EXPECT_DEATH(CUser().Init(dir.PathOf("missing")), "Check failed: boost::filesystem::exists\\(strDbPath\\)");
}

TEST(UserStore, JsonForm) {
    UserInfo u{"1001", "alice", "Alice", 3};
    // The exact text can be compared because nlohmann::json keeps object keys sorted by name and
    // dump() without an indent adds no spaces.
    EXPECT_EQ(u.ToJson().dump(), R"({"Account":"alice","Id":"1001","Name":"Alice","Role":3})");
    UserInfo v;
    v.FromJson(json::parse(R"({"Id":"7","Account":"x","Name":"X","Role":2})"));
    EXPECT_EQ(v.strId, "7");
    EXPECT_EQ(v.userRole, 2);
    // One defect per record: a numeric Id, a Role given as text, and a missing Name.
    const char* bad[] = {R"({"Id":7,"Account":"x","Name":"X","Role":2})",
                         R"({"Id":"7","Account":"x","Name":"X","Role":"2"})", R"({"Id":"7","Account":"x","Role":2})"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        UserInfo w;
        EXPECT_THROW(w.FromJson(json::parse(b)), json::exception);
    }
}

TEST(EditLockStore, AddReplaceDeleteClear) {
    TempDir dir("velto-lock");
    CEditLock locks;
    locks.Init(dir.path().string());
    std::vector<EditLockInfo> all;
    locks.GetAll(all);
    EXPECT_TRUE(all.empty());

    // The file id is the key, not the store id. The second Add takes over AAAA, moving it from
    // store 12 to 13, and the third adds BBBB under store 12, so three calls leave two records.
    locks.Add("12", "AAAA", "\\My Space\\s\\a.docx");
    locks.Add("13", "AAAA", "\\My Space\\t\\报告.docx");
    locks.Add("12", "BBBB", "\\My Space\\s\\b.xlsx");
    locks.GetAll(all);
    // Sorting by file id makes the index checks independent of the order in which GetAll returns
    // records.
    std::sort(all.begin(), all.end(),
              [](const EditLockInfo& a, const EditLockInfo& b) { return a.strOrgFileId < b.strOrgFileId; });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].strOrgFileId, "AAAA");
    EXPECT_EQ(all[0].strStoreId, "13");
    EXPECT_EQ(all[0].strPath, "\\My Space\\t\\报告.docx");

    // Capture starts after the Adds, so the zero count covers just the Delete of an unknown id,
    // which must pass without a log line.
    LogCapture log;
    locks.Delete("NOPE");
    EXPECT_EQ(log.CountAtLeast(google::GLOG_INFO), 0);
    locks.Delete("AAAA");
    all.clear();
    locks.GetAll(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].strOrgFileId, "BBBB");

    // Clear drops the records but keeps the database file on disk.
    locks.Clear();
    all.clear();
    locks.GetAll(all);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(fs::exists(dir.PathOf("editlockinfo.db")));

    CEditLock closed;
    EXPECT_DEATH(closed.Add("1", "2", "3"), "'m_dbSql' Must be non NULL");
    EXPECT_EQ(CEditLock::Instance(), CEditLock::Instance());
}

}  // namespace
