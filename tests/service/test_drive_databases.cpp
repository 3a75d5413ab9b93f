// The drive and its databases: a clean stop closes them (the next start reads none of them in
// full), a store database another program holds a moment at the start is waited out and keeps every
// change, and a database held for good or read-only fails the changes that need it at the call,
// tells the person once, and serves again once it is freed, having lost nothing it acknowledged.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ServiceDrive.h"
#include "common/ChildTools.h"
#include "common/FileBytes.h"
#include "common/OutsideDb.h"

using namespace svctest;

namespace {

// Another program holding a database's write lock: in rollback mode no one else reads it either.
class OutsideHold : public testdb::OutsideHold {
public:
    explicit OutsideHold(const std::string& path) : testdb::OutsideHold(path, "BEGIN EXCLUSIVE") {}
};

// Whether the process holds the file open.
bool HoldsOpen(pid_t pid, const std::string& path) {
    boost::system::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code ecLink;
        if (fs::read_symlink(it->path(), ecLink) == fs::canonical(path, ecLink)) return true;
    }
    return false;
}

// The file made immutable (even root may not write it) until the scope ends.
class Immutable {
public:
    explicit Immutable(const std::string& path) : m_path(path) { m_bSet = Set(true); }
    ~Immutable() { End(); }
    bool IsSet() const { return m_bSet; }
    void End() {
        if (m_bSet) Set(false);
        m_bSet = false;
    }

private:
    bool Set(bool bOn) {
        const int fd = open(m_path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool bDone = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = bOn ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        bDone = bDone && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return bDone;
    }
    std::string m_path;
    bool m_bSet = false;
};

class DriveDatabaseTest : public DriveTest {
protected:
    std::string DataFolder() { return m_home.PathOf("data/veltodata"); }
    std::string ObjectDb() { return DataFolder() + "/db/poss/object.db"; }
    // The database files a run left with their log (a run that did not close them).
    std::vector<std::string> LogsLeft() {
        std::vector<std::string> logs;
        for (fs::recursive_directory_iterator it(DataFolder()), end; it != end; ++it) {
            const std::string name = it->path().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, "-wal") == 0) logs.push_back(name);
        }
        return logs;
    }
    size_t Count(const std::string& text, const std::string& in) {
        size_t n = 0;
        for (size_t at = 0; (at = in.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // The "error" notices among the frames the desktop UI heard that say the text.
    size_t ErrorNotices(const std::vector<std::string>& frames, const std::string& text) {
        size_t n = 0;
        for (const std::string& m : frames) {
            json j = json::parse(m, nullptr, false);
            if (j.is_object() && j["MsgId"] == "error" && j["MsgData"].dump().find(text) != std::string::npos) ++n;
        }
        return n;
    }
    // A first run: the file is written through the drive and reaches the server, and the service
    // stops. The store's database file, which the run made.
    std::string FirstRun(const std::string& sid, const std::string& name, const std::string& bytes) {
        ServiceProgram first(m_home);
        const std::string folder = StartDrive(first);
        EXPECT_EQ(Write(folder + "/" + name, bytes), "");
        EXPECT_TRUE(WaitServerBytes(sid, name, bytes));
        StopDrive(first);
        return StoreDbPath(sid);
    }
    // Starts the service with the desktop UI connected before the login, and waits for the drive.
    std::unique_ptr<WsClient> StartHeard() {
        std::unique_ptr<WsClient> ui(new WsClient(m_program.StartService()));
        EXPECT_TRUE(ui->IsOpen());
        EXPECT_EQ(Login(m_program).Json()["code"], "OK");
        EXPECT_TRUE(WaitFor([this] { return Serving(); }));
        return ui;
    }
    // A file written through the drive; the errno name of the first call that failed, "" for none.
    std::string Write(const std::string& path, const std::string& bytes) {
        return Python(
                   "import errno, os, sys\n"
                   "try:\n"
                   "    with open(sys.argv[1], 'w') as f:\n"
                   "        f.write(sys.argv[2])\n"
                   "except OSError as e:\n"
                   "    print(errno.errorcode[e.errno], end='')\n",
                   {path, bytes})
            .out;
    }
    // mkdir or rename through the drive: as Write.
    std::string Change(const std::string& call, const std::string& a, const std::string& b = "") {
        return Python(
                   "import errno, os, sys\n"
                   "try:\n"
                   "    os.mkdir(sys.argv[2]) if sys.argv[1] == 'mkdir' else os.rename(sys.argv[2], sys.argv[3])\n"
                   "except OSError as e:\n"
                   "    print(errno.errorcode[e.errno], end='')\n",
                   {call, a, b})
            .out;
    }
};

// Ctrl-C, the exit route and the service manager's stop each close every database: no log is
// left, and the next start reads no database in full.
TEST_F(DriveDatabaseTest, ACleanStopClosesEveryDatabaseAndTheNextStartReadsNoneInFull) {
    const std::string sid = PrivateStore();
    struct Stop {
        const char* szWay;
        int nSignal;  // 0: the exit route
    };
    const std::vector<Stop> stops = {{"Ctrl-C", SIGINT}, {"the exit route", 0}, {"the service manager", SIGTERM}};
    size_t nFullReads = 0;
    int n = 0;
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.szWay);
        ServiceProgram program(m_home);
        const std::string folder = StartDrive(program);
        if (n > 0) {
            EXPECT_EQ(Count(" is read in full", ServiceLog(m_home)), nFullReads);
        }
        const std::string name = "f" + std::to_string(n++) + ".txt";
        ASSERT_EQ(Write(folder + "/" + name, "bytes of " + name), "");
        ASSERT_TRUE(WaitServerBytes(sid, name, "bytes of " + name));
        if (stop.nSignal == 0) {
            StopDrive(program);
        } else {
            program.Signal(stop.nSignal);
            EXPECT_EQ(program.Wait(), 0);
            EXPECT_FALSE(Mounted());
        }
        EXPECT_EQ(LogsLeft(), std::vector<std::string>());
        nFullReads = Count(" is read in full", ServiceLog(m_home));
    }
    // A kill leaves the logs: the next start reads those databases in full.
    {
        ServiceProgram program(m_home);
        const std::string folder = StartDrive(program);
        ASSERT_EQ(Write(folder + "/killed.txt", "written before a kill"), "");
        program.Kill();
    }
    EXPECT_FALSE(LogsLeft().empty());
    ServiceProgram program(m_home);
    StartDrive(program);
    EXPECT_GT(Count(" is read in full", ServiceLog(m_home)), nFullReads);
    StopDrive(program);
}

