// What ordinary programs do to names on the drive holds on the server. Each program runs on a real
// mount of the real service against the test server; the server's tree is then compared with the
// tree the program made, and read back through a second client whose data folder starts empty.
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "base/Common/Base64.h"
#include "base/Vendor/md5.h"
#include "common/ChildTools.h"
#include "common/FileBytes.h"
#include "common/PeerFixture.h"

using namespace svctest;

namespace {

const std::string kRootId = "00000000000000010000000000000001";

// A tree of names: relative path -> "dir", or the upper-case MD5 of the file's bytes.
using Tree = std::map<std::string, std::string>;

// Walks a folder in a child process (a hung drive hangs the child, not the test).
const char* const kTreeScript = R"(
import hashlib, json, os, sys
root = sys.argv[1]
out = {}
for folder, dirs, files in os.walk(root):
    rel = os.path.relpath(folder, root)
    if rel != ".":
        out[rel] = "dir"
    for name in files:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            out[os.path.relpath(path, root)] = hashlib.md5(f.read()).hexdigest().upper()
print(json.dumps(out))
)";

std::string Show(const Tree& tree) {
    std::string text;
    for (const auto& entry : tree) text += "  " + entry.first + " " + entry.second + "\n";
    return text;
}

// The entries in which two trees differ, each as the first and as the second has it.
std::string Difference(const Tree& first, const Tree& second) {
    std::string text;
    for (const auto& entry : first) {
        auto it = second.find(entry.first);
        if (it == second.end() || it->second != entry.second) {
            text += "  " + entry.first + ": " + entry.second + " / " + (it == second.end() ? "-" : it->second) + "\n";
        }
    }
    for (const auto& entry : second) {
        if (first.count(entry.first) == 0) text += "  " + entry.first + ": - / " + entry.second + "\n";
    }
    return text;
}

std::string Md5(const std::string& bytes) {
    std::string md5 = pbase::GetStringMd5(bytes);
    for (char& c : md5) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return md5;
}

