// Store mirror sync against the test peer, into a real store database.
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Common/Base64.h"
#include "base/DB/FileStore.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/storemetasync.h"
#include "test_remote_common.h"

namespace remotetest {
namespace {

// Every call of the progress function.
struct Reports {
    struct Call {
        int percent;
        std::string code, message;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    psdk::TransNotifyFunc Func() {
        return [this](const std::string&, const TransInfo& info, const psdk::Result& r) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({info.nPercent, r.m_strCode, r.m_strMessage});
        };
    }
    std::vector<Call> Errors() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.code != "OK") out.push_back(c);
        return out;
    }
    bool Finished() {
        std::lock_guard<std::mutex> lock(mutex);
        return !calls.empty() && calls.back().code == "OK" && calls.back().percent == 100;
    }
    bool Reached(int percent) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : calls)
            if (c.code == "OK" && c.percent >= percent) return true;
        return false;
    }
};

class StoreSyncTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        boost::filesystem::create_directories(m_dir / "stores");
        psdk::SCSdkContext::instance()->SetDataDir(m_dir.string());
        psdk::SCSdkContext::instance()->SetServer(m_login.strApiUrl, m_login.strOssUrl, m_login.strToken);
        pbase::CFileStore::SetDbPath(m_dir / "stores");
        m_pStore = std::make_unique<pbase::CFileStore>();
        m_pStore->Init(m_strStore);
        // The server's tree: a granted folder, a folder without a grant, and a file at the top.
        m_granted = MakeNode(m_strStore, kRoot, "granted", 0);
        m_other = MakeNode(m_strStore, kRoot, "other", 0);
        m_inGranted = MakeNode(m_strStore, m_granted["id"], "in.txt", 1, 0);
        m_inOther = MakeNode(m_strStore, m_other["id"], "hidden.txt", 1, 0);
        m_top = MakeNode(m_strStore, kRoot, "top.txt", 1, 0);
    }
    void TearDown() override {
        // Ends the heartbeat (the sender's destructor joins it); the next test makes a fresh sender.
        psdk::SCHttpSend::destroy();
        m_pStore.reset();
        RemoteTest::TearDown();
    }
    // Grants the folder (by path id) at the permission version, and runs the heartbeat until the
    // sender reports that version and the permission cache holds the grants.
    void Permit(const json& grants, int version) {
        peer().SetPermissions("alice", grants, version);
        psdk::SCHttpSend::instance()->StartHeartBeat();
        const bool bArrived = testwait::WaitFor([&] {
            int32_t v = 0;
            return psdk::SCHttpSend::instance()->GetPermission(v) && v == version &&
                   psdk::SCAuth::instance()->GetVersion() == version;
        });
        if (!bArrived) FAIL() << "the heartbeat did not bring permission version " << version;
    }
    json GrantFolder() {
        return json::array({{{"id", m_granted["id"]}, {"pathId", m_granted["pathId"]}, {"value", 1}}});
    }
    // The server's mirror of the store becomes one page held in the given block.
    void SetOnePageMirror(const std::string& block) {
        json page = {{"sn", 1},
                     {"hash", "H"},
                     {"block", block},
                     {"totalFileSize", 0},
                     {"totalFileCount", 1},
                     {"lastFileMTime", 0},
                     {"createTime", 9}};
        peer().Control("POST", "mirror_set",
                       {{"storeId", m_strStore},
                        {"mirror",
                         {{"mirrorCTime", 1},
                          {"mirrorMTime", 2},
                          {"fileCount", 1},
                          {"pageCount", 1},
                          {"mirrorHash", "M"},
                          {"pages", json::array({page})}}}});
    }
    bool Local(const json& node) { return m_store_().IsExist(node["id"]); }
    void RunSync(Reports& reports, psdk::CStoreMetaSync& sync, bool bMirror = true) {
        sync.Start(m_pStore.get(), bMirror, reports.Func(), kRoot);
        sync.Wait(m_strStore);
        EXPECT_FALSE(sync.IsRunning(m_strStore));
    }

    TempDir m_tmp{"storesync"};
    const boost::filesystem::path m_dir = m_tmp.path();
    std::unique_ptr<pbase::CFileStore> m_pStore;
    pbase::CFileStore& m_store_() { return *m_pStore; }
    json m_granted, m_other, m_inGranted, m_inOther, m_top;
};

