// Ordinary programs on the drive of the running service, and what the server ends with: files
// packed into a merged block changed in place, files grown by truncation, empty files, times set
// by programs, sqlite3 databases, links and special files, long names, read-only files.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "common/FileBytes.h"
#include "platform/Process.h"

using namespace svctest;

namespace {

class DriveFilesTest : public ServiceDriveTest {
protected:
    // Runs Python calls one after the other, in a script that first runs the set-up (the program's
    // arguments are sys.argv[1:]); one line per call: its label and "ok", or the errno it failed with.
    std::string CallErrors(const std::string& setUp, const std::vector<std::pair<std::string, std::string>>& calls,
                           const std::vector<std::string>& args) {
        std::string script = "import errno, os, socket, stat, sys\n" + setUp +
                             "\ndef attempt(label, call):\n"
                             "    try:\n"
                             "        call()\n"
                             "        print(label, 'ok')\n"
                             "    except OSError as e:\n"
                             "        print(label, errno.errorcode[e.errno])\n";
        for (const auto& call : calls) script += "attempt(\"" + call.first + "\", lambda: " + call.second + ")\n";
        return Python(script, args).out;
    }
    // The size of a folder's contents in KiB, as du counts it.
    int64_t DiskUsageKiB(const std::string& folder) {
        ToolRun du = Tool({"du", "-sk", folder});
        return du.exitCode == 0 ? std::stoll(du.out) : -1;
    }
};

// Small files the server keeps packed in one block, as the upload's merge leaves them (first at
// offset 0, one in the middle, one last), changed by a computer whose records came from the
// server: every file changes alone, never taking in its neighbours' bytes, on the drive and on
// the server, as a second computer reads them back.
TEST_F(DriveFilesTest, AFileInAMergedBlockChangesAloneWhereverItLies) {
    const std::string sid = PrivateStore();
    struct Change {
        std::string op;
        std::function<std::string(const std::string&)> fnExpect;
    };
    const std::vector<Change> changes = {
        {"patch", [](std::string s) { return s.replace(1000, 100, std::string(100, 'P')); }},
        {"append", [](const std::string& s) { return s + std::string(5000, 'A'); }},
        {"hole", [](const std::string& s) { return s + std::string(3000, '\0') + std::string(100, 'H'); }},
        {"shrink", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
        {"grow", [](const std::string& s) { return s + std::string(20000, '\0'); }},
    };
    const std::vector<std::string> positions = {"first", "middle", "last"};
    const std::vector<size_t> sizes = {30000, 20000, 25000};
    std::map<std::string, std::string> before;
    for (size_t c = 0; c < changes.size(); ++c) {
        std::string block;
        std::vector<std::string> members;
        for (size_t p = 0; p < positions.size(); ++p) {
            members.push_back(testfiles::Bytes(sizes[p], static_cast<unsigned>(10 * c + p + 1)));
            block += members.back();
        }
        size_t offset = 0;
        for (size_t p = 0; p < positions.size(); ++p) {
            const std::string name = changes[c].op + "-" + positions[p] + ".bin";
            peer().Control("POST", "file",
                           {{"storeId", sid},
                            {"parentId", kRootId},
                            {"name", name},
                            {"blocks_b64", {pbase::Base64Encode(block)}},
                            {"offset", offset},
                            {"size", members[p].size()},
                            {"merged", true}});
            before[name] = members[p];
            offset += members[p].size();
        }
    }

    const std::string folder = StartDrive(m_program);
    const std::string script = R"(
import os, sys
p, op = sys.argv[1], sys.argv[2]
if op == "patch":
    with open(p, "r+b") as f:
        f.seek(1000)
        f.write(b"P" * 100)
elif op == "append":
    with open(p, "ab") as f:
        f.write(b"A" * 5000)
elif op == "hole":
    size = os.path.getsize(p)
    with open(p, "r+b") as f:
        f.seek(size + 3000)
        f.write(b"H" * 100)
elif op == "shrink":
    os.truncate(p, os.path.getsize(p) // 2)
elif op == "grow":
    os.truncate(p, os.path.getsize(p) + 20000)
)";
    std::map<std::string, std::string> after;
    for (const Change& change : changes) {
        for (const std::string& position : positions) {
            const std::string name = change.op + "-" + position + ".bin";
            ASSERT_EQ(Python(script, {folder + "/" + name, change.op}).exitCode, 0) << name;
            after[name] = change.fnExpect(before[name]);
            EXPECT_TRUE(Tool({"cat", folder + "/" + name}).out == after[name]) << name << " on the drive";
        }
    }
    // What the drive shows wrong it uploads wrong.
    ASSERT_FALSE(HasFailure());
    for (const auto& file : after) EXPECT_TRUE(WaitServerBytes(sid, file.first, file.second));
    StopDrive(m_program);

    ClearData();
    ServiceProgram second(m_home);
    const std::string again = StartDrive(second);
    for (const auto& file : after) {
        EXPECT_TRUE(Tool({"cat", again + "/" + file.first}).out == file.second) << file.first << " read back";
    }
    StopDrive(second);
}

// Growing a file by truncation stores no zeros: every zero-filled block is the one block of
// zeros, so 1 GiB costs neither time nor local disk, and even a size near the drive's own is
// answered at once. A size past the drive's (the largest file statfs allows) is refused as too
// large, by truncation and by a write alike.
TEST_F(DriveFilesTest, GrowingByTruncationStoresNoZeros) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    const std::string data = m_home.PathOf("data");
    const int64_t llUsed = DiskUsageKiB(data);

    ASSERT_EQ(Tool({"truncate", "-s", "1G", folder + "/big.bin"}).exitCode, 0);
    struct stat st;
    ASSERT_EQ(stat((folder + "/big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1LL << 30);
    // The block of zeros and the short last block at most (and no further: a drive that stores
    // zeros would fill the disk with the next file).
    ASSERT_LT(DiskUsageKiB(data) - llUsed, 32 * 1024);
    for (const char* skip : {"0", "511", "1023"}) {
        ToolRun dd = Tool({"dd", "if=" + folder + "/big.bin", "bs=1M", std::string("skip=") + skip, "count=1",
                           "status=none"});
        EXPECT_TRUE(dd.out == std::string(1 << 20, '\0')) << "MiB " << skip;
    }

    ASSERT_EQ(Tool({"truncate", "-s", "999999999999", folder + "/huge.bin"}).exitCode, 0);
    ASSERT_EQ(stat((folder + "/huge.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 999999999999LL);
    EXPECT_TRUE(Tool({"tail", "-c", "100", folder + "/huge.bin"}).out == std::string(100, '\0'));
    // Its list of 95,368 blocks takes room in the databases; its bytes none.
    EXPECT_LT(DiskUsageKiB(data) - llUsed, 256 * 1024);

    // The drive is 1 TiB: a byte more is too large.
    const std::string tooLarge = R"(
import errno, os, sys
p = sys.argv[1]
out = []
try:
    os.truncate(p, (1 << 40) + 1)
    out.append("truncated")
except OSError as e:
    out.append(errno.errorcode[e.errno])
fd = os.open(p, os.O_RDWR)
try:
    os.pwrite(fd, b"x", 1 << 40)
    out.append("written")
except OSError as e:
    out.append(errno.errorcode[e.errno])
os.close(fd)
print(" ".join(out), os.path.getsize(p))
)";
    ToolRun refused = Python(tooLarge, {folder + "/big.bin"});
    EXPECT_EQ(refused.out, "EFBIG EFBIG 1073741824\n");
    ToolRun message = Tool({"sh", "-c", "truncate -s 2T \"$1\" 2>&1", "sh", folder + "/big.bin"});
    EXPECT_NE(message.out.find("File too large"), std::string::npos) << message.out;

    // Both reach the server (the shared block of zeros travels once).
    EXPECT_TRUE(WaitFor(
        [&] {
            json big = ServerChild(sid, "big.bin");
            json huge = ServerChild(sid, "huge.bin");
            return !big.is_null() && big["size"] == (1LL << 30) && !huge.is_null() && huge["size"] == 999999999999LL;
        }));
    StopDrive(m_program);
}

// Empty files made by programs (touch, a shell's redirection, Python, mknod) reach the server,
// and so outlive the local data. (They are no documents: no editor watch queues them either.)
TEST_F(DriveFilesTest, EmptyFilesMadeByProgramsReachTheServer) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    EXPECT_EQ(Tool({"touch", folder + "/touched.dat"}).exitCode, 0);
    EXPECT_EQ(Tool({"sh", "-c", ": > \"$1\"", "sh", folder + "/redirected.dat"}).exitCode, 0);
    EXPECT_EQ(Python("import sys; open(sys.argv[1], 'w').close()", {folder + "/python.dat"}).exitCode, 0);
    EXPECT_EQ(Python("import os, stat, sys; os.mknod(sys.argv[1], stat.S_IFREG | 0o644)", {folder + "/made.dat"})
                  .exitCode,
              0);
    const std::vector<std::string> names = {"made.dat", "python.dat", "redirected.dat", "touched.dat"};
    for (const std::string& name : names) EXPECT_TRUE(WaitServerBytes(sid, name, "")) << name;
    StopDrive(m_program);

    ClearData();
    ServiceProgram second(m_home);
    const std::string again = StartDrive(second);
    EXPECT_EQ(Lines(Tool({"ls", again}).out), names);
    StopDrive(second);
}

// Times programs set (touch -d, Python's utime, tar and rsync -t extracting) reach the server with
// the file, so the next listing, here a second computer's, shows them.
TEST_F(DriveFilesTest, TimesSetByProgramsReachTheServer) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "old.txt", "from the server\n");
    const std::string source = m_home.PathOf("source");
    testfiles::WriteFile(source + "/tarred.txt", "in the archive\n");
    testfiles::WriteFile(source + "/synced.txt", "copied by rsync\n");
    ASSERT_EQ(Python("import os, sys; os.utime(sys.argv[1], (1300000000, 1300000000)); "
                     "os.utime(sys.argv[2], (1400000000, 1400000000))",
                     {source + "/tarred.txt", source + "/synced.txt"})
                  .exitCode,
              0);
    ASSERT_EQ(Tool({"tar", "-cf", m_home.PathOf("a.tar"), "-C", source, "tarred.txt"}).exitCode, 0);

    const std::string folder = StartDrive(m_program);
    EXPECT_EQ(Tool({"touch", "-d", "@1000000000", folder + "/old.txt"}).exitCode, 0);
    EXPECT_EQ(Python("import os, sys; open(sys.argv[1], 'w').write('written\\n'); "
                     "os.utime(sys.argv[1], (1100000000, 1200000000))",
                     {folder + "/python.txt"})
                  .exitCode,
              0);
    EXPECT_EQ(Tool({"tar", "-xf", m_home.PathOf("a.tar"), "-C", folder}).exitCode, 0);
    EXPECT_EQ(Tool({"rsync", "-t", source + "/synced.txt", folder + "/"}).exitCode, 0);

    const std::map<std::string, int64_t> times = {
        {"old.txt", 1000000000}, {"python.txt", 1200000000}, {"tarred.txt", 1300000000}, {"synced.txt", 1400000000}};
    for (const auto& t : times) {
        json last;
        EXPECT_TRUE(WaitFor(
            [&] {
                last = ServerNode(sid, t.first);
                return !last.is_null() && last["editedTime"] == t.second;
            }))
            << t.first << ": " << last.dump();
    }
    StopDrive(m_program);

    ClearData();
    ServiceProgram second(m_home);
    const std::string again = StartDrive(second);
    for (const auto& t : times) {
        struct stat st;
        ASSERT_EQ(stat((again + "/" + t.first).c_str(), &st), 0) << t.first;
        EXPECT_EQ(st.st_mtime, t.second) << t.first;
    }
    StopDrive(second);
}

// The server holds times as unsigned 32-bit seconds (1970 to 2106): such a time is kept as it is,
// past 2038 too, on a file waiting for its upload and on one the server has, on the drive and on
// the server; a time outside is refused and leaves the file's time as it was, never wrapped.
TEST_F(DriveFilesTest, TimesAreKeptWhereTheServerHoldsThemAndRefusedOutside) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "synced.txt", "from the server\n");
    const std::string folder = StartDrive(m_program);
    ASSERT_EQ(Tool({"cp", m_home.ConfigPath(), folder + "/new.txt"}).exitCode, 0);
    const int64_t k2040 = 2208988800;  // 2040-01-01
    struct TimeCase {
        int64_t llTime;
        const char* szResult;
    };
    const TimeCase cases[] = {{k2040, "ok"},       {-1, "EINVAL"}, {-2208988800, "EINVAL"},
                              {4294967296, "EOVERFLOW"}, {4294967295, "ok"}, {k2040, "ok"}};
    std::vector<std::string> args;
    std::string expected;
    int64_t llKept = 0;
    for (const TimeCase& c : cases) {
        args.push_back(std::to_string(c.llTime));
        if (std::string(c.szResult) == "ok") llKept = c.llTime;
        expected += args.back() + " " + c.szResult + " " + std::to_string(llKept) + "\n";
    }
    const std::string script =
        "import errno, os, sys\n"
        "for t in map(int, sys.argv[2:]):\n"
        "    try:\n"
        "        os.utime(sys.argv[1], (t, t))\n"
        "        r = 'ok'\n"
        "    except OSError as e:\n"
        "        r = errno.errorcode[e.errno]\n"
        "    print(t, r, os.stat(sys.argv[1]).st_mtime_ns // 10**9)\n";
    for (const std::string name : {"new.txt", "synced.txt"}) {
        std::vector<std::string> argv = {folder + "/" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(Python(script, argv).out, expected) << name;
        json last;
        EXPECT_TRUE(WaitFor([&] {
            last = ServerNode(sid, name);
            return !last.is_null() && last["editedTime"] == k2040 && last["accessedTime"] == k2040;
        })) << name << ": " << last.dump();
    }
    StopDrive(m_program);
}

// sqlite3 on the drive, in WAL and in rollback-journal mode: its locks are answered right, the
// database passes its integrity check after inserts, deletes and VACUUM, and so does the copy the
// server ends with, read back by a second computer.
TEST_F(DriveFilesTest, Sqlite3DatabasesStayIntactInBothJournalModes) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    const std::vector<std::string> modes = {"wal", "delete"};
    auto fnSql = [](const std::string& db, const std::string& sql) { return Tool({"sqlite3", db, sql}); };
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        const std::string db = folder + "/" + mode + ".db";
        ToolRun create = fnSql(db, "PRAGMA journal_mode=" + mode +
                                       "; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                                       " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                                       " INSERT INTO t(v) SELECT hex(randomblob(100)) FROM n;");
        ASSERT_EQ(create.exitCode, 0) << create.out;
        EXPECT_EQ(create.out, mode + "\n");
        EXPECT_EQ(fnSql(db, "DELETE FROM t WHERE id % 3 = 0;").exitCode, 0);
        EXPECT_EQ(fnSql(db, "INSERT INTO t(v) SELECT v || 'x' FROM t WHERE id < 500;").exitCode, 0);
        EXPECT_EQ(fnSql(db, "VACUUM;").exitCode, 0);
        ToolRun check = fnSql(db, "PRAGMA integrity_check; SELECT count(*) FROM t; PRAGMA journal_mode;");
        EXPECT_EQ(check.exitCode, 0);
        EXPECT_EQ(check.out, "ok\n2333\n" + mode + "\n");
    }
    // The databases as the drive holds them, for the server to end with.
    std::map<std::string, std::string> bytes;
    for (const std::string& mode : modes) bytes[mode] = testfiles::ReadFile(folder + "/" + mode + ".db");
    for (const std::string& mode : modes) EXPECT_TRUE(WaitServerBytes(sid, mode + ".db", bytes[mode]));
    StopDrive(m_program);

