// Saves, moves and creates on the drive of the running service land on the server as the program
// made them, whatever the server answered meanwhile: a saved document as the next version of its
// file (with a healthy, a slow and a silent server), a move under a new name beside a namesake,
// a create answered late, a rename meeting its file's commit, a name a program removed and used
// again, a rename onto a name another client took.
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "common/FileBytes.h"
#include "platform/DocumentOpener.h"
#include "platform/Process.h"

using namespace svctest;

namespace {

// The ways programs write a new version of the document `name` in folder `d` (argv 1 and 2), with
// the bytes of argv 3; with a fourth argument the copy set aside is left there. Each step must
// succeed: the script fails at the first that does not.
const char* const kWordSave = R"PY(
import os, sys
d, name, data = sys.argv[1], sys.argv[2], sys.argv[3].encode()
with open(os.path.join(d, '~WRD0001.tmp'), 'wb') as f: f.write(data)
os.rename(os.path.join(d, name), os.path.join(d, '~WRD0002.tmp'))
os.rename(os.path.join(d, '~WRD0001.tmp'), os.path.join(d, name))
if len(sys.argv) < 5: os.remove(os.path.join(d, '~WRD0002.tmp'))
)PY";
const char* const kReplaceSave = R"PY(
import os, sys
d, name, data = sys.argv[1], sys.argv[2], sys.argv[3].encode()
with open(os.path.join(d, '.goutputstream-8FK3Q2'), 'wb') as f: f.write(data)
os.rename(os.path.join(d, '.goutputstream-8FK3Q2'), os.path.join(d, name))
)PY";
const char* const kBackupSave = R"PY(
import os, sys
d, name, data = sys.argv[1], sys.argv[2], sys.argv[3].encode()
os.rename(os.path.join(d, name), os.path.join(d, name + '~'))
with open(os.path.join(d, name), 'wb') as f: f.write(data)
if len(sys.argv) < 5: os.remove(os.path.join(d, name + '~'))
)PY";

// A name a program removed a node of, and what a program then puts onto it: "rename" or "mv" (a
// folder s holding in.txt), "mkdir" or "create".
struct RemovedName {
    std::string tag;
    bool bDir;
    bool bOnServer;
    std::string op;
    std::string folderId;
};

// A create the service sends and is killed (kill -9) while it is on its way, the server making its
// node after; what a program did here meanwhile, and what comes first after the restart.
struct CutOffCreate {
    const char* name;
    // What another client makes of the name before the held create reaches the server: "" none.
    const char* theirs;
    // A file manager's "mkdir", or "copy" of a file (by a file manager with windows).
    const char* made;
    // What a program does to the node here before the kill: "" nothing, "mv" renames it (to the
    // name and "2"), "mvin" moves it into the folder dest, "rm" removes it.
    const char* after;
    // After the restart: "listed" lists the parent while the service's question about the name
    // waits at the server; "fails" holds that question while a program does what "after" says
    // (and writes a folder's file) and then fails it; "oldrow" does the same with the kill's
    // record of the create as the version before wrote it (without the node made here); "" lets
    // the service settle it before the parent is listed again.
    const char* check;
};

// Whether the restart's question about the name is held while a program changes the node, then fails.
bool QuestionHeld(const CutOffCreate& c) {
    const std::string check = c.check;
    return check == "fails" || check == "oldrow";
}

// The drive's and the server's names in the cut-off create's folder once it is settled.
std::vector<std::string> SettledNames(const CutOffCreate& c) {
    const std::string after = c.after;
    if (after == "mv") return {std::string(c.name) + "2"};
    if (after == "mvin") return {"dest"};
    if (after == "rm") return {};
    return {c.name};
}

class DriveSaveTest : public DriveTest {
protected:
    // Makes the node of the cut-off create in the folder d (its create is held at the server) with
    // a file a.txt in a folder, and does to it what a program does here then; where the restart's
    // question fails, only the node is made (ChangeHere follows after the restart).
    void MakeAndChangeHere(const std::string& d, const CutOffCreate& c) {
        const std::string path = d + "/" + c.name;
        const bool bLater = QuestionHeld(c);
        if (std::string(c.made) == "copy") {
            ASSERT_EQ(Tool({WindowedCopier(m_home.Root()), m_home.PathOf("copy.txt"), path}).exitCode, 0);
        } else {
            ASSERT_EQ(Tool({"mkdir", path}).exitCode, 0);
            if (!bLater) WriteInside(path);
        }
        if (!bLater) ChangeHere(d, c);
    }
    void WriteInside(const std::string& folder) {
        ASSERT_EQ(Tool({"sh", "-c", "echo inside > \"$1\"/a.txt", "sh", folder}).exitCode, 0);
    }
    // Moves, renames or removes the node as c.after says.
    void ChangeHere(const std::string& d, const CutOffCreate& c) {
        const std::string path = d + "/" + c.name;
        const std::string after = c.after;
        if (after == "mv") {
            ASSERT_EQ(Tool({"mv", path, path + "2"}).exitCode, 0);
        } else if (after == "mvin") {
            ASSERT_EQ(Tool({"mv", path, d + "/dest/"}).exitCode, 0);
        } else if (after == "rm") {
            ASSERT_EQ(Tool({"rm", "-r", path}).exitCode, 0);
        }
        if (!after.empty()) {
            EXPECT_EQ(Lines(Tool({"ls", d}).out), SettledNames(c));
        }
    }
    // The server's node the cut-off create made (madeId) is the node here, where a program put it,
    // with its bytes or its file, committed once; or in the recycle bin when a program removed it.
    void ExpectCutOffSettled(const std::string& sid, const std::string& d, const std::string& parent,
                             const std::string& destId, const std::string& madeId, const CutOffCreate& c) {
        const std::string after = c.after;
        const bool bFile = std::string(c.made) == "copy";
        const std::string name = after == "mv" ? std::string(c.name) + "2" : c.name;
        const std::string where = after == "mvin" ? destId : parent;
        if (after == "rm") {
            EXPECT_TRUE(WaitFor([&] {
                const json state = peer().State();
                for (const json& entry : state["recycle"][sid]) {
                    if (entry["node"]["id"] == madeId) return true;
                }
                return false;
            }));
        } else if (bFile) {
            EXPECT_TRUE(WaitServerBytes(sid, name, "copied bytes\n", where));
        } else {
            EXPECT_TRUE(WaitServerBytes(sid, "a.txt", "inside\n", madeId));
        }
        EXPECT_EQ(ServerNames(sid, parent), SettledNames(c));
        if (after != "rm") {
            EXPECT_EQ(ServerChild(sid, name, where)["id"], madeId);
            const std::string path = (after == "mvin" ? d + "/dest/" : d + "/") + name;
            EXPECT_TRUE(WaitFor([&] { return BadgeStatus(bFile ? path : path + "/a.txt") == 1; }));
        }
        if (bFile && after != "rm") {
            size_t nCommits = 0;
            const json state = peer().State();
            for (const json& batch : state["extra"]["batches"]) {
                for (const json& id : batch["ids"]) nCommits += id == madeId ? 1 : 0;
            }
            EXPECT_EQ(nCommits, 1u);
        }
        EXPECT_EQ(Lines(Tool({"ls", d}).out), SettledNames(c));
    }
    void PutOntoName(const std::string& store, const RemovedName& c) {
        SCOPED_TRACE(c.tag);
        const std::string d = store + "/" + c.tag;
        ToolRun put;
        if (c.op == "rename") put = Python("import os, sys\nos.rename(sys.argv[1] + '/s', sys.argv[1] + '/x')", {d});
        if (c.op == "mv") put = Tool({"mv", "-T", d + "/s", d + "/x"});
        if (c.op == "mkdir") put = Python("import os, sys\nos.mkdir(sys.argv[1] + '/x')", {d});
        if (c.op == "create") put = Python("import sys\nopen(sys.argv[1] + '/x', 'w').write('made again\\n')", {d});
        EXPECT_EQ(put.exitCode, 0) << put.out;
    }
    // The folder holds x as the program put it there, and nothing else, on the drive.
    void ExpectNameHolds(const std::string& store, const RemovedName& c) {
        const std::string d = store + "/" + c.tag;
        EXPECT_EQ(Lines(Tool({"ls", "-A", d}).out), std::vector<std::string>{"x"});
        if (c.op == "create") {
            EXPECT_EQ(Tool({"cat", d + "/x"}).out, "made again\n");
        } else {
            EXPECT_EQ(Tool({"stat", "-c", "%F", d + "/x"}).out, "directory\n");
            const std::vector<std::string> inside = Lines(Tool({"ls", "-A", d + "/x"}).out);
            EXPECT_EQ(inside, c.op == "mkdir" ? std::vector<std::string>{} : std::vector<std::string>{"in.txt"});
        }
    }
    // The same on the server.
    void ExpectServerHolds(const std::string& sid, const RemovedName& c) {
        EXPECT_TRUE(WaitFor([&] { return ServerNames(sid, c.folderId) == std::vector<std::string>{"x"}; }))
            << testing::PrintToString(ServerNames(sid, c.folderId));
        if (c.op == "create") {
            EXPECT_TRUE(WaitServerBytes(sid, "x", "made again\n", c.folderId));
            return;
        }
        const json x = ServerChild(sid, "x", c.folderId);
        ASSERT_FALSE(x.is_null());
        EXPECT_EQ(x["type"], 0);
        EXPECT_EQ(ServerNames(sid, x["id"]),
                  c.op == "mkdir" ? std::vector<std::string>{} : std::vector<std::string>{"in.txt"});
    }
    // How many listings of the folder the server has answered.
    size_t ListingsOf(const std::string& id) {
        size_t n = 0;
        for (const json& r : peer().Requests(".*/DirectSubFiles")) {
            for (const json& h : r["headers"]) {
                if (strcasecmp(h[0].get<std::string>().c_str(), "X-PFS-DirId") == 0 && h[1] == id) ++n;
            }
        }
        return n;
    }
    // Waits until the server's folder holds the document alone, as the next version of its file
    // with these bytes.
    ::testing::AssertionResult LandsAsNextVersion(const std::string& sid, const std::string& parent,
                                                  const json& original, const std::string& bytes) {
        const std::string name = original["name"];
        if (!WaitServerBytes(sid, name, bytes, parent)) {
            return ::testing::AssertionFailure() << name << " never got the new bytes";
        }
        std::vector<std::string> names;
        const bool bAlone = WaitFor([&] {
            names = ServerNames(sid, parent);
            return names == std::vector<std::string>{name};
        });
        const json node = ServerChild(sid, name, parent);
        if (!bAlone) return ::testing::AssertionFailure() << "the folder holds " << testing::PrintToString(names);
        if (node["id"] != original["id"]) {
            return ::testing::AssertionFailure()
                   << name << " is a new file " << node["id"] << ", not " << original["id"];
        }
        return ::testing::AssertionSuccess();
    }
    // Waits until the server's document of the folder has these bytes as the next version of its
    // file (whatever else the folder holds).
    ::testing::AssertionResult LandsAsNextVersionBeside(const std::string& sid, const std::string& parent,
                                                        const json& original, const std::string& bytes) {
        const std::string name = original["name"];
        if (!WaitServerBytes(sid, name, bytes, parent)) {
            return ::testing::AssertionFailure() << name << " never got the new bytes";
        }
        const json node = ServerChild(sid, name, parent);
        if (node["id"] != original["id"]) {
            return ::testing::AssertionFailure() << name << " is a new file " << node["id"] << ", not " << original["id"];
        }
        return ::testing::AssertionSuccess();
    }
};

