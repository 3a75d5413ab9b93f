// The permission cache: filled from the peer, read back from auth.db, kept on a bad reply.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/filesystem.hpp>

#include "common/PeerFixture.h"
#include "common/TempDir.h"
#include "psdk/sdk/Auth.h"

using namespace psdk;
using peertest::PeerTest;
using json = nlohmann::json;
namespace fs = boost::filesystem;

namespace {

// Equality takes in all three columns, so comparing two vectors of rows checks ids, path ids,
// values and order at once.
struct Row {
    std::string id;
    int64_t pathId, value;
    bool operator==(const Row& o) const { return id == o.id && pathId == o.pathId && value == o.value; }
};

// The rows of T_Auth as a separate connection sees them, and the stored version.
std::vector<Row> ReadTable(const std::string& db, std::string* version = nullptr) {
    // Opened read-only and without the create flag, so looking at the database can neither make
    // the file nor change it.
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    // Sorting by id makes the result independent of the order in which rows were written, so the
    // tests can compare with a literal list.
    sqlite3_prepare_v2(h, "select C_FileId, N_PathId, N_AuthValue from T_Auth order by C_FileId", -1, &st, nullptr);
    // The text pointer from SQLite lasts only until the next step or finalize; building the Row
    // copies it into a std::string in time.
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1),
                        sqlite3_column_int64(st, 2)});
    sqlite3_finalize(st);
    // The handle st is used again here, which is possible because the first statement is already
    // finalized. The string is emptied first, so a missing ExtraInfo row reads as "" and not as
    // the caller's old value.
    if (version) {
        *version = "";
        sqlite3_prepare_v2(h, "select Value from ExtraInfo where Key='AuthTable_MTime'", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) *version = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    // Both statements have to be finalized before this, since sqlite3_close refuses to close a
    // connection with open statements.
    sqlite3_close(h);
    return rows;
}

}  // namespace

class AuthTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        LoginSdk();
    }
    // The version given here is the peer's own. SyncUserPermission gets its version separately,
    // and the tests pass the same number to both.
    void Grants(const json& grants, int version) { peer().SetPermissions("alice", grants, version); }
    size_t PermissionRequests() { return peer().Requests(".*/UserPermission").size(); }

    // The order of these members matters: dir is initialized from m_tmp and db from dir, so m_tmp
    // has to be declared first.
    TempDir m_tmp{"velto-auth"};
    const std::string dir = m_tmp.path().string();
    const std::string db = dir + "/auth.db";
};

// All requested bits must be present: 0x102 holds 0x100 and 0x2, so 0x2 passes, while 0x6 fails
// because 0x4 is missing. Asking for 0 is granted by any value, even 0. The bit at 1 << 40 would
// be lost if the check were cut to 32 bits.
TEST(AuthBitsTest, HasPermission) {
    EXPECT_TRUE(CAuth::HasPermission(0x102, 0x2));
    EXPECT_FALSE(CAuth::HasPermission(0x102, 0x6));
    EXPECT_TRUE(CAuth::HasPermission(0, 0));
    EXPECT_TRUE(CAuth::HasPermission(0x7fffffffffffffffLL, 0));
    EXPECT_TRUE(CAuth::HasPermission(int64_t(1) << 40 | 1, int64_t(1) << 40));
}

