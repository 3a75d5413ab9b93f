// Shared fixture of the drive tests: the test server with alice logged in, private folders for
// every XDG variable, a data folder for the metadata stores, English space names, and a root
// disk that is not mounted (its operations are called directly).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Common/LangCfg.h"
#include "base/DB/PFileInfo.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "common/PrivateHome.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/ServerFlight.h"
#include "vd/fuse/vDisk.h"

namespace drivetest {

using json = nlohmann::json;
using pbase::CPFileInfo;
inline const std::string kRoot = pbase::ROOT_NODE_ID;

// A clock the test moves by hand.
struct FakeClock {
    int32_t now = 1700000000;
    std::function<int32_t()> Fn() {
        return [this] { return now; };
    }
};

class DriveTest : public peertest::PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        // Each test meets a server that is heard: a silence an earlier test's failed calls left
        // would otherwise last until a handler's call is served.
        serverwait::Forget();
        UsePrivateHome(m_env, m_home);
        m_env.Set("VELTO_DRIVE_ROOT", m_home.PathOf("drives"));
        boost::filesystem::create_directories(m_home.PathOf("users/alice"));
        SCLangCfg::instance()->LoadLanguage(5);
        psdk::SCS3Client::instance()->Disable();
        m_login = LoginSdk();
        CMetaStore::SetDbDir(m_home.PathOf("users/alice"));
        m_strPrivate = StoreOf("alice", "private");

        VDiskInfo info;
        info.strStoreId = ROOT_STORE_ID;
        info.strMountName = "Y:\\";
        info.strVolumeName = "Velto Disk";
        info.llTotalSize = 0x10000000000LL;
        info.llFreeSize = 0x10000000000LL;
        info.nDiskType = 0;
        m_disk = std::make_shared<CVDisk>();
        m_disk->SetDiskInfo(info);
        m_disk->SetClock(m_clock.Fn());
        peer().ClearRequests();
    }

    static std::string MakeStore(const std::string& name, const std::string& kind) {
        json s = peer().Control("POST", "store", {{"name", name}, {"account", "alice"}, {"type", kind}});
        return std::to_string(s["id"].get<int>());
    }
    // Writes the server's whole tree of a store into its metadata database, as listings do.
    static void FillFromServer(const std::string& store, const std::string& dir = kRoot) {
        std::vector<CPFileInfo> children;
        psdk::Result r =
            psdk::SCSdkContext::instance()->GetRemoteStore(store)->GetRemoteFile()->GetDirectSubFiles(dir, children);
        ASSERT_TRUE(r.IsOK()) << r.m_strCode;
        for (CPFileInfo& c : children) c.syncStatus = 1;
        CMetaStore* meta = CMetaStore::GetMetaStore(store);
        ASSERT_TRUE(static_cast<pbase::CFileStore*>(meta)->InsertFileMetaList(children));
        for (const CPFileInfo& c : children)
            if (c.IsDir()) FillFromServer(store, c.strID);
    }
    int CountRequests(const std::string& pathRegex) { return static_cast<int>(peer().Requests(pathRegex).size()); }

    TempDir m_home{"velto-drive"};
    ScopedEnv m_env;
    psdk::LoginInfo m_login;
    std::string m_strPrivate;
    FakeClock m_clock;
    std::shared_ptr<CVDisk> m_disk;
};

}  // namespace drivetest
