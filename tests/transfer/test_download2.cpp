// Download tasks against the test server: stages, restart points, resume from the temporary
// file, block checks, paths the server names, pause and cancel.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Vendor/md5.h"
#include "common/ChildTools.h"
#include "platform/PrivateFiles.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pfiledownload2.h"
#include "psdk/sdk/pfileupload2.h"
#include "transfer/TransferFixture.h"

namespace downloadtest {
namespace {

using namespace transfertest;
using peertest::PeerServer;
using peertest::PeerTest;
using psdk::CFileDownload2;
using psdk::Result;

class DownloadTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        Login();
        dl.SetNotify(rec.Func());
        dl.SetPollPeriodMs(1);
        dl.SetBook(book);
    }
    void TearDown() override {
        dl.Stop();
        psdk::SCS3Client::instance()->Disable();
        PeerTest::TearDown();
    }
    static void Login() {
        peer().SetConfig({{"max_recorded_body", 65536}});
        LoginSdk();
    }

    static json MakeFile(const std::string& parent, const std::string& name, const std::string& content,
                         const std::string& prefix = "", const std::string& suffix = "") {
        json d = {{"storeId", 1}, {"parentId", parent}, {"name", name}};
        if (content.size() > MiB && prefix.empty() && suffix.empty()) {
            // Large files: the blocks go up as they are, the node refers to them.
            json names = json::array();
            for (size_t i = 0; i < content.size(); i += 10 * MiB) {
                std::string part = content.substr(i, 10 * MiB);
                EXPECT_TRUE(
                    psdk::CRemoteFile::PutBlock(BlockName(part), part.data(), part.size(), psdk::NoProgress).IsOK());
                names.push_back(BlockName(part));
            }
            d["block_names"] = names;
            return peer().Control("POST", "dlfile", d);
        }
        d["content_b64"] = B64(content);
        if (!prefix.empty() || !suffix.empty()) {
            d["prefix_b64"] = B64(prefix);
            d["suffix_b64"] = B64(suffix);
        }
        return peer().Control("POST", "dlfile", d);
    }
    // A file whose only block the object service has lost: its download fails.
    static void MakeLostFile(const std::string& parent, const std::string& name, int seed) {
        const std::string lost = Bytes(1000, seed);
        MakeFile(parent, name, lost);
        ASSERT_TRUE(psdk::CRemoteFile::DeleteBlocks({BlockName(lost)}).IsOK());
    }
    static json MakeDir(const std::string& parent, const std::string& name) {
        return peer().Control("POST", "node", {{"storeId", 1}, {"parentId", parent}, {"name", name}, {"type", 0}});
    }
    // A download of the node as the service asks for one: its kind, and whether it may replace.
    std::string Start(const json& node, const std::string& path, bool bReplace = false) {
        psdk::DownloadAsk ask;
        ask.nType = node["type"] == 0 ? 0 : 1;
        ask.bReplace = bReplace;
        std::string id;
        Result r = dl.AddTask("1", node["id"], "m1", path, bReplace ? "replace" : "none", 1, ask, id);
        EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
        return id;
    }
    // A task the server knows, its list loaded, that no worker has yet (ResumeTask queues it): one
    // an earlier run of this client asked for, as its book tells.
    std::string CreateLoaded(const std::string& fileId, const std::string& target) {
        psdk::CHttpPkg pkg(psdk::CHttpPkg::POST, "/DownloadTask");
        pkg.SetHeader("X-PFS-StoreId", "1");
        pkg.SetHeader("X-PFS-FileId", fileId);
        pkg.SetHeader("X-PFS-MessageId", "");
        pkg.SetHeader("X-PFS-LocalPath", psdk::remote::EncodeName(target));
        pkg.SetHeader("X-PFS-Conflict", "none");
        pkg.SetHeader("X-PFS-Version", 1);
        std::string id = std::to_string(psdk::SCHttpSend::instance()->Send(pkg).GetDataJson()["id"].get<int>());
        psdk::CHttpPkg load(psdk::CHttpPkg::PUT, "/LoadFileMetas");
        load.SetHeader("X-PFS-TaskId", id);
        load.SetHeader("X-PFS-StoreId", "1");
        load.SetHeader("X-PFS-FileId", fileId);
        EXPECT_EQ(psdk::SCHttpSend::instance()->Send(load).m_strCode, "OK");
        book->Put(id, Asked(target));
        return id;
    }
    // The record an earlier run of this client made when it asked for a download to target.
    static psdk::CDownloadBook::Record Asked(const std::string& target) {
        psdk::CDownloadBook::Record asked;
        asked.strLocalPath = target;
        EXPECT_TRUE(platform::FolderIdentityOf(fs::path(target).parent_path().string(), &asked.baseId)) << target;
        return asked;
    }
    Call Finish(const std::string& id) {
        Call c;
        EXPECT_TRUE(WaitUntil([&] { return rec.Ended(id, "downloadFileData") && !dl.IsTaskRunning(id); })) << id;
        rec.Ended(id, "downloadFileData", &c);
        return c;
    }
    static json Task(const std::string& id) { return peer().Control("GET", "downloadtasks")[id]; }
    static std::string BlockName(const std::string& bytes) { return pbase::GetStringMd5(bytes); }
    // The block names fetched whole, in order.
    static std::vector<std::string> Fetched() {
        std::vector<std::string> out;
        for (const auto& r : peer().Requests("/oss/.*", "GET")) out.push_back(r["path"].get<std::string>().substr(5));
        return out;
    }

    TempDir dir{"velto-download"};
    TempDir bookDir{"velto-download-book"};
    // What the client asked for, in a database as the service keeps it.
    std::shared_ptr<psdk::CDownloadBook> book = std::make_shared<psdk::CDownloadBook>(bookDir.PathOf("book.db"));
    Recorder rec;
    CFileDownload2 dl;
};

TEST_F(DownloadTest, FolderComesDownWithItsTree) {
    json top = MakeDir(kRoot, "top");
    json sub = MakeDir(top["id"], "sub");
    MakeDir(sub["id"], "deeper");
    std::string a = Bytes(5000, 1), b = Bytes(12 * MiB, 2);
    MakeFile(top["id"], "a.txt", a);
    MakeFile(top["id"], "empty.txt", "");
    MakeFile(sub["id"], "b.bin", b);
    const std::string target = dir.PathOf("top");
    const time_t before = time(nullptr);

    std::string id = Start(top, target);
    Call last = Finish(id);
    ASSERT_EQ(last.result.m_strCode, "OK") << last.result.m_strMessage;
    EXPECT_EQ(last.info.nPercent, 100);
    EXPECT_TRUE(dl.IsTaskEnded(id));

    EXPECT_TRUE(ReadFile(target + "/a.txt") == a);
    EXPECT_TRUE(ReadFile(target + "/sub/b.bin") == b);
    EXPECT_TRUE(fs::exists(target + "/empty.txt"));
    EXPECT_EQ(fs::file_size(target + "/empty.txt"), 0u);
    EXPECT_TRUE(fs::is_directory(target + "/sub/deeper"));
    EXPECT_FALSE(fs::exists(target + "/sub/b.bin.velto.tmp"));
    EXPECT_GE(fs::last_write_time(target + "/a.txt"), before);  // the time of the download
    json t = Task(id);
    EXPECT_EQ(t["history"].back(), json::array({"downloadFileData", "done", "ok"}));
    EXPECT_EQ(t["handledSubFileTotal"], 3);
    EXPECT_EQ(t["handledSubDirTotal"], 2);
    for (const auto& r : t["reports"]) EXPECT_EQ(r["finishedState"], "downloaded") << r.dump();
    EXPECT_EQ(peer().Requests(".*/LoadFileMetas").size(), 1u);
}