// The inner scope destroys the first CAuth before the file is read from outside and opened by a
// second object, which stands in for a restart.
TEST_F(AuthTest, FilledReadBackAndAnsweredFromMemory) {
    {
        CAuth auth;
        auth.Init(dir);
        EXPECT_EQ(auth.GetVersion(), 0);
        EXPECT_TRUE(auth.GetAll().empty());

        // The cached version asks nothing.
        EXPECT_EQ(auth.SyncUserPermission(0).m_strCode, "OK");
        EXPECT_EQ(PermissionRequests(), 0u);

        // The value of "big" lies above 32 bits, so it has to survive the JSON, the table column
        // and the map at full width.
        Grants({{{"id", "a"}, {"pathId", 11}, {"value", 0x2}},
                {{"id", "b"}, {"pathId", 12}, {"value", 0x100}},
                {{"id", "big"}, {"pathId", 13}, {"value", int64_t(1) << 40}}},
               5);
        EXPECT_EQ(auth.SyncUserPermission(5).m_strCode, "OK");
        EXPECT_EQ(PermissionRequests(), 1u);
        EXPECT_EQ(auth.GetVersion(), 5);
        // The grants of the listed ids come back as one mask: 0x2 and 0x100 give 0x102. Ids
        // without a grant add nothing, so {"x", "y"} and an empty list both give 0.
        EXPECT_EQ(auth.GetAuthValue({"a", "b"}), 0x102);
        EXPECT_EQ(auth.GetAuthValue({"big"}), int64_t(1) << 40);
        EXPECT_EQ(auth.GetAuthValue({"x", "y"}), 0);
        EXPECT_EQ(auth.GetAuthValue({}), 0);
        EXPECT_EQ(auth.GetAll().size(), 3u);

        // The count is not reset in between, so staying at 1 shows that a repeated sync with
        // version 5 sent nothing.
        EXPECT_EQ(auth.SyncUserPermission(5).m_strCode, "OK");
        EXPECT_EQ(PermissionRequests(), 1u);
    }
    std::string version;
    EXPECT_EQ(ReadTable(db, &version),
              (std::vector<Row>{{"a", 11, 0x2}, {"b", 12, 0x100}, {"big", 13, int64_t(1) << 40}}));
    EXPECT_EQ(version, "5");

    // A new process reads the cache back without asking the server.
    CAuth again;
    again.Init(dir);
    EXPECT_EQ(again.GetVersion(), 5);
    EXPECT_EQ(again.GetAuthValue({"a", "b"}), 0x102);
    EXPECT_EQ(again.GetAll().at("a").nPathId, 11);
}

TEST_F(AuthTest, SameSetKeepsTableOtherSetReplacesIt) {
    CAuth auth;
    auth.Init(dir);
    Grants({{{"id", "a"}, {"pathId", 1}, {"value", 2}}, {{"id", "b"}, {"pathId", 2}, {"value", 4}}}, 1);
    ASSERT_EQ(auth.SyncUserPermission(1).m_strCode, "OK");

    // Same grants in another order, one path id changed: the set counts as the same.
    Grants({{{"id", "b"}, {"pathId", 2}, {"value", 4}}, {{"id", "a"}, {"pathId", 99}, {"value", 2}}}, 2);
    ASSERT_EQ(auth.SyncUserPermission(2).m_strCode, "OK");
    std::string version;
    // Path id 99 must not appear: the rows keep 1 for "a" while the stored version still moves to
    // 2. The comparison of sets therefore goes by id and value, and a changed path id alone does
    // not rewrite the table.
    EXPECT_EQ(ReadTable(db, &version), (std::vector<Row>{{"a", 1, 2}, {"b", 2, 4}}));
    EXPECT_EQ(version, "2");
    EXPECT_EQ(auth.GetAll().at("a").nPathId, 1);

    // One value changed, one grant gone, one new: the whole new set.
    Grants({{{"id", "a"}, {"pathId", 1}, {"value", 3}}, {{"id", "c"}, {"pathId", 3}, {"value", 8}}}, 3);
    ASSERT_EQ(auth.SyncUserPermission(3).m_strCode, "OK");
    EXPECT_EQ(ReadTable(db), (std::vector<Row>{{"a", 1, 3}, {"c", 3, 8}}));
    // A grant that is gone reads like one that never was, as 0. The remaining two combine to 3 | 8
    // = 11.
    EXPECT_EQ(auth.GetAuthValue({"b"}), 0);
    EXPECT_EQ(auth.GetAuthValue({"a", "c"}), 11);

    // An empty array empties table and map.
    Grants(json::array(), 4);
    ASSERT_EQ(auth.SyncUserPermission(4).m_strCode, "OK");
    EXPECT_TRUE(ReadTable(db).empty());
    EXPECT_TRUE(auth.GetAll().empty());
}

