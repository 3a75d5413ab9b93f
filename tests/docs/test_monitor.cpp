// The edit-finished monitor on an injected clock: server locks by store type, the watch mode a
// document gets, the end of an edit by the file or by the editing process (a scripted opener), a
// program that takes over, and the callback run outside the monitor's lock.
#include <future>

#include "docs/DocsFixture.h"
#include "platform/DocumentOpener.h"
#include "platform/Process.h"

namespace docstest {
namespace {

struct Finished {
    std::string storeId, parentId, fileId, path;
};

class MonitorTest : public DocsTest {
protected:
    void SetUp() override {
        DocsTest::SetUp();
        m_monitor.SetClock([this] { return m_now.load(); });
        m_monitor.SetPauses(1, 1);
        m_monitor.Start([this](const std::string& s, const std::string& p, const std::string& f, const std::string& l) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished.push_back({s, p, f, l});
        });
    }
    void TearDown() override {
        m_monitor.Stop();
        for (auto& p : m_spawned) {
            if (p && p->HasExited() == 0) ::kill(p->Id(), SIGKILL);
            if (p) p->Wait();
        }
        DocsTest::TearDown();
    }

    MonitorFileInfo Entry(const std::string& storeId, const std::string& fileId, const std::string& path,
                          ProcessHandle process = nullptr) {
        MonitorFileInfo info;
        info.strStoreId = storeId;
        info.strParentId = "00000000000000010000000000000001";
        info.strFileId = fileId;
        info.strCluster = "C";
        info.strLocalPath = path;
        info.hProcess = process;
        // As the document opener gives it: the program it started, a script here.
        if (process) info.strProcessImage = m_opener;
        return info;
    }
    // The scripted opener, left running while the hold file exists.
    ProcessHandle Editor(const std::string& path, bool hold) {
        if (hold) WriteText(HoldFile(), "");
        ProcessHandle p = platform::SpawnProcess({m_opener, path});
        m_spawned.push_back(p);
        return p;
    }
    std::vector<Finished> FinishedCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_finished;
    }
    // Lets the monitor walk its list a few more times.
    void Passes(uint64_t n) {
        const uint64_t target = m_monitor.GetPasses() + n;
        ASSERT_TRUE(WaitFor([&] { return m_monitor.GetPasses() >= target; }));
    }
    int WatchModeOf(const std::string& fileId) {
        for (const auto& e : m_monitor.GetEntries()) {
            if (e.strFileId == fileId) return e.nWatchMode;
        }
        return -1;
    }

    CEditFinishedMonitor m_monitor;
    std::atomic<uint32_t> m_now{1000000};
    std::mutex m_mutex;
    std::vector<Finished> m_finished;
    std::vector<ProcessHandle> m_spawned;
};