// A temporary file left by an earlier run: whole blocks that still match are kept.
TEST_F(DownloadTest, ResumeFromTheTemporaryFile) {
    struct Case {
        const char* name;
        int64_t size;
        int64_t tmp;
        bool corrupt;              // the kept bytes no longer match their block
        std::vector<int> fetched;  // blocks fetched
    } cases[] = {
        {"9 MiB kept", 25 * MiB, 9 * MiB, false, {0, 1, 2}},
        {"17 MiB kept", 25 * MiB, 17 * MiB, false, {1, 2}},
        {"exact block multiple", 20 * MiB, 10 * MiB, false, {1}},
        {"as large as the file", 20 * MiB, 20 * MiB, false, {0, 1}},
        {"larger than the file", 20 * MiB, 21 * MiB, false, {0, 1}},
        {"kept bytes changed", 25 * MiB, 17 * MiB, true, {0, 1, 2}},
    };
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().Reset();
        Login();
        rec.Clear();
        std::string data = Bytes(c.size, ++seed);
        json node = MakeFile(kRoot, "f" + std::to_string(seed) + ".bin", data);
        const std::string target = dir.PathOf("f" + std::to_string(seed) + ".bin");
        std::string tmp = c.tmp <= c.size ? data.substr(0, c.tmp) : data + std::string(c.tmp - c.size, 'x');
        if (c.corrupt) tmp[100] ^= 1;
        WriteFile(target + ".velto.tmp", tmp);
        peer().ClearRequests();

        std::string id = Start(node, target);
        ASSERT_TRUE(Finish(id).result.IsOK());
        EXPECT_TRUE(ReadFile(target) == data);
        EXPECT_FALSE(fs::exists(target + ".velto.tmp"));
        std::vector<std::string> want;
        for (int i : c.fetched) want.push_back(BlockName(data.substr(i * 10 * MiB, 10 * MiB)));
        EXPECT_EQ(Fetched(), want);
    }
}