// The saves at each log level a configuration may ask for: the shipped one (warnings and errors)
// and the one that also logs every request, whose code paths differ.
class DriveSaveLevelTest : public DriveSaveTest, public ::testing::WithParamInterface<int> {};

// Word's way (a temporary file, the document renamed away to another, the temporary file renamed to
// the document, the old one removed), the way of gedit and LibreOffice (a temporary file renamed
// over the document) and vim's (the document renamed to its backup, written anew, the backup
// removed), each while the server answers, answers only after the drive's wait, and answers nothing.
TEST_P(DriveSaveLevelTest, EverySaveFormLandsAsTheDocumentsNextVersion) {
    WriteConfig(m_home, {{"MinLogLevel", GetParam()}});
    struct Form {
        const char* name;
        const char* script;
        const char* document;
    };
    const Form forms[] = {
        {"word", kWordSave, "report.docx"},
        {"replace", kReplaceSave, "notes.txt"},
        {"backup", kBackupSave, "plan.txt"},
    };
    enum Server { kHealthy, kSlow, kSilent };
    const char* const serverNames[] = {"healthy", "slow", "silent"};
    struct Case {
        Form form;
        Server server;
        std::string folderId;
        json original;
        std::string bytes;
    };
    const std::string sid = PrivateStore();
    std::vector<Case> cases;
    for (const Form& form : forms) {
        for (Server server : {kHealthy, kSlow, kSilent}) {
            const std::string tag = std::string(form.name) + "-" + serverNames[server];
            Case c{form, server, MakeNode(sid, kRootId, tag, 0)["id"], json(), "new version of " + tag + "\n"};
            c.original = ServerFile(sid, c.folderId, form.document, "old version of " + tag + "\n");
            cases.push_back(c);
        }
    }
    const std::string store = StartDrive(m_program);
    // The programs have read the documents they save (while the server answers).
    for (const Case& c : cases) {
        const std::string tag = std::string(c.form.name) + "-" + serverNames[c.server];
        ASSERT_EQ(Tool({"cat", store + "/" + tag + "/" + c.form.document}).out, "old version of " + tag + "\n");
    }
    for (const Case& c : cases) {
        const std::string tag = std::string(c.form.name) + "-" + serverNames[c.server];
        SCOPED_TRACE(tag);
        const std::string folder = store + "/" + tag;
        ToolRun saved;
        if (c.server == kSlow) {
            // Every answer comes after the drive stopped waiting for it.
            peer().Fail(".*", "delay", {{"delay_ms", 3000}});
            saved = Python(c.form.script, {folder, c.form.document, c.bytes});
            peer().ClearFailures();
        } else if (c.server == kSilent) {
            SilentServer silent(peer().Port());
            saved = Python(c.form.script, {folder, c.form.document, c.bytes});
        } else {
            saved = Python(c.form.script, {folder, c.form.document, c.bytes});
        }
        EXPECT_EQ(saved.exitCode, 0) << saved.out;
        EXPECT_EQ(Lines(Tool({"ls", "-A", folder}).out), std::vector<std::string>{c.form.document});
        EXPECT_EQ(Tool({"cat", folder + "/" + c.form.document}).out, c.bytes);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.form.name) + "-" + serverNames[c.server]);
        EXPECT_TRUE(LandsAsNextVersion(sid, c.folderId, c.original, c.bytes));
    }
    StopDrive(m_program);
}

INSTANTIATE_TEST_SUITE_P(Levels, DriveSaveLevelTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Info") : std::string("Shipped");
                         });