class ProgramsTest : public peertest::PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        m_sid = StoreOf("alice", "private");
        ASSERT_FALSE(m_sid.empty());
    }

    // The store's folder on the drive of a home.
    std::string StoreFolder(const IsolatedHome& home) {
        return home.Root() + "/drives/Y/" + ServiceText("mySpace") + "/" +
               peer().State()["stores"][m_sid]["name"].get<std::string>();
    }
    // Starts the home's service, logs alice in, waits for the drive and lists the store's folder.
    std::string Mount(ServiceProgram& program, const IsolatedHome& home) {
        program.StartService();
        HttpReply r = Http("GET", program.Url("/login"),
                           {"X-PFS-ServerUrl: " + peer().Url(), "X-PFS-Account: alice", "X-PFS-Password: secret"});
        EXPECT_EQ(r.Json()["code"], "OK") << r.body;
        const std::string folder = StoreFolder(home);
        EXPECT_TRUE(WaitFor([&] { return Tool({"ls", folder}).exitCode == 0; }, 30000)) << folder;
        return folder;
    }
    void Stop(ServiceProgram& program) {
        Http("POST", program.Url("/exit"));
        EXPECT_EQ(program.Wait(), 0);
    }

    // A shell command run in a folder; its exit code and output (standard error joined).
    ToolRun Sh(const std::string& folder, const std::string& script) {
        return Tool({"sh", "-c", "cd \"$1\" && { " + script + " ; } 2>&1", "sh", folder});
    }
    // A Python program (an application, not a file manager) run in a folder.
    ToolRun Py(const std::string& folder, const std::string& code) {
        return Tool({"python3", "-c", "import os, sys\nos.chdir(sys.argv[1])\n" + code, folder});
    }

    Tree FolderTree(const std::string& folder) {
        // Standard error joined: a walk that fails says where.
        ToolRun run = Tool({"sh", "-c", "python3 -c \"$0\" \"$1\" 2>&1", kTreeScript, folder});
        EXPECT_EQ(run.exitCode, 0) << run.out;
        Tree tree;
        json j = json::parse(run.out, nullptr, false);
        if (!j.is_object()) return tree;
        for (auto& item : j.items()) tree[item.key()] = item.value().get<std::string>();
        return tree;
    }

    // The store's tree as the server holds it.
    Tree ServerTree() {
        const json nodes = peer().State()["nodes"][m_sid];
        std::function<std::string(const json&)> pathOf = [&](const json& n) -> std::string {
            const std::string parent = n["parentId"];
            if (parent == kRootId) return n["name"];
            return pathOf(nodes[parent]) + "/" + n["name"].get<std::string>();
        };
        Tree tree;
        for (auto& item : nodes.items()) {
            const json& n = item.value();
            if (item.key() == kRootId) continue;
            if (n["type"] == 0) {
                tree[pathOf(n)] = "dir";
                continue;
            }
            json content;
            try {
                content = peer().Control("POST", "filecontent", {{"storeId", m_sid}, {"id", item.key()}});
            } catch (const std::exception&) {
                content = {{"md5", "blocks missing"}};  // its blocks are not all there yet
            }
            tree[pathOf(n)] = content.value("md5", "");
        }
        return tree;
    }
    // Waits until the server holds the tree.
    bool ServerHolds(const Tree& expected, int ms = 120000) {
        Tree last;
        const bool bSame = WaitFor(
            [&] {
                last = ServerTree();
                return last == expected;
            },
            ms);
        EXPECT_TRUE(bSame) << "expected:\n" << Show(expected) << "the server holds:\n" << Show(last);
        return bSame;
    }
    // The store's tree read through a second client with an empty data folder; fnCheck runs on its
    // drive before it stops.
    Tree ReadBack(const std::function<void(const std::string&)>& fnCheck = nullptr) {
        IsolatedHome other;
        ServiceProgram program(other, "reader");
        const std::string folder = Mount(program, other);
        Tree tree = FolderTree(folder);
        if (fnCheck) fnCheck(folder);
        Stop(program);
        return tree;
    }

    // A file made on the server's side.
    json ServerFile(const std::string& parent, const std::string& name, const std::string& text) {
        return peer().Control("POST", "file", {{"storeId", m_sid},
                                               {"parentId", parent},
                                               {"name", name},
                                               {"blocks_b64", {pbase::Base64Encode(text)}}});
    }
    json ServerNode(const std::string& id) { return peer().State()["nodes"][m_sid][id]; }
    // The block puts the server has been sent (asked without their bodies).
    size_t BlockPuts() {
        return peer()
            .Control("GET", "requestsizes?path=" + peertest::PeerServer::Escape("/oss/.*") + "&method=PUT")
            .size();
    }

    std::string m_sid;
    IsolatedHome m_home;
    ServiceProgram m_program{m_home};
};

// A source tree of folders, small files and files of one and of two blocks, all
// owner-only (the drive shows every node so: an archive's comparison looks at modes too).
void MakeSourceTree(const std::string& root) {
    testfiles::WriteFile(root + "/a.txt", "alpha\n");
    testfiles::WriteFile(root + "/docs/readme.md", "# read me\n");
    testfiles::WriteFile(root + "/docs/deep/notes.txt", testfiles::Bytes(70000, 1));
    testfiles::WriteFile(root + "/media/one-block.bin", testfiles::Bytes(3 * 1024 * 1024 + 5, 2));
    testfiles::WriteFile(root + "/media/two-blocks.bin", testfiles::Bytes(11 * 1024 * 1024 + 17, 3));
    for (int i = 0; i < 12; ++i) {
        testfiles::WriteFile(root + "/many/f" + std::to_string(i) + ".txt", testfiles::Bytes(100 + i * 900, 10 + i));
    }
    Tool({"chmod", "-R", "u=rwx,go=", root});
    Tool({"touch", "-d", "2021-03-04 05:06:07", root + "/a.txt", root + "/media/one-block.bin"});
}

