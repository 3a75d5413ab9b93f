// The cache and local-path queries: recorded cache paths, the file's own cache path (not its
// folder), header checks and decoding, versions in names, message files, and names that are not
// single names.
#include "docs/DocsFixture.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"

namespace docstest {
namespace {

using Headers = std::map<std::string, std::string>;

// The tests share a store with docs/a.txt and docs/b.txt and put local copies in place themselves
// with WriteText. The queries are judged by how the server's name, the recorded path and the local
// disk agree, so a test has to set up these three in the right order.
class CacheQueryTest : public DocsTest {
protected:
    // The base set-up runs first because the store is made through it. After that each step needs
    // the id of the one before: the store for the folder, and the folder for the two files.
    void SetUp() override {
        DocsTest::SetUp();
        m_team = StoreId(MakeStore("cooperative", "team"));
        m_dirNode = MakeDir(m_team, "docs");
        m_a = MakeFile(m_team, "a.txt", "a", m_dirNode["id"]);
        m_b = MakeFile(m_team, "b.txt", "b", m_dirNode["id"]);
    }
    // Spells out the expected path by hand instead of asking the code under test.
    // CachePath("a.txt") ends in /team/docs/a.txt, so it fits only files made inside the docs
    // folder.
    std::string CachePath(const std::string& name) const {
        return UserDir() + "/cache/" + ServerSpace("cooperative") + "/team/docs/" + name;
    }
    // Reads the setting that the queries keep per file, keyed by "CachePath_" and the file id. It
    // goes past the handlers, so looking at the record does not change it.
    static std::string Recorded(const json& file) {
        return psdk::CGobalSetting::Instance()->GetValue<std::string>("CachePath_" + file["id"].get<std::string>());
    }
    psdk::HttpResult Cached(const json& file) {
        return Call(&CMsgHander::OnIsFileCached, {{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", file["id"]}});
    }
    // Gives the exception's text, or a fixed text when f returns normally. A test can thus compare
    // one string and still fail visibly when nothing was thrown. Anything not derived from
    // std::exception passes through and fails the test.
    template <typename F>
    static std::string Thrown(F f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(nothing thrown)";
    }

    std::string m_team;
    json m_dirNode, m_a, m_b;
};

// Runs in three stages: a lookup that finds a path but no file, an answer from the recorded path
// with the server failing, and a failed lookup for a file with no record. The second stage depends
// on the path recorded in the first.
TEST_F(CacheQueryTest, IsFileCachedTestsTheFilesOwnCachePath) {
    // b is cached, a is not: the folder that would hold a exists.
    WriteText(CachePath("b.txt"), "b");
    psdk::HttpResult r = Cached(m_a);
    EXPECT_EQ(r.m_strCode, "FileNotExist");
    EXPECT_EQ(r.m_strMessage, "Cache path is not exist " + CachePath("a.txt"));
    EXPECT_TRUE(r.GetDataJson().is_null());
    // A negative answer still records the path that was worked out. The stage with the failing
    // server relies on this record.
    EXPECT_EQ(Recorded(m_a), CachePath("a.txt"));
    EXPECT_EQ(Cached(m_b).m_strCode, "OK");

    // Recorded paths answer from the local disk alone, also without the server.
    WriteText(CachePath("a.txt"), "a");
    // The pattern matches every request, so an "OK" for a.txt can come only from the recorded path
    // and the local disk.
    peer().Fail(".*", "json", {{"status", 503}, {"code", "ServiceUnavailable"}, {"message", "down"}});
    // Drops the requests logged so far; otherwise lookups from the first stage could make the
    // check for an empty list fail.
    peer().ClearRequests();
    r = Cached(m_a);
    EXPECT_EQ(r.m_strCode, "OK");
    EXPECT_EQ(r.m_strMessage, "OK");
    EXPECT_TRUE(peer().Requests(".*/FileAbsolutePath").empty());

    // Never looked up and the server fails: "FileNotExist" with the server's message.
    const json c = MakeFile(m_team, "c.txt", "c");
    r = Cached(c);
    EXPECT_EQ(r.m_strCode, "FileNotExist");
    // Only the message survives from the server's failure: its code "ServiceUnavailable" is
    // replaced by "FileNotExist".
    EXPECT_EQ(r.m_strMessage, "down");
}

TEST_F(CacheQueryTest, GetCachePathForgetsARecordedPathThatNoLongerMatches) {
    const Headers headers = {{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", m_a["id"]}};
    psdk::HttpResult r = Call(&CMsgHander::OnGetCachePath, headers);
    EXPECT_EQ(r.m_strCode, "FileNotExist");
    // Nothing follows the comma because no path was recorded for the file yet. After the rename
    // below, the same message ends with the recorded path.
    EXPECT_EQ(r.m_strMessage, "Cache path is not exist, ");

    WriteText(CachePath("a.txt"), "a");
    r = Call(&CMsgHander::OnGetCachePath, headers);
    EXPECT_EQ(r.m_strCode, "OK");
    EXPECT_EQ(r.GetDataJson(), json({{"path", CachePath("a.txt")}}));

    // Renamed on the server: the recorded path is cleared, so /isFileCached works it out again.
    EXPECT_EQ(Cached(m_a).m_strCode, "OK");
    // Only the server's name changes. The local copy stays at a.txt, so the recorded path still
    // exists on disk but no longer matches the server.
    ASSERT_TRUE(
        psdk::SCSdkContext::instance()->GetRemoteStore(m_team)->GetRemoteFile()->RenameFile(m_a["id"], "z.txt").IsOK());
    r = Call(&CMsgHander::OnGetCachePath, headers);
    EXPECT_EQ(r.m_strCode, "FileNotExist");
    EXPECT_EQ(r.m_strMessage, "Cache path is not exist, " + CachePath("a.txt"));
    // Has to be read before the next Cached call, which works out the path for z.txt and records a
    // path again.
    EXPECT_EQ(Recorded(m_a), "");
    EXPECT_EQ(Cached(m_a).m_strMessage, "Cache path is not exist " + CachePath("z.txt"));

    // The server's failure is the answer.
    r = Call(&CMsgHander::OnGetCachePath, {{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", "NOSUCHFILE"}});
    EXPECT_EQ(r.m_strCode, "FileNotExist");
    // The failure is carried by the result code; the HTTP status stays 200.
    EXPECT_EQ(r.m_nHttpStatus, 200);
}

// The first four cases leave out one required header each, the next ones look in a folder, the
// cache and the desktop, and the last two give names that are refused.
TEST_F(CacheQueryTest, IsExistLocalPath) {
    const std::string folder = Local("f");
    WriteText(folder + "/a b.txt", "x");
    WriteText(folder + "/a+b.txt", "x");
    WriteText(CachePath("a.txt"), "a");
    // Makes "desktop" resolve to home/Desktop inside the test's own folder, where a.txt is written
    // next.
    m_env.Set("HOME", m_dir.PathOf("home"));
    WriteText(m_dir.PathOf("home/Desktop/a.txt"), "a");
    // A null message means that only the code is checked. The message does not follow the code:
    // none.txt gives "FileNotExist" together with the message "OK".
    struct Case {
        Headers headers;
        const char* code;
        const char* message;
    } cases[] = {
        {{{"X-PFS-FileId", "F"}, {"X-PFS-PathOptions", "cache"}, {"X-PFS-FileName", "a"}},
         "InvalidArgument",
         "X-PFS-StoreId can't is empty!"},
        {{{"X-PFS-StoreId", m_team}, {"X-PFS-PathOptions", "cache"}, {"X-PFS-FileName", "a"}},
         "InvalidArgument",
         "X-PFS-FileId can't is empty!"},
        {{{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", m_a["id"]}, {"X-PFS-FileName", "a"}},
         "InvalidArgument",
         "X-PFS-PathOptions can't is empty!"},
        {{{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", m_a["id"]}, {"X-PFS-PathOptions", "cache"}},
         "InvalidArgument",
         "X-PFS-FileName can't is empty!"},
        {{{"X-PFS-StoreId", m_team},
          {"X-PFS-FileId", m_a["id"]},
          {"X-PFS-PathOptions", folder},
          {"X-PFS-FileName", "a%20b.txt"}},
         "OK",
         "OK"},
        {{{"X-PFS-StoreId", m_team},
          {"X-PFS-FileId", m_a["id"]},
          {"X-PFS-PathOptions", folder},
          {"X-PFS-FileName", "a+b.txt"}},
         "OK",
         "OK"},
        {{{"X-PFS-StoreId", m_team},
          {"X-PFS-FileId", m_a["id"]},
          {"X-PFS-PathOptions", folder},
          {"X-PFS-FileName", "none.txt"}},
         "FileNotExist",
         "OK"},
        // The message of the server's path lookup.
        {{{"X-PFS-StoreId", m_team},
          {"X-PFS-FileId", m_a["id"]},
          {"X-PFS-PathOptions", "cache"},
          {"X-PFS-FileName", "a.txt"}},
         "OK",
         ""},
        {{{"X-PFS-StoreId", m_team},
          {"X-PFS-FileId", m_a["id"]},
          {"X-PFS-PathOptions", "desktop"},
          {"X-PFS-FileName", "a.txt"}},
         "OK",
         "OK"},
        // Only /download knows this spelling of the desktop.
        {{{"X-PFS-StoreId", m_team},
          {"X-PFS-FileId", m_a["id"]},
          {"X-PFS-PathOptions", "desttop"},
          {"X-PFS-FileName", "a.txt"}},
         "FileNotExist",
         "OK"},
        // A name must be one name: no way up or across.
        {{{"X-PFS-StoreId", m_team},
          {"X-PFS-FileId", m_a["id"]},
          {"X-PFS-PathOptions", folder},
          {"X-PFS-FileName", "..%2Ff%2Fa%20b.txt"}},
         "InvalidArgument",
         nullptr},
        {{{"X-PFS-StoreId", m_team},
          {"X-PFS-FileId", m_a["id"]},
          {"X-PFS-PathOptions", folder},
          {"X-PFS-FileName", ".."}},
         "InvalidArgument",
         nullptr},
    };
    for (const Case& c : cases) {
        psdk::HttpResult r = Call(&CMsgHander::OnIsExistLocalPath, c.headers);
        EXPECT_EQ(r.m_strCode, c.code) << r.ToJsonString();
        if (c.message) {
            EXPECT_EQ(r.m_strMessage, c.message) << r.ToJsonString();
        }
        EXPECT_TRUE(r.GetDataJson().is_null());
    }
    // Only the first case lacks the store id, so exactly one such error line is expected.
    EXPECT_EQ(m_log.Count("X-PFS-StoreId can't is empty!", google::GLOG_ERROR), 1);
    // "%g1" is not a percent sign with two hex digits. Such an option ends the request with an
    // exception instead of an "InvalidArgument" result.
    EXPECT_EQ(Thrown([&] {
                  Call(&CMsgHander::OnIsExistLocalPath, {{"X-PFS-StoreId", m_team},
                                                         {"X-PFS-FileId", "F"},
                                                         {"X-PFS-PathOptions", "x%g1"},
                                                         {"X-PFS-FileName", "a"}});
              }),
              "Bad URI syntax");
}

// The handler takes a list of ids and names and gives back the entries that exist locally. Entries
// that are missing, refused or cannot be looked up are left out without failing the request.
TEST_F(CacheQueryTest, ExistedLocalPaths) {
    const std::string folder = Local("f");
    // The two files are chosen so that each request finds a different one: b.txt without a
    // version, and a_3.txt with version 3.
    WriteText(folder + "/a_3.txt", "x");
    WriteText(folder + "/b.txt", "x");
    // The third entry would lead back to the b.txt that exists, yet it must not appear in the
    // answer, because its name is not a single name.
    const json body = json::array({{{"fileId", m_a["id"]}, {"fileName", "a.txt"}},
                                   {{"fileId", m_b["id"]}, {"fileName", "b.txt"}},
                                   {{"fileId", m_b["id"]}, {"fileName", "../f/b.txt"}}});
    auto call = [&](const Headers& headers, const std::string& text) {
        return Call(&CMsgHander::OnExistedLocalPaths, headers, text);
    };
    const Headers plain = {{"X-PFS-StoreId", m_team}, {"X-PFS-PathOptions", folder}};
    psdk::HttpResult r = call(plain, body.dump());
    EXPECT_EQ(r.m_strCode, "OK");
    EXPECT_EQ(r.m_strMessage, "");
    EXPECT_EQ(r.GetDataJson(), json::array({{{"fileId", m_b["id"]}, {"fileName", "b.txt"}}}));

    Headers versioned = plain;
    // The version goes before the extension, so a.txt is looked for as a_3.txt and b.txt as
    // b_3.txt. Only the first exists, and the answer carries the versioned name.
    versioned["X-PFS-Version"] = "3";
    EXPECT_EQ(call(versioned, body.dump()).GetDataJson(),
              json::array({{{"fileId", m_a["id"]}, {"fileName", "a_3.txt"}}}));
    EXPECT_EQ(call(plain, "[]").GetDataJson(), json::array());

    // In the cache: an entry whose lookup fails is left out.
    WriteText(CachePath("a.txt"), "a");
    Headers cache = {{"X-PFS-StoreId", m_team}, {"X-PFS-PathOptions", "cache"}};
    // The unknown id comes first, which shows that a failed lookup does not stop the entries after
    // it.
    const json withUnknown = json::array(
        {{{"fileId", "NOSUCHFILE"}, {"fileName", "a.txt"}}, {{"fileId", m_a["id"]}, {"fileName", "a.txt"}}});
    EXPECT_EQ(call(cache, withUnknown.dump()).GetDataJson(),
              json::array({{{"fileId", m_a["id"]}, {"fileName", "a.txt"}}}));

    EXPECT_EQ(call({{"X-PFS-PathOptions", folder}}, "[]").m_strMessage, "X-PFS-StoreId can't is empty!");
    EXPECT_EQ(call({{"X-PFS-StoreId", m_team}}, "[]").m_strMessage, "X-PFS-PathOptions can't is empty!");
    // The bodies are no JSON at all, an entry without fileName, and an id that is a number. The
    // check asks only that something is thrown, not for its wording.
    for (const std::string bad : {"not json", "[{\"fileId\": \"x\"}]", "[{\"fileId\": 1, \"fileName\": \"a\"}]"}) {
        EXPECT_NE(Thrown([&] { call(plain, bad); }), "(nothing thrown)") << bad;
    }
}

TEST_F(CacheQueryTest, IsExistedLocalMsgFile) {
    WriteText(UserDir() + "/msg/8/m.txt", "m");
    auto call = [&](const Headers& headers) { return Call(&CMsgHander::OnIsExistedLocalMsgFile, headers); };
    psdk::HttpResult r = call({{"X-PFS-MessageId", "8"}, {"X-PFS-PathOptions", "cache"}, {"X-PFS-FileName", "m.txt"}});
    EXPECT_EQ(r.m_strCode, "OK");
    EXPECT_EQ(r.GetDataJson(), json({{"localPath", UserDir() + "/msg/8/m.txt"}}));
    r = call({{"X-PFS-MessageId", "9"}, {"X-PFS-PathOptions", "cache"}, {"X-PFS-FileName", "m.txt"}});
    EXPECT_EQ(r.m_strCode, "FileNotExist");
    // The answer names the path even when the file is missing, both in the message and in
    // localPath, so a caller learns where the file would be.
    EXPECT_EQ(r.m_strMessage, UserDir() + "/msg/9/m.txt not exist");
    EXPECT_EQ(r.GetDataJson(), json({{"localPath", UserDir() + "/msg/9/m.txt"}}));

    // The last name decodes to ../8/m.txt, which would lead back to the existing m.txt and is
    // still refused. Its null message leaves the wording unchecked.
    struct Case {
        Headers headers;
        const char* message;
    } cases[] = {
        {{{"X-PFS-MessageId", "0"}, {"X-PFS-PathOptions", "cache"}, {"X-PFS-FileName", "m"}},
         "X-PFS-MsgId <= 0 , it is error!"},
        {{{"X-PFS-MessageId", "8"}, {"X-PFS-FileName", "m"}}, "X-PFS-PathOptions can't is empty!"},
        {{{"X-PFS-MessageId", "8"}, {"X-PFS-PathOptions", "cache"}}, "X-PFS-FileName can't is empty!"},
        {{{"X-PFS-MessageId", "8"}, {"X-PFS-PathOptions", "cache"}, {"X-PFS-FileName", "..%2F8%2Fm.txt"}}, nullptr},
    };
    for (const Case& c : cases) {
        r = call(c.headers);
        EXPECT_EQ(r.m_strCode, "InvalidArgument");
        if (c.message) {
            EXPECT_EQ(r.m_strMessage, c.message);
        }
    }
    // The file name is missing here too, but the conversion error comes first: the message id is
    // converted before that header is checked.
    EXPECT_EQ(Thrown([&] {
                  call({{"X-PFS-MessageId", "eight"}, {"X-PFS-PathOptions", "cache"}});
              }),
              "bad lexical cast: source type value could not be interpreted as target");
    // A missing message id fails like one that is no number, so there is no "can't is empty!"
    // answer for this header.
    EXPECT_EQ(Thrown([&] {
                  call({{"X-PFS-PathOptions", "cache"}});
              }),
              "bad lexical cast: source type value could not be interpreted as target");
}

}  // namespace
}  // namespace docstest