// vim's default save, as outside a temporary folder (its swap file beside the document while it
// runs, the test file 4913, the document renamed to its backup, written anew and the backup
// removed), typed as a person types it: first with the server answering, then 50 times with the
// server stopped, each a vim of its own. What vim removed does not come back with the folder's
// next listing, each save lands (vim ends well, with the new line in the document), and the server
// gets the document as its next version. (Whether vim's swap file reaches the server while vim
// holds it open is a race of its own; a removed node the server holds is
// ANameAProgramRemovedHoldsWhatIsPutOntoIt's.)
TEST_F(DriveSaveTest, VimsDefaultSaveLandsWhileTheServerIsStopped) {
    // The vim package's own program (the name "vim" is the system's alternative, which the tests'
    // PATH leaves out).
    ASSERT_FALSE(platform::ResolveProgram("vim.basic").empty()) << "vim is not installed (scripts/packages.txt)";
    const std::string sid = PrivateStore();
    std::string text = "line 0\n";
    const json original = ServerFile(sid, kRootId, "notes.txt", text);
    const std::string folder = StartDrive(m_program);
    const std::string keys = m_home.PathOf("vim-keys");
    fs::create_directories(m_home.PathOf("vim-home"));
    // vim in the folder, typing the keys of the file; its exit code.
    const auto vim = [&](const std::string& typed) {
        testfiles::WriteFile(keys, typed);
        return Tool({"sh", "-c", "cd \"$1\" && HOME=\"$2\" exec timeout 120 vim.basic --cmd 'set backupskip=' -s \"$3\" notes.txt",
                     "sh", folder, m_home.PathOf("vim-home"), keys})
            .exitCode;
    };

    EXPECT_EQ(vim("Go1\x1b:wq\r"), 0);
    text += "1\n";
    // What vim removed stays removed when the folder is next listed from the server (a swap file
    // that came back would stop every later vim).
    const size_t nListed = peer().Requests(".*/DirectSubFiles").size();
    ASSERT_TRUE(WaitFor([&] {
        Tool({"ls", "-A", folder});
        return peer().Requests(".*/DirectSubFiles").size() > nListed;
    }));
    EXPECT_EQ(Lines(Tool({"ls", "-A", folder}).out), std::vector<std::string>{"notes.txt"});

    {
        SilentServer silent(peer().Port());
        for (int i = 2; i <= 51; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(vim("Go" + std::to_string(i) + "\x1b:wq\r"), 0);
            text += std::to_string(i) + "\n";
            ASSERT_EQ(testfiles::ReadFile(folder + "/notes.txt"), text);
        }
        EXPECT_EQ(Lines(Tool({"ls", "-A", folder}).out), std::vector<std::string>{"notes.txt"});
    }
    EXPECT_TRUE(LandsAsNextVersionBeside(sid, kRootId, original, text));
    StopDrive(m_program);
}

// A document a running program wrote once and let go of (a shell's "echo > note.txt", the shell
// still running; it goes on as the same process) is changed by other programs: cp, rsync --inplace, git checkout and dd (truncation,
// then the bytes). Each change reaches the server while that program runs on.
TEST_F(DriveSaveTest, AChangeGoesUpWhileTheProgramThatWroteTheDocumentRunsOn) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    const std::string note = folder + "/note.txt";
    const std::string written = m_home.PathOf("written");
    platform::ProcessHandle shell = platform::SpawnProcess(
        {"bash", "-c", "echo 'by the shell' > \"$1\" && touch \"$2\" && exec sleep 600", "shell", note, written});
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(written); }));
    EXPECT_TRUE(WaitServerBytes(sid, "note.txt", "by the shell\n"));

    // git's version of the document, in a repository beside the drive whose work tree is the folder.
    const std::string repo = m_home.PathOf("repo");
    const std::vector<std::string> git = {"git", "-c", "user.name=a", "-c", "user.email=a@example.com",
                                          "--git-dir=" + repo, "--work-tree=" + folder};
    auto Git = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = git;
        argv.insert(argv.end(), args.begin(), args.end());
        return Tool(argv);
    };
    ASSERT_EQ(Tool({"git", "init", "-q", "--bare", repo}).exitCode, 0);

    struct Change {
        const char* name;
        std::function<ToolRun(const std::string& source)> fnRun;
    };
    const std::vector<Change> changes = {
        {"cp", [&](const std::string& source) { return Tool({"cp", source, note}); }},
        {"rsync --inplace", [&](const std::string& source) { return Tool({"rsync", "--inplace", source, note}); }},
        {"dd", [&](const std::string& source) { return Tool({"dd", "if=" + source, "of=" + note, "status=none"}); }},
        {"git checkout",
         [&](const std::string& source) {
             // Committed with the source's bytes, then the document changed again by hand: the checkout
             // writes the committed version back.
             testfiles::WriteFile(note, testfiles::ReadFile(source));
             ToolRun run = Git({"add", "note.txt"});
             if (run.exitCode == 0) run = Git({"commit", "-q", "-m", "v", "--", "note.txt"});
             if (run.exitCode == 0) testfiles::WriteFile(note, "changed by hand\n");
             return run.exitCode == 0 ? Git({"checkout", "-f", "--", "note.txt"}) : run;
         }},
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i].name);
        const std::string text = std::string("version ") + std::to_string(i) + " by " + changes[i].name + "\n";
        const std::string source = m_home.PathOf("source-" + std::to_string(i) + ".txt");
        testfiles::WriteFile(source, text);
        const ToolRun run = changes[i].fnRun(source);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        ASSERT_EQ(Tool({"cat", note}).out, text);
        EXPECT_TRUE(WaitServerBytes(sid, "note.txt", text));
    }
    ::kill(shell->Id(), SIGKILL);
    shell->Wait();
    StopDrive(m_program);
}

// Word's save while the server answers nothing, and the service stopped before it answers again:
// the next start takes the new version to the document.
TEST_F(DriveSaveTest, ASaveWhileTheServerIsSilentLandsAfterARestart) {
    const std::string sid = PrivateStore();
    const std::string folderId = MakeNode(sid, kRootId, "docs", 0)["id"];
    const json original = ServerFile(sid, folderId, "report.docx", "old version\n");
    {
        ServiceProgram first(m_home);
        const std::string folder = StartDrive(first) + "/docs";
        ASSERT_EQ(Tool({"cat", folder + "/report.docx"}).out, "old version\n");
        SilentServer silent(peer().Port());
        ToolRun saved = Python(kWordSave, {folder, "report.docx", "new version\n"});
        EXPECT_EQ(saved.exitCode, 0) << saved.out;
        first.Kill();
    }
    ServiceProgram next(m_home);
    StartDrive(next);
    EXPECT_TRUE(LandsAsNextVersion(sid, folderId, original, "new version\n"));
    StopDrive(next);
}

// A move to another folder under a new name, when that folder holds a file of the node's present
// name: the node lands in the folder under its new name, beside that file (the server's move keeps
// a node's name; the drive's moves never answer the server's question about it with success).
TEST_F(DriveSaveTest, AMoveUnderANewNameBesideANamesakeLandsAsAsked) {
    const std::string sid = PrivateStore();
    const std::string store = StartDrive(m_program);
    ASSERT_EQ(Tool({"mkdir", store + "/A", store + "/B"}).exitCode, 0);
    ASSERT_EQ(Tool({"sh", "-c", "echo 1 > \"$1\"/A/s.dat && echo 2 > \"$1\"/B/s.dat", "sh", store}).exitCode, 0);
    const std::string a = ServerChild(sid, "A")["id"];
    const std::string b = ServerChild(sid, "B")["id"];
    ASSERT_TRUE(WaitServerBytes(sid, "s.dat", "1\n", a));
    ASSERT_TRUE(WaitServerBytes(sid, "s.dat", "2\n", b));
    const std::string movedId = ServerChild(sid, "s.dat", a)["id"];

    ToolRun mv = Tool({"mv", store + "/A/s.dat", store + "/B/new.bin"});
    EXPECT_EQ(mv.exitCode, 0) << mv.out;
    EXPECT_TRUE(WaitFor([&] {
        return ServerNames(sid, a).empty() && ServerNames(sid, b) == std::vector<std::string>{"new.bin", "s.dat"};
    })) << testing::PrintToString(ServerNames(sid, a))
        << " / " << testing::PrintToString(ServerNames(sid, b));
    EXPECT_EQ(ServerChild(sid, "new.bin", b)["id"], movedId);
    EXPECT_TRUE(WaitServerBytes(sid, "s.dat", "2\n", b));
    EXPECT_EQ(Lines(Tool({"ls", store + "/A"}).out), std::vector<std::string>{});
    EXPECT_EQ(Lines(Tool({"ls", store + "/B"}).out), (std::vector<std::string>{"new.bin", "s.dat"}));
    EXPECT_EQ(Tool({"cat", store + "/B/new.bin"}).out, "1\n");
    StopDrive(m_program);
}

