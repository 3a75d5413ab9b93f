// The background download manager: following a store's changes by time stamp (a page that fails
// is fetched again, never skipped), deletions, and the workers that fetch and check the blocks of
// files of a disk that syncs everything.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/Common/Base64.h"
#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "poss/oss/DataCenter.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "vd/db/MetaStore.h"
#include "vd/db/veltoconf.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/net/Download.h"

using json = nlohmann::json;
namespace fs = boost::filesystem;

namespace {

const std::string kRoot = pbase::ROOT_NODE_ID;

template <typename F>
bool WaitUntil(F&& cond) {
    return testwait::WaitFor(std::forward<F>(cond));
}

// alice's cooperative store, changed by bob (a caller's own changes are not listed back to it),
// its metadata in a folder of the test, the block store of the process, and a root disk.
class DownloadManagerTest : public peertest::PeerTest {
protected:
    static void SetUpTestSuite() {
        PeerTest::SetUpTestSuite();
        static TempDir s_blocks("velto-dlblocks");
        static bool s_bInit = false;
        if (!s_bInit) {
            fs::create_directories(s_blocks.PathOf("data"));
            SFileSystem::SCMetaStorager::instance()->SetReserveSpace(0);
            SCDataCenter::instance()->Init(s_blocks.path().string(), {s_blocks.PathOf("data")});
            s_bInit = true;
        }
    }
    void SetUp() override {
        PeerTest::SetUp();
        psdk::SCS3Client::instance()->Disable();
        LoginSdk();
        CMetaStore::SetDbDir(m_tmp.path().string());
        json s = peer().Control("POST", "store", {{"name", "team"}, {"account", "alice"}, {"type", "cooperative"}});
        m_store = std::to_string(s["id"].get<int>());
        peer().Control("POST", "member", {{"storeId", m_store}, {"account", "bob"}});
        SetSyncMode(SyncMode_All);
        peer().ClearRequests();
    }
    void SetSyncMode(int32_t nMode) {
        VDiskInfo info;
        info.strStoreId = ROOT_STORE_ID;
        info.nSyncMode = nMode;
        auto disk = std::make_shared<CVDisk>();
        disk->SetDiskInfo(info);
        SCVDiskManager::instance()->RegisterDisk(disk);
    }
    // A disk of the store itself: the manager follows every registered disk's store.
    void RegisterStoreDisk() {
        VDiskInfo info;
        info.strStoreId = m_store;
        auto disk = std::make_shared<CVDisk>();
        disk->SetDiskInfo(info);
        SCVDiskManager::instance()->RegisterDisk(disk);
    }
    // A file of bob's whose blocks the object service holds.
    json ServerFile(const std::string& name, const std::string& content, const std::string& parent = kRoot) {
        json blocks = json::array();
        for (size_t at = 0; at < content.size(); at += 4096)
            blocks.push_back(pbase::Base64Encode(content.substr(at, 4096)));
        return peer().Control(
            "POST", "file",
            {{"storeId", m_store}, {"parentId", parent}, {"name", name}, {"account", "bob"}, {"blocks_b64", blocks}});
    }
    int32_t ServerTime() { return peer().State()["stores"][m_store]["modifiedTime"]; }
    CMetaStore* Meta() { return CMetaStore::GetMetaStore(m_store); }
    int32_t StatusOf(const std::string& id) {
        int32_t n = -1;
        Meta()->GetSyncStatus(id, n);
        return n;
    }
    static std::string Bytes(size_t n, char seed) {
        std::string s(n, seed);
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
        return s;
    }

