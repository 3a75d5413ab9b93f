// Store calls against the test peer.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_remote_common.h"

namespace remotetest {
namespace {

// Drives the store calls of psdk::CRemoteStore against a test peer and checks three things: the
// request sent, the result read from the reply, and the log lines. Where a test needs a particular
// reply it queues one with peer().Fail() just before the call; elsewhere the calls work on the
// peer's own state, set up through MakeNode, peer().Control() or the client itself. Results come
// back as a code plus out parameters, so many checks depend on what a variable held before the
// call.
class RemoteStoreTest : public RemoteTest {};

// The rows share variables and one live store, so their order counts: the wrong password has to be
// tried before the row that really deletes newId.
TEST_F(RemoteStoreTest, RequestsOfEachCall) {
    psdk::CRemoteStore store(m_strStore);
    json dir = MakeNode(m_strStore, kRoot, "d", 0);
    std::string dirId = dir["id"];
    psdk::StoreInfo info;
    psdk::MirrorInfo mirror;
    psdk::UserView view;
    std::vector<pbase::CPFileInfo> files;
    std::vector<std::string> ids, kinds;
    std::vector<psdk::StoreInfo> stores;
    // ts goes in as the start time and can come back moved forward, so the first row that uses it
    // expects the header value 5 and the next one leaves the timestamp unchecked.
    uint32_t ts = 5, del = 0;
    int32_t count = -1;
    std::string made;
    // A second store for the update and delete rows, so that the fixture's store stays intact.
    // dump() turns the JSON id into the text that the calls and headers take.
    const std::string newId = peer().Control("POST", "store", {{"name", "Old"}, {"account", "alice"}})["id"].dump();
    const std::string s = m_strStore;
    // A row holds a label, the call, the expected code, then method, path, headers and sometimes
    // the body. A header paired with std::nullopt must be absent: the root id is left out by the
    // timestamp calls but sent for the subtree page. An empty body differs from the text null,
    // which an update without changes sends.
    RunRequests({
        {"store", [&] { return store.GetStore(info); }, "OK", "GET", "/api/Store", {{"X-PFS-StoreId", s}}},
        {"build mirror",
         [&] { return store.PutStoreMirror(); },
         "OK",
         "PUT",
         "/api/StoreMirror",
         {{"X-PFS-StoreId", s}},
         std::string()},
        {"mirror",
         [&] { return store.GetStoreMirror(mirror); },
         "OK",
         "GET",
         "/api/StoreMirror",
         {{"X-PFS-StoreId", s}}},
        {"changes of the root: no dir header",
         [&] { return store.GetFilesByTimestamp(kRoot, ts, files, true); },
         "OK",
         "GET",
         "/api/FilesByTimestamp",
         {{"X-PFS-StoreId", s}, {"X-PFS-DirId", std::nullopt}, {"X-PFS-Timestamp", "5"}, {"X-PFS-IgnoreOwn", "true"}}},
        {"changes without dir",
         [&] { return store.GetFilesByTimestamp("", ts, files, false); },
         "OK",
         "GET",
         "/api/FilesByTimestamp",
         {{"X-PFS-DirId", std::nullopt}, {"X-PFS-IgnoreOwn", "false"}}},
        {"count of a directory",
         [&] { return store.GetFileCountByTimestamp(dirId, 7, count, false); },
         "OK",
         "GET",
         "/api/FileCountByTimestamp",
         {{"X-PFS-DirId", dirId}, {"X-PFS-Timestamp", "7"}, {"X-PFS-IgnoreOwn", "false"}}},
        {"deleted",
         [&] { return store.GetDeletedFilesByTimestamp(kRoot, del, ids, true); },
         "OK",
         "GET",
         "/api/DeletedFilesByTimestamp",
         {{"X-PFS-DirId", std::nullopt}, {"X-PFS-DeleteTime", "0"}, {"X-PFS-IgnoreOwn", "true"}}},
        {"subtree page sends the root id",
         [&] { return store.GetAllSubFiles(kRoot, 0, 10, 7, files); },
         "OK",
         "GET",
         "/api/AllSubFiles",
         {{"X-PFS-DirId", kRoot}, {"X-PFS-RecordBegin", "0"}, {"X-PFS-RecordCount", "10"}, {"X-PFS-StoreMTime", "7"}}},
        {"user view", [&] { return store.GetUserView(view); }, "OK", "GET", "/api/UserView", {{"X-PFS-StoreId", s}}},
        {"stores of a kind",
         [&] { return psdk::CRemoteStore::GetStores("private", stores); },
         "OK",
         "GET",
         "/api/Stores",
         {{"X-PFS-Type", "private"}, {"X-PFS-StoreId", std::nullopt}}},
        {"kinds", [&] { return psdk::CRemoteStore::GetStoreView(kinds); }, "OK", "GET", "/api/StoreView", {}},
        {"create",
         [&] { return psdk::CRemoteStore::CreateStore("Team", "cooperative", made); },
         "OK",
         "POST",
         "/api/Store",
         {},
         std::string(R"({"acl":[],"name":"Team","type":"cooperative"})")},
        {"update with nothing sends null",
         [&] { return psdk::CRemoteStore::UpdateStore(newId, "", "", 0); },
         "OK",
         "PUT",
         "/api/Store",
         {{"X-PFS-StoreId", newId}},
         std::string("null")},
        {"update all",
         [&] { return psdk::CRemoteStore::UpdateStore(newId, "Team 2", "public", 1001); },
         "OK",
         "PUT",
         "/api/Store",
         {},
         std::string(R"({"manager":1001,"name":"Team 2","type":"public"})")},
        {"delete with a wrong password, plus sign unchanged",
         [&] { return psdk::CRemoteStore::DeleteStore(newId, "se+cret"); },
         "InvalidPassword",
         "DELETE",
         "/api/Store",
         {{"X-PFS-StoreId", newId}, {"X-PFS-Password", "se+cret"}},
         std::string()},
        {"delete, an escaped letter decoded",
         [&] { return psdk::CRemoteStore::DeleteStore(newId, "s%65cret"); },
         "OK",
         "DELETE",
         "/api/Store",
         {{"X-PFS-Password", "secret"}}},
    });
    EXPECT_EQ(info.id, m_strStore);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kinds, (std::vector<std::string>{"private", "cooperative", "public"}));
    // The list was read while newId still existed, so a size of 1 also shows that newId was not
    // listed as private.
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].id, m_strStore);
    EXPECT_FALSE(made.empty());
    EXPECT_NE(made, newId);
}