// A create and a mkdir the server answers only after the drive has gone on without it: the file
// and the folder the server made are the ones of the program (the file gets its bytes as its next
// version, the folder what was made in it), and nothing is removed that nobody deleted.
TEST_F(DriveSaveTest, ACreateOrMkdirAnsweredLateIsTheServersNode) {
    const std::string sid = PrivateStore();
    const std::string store = StartDrive(m_program);
    testfiles::WriteFile(m_home.PathOf("copy.txt"), "copied bytes\n");
    peer().Fail(".*/File/Create", "delay", {{"delay_ms", 3000}, {"times", 1}});
    peer().Fail(".*/Directory", "delay", {{"delay_ms", 3000}, {"times", 1}});
    EXPECT_EQ(Tool({"cp", m_home.PathOf("copy.txt"), store + "/new.txt"}).exitCode, 0);
    // The server's late file is there (and the drive hears the server again) before the mkdir.
    ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, "new.txt").is_null(); }));
    EXPECT_EQ(Tool({"mkdir", store + "/made"}).exitCode, 0);
    EXPECT_EQ(Tool({"cp", m_home.PathOf("copy.txt"), store + "/made/in.txt"}).exitCode, 0);
    EXPECT_TRUE(WaitServerBytes(sid, "new.txt", "copied bytes\n"));
    ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, "made").is_null(); }));
    EXPECT_TRUE(WaitServerBytes(sid, "in.txt", "copied bytes\n", ServerChild(sid, "made")["id"]));
    EXPECT_EQ(ServerNames(sid, kRootId), (std::vector<std::string>{"made", "new.txt"}));
    EXPECT_TRUE(peer().Requests(".*/RemoveFiles").empty());
    EXPECT_TRUE(peer().State()["recycle"][sid].empty());
    EXPECT_EQ(Lines(Tool({"ls", store}).out), (std::vector<std::string>{"made", "new.txt"}));
    EXPECT_EQ(Lines(Tool({"ls", store + "/made"}).out), std::vector<std::string>{"in.txt"});
    StopDrive(m_program);
}

// A file and a folder made while their creates wait at the server, removed before it answers: the
// nodes the server makes late stand for nothing the program left, and go to the recycle bin.
TEST_F(DriveSaveTest, NodesTheServerMakesAfterTheyWereRemovedHereGoToTheRecycleBin) {
    const std::string sid = PrivateStore();
    const std::string store = StartDrive(m_program);
    testfiles::WriteFile(m_home.PathOf("copy.txt"), "copied bytes\n");
    // Two folders, so that neither create waits for the other's hold of its folder.
    ASSERT_EQ(Tool({"mkdir", store + "/a", store + "/b"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, "a").is_null() && !ServerChild(sid, "b").is_null(); }));
    const size_t nDirs = peer().Requests(".*/Directory").size();
    peer().Fail(".*/File/Create", "delay", {{"gate", "late"}, {"times", 1}});
    peer().Fail(".*/Directory", "delay", {{"gate", "late"}, {"times", 1}});
    // The drive keeps both here once their creates have kept it waiting; their uploads, which would
    // make them on the server before the late creates, reach no server until the end.
    peer().Fail(".*/BatchFileMeta", "drop");
    // The file is copied by a file manager with windows, which creates on the server at once.
    ToolRun made = Tool({"bash", "-c", "mkdir \"$1/a/gone\" & \"$3\" \"$2\" \"$1/b/gone.txt\" & wait", "made", store,
                         m_home.PathOf("copy.txt"), WindowedCopier(m_home.Root())});
    EXPECT_EQ(made.exitCode, 0) << made.out;
    ASSERT_EQ(peer().Requests(".*/File/Create").size(), 1u);
    ASSERT_EQ(peer().Requests(".*/Directory").size(), nDirs + 1);
    EXPECT_EQ(Tool({"rmdir", store + "/a/gone"}).exitCode, 0);
    EXPECT_EQ(Tool({"rm", store + "/b/gone.txt"}).exitCode, 0);
    peer().Control("POST", "gate", {{"name", "late"}});
    auto recycled = [&](const std::string& name) {
        const json state = peer().State();
        for (const auto& entry : state["recycle"][sid])
            if (entry["node"]["name"] == name) return true;
        return false;
    };
    EXPECT_TRUE(WaitFor([&] { return recycled("gone") && recycled("gone.txt"); }));
    peer().ClearFailures();
    EXPECT_EQ(ServerNames(sid, ServerChild(sid, "a")["id"]), std::vector<std::string>{});
    EXPECT_EQ(ServerNames(sid, ServerChild(sid, "b")["id"]), std::vector<std::string>{});
    EXPECT_EQ(Lines(Tool({"ls", store + "/a"}).out), std::vector<std::string>{});
    EXPECT_EQ(Lines(Tool({"ls", store + "/b"}).out), std::vector<std::string>{});
    StopDrive(m_program);
}

// A file manager's mkdir whose create the server answers only after the drive made the folder here,
// and whose first commits are dropped, with a file written into it meanwhile: the folder takes the
// server's node of its name (the one made late for it), and the file goes up into it. Once while
// the service runs on, once across a kill of the service between the late create and the commit.
TEST_F(DriveSaveTest, AFolderTheServerMakesLateTakesItsNodeAndItsFilesGoUpIntoIt) {
    const std::string sid = PrivateStore();
    const std::string store = StartDrive(m_program);
    ServiceProgram next(m_home);
    for (const std::string name : {"late3", "late4"}) {
        SCOPED_TRACE(name);
        const bool bRestart = name == "late4";
        peer().Fail(".*/Directory", "delay", {{"gate", name}, {"times", 1}});
        peer().Fail(".*/BatchFileMeta", "drop");
        // The drive makes the folder here once the create has kept it waiting.
        ASSERT_EQ(Tool({"mkdir", store + "/" + name}).exitCode, 0);
        ASSERT_EQ(Tool({"sh", "-c", "echo inside > \"$1\"/a.txt", "sh", store + "/" + name}).exitCode, 0);
        peer().Control("POST", "gate", {{"name", name}});
        ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, name).is_null(); }));
        // The drive has the late answer.
        ASSERT_TRUE(WaitFor([&] {
            return ServiceLog(m_home, "WARNING").find(name + " after the drive had made it") != std::string::npos;
        }));
        if (bRestart) {
            m_program.Kill();
            peer().ClearFailures();
            StartDrive(next);
        } else {
            peer().ClearFailures();
        }
        const std::string folderId = ServerChild(sid, name)["id"];
        EXPECT_TRUE(WaitServerBytes(sid, "a.txt", "inside\n", folderId));
        EXPECT_EQ(ServerChild(sid, name)["id"], folderId);
        EXPECT_EQ(Lines(Tool({"ls", store + "/" + name}).out), std::vector<std::string>{"a.txt"});
        EXPECT_TRUE(WaitFor([&] { return BadgeStatus(store + "/" + name + "/a.txt") == 1; }));
    }
    std::vector<std::string> names = ServerNames(sid, kRootId);
    EXPECT_EQ(names, (std::vector<std::string>{"late3", "late4"}));
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    StopDrive(next);
}