TEST_F(DownloadTest, AFailedBlockLeavesTheWholeOnesForTheNextRun) {
    std::string data = Bytes(25 * MiB, 16);
    json node = MakeFile(kRoot, "r.bin", data);
    const std::string target = dir.PathOf("r.bin");
    const std::string block1 = BlockName(data.substr(10 * MiB, 10 * MiB));
    // The network fails in the second block: the task fails, and is reported so.
    peer().Fail("/oss/" + block1, "json", {{"status", 500}, {"method", "GET"}});
    std::string id = Start(node, target);
    Call failed = Finish(id);
    EXPECT_FALSE(failed.result.IsOK());
    EXPECT_EQ(Task(id)["history"].back()[1], "error");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target + ".velto.tmp"), static_cast<uintmax_t>(10 * MiB));
    struct stat st {};
    ASSERT_EQ(::stat((target + ".velto.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next run credits the 10 MiB at once and fetches from the second block on.
    peer().ClearFailures();
    peer().ClearRequests();
    rec.Clear();
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    ASSERT_TRUE(Finish(id).result.IsOK());
    EXPECT_TRUE(ReadFile(target) == data);
    EXPECT_FALSE(fs::exists(target + ".velto.tmp"));
    EXPECT_EQ(Fetched(), (std::vector<std::string>{block1, BlockName(data.substr(20 * MiB))}));
}

TEST_F(DownloadTest, AFileInsideASharedBlockIsOneExactRange) {
    std::string content = Bytes(300, 3);
    json node = MakeFile(kRoot, "small.txt", content, Bytes(5000, 4), Bytes(700, 5));
    const std::string target = dir.PathOf("small.txt");
    std::string id = Start(node, target);
    ASSERT_TRUE(Finish(id).result.IsOK());
    EXPECT_EQ(ReadFile(target), content);
    json gets = peer().Requests("/oss/.*", "GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(PeerServer::HeaderOf(gets[0], "Range"), "5000-5300");

    // A range of another length is refused, not written.
    peer().ClearRequests();
    rec.Clear();
    peer().Fail("/oss/.*", "raw", {{"status", 206}, {"body", "short"}, {"method", "GET"}});
    std::string other = dir.PathOf("other.txt");
    std::string id2 = Start(node, other);
    Call last = Finish(id2);
    EXPECT_FALSE(last.result.IsOK());
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(DownloadTest, BlocksAreCheckedAgainstTheirNames) {
    struct Case {
        const char* name;
        int64_t size;
        int corruptIndex;
    } cases[] = {
        {"second of two blocks", 15 * MiB, 1},
        {"the only block", 3 * MiB, 0},
    };
    unsigned seed = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = Bytes(c.size, ++seed);
        json node = MakeFile(kRoot, "c" + std::to_string(seed), data);
        std::string block = data.substr(c.corruptIndex * 10 * MiB, 10 * MiB);
        std::string bad = block;
        bad[7] ^= 0x20;
        peer().Control("POST", "corruptblock", {{"name", BlockName(block)}, {"b64", B64(bad)}});
        const std::string target = dir.PathOf("c" + std::to_string(seed));
        std::string id = Start(node, target);
        Call last = Finish(id);
        EXPECT_EQ(last.result.m_strCode, "InvalidBlock");
        EXPECT_FALSE(fs::exists(target));
        // The whole blocks before the bad one stay for the next run; the bad one is not kept.
        EXPECT_EQ(fs::file_size(target + ".velto.tmp"), static_cast<uintmax_t>(c.corruptIndex * 10 * MiB));
        EXPECT_EQ(Task(id)["history"].back()[1], "error");
    }
}

TEST_F(DownloadTest, TheTargetStaysUntilTheNewFileIsComplete) {
    std::string data = Bytes(2 * MiB, 6);
    json node = MakeFile(kRoot, "doc.txt", data);
    const std::string target = dir.PathOf("doc.txt");
    WriteFile(target, "old content");
    peer().Fail("/oss/.*", "json", {{"status", 500}, {"method", "GET"}, {"times", 1}});
    std::string id = Start(node, target, true);
    EXPECT_FALSE(Finish(id).result.IsOK());
    EXPECT_EQ(ReadFile(target), "old content");

    // Read-only or not, the complete file takes its place.
    chmod(target.c_str(), 0444);
    rec.Clear();
    std::string id2 = Start(node, target, true);
    ASSERT_TRUE(Finish(id2).result.IsOK());
    EXPECT_TRUE(ReadFile(target) == data);
}

TEST_F(DownloadTest, BlockListsOutOfOrderAreSortedAndGapsRefused) {
    std::string data = Bytes(25 * MiB, 7);
    json node = MakeFile(kRoot, "big.bin", data);
    json list = json::array();
    for (int i = 2; i >= 0; --i) {
        std::string part = data.substr(i * 10 * MiB, 10 * MiB);
        list.push_back({{"index", i}, {"block", BlockName(part)}, {"size", part.size()}});
    }
    peer().Control("POST", "rawcluster", {{"cluster", node["cluster"]}, {"list", list}});
    std::string id = Start(node, dir.PathOf("big.bin"));
    ASSERT_TRUE(Finish(id).result.IsOK());
    EXPECT_TRUE(ReadFile(dir.PathOf("big.bin")) == data);

    // Blocks 0 and 2 of a two-block list: the names still make the cluster, the file would not.
    std::string p0 = Bytes(10 * MiB, 8), p2 = Bytes(MiB, 9);
    psdk::CRemoteFile::PutBlock(BlockName(p0), p0.data(), p0.size(), psdk::NoProgress);
    psdk::CRemoteFile::PutBlock(BlockName(p2), p2.data(), p2.size(), psdk::NoProgress);
    json gap = json::array({{{"index", 0}, {"block", BlockName(p0)}, {"size", p0.size()}},
                            {{"index", 2}, {"block", BlockName(p2)}, {"size", p2.size()}}});
    std::string cluster = pbase::GetStringMd5(BlockName(p0) + BlockName(p2));
    peer().Control("POST", "rawcluster", {{"cluster", cluster}, {"list", gap}});
    json gapNode = MakeFile(kRoot, "gap.bin", Bytes(11 * MiB, 10));
    std::string id2 = CreateLoaded(gapNode["id"], dir.PathOf("gap.bin"));
    peer().Control(
        "POST", "downloadtask",
        {{"id", std::stoi(id2)}, {"entry_set", {{gapNode["id"].get<std::string>(), {{"cluster", cluster}}}}}});
    ASSERT_TRUE(dl.ResumeTask(id2).IsOK());
    Call last = Finish(id2);
    EXPECT_EQ(last.result.m_strCode, "InvalidBlockCluster");
    EXPECT_FALSE(fs::exists(dir.PathOf("gap.bin")));
}

TEST_F(DownloadTest, PathsOutsideTheTaskFolderAreRefused) {
    json top = MakeDir(kRoot, "top");
    json inside = MakeFile(top["id"], "in.txt", "inside");
    json secret = MakeFile(kRoot, "payload.txt", "written where it must not be");
    const std::string target = dir.PathOf("top");
    const std::string outside = dir.PathOf("outside");
    fs::create_directories(outside);
    fs::create_directories(target);
    fs::create_symlink(outside, target + "/lnk");

    // The server's list names the payload three times, at places outside the folder.
    std::string id = CreateLoaded(top["id"], target);
    json bad = json::array();
    int n = 0;
    for (std::string path : {target + "/../escape.txt", outside + "/abs.txt", target + "/lnk/through.txt"}) {
        bad.push_back({{"fileId", "BAD" + std::to_string(++n)},
                       {"type", 1},
                       {"relativelyPath", path},
                       {"size", secret["size"]},
                       {"cluster", secret["cluster"]},
                       {"offset", 0}});
    }
    peer().Control(
        "POST", "downloadtask",
        {{"id", std::stoi(id)}, {"set", {{"runStage", "downloadFileData"}, {"subFileTotal", 4}}}, {"entries", bad}});
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    Call last = Finish(id);

    EXPECT_EQ(ReadFile(target + "/in.txt"), "inside");
    EXPECT_FALSE(fs::exists(dir.PathOf("escape.txt")));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(last.result.m_strCode, "DownloadFileFailed");
    EXPECT_NE(last.result.m_strMessage.find("3 file(s) not downloaded"), std::string::npos) << last.result.m_strMessage;
    json reports = Task(id)["reports"];
    int errors = 0;
    for (const auto& r : reports) errors += r["finishedState"] == "error";
    EXPECT_EQ(errors, 3);
}

TEST_F(DownloadTest, TheServerNamesNoPathOfItsOwn) {
    std::string data = Bytes(15 * MiB, 17);
    json node = MakeFile(kRoot, "asked.bin", data);
    const std::string asked = dir.PathOf("asked.bin");
    const std::string victim = dir.PathOf("victim.txt");
    WriteFile(victim, "the owner's own words");
    ::chmod(victim.c_str(), 0600);
    auto victimIntact = [&] { return ReadFile(victim) == "the owner's own words"; };

    // A task this client never asked for, naming the victim: refused before anything is written.
    psdk::CHttpPkg pkg(psdk::CHttpPkg::POST, "/DownloadTask");
    pkg.SetHeader("X-PFS-StoreId", "1");
    pkg.SetHeader("X-PFS-FileId", node["id"].get<std::string>());
    pkg.SetHeader("X-PFS-MessageId", "");
    pkg.SetHeader("X-PFS-LocalPath", psdk::remote::EncodeName(victim));
    pkg.SetHeader("X-PFS-Conflict", "replace");
    pkg.SetHeader("X-PFS-Version", 1);
    const std::string stranger =
        std::to_string(psdk::SCHttpSend::instance()->Send(pkg).GetDataJson()["id"].get<int>());
    ASSERT_TRUE(dl.ResumeTask(stranger).IsOK());
    EXPECT_EQ(Finish(stranger).result.m_strCode, "InvalidArgument");
    EXPECT_TRUE(victimIntact());

    // A task it asked for fails in its second block; then the server names the victim for it.
    const std::string block1 = BlockName(data.substr(10 * MiB));
    peer().Fail("/oss/" + block1, "json", {{"status", 500}, {"method", "GET"}});
    std::string id = Start(node, asked);
    EXPECT_FALSE(Finish(id).result.IsOK());
    peer().ClearFailures();
    peer().Control("POST", "downloadtask", {{"id", std::stoi(id)}, {"set", {{"localPath", victim}, {"conflict", "replace"}}}});
    rec.Clear();
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    Call refused = Finish(id);
    EXPECT_EQ(refused.result.m_strCode, "InvalidArgument");
    EXPECT_NE(refused.result.m_strMessage.find(asked), std::string::npos) << refused.result.m_strMessage;
    EXPECT_TRUE(victimIntact());
    EXPECT_EQ(fs::file_size(asked + ".velto.tmp"), static_cast<uintmax_t>(10 * MiB));

    // After a restart (a new engine on the same book) the task goes on where it was asked to.
    dl.Stop();
    peer().Control("POST", "downloadtask", {{"id", std::stoi(id)}, {"set", {{"localPath", asked}}}});
    CFileDownload2 restarted;
    Recorder rec2;
    restarted.SetNotify(rec2.Func());
    restarted.SetBook(std::make_shared<psdk::CDownloadBook>(bookDir.PathOf("book.db")));
    peer().ClearRequests();
    ASSERT_TRUE(restarted.ResumeTask(id).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return rec2.Ended(id, "downloadFileData") && !restarted.IsTaskRunning(id); }));
    Call done;
    rec2.Ended(id, "downloadFileData", &done);
    EXPECT_TRUE(done.result.IsOK()) << done.result.m_strMessage;
    EXPECT_TRUE(ReadFile(asked) == data);
    EXPECT_FALSE(fs::exists(asked + ".velto.tmp"));
    EXPECT_EQ(Fetched(), (std::vector<std::string>{block1}));
    // The task ended for good: its record is gone.
    psdk::CDownloadBook::Record left;
    EXPECT_FALSE(book->Get(id, left));
    restarted.Stop();
}

TEST_F(DownloadTest, ALinkWhereAFolderOfTheTaskBelongsIsNeverPassed) {
    json top = MakeDir(kRoot, "Notes");
    MakeFile(top["id"], "n.txt", "a note");
    // Another user's link in a shared folder, named as the folder comes down, to a folder of the owner's.
    const std::string owners = dir.PathOf("owners");
    fs::create_directories(owners);
    fs::create_symlink(owners, dir.PathOf("Notes"));
    std::string id = Start(top, dir.PathOf("Notes"));
    Call last = Finish(id);
    EXPECT_FALSE(last.result.IsOK());
    EXPECT_NE(last.result.m_strMessage.find("symbolic link"), std::string::npos) << last.result.m_strMessage;
    EXPECT_TRUE(fs::is_empty(owners));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.PathOf("Notes"))));
}