    TempDir m_tmp{"velto-dlmanager"};
    std::string m_store;
};

TEST_F(DownloadManagerTest, AFailedPageIsFetchedAgainInsteadOfSkipped) {
    peer().SetConfig({{"timestamp_page", 1}});
    json a = ServerFile("a.txt", "alpha");
    json b = ServerFile("b.txt", Bytes(9000, 'b'));
    const int32_t nServer = ServerTime();

    CDownload download(SCVDiskManager::instance());
    uint32_t nStamp = 0, nDeleteStamp = 0;
    peer().Fail(".*/FilesByTimestamp", "json", {{"status", 500}, {"code", "Busy"}, {"times", 1}});
    EXPECT_FALSE(download.SyncStorePages(m_store, nServer, nStamp, nDeleteStamp));
    EXPECT_EQ(nStamp, 0u) << "nothing applied: the stamp stays";
    EXPECT_FALSE(Meta()->IsExist(a["id"]));

    EXPECT_TRUE(download.SyncStorePages(m_store, nServer, nStamp, nDeleteStamp));
    EXPECT_EQ(nStamp, static_cast<uint32_t>(nServer));
    EXPECT_TRUE(Meta()->IsExist(a["id"]));
    EXPECT_TRUE(Meta()->IsExist(b["id"]));
    // Both are files of a disk that syncs everything, with blocks not local yet: queued.
    std::vector<TaskInfo> tasks;
    download.GetTasks(tasks);
    EXPECT_EQ(tasks.size(), 2u);
    // The failed page, then the pages of the changes: the server never splits one second's changes,
    // so two files made within one second are one page, a second apart two.
    auto second = [](const json& n) {
        return std::max(n["editedTime"].get<int64_t>(), n["modifiedTime"].get<int64_t>());
    };
    const size_t nPages = second(a) == second(b) ? 1 : 2;
    EXPECT_EQ(peer().Requests(".*/FilesByTimestamp").size(), 1 + nPages);
}

TEST_F(DownloadManagerTest, DeletionsOnTheServerLeaveTheStore) {
    json a = ServerFile("a.txt", "alpha");
    CDownload download(SCVDiskManager::instance());
    uint32_t nStamp = 0, nDeleteStamp = 0;
    ASSERT_TRUE(download.SyncStorePages(m_store, ServerTime(), nStamp, nDeleteStamp));
    ASSERT_TRUE(Meta()->IsExist(a["id"]));

    // bob removes it.
    long status = 0;
    json login = json::parse(
        peertest::PeerServer::Http("GET", peer().Url() + "/user/clientLogin", "", &status,
                                   {"X-PFS-Account: bob", "X-PFS-Password: bob-pass", "X-PFS-ClientId: x"}));
    peertest::PeerServer::Http("DELETE", peer().Url() + "/api/RemoveFiles", json::array({a["id"]}).dump(), &status,
                               {"Authorization: Bearer " + login["data"]["token"].get<std::string>(),
                                "X-PFS-StoreId: " + m_store, "Content-Type: application/json"});
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(download.SyncStorePages(m_store, ServerTime(), nStamp, nDeleteStamp));
    EXPECT_FALSE(Meta()->IsExist(a["id"]));
    EXPECT_GT(nDeleteStamp, 0u);
}

TEST_F(DownloadManagerTest, OnlyADiskThatSyncsEverythingQueuesDownloads) {
    SetSyncMode(SyncMode_Intelligent);
    json a = ServerFile("a.txt", "alpha");
    CDownload download(SCVDiskManager::instance());
    uint32_t nStamp = 0, nDeleteStamp = 0;
    ASSERT_TRUE(download.SyncStorePages(m_store, ServerTime(), nStamp, nDeleteStamp));
    EXPECT_TRUE(Meta()->IsExist(a["id"]));
    download.InitStore(m_store);
    EXPECT_FALSE(download.HasTasks());

    SetSyncMode(SyncMode_All);
    download.InitStore(m_store);
    EXPECT_TRUE(download.HasTasks());
}

TEST_F(DownloadManagerTest, WorkersFetchCheckAndStoreTheBlocks) {
    const std::string good = Bytes(10000, 'g');
    json fGood = ServerFile("good.bin", good);
    json fBad = ServerFile("bad.bin", Bytes(5000, 'x'));
    // The object service hands out other bytes under one of bad.bin's block names.
    const std::string badBlock = pbase::GetStringMd5(Bytes(5000, 'x').substr(0, 4096));
    peer().Control("POST", "corruptblock", {{"name", badBlock}, {"b64", pbase::Base64Encode(std::string(4096, 'z'))}});
    // A listing whose one block ends before the file's size: fetched whole, yet not the file.
    json fShort = peer().Control("POST", "file",
                                 {{"storeId", m_store},
                                  {"parentId", kRoot},
                                  {"name", "short.bin"},
                                  {"account", "bob"},
                                  {"blocks_b64", {pbase::Base64Encode(Bytes(4096, 's'))}},
                                  {"size", 9000}});

    CDownload download(SCVDiskManager::instance());
    download.SetConnectedProbe([] { return true; });
    download.SetStoreTimeSource([this](const std::string& store, int32_t& t) {
        if (store != m_store) return false;
        t = ServerTime();
        return true;
    });
    DownloadPeriods periods;
    periods.llIdleMs = 5;
    periods.llMirrorMs = 5;
    download.SetPeriods(periods);
    RegisterStoreDisk();
    LogCapture log;
    download.Start();

    ASSERT_TRUE(WaitUntil([&] { return StatusOf(fGood["id"]) == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return log.Has("File block " + badBlock + " hash check error after download!"); }));
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(fBad["id"]) == 4; }));
    ASSERT_TRUE(WaitUntil([&] { return log.Has("The blocks of short.bin do not hold its 9000 bytes"); }));
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(fShort["id"]) == 4; }));
    download.Stop();
    EXPECT_FALSE(SFileSystem::SCObjectDb::instance()->IsExistObject(fShort["cluster"]));

    EXPECT_TRUE(SFileSystem::SCObjectDb::instance()->IsExistObject(fGood["cluster"]));
    EXPECT_FALSE(SFileSystem::SCObjectDb::instance()->IsExistObject(fBad["cluster"]));
    EXPECT_FALSE(SFileSystem::SCMetaStorager::instance()->IsExistMeta(badBlock));
    std::map<int32_t, BlockInfo> blocks;
    ASSERT_TRUE(SFileSystem::SCObjectDb::instance()->GetObjectBlocks(fGood["cluster"], blocks));
    std::string back;
    for (const auto& b : blocks) {
        std::string data(static_cast<size_t>(b.second.nBlkSize), '\0');
        int n = b.second.nBlkSize;
        ASSERT_TRUE(SFileSystem::SCMetaStorager::instance()->GetMeta(b.second.strBlk, &data[0], n, 0));
        back += data.substr(0, static_cast<size_t>(n));
    }
    EXPECT_TRUE(back == good);

    // A file whose blocks are all local (good.bin's first two) is completed without a fetch.
    json copy = ServerFile("copy.bin", good.substr(0, 8192));
    peer().ClearRequests();
    CDownload again(SCVDiskManager::instance());
    again.SetConnectedProbe([] { return true; });
    again.SetStoreTimeSource([this](const std::string& store, int32_t& t) {
        if (store != m_store) return false;
        t = ServerTime();
        return true;
    });
    again.SetPeriods(periods);
    again.Start();
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(copy["id"]) == 1; }));
    again.Stop();
    // (bad.bin, still waiting, is tried again; copy.bin's blocks are not asked for.)
    for (const std::string& part : {good.substr(0, 4096), good.substr(4096, 4096)}) {
        EXPECT_TRUE(peer().Requests("/oss/" + pbase::GetStringMd5(part), "GET").empty());
    }
}

TEST_F(DownloadManagerTest, SyncMetaNoticeCapsTheSyncedCount) {
    CDownload download(SCVDiskManager::instance());
    LogCapture log;
    download.NotifySyncMeta(10, 15);
    download.NotifySyncMeta(0, 0);
    download.NotifySyncMeta(3, 1);
    EXPECT_TRUE(log.Has("Sync file meta : percent: 100 , Total 10 , Synced 10"));
    EXPECT_TRUE(log.Has("Sync file meta : percent: 0 , Total 0 , Synced 0"));
    EXPECT_TRUE(log.Has("Sync file meta : percent: 33 , Total 3 , Synced 1"));
}

}  // namespace