// These rows end at the result code because the call has to fail before a request is made. An
// empty store id gives StoreNotExist from the store, mirror and user view calls, but
// InvalidArgument from the calls that list or count files.
TEST_F(RemoteStoreTest, ArgumentChecksSendNothing) {
    psdk::CRemoteStore empty("");
    psdk::StoreInfo info;
    psdk::MirrorInfo mirror;
    psdk::UserView view;
    std::vector<pbase::CPFileInfo> files;
    std::vector<std::string> ids;
    uint32_t ts = 0;
    int32_t n = 0;
    psdk::CRemoteStore store(m_strStore);
    LogCapture log;
    // The password is percent-decoded before it goes into the X-PFS-Password header, so the
    // decoded text has to fit in a header. In ab%zz no hex digits follow the percent sign, %0D%0A
    // becomes a line break that would start another header, and %00 becomes a NUL byte.
    RunRequests({
        {"store", [&] { return empty.GetStore(info); }, "StoreNotExist"},
        {"put mirror", [&] { return empty.PutStoreMirror(); }, "StoreNotExist"},
        {"mirror", [&] { return empty.GetStoreMirror(mirror); }, "StoreNotExist"},
        {"user view", [&] { return empty.GetUserView(view); }, "StoreNotExist"},
        {"changes", [&] { return empty.GetFilesByTimestamp(kRoot, ts, files, true); }, "InvalidArgument"},
        {"count", [&] { return empty.GetFileCountByTimestamp(kRoot, 0, n, true); }, "InvalidArgument"},
        {"deleted", [&] { return empty.GetDeletedFilesByTimestamp(kRoot, ts, ids, true); }, "InvalidArgument"},
        {"subtree", [&] { return empty.GetAllSubFiles(kRoot, 0, 1, 0, files); }, "InvalidArgument"},
        {"subtree without dir", [&] { return store.GetAllSubFiles("", 0, 1, 0, files); }, "InvalidArgument"},
        {"password that is not percent-encoded", [&] { return psdk::CRemoteStore::DeleteStore(m_strStore, "ab%zz"); },
         "InvalidArgument"},
        {"password whose escapes decode to a line break",
         [&] { return psdk::CRemoteStore::DeleteStore(m_strStore, "secret%0D%0AX-PFS-StoreId:1"); }, "InvalidArgument"},
        {"password whose escape decodes to NUL",
         [&] { return psdk::CRemoteStore::DeleteStore(m_strStore, "secret%00x"); }, "InvalidArgument"},
    });
    EXPECT_EQ(empty.GetStore(info).m_strMessage, "StoreNotExist");
    // Nine calls above use the empty store, yet exactly 3 lines are expected: some refusals return
    // their code without logging this text.
    EXPECT_EQ(log.CountAt("StoreId can't is empty!", google::GLOG_ERROR), 3);
    EXPECT_EQ(log.CountAt("DirId can't is empty!", google::GLOG_ERROR), 1);
    EXPECT_FALSE(log.Has("ab%zz"));
}