// Entries whose names hold a "\" are no way up, wherever the task runs: each one is refused, and
// nothing outside the task's folder is written.
TEST_F(DownloadTest, AnEntryNamedWithABackslashStaysInItsFolder) {
    json notes = MakeDir(kRoot, "Notes");
    MakeFile(notes["id"], "todo.txt", "to do");
    json payload = MakeFile(kRoot, "payload.txt", "the server's bytes");
    const std::string folder = dir.PathOf("dl");
    const std::string target = folder + "/Notes";
    WriteFile(folder + "/precious.txt", "the owner's own words");
    WriteFile(dir.PathOf("precious.txt"), "the owner's other words");

    std::string id = CreateLoaded(notes["id"], target);
    const std::vector<std::string> paths = {target + "/..\\precious.txt", target + "/sub\\..\\..\\precious.txt",
                                            target + "/..\\..\\precious.txt", target + "/inner/..\\..\\precious.txt",
                                            target + "/\\..\\precious.txt"};
    json bad = json::array();
    for (size_t i = 0; i < paths.size(); ++i) {
        bad.push_back({{"fileId", "BS" + std::to_string(i)},
                       {"type", 1},
                       {"relativelyPath", paths[i]},
                       {"size", payload["size"]},
                       {"cluster", payload["cluster"]},
                       {"offset", 0}});
    }
    peer().Control("POST", "downloadtask",
                   {{"id", std::stoi(id)},
                    {"set", {{"runStage", "downloadFileData"}, {"subFileTotal", 1 + paths.size()}}},
                    {"entries", bad}});
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    Call last = Finish(id);

    EXPECT_EQ(ReadFile(target + "/todo.txt"), "to do");
    EXPECT_EQ(ReadFile(folder + "/precious.txt"), "the owner's own words");
    EXPECT_EQ(ReadFile(dir.PathOf("precious.txt")), "the owner's other words");
    // Nothing else came into being anywhere: the task's folder holds its one file.
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
        found.push_back(fs::relative(it->path(), dir.path()).string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"dl", "dl/Notes", "dl/Notes/todo.txt", "dl/precious.txt",
                                               "precious.txt"}));
    EXPECT_EQ(last.result.m_strCode, "DownloadFileFailed");
    const json reports = Task(id)["reports"];
    int errors = 0;
    for (const auto& r : reports) errors += r["finishedState"] == "error";
    EXPECT_EQ(errors, static_cast<int>(paths.size()));
}

TEST_F(DownloadTest, AFolderWithAFailedFileEndsWithAnErrorNamingIt) {
    json top = MakeDir(kRoot, "top");
    MakeFile(top["id"], "good.txt", "fine");
    MakeLostFile(top["id"], "lost.txt", 11);
    std::string id = Start(top, dir.PathOf("top"));
    Call last = Finish(id);
    EXPECT_EQ(last.result.m_strCode, "DownloadFileFailed");
    EXPECT_NE(last.result.m_strMessage.find("lost.txt"), std::string::npos) << last.result.m_strMessage;
    EXPECT_EQ(ReadFile(dir.PathOf("top/good.txt")), "fine");
    json t = Task(id);
    EXPECT_EQ(t["history"].back()[0], "downloadFileData");
    EXPECT_EQ(t["history"].back()[1], "error");
    for (const auto& r : t["reports"])
        if (r["finishedState"] == "error") {
            EXPECT_NE(r["errorMessage"], "ok");
        }
}

TEST_F(DownloadTest, PauseReachesAWorkerInsideABlockAndResumeGoesOn) {
    std::string data = Bytes(25 * MiB, 12);
    json node = MakeFile(kRoot, "p.bin", data);
    const std::string target = dir.PathOf("p.bin");
    const std::string block1 = BlockName(data.substr(10 * MiB, 10 * MiB));
    peer().Fail("/oss/" + block1, "delay", {{"delay_ms", 5000}, {"method", "GET"}, {"times", 1}});
    std::string id = Start(node, target);
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/oss/" + block1, "GET").empty(); }));
    ASSERT_TRUE(dl.PauseTask(id).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return !dl.IsTaskRunning(id); }));
    EXPECT_TRUE(dl.IsTaskEnded(id));
    EXPECT_TRUE(rec.Failures(id).empty());
    EXPECT_EQ(Task(id)["history"].back(), json::array({"", "paused", ""}));
    EXPECT_EQ(fs::file_size(target + ".velto.tmp"), static_cast<uintmax_t>(10 * MiB));
    EXPECT_FALSE(fs::exists(target));

    peer().ClearFailures();
    peer().ClearRequests();
    rec.Clear();
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    ASSERT_TRUE(Finish(id).result.IsOK());
    EXPECT_TRUE(ReadFile(target) == data);
    EXPECT_EQ(Fetched(), (std::vector<std::string>{block1, BlockName(data.substr(20 * MiB))}));
}

