// Files removed while open on the drive of the running service: programs go on using them through
// their descriptors until the last close, after which nothing of them is left, here or on the
// server (one a rename replaced goes to the server's recycle bin, as a closed one does); and
// truncation changes the modification time as a write does.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "common/FileBytes.h"

using namespace svctest;

namespace {

class DriveUnlinkedTest : public ServiceDriveTest {
protected:
    // The names of the store's root on the server.
    std::vector<std::string> ServerNames(const std::string& sid) {
        std::vector<std::string> names;
        for (const json& n : peer().Control("POST", "children", {{"storeId", sid}, {"parentId", kRootId}})) {
            names.push_back(n["name"]);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// What programs do with a file they have removed: Python's TemporaryFile, and a descriptor used
// for everything after the unlink (fstat, reads, writes, truncation, a shared mapping, a child
// that inherited it) while a new file takes the name. The folder never shows the removed file,
// and once closed nothing of it is left: no hidden name here, nothing of it on the server, and
// the new file of the name reaches the server with its own bytes.
TEST_F(DriveUnlinkedTest, AFileRemovedWhileOpenServesItsDescriptorsUntilTheLastClose) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    const std::string script = R"PY(
import mmap, os, sys, tempfile
sys.stderr = sys.stdout
folder = sys.argv[1]
problems = []
def check(what, ok):
    if not ok:
        problems.append(what)

with tempfile.TemporaryFile(dir=folder) as t:
    t.write(b'x' * 300000)
    t.seek(0)
    check('temporary file reads back', t.read() == b'x' * 300000)
    check('temporary file size', os.fstat(t.fileno()).st_size == 300000)

path = os.path.join(folder, 'scratch.dat')
first = os.urandom(200000)
fd = os.open(path, os.O_CREAT | os.O_RDWR, 0o644)
os.write(fd, first)
os.unlink(path)
check('name gone', 'scratch.dat' not in os.listdir(folder))
st = os.fstat(fd)
check('fstat size %d' % st.st_size, st.st_size == 200000)
check('no links left', st.st_nlink == 0)
check('reads after the unlink', os.pread(fd, 200000, 0) == first)
os.pwrite(fd, b'more', 200000)
check('grows after the unlink', os.fstat(fd).st_size == 200004)
os.ftruncate(fd, 100000)
check('truncated after the unlink', os.fstat(fd).st_size == 100000)
with mmap.mmap(fd, 100000) as m:
    check('mapped after the unlink', m[:1000] == first[:1000])
    m[0:4] = b'MAP!'
    m.flush()
check('mapping written', os.pread(fd, 4, 0) == b'MAP!')
with open(path, 'wb') as new:
    new.write(b'the new file of the name\n')
check('old descriptor keeps its file', os.pread(fd, 4, 0) == b'MAP!' and os.fstat(fd).st_size == 100000)
pid = os.fork()
if pid == 0:
    ok = os.fstat(fd).st_size == 100000 and os.pread(fd, 4, 0) == b'MAP!'
    os._exit(0 if ok else 1)
check('an inherited descriptor', os.waitpid(pid, 0)[1] == 0)
os.fsync(fd)
os.close(fd)
names = os.listdir(folder)
check('listing after the close: %s' % names, names == ['scratch.dat'])
with open(path, 'rb') as new:
    check('new file intact', new.read() == b'the new file of the name\n')
print(problems)
)PY";
    ToolRun run = Python(script, {folder});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "[]\n") << run.out;
    EXPECT_TRUE(WaitServerBytes(sid, "scratch.dat", "the new file of the name\n"));
    // The removed files never reach the server, under any name.
    EXPECT_EQ(ServerNames(sid), std::vector<std::string>{"scratch.dat"});
    ToolRun ls = Tool({"ls", "-A", folder});
    EXPECT_EQ(Lines(ls.out), std::vector<std::string>{"scratch.dat"});
    StopDrive(m_program);
}

// Files the server has, opened and written and then removed while open: what was written after
// the removal never goes up. A program's removal stays on this computer, as every program's delete
// does (the server keeps its last version); a file manager's (rm) removes it on the server at once.
TEST_F(DriveUnlinkedTest, AServerFileRemovedWhileOpenIsNeverUploadedAgain) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "kept.txt", "the server's version\n");
    ServerFile(sid, kRootId, "deleted.txt", "the server's version\n");
    const std::string folder = StartDrive(m_program);
    // Written, removed (by the program itself or by rm while it holds the file), written again,
    // closed.
    const std::string script = R"PY(
import os, subprocess, sys
sys.stderr = sys.stdout
folder = sys.argv[1]
for name, remover in (('kept.txt', None), ('deleted.txt', 'rm')):
    path = os.path.join(folder, name)
    fd = os.open(path, os.O_RDWR)
    os.pwrite(fd, b'written before the removal\n', 0)
    if remover:
        subprocess.run([remover, path], check=True)
    else:
        os.unlink(path)
    os.pwrite(fd, b'written after the removal\n', 0)
    os.close(fd)
with open(os.path.join(folder, 'after.txt'), 'w') as after:
    after.write('closed after the others\n')
print('done')
)PY";
    ToolRun run = Python(script, {folder});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "done\n") << run.out;
    // A file closed after them has gone up: an upload of theirs would have been queued before.
    EXPECT_TRUE(WaitServerBytes(sid, "after.txt", "closed after the others\n"));
    // The file manager's delete is on the server; the program's is not, and the server keeps the
    // version it had.
    EXPECT_TRUE(WaitFor([&] { return ServerNode(sid, "deleted.txt").is_null(); }));
    EXPECT_EQ(ServerNames(sid), (std::vector<std::string>{"after.txt", "kept.txt"}));
    EXPECT_TRUE(WaitServerBytes(sid, "kept.txt", "the server's version\n"));
    StopDrive(m_program);
}