// A mkdir or a file manager's copy whose create is on its way when the service is killed (kill -9),
// the server making the node after: after a restart the node here takes the server's node by id,
// wherever a program has put it meanwhile, and its bytes or files go up into it; removed here, the
// server's node goes to the recycle bin. So whether the service asks the server for the name or
// a listing of the folder shows it first, and when that question fails while a program renames
// the folder and writes into it (their upload waits for the answer), and when the kill's record of
// the create comes from the version before, which did not note the node made here. A namesake the create cannot have made (another user's,
// a folder with something in it, a file) is someone else's, as without the kill: the folder here
// fails its upload.
TEST_F(DriveSaveTest, ANodeMadeForACreateAKillCutOffIsTakenAfterARestart) {
    const CutOffCreate cases[] = {
        {"mine", "", "mkdir", "", ""},           {"bobs", "bob's folder", "mkdir", "", ""},
        {"full", "folder with a file", "mkdir", "", ""}, {"file", "file", "mkdir", "", ""},
        {"copied", "", "copy", "", ""},          {"listed", "", "copy", "", "listed"},
        {"renamed", "", "mkdir", "mv", ""},      {"renamedls", "", "mkdir", "mv", "listed"},
        {"moved", "", "copy", "mvin", ""},       {"removed", "", "mkdir", "rm", ""},
        {"removedls", "", "copy", "rm", "listed"}, {"heldmv", "", "mkdir", "mv", "fails"},
        {"oldrow", "", "mkdir", "", "oldrow"}};
    const std::string sid = PrivateStore();
    // The new cases each have a folder of their own, which the restart does not list.
    std::map<std::string, std::string> folders;
    std::map<std::string, std::string> dests;
    for (const CutOffCreate& c : cases) {
        if (std::string(c.theirs).empty() && std::string(c.name) != "mine") {
            folders[c.name] = MakeNode(sid, kRootId, std::string("in-") + c.name, 0)["id"];
            if (std::string(c.after) == "mvin") dests[c.name] = MakeNode(sid, folders[c.name], "dest", 0)["id"];
        }
    }
    std::string store = StartDrive(m_program);
    testfiles::WriteFile(m_home.PathOf("copy.txt"), "copied bytes\n");
    ServiceProgram* pRunning = &m_program;
    std::vector<std::unique_ptr<ServiceProgram>> restarted;
    for (const CutOffCreate& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string theirs = c.theirs;
        const bool bFile = std::string(c.made) == "copy";
        const bool bMine = theirs.empty();
        const bool bOwnFolder = folders.count(c.name) != 0;
        const std::string parent = bOwnFolder ? folders[c.name] : kRootId;
        std::string dir = bOwnFolder ? store + "/in-" + c.name : store;
        if (bOwnFolder) {
            const std::vector<std::string> held = dests.count(c.name) != 0 ? std::vector<std::string>{"dest"}
                                                                             : std::vector<std::string>{};
            ASSERT_EQ(Lines(Tool({"ls", dir}).out), held);
        }
        const std::string createPath = bFile ? ".*/File/Create" : ".*/Directory";
        peer().Fail(createPath, "delay", {{"gate", c.name}, {"times", 1}});
        // What is made here goes up only after the restart.
        peer().Fail(".*/BatchFileMeta", "drop");
        MakeAndChangeHere(dir, c);
        pRunning->Kill();
        json other;
        if (theirs == "bob's folder") other = MakeNode(sid, kRootId, c.name, 0, 0, "bob");
        if (theirs == "folder with a file") {
            other = MakeNode(sid, kRootId, c.name, 0);
            MakeNode(sid, other["id"], "theirs.txt", 1);
        }
        if (theirs == "file") other = MakeNode(sid, kRootId, c.name, 1);
        const size_t nCreates = peer().Requests(createPath).size();
        peer().Control("POST", "gate", {{"name", c.name}});
        // The held create is answered (made, or refused for the name).
        ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, c.name, parent).is_null(); }));
        const std::string madeId = ServerChild(sid, c.name, parent)["id"];
        peer().ClearFailures();
        const std::string askGate = std::string("ask-") + c.name;
        const std::string check = c.check;
        const json askedName = json::array({"X-PFS-Name", pbase::Base64Encode(c.name)});
        if (check == "listed") peer().Fail(".*/RepeatFile", "delay", {{"gate", askGate}});
        if (check == "oldrow") {
            const ToolRun old = Python("import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
                                       "c.execute(\"update LeftNodes set C_HereId = ''\")\nc.commit()",
                                       {StoreDbPath(sid)});
            ASSERT_EQ(old.exitCode, 0) << old.out;
        }
        if (QuestionHeld(c)) {
            peer().Fail(".*/RepeatFile", "json",
                        {{"status", 500}, {"gate", askGate}, {"times", 1}, {"header", askedName}});
        }
        restarted.push_back(std::make_unique<ServiceProgram>(m_home));
        pRunning = restarted.back().get();
        store = StartDrive(*pRunning);
        if (!bMine) {
            const std::string folder = store + "/" + c.name;
            EXPECT_TRUE(WaitFor([&] { return BadgeStatus(folder) == 6; })) << BadgeStatus(folder);
            EXPECT_EQ(ServerChild(sid, c.name)["id"], other["id"]);
            if (other["type"] == 0) {
                const std::vector<std::string> expected =
                    theirs == "folder with a file" ? std::vector<std::string>{"theirs.txt"} : std::vector<std::string>{};
                EXPECT_EQ(ServerNames(sid, other["id"]), expected);
            }
        } else if (parent == kRootId) {
            EXPECT_TRUE(WaitServerBytes(sid, "a.txt", "inside\n", madeId));
            EXPECT_EQ(ServerChild(sid, c.name)["id"], madeId);
            EXPECT_TRUE(WaitFor([&] { return BadgeStatus(store + "/mine/a.txt") == 1; }));
            EXPECT_NE(BadgeStatus(store + "/mine"), 6);
        } else {
            dir = store + "/in-" + c.name;
            // The listing shows the drive's node, once, and nothing a program removed.
            if (check == "listed") {
                EXPECT_EQ(Lines(Tool({"ls", dir}).out), SettledNames(c));
            }
            if (QuestionHeld(c)) {
                // The service's question waits at the server while the node changes here.
                ASSERT_TRUE(WaitFor([&] {
                    for (const json& asked : peer().Requests(".*/RepeatFile")) {
                        for (const json& header : asked["headers"]) {
                            if (header == askedName) return true;
                        }
                    }
                    return false;
                }));
                ChangeHere(dir, c);
                WriteInside(dir + "/" + SettledNames(c).front());
            }
            peer().Control("POST", "gate", {{"name", askGate}});
            ExpectCutOffSettled(sid, dir, parent, dests[c.name], madeId, c);
        }
        // No create of the name was sent again.
        EXPECT_EQ(peer().Requests(createPath).size(), nCreates);
    }
    EXPECT_EQ(ServerNames(sid, kRootId),
              (std::vector<std::string>{"bobs", "file", "full", "in-copied", "in-heldmv", "in-listed", "in-moved",
                                        "in-oldrow", "in-removed", "in-removedls", "in-renamed", "in-renamedls", "mine"}));
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    StopDrive(*pRunning);
}

// A file a program removes while its commit is on its way, the folder listed again before the
// commit lands: the server keeps the node (a program's removal stays here), and no listing after
// the commit shows it here again.
TEST_F(DriveSaveTest, AFileRemovedWhileItsCommitIsOnItsWayIsNotShownAgain) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);
    peer().Fail(".*/BatchFileMeta", "delay", {{"gate", "commit"}, {"times", 1}});
    testfiles::WriteFile(folder + "/gone.txt", "removed before its commit landed\n");
    ASSERT_TRUE(WaitFor([&] { return !peer().Requests(".*/BatchFileMeta").empty(); }));
    ASSERT_EQ(Python("import os, sys; os.remove(sys.argv[1])", {folder + "/gone.txt"}).exitCode, 0);
    // The folder listed from the server while the commit is held (it has no such node yet), and
    // again once the commit has landed.
    const auto listedAgain = [&] {
        const size_t nListed = peer().Requests(".*/DirectSubFiles").size();
        return WaitFor([&] {
            Tool({"ls", folder});
            return peer().Requests(".*/DirectSubFiles").size() > nListed;
        });
    };
    ASSERT_TRUE(listedAgain());
    peer().Control("POST", "gate", {{"name", "commit"}});
    ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, "gone.txt").is_null(); }));
    ASSERT_TRUE(listedAgain());
    EXPECT_EQ(Lines(Tool({"ls", "-A", folder}).out), std::vector<std::string>{});
    peer().ClearFailures();
    StopDrive(m_program);
}