Tree Prefixed(const std::string& prefix, const Tree& tree) {
    Tree out;
    out[prefix] = "dir";
    for (const auto& entry : tree) out[prefix + "/" + entry.first] = entry.second;
    return out;
}

// cp -a, rsync -a (twice: the second pass finds nothing to copy) and tar (create, extract, compare)
// leave exactly their trees on the server.
TEST_F(ProgramsTest, CopySyncAndArchiveToolsLeaveTheirTreesOnTheServer) {
    const std::string source = m_home.PathOf("source");
    MakeSourceTree(source);
    const Tree sourceTree = FolderTree(source);
    ASSERT_EQ(sourceTree.size(), 21u) << Show(sourceTree);
    const std::string folder = Mount(m_program, m_home);

    ToolRun cp = Tool({"cp", "-a", source, folder + "/cp"});
    ASSERT_EQ(cp.exitCode, 0) << cp.out;

    ToolRun rsync = Sh(folder, "rsync -a '" + source + "/' rsync/");
    ASSERT_EQ(rsync.exitCode, 0) << rsync.out;

    ToolRun tarCreate = Sh(folder, "tar -C '" + source + "' -cf t.tar . && mkdir tar && tar -C tar -xf t.tar");
    ASSERT_EQ(tarCreate.exitCode, 0) << tarCreate.out;
    ToolRun tarCompare = Sh(folder, "tar -C tar -df t.tar");
    EXPECT_EQ(tarCompare.exitCode, 0) << tarCompare.out;

    Tree expected;
    for (const char* prefix : {"cp", "rsync", "tar"}) {
        const Tree part = Prefixed(prefix, sourceTree);
        expected.insert(part.begin(), part.end());
    }
    const std::string localTar = m_home.PathOf("local.tar");
    ASSERT_EQ(Tool({"tar", "-C", source, "-cf", localTar, "."}).exitCode, 0);
    expected["t.tar"] = Md5(testfiles::ReadFile(localTar));
    EXPECT_EQ(FolderTree(folder), expected);
    ASSERT_TRUE(ServerHolds(expected));

    // A second pass finds every file as it left it: here, and on a drive that knows only what the
    // server holds (sizes and times included), where the archive compares equal too.
    auto secondPass = [&](const std::string& drive) {
        ToolRun again = Sh(drive, "rsync -a -i --stats '" + source + "/' rsync/");
        EXPECT_EQ(again.exitCode, 0) << again.out;
        EXPECT_NE(again.out.find("Number of regular files transferred: 0"), std::string::npos) << again.out;
        ToolRun compare = Sh(drive, "tar -C tar -df t.tar");
        EXPECT_EQ(compare.exitCode, 0) << compare.out;
    };
    secondPass(folder);
    Stop(m_program);

    EXPECT_EQ(ReadBack(secondPass), expected);
}