TEST_F(RemoteStoreTest, StoreRecordReading) {
    psdk::CRemoteStore store(m_strStore);
    json rec = {{"id", 12},     {"name", "N"}, {"type", "public"}, {"size", 0},         {"used", 5000},
                {"fileNum", 3}, {"dirNum", 2}, {"manager", 1001},  {"createdTime", 10}, {"modifiedTime", 20}};
    // Fail() also serves successful replies, here status 200 with rec as data. With times set to 1
    // it answers a single request, so each read below needs its own.
    peer().Fail(".*/Store", "json", {{"status", 200}, {"code", "OK"}, {"data", rec}, {"times", 1}});
    psdk::StoreInfo info;
    ASSERT_EQ(store.GetStore(info).m_strCode, "OK");
    EXPECT_EQ(info.id, "12");
    // A size of 0 is not passed on as 0. The expected value is 2^40 + 5000 = 1099511627776 + 5000,
    // that is, 1 TiB on top of the used amount in the record.
    EXPECT_EQ(info.size, 1099511632776LL);
    EXPECT_EQ(info.manager, "1001");
    EXPECT_EQ(info.modifiedTime, 20);
    EXPECT_GT(info.readTime, 0);

    // StoreInfo keeps the id as text, but the reply must hold it as a number: 12 is read as "12",
    // while "12" makes the record invalid.
    rec["id"] = "12";
    peer().Fail(".*/Store", "json", {{"status", 200}, {"code", "OK"}, {"data", rec}, {"times", 1}});
    psdk::Result r = store.GetStore(info);
    EXPECT_EQ(r.m_strCode, "InvalidJson");
    EXPECT_EQ(r.m_strMessage.rfind("GET /Store result json parse error: ", 0), 0u) << r.m_strMessage;

    // A failed read is "Unknown" with the status in the message, and no log line.
    LogCapture log;
    // The server's code StoreNotExist ends up in the message, so a caller of GetStore cannot
    // recognise a missing store by m_strCode.
    peer().Fail(".*/Store", "json",
                {{"status", 404}, {"code", "StoreNotExist"}, {"message", "no store"}, {"times", 1}});
    r = store.GetStore(info);
    EXPECT_EQ(r.m_strCode, "Unknown");
    EXPECT_EQ(r.m_strMessage, "GET /Store result http status 404 , pfs error code StoreNotExist no store");
    EXPECT_FALSE(log.Has("/Store result"));

    // Stores: an element that is not a store record fails the list with its reply as message.
    peer().Fail(".*/Stores", "json", {{"status", 200}, {"code", "OK"}, {"data", json::array({rec})}, {"times", 1}});
    // rec still has the text id set above, which is what spoils this element. The single read put
    // the parse error in its message; the list call logs it and returns the reply text instead.
    std::vector<psdk::StoreInfo> stores;
    r = psdk::CRemoteStore::GetStores("public", stores);
    EXPECT_EQ(r.m_strCode, "InvalidJson");
    EXPECT_NE(r.m_strMessage.find("\"code\":\"OK\""), std::string::npos);
    EXPECT_EQ(log.CountAt("GET /Stores result json parse error: ", google::GLOG_ERROR), 1);
}