// A file `rm` removes while its commit is on its way to the server (held there): the server deletes
// it first, and the commit then makes it there again, which the drive deletes once more. So for a
// new file and for a server's file written again, and when the service is killed before the held
// commit lands: the removal was acknowledged, and nothing brings the file back.
TEST_F(DriveSaveTest, AFileACommandRemovesWhileItsCommitIsOnItsWayLeavesTheServer) {
    const std::string sid = PrivateStore();
    ServerFile(sid, kRootId, "old.txt", "old bytes\n");
    ServiceProgram first(m_home);
    std::string folder = StartDrive(first);
    struct Case {
        const char* name;
        bool bAppend;  // written again (else new)
        bool bKill;    // the service is killed once the file is removed, before the commit lands
    };
    for (const Case& c : {Case{"new.txt", false, false}, Case{"old.txt", true, false}, Case{"killed.txt", false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name;
        const std::string gate = std::string("commit-") + c.name;
        peer().Fail("(/api)?/BatchFileMeta", "delay", {{"gate", gate}, {"times", 1}});
        const ToolRun written = Tool({"sh", "-c", std::string("printf 'bytes\\n' ") + (c.bAppend ? ">>" : ">") + " \"$0\"", path});
        ASSERT_EQ(written.exitCode, 0) << written.out;
        // The commit of the file is at the server, held.
        ASSERT_TRUE(WaitFor([&] {
            for (const json& r : peer().Requests("(/api)?/BatchFileMeta")) {
                if (r.dump().find(c.name) != std::string::npos) return true;
            }
            return false;
        }));
        const ToolRun removed = Tool({"rm", path});
        ASSERT_EQ(removed.exitCode, 0) << removed.out;
        if (c.bKill) first.Crash();
        peer().Control("POST", "gate", {{"name", gate}});
        peer().ClearFailures();
        if (c.bKill) {
            // The held commit is done with before the next start.
            ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, c.name).is_null(); }));
            folder = StartDrive(m_program);
        }
        EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, c.name).is_null(); }, std::chrono::seconds(60)))
            << "the server holds the removed file";
        const std::vector<std::string> shown = Lines(Tool({"ls", folder}).out);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), c.name), 0);
    }
    StopDrive(m_program);
}

// A node a program removed (such a removal stays here; the server keeps the node), a folder or a
// file, at once after making it or once it was on the server, then a node put onto its name by a
// program (os.rename, mv -T, mkdir, a create): the name holds what the program put there, on the
// drive and on the server, and the removed node comes back neither with a later listing of the
// folder from the server nor after a restart.
TEST_F(DriveSaveTest, ANameAProgramRemovedHoldsWhatIsPutOntoIt) {
    std::vector<RemovedName> cases;
    for (bool bDir : {true, false}) {
        for (bool bOnServer : {false, true}) {
            for (const char* op : {"rename", "mv", "mkdir", "create"}) {
                cases.push_back({std::string(bDir ? "dir" : "file") + (bOnServer ? "-served-" : "-at-once-") + op,
                                 bDir, bOnServer, op, ""});
            }
        }
    }
    const std::string sid = PrivateStore();
    const std::string store = StartDrive(m_program);
    // Each case's folder, the node x (removed at once where asked) and, for the renames, a folder s
    // holding a file.
    const char* const kMake = R"PY(
import os, sys
root = sys.argv[1]
for spec in sys.argv[2:]:
    tag, kind, when, op = spec.split(':')
    d = os.path.join(root, tag)
    os.mkdir(d)
    if op in ('rename', 'mv'):
        os.mkdir(os.path.join(d, 's'))
        with open(os.path.join(d, 's', 'in.txt'), 'w') as f: f.write('in ' + tag + '\n')
    x = os.path.join(d, 'x')
    if kind == 'dir':
        os.mkdir(x)
    else:
        with open(x, 'w') as f: f.write('removed ' + tag + '\n')
    if when == 'now':
        os.rmdir(x) if kind == 'dir' else os.remove(x)
)PY";
    std::vector<std::string> args = {store};
    for (const RemovedName& c : cases) {
        args.push_back(c.tag + ":" + (c.bDir ? "dir" : "file") + ":" + (c.bOnServer ? "later" : "now") + ":" + c.op);
    }
    ToolRun made = Python(kMake, args);
    ASSERT_EQ(made.exitCode, 0) << made.out;
    for (RemovedName& c : cases) {
        SCOPED_TRACE(c.tag);
        ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, c.tag).is_null(); }));
        c.folderId = ServerChild(sid, c.tag)["id"];
        if (!c.bOnServer) continue;
        if (c.bDir) {
            ASSERT_TRUE(WaitFor([&] { return !ServerChild(sid, "x", c.folderId).is_null(); }));
        } else {
            ASSERT_TRUE(WaitServerBytes(sid, "x", "removed " + c.tag + "\n", c.folderId));
        }
        const std::string x = store + "/" + c.tag + "/x";
        ASSERT_EQ(Python("import os, sys\nos.rmdir(sys.argv[1]) if os.path.isdir(sys.argv[1]) else os.remove(sys.argv[1])",
                         {x})
                      .exitCode,
                  0);
        if (c.op == "rename" || c.op == "mv") {
            ASSERT_TRUE(WaitServerBytes(sid, "in.txt", "in " + c.tag + "\n", ServerChild(sid, "s", c.folderId)["id"]));
        }
    }
    for (const RemovedName& c : cases) PutOntoName(store, c);
    for (const RemovedName& c : cases) {
        SCOPED_TRACE(c.tag);
        ExpectNameHolds(store, c);
        ExpectServerHolds(sid, c);
    }
    // Each folder listed from the server again (its listing is asked once its cache time is over).
    std::map<std::string, size_t> listed;
    for (const RemovedName& c : cases) listed[c.folderId] = ListingsOf(c.folderId);
    EXPECT_TRUE(WaitFor([&] {
        bool bAll = true;
        for (const RemovedName& c : cases) {
            if (ListingsOf(c.folderId) > listed[c.folderId]) continue;
            Tool({"ls", store + "/" + c.tag});
            bAll = false;
        }
        return bAll;
    }));
    for (const RemovedName& c : cases) {
        SCOPED_TRACE(c.tag + " listed again");
        ExpectNameHolds(store, c);
    }
    m_program.Kill();
    ServiceProgram next(m_home);
    StartDrive(next);
    for (const RemovedName& c : cases) {
        SCOPED_TRACE(c.tag + " after a restart");
        ExpectNameHolds(store, c);
    }
    StopDrive(next);
}

// A rename or move onto a name another client gave a server node after this computer listed the
// folder (a file manager's mv of a server file, a program's rename of a file it has just written):
// the rename fails as the server's code says (invalid, not "exists", which would have mv replace
// the node once it shows), the other's node keeps its bytes and stays out of the recycle bin, and
// the folder's next listing shows it.
TEST_F(DriveSaveTest, ARenameOntoAServerNodeThisComputerDoesNotShowFails) {
    const std::string sid = PrivateStore();
    const std::string moved = MakeNode(sid, kRootId, "moved", 0)["id"];
    const std::string written = MakeNode(sid, kRootId, "written", 0)["id"];
    ServerFile(sid, moved, "mine2.txt", "mine\n");
    const std::string store = StartDrive(m_program);
    ASSERT_EQ(Lines(Tool({"ls", store + "/moved"}).out), std::vector<std::string>{"mine2.txt"});
    ASSERT_EQ(Lines(Tool({"ls", store + "/written"}).out), std::vector<std::string>{});
    const json theirs2 = ServerFile(sid, moved, "theirs2.txt", "theirs 2\n");
    const json theirs3 = ServerFile(sid, written, "theirs3.txt", "theirs 3\n");
    ToolRun mv = Tool({"mv", store + "/moved/mine2.txt", store + "/moved/theirs2.txt"});
    EXPECT_NE(mv.exitCode, 0) << mv.out;
    ToolRun renamed = Python(R"PY(
import errno, os, sys
with open(os.path.join(sys.argv[1], 'fresh.txt'), 'w') as f: f.write('fresh\n')
try:
    os.rename(os.path.join(sys.argv[1], 'fresh.txt'), os.path.join(sys.argv[1], 'theirs3.txt'))
    print('renamed')
except OSError as e:
    print(errno.errorcode[e.errno])
)PY",
                             {store + "/written"});
    EXPECT_EQ(Lines(renamed.out), std::vector<std::string>{"EINVAL"}) << renamed.out;
    EXPECT_EQ(Lines(Tool({"ls", store + "/moved"}).out), (std::vector<std::string>{"mine2.txt", "theirs2.txt"}));
    EXPECT_EQ(Lines(Tool({"ls", store + "/written"}).out), (std::vector<std::string>{"fresh.txt", "theirs3.txt"}));
    EXPECT_TRUE(WaitServerBytes(sid, "fresh.txt", "fresh\n", written));
    EXPECT_TRUE(WaitServerBytes(sid, "mine2.txt", "mine\n", moved));
    EXPECT_EQ(ServerChild(sid, "theirs2.txt", moved)["id"], theirs2["id"]);
    EXPECT_EQ(ServerChild(sid, "theirs3.txt", written)["id"], theirs3["id"]);
    EXPECT_TRUE(WaitServerBytes(sid, "theirs2.txt", "theirs 2\n", moved));
    EXPECT_TRUE(WaitServerBytes(sid, "theirs3.txt", "theirs 3\n", written));
    EXPECT_TRUE(peer().State()["recycle"][sid].empty());
    StopDrive(m_program);
}