    ClearData();
    ServiceProgram second(m_home);
    const std::string again = StartDrive(second);
    for (const std::string& mode : modes) {
        const std::string copy = m_home.PathOf("copy-" + mode + ".db");
        ASSERT_EQ(Tool({"cp", again + "/" + mode + ".db", copy}).exitCode, 0);
        EXPECT_EQ(fnSql(copy, "PRAGMA integrity_check; SELECT count(*) FROM t;").out, "ok\n2333\n") << mode;
    }
    StopDrive(second);
}

// Links, devices, fifos and sockets do not exist on the drive: each is refused as not permitted,
// and nothing is left behind, on the drive or on the server.
TEST_F(DriveFilesTest, LinksAndSpecialFilesAreRefused) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "target.txt", "linked to\n");
    const std::string folder = StartDrive(m_program);
    EXPECT_EQ(CallErrors("d = sys.argv[1]",
                         {{"symlink", "os.symlink('target.txt', d + '/sym')"},
                          {"link", "os.link(d + '/target.txt', d + '/hard')"},
                          {"fifo", "os.mkfifo(d + '/fifo')"},
                          {"device", "os.mknod(d + '/dev', stat.S_IFCHR | 0o600, os.makedev(1, 3))"},
                          {"socket", "socket.socket(socket.AF_UNIX).bind(d + '/sock')"}},
                         {folder}),
              "symlink EPERM\nlink EPERM\nfifo EPERM\ndevice EPERM\nsocket EPERM\n");
    ToolRun ln = Tool({"sh", "-c", "ln -s target.txt \"$1/sym\" 2>&1", "sh", folder});
    EXPECT_NE(ln.out.find("Operation not permitted"), std::string::npos) << ln.out;
    EXPECT_EQ(Lines(Tool({"ls", folder}).out), std::vector<std::string>{"target.txt"});
    for (const char* name : {"sym", "hard", "fifo", "dev", "sock"}) EXPECT_TRUE(ServerChild(sid, name).is_null());
    StopDrive(m_program);
}