TEST_F(DownloadTest, CancelRemovesOnlyWhatTheTaskCreated) {
    json top = MakeDir(kRoot, "top");
    json sub = MakeDir(top["id"], "sub");
    std::string big = Bytes(15 * MiB, 13);
    MakeFile(top["id"], "x.bin", big);
    MakeFile(sub["id"], "y.txt", "why");
    const std::string block1 = BlockName(big.substr(10 * MiB));

    struct Case {
        const char* name;
        bool existed;  // the target folder was there before, with a file of the user's
        bool keep;
    } cases[] = {{"folder of the user's", true, false}, {"folder of the task's", false, false}, {"keep", true, true}};
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.PathOf("t" + std::to_string(++k));
        if (c.existed) WriteFile(target + "/mine.txt", "the user's");
        peer().ClearFailures();
        peer().ClearRequests();
        peer().Fail("/oss/" + block1, "delay", {{"delay_ms", 5000}, {"method", "GET"}, {"times", 1}});
        std::string id = Start(top, target);
        ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/oss/" + block1, "GET").empty(); }));
        ASSERT_TRUE(dl.CancelTask(id, c.keep).IsOK());
        ASSERT_TRUE(WaitUntil([&] { return !dl.IsTaskRunning(id); }));
        EXPECT_EQ(Task(id)["history"].back(), json::array({"", "cancelled", ""}));
        if (c.keep) {
            EXPECT_TRUE(fs::exists(target + "/x.bin.velto.tmp"));
            EXPECT_TRUE(fs::is_directory(target + "/sub"));
        } else {
            EXPECT_FALSE(fs::exists(target + "/x.bin.velto.tmp"));
            EXPECT_FALSE(fs::exists(target + "/sub"));
        }
        if (c.existed) {
            EXPECT_EQ(ReadFile(target + "/mine.txt"), "the user's");
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// Another user swaps the folder a failed task made for a link to the owner's files: a cancel then
// removes nothing through it.
TEST_F(DownloadTest, ACancelRemovesNothingThroughALinkPutInPlaceOfItsFolder) {
    json notes = MakeDir(kRoot, "Notes");
    json sub = MakeDir(notes["id"], "sub");
    MakeFile(notes["id"], "a.txt", "the server's a");
    MakeFile(sub["id"], "b.txt", "the server's b");
    std::string lost = Bytes(1000, 42);
    MakeFile(notes["id"], "lost.txt", lost);
    ASSERT_TRUE(psdk::CRemoteFile::DeleteBlocks({BlockName(lost)}).IsOK());
    // A folder others may write into, and a folder of the owner's with files of the same names.
    const std::string shared = dir.PathOf("shared");
    const std::string owners = dir.PathOf("owners");
    fs::create_directories(shared);
    WriteFile(owners + "/a.txt", "the owner's a");
    WriteFile(owners + "/sub/b.txt", "the owner's b");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(shared.c_str(), 0777);

    std::string id = Start(notes, shared + "/Notes");
    EXPECT_EQ(Finish(id).result.m_strCode, "DownloadFileFailed");
    ASSERT_EQ(ReadFile(shared + "/Notes/sub/b.txt"), "the server's b");
    const std::string notesPath = shared + "/Notes", movedPath = shared + "/moved";
    const int nError = ChildErrno([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return -1;
        if (::rename(notesPath.c_str(), movedPath.c_str()) != 0) return -1;
        return ::symlink(owners.c_str(), notesPath.c_str());
    });
    ASSERT_EQ(nError, 0) << std::strerror(nError);

    ASSERT_TRUE(dl.CancelTask(id, false).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return !dl.IsTaskRunning(id); }));
    EXPECT_EQ(ReadFile(owners + "/a.txt"), "the owner's a");
    EXPECT_EQ(ReadFile(owners + "/sub/b.txt"), "the owner's b");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(shared + "/Notes")));
    // What the task made and the other user moved is theirs to keep.
    EXPECT_EQ(ReadFile(shared + "/moved/a.txt"), "the server's a");
}

// Every file, folder and link below `root`, as paths relative to it, sorted.
std::vector<std::string> TreeOf(const std::string& root) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        found.push_back(fs::relative(it->path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

// As another user (nobody), who may write into `exchange`: the folder `name` in it goes aside
// ("<name>.moved") and a link to `link` (or, with an empty `link`, a folder of their own) takes
// its place. The errno of the first failing call.
int SwapAsAnotherUser(const std::string& exchange, const std::string& name, const std::string& link) {
    const std::string path = exchange + "/" + name, moved = path + ".moved";
    return ChildErrno([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return -1;
        if (::rename(path.c_str(), moved.c_str()) != 0) return -1;
        return link.empty() ? ::mkdir(path.c_str(), 0777) : ::symlink(link.c_str(), path.c_str());
    });
}

// The folder a download goes into lies in a folder every user may write into (no sticky bit):
// another user swaps it, between two of the task's files, for a link to the owner's files or for
// a folder of their own. The task writes nothing in either.
TEST_F(DownloadTest, AChosenFolderSwappedBetweenTwoFilesGetsNoFurtherFile) {
    json notes = MakeDir(kRoot, "Notes");
    const std::string first = Bytes(3000, 50);
    MakeFile(notes["id"], "first.txt", first);
    MakeFile(notes["id"], "todo.md", "the server's todo");
    const std::string exchange = dir.PathOf("exchange");
    const std::string elsewhere = dir.PathOf("elsewhere");
    WriteFile(elsewhere + "/Notes/todo.md", "the owner's todo");
    fs::create_directories(exchange);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(exchange.c_str(), 0777);
    struct Case {
        const char* name;
        std::string link;  // empty: a folder of the other user's
    } cases[] = {{"a link to the owner's files", elsewhere}, {"a folder of another user's", ""}};
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string chosen = "dl" + std::to_string(++k);
        fs::create_directories(exchange + "/" + chosen);
        const std::string gate = "first" + std::to_string(k);
        peer().Fail("/oss/" + BlockName(first), "delay", {{"gate", gate}, {"method", "GET"}, {"times", 1}});
        peer().ClearRequests();
        rec.Clear();
        std::string id = Start(notes, exchange + "/" + chosen + "/Notes", true);
        ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/oss/" + BlockName(first), "GET").empty(); }));
        const int nError = SwapAsAnotherUser(exchange, chosen, c.link);
        peer().Control("POST", "gate", {{"name", gate}});
        ASSERT_EQ(nError, 0) << std::strerror(nError);
        Call last = Finish(id);
        EXPECT_EQ(last.result.m_strCode, "DownloadFileFailed");
        EXPECT_NE(last.result.m_strMessage.find("todo.md"), std::string::npos) << last.result.m_strMessage;
        EXPECT_EQ(ReadFile(elsewhere + "/Notes/todo.md"), "the owner's todo");
        EXPECT_EQ(TreeOf(elsewhere), (std::vector<std::string>{"Notes", "Notes/todo.md"}));
        if (c.link.empty()) EXPECT_TRUE(TreeOf(exchange + "/" + chosen).empty());
        // The file written before the swap stays where it was written.
        EXPECT_EQ(ReadFile(exchange + "/" + chosen + ".moved/Notes/first.txt"), first);
    }
}

// The same swap while a task runs, then its cancel: nothing of the owner's is removed.
TEST_F(DownloadTest, ACancelRemovesNothingOnceTheChosenFolderIsSwapped) {
    json notes = MakeDir(kRoot, "Notes");
    MakeFile(notes["id"], "a.txt", "the server's a");
    const std::string second = Bytes(3000, 51);
    MakeFile(notes["id"], "b.txt", second);
    const std::string exchange = dir.PathOf("exchange");
    const std::string elsewhere = dir.PathOf("elsewhere");
    WriteFile(elsewhere + "/Notes/a.txt", "the owner's a");
    WriteFile(elsewhere + "/Notes/b.txt.velto.tmp", "the owner's odd name");
    fs::create_directories(exchange + "/dl");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(exchange.c_str(), 0777);
    peer().Fail("/oss/" + BlockName(second), "delay", {{"gate", "second"}, {"method", "GET"}, {"times", 1}});
    std::string id = Start(notes, exchange + "/dl/Notes");
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/oss/" + BlockName(second), "GET").empty(); }));
    const int nError = SwapAsAnotherUser(exchange, "dl", elsewhere);
    ASSERT_TRUE(dl.CancelTask(id, false).IsOK());
    peer().Control("POST", "gate", {{"name", "second"}});
    ASSERT_EQ(nError, 0) << std::strerror(nError);
    ASSERT_TRUE(WaitUntil([&] { return !dl.IsTaskRunning(id); }));
    EXPECT_EQ(ReadFile(elsewhere + "/Notes/a.txt"), "the owner's a");
    EXPECT_EQ(ReadFile(elsewhere + "/Notes/b.txt.velto.tmp"), "the owner's odd name");
    EXPECT_EQ(TreeOf(elsewhere), (std::vector<std::string>{"Notes", "Notes/a.txt", "Notes/b.txt.velto.tmp"}));
}

// A folder reached through a link on its own path (a linked home folder) is the folder the task
// was made with: the task writes there, and its cancel removes what it wrote.
TEST_F(DownloadTest, AChosenFolderReachedThroughALinkedParentStillDownloads) {
    json notes = MakeDir(kRoot, "Notes");
    MakeFile(notes["id"], "a.txt", "the server's a");
    MakeLostFile(notes["id"], "lost.txt", 52);
    const std::string real = dir.PathOf("disk/home");
    fs::create_directories(real + "/dl");
    fs::create_symlink(real, dir.PathOf("home"));
    std::string id = Start(notes, dir.PathOf("home/dl/Notes"));
    Call last = Finish(id);
    EXPECT_EQ(last.result.m_strCode, "DownloadFileFailed");
    EXPECT_EQ(ReadFile(real + "/dl/Notes/a.txt"), "the server's a");
    ASSERT_TRUE(dl.CancelTask(id, false).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return !dl.IsTaskRunning(id); }));
    EXPECT_TRUE(TreeOf(real + "/dl").empty());
}

