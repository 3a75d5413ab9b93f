// The read-only attribute as the mounted drive shows it: a read-only file or folder has no write
// bit, a check for writing is refused, and so is an open of the file for writing; cleared, the
// node is writable again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuse/FuseFixture.h"

namespace fusetest {
namespace {

class AttributeTest : public FuseTest {};

TEST_F(AttributeTest, AReadOnlyFileOrFolderShowsNoWriteBit) {
    MakeNode(m_strPrivate, kRoot, "docs", 0);
    ServerFile("a.txt", "read me", 1024);
    ASSERT_EQ(Tool({"ls", m_storeDir}).exitCode, 0);
    for (const std::string name : {"a.txt", "docs"}) {
        SCOPED_TRACE(name);
        const std::string fusePath = m_strStorePath + "/" + name;
        const std::string path = OnDrive(name);
        const uint32_t attr = p_win_get_attributes(fusePath.c_str());
        ASSERT_EQ(p_win_set_attributes(fusePath.c_str(), attr | 1), 0);
        struct stat st;
        ASSERT_EQ(ChildErrno([&] { return stat(path.c_str(), &st); }), 0);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0500u);
        EXPECT_EQ(ChildErrno([&] { return access(path.c_str(), W_OK); }), EACCES);
        EXPECT_EQ(ChildErrno([&] { return access(path.c_str(), R_OK | X_OK); }), 0);
        if (name == "a.txt") {
            EXPECT_EQ(ChildErrno([&] { return open(path.c_str(), O_WRONLY); }), EACCES);
            EXPECT_EQ(ChildErrno([&] { return open(path.c_str(), O_RDWR); }), EACCES);
            EXPECT_EQ(ChildErrno([&] { return truncate(path.c_str(), 0); }), EACCES);
            EXPECT_EQ(Tool({"cat", path}).out, "read me");
        }

        ASSERT_EQ(p_win_set_attributes(fusePath.c_str(), attr), 0);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(ChildErrno([&] { return access(path.c_str(), W_OK); }), 0);
        if (name == "a.txt") {
            EXPECT_EQ(ChildErrno([&] { return open(path.c_str(), O_RDWR); }), 0);
        }
    }
}

}  // namespace
}  // namespace fusetest