// One longest name, 255 bytes: statfs reports it, every creation keeps to it (files, folders,
// renames, names of several bytes a character), and a longer one is refused as too long.
TEST_F(DriveFilesTest, NamesKeepToTheLimitStatfsReports) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    EXPECT_EQ(Python("import os, sys; print(os.statvfs(sys.argv[1]).f_namemax)", {folder}).out, "255\n");
    std::vector<std::pair<std::string, std::string>> calls = {
        {"file 255", "open(d + '/' + 'f' * 255, 'w').close()"},
        {"file 256", "open(d + '/' + 'g' * 256, 'w').close()"},
        {"file 255 of 3-byte characters", "open(d + '/' + han * 85, 'w').close()"},
        {"file 258 of 3-byte characters", "open(d + '/' + han * 86, 'w').close()"},
        {"folder 255", "os.mkdir(d + '/' + 'd' * 255)"},
        {"rename to 256", "os.rename(d + '/' + 'f' * 255, d + '/' + 'r' * 256)"}};
    for (int n = 256; n <= 260; ++n) {
        calls.push_back({"folder " + std::to_string(n), "os.mkdir(d + '/' + 'e' * " + std::to_string(n) + ")"});
    }
    EXPECT_EQ(CallErrors("d = sys.argv[1]\nhan = '\\u5b57'", calls, {folder}),
              "file 255 ok\nfile 256 ENAMETOOLONG\nfile 255 of 3-byte characters ok\n"
              "file 258 of 3-byte characters ENAMETOOLONG\nfolder 255 ok\nrename to 256 ENAMETOOLONG\n"
              "folder 256 ENAMETOOLONG\nfolder 257 ENAMETOOLONG\nfolder 258 ENAMETOOLONG\nfolder 259 ENAMETOOLONG\n"
              "folder 260 ENAMETOOLONG\n");
    const std::string han = "\xe5\xad\x97";
    std::string han85;
    for (int i = 0; i < 85; ++i) han85 += han;
    EXPECT_TRUE(WaitServerBytes(sid, std::string(255, 'f'), ""));
    EXPECT_TRUE(WaitServerBytes(sid, han85, ""));
    EXPECT_FALSE(ServerChild(sid, std::string(255, 'd')).is_null());
    for (const json& n : peer().Control("POST", "children", {{"storeId", sid}})) {
        EXPECT_LE(n["name"].get<std::string>().size(), 255u);
    }
    StopDrive(m_program);
}

