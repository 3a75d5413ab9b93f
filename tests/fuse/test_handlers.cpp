// The file-system handlers called directly, for what a mount never shows: writes longer than a
// block, reads longer than the read size, calls by processes that did not open the file, the
// operations that do nothing, the statistics and the file managers' attribute and delete calls.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/Common/Base64.h"
#include "common/LogCapture.h"
#include "vd/FileFixture.h"
#include "vd/fuse/FuseGuard.h"
#include "vd/fuse/fuse_hander.h"

namespace {

using drivetest::json;
using drivetest::kRoot;
using pbase::CPFileInfo;

class HandlerTest : public drivetest::FileTest {
protected:
    std::string Path(const std::string& name) const { return m_strStorePath + "/" + name; }
};

TEST_F(HandlerTest, RootStatisticsAndTheCallsThatDoNothing) {
    struct stat st;
    ASSERT_EQ(p_fuse_getattr("/", &st), 0);
    EXPECT_EQ(st.st_mode, 0x41C0u);
    EXPECT_EQ(st.st_size, 0x10000000000LL);
    EXPECT_EQ(st.st_nlink, 2u);

    VDiskInfo info = m_disk->GetDiskInfo();
    info.llTotalSize = 1000000;
    info.llFreeSize = 500000;
    m_disk->SetDiskInfo(info);
    struct statvfs vfs;
    std::memset(&vfs, 0, sizeof vfs);
    ASSERT_EQ(p_fuse_statfs("/", &vfs), 0);
    EXPECT_EQ(vfs.f_bsize, 4096u);
    EXPECT_EQ(vfs.f_blocks, 244u);
    EXPECT_EQ(vfs.f_bfree, 122u);
    EXPECT_EQ(vfs.f_bavail, 122u);
    EXPECT_EQ(vfs.f_namemax, 255u);

    char buf[8];
    EXPECT_EQ(p_fuse_readlink("/x", buf, sizeof buf), 0);
    // Only files and folders exist on the drive.
    EXPECT_EQ(p_fuse_mknod("/x", S_IFIFO, 0), -EPERM);
    EXPECT_EQ(p_fuse_symlink("/x", "/y"), -EPERM);
    EXPECT_EQ(p_fuse_link("/x", "/y"), -EPERM);
    EXPECT_EQ(p_fuse_chmod("/x", 0777), 0);
    EXPECT_EQ(p_fuse_chown("/x", 1, 1), 0);
    EXPECT_EQ(p_fuse_access("/x", R_OK), 0);
    EXPECT_EQ(p_fuse_opendir("/", nullptr), 0);
    EXPECT_EQ(p_fuse_opendir("/My Space", nullptr), 0);
}

TEST_F(HandlerTest, FileManagerAttributesAndDeleteRequests) {
    ServerFile("a.txt", "a", 1024);
    MakeNode(m_strPrivate, kRoot, "docs", 0);
    ListStore();
    EXPECT_EQ(p_win_get_attributes("/"), 16u);
    EXPECT_EQ(p_win_get_attributes(Path("a.txt").c_str()), 0x20u);
    EXPECT_EQ(p_win_get_attributes(Path("docs").c_str()), 0x10u);
    EXPECT_EQ(p_win_get_attributes(Path("none.txt").c_str()), 32u);  // the query failed
    // 0x80 is not stored; a file can't become a folder.
    EXPECT_EQ(p_win_set_attributes(Path("a.txt").c_str(), 0x81), 0);
    EXPECT_EQ(p_win_get_attributes(Path("a.txt").c_str()), 0x1u);
    EXPECT_EQ(p_win_set_attributes(Path("a.txt").c_str(), 0x10), 0);
    EXPECT_EQ(p_win_get_attributes(Path("a.txt").c_str()), 0x1u);
    // Times in 100 ns steps since 1601: 1700000000 s after 1970.
    const uint64_t ticks = (1700000000ULL + 11644473600ULL) * 10000000ULL;
    pbase::FILETIME ft{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
    pbase::FILETIME zero{0, 0};
    EXPECT_EQ(p_win_set_times(Path("a.txt").c_str(), &zero, &zero, &ft), 0);
    EXPECT_EQ(Meta()->GetFileInfo(Meta()->GetFileInfoByPath("/a.txt").strID).nMTime, 1700000000);

    const std::vector<std::pair<std::string, int>> requests = {
        {"/", -EACCES}, {"/My Space", -EACCES}, {m_strStorePath, -EACCES}, {Path("docs"), 0}, {Path("a.txt"), 0},
    };
    for (const auto& r : requests) EXPECT_EQ(p_win_request_delete(r.first.c_str()), r.second) << r.first;
}

TEST_F(HandlerTest, LongWritesAndReadsAreServedInPieces) {
    // 25 MiB in one call: three pieces of 10, 10 and 5 MiB at their offsets.
    const std::string content = drivetest::RandomText(25 * 1024 * 1024, 5);
    struct fuse_file_info fi;
    std::memset(&fi, 0, sizeof fi);
    fi.flags = O_RDWR;
    ASSERT_EQ(p_fuse_create(Path("big.bin").c_str(), S_IFREG | 0644, &fi), 0);
    EXPECT_EQ(p_fuse_write(Path("big.bin").c_str(), content.data(), content.size(), 0, &fi),
              static_cast<int>(content.size()));
    // A read longer than the read size, across the first block's end.
    std::string back(200 * 1024, '\0');
    const off_t at = 10 * 1024 * 1024 - 100 * 1024;
    EXPECT_EQ(p_fuse_read(Path("big.bin").c_str(), &back[0], back.size(), at, &fi), static_cast<int>(back.size()));
    EXPECT_TRUE(back == content.substr(at, back.size()));
    EXPECT_EQ(p_fuse_fsync(Path("big.bin").c_str(), 0, &fi), 0);
    EXPECT_EQ(p_fuse_release(Path("big.bin").c_str(), &fi), 0);

    CPFileInfo stored = Meta()->GetFileInfoByPath("/big.bin");
    EXPECT_EQ(stored.llSize, static_cast<int64_t>(content.size()));
    std::map<int32_t, BlockInfo> blocks;
    ASSERT_TRUE(SFileSystem::SCObjectDb::instance()->GetObjectBlocks(stored.strFileObject, blocks));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2].nBlkSize, 5 * 1024 * 1024);
    EXPECT_TRUE(UploadAndReadBack(stored.strFileObject) == content);
}