// git on the drive: a repository made, committed, renamed in, packed and checked there is on the
// server as the drive shows it, sound and whole, and clones out from both clients.
TEST_F(ProgramsTest, AGitRepositoryOnTheDriveIsOnTheServerWhole) {
    const std::string local = m_home.PathOf("local");
    testfiles::WriteFile(local + "/main.c", "int main(void) { return 0; }\n");
    testfiles::WriteFile(local + "/big.bin", testfiles::Bytes(2 * 1024 * 1024 + 3, 4));
    const std::string folder = Mount(m_program, m_home);
    const std::string git = "git -c user.name=Tester -c user.email=tester@example.com ";

    ToolRun run = Sh(folder, "git init -q repo && cd repo && printf 'one\\n' > a.txt && mkdir src && cp '" + local +
                                 "/main.c' src/ && cp '" + local + "/big.bin' . && " + git +
                                 "add -A && " + git + "commit -q -m first && " + git +
                                 "mv a.txt src/b.txt && printf 'two\\n' >> src/b.txt && " + git + "commit -q -a -m second && " +
                                 git + "gc -q && " + git + "fsck --strict");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::string repo = folder + "/repo";
    auto checkClone = [&](const std::string& from, const std::string& to) {
        ToolRun clone = Tool({"git", "clone", "-q", from, to});
        ASSERT_EQ(clone.exitCode, 0) << clone.out;
        EXPECT_EQ(testfiles::ReadFile(to + "/src/b.txt"), "one\ntwo\n");
        EXPECT_EQ(testfiles::ReadFile(to + "/src/main.c"), testfiles::ReadFile(local + "/main.c"));
        EXPECT_TRUE(testfiles::ReadFile(to + "/big.bin") == testfiles::ReadFile(local + "/big.bin"));
        EXPECT_FALSE(boost::filesystem::exists(to + "/a.txt"));
        EXPECT_EQ(Tool({"git", "-C", to, "rev-list", "--count", "HEAD"}).out, "2\n");
    };
    checkClone(repo, m_home.PathOf("clone"));

    const Tree made = Prefixed("repo", FolderTree(repo));
    ASSERT_TRUE(ServerHolds(made));
    Stop(m_program);

    const Tree back = ReadBack([&](const std::string& drive) {
        ToolRun fsck = Tool({"git", "-C", drive + "/repo", "fsck", "--strict"});
        EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
        checkClone(drive + "/repo", m_home.PathOf("clone2"));
    });
    EXPECT_EQ(back, made) << Difference(back, made);
}

// What an application renames or moves is renamed or moved on the server, so the next listing keeps
// it: a file the server has, a folder, a move that renames, a rename over another file, and rsync's
// files written under temporary names.
TEST_F(ProgramsTest, WhatAnApplicationRenamesOrMovesHoldsOnTheServer) {
    const std::string dir1 = MakeNode(m_sid, kRootId, "dir1", 0)["id"];
    ServerFile(dir1, "in.txt", "inside\n");
    MakeNode(m_sid, kRootId, "dest", 0);
    const std::string oldId = ServerFile(kRootId, "old.txt", "old text\n")["id"];
    ServerFile(kRootId, "keep.txt", "kept\n");
    const std::string overId = ServerFile(kRootId, "over.txt", "to be replaced\n")["id"];
    ServerFile(kRootId, "src.txt", "replacement\n");
    ServerFile(kRootId, "over2.txt", "to be replaced too\n");
    const std::string src2Id = ServerFile(kRootId, "src2.txt", "second replacement\n")["id"];
    const std::string source = m_home.PathOf("source");
    for (int i = 0; i < 6; ++i) {
        testfiles::WriteFile(source + "/big" + std::to_string(i) + ".bin", testfiles::Bytes(1536 * 1024 + i, 20 + i));
        testfiles::WriteFile(source + "/small" + std::to_string(i) + ".txt", testfiles::Bytes(500 + i, 40 + i));
    }
    // rsync runs as an application here (its own name is no file manager's).
    m_home.Env().Set("VELTO_FILE_MANAGERS", "cp,mkdir,ls,cat");
    const std::string folder = Mount(m_program, m_home);
    ASSERT_EQ(Tool({"ls", folder + "/dir1", folder + "/dest"}).exitCode, 0);
    // src.txt's bytes are here once read; src2.txt's are on the server only.
    ASSERT_EQ(Tool({"cat", folder + "/src.txt"}).out, "replacement\n");

    ToolRun py = Py(folder, R"(
os.rename("old.txt", "new.txt")
os.rename("dir1", "dir2")
os.rename("keep.txt", "dest/kept.txt")
os.replace("src.txt", "over.txt")
os.replace("src2.txt", "over2.txt")
)");
    ASSERT_EQ(py.exitCode, 0) << py.out;
    ToolRun rsync = Sh(folder, "rsync -a '" + source + "/' synced/");
    ASSERT_EQ(rsync.exitCode, 0) << rsync.out;

    Tree expected = Prefixed("synced", FolderTree(source));
    expected["new.txt"] = Md5("old text\n");
    expected["dir2"] = "dir";
    expected["dir2/in.txt"] = Md5("inside\n");
    expected["dest"] = "dir";
    expected["dest/kept.txt"] = Md5("kept\n");
    expected["over.txt"] = Md5("replacement\n");
    expected["over2.txt"] = Md5("second replacement\n");
    EXPECT_EQ(FolderTree(folder), expected);
    ASSERT_TRUE(ServerHolds(expected));
    EXPECT_EQ(ServerNode(oldId)["name"], "new.txt");
    // The replaced file keeps its id and gets the bytes as its next version; bytes the server
    // alone holds are renamed there instead of travelling.
    EXPECT_EQ(ServerNode(overId)["name"], "over.txt");
    EXPECT_EQ(ServerNode(overId)["version"], 2);
    EXPECT_EQ(ServerNode(src2Id)["name"], "over2.txt");
    Stop(m_program);
    EXPECT_EQ(ReadBack(), expected);
}