TEST_F(AuthTest, BadRepliesKeepTheCache) {
    CAuth auth;
    auth.Init(dir);
    Grants({{{"id", "a"}, {"pathId", 1}, {"value", 2}}}, 1);
    ASSERT_EQ(auth.SyncUserPermission(1).m_strCode, "OK");
    const std::vector<Row> kept = {{"a", 1, 2}};

    // The kind and extra fields describe the reply the peer is told to give; code is what
    // SyncUserPermission must return for it.
    struct Case {
        std::string name, kind;
        json extra;
        std::string code;
    };
    // A reply with status 200 but the wrong shape gives InvalidJson, down to a single bad element.
    // For error statuses the code comes from the JSON body if there is one (PermissionDenied);
    // without it 503 gives ServiceUnavailable and 500 gives Unknown.
    const std::vector<Case> cases = {
        {"broken json", "broken_json", {{"status", 200}}, "InvalidJson"},
        {"empty json body", "empty_json", {{"status", 200}}, "InvalidJson"},
        {"data null", "json", {{"status", 200}, {"code", "OK"}}, "InvalidJson"},
        {"data not an array", "json", {{"status", 200}, {"code", "OK"}, {"data", {{"id", "a"}}}}, "InvalidJson"},
        {"element without value",
         "json",
         {{"status", 200}, {"code", "OK"}, {"data", {{{"id", "z"}, {"pathId", 1}}}}},
         "InvalidJson"},
        {"value as text",
         "json",
         {{"status", 200}, {"code", "OK"}, {"data", {{{"id", "z"}, {"pathId", 1}, {"value", "8"}}}}},
         "InvalidJson"},
        {"element not an object", "json", {{"status", 200}, {"code", "OK"}, {"data", {1, 2}}}, "InvalidJson"},
        {"html 503", "html", {{"status", 503}}, "ServiceUnavailable"},
        {"plain text 500", "text", {{"status", 500}}, "Unknown"},
        {"json error", "json", {{"status", 403}, {"code", "PermissionDenied"}}, "PermissionDenied"},
    };
    // The version must differ from the cached 1, or no request would go out and the bad reply
    // would never be met. The ten cases use 2 to 11, which leaves 12 for the good reply after the
    // loop.
    int version = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().ClearFailures();
        peer().Fail(".*/UserPermission", c.kind, c.extra);
        EXPECT_EQ(auth.SyncUserPermission(version).m_strCode, c.code);
        std::string stored;
        // File and memory are both checked after each bad reply: the rows and stored version in
        // auth.db, then the version and value the object answers with. They must not drift apart.
        EXPECT_EQ(ReadTable(db, &stored), kept);
        EXPECT_EQ(stored, "1");
        EXPECT_EQ(auth.GetVersion(), 1);
        EXPECT_EQ(auth.GetAuthValue({"a"}), 2);
        ++version;
    }

    // The version was not taken, so the next call with it asks again and succeeds.
    peer().ClearFailures();
    // Forgets the requests of the failed rounds, so the count of 1 below belongs to this sync
    // alone.
    peer().ClearRequests();
    Grants({{{"id", "a"}, {"pathId", 1}, {"value", 6}}}, version);
    EXPECT_EQ(auth.SyncUserPermission(version).m_strCode, "OK");
    EXPECT_EQ(PermissionRequests(), 1u);
    EXPECT_EQ(auth.GetAuthValue({"a"}), 6);
}

TEST_F(AuthTest, SecondInitDropsThePreviousUsersGrants) {
    CAuth auth;
    auth.Init(dir);
    Grants({{{"id", "a"}, {"pathId", 1}, {"value", 2}}}, 1);
    ASSERT_EQ(auth.SyncUserPermission(1).m_strCode, "OK");

    const std::string other = dir + "/other";
    fs::create_directories(other);
    // The same object is pointed at another folder. Version and map must start from that folder's
    // empty state, and auth.db must exist there after Init alone, before any sync.
    auth.Init(other);
    EXPECT_EQ(auth.GetVersion(), 0);
    EXPECT_TRUE(auth.GetAll().empty());
    EXPECT_TRUE(fs::exists(other + "/auth.db"));
}

// The statement runs in a child process that has to die with this text on stderr. The text is a
// regular expression, hence the escaped parentheses. No peer is needed, so the plain TEST form is
// used.
TEST(AuthDeathTest, MissingFolderIsAnInvariant) {
    EXPECT_DEATH(
        {
            CAuth auth;
            auth.Init("/nonexistent/velto/auth-folder");
        },
        "Check failed: boost::filesystem::exists\\(strDbPath\\) ");
}