// An open keeps the kernel's pages of a file whose record did not change since the file's last
// open, so that a read of it again never reaches the drive; a change on the server, or bytes
// written through an opening of the file, drop them.
TEST_F(HandlerTest, PagesAreKeptOnlyForAFileWhoseRecordDidNotChange) {
    // Made long ago: the listing takes a record whose time differs as the server's newer one.
    json node = peer().Control("POST", "file",
                               {{"storeId", m_strPrivate},
                                {"parentId", kRoot},
                                {"name", "k.txt"},
                                {"blocks_b64", {pbase::Base64Encode("first")}},
                                {"editedTime", 1600000000}});
    ListStore();
    const std::string path = Path("k.txt");
    auto openAndRelease = [&] {
        struct fuse_file_info fi;
        std::memset(&fi, 0, sizeof fi);
        fi.flags = O_RDONLY;
        EXPECT_EQ(p_fuse_open(path.c_str(), &fi), 0);
        const unsigned keep = fi.keep_cache;
        EXPECT_EQ(p_fuse_release(path.c_str(), &fi), 0);
        return keep;
    };
    EXPECT_EQ(openAndRelease(), 0u);
    EXPECT_EQ(openAndRelease(), 1u);

    peer().Control("POST", "file_content",
                   {{"storeId", m_strPrivate}, {"fileId", node["id"]}, {"blocks_b64", {pbase::Base64Encode("other")}}});
    ListStore();
    EXPECT_EQ(openAndRelease(), 0u);
    EXPECT_EQ(openAndRelease(), 1u);

    struct fuse_file_info writer;
    std::memset(&writer, 0, sizeof writer);
    writer.flags = O_RDWR;
    ASSERT_EQ(p_fuse_open(path.c_str(), &writer), 0);
    ASSERT_EQ(p_fuse_write(path.c_str(), "third", 5, 0, &writer), 5);
    EXPECT_EQ(openAndRelease(), 0u);
    ASSERT_EQ(p_fuse_release(path.c_str(), &writer), 0);
    EXPECT_EQ(openAndRelease(), 0u);
    EXPECT_EQ(openAndRelease(), 1u);
}