// A record of an earlier version knows no identity of its folder: its task is not continued, and
// its cancel removes nothing there.
TEST_F(DownloadTest, ARecordWithoutItsFoldersIdentityIsNeitherContinuedNorCleanedUp) {
    json node = MakeFile(kRoot, "old.txt", "the server's old");
    const std::string target = dir.PathOf("old.txt");
    std::string id = CreateLoaded(node["id"], target);
    psdk::CDownloadBook::Record earlier = Asked(target);
    earlier.baseId = platform::FolderIdentity();
    earlier.setTemps.insert(target + ".velto.tmp");
    book->Put(id, earlier);
    WriteFile(target + ".velto.tmp", "what an earlier run fetched");
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    Call refused = Finish(id);
    EXPECT_EQ(refused.result.m_strCode, "InvalidArgument");
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(dl.CancelTask(id, false).IsOK());
    EXPECT_EQ(ReadFile(target + ".velto.tmp"), "what an earlier run fetched");
}

// No temporary file outlives the end of its task, and a name as long as a folder holds comes down
// (its temporary name is shorter, the same in each run, so a resume goes on from it).
TEST_F(DownloadTest, TemporaryFilesEndWithTheirTaskAndLongNamesComeDown) {
    // Refused at the resume because the owner saved a file at its place meanwhile.
    const std::string plan = Bytes(3000, 53);
    json planNode = MakeFile(kRoot, "plan.txt", plan);
    const std::string planPath = dir.PathOf("plan.txt");
    peer().Fail("/oss/" + BlockName(plan), "json", {{"status", 500}, {"method", "GET"}});
    std::string id = Start(planNode, planPath);
    EXPECT_FALSE(Finish(id).result.IsOK());
    ASSERT_TRUE(fs::exists(planPath + ".velto.tmp"));
    peer().ClearFailures();
    WriteFile(planPath, "the owner's plan");
    rec.Clear();
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    EXPECT_EQ(Finish(id).result.m_strCode, "FileNameRepeat");
    EXPECT_EQ(ReadFile(planPath), "the owner's plan");
    EXPECT_EQ(TreeOf(dir.path().string()), (std::vector<std::string>{"plan.txt"}));

    // 255 bytes, in a folder and as a file task, which fails in its second block first and goes on
    // from its first.
    const std::string longName = std::string(251, 'n') + ".bin";
    // 255 bytes, characters of three among them.
    const std::string longUtf8 =
        std::string(200, 'u') + "\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe5\xad\x97" + std::string(43, 'u');
    ASSERT_EQ(longName.size(), 255u);
    ASSERT_EQ(longUtf8.size(), 255u);
    json top = MakeDir(kRoot, "long");
    const std::string big = Bytes(15 * MiB, 54);
    json bigNode = MakeFile(top["id"], longName, big);
    MakeFile(top["id"], longUtf8, "short content");
    rec.Clear();
    std::string folderTask = Start(top, dir.PathOf("long"));
    ASSERT_TRUE(Finish(folderTask).result.IsOK());
    EXPECT_TRUE(ReadFile(dir.PathOf("long/" + longName)) == big);
    EXPECT_EQ(ReadFile(dir.PathOf("long/" + longUtf8)), "short content");
    EXPECT_EQ(TreeOf(dir.PathOf("long")), (std::vector<std::string>{longName, longUtf8}));

    const std::string block1 = BlockName(big.substr(10 * MiB));
    peer().Fail("/oss/" + block1, "json", {{"status", 500}, {"method", "GET"}, {"times", 1}});
    rec.Clear();
    std::string fileTask = Start(bigNode, dir.PathOf(longName));
    EXPECT_FALSE(Finish(fileTask).result.IsOK());
    std::vector<std::string> left;
    for (const auto& name : TreeOf(dir.path().string()))
        if (name.find(".velto.tmp") != std::string::npos) left.push_back(name);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_LE(left[0].size(), 255u);
    EXPECT_EQ(fs::file_size(dir.PathOf(left[0])), static_cast<uintmax_t>(10 * MiB));
    peer().ClearRequests();
    rec.Clear();
    ASSERT_TRUE(dl.ResumeTask(fileTask).IsOK());
    ASSERT_TRUE(Finish(fileTask).result.IsOK());
    EXPECT_EQ(Fetched(), (std::vector<std::string>{block1}));
    EXPECT_TRUE(ReadFile(dir.PathOf(longName)) == big);

    // A cancel after a failure takes the shortened temporary file too.
    peer().Fail("/oss/" + block1, "json", {{"status", 500}, {"method", "GET"}, {"times", 1}});
    rec.Clear();
    const std::string other = std::string(251, 'o') + ".bin";
    std::string cancelled = Start(bigNode, dir.PathOf(other));
    EXPECT_FALSE(Finish(cancelled).result.IsOK());
    ASSERT_TRUE(dl.CancelTask(cancelled, false).IsOK());
    for (const auto& name : TreeOf(dir.path().string())) EXPECT_EQ(name.find(".velto.tmp"), std::string::npos) << name;
}

