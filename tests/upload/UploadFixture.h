// Shared fixture of the upload tests: the test server with alice logged in, private folders for
// every XDG variable, a user folder with real metadata stores, a real local block store, and a
// writer that leaves a file the way the drive does at its last release (blocks in the block
// store, the block list in the object database, the record in status 2, queued for upload).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Common/LangCfg.h"
#include "base/DB/PFileInfo.h"
#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "common/PrivateHome.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "platform/UserPrompt.h"
#include "poss/oss/DataCenter.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "vd/db/EditLock.h"
#include "vd/db/MetaStore.h"
#include "vd/net/Upload.h"

namespace uploadtest {

using json = nlohmann::json;
using pbase::CPFileInfo;
using peertest::PeerServer;
inline const std::string kRoot = pbase::ROOT_NODE_ID;
inline const int kMiB = 1024 * 1024;

// A clock the test moves by hand (UTC seconds).
struct FakeClock {
    std::atomic<int32_t> now{1700000000};
    std::function<int32_t()> Fn() {
        return [this] { return now.load(); };
    }
    void Advance(int32_t nSec) { now += nSec; }
};

inline std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 gen(seed);
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

inline std::string Md5(const std::string& s) { return pbase::GetBufferMd5(s.data(), static_cast<uint32_t>(s.size())); }

using testwait::WaitFor;

// Puts a file's bytes into the local block store and its block list into the object database,
// as the drive does when it flushes a written file; returns the record (not saved).
inline CPFileInfo StoreFileContent(const std::string& strStoreId, const std::string& strParentId,
                                   const std::string& strName, const std::string& strBytes, int32_t nTime) {
    CPFileInfo info(true);
    info.strStoreId = strStoreId;
    info.strParentID = strParentId;
    info.strName = strName;
    info.type = pbase::TYPE_FILE;
    info.llSize = static_cast<int64_t>(strBytes.size());
    info.nCTime = info.nATime = info.nMTime = info.nChTime = nTime;
    info.syncStatus = 2;
    std::map<int32_t, BlockInfo> mapBlk;
    for (size_t off = 0, i = 0; off < strBytes.size(); off += pbase::META_DEFAULT_SIZE, ++i) {
        std::string piece = strBytes.substr(off, pbase::META_DEFAULT_SIZE);
        std::string name = Md5(piece);
        EXPECT_EQ(SFileSystem::SCMetaStorager::instance()->PutMeta(name, piece.data(), static_cast<int>(piece.size())),
                  SFileSystem::POSS_OK);
        mapBlk[static_cast<int32_t>(i)] = BlockInfo(static_cast<int32_t>(i), static_cast<int32_t>(piece.size()), name);
    }
    if (!mapBlk.empty()) {
        info.strFileObject = pbase::MakeClusterId(mapBlk);
        SFileSystem::SCObjectDb::instance()->InsertObjects(std::list<SFileSystem::ObjectInfo>{
            SFileSystem::ObjectInfo(info.strFileObject, info.strFileObject, info.llSize, mapBlk)});
    }
    return info;
}

class UploadTest : public peertest::PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        UsePrivateHome(m_env, m_home);
        SCLangCfg::instance()->LoadLanguage(9);
        psdk::SCS3Client::instance()->Disable();
        m_login = LoginSdk();
        m_strUserDir = m_home.PathOf("users/alice");
        boost::filesystem::create_directories(m_strUserDir);
        CMetaStore::SetDbDir(m_strUserDir);
        boost::filesystem::create_directories(m_home.PathOf("blocks/db"));
        boost::filesystem::create_directories(m_home.PathOf("blocks/data"));
        SCDataCenter::instance()->Init(m_home.PathOf("blocks/db"), {m_home.PathOf("blocks/data")});
        SFileSystem::SCMetaStorager::instance()->SetReserveSpace(0);
        // The service opens the edit-lock store at its start; one per process here.
        static TempDir s_editLock("velto-editlock");
        if (!CEditLock::Instance()->IsOpen()) CEditLock::Instance()->Init(s_editLock.path().string());
        m_strStore = StoreOf("alice", "private");
        platform::UserPrompt::Reset();
        // Recording the bodies of megabyte blocks would slow the server down.
        peer().Control("POST", "recordbodies", {{"max", 256 * 1024}});
        peer().ClearRequests();
    }
    void TearDown() override {
        if (m_upload) m_upload->Stop();
        m_upload.reset();
        SCDataCenter::release();
        platform::UserPrompt::Reset();
        PeerTest::TearDown();
    }

    // A manager on the test's clock with short pauses; one worker keeps merges in one place. The
    // error walk comes every 60 idle ticks.
    CUpload& StartUpload(int nWorkers = 3, int64_t llTickMs = 10) {
        m_upload.reset(new CUpload());
        m_upload->SetClock(m_clock.Fn());
        m_upload->SetConnectedProbe([this] { return m_bOnline.load() && psdk::SCHttpSend::instance()->IsConnected(); });
        UploadPeriods periods;
        periods.llTickMs = llTickMs;
        periods.llDeletedIdleMs = 10;
        periods.nDeletedRetrySec = 60;
        m_upload->SetPeriods(periods);
        m_upload->SetWorkerCount(nWorkers);
        m_upload->Init(m_strUserDir);
        return *m_upload;
    }
    void StopUpload() {
        if (m_upload) m_upload->Stop();
        m_upload.reset();
    }

    CMetaStore* Meta(const std::string& store = "") {
        return CMetaStore::GetMetaStore(store.empty() ? m_strStore : store);
    }

    // A file written on the drive: content stored, record saved in status 2 and queued.
    CPFileInfo WriteFile(const std::string& strName, const std::string& strBytes, const std::string& strParent = kRoot,
                         bool bQueue = true) {
        CPFileInfo info = StoreFileContent(m_strStore, strParent, strName, strBytes, m_clock.now);
        EXPECT_TRUE(Meta()->SaveFileInfo(info));
        if (bQueue) m_upload->AddTask(info, false);
        return info;
    }
    // The same file written again with other bytes.
    CPFileInfo Rewrite(const CPFileInfo& old, const std::string& strBytes, bool bQueue = true) {
        CPFileInfo info = StoreFileContent(m_strStore, old.strParentID, old.strName, strBytes, m_clock.now);
        info.strID = old.strID;
        EXPECT_TRUE(Meta()->SaveFileInfo(info));
        if (bQueue) m_upload->AddTask(info, false);
        return info;
    }
    CPFileInfo MakeDir(const std::string& strName, const std::string& strParent = kRoot, bool bQueue = true) {
        CPFileInfo info(true);
        info.strStoreId = m_strStore;
        info.strParentID = strParent;
        info.strName = strName;
        info.type = pbase::TYPE_DIR;
        info.nCTime = info.nATime = info.nMTime = info.nChTime = m_clock.now;
        info.syncStatus = 2;
        EXPECT_TRUE(Meta()->SaveFileInfo(info));
        if (bQueue) m_upload->AddTask(info, false);
        return info;
    }

    int Status(const std::string& strId) {
        CPFileInfo info = Meta()->GetFileInfo(strId);
        return info.IsValid() ? info.syncStatus : -1;
    }
    bool WaitStatus(const std::string& strId, int nStatus, int /*formerDeadline*/ = 0) {
        return WaitFor([&] { return Status(strId) == nStatus; });
    }
    // What a client reading the node from the server gets; null when the server has no such node.
    static json ServerFile(const std::string& strStore, const std::string& strId) {
        try {
            return peer().Control("POST", "filecontent", {{"storeId", strStore}, {"id", strId}});
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    json ServerFile(const std::string& strId) { return ServerFile(m_strStore, strId); }
    // The file is on the server with exactly these bytes.
    ::testing::AssertionResult OnServer(const CPFileInfo& info, const std::string& strBytes) {
        json f = ServerFile(info.strID);
        if (f.is_null()) return ::testing::AssertionFailure() << info.strName << " is not on the server";
        if (f["md5"] != Md5(strBytes) || f["length"] != strBytes.size())
            return ::testing::AssertionFailure() << info.strName << " has other bytes on the server: " << f.dump();
        return ::testing::AssertionSuccess();
    }
    // The block puts so far: path and body size, oldest first.
    static json Puts() {
        return peer().Control("GET", "requestsizes?path=" + PeerServer::Escape("/oss/.*") + "&method=PUT");
    }
    static int PutCount() { return static_cast<int>(Puts().size()); }
    // The records of every /BatchFileMeta request, one array per request.
    static std::vector<json> Batches() {
        std::vector<json> out;
        for (const auto& r : peer().Requests("/api/BatchFileMeta", "POST"))
            out.push_back(json::parse(r["body"].get<std::string>()));
        return out;
    }

    TempDir m_home{"velto-upload"};
    ScopedEnv m_env;
    psdk::LoginInfo m_login;
    std::string m_strUserDir;
    std::string m_strStore;
    FakeClock m_clock;
    std::atomic<bool> m_bOnline{true};
    std::unique_ptr<CUpload> m_upload;
};

}  // namespace uploadtest