TEST_F(HandlerTest, CallsOfAProcessThatDidNotOpenTheFile) {
    ServerFile("r.txt", "read me", 1024);
    ListStore();
    const int32_t other = static_cast<int32_t>(getppid());
    {
        ScopedFuseCaller caller(other);
        struct fuse_file_info fi;
        std::memset(&fi, 0, sizeof fi);
        char buf[32] = {0};
        // The read opens the file for the process first.
        EXPECT_EQ(p_fuse_read(Path("r.txt").c_str(), buf, sizeof buf, 0, &fi), 7);
        EXPECT_EQ(std::string(buf), "read me");
        EXPECT_TRUE(IsOpenedByPid(other, Meta()->GetFileInfoByPath("/r.txt").strID));
        // An open that fails is the read's answer.
        EXPECT_EQ(p_fuse_read(Path("gone.txt").c_str(), buf, sizeof buf, 0, &fi), -ENOENT);
    }
    // An fsync of a file the caller never opened does nothing and succeeds.
    struct fuse_file_info none;
    std::memset(&none, 0, sizeof none);
    EXPECT_EQ(p_fuse_fsync(Path("r.txt").c_str(), 0, &none), 0);
    RemoveProcessFiles(other);
}

TEST_F(HandlerTest, CreateWithAFolderModeMakesAFolderAndTimesKeepWhatIsLeftAlone) {
    struct fuse_file_info fi;
    std::memset(&fi, 0, sizeof fi);
    ASSERT_EQ(p_fuse_create(Path("made").c_str(), S_IFDIR | 0755, &fi), 0);
    json st = peer().State();
    bool bDir = false;
    for (auto& n : st["nodes"][m_strPrivate]) bDir |= n["name"] == "made" && n["type"] == 0;
    EXPECT_TRUE(bDir);

    ServerFile("t.txt", "t", 1024);
    ListStore();
    const std::string id = Meta()->GetFileInfoByPath("/t.txt").strID;
    Meta()->UpdateATime(id, 1000);
    Meta()->UpdateMTime(id, 2000);
    struct timespec tv[2] = {{0, UTIME_OMIT}, {5000, 0}};
    ASSERT_EQ(p_fuse_utimens(Path("t.txt").c_str(), tv), 0);
    EXPECT_EQ(Meta()->GetFileInfo(id).nATime, 1000);
    EXPECT_EQ(Meta()->GetFileInfo(id).nMTime, 5000);
}

}  // namespace

namespace {

int Throws(const char* szWhat, int nValue) {
    if (nValue < 0) throw std::runtime_error(szWhat);
    if (nValue == 0) throw 7;
    return nValue;
}

}  // namespace

// What the FUSE library calls: an exception out of a handler is logged and answered with -EIO
// instead of ending the service.
TEST(FuseGuardTest, AnExceptionBecomesEio) {
    LogCapture log;
    EXPECT_EQ((FuseGuard<Throws>::Call("x", 5)), 5);
    EXPECT_EQ((FuseGuard<Throws>::Call("disk gone", -1)), -EIO);
    EXPECT_EQ((FuseGuard<Throws>::Call("x", 0)), -EIO);
    EXPECT_EQ(log.Count("File system call failed with an exception: disk gone", google::GLOG_ERROR), 1);
    EXPECT_EQ(log.Count("File system call failed with an exception", google::GLOG_ERROR), 2);
}