TEST_F(StoreSyncTest, MirrorPageRoundTrip) {
    json mirror = peer().Control("POST", "mirror_build", {{"storeId", m_strStore}});
    ASSERT_EQ(mirror["pages"].size(), 1u);
    Permit(GrantFolder(), 5);
    psdk::CStoreMetaSync sync;
    Reports reports;
    LogCapture log;
    RunSync(reports, sync);
    EXPECT_TRUE(reports.Finished());
    EXPECT_TRUE(reports.Errors().empty());
    EXPECT_TRUE(reports.Reached(80));
    // The page's file under the granted folder came from the mirror; the one under the other
    // folder did not; the top level came from the final listing.
    EXPECT_TRUE(Local(m_inGranted));
    EXPECT_FALSE(Local(m_inOther));
    EXPECT_TRUE(Local(m_top));
    EXPECT_TRUE(Local(m_granted));
    EXPECT_TRUE(Local(m_other));
    EXPECT_EQ(m_store_().GetFileInfo(m_inGranted["id"]).strName, "in.txt");

    const json& page = mirror["pages"][0];
    const uint32_t sn = page["sn"];
    EXPECT_EQ(m_store_().GetMirrorPageCTime(sn), page["createTime"].get<int32_t>());
    EXPECT_FALSE(m_store_().GetPageModifyStatus(sn));
    EXPECT_EQ(m_store_().GetSyncAddTime(), mirror["mirrorMTime"].get<int32_t>());
    EXPECT_EQ(m_store_().GetSyncDeleteTime(), mirror["mirrorMTime"].get<int32_t>());
    EXPECT_EQ(m_store_().GetExtraInfoUInt("SyncAuthTime"), 5u);
    EXPECT_EQ(log.Count("Downloaded page " + std::to_string(sn) + " , include file total 5"), 1) << log.Text();
    EXPECT_EQ(peer().Requests("/oss/.*", "GET").size(), 1u);

    // Nothing changed: the page is not fetched again.
    peer().ClearRequests();
    Reports again;
    RunSync(again, sync);
    EXPECT_TRUE(again.Finished());
    EXPECT_TRUE(peer().Requests("/oss/.*", "GET").empty());
    // A zero count fetches no node batch, but deletions are still asked for.
    EXPECT_EQ(peer().Requests(".*/FileCountByTimestamp").size(), 1u);
    EXPECT_TRUE(peer().Requests(".*/FilesByTimestamp").empty());
    EXPECT_EQ(peer().Requests(".*/DeletedFilesByTimestamp").size(), 1u);
}

TEST_F(StoreSyncTest, ChangesAfterTheMirrorAndANewPermissionVersion) {
    peer().Control("POST", "mirror_build", {{"storeId", m_strStore}});
    Permit(GrantFolder(), 5);
    psdk::CStoreMetaSync sync;
    Reports first;
    RunSync(first, sync);
    ASSERT_TRUE(first.Finished());

    // A second later the server changes: a new node, a deleted one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    json added = MakeNode(m_strStore, m_other["id"], "new.txt", 1, 0);
    ASSERT_EQ(psdk::CRemoteFile(m_strStore).DeleteFiles({m_inGranted["id"]}).m_strCode, "OK");
    Reports second;
    RunSync(second, sync);
    EXPECT_TRUE(second.Finished());
    EXPECT_TRUE(Local(added));
    EXPECT_FALSE(Local(m_inGranted));

    // A new permission version marks every page modified: the mirror is read again.
    psdk::SCHttpSend::destroy();
    LoginSdk();
    psdk::SCSdkContext::instance()->SetServer(m_login.strApiUrl, m_login.strOssUrl,
                                              psdk::SCHttpSend::instance()->GetToken());
    Permit(json::array({{{"id", kRoot}, {"pathId", 1}, {"value", 1}}}), 6);
    peer().ClearRequests();
    Reports third;
    RunSync(third, sync);
    EXPECT_TRUE(third.Finished());
    EXPECT_EQ(peer().Requests("/oss/.*", "GET").size(), 1u);
    EXPECT_EQ(m_store_().GetExtraInfoUInt("SyncAuthTime"), 6u);
    // With the root granted, the page's every file is there.
    EXPECT_TRUE(Local(m_inOther));
}

TEST_F(StoreSyncTest, NoMirrorFallsBackToTimestamps) {
    psdk::CStoreMetaSync sync;
    Reports reports;
    LogCapture log;
    m_store_().SetSyncAddTime(12345);
    RunSync(reports, sync);
    EXPECT_TRUE(reports.Finished());
    EXPECT_TRUE(reports.Errors().empty());  // "StoreMirrorNotExist" is not an error
    EXPECT_EQ(log.CountAt("Store id " + m_strStore + " mirror sync error!", google::GLOG_ERROR), 1);
    // Everything arrived through the timestamp calls, from time 0.
    for (const json* n : {&m_granted, &m_other, &m_inGranted, &m_inOther, &m_top}) EXPECT_TRUE(Local(*n));
    EXPECT_GT(m_store_().GetSyncAddTime(), 0);
}

