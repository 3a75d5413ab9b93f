// Fixture of the file-layer tests: the drive fixture plus the process-wide block store and
// object database in a folder of their own, a login through the protocol facade, the disk
// registered as the root disk, a clock the test moves, and this process as the caller.
#pragma once

#include <unistd.h>

#include <list>
#include <random>
#include <string>
#include <vector>

#include "DriveFixture.h"
#include "base/Common/Base64.h"
#include "base/Vendor/md5.h"
#include "poss/oss/DataCenter.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"
#include "vd/db/EditLock.h"
#include "vd/db/veltoconf.h"
#include "vd/fuse/FuseCaller.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/protocol.h"

namespace drivetest {

// A clock in milliseconds for the file layer; the disk reads the same clock in seconds.
struct MsClock {
    int64_t ms = 1700000000000LL;
    void Advance(int64_t d) { ms += d; }
};

inline std::string RandomText(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>('a' + gen() % 26);
    return s;
}

class FileTest : public DriveTest {
protected:
    static void SetUpTestSuite() {
        DriveTest::SetUpTestSuite();
        static TempDir s_blocks("velto-blocks");
        static bool s_bInit = false;
        if (!s_bInit) {
            boost::filesystem::create_directories(s_blocks.PathOf("data"));
            SFileSystem::SCMetaStorager::instance()->SetReserveSpace(0);
            SCDataCenter::instance()->Init(s_blocks.path().string(), {s_blocks.PathOf("data")});
            boost::filesystem::create_directories(s_blocks.PathOf("db"));
            if (!CEditLock::Instance()->IsOpen()) CEditLock::Instance()->Init(s_blocks.PathOf("db"));
            s_bInit = true;
        }
    }

    void SetUp() override {
        DriveTest::SetUp();
        // The set-up after the login keeps to the test's folder and mounts nothing.
        ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
        settings.UserDataPath = m_home.PathOf("data");
        settings.ShareMountName = "0";
        CServiceConfig::Instance()->SetSettings(settings);
        CVFile::SetClock([this] { return m_ms.ms; });
        m_disk->SetClock([this] { return static_cast<int32_t>(m_ms.ms / 1000); });
        psdk::HttpResult login = SCProtocol::instance()->Login(peer().Url(), "alice", "secret");
        ASSERT_EQ(login.m_strCode, "OK");
        auto* send = psdk::SCHttpSend::instance();
        send->SetApiUrl(SCProtocol::instance()->GetLoginInfo().strApiUrl);
        send->SetOssUrl(SCProtocol::instance()->GetLoginInfo().strOssUrl);
        send->SetToken(SCProtocol::instance()->GetLoginInfo().strToken);
        SCVDiskManager::instance()->RegisterDisk(m_disk);
        m_caller.reset(new ScopedFuseCaller(static_cast<int32_t>(getpid())));
        m_strStorePath = "/My Space/alice private";
        peer().ClearRequests();
    }

    void TearDown() override {
        StopVFileThreads();
        SetProcessStateProbe(nullptr);
        RemoveProcessFiles(static_cast<int32_t>(getpid()));
        for (const AttachedFile& a : GetAttachedFiles()) RemoveFromAttachProcessFiles(a.strPath);
        CVFile::SetClock(nullptr);
        m_caller.reset();
        DriveTest::TearDown();
    }

    std::string PathOf(const std::string& name) const { return m_strStorePath + "/" + name; }
    // The log line of a file handed to the upload manager.
    static std::string Queued(const std::string& id, const std::string& name) {
        return "Add file to pre directory upload queue , Id = " + id + " , Name = " + name + ",";
    }

    // A file made on the server's side with its contents cut into blocks of the given size.
    json ServerFile(const std::string& name, const std::string& content, size_t blockSize,
                    const std::string& parent = kRoot) {
        json blocks = json::array();
        for (size_t at = 0; at < content.size(); at += blockSize)
            blocks.push_back(pbase::Base64Encode(content.substr(at, blockSize)));
        return peer().Control(
            "POST", "file", {{"storeId", m_strPrivate}, {"parentId", parent}, {"name", name}, {"blocks_b64", blocks}});
    }
    // The store's root listed from the server, as the file system would.
    void ListStore() {
        std::vector<VFileAttr> v;
        ASSERT_EQ(m_disk->readdir(m_strStorePath, v, true), 0);
    }
    // A file created on the drive (not on the server yet), as the create operation records it.
    CPFileInfo LocalFile(const std::string& name) {
        CPFileInfo f(true);
        f.strStoreId = m_strPrivate;
        f.strParentID = kRoot;
        f.strName = name;
        f.type = pbase::TYPE_FILE;
        f.strCUserId = SCProtocol::instance()->GetUserId();
        f.syncStatus = 2;
        EXPECT_TRUE(CMetaStore::GetMetaStore(m_strPrivate)->SaveFileInfo(f));
        return f;
    }
    std::shared_ptr<CVFile> Open(const std::string& path) {
        EXPECT_EQ(m_disk->open(path, 0), 0) << path;
        std::shared_ptr<CVFile> f;
        EXPECT_EQ(m_disk->FindOpenedFile(path, f), 0) << path;
        return f;
    }
    // The whole file through reads of at most 64 KiB.
    static std::string ReadAll(CVFile& f) {
        std::string out;
        std::vector<char> buf(0x10000);
        for (;;) {
            int32_t n = f.read(buf.data(), static_cast<int64_t>(buf.size()), static_cast<int64_t>(out.size()));
            EXPECT_GE(n, 0) << "read at " << out.size();
            if (n <= 0) break;
            out.append(buf.data(), static_cast<size_t>(n));
        }
        return out;
    }
    int64_t SizeSeen(const std::string& path) {
        VFileAttr a;
        EXPECT_EQ(m_disk->getattr(path, a), 0);
        return a.llSize;
    }
    // Pushes the file object's blocks to the object service (what the upload does with them)
    // and returns the bytes the server then holds for the object, block after block.
    std::string UploadAndReadBack(const std::string& fileObject) {
        if (fileObject.empty()) return "";
        std::map<int32_t, BlockInfo> blocks;
        EXPECT_TRUE(SFileSystem::SCObjectDb::instance()->GetObjectBlocks(fileObject, blocks));
        std::string out;
        for (const auto& b : blocks) {
            std::vector<char> data(static_cast<size_t>(b.second.nBlkSize));
            int n = b.second.nBlkSize;
            EXPECT_TRUE(SFileSystem::SCMetaStorager::instance()->GetMeta(b.second.strBlk, data.data(), n, 0));
            EXPECT_TRUE(
                psdk::CRemoteFile::PutBlock(b.second.strBlk, data.data(), static_cast<uint64_t>(n), nullptr).IsOK());
            json got = peer().Control("GET", "block?name=" + b.second.strBlk);
            EXPECT_TRUE(got.is_string()) << b.second.strBlk;
            if (got.is_string()) out += pbase::Base64Decode(got.get<std::string>());
        }
        return out;
    }
    CMetaStore* Meta() { return CMetaStore::GetMetaStore(m_strPrivate); }

    MsClock m_ms;
    std::unique_ptr<ScopedFuseCaller> m_caller;
    std::string m_strStorePath;
};

}  // namespace drivetest