TEST_F(RemoteStoreTest, TimestampsAndLogging) {
    psdk::CRemoteStore store(m_strStore);
    // Builds a full file record. Mind the mapping: mtime fills editedTime and chtime fills
    // modifiedTime. storeId is a fixed 99, whichever store is asked.
    auto node = [](const std::string& id, int mtime, int chtime) {
        return json{{"id", id},
                    {"parentId", kRoot},
                    {"storeId", 99},
                    {"type", 1},
                    {"name", id},
                    {"size", 0},
                    {"createdBy", 1},
                    {"accessedBy", 1},
                    {"editedBy", 1},
                    {"modifiedBy", 1},
                    {"createdTime", 1},
                    {"accessedTime", 1},
                    {"editedTime", mtime},
                    {"modifiedTime", chtime},
                    {"path", "/1/"},
                    {"cluster", ""},
                    {"offset", 0},
                    {"state", 0}};
    };
    peer().Fail(".*/FilesByTimestamp", "json",
                {{"status", 200},
                 {"code", "OK"},
                 {"data", json::array({node("a", 90, 120), node("b", 130, 110)})},
                 {"times", 1}});
    // With 100 going in, a (edited 90, modified 120) and b (edited 130, modified 110) must move it
    // to 130. The modified times alone would give 120, so the edited time has to count as well.
    uint32_t ts = 100;
    std::vector<pbase::CPFileInfo> files;
    ASSERT_EQ(store.GetFilesByTimestamp(kRoot, ts, files, false).m_strCode, "OK");
    EXPECT_EQ(ts, 130u);
    ASSERT_EQ(files.size(), 2u);
    // The id comes from the store object, not from the 99 in the record.
    EXPECT_EQ(files[0].strStoreId, m_strStore);

    // A 404 is logged by the count call only.
    LogCapture log;
    // Without times the 404 stays in force for the three calls below, until ClearFailures()
    // removes it.
    peer().Fail(".*/(FilesByTimestamp|FileCountByTimestamp|DeletedFilesByTimestamp)", "json",
                {{"status", 404}, {"code", "StoreNotExist"}});
    int32_t n = 0;
    std::vector<std::string> ids;
    EXPECT_EQ(store.GetFilesByTimestamp(kRoot, ts, files, false).m_strCode, "StoreNotExist");
    EXPECT_EQ(store.GetDeletedFilesByTimestamp(kRoot, ts, ids, false).m_strCode, "StoreNotExist");
    EXPECT_EQ(store.GetFileCountByTimestamp(kRoot, 0, n, false).m_strCode, "StoreNotExist");
    EXPECT_FALSE(log.Has("GET /FilesByTimestamp result http status"));
    EXPECT_FALSE(log.Has("GET /DeletedFilesByTimestamp result http status"));
    EXPECT_EQ(log.CountAt("GET /FileCountByTimestamp result http status 404", google::GLOG_ERROR), 1);
    peer().ClearFailures();

    peer().Fail(".*/FileCountByTimestamp", "json", {{"status", 200}, {"code", "OK"}, {"data", "7"}, {"times", 1}});
    EXPECT_EQ(store.GetFileCountByTimestamp(kRoot, 0, n, false).m_strCode, "InvalidJson");
}

