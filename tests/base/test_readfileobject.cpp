// The file-object reader: block cutting, block names, file object ids, callbacks and failures.

#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "base/Common/Err.h"
#include "base/Common/ReadFileObject.h"
#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

namespace fs = boost::filesystem;

namespace {

const int64_t kMiB = 1024 * 1024;
// The tests take 10 MiB, 10,485,760 bytes, as the reader's block size; ExactBlockThenEnd fails if
// ReadNext cuts blocks at another size.
const int64_t kBlock = 10 * kMiB;

class ReadFileObjectTest : public ::testing::Test {
protected:
    // A file of `size` bytes with content that differs from block to block.
    std::string MakeFile(const std::string& name, int64_t size, std::string* content = nullptr) {
        std::string data(static_cast<size_t>(size), '\0');
        for (int64_t i = 0; i < size; ++i) {
            // The i * 131 part repeats after 256 bytes and kBlock is a multiple of 256, so without
            // the second term whole blocks would be identical and share one MD5. With it, block 0
            // starts with byte 0, block 1 with 7 and block 2 with 14, and a mixed-up block order
            // shows.
            data[static_cast<size_t>(i)] = static_cast<char>((i * 131 + i / kBlock * 7) & 0xFF);
        }
        const std::string path = (m_dir / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader opens the path.
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        if (content) {
            *content = std::move(data);
        }
        return path;
    }

    // Must stay above m_dir, whose initialiser calls path() on it.
    TempDir m_tmp{"rfo"};
    const fs::path m_dir = m_tmp.path();
};

struct Call {
    std::string md5;
    int32_t blockNo;
    int32_t size;
};

TEST_F(ReadFileObjectTest, BlocksAndIdsBySize) {
    // The first three sizes fit in one block; the last spills a single byte into a second one.
    for (int64_t size : {int64_t(1), int64_t(5), kBlock, kBlock + 1}) {
        SCOPED_TRACE(size);
        std::string content;
        const std::string path = MakeFile("f" + std::to_string(size), size, &content);
        std::vector<std::string> expectedMd5;
        // For kBlock + 1 the offsets are 0 and 10,485,760; substr cuts its count to what is left,
        // so the second digest covers one byte.
        for (int64_t off = 0; off < size; off += kBlock) {
            expectedMd5.push_back(pbase::GetStringMd5(content.substr(static_cast<size_t>(off), kBlock)));
        }

        std::vector<Call> calls;
        CReadFileObject reader;
        ASSERT_TRUE(reader.Init(path, [&](const std::string& md5, int32_t no, int32_t n) {
            calls.push_back({md5, no, n});
            return true;
        }));
        EXPECT_EQ(reader.GetFileSize(), size);
        // Asking for the id is what runs the walk here: nothing has called ReadNext or ReadAll,
        // yet the block map and the recorded calls are complete afterwards.
        const std::string id = reader.GetFileObjectId();
        EXPECT_EQ(id, pbase::GetStringsMd5(expectedMd5));
        // The id of a one-block file is the digest of the block's name, not the name itself.
        EXPECT_NE(id, expectedMd5[0]);

        const pbase::BlockIdMap& blocks = reader.GetBlockMap();
        ASSERT_EQ(blocks.size(), expectedMd5.size());
        int64_t total = 0;
        for (size_t i = 0; i < expectedMd5.size(); ++i) {
            // The map's keys count from 0 while the callback's block numbers count from 1, so map
            // entry i belongs to call number i + 1.
            EXPECT_EQ(blocks.at(static_cast<int32_t>(i)).first, expectedMd5[i]);
            total += blocks.at(static_cast<int32_t>(i)).second;
        }
        EXPECT_EQ(total, size);

        // One call per block, numbered from 1, then one of size 0 with the last block's name.
        ASSERT_EQ(calls.size(), expectedMd5.size() + 1);
        for (size_t i = 0; i < expectedMd5.size(); ++i) {
            EXPECT_EQ(calls[i].blockNo, static_cast<int32_t>(i + 1));
            EXPECT_EQ(calls[i].md5, expectedMd5[i]);
        }
        EXPECT_EQ(calls.back().size, 0);
        // The closing call repeats the last number instead of taking a new one: for kBlock + 1 the
        // numbers are 1, 2, 2.
        EXPECT_EQ(calls.back().blockNo, static_cast<int32_t>(expectedMd5.size()));
        EXPECT_EQ(calls.back().md5, expectedMd5.back());

        EXPECT_EQ(pbase::GetFileObjectId(path), id);
    }
}

// A length that is an exact multiple of the block size must not produce an extra empty block. The
// second ReadNext finds the end, returns 0 and makes the closing callback, still with number 1.
TEST_F(ReadFileObjectTest, ExactBlockThenEnd) {
    const std::string path = MakeFile("ten", kBlock);
    std::vector<Call> calls;
    CReadFileObject reader;
    ASSERT_TRUE(reader.Init(path, [&](const std::string& md5, int32_t no, int32_t n) {
        calls.push_back({md5, no, n});
        return true;
    }));
    const char* data = nullptr;
    std::string md5;
    EXPECT_EQ(reader.ReadNext(&data, md5), kBlock);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reader.ReadNext(&data, md5), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].blockNo, 1);
    EXPECT_EQ(calls[1].size, 0);
    // Any block can be read again without moving the walk.
    EXPECT_EQ(reader.ReadBlock(0, &data), kBlock);
    // An index past the end gives 0 instead of an exception, and neither direct read adds an entry
    // to the map.
    EXPECT_EQ(reader.ReadBlock(2, &data), 0);
    EXPECT_EQ(reader.GetBlockMap().size(), 1u);
}