// What the caller asked for when the task was made holds, whatever the server's record says
// later, also when the first run could not read that record.
TEST_F(DownloadTest, ATaskKeepsTheKindAndTheReplaceChoiceItWasMadeWith) {
    json report = MakeFile(kRoot, "report.txt", "the server's report");
    const std::string target = dir.PathOf("report.txt");
    peer().Fail(".*/DownloadTask", "json",
                {{"status", 503}, {"code", "ServiceUnavailable"}, {"method", "GET"}, {"times", 1}});
    std::string id = Start(report, target);
    EXPECT_EQ(Finish(id).result.m_strCode, "ServiceUnavailable");
    // Now the server calls it a folder task: no folder comes into being at the file's place.
    const json inner = {{"fileId", "D1"}, {"type", 0},     {"relativelyPath", target + "/inner"},
                        {"size", 0},      {"cluster", ""}, {"offset", 0}};
    peer().Control("POST", "downloadtask",
                   {{"id", std::stoi(id)},
                    {"set", {{"type", 0}, {"runStage", "downloadFileData"}}},
                    {"entries", json::array({inner})}});
    rec.Clear();
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    EXPECT_EQ(Finish(id).result.m_strCode, "InvalidArgument");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

    // Made not to replace, it fails; the owner saves a file at its place; after a restart the
    // server's record says "replace": the owner's file stays.
    const std::string plan = Bytes(3000, 43);
    json planNode = MakeFile(kRoot, "plan.txt", plan);
    const std::string planPath = dir.PathOf("plan.txt");
    peer().Fail("/oss/" + BlockName(plan), "json", {{"status", 500}, {"method", "GET"}});
    rec.Clear();
    std::string id2 = Start(planNode, planPath);
    EXPECT_FALSE(Finish(id2).result.IsOK());
    peer().ClearFailures();
    WriteFile(planPath, "the owner's plan");
    peer().Control("POST", "downloadtask", {{"id", std::stoi(id2)}, {"set", {{"conflict", "replace"}}}});
    dl.Stop();
    CFileDownload2 restarted;
    Recorder rec2;
    restarted.SetNotify(rec2.Func());
    restarted.SetBook(std::make_shared<psdk::CDownloadBook>(bookDir.PathOf("book.db")));
    ASSERT_TRUE(restarted.ResumeTask(id2).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return rec2.Ended(id2, "downloadFileData") && !restarted.IsTaskRunning(id2); }));
    Call kept;
    rec2.Ended(id2, "downloadFileData", &kept);
    EXPECT_EQ(kept.result.m_strCode, "FileNameRepeat") << kept.result.m_strMessage;
    EXPECT_TRUE(ReadFile(planPath) == "the owner's plan");
    restarted.Stop();
}

TEST_F(DownloadTest, EachRunStageIsARestartPoint) {
    json top = MakeDir(kRoot, "top");
    std::string a = Bytes(3000, 14), b = Bytes(11 * MiB, 15);
    MakeFile(top["id"], "a.txt", a);
    MakeFile(top["id"], "b.bin", b);
    struct Case {
        const char* stage;
        const char* failPath;
        const char* method;
        size_t clears;  // ClearLoadedFileMetas in the resumed run
        size_t loads;   // LoadFileMetas in the resumed run
    } cases[] = {
        {"wait", ".*/DownloadTask", "GET", 0, 1},
        {"loadFileMeta", ".*/LoadFileMetas", "PUT", 1, 1},
        {"downloadFileData", ".*/UpdateDownloadFileMetasState", "PUT", 0, 0},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        const std::string target = dir.PathOf("r" + std::to_string(++k));
        rec.Clear();
        peer().Fail(
            c.failPath, "json",
            {{"status", 500}, {"code", "InternalError"}, {"message", "down"}, {"method", c.method}, {"times", 1}});
        std::string id = Start(top, target);
        Call first = Finish(id);
        EXPECT_EQ(first.result.m_strCode, "InternalError");
        EXPECT_EQ(Task(id)["history"].back(), json::array({c.stage, "error", "down"}));

        peer().ClearRequests();
        rec.Clear();
        ASSERT_TRUE(dl.ResumeTask(id).IsOK());
        ASSERT_TRUE(Finish(id).result.IsOK());
        EXPECT_EQ(peer().Requests(".*/ClearLoadedFileMetas").size(), c.clears);
        EXPECT_EQ(peer().Requests(".*/LoadFileMetas").size(), c.loads);
        EXPECT_EQ(ReadFile(target + "/a.txt"), a);
        EXPECT_TRUE(ReadFile(target + "/b.bin") == b);
    }
}

TEST_F(DownloadTest, TheListWaitEndsOnProgressOnPausedAndOnAPause) {
    json top = MakeDir(kRoot, "top");
    MakeFile(top["id"], "a.txt", "a");
    auto create = [&](const std::string& target) {
        psdk::CHttpPkg pkg(psdk::CHttpPkg::POST, "/DownloadTask");
        pkg.SetHeader("X-PFS-StoreId", "1");
        pkg.SetHeader("X-PFS-FileId", top["id"].get<std::string>());
        pkg.SetHeader("X-PFS-MessageId", "");
        pkg.SetHeader("X-PFS-LocalPath", psdk::remote::EncodeName(target));
        pkg.SetHeader("X-PFS-Conflict", "none");
        pkg.SetHeader("X-PFS-Version", 1);
        const std::string id = std::to_string(psdk::SCHttpSend::instance()->Send(pkg).GetDataJson()["id"].get<int>());
        // A task an earlier run of this client asked for.
        book->Put(id, Asked(target));
        return id;
    };
    struct Case {
        const char* name;
        json script;
        size_t gets;  // GET /DownloadTask of the whole run
    } cases[] = {
        {"progress", json::array({{{"progress", 30}}, {{"progress", 60}}, {{"progress", 100}}}), 5},
        {"paused as sent", json::array({{{"runState", "paused"}}}), 3},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = create(dir.PathOf("w" + std::to_string(++k)));
        peer().Control("POST", "downloadtask", {{"id", std::stoi(id)}, {"load_script", c.script}});
        peer().ClearRequests();
        ASSERT_TRUE(dl.ResumeTask(id).IsOK());
        ASSERT_TRUE(Finish(id).result.IsOK());
        EXPECT_EQ(peer().Requests(".*/DownloadTask", "GET").size(), c.gets + 1);  // + ResumeTask's own
    }

    // A pause while the list loads ends the wait; the data stage never starts.
    dl.SetPollPeriodMs(20);
    json endless = json::array();
    for (int i = 0; i < 10000; ++i) endless.push_back({{"progress", 10}});
    std::string id = create(dir.PathOf("w-paused"));
    peer().Control("POST", "downloadtask", {{"id", std::stoi(id)}, {"load_script", endless}});
    peer().ClearRequests();
    ASSERT_TRUE(dl.ResumeTask(id).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return peer().Requests(".*/DownloadTask", "GET").size() >= 3; }));
    ASSERT_TRUE(dl.PauseTask(id).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return !dl.IsTaskRunning(id); }));
    EXPECT_TRUE(peer().Requests(".*/WaitingDownloadFiles").empty());
    EXPECT_TRUE(rec.Failures(id).empty());
    for (const auto& call : rec.Of(id)) EXPECT_EQ(call.info.nPercent, 99) << call.info.strStatus;

    // The server reports the pause while the pausing call still waits for its reply: the wait that
    // reads "paused" still ends the task as paused here. The pause does not wait for that reply:
    // the task stops here at once.
    std::string early = create(dir.PathOf("w-paused-early"));
    peer().Control("POST", "downloadtask", {{"id", std::stoi(early)}, {"load_script", endless}});
    peer().ClearRequests();
    ASSERT_TRUE(dl.ResumeTask(early).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return peer().Requests(".*/DownloadTask", "GET").size() >= 3; }));
    peer().Fail(".*/UpdateDownloadTaskStageState", "delay", {{"method", "PUT"}, {"delay_ms", 3000}, {"times", 1}});
    std::thread pausing([&] {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(dl.PauseTask(early).IsOK());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
        EXPECT_TRUE(dl.IsTaskEnded(early));
    });
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests(".*/UpdateDownloadTaskStageState", "PUT").empty(); }));
    json pausedNow = json::array({{{"runState", "paused"}}});
    peer().Control("POST", "downloadtask", {{"id", std::stoi(early)}, {"load_script", pausedNow}});
    pausing.join();
    ASSERT_TRUE(WaitUntil([&] { return !dl.IsTaskRunning(early); }));
    EXPECT_TRUE(peer().Requests(".*/WaitingDownloadFiles").empty());
    EXPECT_TRUE(dl.IsTaskEnded(early));
    EXPECT_TRUE(rec.Failures(early).empty());
    for (const auto& call : rec.Of(early)) EXPECT_EQ(call.info.nPercent, 99) << call.info.strStatus;
}