TEST_F(StoreSyncTest, EmptyMirrorAndEmptyStoreNeedNoPermission) {
    // No heartbeat runs: a wait for the permission version would never end.
    peer().Control("POST", "mirror_set",
                   {{"storeId", m_strStore},
                    {"mirror",
                     {{"mirrorCTime", 1},
                      {"mirrorMTime", 777},
                      {"fileCount", 0},
                      {"pageCount", 0},
                      {"mirrorHash", ""},
                      {"pages", json::array()}}}});
    psdk::CStoreMetaSync sync;
    Reports reports;
    RunSync(reports, sync, true);
    EXPECT_TRUE(reports.Finished());
    EXPECT_TRUE(reports.Reached(80));
    // The timestamps start at the mirror's time; the server's nodes are newer and come next.
    EXPECT_GE(m_store_().GetSyncAddTime(), 777);
    EXPECT_TRUE(Local(m_inOther));
}

TEST_F(StoreSyncTest, PageFailures) {
    Permit(GrantFolder(), 5);
    struct Case {
        std::string name;
        std::string block;
        std::string code, message;
    };
    std::string big =
        peer().Control("POST", "mirror_page", {{"raw_b64", pbase::Base64Encode(std::string(10485761, 'a'))}})["block"];
    std::string notJson = peer().Control("POST", "mirror_page", {{"raw_b64", pbase::Base64Encode("{oops")}})["block"];
    std::string notZlib =
        peer().Control("POST", "cluster", {{"blocks_b64", {pbase::Base64Encode("plain")}}})["blocks"][0]["block"];
    for (const Case& c : std::vector<Case>{{"inflates past 10 MiB", big, "Unknown", "Uncompress error code -5"},
                                           {"not zlib", notZlib, "Unknown", "Uncompress error code -3"},
                                           {"missing block", "0123456789ABCDEF0123456789ABCDEF", "BlockNotExist", ""},
                                           {"not JSON", notJson, "Unknown", ""}}) {
        SCOPED_TRACE(c.name);
        SetOnePageMirror(c.block);
        psdk::CStoreMetaSync sync;
        Reports reports;
        RunSync(reports, sync);
        std::vector<Reports::Call> errors = reports.Errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(errors[0].message, c.message);
        }
    }
}

TEST_F(StoreSyncTest, PageMismatchIsLoggedAndApplied) {
    Permit(GrantFolder(), 5);
    json files = json::array({peer().State()["nodes"][m_strStore][m_inGranted["id"].get<std::string>()]});
    files[0]["path"] = "/1/" + std::to_string(m_granted["pathId"].get<int>()) + "/";
    std::string block = peer().Control("POST", "mirror_page",
                                       {{"content",
                                         {{"pageSn", 3},
                                          {"pageHash", "H"},
                                          {"totalFileSize", 0},
                                          {"totalFileCount", 1},
                                          {"lastFileMTime", 0},
                                          {"createTime", 9},
                                          {"files", files}}}})["block"];
    SetOnePageMirror(block);
    LogCapture log;
    psdk::CStoreMetaSync sync;
    Reports reports;
    RunSync(reports, sync);
    EXPECT_TRUE(reports.Finished());
    EXPECT_EQ(log.CountAt("condition nPageSn == mrrorPage.nSn is FALSE", google::GLOG_ERROR), 1);
    EXPECT_FALSE(log.Has("condition strPageHash"));
    EXPECT_TRUE(Local(m_inGranted));
    // The flags follow the page's own number.
    EXPECT_EQ(m_store_().GetMirrorPageCTime(3), 9);
}

TEST_F(StoreSyncTest, StartTwiceAndStop) {
    // No permission version ever arrives: the mirror stage waits, interruptibly.
    peer().Control("POST", "mirror_build", {{"storeId", m_strStore}});
    psdk::CStoreMetaSync sync;
    Reports first, second;
    LogCapture log;
    sync.Start(m_pStore.get(), true, first.Func(), kRoot);
    sync.Start(m_pStore.get(), true, second.Func(), kRoot);
    EXPECT_TRUE(sync.IsRunning(m_strStore));
    EXPECT_TRUE(log.WaitHas("Wait auth sync 1 seconds..."));
    sync.Stop(m_strStore);
    EXPECT_FALSE(sync.IsRunning(m_strStore));
    EXPECT_TRUE(second.calls.empty());  // the second start changed nothing
    EXPECT_FALSE(first.Finished());
    EXPECT_TRUE(first.Errors().empty());
    EXPECT_EQ(peer().Requests(".*/StoreMirror").size(), 1u);
    EXPECT_FALSE(sync.IsRunning(""));

    // A later start runs again, now with the permission version.
    Permit(GrantFolder(), 5);
    Reports third;
    RunSync(third, sync);
    EXPECT_TRUE(third.Finished());
    EXPECT_TRUE(Local(m_inGranted));
    sync.Stop("no such store");
    sync.Wait("no such store");
}

}  // namespace
}  // namespace remotetest