// The store's database held by another program a second past the moment the starting service
// first opens it: the service waits it out, mounts, and every change made then is kept in the
// store's database and on the server, and is there after a restart.
TEST_F(DriveDatabaseTest, AStoreHeldAMomentAtTheStartIsWaitedOutAndKeepsEveryChange) {
    const std::string sid = PrivateStore();
    const std::string db = FirstRun(sid, "before.txt", "before\n");
    ASSERT_FALSE(db.empty());
    OutsideHold hold(db);
    ServiceProgram program(m_home);
    program.StartService();
    std::atomic<bool> bMet{false};
    std::thread release([&] {
        // Freed a second after the service first opened the file.
        bMet = testwait::WaitFor([&] { return program.Pid() > 0 && HoldsOpen(program.Pid(), db); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        hold.End();
    });
    EXPECT_EQ(Login(program).Json()["code"], "OK");
    EXPECT_TRUE(WaitFor([this] { return Serving(); }));
    const std::string folder = StoreFolder(sid);
    ToolRun ls = Tool({"ls", folder});
    release.join();
    EXPECT_TRUE(bMet) << "the service never opened " << db;
    EXPECT_EQ(ls.exitCode, 0);
    EXPECT_EQ(Lines(ls.out), std::vector<std::string>{"before.txt"});
    EXPECT_EQ(Write(folder + "/new.txt", "new\n"), "");
    EXPECT_EQ(Change("rename", folder + "/before.txt", folder + "/renamed.txt"), "");
    EXPECT_EQ(Change("mkdir", folder + "/dir"), "");
    EXPECT_TRUE(WaitServerBytes(sid, "new.txt", "new\n"));
    EXPECT_TRUE(WaitServerBytes(sid, "renamed.txt", "before\n"));
    EXPECT_TRUE(WaitFor([&] { return !ServerChild(sid, "dir").is_null(); }));
    StopDrive(program);
    EXPECT_EQ(testdb::StoreDbNames(db), (std::vector<std::string>{"dir", "new.txt", "renamed.txt"}));
    EXPECT_EQ(ServiceLog(m_home, "ERROR").find("database is locked"), std::string::npos);

    ServiceProgram next(m_home);
    StartDrive(next);
    EXPECT_EQ(Lines(Tool({"ls", folder}).out), (std::vector<std::string>{"dir", "new.txt", "renamed.txt"}));
    EXPECT_EQ(Tool({"cat", folder + "/new.txt"}).out, "new\n");
    StopDrive(next);
}

// A database another program holds for good while the drive runs: the changes that need it fail
// at the call (a file's close whose record or block list cannot be written, and for the store's
// database every later create, mkdir and rename), the person hears of it once, and once it is
// freed the drive takes changes again and nothing it acknowledged is lost.
TEST_F(DriveDatabaseTest, ADatabaseHeldForGoodFailsTheChangesThatNeedItUntilFreed) {
    const std::string sid = PrivateStore();
    struct Held {
        const char* szWhat;
        bool bStore;  // else object.db
        std::string told;
    };
    const std::vector<Held> helds = {
        {"the store's database", true, "Changes to store " + sid + " cannot be written"},
        {"object.db", false, "The object database"},
    };
    std::unique_ptr<WsClient> pUi = StartHeard();
    WsClient& ui = *pUi;
    const std::string folder = StoreFolder(sid);
    int n = 0;
    for (const Held& held : helds) {
        SCOPED_TRACE(held.szWhat);
        const std::string tag = std::to_string(n++);
        const std::string kept = "kept" + tag + ".txt";
        ASSERT_EQ(Write(folder + "/" + kept, "acknowledged " + tag), "");
        ASSERT_TRUE(WaitServerBytes(sid, kept, "acknowledged " + tag));
        {
            OutsideHold hold(held.bStore ? StoreDbPath(sid) : ObjectDb());
            EXPECT_EQ(Write(folder + "/refused" + tag + ".txt", "never acknowledged"), "EIO");
            if (held.bStore) {
                EXPECT_EQ(Change("mkdir", folder + "/dir" + tag), "EIO");
                EXPECT_EQ(Change("rename", folder + "/" + kept, folder + "/moved" + tag + ".txt"), "EIO");
            }
            EXPECT_TRUE(ui.WaitFrames([&](const std::vector<std::string>& f) { return ErrorNotices(f, held.told) > 0; }));
            EXPECT_EQ(Write(folder + "/refusedAgain" + tag + ".txt", "never acknowledged"), "EIO");
            EXPECT_EQ(ErrorNotices(ui.Messages(), held.told), 1u);
        }
        // Freed: the drive takes changes again.
        EXPECT_TRUE(WaitFor([&] { return Write(folder + "/later" + tag + ".txt", "later " + tag) == ""; }));
        EXPECT_EQ(Change("mkdir", folder + "/dir" + tag), "");
        EXPECT_EQ(Change("rename", folder + "/" + kept, folder + "/moved" + tag + ".txt"), "");
        EXPECT_TRUE(WaitServerBytes(sid, "later" + tag + ".txt", "later " + tag));
        EXPECT_TRUE(WaitServerBytes(sid, "moved" + tag + ".txt", "acknowledged " + tag));
        EXPECT_TRUE(WaitFor([&] { return !ServerChild(sid, "dir" + tag).is_null(); }));
        EXPECT_EQ(Tool({"cat", folder + "/moved" + tag + ".txt"}).out, "acknowledged " + tag);
    }
    StopDrive(m_program);
}

// A store database no one may write (made immutable while the service was stopped): the drive
// mounts, the store's changes fail at the call (EIO or EROFS), the person hears of it once, and once
// it may be written again the store takes changes and keeps what it held.
TEST_F(DriveDatabaseTest, AReadOnlyStoreDatabaseFailsItsChangesUntilItMayBeWritten) {
    const std::string sid = PrivateStore();
    const std::string db = FirstRun(sid, "kept.txt", "kept\n");
    ASSERT_FALSE(db.empty());
    Immutable readOnly(db);
    if (!readOnly.IsSet()) GTEST_SKIP() << "this file system cannot make a file immutable";
    std::unique_ptr<WsClient> pUi = StartHeard();
    WsClient& ui = *pUi;
    const std::string folder = StoreFolder(sid);
    // The lookup before a change reads the store already: it fails as a read would.
    const std::vector<std::string> refusals = {"EIO", "EROFS"};
    auto refused = [&](const std::string& e) { return std::count(refusals.begin(), refusals.end(), e) == 1; };
    EXPECT_PRED1(refused, Write(folder + "/refused.txt", "never acknowledged"));
    EXPECT_PRED1(refused, Change("mkdir", folder + "/dir"));
    EXPECT_PRED1(refused, Change("rename", folder + "/kept.txt", folder + "/moved.txt"));
    const std::string told = "cannot be opened";
    EXPECT_TRUE(ui.WaitFrames([&](const std::vector<std::string>& f) { return ErrorNotices(f, told) > 0; }));
    EXPECT_PRED1(refused, Change("mkdir", folder + "/dir"));
    EXPECT_EQ(ErrorNotices(ui.Messages(), told), 1u);

    readOnly.End();
    EXPECT_TRUE(WaitFor([&] { return Change("mkdir", folder + "/dir") == ""; }));
    EXPECT_EQ(Change("rename", folder + "/kept.txt", folder + "/moved.txt"), "");
    EXPECT_TRUE(WaitServerBytes(sid, "moved.txt", "kept\n"));
    EXPECT_TRUE(WaitFor([&] { return !ServerChild(sid, "dir").is_null(); }));
    EXPECT_EQ(Tool({"cat", folder + "/moved.txt"}).out, "kept\n");
    StopDrive(m_program);
}

}  // namespace