TEST_F(ReadFileObjectTest, EmptyFile) {
    const std::string path = MakeFile("empty", 0);
    LogCapture log;
    int calls = 0;
    CReadFileObject reader;
    EXPECT_FALSE(reader.Init(path, [&](const std::string&, int32_t, int32_t) { return ++calls, true; }));
    EXPECT_EQ(log.Count(path + " size is 0 , Can't read tuple!", google::GLOG_WARNING), 1);
    const char* data = nullptr;
    EXPECT_EQ(reader.ReadBlock(0, &data), 0);
    // With no blocks the id is an empty string, not a digest of empty input, so callers can test
    // for it.
    EXPECT_EQ(reader.GetFileObjectId(), "");
    EXPECT_TRUE(reader.GetBlockMap().empty());
    EXPECT_EQ(pbase::GetFileObjectId(path), "");
}

TEST_F(ReadFileObjectTest, MissingPathAndDirectoryThrow) {
    const std::string missing = (m_dir / "nope").string();
    try {
        pbase::GetFileObjectId(missing);
        // FAIL returns from the test, so a missing exception is reported here and the reader
        // checks below don't run.
        FAIL() << "no exception";
    } catch (const pbase::Err& e) {
        EXPECT_EQ(e.code, pbase::Err_File_NoExist);
        EXPECT_EQ(e.message, missing + " not exist!");
    }
    CReadFileObject reader;
    try {
        // Init itself refuses a directory, with the same code as a missing path; the message tells
        // the two apart.
        reader.Init(m_dir.string(), nullptr);
        FAIL() << "no exception";
    } catch (const pbase::Err& e) {
        EXPECT_EQ(e.code, pbase::Err_File_NoExist);
        EXPECT_EQ(e.message, m_dir.string() + " is directory , but it try read tuple!");
    }
    // A reader that was never set up reads nothing.
    const char* data = nullptr;
    CReadFileObject unopened;
    EXPECT_EQ(unopened.ReadBlock(0, &data), 0);
}

TEST_F(ReadFileObjectTest, CallbackRefusalEndsWalkAfterRecordingBlock) {
    const std::string path = MakeFile("three", 2 * kBlock + 3);
    int calls = 0;
    CReadFileObject reader;
    ASSERT_TRUE(reader.Init(path, [&](const std::string&, int32_t no, int32_t) {
        ++calls;
        // Refusing block 2 of 3 leaves two blocks in the map, since the refused one is recorded
        // too. Block 3 is not read and the closing call is not made, so the count is 2 instead of
        // 4.
        return no != 2;
    }));
    reader.ReadAll();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(reader.GetBlockMap().size(), 2u);
    // The getters do not read again once blocks are known.
    reader.GetFileObjectId();
    EXPECT_EQ(calls, 2);
}

TEST_F(ReadFileObjectTest, GetBlockMapTwiceReadsOnce) {
    const std::string path = MakeFile("two", kBlock + 10);
    int calls = 0;
    CReadFileObject reader;
    ASSERT_TRUE(reader.Init(path, [&](const std::string&, int32_t, int32_t) { return ++calls, true; }));
    EXPECT_EQ(reader.GetBlockMap().size(), 2u);
    EXPECT_EQ(reader.GetBlockMap().size(), 2u);
    // Two blocks and the closing call; a second walk would have raised this to 6.
    EXPECT_EQ(calls, 3);
}

TEST_F(ReadFileObjectTest, InterruptedWalkKeepsBlocksRead) {
    const std::string path = MakeFile("interrupt", 2 * kBlock + 3);
    // The two promises fix the order: the worker stops inside the callback for block 1 until the
    // main thread has requested the interruption. Waiting on a std future is no boost interruption
    // point, so the exception comes from the reader once the callback has returned. Without this
    // handshake the walk could finish first.
    std::promise<void> firstBlock, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    size_t blocksAtStop = 0;
    bool interrupted = false;
    boost::thread worker([&] {
        CReadFileObject reader;
        reader.Init(path, [&](const std::string&, int32_t no, int32_t) {
            if (no == 1) {
                firstBlock.set_value();
                resumed.wait();
            }
            return true;
        });
        try {
            reader.ReadAll();
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
        // Throwing thread_interrupted clears the request, so this call is not interrupted again;
        // it returns the one block known.
        blocksAtStop = reader.GetBlockMap().size();
    });
    firstBlock.get_future().wait();
    worker.interrupt();
    resume.set_value();
    // The flag and the count are plain variables written by the worker, so they may be read only
    // after the join.
    worker.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(blocksAtStop, 1u);
}

// A file cut short after Init must not be named by the blocks that are left.
TEST_F(ReadFileObjectTest, FileCutShortAfterInitThrows) {
    const std::string path = MakeFile("shrinks", 2 * kBlock + 3);
    CReadFileObject reader;
    ASSERT_TRUE(reader.Init(path, nullptr));
    // Of the 20 MiB + 3 bytes seen by Init, 10 MiB + 5 remain: block 0 is whole, block 1 has 5
    // bytes and block 2 is gone.
    fs::resize_file(path, kBlock + 5);
    const char* data = nullptr;
    EXPECT_EQ(reader.ReadBlock(0, &data), kBlock);
    try {
        reader.GetFileObjectId();
        FAIL() << "no exception";
    } catch (const pbase::Err& e) {
        EXPECT_EQ(e.code, pbase::Err_Unknow);
        // The message counts blocks from 0, so "block 1" is the second one, the first to come up
        // short.
        EXPECT_NE(e.message.find(path + " read block 1 failed"), std::string::npos) << e.message;
    }
}

}  // namespace