// A name the server can't hold is refused as an invalid argument when it is given (a file, a
// folder, a rename), so that nothing waits for an upload the server would refuse, and the files
// made beside it reach the server. A backslash is such a character, never a separator: a name
// with one neither finds nor writes the file of the folder named before it.
TEST_F(DriveFilesTest, NamesTheServerCannotHoldAreRefusedWhenGiven) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    std::vector<std::pair<std::string, std::string>> calls = {
        {"ok1", "put(d + '/ok1.txt', 'one')"},
        {"back", "os.mkdir(d + '/back')"},
        {"back/slash", "put(d + '/back/slash', 'inside')"},
        {"backslash create", "put(d + '/back\\\\slash', 'x')"},
        {"backslash stat", "os.stat(d + '/back\\\\slash')"},
        {"backslash folder", "os.mkdir(d + '/new\\\\dir')"},
        {"device name", "put(d + '/con', 'x')"},
        {"no UTF-8", "put(os.fsencode(d) + b'/caf\\xe9', 'x')"},
        {"folder", "os.mkdir(d + '/a:b')"},
        {"rename", "os.rename(d + '/ok1.txt', d + '/o|k.txt')"},
        {"rename into a folder", "os.rename(d + '/ok1.txt', d + '/back/o\\\\k.txt')"},
    };
    std::string expected = "ok1 ok\nback ok\nback/slash ok\nbackslash create EINVAL\nbackslash stat ENOENT\n"
                           "backslash folder EINVAL\ndevice name EINVAL\nno UTF-8 EINVAL\nfolder EINVAL\n"
                           "rename EINVAL\nrename into a folder EINVAL\n";
    const std::vector<std::pair<std::string, std::string>> chars = {
        {"colon", ":"}, {"star", "*"}, {"question mark", "?"}, {"quote", "\\\""},
        {"less", "<"},  {"greater", ">"}, {"bar", "|"}};
    for (const auto& c : chars) {
        calls.push_back({c.first, "put(d + '/p" + c.second + "q.txt', 'x')"});
        expected += c.first + " EINVAL\n";
    }
    calls.push_back({"ok2", "put(d + '/ok2.txt', 'two')"});
    expected += "ok2 ok\n";
    const std::string setUp =
        "d = sys.argv[1]\n"
        "def put(path, text):\n"
        "    with open(path, 'w') as f:\n"
        "        f.write(text)\n";
    EXPECT_EQ(CallErrors(setUp, calls, {folder}), expected);
    EXPECT_EQ(Tool({"cat", folder + "/back/slash"}).out, "inside");
    EXPECT_EQ(Lines(Tool({"ls", "-A", folder}).out), (std::vector<std::string>{"back", "ok1.txt", "ok2.txt"}));
    EXPECT_TRUE(WaitServerBytes(sid, "ok1.txt", "one"));
    EXPECT_TRUE(WaitServerBytes(sid, "ok2.txt", "two"));
    const json backDir = ServerChild(sid, "back");
    ASSERT_FALSE(backDir.is_null());
    EXPECT_TRUE(WaitServerBytes(sid, "slash", "inside", backDir["id"]));
    std::vector<std::string> names;
    for (const json& n : peer().Control("POST", "children", {{"storeId", sid}})) names.push_back(n["name"]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"back", "ok1.txt", "ok2.txt"}));
    StopDrive(m_program);
}