TEST_F(MonitorTest, SharedStoresAreLockedPrivateOnesNot) {
    const std::string team = StoreId(MakeStore("cooperative"));
    const json teamFile = MakeFile(team, "plan.txt", "plan");
    const json refused = MakeFile(team, "held.txt", "held");
    SetLock(team, refused["id"], "bob", "exclusive");
    const json own = MakeFile("1", "mine.txt", "mine");
    const std::string path = Local("doc.txt");
    WriteText(path, "x");

    WriteText(HoldFile(), "");
    m_monitor.AddMonitor(Entry(team, teamFile["id"], path, Editor(path, true)));
    m_monitor.AddMonitor(Entry(team, refused["id"], path, Editor(path, true)));
    m_monitor.AddMonitor(Entry("1", own["id"], path, Editor(path, true)));

    EXPECT_EQ(LockOf(team, teamFile["id"])["lockedBy"], std::stoi(UserId()));
    Notice n;
    ASSERT_TRUE(WaitNotice(
        "lockFile", [&](const json& d) { return d["data"]["fileId"] == teamFile["id"]; }, &n));
    EXPECT_EQ(n.data,
              json({{"code", "OK"}, {"message", "OK"}, {"data", {{"storeId", team}, {"fileId", teamFile["id"]}}}}));
    // Refused by the server: reported, and watched all the same.
    ASSERT_TRUE(WaitNotice("error", [](const json& d) { return d["code"] == "FileIsLocked"; }));
    EXPECT_EQ(LockOf(team, refused["id"])["lockedBy"], peer().State()["users"]["bob"]["id"]);
    // A private store takes no lock and says nothing.
    EXPECT_TRUE(LockOf("1", own["id"]).is_null());
    EXPECT_EQ(NoticesOf("lockFile").size(), 1u);
    EXPECT_EQ(peer().Requests(".*/LockFile").size(), 2u);
    EXPECT_EQ(m_monitor.GetEntries().size(), 3u);

    // A file id that is watched already: no store query, no lock, no notification.
    peer().ClearRequests();
    m_monitor.AddMonitor(Entry(team, teamFile["id"], path, Editor(path, true)));
    EXPECT_TRUE(peer().Requests().empty());
    EXPECT_EQ(NoticesOf("lockFile").size(), 1u);
    EXPECT_EQ(m_monitor.GetEntries().size(), 3u);

    // A store the server does not know: reported, not watched.
    m_monitor.AddMonitor(Entry("999", "F999", path, Editor(path, false)));
    ASSERT_TRUE(WaitNotice("error", [](const json& d) { return d["code"] != "FileIsLocked"; }));
    EXPECT_FALSE(m_monitor.IsMonitored("F999"));
}