// A boolean or a text where a reply holds a number refuses the reply; a number is taken.
TEST_F(RemoteStoreTest, NumbersOfRepliesMustBeJsonNumbers) {
    psdk::CRemoteStore store(m_strStore);
    const json rec = {{"id", 12},     {"name", "N"}, {"type", "public"}, {"size", 9},         {"used", 5},
                      {"fileNum", 3}, {"dirNum", 2}, {"manager", 1001},  {"createdTime", 10}, {"modifiedTime", 20}};
    const json page = {{"sn", 1},
                       {"hash", "H"},
                       {"block", "B"},
                       {"totalFileSize", 0},
                       {"totalFileCount", 0},
                       {"lastFileMTime", 0},
                       {"createTime", 0}};
    const json mirror = {{"mirrorCTime", 1}, {"mirrorMTime", 2},  {"fileCount", 0},
                         {"pageCount", 1},   {"mirrorHash", "M"}, {"pages", json::array({page})}};
    const json view = {{"totalFileCount", 1}, {"totalFileSize", 2}, {"lastFileMTime", 3}};
    const json deleted = {{"timestamp", 7}, {"ids", json::array({"a"})}};
    // One entry per reply type: a valid reply and a call that reads it into fresh local objects,
    // so nothing carries over between tries.
    struct Case {
        const char* path;
        json data;
        std::function<psdk::Result()> call;
    } cases[] = {
        {"/Store", rec,
         [&] {
             psdk::StoreInfo i;
             return store.GetStore(i);
         }},
        {"/StoreMirror", mirror,
         [&] {
             psdk::MirrorInfo m;
             return store.GetStoreMirror(m);
         }},
        {"/UserView", view,
         [&] {
             psdk::UserView v;
             return store.GetUserView(v);
         }},
        {"/DeletedFilesByTimestamp", deleted,
         [&] {
             uint32_t ts = 0;
             std::vector<std::string> ids;
             return store.GetDeletedFilesByTimestamp(kRoot, ts, ids, false);
         }},
    };
    auto answer = [](const char* path, const json& data) {
        peer().Fail(std::string(".*") + path, "json", {{"status", 200}, {"code", "OK"}, {"data", data}, {"times", 1}});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The unchanged reply has to pass first; otherwise an InvalidJson below could come from
        // the sample itself and not from the altered member.
        answer(c.path, c.data);
        EXPECT_EQ(c.call().m_strCode, "OK");
        // Every number member in turn, as a boolean and as a text.
        std::vector<json> bad;
        // Each top-level number gives two bad replies: id 12 becomes true, then "12". The 8
        // numbers of the store record make 16 replies, the one timestamp of the deletions makes 2.
        for (const auto& kv : c.data.items()) {
            if (!kv.value().is_number()) continue;
            for (const json& v : {json(true), json(kv.value().dump())}) {
                json d = c.data;
                d[kv.key()] = v;
                bad.push_back(d);
            }
        }
        // The loop above skips arrays, so a number inside a page is spoiled separately. The mirror
        // ends up with 4 * 2 + 1 = 9 bad replies.
        if (c.data.contains("pages")) {
            json d = c.data;
            d["pages"][0]["createTime"] = false;
            bad.push_back(d);
        }
        ASSERT_FALSE(bad.empty());
        for (const json& d : bad) {
            answer(c.path, d);
            EXPECT_EQ(c.call().m_strCode, "InvalidJson") << d.dump();
        }
    }
}