// A name whose node was just removed here while its removal waits to be sent (the drive had found
// the server silent) and the server holds it back, then hears the server again: a rename onto the
// name succeeds, the server ends with the renamed node under the name (the removed one out of the
// folder), and the removed node never comes back on the drive. A folder onto a removed folder, a
// file onto one, a folder onto a removed file.
TEST_F(DriveSaveTest, ARenameOntoANameWhoseRemovalWaitsLands) {
    struct Case {
        const char* tag;
        bool bRemovedIsDir;
        bool bRenamedIsDir;
        std::string folderId;
        std::string removedId;
        std::string renamedId;
    };
    std::vector<Case> cases = {{"dir-onto-dir", true, true, "", "", ""},
                               {"file-onto-dir", true, false, "", "", ""},
                               {"dir-onto-file", false, true, "", "", ""}};
    const std::string sid = PrivateStore();
    auto make = [&](const std::string& parent, const std::string& name, bool bDir) -> std::string {
        return bDir ? MakeNode(sid, parent, name, 0)["id"] : ServerFile(sid, parent, name, "bytes of " + name + "\n")["id"];
    };
    for (Case& c : cases) {
        c.folderId = make(kRootId, c.tag, true);
        c.removedId = make(c.folderId, "name", c.bRemovedIsDir);
        c.renamedId = make(c.folderId, "other", c.bRenamedIsDir);
        // A folder the drive has never listed: its first listing tells when the server is heard again.
        ServerFile(sid, make(kRootId, std::string("probe-") + c.tag, true), "x", "x\n");
    }
    const std::string store = StartDrive(m_program);
    const std::string kDeletions = ".*/(DeleteFiles|RemoveFiles)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string folder = store + "/" + c.tag;
        ASSERT_EQ(Lines(Tool({"ls", folder}).out), (std::vector<std::string>{"name", "other"}));
        // The removal waits at the server past the drive's moment (the drive finds the server silent
        // and leaves the removal to its sender, which waits for the held call), and so does the
        // removal the rename makes of the name.
        const size_t nDeletions = peer().Requests(kDeletions).size();
        peer().Fail(kDeletions, "delay", {{"gate", c.tag}, {"times", 2}});
        EXPECT_EQ(Tool({"rm", "-r", folder + "/name"}).exitCode, 0);
        ASSERT_TRUE(WaitFor([&] { return peer().Requests(kDeletions).size() == nDeletions + 1; }));
        // A listing answered: the drive hears the server again.
        ASSERT_TRUE(WaitFor([&] {
            return Lines(Tool({"ls", store + "/probe-" + c.tag}).out) == std::vector<std::string>{"x"};
        }));
        ToolRun mv = Tool({"mv", folder + "/other", folder + "/name"});
        EXPECT_EQ(mv.exitCode, 0) << mv.out;
        EXPECT_EQ(Lines(Tool({"ls", "-A", folder}).out), std::vector<std::string>{"name"});
        peer().Control("POST", "gate", {{"name", c.tag}});
        EXPECT_TRUE(WaitFor([&] {
            return ServerNames(sid, c.folderId) == std::vector<std::string>{"name"} &&
                   ServerChild(sid, "name", c.folderId)["id"] == c.renamedId;
        })) << testing::PrintToString(ServerNames(sid, c.folderId));
        EXPECT_FALSE(peer().State()["nodes"][sid].contains(c.removedId));
    }
    // Listed anew from the server (the drive's listings of the folders are older than its changes):
    // the removed node is not back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string folder = store + "/" + c.tag;
        const size_t nListed = ListingsOf(c.folderId);
        EXPECT_TRUE(WaitFor([&] {
            Tool({"ls", folder});
            return ListingsOf(c.folderId) > nListed;
        }));
        EXPECT_EQ(Lines(Tool({"ls", "-A", folder}).out), std::vector<std::string>{"name"});
        EXPECT_EQ(Tool({"stat", "-c", "%F", folder + "/name"}).out,
                  c.bRenamedIsDir ? "directory\n" : "regular file\n");
    }
    StopDrive(m_program);
}

// A move to another store under a new name whose rename the server answers late: the node leaves
// the old store's folder at once (on the drive as on the server) and lands in the new one under its
// new name.
TEST_F(DriveSaveTest, AMoveToAnotherStoreWhoseRenameIsLateLeavesTheOldStore) {
    const std::string sid = PrivateStore();
    const std::string team = std::to_string(
        peer()
            .Control("POST", "store", {{"name", "team"}, {"account", "alice"}, {"type", "cooperative"}})["id"]
            .get<int>());
    const std::string movedId = ServerFile(sid, kRootId, "m.txt", "moving\n")["id"];
    const std::string store = StartDrive(m_program);
    const std::string teamFolder = Drive() + "/" + ServiceText("cooperativeSpace") + "/team";
    ASSERT_EQ(Tool({"ls", teamFolder}).exitCode, 0);
    peer().Fail(".*/RenameFile", "delay", {{"delay_ms", 4000}, {"times", 1}});
    ToolRun mv = Tool({"mv", store + "/m.txt", teamFolder + "/n.txt"});
    EXPECT_EQ(mv.exitCode, 0) << mv.out;
    EXPECT_EQ(Lines(Tool({"ls", store}).out), std::vector<std::string>{});
    EXPECT_EQ(Lines(Tool({"ls", teamFolder}).out), std::vector<std::string>{"n.txt"});
    EXPECT_TRUE(WaitServerBytes(team, "n.txt", "moving\n"));
    EXPECT_EQ(ServerChild(team, "n.txt")["id"], movedId);
    EXPECT_EQ(ServerNames(sid, kRootId), std::vector<std::string>{});
    StopDrive(m_program);
}

// A rename that meets the file's upload on its way: the commit goes out with the old name, the
// server answers the rename that it does not have the file yet, and the commit lands before the
// drive has written the new name. The server ends with the name the program left.
TEST_F(DriveSaveTest, ARenameDuringTheCommitOfItsFileLandsOnTheServer) {
    const std::string sid = PrivateStore();
    const std::string store = StartDrive(m_program);
    peer().Fail(".*/BatchFileMeta", "delay", {{"gate", "commit"}, {"times", 1}});
    ASSERT_EQ(Python("import sys\nopen(sys.argv[1] + '/.big.bin.AbCdEf', 'w').write('rsync bytes')", {store}).exitCode,
              0);
    ASSERT_TRUE(WaitFor([&] { return !peer().Requests(".*/BatchFileMeta").empty(); }));
    // The drive's question about the new name waits in vain: the rename is written when the commit
    // has landed.
    const size_t nAsked = peer().Requests(".*/RepeatFile").size();
    peer().Fail(".*/RepeatFile", "delay", {{"gate", "namesake"}, {"times", 1}});
    std::thread renaming([&] {
        Python("import os, sys\nos.rename(sys.argv[1] + '/.big.bin.AbCdEf', sys.argv[1] + '/big.bin')", {store});
    });
    EXPECT_TRUE(WaitFor([&] { return peer().Requests(".*/RepeatFile").size() > nAsked; }));
    peer().Control("POST", "gate", {{"name", "commit"}});
    EXPECT_TRUE(WaitFor([&] { return !ServerChild(sid, ".big.bin.AbCdEf").is_null(); }));
    renaming.join();
    peer().Control("POST", "gate", {{"name", "namesake"}});
    EXPECT_TRUE(WaitServerBytes(sid, "big.bin", "rsync bytes"));
    EXPECT_EQ(ServerNames(sid, kRootId), std::vector<std::string>{"big.bin"});
    StopDrive(m_program);
}

