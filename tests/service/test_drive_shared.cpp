// One file of the drive in several programs at once, as a shell and its redirections, tail -f, a
// lister beside a writer or sqlite3 make it: what one writes every other reads, nothing another
// does undoes it, and the server ends with the file's last bytes. Each case is a script run once in
// a local folder, the oracle, and once on the drive: both must print the same.
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "common/FileBytes.h"

using namespace svctest;

namespace {

struct SharedCase {
    const char* name;
    // The file the server must end with, as the drive holds it.
    const char* file;
    // Run by bash in the folder given as $1; prints what it found.
    const char* script;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

const SharedCase kCases[] = {
    // A log followed by tail -f while a shell appends to it through a descriptor it keeps.
    {"TailFollowsAShellsLog", "build.log", R"SH(
cd "$1" || exit 1
: > build.log
tail -s 0.05 -f build.log > /dev/null & follower=$!
exec 3>> build.log
for i in $(seq 1 20); do echo "line $i of the build" >&3; sleep 0.05; done
exec 3>&-
kill $follower; wait
wc -l < build.log; md5sum < build.log
)SH"},
    // Two shell loops appending with >>, each echo an open and a close of its own.
    {"TwoShellLoopsAppend", "lines.txt", R"SH(
cd "$1" || exit 1
for i in $(seq 1 300); do echo "a $i" >> lines.txt; done &
for i in $(seq 1 300); do echo "b $i" >> lines.txt; done &
wait
grep -c '^a ' lines.txt; grep -c '^b ' lines.txt
grep '^a ' lines.txt | md5sum; grep '^b ' lines.txt | md5sum
echo "other bytes: $(tr -d 'ab0-9 \n' < lines.txt | wc -c)"
)SH"},
    // Two processes each making 2,000 O_APPEND writes of 64 bytes.
    {"TwoProcessesAppend", "appends.txt", R"SH(
cd "$1" || exit 1
python3 - <<'EOF'
import os
def writer(tag):
    fd = os.open("appends.txt", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    for i in range(2000):
        os.write(fd, (tag + " %d " % i).ljust(63, ".").encode() + b"\n")
    os.close(fd)
children = []
for tag in "ab":
    pid = os.fork()
    if pid == 0:
        writer(tag)
        os._exit(0)
    children.append(pid)
for pid in children:
    os.waitpid(pid, 0)
data = open("appends.txt", "rb").read()
print(len(data), "bytes,", data.count(b"\0"), "NUL")
for tag in b"ab":
    seen = [int(l.split()[1]) for l in data.split(b"\n") if l[:1] == bytes([tag])]
    print(chr(tag), len(seen), "lines, in order:", seen == list(range(2000)))
EOF
)SH"},
    // A writes 4 KiB at 0 and closes while B, which opened the file before, writes 4 KiB at 4096
    // and closes after.
    {"TwoWritersOfOneFile", "ab.bin", R"SH(
cd "$1" || exit 1
python3 - <<'EOF'
import hashlib, os
open("ab.bin", "wb").close()
opened, done = os.pipe(), os.pipe()
pid = os.fork()
if pid == 0:
    fd = os.open("ab.bin", os.O_RDWR)
    os.write(opened[1], b"x")
    os.read(done[0], 1)
    os.pwrite(fd, b"B" * 4096, 4096)
    os.close(fd)
    os._exit(0)
os.read(opened[0], 1)
fd = os.open("ab.bin", os.O_RDWR)
os.pwrite(fd, b"A" * 4096, 0)
os.close(fd)
os.write(done[1], b"x")
os.waitpid(pid, 0)
data = open("ab.bin", "rb").read()
print(len(data), data.count(b"A"), data.count(b"B"), hashlib.md5(data).hexdigest())
EOF
)SH"},
    // A reader that opens the file while a writer holds it reads what the writer wrote, then what
    // the writer adds.
    {"AReaderBesideAWriter", "rw.bin", R"SH(
cd "$1" || exit 1
python3 - <<'EOF'
import os
open("rw.bin", "wb").close()
fd = os.open("rw.bin", os.O_RDWR)
os.pwrite(fd, b"W" * 5000, 0)
first, more = os.pipe(), os.pipe()
pid = os.fork()
if pid == 0:
    rfd = os.open("rw.bin", os.O_RDONLY)
    a = os.pread(rfd, 20000, 0)
    os.write(first[1], b"x")
    os.read(more[0], 1)
    b = os.pread(rfd, 20000, 0)
    print("reader:", len(a), a.count(b"W"), len(b), b.count(b"V"), flush=True)
    os._exit(0)
os.read(first[0], 1)
os.pwrite(fd, b"V" * 3000, 5000)
os.write(more[1], b"x")
os.waitpid(pid, 0)
os.close(fd)
EOF
)SH"},
    // A file rewritten, read back, appended to and copied at once, round after round, while
    // another process stats it all along.
    {"RewritesBesideAStatLoop", "data.bin", R"SH(
cd "$1" || exit 1
touch data.bin
python3 -c '
import os
while True:
    os.stat("data.bin")
' & looker=$!
python3 - <<'EOF'
import hashlib, random, subprocess
rnd = random.Random(7)
wrong = []
for i in range(60):
    data = rnd.randbytes(rnd.randint(1, 300000))
    with open("data.bin", "wb") as f:
        f.write(data)
    if open("data.bin", "rb").read() != data:
        wrong.append("read-back %d" % i)
    with open("data.bin", "ab") as f:
        f.write(b"appended")
    data += b"appended"
    if open("data.bin", "rb").read() != data:
        wrong.append("append %d" % i)
    if i % 4 == 0:
        subprocess.run(["cp", "data.bin", "copy.bin"], check=True)
        if open("copy.bin", "rb").read() != data:
            wrong.append("cp %d" % i)
print("wrong:", wrong)
print(hashlib.md5(open("data.bin", "rb").read()).hexdigest())
EOF
kill $looker; wait
)SH"},
    // sqlite3 in WAL mode (its -shm file mapped) while ls -l lists the folder.
    {"Sqlite3WalBesideALister", "wal.db", R"SH(
cd "$1" || exit 1
( while :; do ls -l . > /dev/null; sleep 0.05; done ) & lister=$!
{
    echo "PRAGMA journal_mode=WAL;"
    echo "CREATE TABLE t(i INTEGER, s TEXT);"
    for i in $(seq 1 300); do echo "INSERT INTO t VALUES($i, hex(randomblob(300)));"; done
    echo "PRAGMA integrity_check;"
    echo "SELECT count(*), sum(i) FROM t;"
} | sqlite3 wal.db 2>&1
echo "sqlite3 exit $?"
kill $lister; wait
)SH"},
};

class DriveSharedTest : public ServiceDriveTest {
protected:
    // Bash runs the script with the folder as $1; what it printed (and its exit code).
    static std::string RunScript(const std::string& script, const std::string& folder) {
        ToolRun run = Tool({"bash", "-c", script, "case", folder});
        return run.out + "exit " + std::to_string(run.exitCode) + "\n";
    }
};

class DriveSharedCaseTest : public DriveSharedTest, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(DriveSharedCaseTest, TheDriveEndsAsALocalFolderDoes) {
    const SharedCase c = GetParam();
    const std::string oracle = m_home.PathOf("oracle");
    fs::create_directories(oracle);
    const std::string expected = RunScript(c.script, oracle);
    ASSERT_NE(expected.find("exit 0"), std::string::npos) << expected;

    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    EXPECT_EQ(RunScript(c.script, folder), expected);
    ToolRun held = Tool({"cat", folder + "/" + c.file});
    ASSERT_EQ(held.exitCode, 0);
    EXPECT_TRUE(WaitServerBytes(sid, c.file, held.out));
    StopDrive(m_program);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveSharedCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SharedCase>& info) { return info.param.name; });

// The random exerciser (reads, writes, truncations, shared mappings) with another process statting
// the file and listing its folder all along.
TEST_F(DriveSharedTest, TheExerciserBesideAnotherProcessLookingOn) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    const std::string path = folder + "/exercised.bin";
    const std::string local = m_home.PathOf("local-exercised.bin");
    testchild::Spawned looker;
    ASSERT_TRUE(testchild::Spawn({"bash", "-c", "while :; do stat -c %s \"$1\"; ls -l \"$2\"; done > /dev/null 2>&1",
                                  "looker", path, folder},
                                 false, &looker));
    const ToolRun run = Tool({VELTO_DRIVE_EXERCISER, path, local, "700", "21", "1572864"});
    kill(looker.pid, SIGKILL);
    waitpid(looker.pid, nullptr, 0);
    close(looker.stdoutFd);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(WaitServerBytes(sid, "exercised.bin", testfiles::ReadFile(local)));
    StopDrive(m_program);
}

}  // namespace