// rsync's way with a file: written under a temporary name beside its own and renamed onto it at
// once, while the file's upload is on its way. The server renames at once and answers a while
// later; the upload's commit, built with the temporary name before the rename, lands in between and
// is answered first (the order forced with the test server's gates). No temporary name stays on the
// server: the file is there under its name with its bytes, as the drive shows it.
TEST_F(ProgramsTest, RsyncsRenameMeetingItsUploadLeavesNoTemporaryName) {
    const std::string source = m_home.PathOf("source");
    // Above the size of the files merged into shared blocks: its commit follows its own block's put.
    testfiles::WriteFile(source + "/big.bin", testfiles::Bytes(1536 * 1024 + 7, 9));
    const Tree expected = FolderTree(source);
    const std::string folder = Mount(m_program, m_home);
    // The block's put waits for the rename; the rename is answered 1.2 s after the server made it
    // (within the drive's moment), time for the commit to land and be answered.
    peer().Fail("/oss/.*", "delay", {{"method", "PUT"}, {"gate", "block"}, {"times", 1}});
    peer().Fail(".*/RenameFile", "delay", {{"delay_ms", 1200}, {"after", true}, {"times", 1}});
    ToolRun rsync;
    std::atomic<bool> bSynced{false};
    std::thread running([&] {
        rsync = Sh(folder, "rsync -a '" + source + "/' ./");
        bSynced = true;
    });
    auto renamed = [&] {
        const json nodes = peer().State()["nodes"][m_sid];
        for (const auto& item : nodes.items()) {
            if (item.value()["name"] == "big.bin") return true;
        }
        return false;
    };
    // An upload that waited for the rename to end (its task came while the rename was on its way)
    // puts its block only then, under the new name.
    const bool bRenamed = WaitFor([&] { return BlockPuts() > 0; }) && WaitFor([&] { return renamed() || bSynced; });
    peer().Control("POST", "gate", {{"name", "block"}});
    running.join();
    ASSERT_TRUE(bRenamed) << Show(ServerTree());
    ASSERT_EQ(rsync.exitCode, 0) << rsync.out;
    EXPECT_EQ(FolderTree(folder), expected);
    EXPECT_TRUE(ServerHolds(expected));
    peer().ClearFailures();
    Stop(m_program);
    // One write, one version: a task the rename queued while the upload ran sends nothing again.
    EXPECT_EQ(peer().Requests("/api/BatchFileMeta", "POST").size(), 1u);
    const json nodes = peer().State()["nodes"][m_sid];
    for (const auto& item : nodes.items()) {
        if (item.value()["name"] == "big.bin") EXPECT_EQ(item.value()["version"], 1);
    }
}

