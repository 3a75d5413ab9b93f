// Files written through the drive's own file layer (opened, written and released on the disk)
// reach the server through the process's upload manager; documents an editor saved under a new
// id get their original id back at start; a document's server lock goes once it is uploaded.
#include <boost/filesystem.hpp>

#include "UploadFixture.h"
#include "base/Common/Common.h"
#include "vd/FileFixture.h"
#include "vd/db/veltoconf.h"
#include "vd/net/Upload.h"

namespace drivetest {
namespace {

using uploadtest::Bytes;
using uploadtest::FakeClock;
using uploadtest::Md5;
using uploadtest::WaitFor;

class DriveUploadTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        // A block store of this test's own.
        SCDataCenter::release();
        boost::filesystem::create_directories(m_home.PathOf("blocks/data"));
        SCDataCenter::instance()->Init(m_home.PathOf("blocks"), {m_home.PathOf("blocks/data")});
        SFileSystem::SCMetaStorager::instance()->SetReserveSpace(0);
        m_strUserDir = CServiceConfig::Instance()->GetSettings().UserDir;
        CUpload* pUpload = SCUpload::instance();
        pUpload->SetClock(m_clock.Fn());
        pUpload->SetConnectedProbe([] { return psdk::SCHttpSend::instance()->IsConnected(); });
        UploadPeriods periods;
        periods.llTickMs = 10;
        periods.llDeletedIdleMs = 10;
        pUpload->SetPeriods(periods);
    }
    void TearDown() override {
        SCUpload::instance()->Stop();
        FileTest::TearDown();
        SCDataCenter::release();
    }
    // A file created on the drive, written in pieces of 128 KiB and released.
    CPFileInfo WriteOnDrive(const std::string& name, const std::string& bytes) {
        CPFileInfo rec = LocalFile(name);
        std::shared_ptr<CVFile> f = Open(PathOf(name));
        EXPECT_TRUE(f);
        for (size_t at = 0; f && at < bytes.size(); at += 128 * 1024) {
            const std::string piece = bytes.substr(at, 128 * 1024);
            EXPECT_EQ(f->write(piece.data(), static_cast<int64_t>(piece.size()), static_cast<int64_t>(at)),
                      static_cast<int32_t>(piece.size()));
        }
        f.reset();
        EXPECT_EQ(m_disk->release(PathOf(name)), 0);
        return rec;
    }
    int Status(const std::string& id) {
        CPFileInfo info = Meta()->GetFileInfo(id);
        return info.IsValid() ? info.syncStatus : -1;
    }
    // Waits for the status while the clock moves on, so that quiet periods pass.
    bool Settle(const std::string& id, int nStatus) {
        return WaitFor([&] {
            if (Status(id) == nStatus) return true;
            m_clock.Advance(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        });
    }
    ::testing::AssertionResult OnServer(const std::string& id, const std::string& bytes) {
        json f = peer().Control("POST", "filecontent", {{"storeId", m_strPrivate}, {"id", id}});
        if (f["md5"] != Md5(bytes) || f["length"] != bytes.size())
            return ::testing::AssertionFailure() << "other bytes on the server: " << f.dump();
        return ::testing::AssertionSuccess();
    }

    FakeClock m_clock;
    std::string m_strUserDir;
};

TEST_F(DriveUploadTest, FilesWrittenOnTheDriveEndOnTheServer) {
    SCUpload::instance()->Init(m_strUserDir);
    const std::string small = Bytes(3000, 1);
    const std::string large = Bytes(12 * 1024 * 1024 + 17, 2);
    CPFileInfo a = WriteOnDrive("small.txt", small);
    CPFileInfo b = WriteOnDrive("large.bin", large);
    ASSERT_TRUE(Settle(a.strID, 1));
    ASSERT_TRUE(Settle(b.strID, 1));
    EXPECT_TRUE(OnServer(a.strID, small));
    EXPECT_TRUE(OnServer(b.strID, large));
    // The drive reads the small file back from its merged block.
    std::shared_ptr<CVFile> f = Open(PathOf("small.txt"));
    EXPECT_EQ(ReadAll(*f), small);
    f.reset();
    EXPECT_EQ(m_disk->release(PathOf("small.txt")), 0);

    // Written again: the new bytes replace the old ones on the server.
    const std::string again = Bytes(5000, 3);
    std::shared_ptr<CVFile> g = Open(PathOf("small.txt"));
    ASSERT_EQ(g->truncate(PathOf("small.txt"), 0), 0);
    ASSERT_EQ(g->write(again.data(), static_cast<int64_t>(again.size()), 0), static_cast<int32_t>(again.size()));
    g.reset();
    ASSERT_EQ(m_disk->release(PathOf("small.txt")), 0);
    ASSERT_TRUE(WaitFor([&] { return Status(a.strID) != 1; }));
    ASSERT_TRUE(Settle(a.strID, 1));
    EXPECT_TRUE(OnServer(a.strID, again));
}

TEST_F(DriveUploadTest, AtStartADocumentSavedUnderANewIdGetsItsOriginalIdBack) {
    const std::string v1 = "version one";
    json node = ServerFile("report.docx", v1, 1024);
    ListStore();
    const std::string orgId = node["id"];
    // The editor saved through a temporary file: the path now names a new node.
    Meta()->DeleteIdList({orgId});
    m_disk->DeleteIdMap(PathOf("report.docx"), false);
    const std::string v2 = "version two, longer";
    CPFileInfo saved = WriteOnDrive("report.docx", v2);
    ASSERT_NE(saved.strID, orgId);
    CEditLock::Instance()->Add(m_strPrivate, orgId, pbase::ToWindowsPath(PathOf("report.docx")));

    SCUpload::instance()->Init(m_strUserDir);
    std::vector<EditLockInfo> locks;
    CEditLock::Instance()->GetAll(locks);
    EXPECT_TRUE(locks.empty());
    EXPECT_FALSE(Meta()->IsExist(saved.strID));
    ASSERT_TRUE(Settle(orgId, 1));
    // The server's file got the new content as a new version of the same file.
    EXPECT_TRUE(OnServer(orgId, v2));
    EXPECT_EQ(peer().Control("POST", "filecontent", {{"storeId", m_strPrivate}, {"id", orgId}})["version"], 2);
}

TEST_F(DriveUploadTest, ADocumentsServerLockGoesOnceItIsUploaded) {
    SCUpload::instance()->Init(m_strUserDir);
    json node = ServerFile("plan.docx", "old", 1024);
    ListStore();
    const std::string id = node["id"];
    ASSERT_EQ(SCProtocol::instance()->LockFile(m_strPrivate, id).m_strCode, "OK");
    Meta()->SetShareStatus(id, 1);
    Meta()->SetAttr(id, 1);
    // The editor's copy, written and queued as the editing-process monitor does.
    const std::string bytes = "the plan, edited";
    CPFileInfo rec = uploadtest::StoreFileContent(m_strPrivate, kRoot, "plan.docx", bytes, m_clock.now);
    rec.strID = id;
    rec.attr = 1;
    rec.shareStatus = 1;
    ASSERT_TRUE(Meta()->SaveFileInfo(rec));
    SCUpload::instance()->AddTask(rec, true);
    ASSERT_TRUE(Settle(id, 1));
    ASSERT_TRUE(WaitFor([&] { return peer().State()["locks"].empty(); }));
    int32_t attr = -1, share = -1;
    ASSERT_TRUE(WaitFor([&] { return Meta()->GetAttr(id, attr) && (attr & 1) == 0; }));
    ASSERT_TRUE(Meta()->GetShareStatus(id, share));
    EXPECT_EQ(share & 1, 0);
    EXPECT_TRUE(OnServer(id, bytes));
}

}  // namespace
}  // namespace drivetest