// The counts below follow from three nodes: a.txt and the directory b made by this client, and
// bob.txt made by bob inside b.
TEST_F(RemoteStoreTest, ChangesDeletionsAndOwnChanges) {
    psdk::CRemoteStore store(m_strStore);
    // A second call returns the same pointer, so the store object keeps it and the caller must not
    // delete it.
    psdk::CRemoteFile* rf = store.GetRemoteFile();
    EXPECT_EQ(rf, store.GetRemoteFile());
    pbase::CPFileInfo a, b;
    ASSERT_EQ(rf->CreateFile(kRoot, "a.txt", a).m_strCode, "OK");
    ASSERT_EQ(rf->CreateDirectory(kRoot, "b", b).m_strCode, "OK");
    // Another member changes the store as well.
    peer().Control("POST", "member", {{"storeId", m_strStore}, {"account", "bob"}});
    MakeNode(m_strStore, b.strID, "bob.txt", 1, 0, "bob");

    uint32_t ts = 0;
    std::vector<pbase::CPFileInfo> all, others;
    ASSERT_EQ(store.GetFilesByTimestamp(kRoot, ts, all, false).m_strCode, "OK");
    EXPECT_EQ(all.size(), 3u);
    EXPECT_GT(ts, 0u);
    // A new variable is needed because ts has moved forward; reusing it could leave out the
    // changes wanted here.
    uint32_t ts0 = 0;
    ASSERT_EQ(store.GetFilesByTimestamp(kRoot, ts0, others, true).m_strCode, "OK");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].strName, "bob.txt");
    int32_t count = 0;
    ASSERT_EQ(store.GetFileCountByTimestamp(b.strID, 0, count, false).m_strCode, "OK");
    EXPECT_EQ(count, 1);

    std::vector<pbase::CPFileInfo> page;
    // Records are counted from 0, so starting at 1 leaves two of the three nodes, although up to 5
    // were asked for.
    ASSERT_EQ(store.GetAllSubFiles(kRoot, 1, 5, 0, page).m_strCode, "OK");
    EXPECT_EQ(page.size(), 2u);

    // Deleting b takes bob.txt with it, so two ids are reported although one was named.
    ASSERT_EQ(rf->DeleteFiles({b.strID}).m_strCode, "OK");
    uint32_t del = 0;
    std::vector<std::string> ids;
    ASSERT_EQ(store.GetDeletedFilesByTimestamp("", del, ids, false).m_strCode, "OK");
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = {b.strID, others[0].strID};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_GT(del, 0u);
    std::vector<std::string> none;
    // del was moved forward by the first call, so the same deletions are not reported twice.
    ASSERT_EQ(store.GetDeletedFilesByTimestamp("", del, none, false).m_strCode, "OK");
    EXPECT_TRUE(none.empty());

    psdk::UserView view;
    ASSERT_EQ(store.GetUserView(view).m_strCode, "OK");
    EXPECT_EQ(view.totalFileCount, 1);
}

// Eight threads ask for the file API of a store that has not handed it out yet, so a first-use
// creation may run while others are asking. They must still end up with one pointer.
TEST_F(RemoteStoreTest, OneFileApiPerStore) {
    psdk::CRemoteStore store(m_strStore);
    std::vector<psdk::CRemoteFile*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed. i is
    // captured by value because the loop goes on changing it.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = store.GetRemoteFile(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(seen[0]->GetStoreId(), m_strStore);
}