// A name an application deleted (the server keeps what an application deletes) and then makes again:
// a file written anew, by the application or by cp, is that file's next version, and a folder made
// anew is a folder of the name again (the deleted one goes to the recycle bin). A name the server
// holds for another client's node, which this computer does not show yet, is a name conflict.
TEST_F(ProgramsTest, ANameAnApplicationDeletedAndMakesAgainIsTheServersNode) {
    const std::string aId = ServerFile(kRootId, "a.txt", "old a\n")["id"];
    const std::string bId = ServerFile(kRootId, "b.txt", "old b\n")["id"];
    const std::string local = m_home.PathOf("b.txt");
    testfiles::WriteFile(local, "new b\n");
    const std::string folder = Mount(m_program, m_home);

    ToolRun py = Py(folder, R"(
import errno
def step(name, fn):
    try:
        fn()
        print(name, "ok")
    except OSError as e:
        print(name, errno.errorcode[e.errno])
def rewrite():
    os.remove("a.txt")
    with open("a.txt", "w") as f:
        f.write("new a\n")
def remake():
    os.mkdir("d")
    os.rmdir("d")
    os.mkdir("d")
step("rewrite", rewrite)
step("remove", lambda: os.remove("b.txt"))
step("remake", remake)
)");
    EXPECT_EQ(Lines(py.out), (std::vector<std::string>{"rewrite ok", "remove ok", "remake ok"})) << py.out;
    ToolRun cp = Tool({"cp", local, folder + "/b.txt"});
    EXPECT_EQ(cp.exitCode, 0) << cp.out;
    EXPECT_EQ(Lines(Tool({"ls", folder}).out), (std::vector<std::string>{"a.txt", "b.txt", "d"}));

    // Another client makes a folder x and a file y; this computer has listed the folder just before.
    MakeNode(m_sid, kRootId, "x", 0);
    ServerFile(kRootId, "y", "why\n");
    ToolRun conflicts = Py(folder, R"(
import errno
for make in (lambda: open("x", "w"), lambda: os.mkdir("y")):
    try:
        make()
        print("made")
    except OSError as e:
        print(errno.errorcode[e.errno])
)");
    // The folder refuses the open for writing either way: as a name conflict while this computer
    // does not show it, or as a folder once a listing has brought it (one does when the listing
    // above is older than its cache time by now, as on a loaded machine).
    const std::vector<std::string> answers = Lines(conflicts.out);
    ASSERT_EQ(answers.size(), 2u) << conflicts.out;
    EXPECT_TRUE(answers[0] == "EEXIST" || answers[0] == "EISDIR") << conflicts.out;
    EXPECT_EQ(answers[1], "EEXIST") << conflicts.out;

    const Tree expected = {{"a.txt", Md5("new a\n")}, {"b.txt", Md5("new b\n")}, {"d", "dir"},
                           {"x", "dir"},              {"y", Md5("why\n")}};
    ASSERT_TRUE(ServerHolds(expected));
    EXPECT_EQ(ServerNode(aId)["version"], 2);
    EXPECT_EQ(ServerNode(bId)["version"], 2);
    Stop(m_program);
    EXPECT_EQ(ReadBack(), expected);
}

// A listing asked of the server before a change here and answered after it does not undo the
// change: what rm deleted stays deleted, what mv renamed keeps its name, a new folder stays, and
// rm -r of the folder then succeeds. The late listing is one the service starts itself (here for a
// file manager's overlay that asks the state of a path in the folder), so the kernel does not hold
// the folder while it is on its way.
TEST_F(ProgramsTest, AListingAnsweredAfterAChangeDoesNotUndoIt) {
    const std::string dirId = MakeNode(m_sid, kRootId, "d", 0)["id"];
    for (const char* name : {"f1", "f2", "f3"}) ServerFile(dirId, name, std::string(name) + "\n");
    const std::string folder = Mount(m_program, m_home);
    peer().ClearRequests();

    // The first listing of d is answered a second after the server made it: late, yet within the
    // moment a lookup waits for a server before it takes a name as unknown.
    peer().Fail(".*/DirectSubFiles", "delay", {{"delay_ms", 1000}, {"after", true}, {"times", 1}});
    ToolRun late;
    std::thread asker([&] { late = Tool({VELTO_OVERLAY_CLI, "status", folder + "/d/unknown"}); });
    ASSERT_TRUE(WaitFor([&] { return !peer().Requests(".*/DirectSubFiles").empty(); }, 30000));
    ToolRun changes = Sh(folder, "rm d/f1 && mv d/f2 d/g2 && mkdir d/new");
    asker.join();
    ASSERT_EQ(changes.exitCode, 0) << changes.out;
    EXPECT_EQ(late.exitCode, 0) << late.out;
    // The changes' own lookups may join the late listing rather than ask again.
    ASSERT_FALSE(peer().Requests(".*/DirectSubFiles").empty());

    EXPECT_EQ(Lines(Tool({"ls", folder + "/d"}).out), (std::vector<std::string>{"f3", "g2", "new"}));
    ToolRun rm = Sh(folder, "rm -r d");
    EXPECT_EQ(rm.exitCode, 0) << rm.out;
    EXPECT_TRUE(ServerHolds(Tree()));
    Stop(m_program);
}