// A name of the kind the drive gives files removed while open is no name a program may take: a
// create, a mkdir and a rename (a file's, a folder's, by a program and by mv) to it are refused
// with EINVAL, and each node keeps its name here and on the server.
TEST_F(DriveUnlinkedTest, ANameTheDriveHidesFilesUnderIsRefused) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "a.txt", "a's text\n");
    MakeNode(sid, kRootId, "folder", 0);
    const std::string store = StartDrive(m_program);
    const std::string hidden = ".fuse_hidden0000002a00000001";
    const std::string script = R"PY(
import errno, os, subprocess, sys
d, hidden = sys.argv[1], sys.argv[2]
target = os.path.join(d, hidden)
def attempt(what, fn):
    try:
        fn()
        print(what, 'done')
    except OSError as e:
        print(what, errno.errorcode.get(e.errno, e.errno))
attempt('create', lambda: open(target, 'x').close())
attempt('mkdir', lambda: os.mkdir(target))
attempt('rename a file', lambda: os.rename(os.path.join(d, 'a.txt'), target))
attempt('rename a folder', lambda: os.rename(os.path.join(d, 'folder'), target))
mv = subprocess.run(['mv', '-T', os.path.join(d, 'a.txt'), target], capture_output=True)
print('mv', 'failed' if mv.returncode else 'done')
print(sorted(os.listdir(d)))
)PY";
    ToolRun run = Python(script, {store, hidden});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out,
              "create EINVAL\nmkdir EINVAL\nrename a file EINVAL\nrename a folder EINVAL\nmv failed\n"
              "['a.txt', 'folder']\n");
    EXPECT_EQ(Tool({"cat", store + "/a.txt"}).out, "a's text\n");
    EXPECT_EQ(ServerNames(sid), (std::vector<std::string>{"a.txt", "folder"}));
    StopDrive(m_program);
}

// A file manager's rename over a file another process holds open replaces it as one over a closed
// file does: the replaced version goes to the server's recycle bin, never out of the server.
TEST_F(DriveUnlinkedTest, ARenameOverAnOpenFileSendsTheReplacedOneToTheRecycleBin) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "c.txt", "new text\n");
    const std::string replaced = ServerFile(sid, kRootId, "d.txt", "old text\n")["id"];
    const std::string store = StartDrive(m_program);
    const std::string script = R"PY(
import os, subprocess, sys
d = sys.argv[1]
with open(os.path.join(d, 'd.txt'), 'rb') as held:
    subprocess.run(['mv', os.path.join(d, 'c.txt'), os.path.join(d, 'd.txt')], check=True)
    print(held.read().decode(), end='')
)PY";
    ToolRun run = Python(script, {store});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "old text\n");
    EXPECT_EQ(Tool({"cat", store + "/d.txt"}).out, "new text\n");
    EXPECT_EQ(ServerNames(sid), std::vector<std::string>{"d.txt"});
    EXPECT_TRUE(WaitServerBytes(sid, "d.txt", "new text\n"));
    EXPECT_TRUE(peer().State()["recycle"][sid].contains(replaced));
    EXPECT_TRUE(peer().Requests(".*/RemoveFiles").empty());
    StopDrive(m_program);
}

// Every way of changing a file's size sets its modification time (and with it the status change
// time), as a write does, and the server gets that time with the file: an open that truncates
// (the shell's "> f"), truncate(1) on the path, and ftruncate on a descriptor, shrinking or
// growing. The files start with an old time, so no clock has to pass.
TEST_F(DriveUnlinkedTest, TruncationSetsTheModificationTime) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    struct Case {
        const char* name;
        std::vector<std::string> command;  // "%" stands for the file
        int64_t size;
    };
    const std::vector<Case> cases = {
        {"redirected.txt", {"sh", "-c", ": > \"$1\"", "sh", "%"}, 0},
        {"shrunk.txt", {"truncate", "-s", "3", "%"}, 3},
        {"grown.txt", {"truncate", "-s", "100000", "%"}, 100000},
        {"descriptor.txt",
         {"python3", "-c", "import os, sys; fd = os.open(sys.argv[1], os.O_RDWR); os.ftruncate(fd, 5); os.close(fd)",
          "%"},
         5},
    };
    const int64_t llOld = 1000000000;
    for (const Case& c : cases) {
        const std::string path = folder + "/" + c.name;
        ASSERT_EQ(Python("import os, sys; open(sys.argv[1], 'w').write('some text\\n'); "
                         "os.utime(sys.argv[1], (1000000000, 1000000000))",
                         {path})
                      .exitCode,
                  0);
    }
    const int64_t llStart = static_cast<int64_t>(time(nullptr));
    for (const Case& c : cases) {
        const std::string path = folder + "/" + c.name;
        std::vector<std::string> argv = c.command;
        for (std::string& arg : argv) {
            if (arg == "%") arg = path;
        }
        ToolRun run = Tool(argv);
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.out;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_size, c.size) << c.name;
        EXPECT_GE(st.st_mtime, llStart) << c.name;
        EXPECT_GE(st.st_ctime, st.st_mtime) << c.name;
        json last;
        EXPECT_TRUE(WaitFor([&] {
            last = ServerNode(sid, c.name);
            return !last.is_null() && last["size"] == c.size && last["editedTime"] != llOld &&
                   last["editedTime"] == st.st_mtime;
        })) << c.name
            << ": " << last.dump();
    }
    StopDrive(m_program);
}

}  // namespace