TEST_F(MonitorTest, WatchModeByExtensionAndUse) {
    struct Case {
        const char* name;
        bool inUse;
        int mode;
    } cases[] = {
        {"a.docx", false, 0}, {"b.xlsb", false, 0}, {"c.pptx", false, 0}, {"d.DOCX", false, 1},
        {"e.DOCX", true, 0},  {"f.txt", false, 1},  {"g.txt", true, 0},   {"h.docm", false, 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = Local(c.name);
        WriteText(path, "x");
        // In use: an office suite's lock file lies beside it.
        const std::string lock = Local(std::string(".~lock.") + c.name + "#");
        if (c.inUse) WriteText(lock, "");
        const std::string id = "F" + std::to_string(i++);
        m_monitor.AddMonitor(Entry("1", id, path, Editor(path, true)));
        EXPECT_EQ(WatchModeOf(id), c.mode) << c.name;
        ::unlink(lock.c_str());
    }
}

TEST_F(MonitorTest, ADocumentWatchedByItsFileEndsWhenNoProgramHoldsIt) {
    const std::string path = Local("report.docx");
    const std::string lock = Local(".~lock.report.docx#");
    WriteText(path, "x");
    WriteText(lock, "");
    m_monitor.AddMonitor(Entry("1", "F1", path, Editor(path, false)));
    ASSERT_EQ(WatchModeOf("F1"), 0);

    // Five seconds after registration the file is not tested yet, also when free.
    ::unlink(lock.c_str());
    m_now += 5;
    Passes(3);
    EXPECT_TRUE(FinishedCalls().empty());
    // Later, while a program holds it, it is still being edited.
    WriteText(lock, "");
    m_now += 1;
    Passes(3);
    EXPECT_TRUE(FinishedCalls().empty());
    EXPECT_TRUE(m_monitor.IsMonitored("F1"));
    // Free: reported once, and no longer watched.
    ::unlink(lock.c_str());
    ASSERT_TRUE(WaitFor([&] { return FinishedCalls().size() == 1; }));
    const Finished f = FinishedCalls()[0];
    EXPECT_EQ(f.storeId, "1");
    EXPECT_EQ(f.parentId, "00000000000000010000000000000001");
    EXPECT_EQ(f.fileId, "F1");
    EXPECT_EQ(f.path, path);
    EXPECT_FALSE(m_monitor.IsMonitored("F1"));

    // A document deleted while watched tests as free: reported.
    const std::string gone = Local("gone.xlsx");
    WriteText(gone, "x");
    m_monitor.AddMonitor(Entry("1", "F2", gone, Editor(gone, false)));
    ::unlink(gone.c_str());
    m_now += 6;
    ASSERT_TRUE(WaitFor([&] { return FinishedCalls().size() == 2; }));
    EXPECT_EQ(FinishedCalls()[1].fileId, "F2");
}

TEST_F(MonitorTest, ADocumentWatchedByItsProcessEndsWithIt) {
    const std::string path = Local("notes.txt");
    WriteText(path, "x");
    ProcessHandle editor = Editor(path, true);
    m_monitor.AddMonitor(Entry("1", "F1", path, editor));
    ASSERT_EQ(WatchModeOf("F1"), 1);
    m_now += 100;
    Passes(3);
    EXPECT_TRUE(FinishedCalls().empty());
    ::unlink(HoldFile().c_str());  // the editor closes
    ASSERT_TRUE(WaitFor([&] { return FinishedCalls().size() == 1; }));
    EXPECT_FALSE(m_monitor.IsMonitored("F1"));
    EXPECT_EQ(Opened(), std::vector<std::string>({path}));
}

TEST_F(MonitorTest, AnEndedOpenerHandsOverToARunningProgramOfItsName) {
    // A program of a name of its own: started once as the opener (it ends at once, its argument is
    // no number) and once as the program that really holds the document.
    const std::string name = "veltoed" + std::to_string(::getpid());
    const std::string program = m_dir.PathOf(name);
    fs::copy_file(platform::ResolveProgram("sleep"), program);
    const std::string path = Local("sheet.txt");
    WriteText(path, "x");

    ProcessHandle opener = platform::SpawnProcess({program, path});
    ASSERT_TRUE(opener->Wait());
    ProcessHandle running = platform::SpawnProcess({program, "600"});
    m_spawned.push_back(running);
    ASSERT_TRUE(WaitFor([&] { return platform::ProcessName(running->Id()) == name; }));

    MonitorFileInfo info = Entry("1", "F1", path, opener);
    info.strProcessImage = program;
    m_monitor.AddMonitor(info);
    ASSERT_EQ(m_monitor.GetEntries().size(), 1u);
    EXPECT_EQ(m_monitor.GetEntries()[0].hProcess->Id(), running->Id());
    Passes(3);
    EXPECT_TRUE(FinishedCalls().empty());
    ::kill(running->Id(), SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return FinishedCalls().size() == 1; }));
    running->Wait();

    // No such program running: the ended opener is kept and reported at the next pass.
    ProcessHandle alone = platform::SpawnProcess({program, path});
    ASSERT_TRUE(alone->Wait());
    info = Entry("1", "F2", path, alone);
    info.strProcessImage = program;
    m_monitor.AddMonitor(info);
    ASSERT_TRUE(WaitFor([&] { return FinishedCalls().size() == 2; }));
}

TEST_F(MonitorTest, TheCallbackRunsOutsideTheMonitorsLock) {
    // The callback waits for the local API's questions to the monitor: they must be answered.
    std::promise<void> entered, answered;
    std::shared_future<void> answeredFuture = answered.get_future().share();
    CEditFinishedMonitor monitor;
    monitor.SetPauses(1, 1);
    monitor.Start([&](const std::string&, const std::string&, const std::string&, const std::string&) {
        entered.set_value();
        answeredFuture.wait();
    });
    const std::string path = Local("a.txt");
    WriteText(path, "x");
    monitor.AddMonitor(Entry("1", "F1", path, Editor(path, false)));
    entered.get_future().wait();
    EXPECT_FALSE(monitor.IsMonitored("F1"));
    monitor.AddMonitor(Entry("1", "F2", path, Editor(path, true)));
    EXPECT_TRUE(monitor.IsMonitored("F2"));
    monitor.BringEditorToFront("F2");
    answered.set_value();
    monitor.Stop();
}

}  // namespace
}  // namespace docstest