// What a user does to a file while its upload is on its way survives the commit: a move to another
// folder, a rename, both, a move of the folder above it; for a file that travels in a merged block
// and one of its own blocks, copied by a file manager or written by an application.
TEST_F(ProgramsTest, AMoveOrRenameDuringTheUploadSurvivesItsCommit) {
    struct Case {
        const char* name;  // as made
        const char* made;  // made by cp (a file manager) or by an application
        const char* change;
        const char* after;  // its path once changed
    };
    const Case cases[] = {
        {"moved", "cp", "mv moved-S sub/", "sub/moved-S"},
        {"renamed", "cp", "mv renamed-S renamed-S.new", "renamed-S.new"},
        {"both", "cp", "mv both-S sub/both-S.new", "sub/both-S.new"},
        {"outer/under", "cp", "", "box/outer/under-S"},  // the folder above it moves
        {"app", "app", "mv app-S sub/", "sub/app-S"},
    };
    auto named = [](std::string text, const std::string& size) {
        for (size_t at; (at = text.find("-S")) != std::string::npos;) text.replace(at, 2, "-" + size);
        return text;
    };
    const std::string folder = Mount(m_program, m_home);
    ASSERT_EQ(Sh(folder, "mkdir sub outer box").exitCode, 0);
    // Blocks reach the object service late, so the uploads are on their way while the files change
    // (small files wait for their merged block anyway).
    peer().Fail("/oss/.*", "delay", {{"delay_ms", 3000}, {"method", "PUT"}});

    Tree expected = {{"sub", "dir"}, {"box", "dir"}, {"box/outer", "dir"}};
    std::string make, change;
    unsigned seed = 100;
    for (const std::string size : {"small", "large"}) {
        for (const Case& c : cases) {
            const std::string bytes = testfiles::Bytes(size == "small" ? 1000 : 3 * 1024 * 1024 + 11, ++seed);
            const std::string from = m_home.PathOf(named(c.name, size) + "-" + size);
            testfiles::WriteFile(from, bytes);
            const std::string to = std::string(c.name) + "-" + size;
            make += std::string(c.made) == "cp" ? "cp '" + from + "' " + to + " && "
                                                : "python3 -c \"import shutil; shutil.copyfile('" + from + "', '" +
                                                      to + "')\" && ";
            if (*c.change) change += named(c.change, size) + " && ";
            expected[named(c.after, size)] = Md5(bytes);
        }
    }
    change += "mv outer box/";
    ToolRun made = Sh(folder, make + "true");
    ASSERT_EQ(made.exitCode, 0) << made.out;
    // The uploads have begun (a block is on its way; every file is queued by then) before anything
    // changes.
    ASSERT_TRUE(WaitFor([&] { return BlockPuts() > 0; }, 60000));
    ToolRun changed = Sh(folder, change);
    ASSERT_EQ(changed.exitCode, 0) << changed.out;

    EXPECT_EQ(FolderTree(folder), expected);
    ASSERT_TRUE(ServerHolds(expected));
    EXPECT_EQ(FolderTree(folder), expected);
    Stop(m_program);
    EXPECT_EQ(ReadBack(), expected);
}

}  // namespace