TEST_F(DownloadTest, FailuresBeforeAnyWork) {
    json node = MakeFile(kRoot, "f.txt", "x");
    // A local path in a missing folder: "FileNotExist" at "wait", with an empty progress record.
    std::string id = Start(node, dir.PathOf("missing/f.txt"));
    Call last = Finish(id);
    EXPECT_EQ(last.result.m_strCode, "FileNotExist");
    EXPECT_EQ(last.result.m_strMessage, dir.PathOf("missing") + "not exist!");
    EXPECT_EQ(last.info.strName, "");
    EXPECT_EQ(last.info.nPercent, 0);
    EXPECT_EQ(Task(id)["history"].back()[0], "wait");

    // The local path travels percent-encoded.
    std::string id2;
    dl.AddTask("1", node["id"], "m", "C:\\a b\\x.txt", "none", 3, psdk::DownloadAsk(), id2);
    json req = peer().Requests(".*/DownloadTask", "POST").back();
    EXPECT_EQ(PeerServer::HeaderOf(req, "X-PFS-LocalPath"), "C:%5Ca%20b%5Cx.txt");
    EXPECT_EQ(PeerServer::HeaderOf(req, "X-PFS-Version"), "3");
    Finish(id2);

    // A task record without a field fails at "wait".
    rec.Clear();
    peer().Fail(".*/DownloadTask", "json",
                {{"status", 200}, {"code", "OK"}, {"data", {{"id", 1}}}, {"method", "GET"}, {"times", 1}});
    std::string id3 = Start(node, dir.PathOf("f.txt"));
    Call bad = Finish(id3);
    EXPECT_EQ(bad.result.m_strCode, "InvalidJson");
    EXPECT_EQ(Task(id3)["history"].back()[0], "wait");

    EXPECT_TRUE(dl.IsTaskEnded("12345"));  // never queued

    // A cancel whose state update fails changes nothing here and answers the update's result.
    WriteFile(dir.PathOf("f.txt.velto.tmp"), "partial");
    peer().Fail(".*/UpdateDownloadTaskStageState", "json",
                {{"status", 503}, {"code", "ServiceUnavailable"}, {"times", 2}});
    EXPECT_EQ(dl.CancelTask(id3, false).m_strCode, "ServiceUnavailable");
    EXPECT_EQ(dl.PauseTask(id3).m_strCode, "ServiceUnavailable");
    EXPECT_EQ(ReadFile(dir.PathOf("f.txt.velto.tmp")), "partial");
    // Once it goes through, the file task's temporary file goes.
    EXPECT_TRUE(dl.CancelTask(id3, false).IsOK());
    EXPECT_FALSE(fs::exists(dir.PathOf("f.txt.velto.tmp")));

    // A file task loads its list on every run and never waits for it.
    peer().ClearRequests();
    rec.Clear();
    std::string id4 = Start(node, dir.PathOf("g.txt"));
    ASSERT_TRUE(Finish(id4).result.IsOK());
    EXPECT_EQ(peer().Requests(".*/LoadFileMetas").size(), 1u);
    EXPECT_EQ(peer().Requests(".*/DownloadTask", "GET").size(), 1u);
    EXPECT_EQ(ReadFile(dir.PathOf("g.txt")), "x");
}

}  // namespace
}  // namespace downloadtest

namespace downloadtest {
namespace {

// Blocks in a bucket: a folder goes up and comes down again through the signed S3 calls.
TEST_F(DownloadTest, RoundTripThroughTheBucket) {
    peer().SetUser(
        {{"account", "alice"}, {"standalone", false}, {"oss_url", peer().Url() + "/s3"}, {"oss", {{"type", "minio"}}}});
    LoginSdk();
    ASSERT_TRUE(psdk::SCS3Client::instance()->IsEnabled());
    const std::string src = dir.PathOf("src");
    std::string big = Bytes(13 * MiB, 40), small = Bytes(777, 41);
    WriteFile(src + "/big.bin", big);
    WriteFile(src + "/d/small.txt", small);

    psdk::CFileUpload2 up;
    Recorder upRec;
    up.SetNotify(upRec.Func());
    up.SetPollPeriodMs(1);
    Result r = up.AddTask("1", kRoot, src, 0, 0, "none", 2);
    ASSERT_TRUE(r.IsOK()) << r.m_strMessage;
    const std::string upId = std::to_string(json::parse(r.m_strData)["id"].get<int>());
    Call c;
    ASSERT_TRUE(WaitUntil([&] { return upRec.Ended(upId, "commitToStore") && !up.IsTaskRunning(upId); }));
    upRec.Ended(upId, "commitToStore", &c);
    ASSERT_TRUE(c.result.IsOK()) << c.result.m_strMessage;
    up.Stop();

    std::string folderId = peer().Control("GET", "uploadtasks")[upId]["fileId"];
    std::string id = Start(json{{"id", folderId}, {"type", 0}}, dir.PathOf("back"));
    ASSERT_TRUE(Finish(id).result.IsOK());
    EXPECT_TRUE(ReadFile(dir.PathOf("back/big.bin")) == big);
    EXPECT_EQ(ReadFile(dir.PathOf("back/d/small.txt")), small);
    EXPECT_TRUE(peer().Requests("/oss/.*").empty());
    json verdicts = peer().Control("GET", "s3")["verdicts"];
    EXPECT_FALSE(verdicts.empty());
    for (const auto& v : verdicts) EXPECT_EQ(v["verdict"], "ok");
}

}  // namespace
}  // namespace downloadtest