// A document an editor holds open and a file manager writes meanwhile is made read-only by the
// editing-process monitor once the editor has gone, until its upload is done: stat shows no write
// bit, and every way of writing it (an open for writing, truncation, an append) is refused as
// not permitted, while it reads as before. Once uploaded, it is writable again.
TEST_F(DriveFilesTest, AReadOnlyFileShowsItAndRefusesWrites) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "notes.txt", "first version\n");
    const std::string folder = StartDrive(m_program);
    const std::string path = folder + "/notes.txt";
    const std::string opened = m_home.PathOf("opened");
    const std::string done = m_home.PathOf("done");
    // The editor: the document open for writing until it is told to end.
    platform::ProcessHandle editor = platform::SpawnProcess(
        {"python3", "-c",
         "import os, sys, time\n"
         "f = open(sys.argv[1], 'r+b')\n"
         "open(sys.argv[2], 'w').close()\n"
         "while not os.path.exists(sys.argv[3]): time.sleep(0.05)\n",
         path, opened, done});
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(opened); }));
    const std::string text = "saved by a file manager\n";
    const std::string source = m_home.PathOf("saved.txt");
    testfiles::WriteFile(source, text);
    ASSERT_EQ(Tool({"cp", source, path}).exitCode, 0);
    // The server is slow to take the upload's commit: the read-only state lasts that long.
    peer().Fail("/api/BatchFileMeta", "delay", {{"delay_ms", 20000}, {"times", 1}});
    testfiles::WriteFile(done, "");
    editor->Wait();

    struct stat st;
    ASSERT_TRUE(WaitFor([&] { return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0; }))
        << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 0777, 0500u);
    EXPECT_NE(Tool({"test", "-w", path}).exitCode, 0);
    EXPECT_EQ(CallErrors("p = sys.argv[1]",
                         {{"open", "open(p, 'r+b')"}, {"truncate", "os.truncate(p, 0)"}, {"append", "open(p, 'a')"}},
                         {path}),
              "open EACCES\ntruncate EACCES\nappend EACCES\n");
    EXPECT_EQ(Tool({"cat", path}).out, text);

    // Uploaded: writable again, with the saved bytes on the server.
    EXPECT_TRUE(WaitServerBytes(sid, "notes.txt", text));
    EXPECT_TRUE(WaitFor([&] { return stat(path.c_str(), &st) == 0 && (st.st_mode & 0200) != 0; }));
    EXPECT_EQ(Python("import sys; open(sys.argv[1], 'a').write('more\\n')", {path}).exitCode, 0);
    EXPECT_TRUE(WaitServerBytes(sid, "notes.txt", text + "more\n"));
    StopDrive(m_program);
}

}  // namespace