// Takes a store from creation to deletion, with queued refusals in between. These name a method
// because creating, reading, updating and deleting share the path /Store.
TEST_F(RemoteStoreTest, CreateRenameMoveDelete) {
    // A marker value: a refused creation must leave the out parameter as it was.
    std::string id = "untouched";
    peer().Fail(".*/Store", "json", {{"status", 409}, {"code", "FileNameRepeat"}, {"times", 1}, {"method", "POST"}});
    EXPECT_EQ(psdk::CRemoteStore::CreateStore("Team", "cooperative", id).m_strCode, "FileNameRepeat");
    EXPECT_EQ(id, "untouched");
    // A refusal that is not JSON is a failure too.
    peer().Fail(".*/Store", "text", {{"status", 500}, {"times", 1}, {"method", "POST"}});
    EXPECT_EQ(psdk::CRemoteStore::CreateStore("Team", "cooperative", id).m_strCode, "Unknown");
    EXPECT_EQ(id, "untouched");

    ASSERT_EQ(psdk::CRemoteStore::CreateStore("Team", "cooperative", id).m_strCode, "OK");
    std::vector<psdk::StoreInfo> coop;
    ASSERT_EQ(psdk::CRemoteStore::GetStores("cooperative", coop).m_strCode, "OK");
    ASSERT_EQ(coop.size(), 1u);
    EXPECT_EQ(coop[0].id, id);
    EXPECT_EQ(coop[0].name, "Team");

    // A manager of 0 means no change; it is left out of the body, as an empty name or type is.
    ASSERT_EQ(psdk::CRemoteStore::UpdateStore(id, "Renamed", "public", 0).m_strCode, "OK");
    psdk::CRemoteStore store(id);
    psdk::StoreInfo info;
    ASSERT_EQ(store.GetStore(info).m_strCode, "OK");
    EXPECT_EQ(info.name, "Renamed");
    EXPECT_EQ(info.type, "public");

    peer().Fail(".*/Store", "text", {{"status", 500}, {"times", 1}, {"method", "PUT"}});
    EXPECT_EQ(psdk::CRemoteStore::UpdateStore(id, "X", "", 0).m_strCode, "Unknown");

    LogCapture log;
    // %21 decodes to an exclamation mark. The search below uses the part before it, so it would
    // find the encoded and the decoded form alike.
    EXPECT_EQ(psdk::CRemoteStore::DeleteStore(id, "wrong-pass%21").m_strCode, "InvalidPassword");
    ASSERT_EQ(psdk::CRemoteStore::DeleteStore(id, "secret").m_strCode, "OK");
    EXPECT_EQ(store.GetStore(info).m_strCode, "Unknown");
    // The password is a secret: neither form of it is logged.
    std::string all = log.Text();
    EXPECT_EQ(all.find("wrong-pass"), std::string::npos) << all;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
}

TEST_F(RemoteStoreTest, MirrorPages) {
    psdk::CRemoteStore store(m_strStore);
    psdk::MirrorInfo mirror;
    // No mirror exists until PutStoreMirror() has asked the peer to build one.
    EXPECT_EQ(store.GetStoreMirror(mirror).m_strCode, "StoreMirrorNotExist");
    MakeNode(m_strStore, kRoot, "x", 1);
    ASSERT_EQ(store.PutStoreMirror().m_strCode, "OK");
    ASSERT_EQ(store.GetStoreMirror(mirror).m_strCode, "OK");
    EXPECT_EQ(mirror.storeId, m_strStore);
    EXPECT_EQ(mirror.fileCount, 1);
    ASSERT_EQ(mirror.pages.size(), 1u);
    EXPECT_TRUE(mirror.pages.begin()->second.IsValid());

    json page = {{"sn", 1},
                 {"hash", "H"},
                 {"block", "B"},
                 {"totalFileSize", 0},
                 {"totalFileCount", 0},
                 {"lastFileMTime", 0},
                 {"createTime", 0}};
    json bad = page;
    // With sn 0 the page is still well-formed JSON, so it is refused by the page check with its
    // own code and not as InvalidJson.
    bad["sn"] = 0;
    peer().Control("POST", "mirror_set",
                   {{"storeId", m_strStore},
                    {"mirror",
                     {{"mirrorCTime", 1},
                      {"mirrorMTime", 2},
                      {"fileCount", 0},
                      {"pageCount", 2},
                      {"mirrorHash", "M"},
                      {"pages", json::array({page, bad})}}}});
    psdk::MirrorInfo m2;
    psdk::Result r = store.GetStoreMirror(m2);
    EXPECT_EQ(r.m_strCode, "InvalidMirrorPage");
    EXPECT_EQ(r.m_strMessage.rfind("GET /StoreMirror result invalid mirror page: {", 0), 0u) << r.m_strMessage;
    // m2 is filled as far as reading got: the first page and the header values stay in it despite
    // the error. Callers have to check the code before they use the mirror.
    EXPECT_EQ(m2.pages.size(), 1u);
    EXPECT_EQ(m2.mirrorMTime, 2);
}

}  // namespace
}  // namespace remotetest
