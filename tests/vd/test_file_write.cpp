// Writes, pauses, reads and truncations of one opened file, checked against a model of its
// bytes after each step, and the bytes the test server holds once its blocks are uploaded.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileFixture.h"
#include "common/Wait.h"
#include "vd/fuse/WriteLog.h"

namespace drivetest {
namespace {

const int64_t MiB = 1024 * 1024;

struct Step {
    enum Kind { Write, Pause, Truncate, Check } kind;
    int64_t offset = 0;  // Write: where; Truncate: the new size
    int64_t size = 0;    // Write: how many; Pause: milliseconds
    char fill = 0;
};
Step W(int64_t offset, int64_t size, char fill) { return {Step::Write, offset, size, fill}; }
Step P(int64_t ms) { return {Step::Pause, 0, ms, 0}; }
Step T(int64_t size) { return {Step::Truncate, size, 0, 0}; }
Step C() { return {Step::Check, 0, 0, 0}; }

struct Script {
    const char* name;
    std::string serverContent;  // empty: a file created on the drive
    std::vector<Step> steps;
};

class FileWriteTest : public FileTest {
protected:
    void Run(const Script& script) {
        SCOPED_TRACE(script.name);
        std::string name = std::string(script.name) + ".bin";
        std::string model = script.serverContent;
        std::string id;
        if (model.empty()) {
            id = LocalFile(name).strID;
        } else {
            id = ServerFile(name, model, 1 * MiB)["id"];
            ListStore();
        }
        const std::string path = PathOf(name);
        std::shared_ptr<CVFile> f = Open(path);
        ASSERT_TRUE(f);
        int n = 0;
        for (const Step& s : script.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            switch (s.kind) {
                case Step::Write: {
                    std::string data(static_cast<size_t>(s.size), s.fill);
                    ASSERT_EQ(f->write(data.data(), s.size, s.offset), s.size);
                    if (model.size() < static_cast<size_t>(s.offset + s.size))
                        model.resize(static_cast<size_t>(s.offset + s.size), '\0');
                    model.replace(static_cast<size_t>(s.offset), data.size(), data);
                    break;
                }
                case Step::Pause:
                    m_ms.Advance(s.size);
                    break;
                case Step::Truncate:
                    ASSERT_EQ(m_disk->truncate(path, s.offset), 0);
                    model.resize(static_cast<size_t>(s.offset), '\0');
                    break;
                case Step::Check:
                    ASSERT_EQ(ReadAll(*f), model);
                    break;
            }
            EXPECT_EQ(SizeSeen(path), static_cast<int64_t>(model.size()));
        }
        LogCapture log;
        ASSERT_EQ(m_disk->release(path), 0);
        EXPECT_TRUE(log.Has(Queued(id, name))) << "not queued at its last release";
        EXPECT_FALSE(IsOpenedByPid(static_cast<int32_t>(getpid()), id));
        CPFileInfo rec = Meta()->GetFileInfo(id);
        ASSERT_TRUE(rec.IsValid());
        EXPECT_EQ(rec.syncStatus, 2);
        EXPECT_EQ(rec.llSize, static_cast<int64_t>(model.size()));
        EXPECT_EQ(rec.nFileObjectOffset, 0);
        EXPECT_EQ(UploadAndReadBack(rec.strFileObject) == model, true) << "server bytes differ";
        std::vector<CPFileInfo> waiting;
        Meta()->ListWaitUpload(waiting);
        bool queued = false;
        for (const auto& w : waiting) queued = queued || w.strID == id;
        EXPECT_TRUE(queued);
    }
};

TEST_F(FileWriteTest, ScriptedWritesPausesReadsAndTruncations) {
    const std::vector<Script> scripts = {
        {"overlapping-writes",
         "",
         {W(10, 5, 'x'), W(0, 1000, 'y'), W(500, 100, 'z'), W(0, 20, 'w'), W(990, 30, 'v'), C(), W(5, 2, 'u'), C()}},
        {"partial-block-then-pause", "", {W(0, 1000, 'a'), P(7000), W(10 * MiB, 10, 'c'), W(1000, 1000, 'b'), C()}},
        {"size-after-unforced-flush", "", {W(0, 100, 'a'), P(7000), W(10 * MiB + 5, 100, 'b'), P(10), C()}},
        {"write-past-the-end", "", {W(0, 10, 'a'), W(25 * MiB, 10, 'b'), C(), W(12 * MiB, 3, 'c'), C()}},
        {"truncate-down-and-up",
         "",
         {W(0, 3 * MiB, 'a'), T(1 * MiB), C(), T(12 * MiB), C(), W(11 * MiB, 5, 'q'), T(11 * MiB + 2), C()}},
        {"server-file-edited", RandomText(2 * MiB + 100, 7), {W(MiB - 2, 4, 'e'), C(), T(2 * MiB), C()}},
        {"emptied-server-file", RandomText(1000, 8), {T(0), C()}},
        {"sequential-appends", "", {W(0, 65536, 'a'), W(65536, 65536, 'b'), W(131072, 100, 'c'), C()}},
        // The short last block of a file written in order is stored from its buffer as it stands;
        // that memory then holds the next blocks' bytes.
        {"tail-stored-then-written-again",
         "",
         {W(0, 10 * MiB, 'a'), W(10 * MiB, 10 * MiB, 'b'), W(20 * MiB, 3 * MiB, 'c'), C(), W(21 * MiB, 10, 'd'),
          W(23 * MiB, 10 * MiB, 'e'), C(), W(20 * MiB, 5, 'f'), C()}},
        // A whole block leaves the buffer at a flush and is stored while the writes go on: bytes
        // written into it meanwhile land on top of it at the next flush, or at a read.
        {"block-rewritten-while-stored",
         "",
         {W(0, 10 * MiB, 'a'), P(7000), W(12 * MiB, 1, 'b'), W(5 * MiB, 10, 'c'), P(7000), W(12 * MiB + 1, 1, 'd'), C(),
          W(3 * MiB, 1, 'e'), C()}},
        // Blocks begun by large writes at their start, in the memory of blocks stored before:
        // rewritten, cut and written on, each holds its own bytes.
        {"blocks-begun-in-memory-of-stored-ones",
         "",
         {W(0, MiB, 'a'), W(MiB, MiB, 'b'), W(2 * MiB, MiB, 'c'), W(3 * MiB, MiB, 'd'), W(MiB / 2, 10, 'x'),
          W(4 * MiB, MiB, 'e'), W(5 * MiB, MiB, 'f'), W(6 * MiB, MiB, 'g'), W(6 * MiB + 7, 3, 'y'), W(7 * MiB, 3 * MiB, 'h'),
          W(10 * MiB, 2 * MiB, 'i'), W(12 * MiB, 2 * MiB, 'j'), W(14 * MiB, 2 * MiB, 'k'), W(16 * MiB, 2 * MiB, 'l'),
          W(18 * MiB, MiB + 3, 'm'), W(19 * MiB + 3, 2 * MiB, 'n'), W(21 * MiB + 3, MiB, 'o'), C(), T(20 * MiB + 9), C(),
          W(20 * MiB + 9, MiB, 'p'), W(21 * MiB + 9, 2 * MiB, 'q'), W(23 * MiB + 9, 100, 'r')}},
    };
    for (const Script& s : scripts) Run(s);
}

TEST_F(FileWriteTest, BufferKeepsPartialBlocksUntilTheyAreStaleOrWhole) {
    CPFileInfo rec = LocalFile("buffer.bin");
    std::shared_ptr<CVFile> f = Open(PathOf("buffer.bin"));
    std::string a(1000, 'a');
    ASSERT_EQ(f->write(a.data(), 1000, 0), 1000);
    ASSERT_EQ(f->write(a.data(), 40, 0), 40);
    EXPECT_EQ(f->Content().GetBufferedBytes(), 1000u);  // one entry, the first 40 bytes new
    // A write after a pause stores the earlier partial block and keeps the new one.
    m_ms.Advance(7000);
    ASSERT_EQ(f->write(a.data(), 10, 20 * MiB), 10);
    EXPECT_EQ(f->Content().GetBufferedBytes(), 10u);
    // Once 16 MiB are buffered the whole blocks are stored; the recent partial one stays.
    std::string whole(10 * MiB, 'w');
    ASSERT_EQ(f->write(whole.data(), 10 * MiB, 10 * MiB), 10 * MiB);
    EXPECT_EQ(f->Content().GetBufferedBytes(), 10 * MiB + 10u);
    ASSERT_EQ(f->write(whole.data(), 10 * MiB, 30 * MiB), 10 * MiB);
    EXPECT_EQ(f->Content().GetBufferedBytes(), 10u);
    // A call larger than a block goes in pieces of one; nothing to write, or no right to write.
    std::string big(10 * MiB + 1, 'x');
    EXPECT_EQ(f->write(big.data(), static_cast<int64_t>(big.size()), 0), static_cast<int32_t>(big.size()));
    std::string back(2, '\0');
    EXPECT_EQ(f->read(&back[0], 2, 10 * MiB - 1), 2);
    EXPECT_EQ(back, "xx");
    EXPECT_EQ(f->write(a.data(), 0, 0), 0);
    f->SetOpenMode(OPEN_MODE_READ);
    EXPECT_EQ(f->write(a.data(), 1, 0), -13);
    f->SetOpenMode(OPEN_MODE_READ_WRITE);
    EXPECT_EQ(m_disk->release(PathOf("buffer.bin")), 0);
}

// Once a whole block has gone to the store (here when 16 MiB are buffered), each block that the
// writes complete follows at once: an appending writer leaves only its unfinished block buffered,
// and its last release has that one to store.
TEST_F(FileWriteTest, AfterTheFirstStoredBlockEachCompletedBlockIsStoredAtOnce) {
    CPFileInfo rec = LocalFile("stream.bin");
    std::shared_ptr<CVFile> f = Open(PathOf("stream.bin"));
    std::string model;
    for (int64_t at = 0; at < 35 * MiB; at += MiB) {
        const std::string piece(MiB, static_cast<char>('a' + at / MiB % 26));
        ASSERT_EQ(f->write(piece.data(), MiB, at), MiB);
        model += piece;
        if (at + MiB == 15 * MiB) EXPECT_EQ(f->Content().GetBufferedBytes(), 15 * MiB);
        if (at + MiB == 20 * MiB) EXPECT_EQ(f->Content().GetBufferedBytes(), 0u);
    }
    EXPECT_EQ(f->Content().GetBufferedBytes(), 5 * MiB);
    ASSERT_EQ(m_disk->release(PathOf("stream.bin")), 0);
    EXPECT_EQ(Meta()->GetFileInfo(rec.strID).llSize, 35 * MiB);
    f = Open(PathOf("stream.bin"));
    EXPECT_TRUE(ReadAll(*f) == model);
    ASSERT_EQ(m_disk->release(PathOf("stream.bin")), 0);
}

// The threads of this process other than the caller's (their ids).
std::set<std::string> OtherThreads() {
    std::set<std::string> ids;
    const std::string self = std::to_string(static_cast<long>(::gettid()));
    for (const auto& e : boost::filesystem::directory_iterator("/proc/self/task")) {
        const std::string id = e.path().filename().string();
        if (id != self) ids.insert(id);
    }
    return ids;
}

// Whole blocks are stored by a few workers kept for the process, not by a thread started for each:
// while two files of many blocks are written, no more than a few threads the process did not have
// before are ever seen (a watcher lists them as the blocks are stored).
TEST_F(FileWriteTest, BlocksAreStoredByAFewWorkersNotAThreadEach) {
    auto writeBlocks = [&](const std::string& name, int64_t blocks) {
        LocalFile(name);
        std::shared_ptr<CVFile> f = Open(PathOf(name));
        for (int64_t at = 0; at < blocks * 10 * MiB; at += MiB) {
            const std::string piece(MiB, static_cast<char>('a' + at / MiB % 26));
            ASSERT_EQ(f->write(piece.data(), MiB, at), MiB);
        }
        ASSERT_EQ(f->Content().fsync(), 0);
        ASSERT_EQ(m_disk->release(PathOf(name)), 0);
    };
    // What a first write starts once, it starts here.
    writeBlocks("warm.bin", 3);
    const std::set<std::string> before = OtherThreads();
    std::set<std::string> seen;
    std::atomic<bool> bDone{false};
    std::thread watcher([&] {
        while (!bDone) {
            for (const std::string& id : OtherThreads()) {
                if (before.count(id) == 0) seen.insert(id);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    writeBlocks("many1.bin", 6);
    writeBlocks("many2.bin", 6);
    bDone = true;
    watcher.join();
    EXPECT_LE(seen.size(), 4u) << "new threads seen while 12 blocks were stored";
}

TEST_F(FileWriteTest, TwoOpensFlushAndQueueOnceAtTheSecondRelease) {
    CPFileInfo rec = LocalFile("twice.txt");
    const std::string path = PathOf("twice.txt");
    std::shared_ptr<CVFile> f = Open(path);
    ASSERT_EQ(m_disk->open(path, 0), 0);
    EXPECT_EQ(f->GetRefCount(), 2);
    ASSERT_EQ(f->write("hello", 5, 0), 5);
    LogCapture log;
    ASSERT_EQ(m_disk->release(path), 0);
    EXPECT_TRUE(IsOpenedByPid(static_cast<int32_t>(getpid()), rec.strID));
    EXPECT_EQ(log.Count(Queued(rec.strID, "twice.txt")), 0);
    ASSERT_EQ(m_disk->release(path), 0);
    EXPECT_FALSE(IsOpenedByPid(static_cast<int32_t>(getpid()), rec.strID));
    EXPECT_EQ(log.Count(Queued(rec.strID, "twice.txt")), 1);
    EXPECT_EQ(Meta()->GetFileInfo(rec.strID).llSize, 5);
}

// Two processes with the file open write into one content: each reads what the other wrote, the
// first to let go stores both writes (a kill then loses neither), and the last stores the file
// once, as the last writer left it, and queues it once.
TEST_F(FileWriteTest, TwoProcessesShareOneContentQueuedOnceAtTheLastRelease) {
    CPFileInfo rec = LocalFile("shared.bin");
    const std::string path = PathOf("shared.bin");
    const int32_t other = static_cast<int32_t>(getppid());
    std::shared_ptr<CVFile> a = Open(path);
    std::shared_ptr<CVFile> b;
    {
        ScopedFuseCaller caller(other);
        b = Open(path);
    }
    ASSERT_NE(a.get(), b.get());
    const std::string bytesA(4096, 'A');
    const std::string bytesB(4096, 'B');
    ASSERT_EQ(a->write(bytesA.data(), 4096, 0), 4096);
    ASSERT_EQ(b->write(bytesB.data(), 4096, 4096), 4096);
    EXPECT_TRUE(ReadAll(*b) == bytesA + bytesB);
    EXPECT_TRUE(ReadAll(*a) == bytesA + bytesB);
    LogCapture log;
    ASSERT_EQ(m_disk->release(path), 0);
    EXPECT_EQ(Meta()->GetFileInfo(rec.strID).llSize, 8192);
    EXPECT_EQ(log.Count(Queued(rec.strID, "shared.bin")), 0);
    ASSERT_EQ(b->write("b", 1, 8192), 1);
    {
        ScopedFuseCaller caller(other);
        ASSERT_EQ(m_disk->release(path), 0);
    }
    EXPECT_EQ(log.Count(Queued(rec.strID, "shared.bin")), 1);
    const CPFileInfo stored = Meta()->GetFileInfo(rec.strID);
    EXPECT_EQ(stored.llSize, 8193);
    EXPECT_TRUE(UploadAndReadBack(stored.strFileObject) == bytesA + bytesB + "b") << "server bytes differ";
}

// A file manager (rsync, cp) closes a file and at once stats it or sets its times: the disk opens
// the file briefly for that on another thread, and the file system's release of the closed
// opening may come while it does. Whichever drops the file last, it is queued once.
TEST_F(FileWriteTest, AFileManagersFileIsQueuedWhenABriefOpenDropsItLast) {
    m_env.Set("VELTO_FILE_MANAGERS", "test_vd");
    const int32_t me = static_cast<int32_t>(getpid());
    for (const bool bBriefLast : {true, false}) {
        const std::string name = bBriefLast ? "brief-last.bin" : "release-last.bin";
        SCOPED_TRACE(name);
        CPFileInfo rec = LocalFile(name);
        const std::string path = PathOf(name);
        std::shared_ptr<CVFile> f = Open(path);
        ASSERT_TRUE(f->IsShell());
        ASSERT_EQ(f->write("copied", 6, 0), 6);
        ASSERT_EQ(f->Content().fsync(), 0);  // the flush of close()
        LogCapture log;
        // The brief open of getattr and utimens, with the release in between or after.
        VFileAttr attr;
        ASSERT_EQ(m_disk->getattr(path, attr), 0);
        std::shared_ptr<CVFile> brief;
        ASSERT_EQ(CVFile::open(me, m_strPrivate, attr, brief), 0);
        ASSERT_EQ(brief.get(), f.get());
        if (bBriefLast) {
            ASSERT_EQ(m_disk->release(path), 0);
            EXPECT_EQ(log.Count(Queued(rec.strID, name)), 0);
            ASSERT_EQ(CVFile::ReleaseHandle(me, rec.strID, false), 0);
        } else {
            ASSERT_EQ(CVFile::ReleaseHandle(me, rec.strID, false), 0);
            EXPECT_EQ(log.Count(Queued(rec.strID, name)), 0);
            ASSERT_EQ(m_disk->release(path), 0);
        }
        EXPECT_FALSE(IsOpenedByPid(me, rec.strID));
        EXPECT_EQ(log.Count(Queued(rec.strID, name)), 1) << "not queued when the file was dropped last";
        EXPECT_EQ(Meta()->GetFileInfo(rec.strID).llSize, 6);
    }
}

TEST_F(FileWriteTest, TemporaryFilesAreQueuedOnlyWhenTheServerHasTheDocument) {
    struct Case {
        std::string name;
        bool onServer;
        bool queued;
    };
    const std::vector<Case> cases = {
        {"~$report.docx", false, false},
        {"~$known.docx", true, true},
        {"scratch.TMP", false, false},
        {"notes.txt", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onServer) {
            ServerFile(c.name, "old", 1 * MiB);
            ListStore();
        } else {
            LocalFile(c.name);
        }
        std::shared_ptr<CVFile> f = Open(PathOf(c.name));
        ASSERT_EQ(f->write("new!", 4, 0), 4);
        LogCapture log;
        ASSERT_EQ(m_disk->release(PathOf(c.name)), 0);
        EXPECT_EQ(log.Has("upload queue , Id = ") && log.Has(" , Name = " + c.name + ", Size"), c.queued);
    }
}

TEST_F(FileWriteTest, FileDeletedWhileOpenIsNotSavedAgain) {
    CPFileInfo rec = LocalFile("gone.txt");
    std::shared_ptr<CVFile> f = Open(PathOf("gone.txt"));
    ASSERT_EQ(f->write("bytes", 5, 0), 5);
    Meta()->DeleteIdList({rec.strID});
    LogCapture log;
    EXPECT_EQ(f->Content().fsync(), 0);
    EXPECT_TRUE(log.Has("CVFile::release flush file id " + rec.strID + " , gone.txt not exist!", google::GLOG_ERROR));
    EXPECT_FALSE(Meta()->IsExist(rec.strID));
    EXPECT_EQ(CVFile::ReleaseHandle(static_cast<int32_t>(getpid()), rec.strID, true), 0);
    EXPECT_FALSE(Meta()->IsExist(rec.strID));
}

TEST_F(FileWriteTest, ReadOfBufferedBytesFlushesThemFirst) {
    LocalFile("rb.txt");
    std::shared_ptr<CVFile> f = Open(PathOf("rb.txt"));
    ASSERT_EQ(f->write("0123456789", 10, 0), 10);
    char buf[4] = {0};
    ASSERT_EQ(f->read(buf, 4, 3), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(f->Content().GetBufferedBytes(), 0u);
    // fsync by a process that has not opened the file.
    ScopedFuseCaller other(1);
    EXPECT_EQ(m_disk->fsync(PathOf("rb.txt")), -EBADF);
}


// ---- the write log: what a kill of the service must not lose ----

class WriteLogTest : public FileWriteTest {
protected:
    std::string DbFolder() { return pbase::CFileStore::GetDbPath().string(); }
    std::string LogOf(const std::string& id) { return writelog::LogPath(DbFolder(), m_strPrivate, id); }
    // The log's records in their order: "W<offset>:<bytes>", "T<size>", "B<index>/<length>",
    // "M<mtime>"; "" when there is no log.
    static std::string Logged(const std::string& path) {
        writelog::CLogReader reader;
        if (!reader.Open(path)) return "";
        std::string text, data;
        for (const writelog::Record& r : reader.Records()) {
            if (!text.empty()) text += " ";
            reader.Payload(r, data);
            switch (r.kind) {
                case writelog::Kind::kWrite:
                    text += "W" + std::to_string(r.a) + ":" + (data.size() <= 16 ? data : std::to_string(data.size()));
                    break;
                case writelog::Kind::kTruncate:
                    text += "T" + std::to_string(r.a);
                    break;
                case writelog::Kind::kBlock:
                    text += "B" + std::to_string(r.a) + "/" + std::to_string(r.c);
                    break;
                case writelog::Kind::kTimes:
                    text += "M" + std::to_string(r.b);
                    break;
            }
        }
        return text;
    }
    // A file recorded with these bytes, closed.
    CPFileInfo Recorded(const std::string& name, const std::string& bytes) {
        CPFileInfo rec = LocalFile(name);
        std::shared_ptr<CVFile> f = Open(PathOf(name));
        EXPECT_EQ(f->write(bytes.data(), static_cast<int64_t>(bytes.size()), 0), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(m_disk->release(PathOf(name)), 0);
        return Meta()->GetFileInfo(rec.strID);
    }
    std::string ContentOf(const std::string& name) {
        std::shared_ptr<CVFile> f = Open(PathOf(name));
        std::string bytes = ReadAll(*f);
        EXPECT_EQ(m_disk->release(PathOf(name)), 0);
        return bytes;
    }
};

// A program's changes of an open file are in its write log until the file's record holds them: a
// truncation when it returns, written bytes once half a second old (by the drive's clock), a
// block stored out of the buffer as that block; a record that holds everything ends the log.
TEST_F(WriteLogTest, AnOpenFilesChangesAreLoggedUntilItsRecordHoldsThem) {
    CPFileInfo rec = LocalFile("logged.txt");
    const std::string log = LogOf(rec.strID);
    std::shared_ptr<CVFile> f = Open(PathOf("logged.txt"));
    ASSERT_EQ(f->write("hello world", 11, 0), 11);
    // Logged once old enough: not before.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Logged(log), "");
    m_ms.Advance(400);
    EXPECT_TRUE(testwait::WaitFor([&] { return Logged(log) == "W0:hello world"; })) << Logged(log);
    ASSERT_EQ(m_disk->truncate(PathOf("logged.txt"), 5), 0);
    EXPECT_EQ(Logged(log), "W0:hello world B0/11 T5");
    // Two whole blocks buffered and more: the first goes to the store as a block, its bytes are
    // never logged; the block being filled is.
    const std::string block(10 * MiB, 'b');
    ASSERT_EQ(f->write(block.data(), 10 * MiB, 0), 10 * MiB);
    ASSERT_EQ(f->write(block.data(), 7 * MiB, 10 * MiB), 7 * MiB);
    m_ms.Advance(400);
    EXPECT_TRUE(testwait::WaitFor([&] { return Logged(log) == "W0:hello world B0/11 T5 B0/10485760 W10485760:7340032"; }))
        << Logged(log);
    // The record holds it all now: no log.
    ASSERT_EQ(f->Content().fsync(), 0);
    EXPECT_FALSE(boost::filesystem::exists(log));
    // Times set on the open file with nothing else unrecorded are the record's; with bytes
    // unrecorded they are logged.
    ASSERT_EQ(m_disk->utimens(PathOf("logged.txt"), 100, 200), 0);
    EXPECT_FALSE(boost::filesystem::exists(log));
    ASSERT_EQ(f->write("x", 1, 0), 1);
    ASSERT_EQ(m_disk->utimens(PathOf("logged.txt"), 100, 300), 0);
    EXPECT_EQ(Logged(log), "M300");
    ASSERT_EQ(m_disk->release(PathOf("logged.txt")), 0);
    EXPECT_FALSE(boost::filesystem::exists(log));

    // A file removed while open records nothing: its log goes with it.
    CPFileInfo gone = LocalFile("gone.txt");
    f = Open(PathOf("gone.txt"));
    ASSERT_EQ(m_disk->truncate(PathOf("gone.txt"), 3), 0);
    ASSERT_TRUE(boost::filesystem::exists(LogOf(gone.strID)));
    std::string strId, strKey;
    ASSERT_EQ(m_disk->HideOpened(PathOf("gone.txt"), PathOf(".fuse_hidden0000000000000001"), strId, strKey), 0);
    EXPECT_FALSE(boost::filesystem::exists(LogOf(gone.strID)));
    ASSERT_EQ(f->write("x", 1, 0), 1);
    m_ms.Advance(400);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(boost::filesystem::exists(LogOf(gone.strID)));
    ASSERT_EQ(CVFile::ReleaseHandle(static_cast<int32_t>(getpid()), strKey, true), 0);
    m_disk->ForgetHiddenKey(strKey);
}

// Blocks stored side by side reach the log in the order they left the buffer: while the first is
// still being stored, the second, stored already, waits for it (a kill then would leave the file
// played back with a hole where the first was).
TEST_F(WriteLogTest, ABlockStoredBeforeAnEarlierOneWaitsForItInTheLog) {
    CPFileInfo rec = LocalFile("two.bin");
    const std::string log = LogOf(rec.strID);
    std::mutex mutex;
    std::condition_variable cond;
    bool bFirstMayGo = false, bSecondDone = false;
    SetBlockPutHook([&](int32_t nIndex, bool bDone) {
        std::unique_lock<std::mutex> lock(mutex);
        if (nIndex == 0 && !bDone) cond.wait(lock, [&] { return bFirstMayGo; });
        if (nIndex == 1 && bDone) bSecondDone = true;
        cond.notify_all();
    });
    struct EndHook {
        ~EndHook() { SetBlockPutHook(nullptr); }
    } endHook;
    std::shared_ptr<CVFile> f = Open(PathOf("two.bin"));
    const std::string first(10 * MiB, 'a'), second(10 * MiB, 'b');
    ASSERT_EQ(f->write(first.data(), 10 * MiB, 0), 10 * MiB);
    ASSERT_EQ(f->write(second.data(), 10 * MiB, 10 * MiB), 10 * MiB);
    ASSERT_EQ(f->write("c", 1, 20 * MiB), 1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(60), [&] { return bSecondDone; }));
    }
    EXPECT_EQ(Logged(log), "");
    {
        std::lock_guard<std::mutex> lock(mutex);
        bFirstMayGo = true;
        cond.notify_all();
    }
    EXPECT_TRUE(testwait::WaitFor([&] { return Logged(log) == "B0/10485760 B1/10485760"; })) << Logged(log);
    ASSERT_EQ(m_disk->release(PathOf("two.bin")), 0);
    EXPECT_EQ(ContentOf("two.bin"), first + second + "c");
}

// A write log a kill left is played over the file's record at the next mount: the file holds what
// its program was told was written, also when the record holds some of it already (the kill came
// between the record and the log's removal), and waits for its upload.
TEST_F(WriteLogTest, ALogLeftByAKillIsPlayedOverTheFilesRecord) {
    using writelog::Kind;
    using writelog::Record;
    const std::string blockBytes = RandomText(100, 3);
    std::string blockName = pbase::GetBufferMd5(blockBytes.data(), static_cast<uint32_t>(blockBytes.size()));
    ASSERT_EQ(SFileSystem::SCMetaStorager::instance()->PutMeta(blockName, blockBytes.data(), 100),
              SFileSystem::POSS_OK);
    auto rec = [](Kind kind, uint64_t seq, int64_t a, int64_t b, const std::string* pData = nullptr) {
        Record r;
        r.kind = kind;
        r.nSeq = seq;
        r.a = a;
        r.b = b;
        if (pData != nullptr) {
            r.pData = pData->data();
            r.nData = static_cast<uint32_t>(pData->size());
        }
        return r;
    };
    const std::string ab = "ab", xyz = "xyz", zz = "ZZ", tail = "tail";
    Record blockRecord = rec(Kind::kBlock, 1, 0, 100, &blockName);
    blockRecord.c = 100;
    blockRecord.d = 10 * MiB;
    struct Case {
        const char* name;
        std::string base;
        std::vector<Record> log;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"bytes written over the closed version", "0123456789", {rec(Kind::kWrite, 1, 2, 1, &ab)}, "01ab456789"},
        {"a rewrite", "0123456789", {rec(Kind::kTruncate, 1, 0, 1), rec(Kind::kWrite, 2, 0, 1, &xyz)}, "xyz"},
        {"a rewrite the record holds already", "xyz", {rec(Kind::kTruncate, 1, 0, 1), rec(Kind::kWrite, 2, 0, 1, &xyz)},
         "xyz"},
        // Appended out of their order (a block is logged once stored): played in it.
        {"a truncation, then an append", "0123456789",
         {rec(Kind::kWrite, 2, 4, 1, &zz), rec(Kind::kTruncate, 1, 4, 1)}, "0123ZZ"},
        {"a block as stored, then bytes after it", "0123456789",
         {blockRecord, rec(Kind::kWrite, 2, 100, 1, &tail)}, blockBytes + "tail"},
        {"times set", "0123456789", {rec(Kind::kWrite, 1, 0, 1, &ab), rec(Kind::kTimes, 2, 50, 1234)}, "ab23456789"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "replay" + std::to_string(n++) + ".bin";
        const CPFileInfo before = Recorded(name, c.base);
        ASSERT_TRUE(before.IsValid());
        const std::string log = LogOf(before.strID);
        {
            writelog::CLog writer(log);
            ASSERT_TRUE(writer.Append(c.log));
        }
        // The kill cut the last record short.
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "WREC\\1\\0\\0\\0", 8), 8);
        ::close(fd);
        ReplayWriteLogs(DbFolder());
        EXPECT_FALSE(boost::filesystem::exists(log));
        const CPFileInfo after = Meta()->GetFileInfo(before.strID);
        EXPECT_EQ(after.syncStatus, 2);
        EXPECT_EQ(after.llSize, static_cast<int64_t>(c.expect.size()));
        if (c.log.back().kind == Kind::kTimes) {
            EXPECT_EQ(after.nMTime, 1234);
        }
        EXPECT_TRUE(ContentOf(name) == c.expect) << ContentOf(name);
    }
    // The log of a file removed since: nothing is made of it.
    const CPFileInfo removed = Recorded("removed.bin", "bytes");
    {
        writelog::CLog writer(LogOf(removed.strID));
        ASSERT_TRUE(writer.Append({rec(Kind::kWrite, 1, 0, 1, &ab)}));
    }
    Meta()->DeleteIdList({removed.strID});
    ReplayWriteLogs(DbFolder());
    EXPECT_FALSE(boost::filesystem::exists(LogOf(removed.strID)));
    EXPECT_FALSE(Meta()->IsExist(removed.strID));
}

}  // namespace
}  // namespace drivetest