// The same with a file the server has already (a file manager's copy, as rsync's): the server
// renames it, the commit built before with the old name lands after that rename, and its answer
// comes before the rename's. The server ends with the name the program left.
TEST_F(DriveSaveTest, ACommitThatLandsAfterTheServersRenameIsFollowedByTheNewName) {
    const std::string sid = PrivateStore();
    const std::string store = StartDrive(m_program);
    testfiles::WriteFile(m_home.PathOf("copy.bin"), "copied bytes\n");
    peer().Fail(".*/BatchFileMeta", "delay", {{"gate", "commit"}, {"times", 1}});
    ASSERT_EQ(Tool({WindowedCopier(m_home.Root()), m_home.PathOf("copy.bin"), store + "/.copy.bin.Xy12Zw"}).exitCode, 0);
    ASSERT_FALSE(ServerChild(sid, ".copy.bin.Xy12Zw").is_null());
    ASSERT_TRUE(WaitFor([&] { return !peer().Requests(".*/BatchFileMeta").empty(); }));
    // The server renames at once and holds its answer a while (within the drive's moment).
    peer().Fail(".*/RenameFile", "delay", {{"delay_ms", 1200}, {"after", true}, {"times", 1}});
    std::thread renaming([&] {
        EXPECT_EQ(Tool({"mv", store + "/.copy.bin.Xy12Zw", store + "/copy.bin"}).exitCode, 0);
    });
    EXPECT_TRUE(WaitFor([&] { return !ServerChild(sid, "copy.bin").is_null(); }));
    peer().Control("POST", "gate", {{"name", "commit"}});
    renaming.join();
    EXPECT_TRUE(WaitServerBytes(sid, "copy.bin", "copied bytes\n"));
    EXPECT_EQ(ServerNames(sid, kRootId), std::vector<std::string>{"copy.bin"});
    EXPECT_EQ(Lines(Tool({"ls", "-A", store}).out), std::vector<std::string>{"copy.bin"});
    StopDrive(m_program);
}

// A name another client gave a server node after this computer listed the folder: a folder made
// here of that name is a name conflict, not the other's folder, and a file written here of that
// name while its commit is on its way is not the other's file's next version. The server's file
// keeps its bytes and version; the file here fails its upload (error badge) and the user is told
// with the server's message, which names it.
TEST_F(DriveSaveTest, AnotherClientsNamesakeIsNeverContinued) {
    const std::string sid = PrivateStore();
    const std::string store = StartDrive(m_program);
    const std::string folderId = MakeNode(sid, kRootId, "team", 0)["id"];
    ToolRun mkdir = Tool({"mkdir", store + "/team"});
    EXPECT_NE(mkdir.exitCode, 0) << mkdir.out;
    EXPECT_EQ(ServerNames(sid, folderId), std::vector<std::string>{});

    peer().Fail(".*/BatchFileMeta", "delay", {{"gate", "commit"}, {"times", 1}});
    const std::string mine = "this computer's clash\n";
    ASSERT_EQ(Python("import sys\nopen(sys.argv[1] + '/clash.txt', 'w').write(sys.argv[2])", {store, mine}).exitCode,
              0);
    ASSERT_TRUE(WaitFor([&] { return !peer().Requests(".*/BatchFileMeta").empty(); }));
    const std::string theirs = "another client's clash.txt, 34 b\n";
    const json other = ServerFile(sid, kRootId, "clash.txt", theirs);
    peer().Control("POST", "gate", {{"name", "commit"}});
    EXPECT_TRUE(WaitFor([&] { return BadgeStatus(store + "/clash.txt") == 6; })) << BadgeStatus(store + "/clash.txt");
    EXPECT_TRUE(WaitFor([&] {
        const std::string warnings = ServiceLog(m_home, "WARNING");
        return warnings.find("Message box [") != std::string::npos && warnings.find("clash.txt ->") != std::string::npos;
    }));
    const json node = ServerChild(sid, "clash.txt");
    ASSERT_FALSE(node.is_null());
    EXPECT_EQ(node["id"], other["id"]);
    EXPECT_TRUE(WaitServerBytes(sid, "clash.txt", theirs));
    EXPECT_EQ(ServerNode(sid, "clash.txt")["version"], 1);
    EXPECT_EQ(Tool({"cat", store + "/clash.txt"}).out, mine);
    StopDrive(m_program);
}

// Copies a program sets aside while it saves and leaves there (Word's ~WRD0002.tmp, vim's
// plan.txt~, a file manager's x.tmp moved aside before a copy onto the old name) are temporary
// files of this computer: none goes to the server as a file of its own, also after a restart, and
// each shows as a temporary file left here does (2, added). The documents land as their next
// versions.
TEST_F(DriveSaveTest, CopiesSetAsideAndLeftStayHereAsTemporaryFiles) {
    struct Case {
        const char* folder;
        const char* document;
        const char* left;
    };
    const Case cases[] = {{"word", "report.docx", "~WRD0002.tmp"}, {"vim", "plan.txt", "plan.txt~"},
                          {"manager", "x.dat", "x.tmp"}};
    const std::string sid = PrivateStore();
    std::vector<json> originals;
    std::vector<std::string> folderIds;
    for (const Case& c : cases) {
        folderIds.push_back(MakeNode(sid, kRootId, c.folder, 0)["id"]);
        originals.push_back(ServerFile(sid, folderIds.back(), c.document, std::string("old ") + c.document + "\n"));
    }
    const std::string store = StartDrive(m_program);
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.folder);
        const std::string folder = store + "/" + c.folder;
        const std::string bytes = std::string("new ") + c.document + "\n";
        ASSERT_EQ(Tool({"cat", folder + "/" + c.document}).out, std::string("old ") + c.document + "\n");
        if (i == 0) {
            ASSERT_EQ(Python(kWordSave, {folder, c.document, bytes, "leave"}).exitCode, 0);
        } else if (i == 1) {
            ASSERT_EQ(Python(kBackupSave, {folder, c.document, bytes, "leave"}).exitCode, 0);
        } else {
            testfiles::WriteFile(m_home.PathOf("x.dat"), bytes);
            ASSERT_EQ(Tool({"mv", folder + "/x.dat", folder + "/x.tmp"}).exitCode, 0);
            ASSERT_EQ(Tool({"cp", m_home.PathOf("x.dat"), folder + "/x.dat"}).exitCode, 0);
        }
        EXPECT_TRUE(LandsAsNextVersionBeside(sid, folderIds[i], originals[i], bytes));
    }
    StopDrive(m_program);

    ServiceProgram next(m_home);
    StartDrive(next);
    // Written after the start: once it is on the server, what the start queued has gone up too.
    testfiles::WriteFile(m_home.PathOf("after.txt"), "after the restart\n");
    ASSERT_EQ(Tool({"cp", m_home.PathOf("after.txt"), store + "/after.txt"}).exitCode, 0);
    ASSERT_TRUE(WaitServerBytes(sid, "after.txt", "after the restart\n"));
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.folder);
        const std::string folder = store + "/" + c.folder;
        EXPECT_EQ(ServerNames(sid, folderIds[i]), std::vector<std::string>{c.document});
        EXPECT_EQ(Tool({"cat", folder + "/" + c.left}).out, std::string("old ") + c.document + "\n");
        EXPECT_EQ(BadgeStatus(folder + "/" + c.left), 2);
        EXPECT_EQ(BadgeStatus(folder + "/" + c.document), 1);
    }
    StopDrive(next);
}

}  // namespace
