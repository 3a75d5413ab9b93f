// Upload tasks against the test server: stages, restart points, block checks, pause, cancel and
// the commit poll.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Common/ReadFileObject.h"
#include "psdk/sdk/pfiledownload2.h"
#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pfileupload2.h"
#include "transfer/TransferFixture.h"

namespace uploadtest {
namespace {

using namespace transfertest;
using peertest::PeerServer;
using peertest::PeerTest;
using psdk::CFileUpload2;
using psdk::Result;

// Fixture shared by the upload tests. One recorder collects the callbacks of one uploader, so a
// test looks at a task from two sides: what the client was told, and what the server recorded.
class UploadTest : public PeerTest {
protected:
    // The base set-up comes before the login, which already talks to the server. The uploader
    // starts no task here; a test does that after it has laid out its files.
    void SetUp() override {
        PeerTest::SetUp();
        Login();
        up.SetNotify(rec.Func());
        // The period between two looks at a commit is cut to 1 ms so that folder tasks do not slow
        // the tests down. PauseEndsTheCommitPoll sets a longer one.
        up.SetPollPeriodMs(1);
        local = dir.PathOf("local");
        fs::create_directories(local);
    }
    void TearDown() override {
        // The workers are stopped before the object client is switched off and the server side is
        // torn down, because a task may still be running when an assertion ends a test early.
        up.Stop();
        psdk::SCS3Client::instance()->Disable();
        PeerTest::TearDown();
    }

    // A folder task of the given local folder into the store's root; returns the task id.
    std::string Start(const std::string& path, int type = 0, int64_t size = 0, const std::string& conflict = "none") {
        // The last argument is the task's kind; ErrorReportsAndTaskQueries reads the same 2 back
        // through GetTaskKind. The id comes as a JSON number and is turned into text, the form the
        // other calls take.
        Result r = up.AddTask("1", kRoot, path, type, size, conflict, 2);
        EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
        return std::to_string(json::parse(r.m_strData)["id"].get<int>());
    }
    // Logs alice in; block bodies are not recorded (the tests read requests often).
    static void Login() {
        // Tests that call peer().Reset() repeat this whole step straight afterwards, so a run
        // after a reset has the same recording limit and a fresh login.
        peer().SetConfig({{"max_recorded_body", 65536}});
        LoginSdk();
    }
    // A task the server knows but no worker has yet (ResumeTask queues it).
    std::string CreateOnServer(const std::string& path, int type = 0, int64_t size = 0) {
        // The request is sent directly and not through AddTask, so the uploader does not start on
        // the task. That leaves time to script its stage, waiting files or commit replies before
        // ResumeTask hands it to a worker.
        psdk::CHttpPkg pkg(psdk::CHttpPkg::POST, "/UploadTask");
        pkg.SetHeader("X-PFS-StoreId", "1");
        pkg.SetHeader("X-PFS-ParentId", kRoot);
        pkg.SetHeader("X-PFS-LocalPath", psdk::remote::EncodeName(path));
        pkg.SetHeader("X-PFS-Type", type);
        pkg.SetHeader("X-PFS-Size", size);
        pkg.SetHeader("X-PFS-Conflict", "none");
        psdk::HttpResult res = psdk::SCHttpSend::instance()->Send(pkg);
        EXPECT_EQ(res.m_strCode, "OK") << res.m_strMessage;
        return std::to_string(res.GetDataJson()["id"].get<int>());
    }
    // Waits for the task's last callback and for its worker to leave it.
    Call Finish(const std::string& id) {
        Call c;
        // Both conditions are needed. The last callback can arrive while the worker is still busy
        // with the task, and a resume or a check of IsTaskRunning right after it would then race
        // with that worker.
        EXPECT_TRUE(WaitUntil([&] { return rec.Ended(id, "commitToStore") && !up.IsTaskRunning(id); })) << id;
        rec.Ended(id, "commitToStore", &c);
        return c;
    }
    // Asks the server anew at each call and returns a copy, so two calls can differ while a worker
    // is running.
    static json Task(const std::string& id) { return peer().Control("GET", "uploadtasks")[id]; }
    static json Nodes() { return peer().State()["nodes"]["1"]; }
    // The store's node of a name below a parent; null when there is none.
    static json Child(const std::string& parent, const std::string& name) {
        // The copy is held in a variable because items() refers to the object it is called on;
        // looping over Nodes().items() directly would leave the loop with a destroyed temporary.
        json nodes = Nodes();
        for (const auto& [k, n] : nodes.items())
            if (n["parentId"] == parent && n["name"] == name) return n;
        // A null value lets callers test with is_null() and tells a missing node from a stored one
        // with odd contents.
        return nullptr;
    }
    // Compares the stored node with the local file as it is now, so the file must not be altered
    // between the upload and this call. A failed ASSERT leaves this helper only, not the test that
    // called it.
    static void ExpectStored(const std::string& parent, const std::string& name, const std::string& path) {
        json n = Child(parent, name);
        ASSERT_FALSE(n.is_null()) << name;
        EXPECT_EQ(n["size"], fs::file_size(path)) << name;
        // An empty file has no blocks and is stored with an empty cluster; any other file must
        // carry the object id worked out from its local bytes.
        EXPECT_EQ(n["cluster"], fs::file_size(path) ? pbase::GetFileObjectId(path) : "") << name;
    }

    // Members are destroyed in reverse order: the uploader goes first, then the recorder its
    // callbacks write to, and the folder with the files last. Keep the uploader below the
    // recorder.
    TempDir dir{"velto-upload"};
    std::string local;
    Recorder rec;
    CFileUpload2 up;
};

// Five files count: b.txt, c/d.txt, e.txt, big.bin and the linked file. With the folder c that
// makes six records; the link to the ancestor and the pipe add nothing to either the counts or the
// size.
TEST_F(UploadTest, FolderGoesUpWithItsTreeSkippingLinksAndPipes) {
    WriteFile(local + "/b.txt", "bee");
    WriteFile(local + "/c/d.txt", Bytes(300000, 1));
    WriteFile(local + "/e.txt", "");
    // Blocks are 10 MiB, so 25 MiB is cut into three: 10, 10 and 5 MiB.
    WriteFile(local + "/big.bin", Bytes(25 * MiB, 2));
    // The target is relative to the folder c, so it points back at the uploaded folder itself.
    // Following it would make the scan go round without end.
    fs::create_symlink("..", local + "/c/loop");  // a link to an ancestor: never followed
    WriteFile(dir.PathOf("outside.txt"), "not mine");
    fs::create_symlink(dir.PathOf("outside.txt"), local + "/linked.txt");  // a link to a file: read
    // Opening a pipe for reading normally blocks until someone writes to it, so a scan that took
    // it for a file would hang here.
    ASSERT_EQ(mkfifo((local + "/pipe").c_str(), 0600), 0);

    std::string id = Start(local);
    Call last = Finish(id);
    ASSERT_EQ(last.result.m_strCode, "OK") << last.result.m_strMessage;
    EXPECT_EQ(last.info.nPercent, 100);

    // at(0) throws when no such request was made, which fails the test instead of reading a
    // missing element.
    json stats = peer().Requests(".*/UploadTaskStatistics").at(0);
    EXPECT_EQ(PeerServer::HeaderOf(stats, "X-PFS-subFileTotal"), "5");
    EXPECT_EQ(PeerServer::HeaderOf(stats, "X-PFS-subDirTotal"), "1");
    // The link counts with the size of the file it leads to, the 8 bytes of "not mine", and not
    // with the length of its path.
    EXPECT_EQ(PeerServer::HeaderOf(stats, "X-PFS-size"), std::to_string(3 + 300000 + 25 * MiB + 8));

    // Records: parents before children, paths below the folder.
    json metas = json::parse(peer().Requests(".*/UploadFileMetas").at(0)["body"].get<std::string>());
    ASSERT_EQ(metas.size(), 6u);
    // The set starts with the id of the uploaded folder, since the top records name it as their
    // parent. An id is added after its own record is checked, so a child listed ahead of its
    // parent fails.
    std::set<std::string> seen = {Task(id)["fileId"]};
    std::set<std::string> paths;
    for (const auto& m : metas) {
        EXPECT_TRUE(seen.count(m["parentId"])) << m.dump();
        seen.insert(m["fileId"].get<std::string>());
        paths.insert(m["relativelyPath"].get<std::string>());
    }
    EXPECT_EQ(paths, (std::set<std::string>{"b.txt", "c", "c/d.txt", "e.txt", "big.bin", "linked.txt"}));

    json folder = Child(kRoot, "local");
    ASSERT_FALSE(folder.is_null());
    // The folder's node in the store takes the file id that the task already had, which is also
    // why the records could name it as parent before the commit.
    EXPECT_EQ(folder["id"], Task(id)["fileId"]);
    ExpectStored(folder["id"], "b.txt", local + "/b.txt");
    ExpectStored(folder["id"], "e.txt", local + "/e.txt");
    ExpectStored(folder["id"], "big.bin", local + "/big.bin");
    ExpectStored(folder["id"], "linked.txt", local + "/linked.txt");
    ExpectStored(Child(folder["id"], "c")["id"], "d.txt", local + "/c/d.txt");
    // Blocks travelled once each: 3 of big.bin, one each of the three small files with bytes.
    EXPECT_EQ(peer().Requests("/oss/.*", "PUT").size(), 6u);
    // A history entry holds the stage, the state and a message, in that order; other tests pick
    // single parts by index.
    EXPECT_EQ(Task(id)["history"].back(), json::array({"commitToStore", "running", ""}));
    EXPECT_TRUE(up.IsTaskEnded(id));
}

// A file task, type 1, has no tree to scan or count, so the two stages that handle records stay
// out of the callbacks and no statistics are sent. It still sends one record and commits.
TEST_F(UploadTest, SingleFileShowsNoProgressBeforeItsDataAndIsNotPolled) {
    std::string path = local + "/one.bin";
    WriteFile(path, Bytes(1000, 3));
    std::string id = Start(path, 1, 1000);
    Call last = Finish(id);
    ASSERT_EQ(last.result.m_strCode, "OK") << last.result.m_strMessage;
    for (const auto& c : rec.Of(id)) {
        EXPECT_NE(c.info.strStatus, "loadLocalFileMeta");
        EXPECT_NE(c.info.strStatus, "uploadFileMeta");
    }
    EXPECT_TRUE(peer().Requests(".*/UploadTaskStatistics").empty());
    json metas = json::parse(peer().Requests(".*/UploadFileMetas").at(0)["body"].get<std::string>());
    ASSERT_EQ(metas.size(), 1u);
    // The record stands for the task itself: it has the task's file id, hangs directly below the
    // store's root and has an empty relative path, as there is no uploaded folder to be relative
    // to.
    EXPECT_EQ(metas[0]["fileId"], Task(id)["fileId"]);
    EXPECT_EQ(metas[0]["parentId"], kRoot);
    EXPECT_EQ(metas[0]["relativelyPath"], "");
    // Comparing the whole list also checks that there was exactly one commit request.
    EXPECT_EQ(HeaderValues(peer().Requests(".*/CommitTask"), "X-PFS-CheckCompleteness"),
              std::vector<std::string>{"true"});
    // The commit's own reply settles a file task. The state is asked for when a folder is
    // committed, as CommitPollOfAFolder shows.
    EXPECT_TRUE(peer().Requests(".*/UploadTaskState").empty());
    ExpectStored(kRoot, "one.bin", path);
}

// Each stage fails once; the server keeps that stage and the task, resumed, starts there.
TEST_F(UploadTest, EachRunStageIsARestartPoint) {
    // The method is part of a case because one path serves several requests: AddTask posts to
    // UploadTask and the worker later reads from it. Failing by path alone would stop the "wait"
    // case before a task existed.
    struct Case {
        const char* stage;
        const char* failPath;
        const char* method;
    } cases[] = {
        {"wait", ".*/UploadTask", "GET"},
        {"loadLocalFileMeta", ".*/UploadTaskStatistics", "PUT"},
        {"uploadFileMeta", ".*/UploadFileMetas", "POST"},
        {"uploadFileData", ".*/UpdateUploadFileMetasState", "PUT"},
        {"commitToStore", ".*/CommitTask", "PUT"},
    };
    WriteFile(local + "/a.txt", Bytes(5000, 4));
    WriteFile(local + "/sub/b.txt", Bytes(12 * MiB, 5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        // The server starts empty for each case. Otherwise the folder stored by the case before
        // would meet the new one under the same name, with a task that was added with conflict
        // "none".
        peer().Reset();
        Login();
        rec.Clear();
        // The failure is used up after one matching request, so the resumed run gets real answers
        // at the same place.
        peer().Fail(
            c.failPath, "json",
            {{"status", 500}, {"code", "InternalError"}, {"message", "down"}, {"method", c.method}, {"times", 1}});
        std::string id = Start(local);
        Call first = Finish(id);
        EXPECT_EQ(first.result.m_strCode, "InternalError");
        EXPECT_EQ(Task(id)["runStage"], c.stage);
        EXPECT_EQ(Task(id)["history"].back(), json::array({c.stage, "error", "down"}));

        // From here on the requests and callbacks belong to the resumed run alone; the counts
        // below would otherwise include the first run's.
        peer().ClearRequests();
        rec.Clear();
        ASSERT_TRUE(up.ResumeTask(id).IsOK());
        Call last = Finish(id);
        ASSERT_EQ(last.result.m_strCode, "OK") << last.result.m_strMessage;

        const std::string stage = c.stage;
        // A task that stopped at one of these three stages sends its records after the resume. One
        // that got as far as the data relies on the records the server already has and sends none.
        bool bScan = stage == "wait" || stage == "loadLocalFileMeta" || stage == "uploadFileMeta";
        // Stopping while records were being sent leaves it open which of them arrived, so this
        // stage alone clears them before it sends them again. The two earlier stages had not sent
        // any.
        EXPECT_EQ(peer().Requests(".*/ClearUploadedFileMetas").size(), stage == "uploadFileMeta" ? 1u : 0u);
        EXPECT_EQ(peer().Requests(".*/UploadFileMetas").empty(), !bScan);
        // A resume at the commit still asks once which files are waiting, and sends no block
        // because nothing is left to upload.
        if (stage == "commitToStore") {
            EXPECT_EQ(peer().Requests(".*/WaitingUploadFiles").size(), 1u);
            EXPECT_TRUE(peer().Requests("/oss/.*", "PUT").empty());
        }
        json folder = Child(kRoot, "local");
        ASSERT_FALSE(folder.is_null());
        ExpectStored(folder["id"], "a.txt", local + "/a.txt");
        ExpectStored(Child(folder["id"], "sub")["id"], "b.txt", local + "/sub/b.txt");
    }
}

// Blocks are named by the MD5 of their bytes, so the client can find out which ones the object
// service holds. Of four blocks in two files three are put there beforehand, and one PUT remains.
TEST_F(UploadTest, OnlyMissingBlocksTravel) {
    std::string data = Bytes(25 * MiB, 6);
    WriteFile(local + "/f.bin", data);
    WriteFile(local + "/all.bin", Bytes(3 * MiB, 7));
    // The object service already holds blocks 0 and 2 of f.bin and all of all.bin.
    for (std::string part : {data.substr(0, 10 * MiB), data.substr(20 * MiB), Bytes(3 * MiB, 7)}) {
        std::string name = pbase::GetStringMd5(part);
        ASSERT_TRUE(psdk::CRemoteFile::PutBlock(name, part.data(), part.size(), psdk::NoProgress).IsOK());
    }
    // The three blocks above were themselves sent as PUT requests; without this line they would be
    // counted with the task's own.
    peer().ClearRequests();
    std::string id = Start(local);
    ASSERT_TRUE(Finish(id).result.IsOK());

    json puts = peer().Requests("/oss/.*", "PUT");
    ASSERT_EQ(puts.size(), 1u);
    // The missing block is the middle one, bytes from 10 to 20 MiB, so the two held blocks around
    // it must be skipped one by one.
    EXPECT_EQ(puts[0]["path"], "/oss/" + pbase::GetStringMd5(data.substr(10 * MiB, 10 * MiB)));
    json results = Task(id)["results"];
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_EQ(r["finishedState"], "uploaded");
        std::string path = local + (r["size"] == 25 * MiB ? "/f.bin" : "/all.bin");
        EXPECT_EQ(r["cluster"], pbase::GetFileObjectId(path));
        // A file's result lists its whole set of blocks, including those that did not have to
        // travel: 10, 10 and 5 MiB make three, and 3 MiB make one.
        EXPECT_EQ(r["blocks"].size(), r["size"] == 25 * MiB ? 3u : 1u);
    }
}

TEST_F(UploadTest, WaitingFilesThatCannotBeReadFailTheirOwnResult) {
    WriteFile(local + "/ok.txt", "fine");
    WriteFile(local + "/empty.txt", "");
    // The text is 12 bytes long, the same as the size later given for this file. A refusal
    // therefore comes from its place outside the folder and not from a size that differs.
    WriteFile(dir.PathOf("secret.txt"), "keep me here");
    std::string id = Start(local);
    ASSERT_TRUE(Finish(id).result.IsOK());

    // The server names more files: an empty one, one outside the folder, one that is gone.
    peer().Reset();
    Login();
    rec.Clear();
    std::string id2 = CreateOnServer(local);
    // Setting the stage to uploadFileData makes the resumed task skip its own scan and take the
    // list of waiting files from the server, which is how paths the client would not have found
    // itself get in.
    peer().Control(
        "POST", "uploadtask",
        {{"id", std::stoi(id2)},
         {"set", {{"runStage", "uploadFileData"}}},
         {"waiting",
          {{{"fileId", "E1"}, {"parentId", "P"}, {"relativelyPath", "empty.txt"}, {"size", 10}, {"type", 1}},
           {{"fileId", "E2"}, {"parentId", "P"}, {"relativelyPath", "../secret.txt"}, {"size", 12}, {"type", 1}},
           {{"fileId", "E3"}, {"parentId", "P"}, {"relativelyPath", "gone.txt"}, {"size", 3}, {"type", 1}}}}});
    ASSERT_TRUE(up.ResumeTask(id2).IsOK());
    Call last = Finish(id2);

    std::map<std::string, std::string> states;
    // Kept in a variable because Task returns a temporary; a loop over an element of it would
    // refer to freed data.
    json results = Task(id2)["results"];
    for (const auto& r : results) states[r["fileId"]] = r["finishedState"].get<std::string>();
    EXPECT_EQ(states["E1"], "error");
    EXPECT_EQ(states["E2"], "error");
    EXPECT_EQ(states["E3"], "error");
    for (const auto& r : results) {
        if (r["fileId"] == "E2") {
            // The message is checked too, since E2 would also count as an error if the file had
            // just failed to open.
            EXPECT_NE(r["errorMessage"].get<std::string>().find("outside"), std::string::npos);
        }
        if (r["fileId"] == "E3") {
            EXPECT_NE(r["errorMessage"].get<std::string>().find("No such file"), std::string::npos) << r.dump();
        }
    }
    // The secret never went out.
    for (const auto& p : peer().Requests("/oss/.*", "PUT"))
        EXPECT_NE(p["path"], "/oss/" + pbase::GetStringMd5("keep me here"));
    // Not "finished": the caller learns which files did not go up.
    EXPECT_EQ(last.result.m_strCode, "UploadFileFailed");
    // One bad file does not stop the others: all three get their own result, and the task then
    // ends with an error that gives their number.
    EXPECT_NE(last.result.m_strMessage.find("3 file(s) not uploaded"), std::string::npos) << last.result.m_strMessage;
    EXPECT_EQ(Task(id2)["history"].back()[1], "error");
}

// A block that cannot be sent is a failure of the whole task, unlike an unreadable file, which
// fails its own result. No file result goes out and the commit is not reached.
TEST_F(UploadTest, AFailedBlockSendEndsTheTaskAndSendsNoResults) {
    WriteFile(local + "/a.bin", Bytes(1000, 8));
    peer().Fail("/oss/.*", "json",
                {{"status", 500}, {"method", "PUT"}, {"code", "InternalError"}, {"message", "disk"}});
    std::string id = Start(local);
    Call last = Finish(id);
    EXPECT_NE(last.result.m_strCode, "OK");
    json errors = json::array();
    json history = Task(id)["history"];
    for (const auto& h : history)
        if (h[1] == "error") errors.push_back(h);
    // The failure must be reported to the server once, at the stage it happened in, and not again
    // by the steps that wind the task up.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0][0], "uploadFileData");
    EXPECT_TRUE(peer().Requests(".*/UpdateUploadFileMetasState").empty());
    EXPECT_TRUE(peer().Requests(".*/CommitTask").empty());
}

// Blocks go to a bucket that checks nothing of the bytes: only the client can keep a changed
// block from going out under its old name.
TEST_F(UploadTest, AFileChangedWhileSentGoesUpWithItsNewBytes) {
    // The user's settings are changed and the login repeated, because the object client takes its
    // bucket from what the login returns.
    peer().SetUser(
        {{"account", "alice"}, {"standalone", false}, {"oss_url", peer().Url() + "/s3"}, {"oss", {{"type", "minio"}}}});
    LoginSdk();
    // Without the object client the blocks would take the /oss path, the gate below would match
    // nothing and the test would show nothing about the bucket.
    ASSERT_TRUE(psdk::SCS3Client::instance()->IsEnabled());
    std::string path = local + "/f.bin";
    std::string data = Bytes(15 * MiB, 9);
    WriteFile(path, data);
    const std::string block0 = pbase::GetStringMd5(data.substr(0, 10 * MiB));
    // Block 0's upload is held until block 1 has changed.
    peer().Fail("/s3/velto-blocks/" + block0, "delay", {{"gate", "block0"}, {"method", "PUT"}, {"times", 1}});

    std::string id = Start(local);
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/s3/velto-blocks/" + block0, "PUT").empty(); }));
    // Block 1 changes while block 0 is on its way.
    std::string changed = data;
    // XOR with a value other than zero changes the byte whatever it was, so block 1 is certain to
    // get a new MD5 and thus a new name.
    for (size_t i = 10 * MiB; i < changed.size(); i += 4096) changed[i] ^= 0x5A;
    {
        // Opening for both input and output keeps the existing contents; output alone would cut
        // the file to nothing and damage block 0 as well. The inner scope closes the stream, so
        // the new bytes are in the file before the gate opens.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10 * MiB);
        f.write(changed.data() + 10 * MiB, static_cast<std::streamsize>(5 * MiB));
    }
    peer().Control("POST", "gate", {{"name", "block0"}});
    Call last = Finish(id);
    ASSERT_EQ(last.result.m_strCode, "OK") << last.result.m_strMessage;

    // Every object holds the bytes its name says, and the file is stored with its new bytes.
    json objects = peer().Control("GET", "s3")["buckets"]["velto-blocks"];
    for (const auto& [key, size] : objects.items()) {
        (void)size;
        // Block 1's old name is not accepted. An object under it would mean that the changed
        // bytes, or the outdated ones, had been sent under the name worked out before the change.
        EXPECT_TRUE(key == block0 || key == pbase::GetStringMd5(changed.substr(10 * MiB))) << key;
    }
    json folder = Child(kRoot, "local");
    EXPECT_EQ(Child(folder["id"], "f.bin")["cluster"], pbase::GetFileObjectId(path));
    EXPECT_EQ(peer().Requests(".*/WaitingUploadFiles").size(), 3u);  // listed again after the change
}

// The delay of three seconds keeps the worker inside the PUT while the pause is made. The pause
// has to take effect there and must not be reported as a failure.
TEST_F(UploadTest, PauseReachesAWorkerInsideABlockAndResumeFinishes) {
    std::string path = local + "/f.bin";
    WriteFile(path, Bytes(12 * MiB, 10));
    peer().Fail("/oss/.*", "delay", {{"delay_ms", 3000}, {"method", "PUT"}, {"times", 1}});
    std::string id = Start(local);
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/oss/.*", "PUT").empty(); }));
    Result r = up.PauseTask(id);
    ASSERT_TRUE(r.IsOK()) << r.m_strMessage;
    // The task counts as ended as soon as PauseTask returns; the worker may leave a little later,
    // which is why the next line waits for it.
    EXPECT_TRUE(up.IsTaskEnded(id));
    ASSERT_TRUE(WaitUntil([&] { return !up.IsTaskRunning(id); }));
    EXPECT_TRUE(rec.Failures(id).empty());
    EXPECT_EQ(Task(id)["history"].back(), json::array({"", "paused", ""}));
    // The interrupted block gives no result for its file, so the file is still waiting when the
    // task is resumed.
    EXPECT_TRUE(peer().Requests(".*/UpdateUploadFileMetasState").empty());

    rec.Clear();
    ASSERT_TRUE(up.ResumeTask(id).IsOK());
    ASSERT_TRUE(Finish(id).result.IsOK());
    ExpectStored(Child(kRoot, "local")["id"], "f.bin", path);
}

// A file task paused while its third block is on its way, then continued: the progress it shows
// never falls below what it had reached while the blocks the server holds are checked again. Once
// finished, the task is neither paused nor cancelled nor continued, and it is committed once.
TEST_F(UploadTest, AContinuedTaskKeepsItsProgressAndAFinishedOneIsNotRunAgain) {
    const std::string path = local + "/f.bin";
    const std::string bytes = Bytes(25 * MiB, 13);
    WriteFile(path, bytes);
    // The first two blocks are each answered a moment late, so that the progress of their bytes is
    // told; the third waits at a gate.
    for (size_t at : {size_t(0), size_t(10 * MiB)}) {
        peer().Fail("/oss/" + pbase::GetStringMd5(bytes.substr(at, 10 * MiB)), "delay",
                    {{"delay_ms", 1200}, {"method", "PUT"}, {"times", 1}});
    }
    const std::string third = pbase::GetStringMd5(bytes.substr(20 * MiB));
    peer().Fail("/oss/" + third, "delay", {{"gate", "third"}, {"method", "PUT"}, {"times", 1}});
    // Progress is compared over sending and checking together, because a resumed task first checks
    // the held blocks and could show a lower number there.
    const auto isData = [](const Call& c) {
        return c.info.strStatus == psdk::UPLOAD_STAGE_DATA || c.info.strStatus == psdk::UPLOAD_STATUS_CHECK;
    };
    // Declared ahead of the lambda, which holds it by reference and so sees the id that Start
    // assigns further down.
    std::string id;
    const auto reachedOf = [&] {
        int32_t n = 0;
        for (const Call& c : rec.Of(id))
            if (isData(c)) n = std::max(n, c.info.nPercent);
        return n;
    };
    id = Start(path, 1, static_cast<int64_t>(bytes.size()));
    // Waiting for a figure of at least 40 gives the later comparison something to hold on to; with
    // nothing reached, any progress after the resume would pass.
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/oss/" + third, "PUT").empty() && reachedOf() >= 40; }));
    ASSERT_TRUE(up.PauseTask(id).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return !up.IsTaskRunning(id); }));
    // The gate is opened after the worker has left, so it is the pause and not the server's answer
    // that ends the third block. The hold applied to one request, and the resumed run's PUT is not
    // kept waiting.
    peer().Control("POST", "gate", {{"name", "third"}});
    // Read once the worker is gone, when no further callback can raise it, and before the recorder
    // is cleared below.
    const int32_t reached = reachedOf();

    rec.Clear();
    ASSERT_TRUE(up.ResumeTask(id).IsOK());
    ASSERT_TRUE(Finish(id).result.IsOK());
    for (const Call& c : rec.Of(id)) {
        if (isData(c)) EXPECT_GE(c.info.nPercent, reached) << c.info.strStatus;
    }
    ExpectStored(kRoot, "f.bin", path);

    const size_t commits = peer().Requests(".*/CommitTask").size();
    const json history = Task(id)["history"];
    // A braced list is evaluated from left to right, so the pause, the resume and the cancel have
    // all been made, in that order, before the first result is checked.
    for (const Result& r : {up.PauseTask(id), up.ResumeTask(id), up.CancelTask(id, true)}) {
        EXPECT_EQ(r.m_strCode, "TaskFinished") << r.m_strMessage;
    }
    EXPECT_FALSE(up.IsTaskRunning(id));
    EXPECT_EQ(peer().Requests(".*/CommitTask").size(), commits);
    // The refused calls must leave no trace at the server either: the history has to be the same
    // as before them.
    EXPECT_EQ(Task(id)["history"], history);
}

TEST_F(UploadTest, CancelKeepingWhatWasUploadedCommitsWithoutTheCheck) {
    WriteFile(local + "/a.bin", Bytes(12 * MiB, 11));
    peer().Fail("/oss/.*", "delay", {{"delay_ms", 3000}, {"method", "PUT"}, {"times", 1}});
    std::string id = Start(local);
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/oss/.*", "PUT").empty(); }));
    // Set while the worker is held in its PUT, so the commit that meets this refusal is the one
    // made by CancelTask.
    peer().Fail(".*/CommitTask", "json", {{"status", 409}, {"code", "Refused"}, {"times", 1}});
    Result r = up.CancelTask(id, true);
    EXPECT_EQ(r.m_strCode, "Refused");  // the commit's result, not the stage state's
    ASSERT_TRUE(WaitUntil([&] { return !up.IsTaskRunning(id); }));
    // The check for completeness is switched off because a cancelled task is known to lack files;
    // a normal commit sends "true".
    EXPECT_EQ(HeaderValues(peer().Requests(".*/CommitTask"), "X-PFS-CheckCompleteness"),
              std::vector<std::string>{"false"});
    // The task is recorded as cancelled even though its commit was refused.
    EXPECT_EQ(Task(id)["history"].back(), json::array({"", "cancelled", ""}));
    EXPECT_TRUE(rec.Failures(id).empty());

    // Without the flag nothing is committed.
    WriteFile(local + "/a.bin", Bytes(12 * MiB, 12));
    // The first delay was used up by the first task. The file also has new bytes by now, so its
    // blocks are unknown to the server and a PUT is sure to come.
    peer().Fail("/oss/.*", "delay", {{"delay_ms", 3000}, {"method", "PUT"}, {"times", 1}});
    // Clears the first task's PUT and commit; the wait below would otherwise end at once, and the
    // last check would find the old commit.
    peer().ClearRequests();
    std::string id2 = Start(local, 0, 0, "replace");
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests("/oss/.*", "PUT").empty(); }));
    EXPECT_TRUE(up.CancelTask(id2, false).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return !up.IsTaskRunning(id2); }));
    EXPECT_TRUE(peer().Requests(".*/CommitTask").empty());
}

TEST_F(UploadTest, CommitPollOfAFolder) {
    WriteFile(local + "/a.txt", "a");
    // The script holds the server's answers to the state requests in order, and polls is how many
    // of them the client may use. In the first case 30 and 70 keep it asking and 100 ends it,
    // though the state still says running: three requests.
    struct Case {
        const char* name;
        json script;
        const char* code;
        size_t polls;
    } cases[] = {
        {"progress",
         json::array({{{"runState", "running"}, {"progress", 30}},
                      {{"runState", "running"}, {"progress", 70}},
                      {{"runState", "running"}, {"progress", 100}}}),
         "OK", 3},
        {"paused as sent", json::array({{{"runState", "paused"}, {"progress", 10}}}), "OK", 1},
        {"server error", json::array({{{"runState", "error"}, {"progress", 10}, {"errorMessage", "disk full"}}}),
         "CommitTaskFailed", 1},
        {"unreadable", json::array({{{"data", {{"runState", 5}}}}}), "InvalidJson", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().Reset();
        Login();
        rec.Clear();
        // The task is created without a worker so that its script is in place before the commit
        // can begin.
        std::string id = CreateOnServer(local);
        peer().Control("POST", "uploadtask", {{"id", std::stoi(id)}, {"commit_script", c.script}});
        ASSERT_TRUE(up.ResumeTask(id).IsOK());
        Call last = Finish(id);
        EXPECT_EQ(last.result.m_strCode, c.code) << last.result.m_strMessage;
        EXPECT_EQ(peer().Requests(".*/UploadTaskState").size(), c.polls);
        if (std::string(c.code) == "CommitTaskFailed") {
            EXPECT_EQ(last.result.m_strMessage, "disk full");
            // The server's own error text is passed to the callback and also written back into the
            // task's history.
            EXPECT_EQ(Task(id)["history"].back(), json::array({"commitToStore", "error", "disk full"}));
        }
        if (std::string(c.code) != "OK") {
            // A failed commit leaves the task open, in contrast to a paused or finished one.
            EXPECT_FALSE(up.IsTaskEnded(id));
        }
    }
}

TEST_F(UploadTest, PauseEndsTheCommitPoll) {
    WriteFile(local + "/a.txt", "a");
    up.SetPollPeriodMs(20);
    json script = json::array();
    // At 20 ms a look, 10000 answers last about 200 seconds, so the poll cannot run out of script
    // by itself and the pause must be what ends it.
    for (int i = 0; i < 10000; ++i) script.push_back({{"runState", "running"}, {"progress", 10}});
    std::string id = CreateOnServer(local);
    peer().Control("POST", "uploadtask", {{"id", std::stoi(id)}, {"commit_script", script}});
    ASSERT_TRUE(up.ResumeTask(id).IsOK());
    // Waits for the first state request, which shows that the worker is in the poll and not in an
    // earlier stage.
    ASSERT_TRUE(WaitUntil([&] { return !peer().Requests(".*/UploadTaskState").empty(); }));
    ASSERT_TRUE(up.PauseTask(id).IsOK());
    ASSERT_TRUE(WaitUntil([&] { return !up.IsTaskRunning(id); }));
    EXPECT_TRUE(rec.Failures(id).empty());
    // Leaving the poll early must not be told as a finished commit.
    for (const auto& c : rec.Of(id)) EXPECT_FALSE(c.info.strStatus == "commitToStore" && c.info.nPercent == 100);
}

TEST_F(UploadTest, ErrorReportsAndTaskQueries) {
    // Control characters of local names never reach a header; "NoConnectServer" stays local.
    WriteFile(local + "/a.txt", "a");
    std::string id = Start(local);
    ASSERT_TRUE(Finish(id).result.IsOK());
    up.ReportError(id, "uploadFileData", Result("ReadFileErr", "bad\nname\r\x01.txt"));
    // The newline, the carriage return and the byte 0x01 are dropped and not replaced, which joins
    // "bad" and "name". A line break in a header value would break the request apart.
    EXPECT_EQ(Task(id)["history"].back(), json::array({"uploadFileData", "error", "badname.txt"}));
    size_t n = Task(id)["history"].size();
    up.ReportError(id, "uploadFileData", Result("NoConnectServer"));
    // This code says that the server cannot be reached, so the history gets no entry for it, while
    // the callback is still made.
    EXPECT_EQ(Task(id)["history"].size(), n);
    EXPECT_EQ(rec.Failures(id).size(), 2u);  // both reached the callback

    int32_t kind = -1;
    EXPECT_TRUE(up.GetTaskKind(id, kind));
    EXPECT_EQ(kind, 2);
    EXPECT_FALSE(up.GetTaskKind("999", kind));
    // An id the uploader does not know counts as ended, so a caller waiting for the end is not
    // left waiting.
    EXPECT_TRUE(up.IsTaskEnded("999"));

    // A reply without a task id is a failure, not an exception.
    peer().Fail(".*/UploadTask", "json", {{"status", 200}, {"code", "OK"}, {"data", {{"x", 1}}}, {"method", "POST"}});
    Result r = up.AddTask("1", kRoot, local, 0, 0, "none", 2);
    EXPECT_EQ(r.m_strCode, "InvalidJson");
    // So is a task record of the wrong shape: reported at "wait".
    peer().ClearFailures();
    peer().Fail(".*/UploadTask", "json",
                {{"status", 200}, {"code", "OK"}, {"data", {{"id", "x"}}}, {"method", "GET"}, {"times", 1}});
    // The folder was already stored under this name by the first task, so this one is added with
    // "replace".
    std::string id2 = Start(local, 0, 0, "replace");
    Call last = Finish(id2);
    EXPECT_EQ(last.result.m_strCode, "InvalidJson");
    EXPECT_EQ(Task(id2)["history"].back()[0], "wait");
}

// The name holds a space and a percent sign. The percent sign itself has to be encoded, as "%c."
// would not decode to anything; the server's record must give back the path unchanged.
TEST_F(UploadTest, LocalPathHeaderIsPercentEncoded) {
    std::string path = local + "/a b%c.txt";
    WriteFile(path, "x");
    std::string id = Start(path, 1, 1);
    ASSERT_TRUE(Finish(id).result.IsOK());
    std::string header = PeerServer::HeaderOf(peer().Requests(".*/UploadTask", "POST")[0], "X-PFS-LocalPath");
    EXPECT_NE(header.find("a%20b%25c.txt"), std::string::npos) << header;
    EXPECT_EQ(Task(id)["localPath"], path);
}

// The second case has 115 files, one folder and 4 files in it: 120 records, sent as 50, 50 and 20.
// An empty folder has no records below it and sends no batch at all.
TEST_F(UploadTest, RecordsGoUpInBatchesOfFifty) {
    struct Case {
        const char* name;
        int files;     // empty files at the top
        int subFiles;  // empty files in one folder; -1 for no folder
        std::vector<size_t> batches;
    } cases[] = {
        {"empty folder", 0, -1, {}},
        {"120 nodes", 115, 4, {50, 50, 20}},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().ClearRequests();
        rec.Clear();
        // The server is not reset between the cases, so each takes a folder name of its own.
        const std::string path = dir.PathOf("batch" + std::to_string(++k));
        fs::create_directories(path);
        for (int i = 0; i < c.files; ++i) WriteFile(path + "/f" + std::to_string(i), "");
        // With -1 the loop does not run and the folder "sub" is never made, which is how this
        // value differs from 0 in the checks below.
        for (int i = 0; i < c.subFiles; ++i) WriteFile(path + "/sub/g" + std::to_string(i), "");
        std::string id = Start(path);
        ASSERT_TRUE(Finish(id).result.IsOK());
        std::vector<size_t> sizes;
        for (const auto& req : peer().Requests(".*/UploadFileMetas"))
            sizes.push_back(json::parse(req["body"].get<std::string>()).size());
        EXPECT_EQ(sizes, c.batches);
        json stats = peer().Requests(".*/UploadTaskStatistics").at(0);
        EXPECT_EQ(PeerServer::HeaderOf(stats, "X-PFS-subFileTotal"), std::to_string(c.files + std::max(c.subFiles, 0)));
        EXPECT_EQ(PeerServer::HeaderOf(stats, "X-PFS-subDirTotal"), c.subFiles >= 0 ? "1" : "0");
        EXPECT_EQ(PeerServer::HeaderOf(stats, "X-PFS-size"), "0");
        // Even without any record the folder itself must be in the store after the commit.
        EXPECT_FALSE(Child(kRoot, "batch" + std::to_string(k)).is_null());
    }
}

// The paths are worked on as text and need not exist. A path equal to its base gives an empty
// string, where std::filesystem would give a dot.
TEST(UploadRelativePath, LexicalPathBelowABase) {
    struct Case {
        const char* path;
        const char* base;
        const char* rel;
    } cases[] = {
        {"/a/b/c.txt", "/a", "b/c.txt"},
        {"/a/b", "/a", "b"},
        {"/a/x", "/a/b", "../x"},
        {"/a", "/a", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CFileUpload2::GetRelativePath(c.path, c.base), c.rel) << c.path;
}

}  // namespace
}  // namespace uploadtest

// Task and file records of the server: a number sent as a boolean or a text is refused, not read
// as 0 or 1.
TEST(TaskRecordNumbers, NumbersMustBeJsonNumbers) {
    // A complete and valid record; the cases below copy it and spoil one key at a time.
    const nlohmann::json task = {{"id", 7},
                                 {"storeId", 1},
                                 {"parentId", "p"},
                                 {"fileId", "f"},
                                 {"localPath", "/x"},
                                 {"conflict", "rename"},
                                 {"runStage", "init"},
                                 {"subFileTotal", 2},
                                 {"subDirTotal", 1},
                                 {"handledSubDirTotal", 0},
                                 {"handledSubFileTotal", 0},
                                 {"size", 10},
                                 {"handledSize", 0},
                                 {"type", 0}};
    const nlohmann::json file = {{"fileId", "f"}, {"type", 1},      {"relativelyPath", "a/b"},
                                 {"size", 5},     {"cluster", "C"}, {"offset", 0}};
    // The valid records are read first. If they failed to parse, the exceptions expected below
    // could come from something other than the spoiled key.
    psdk::UploadTaskInfo okTask;
    okTask.FromJson(task);
    EXPECT_EQ(okTask.nType, 0);
    EXPECT_EQ(okTask.llSize, 10);
    psdk::DownloadFileInfo okFile;
    okFile.FromJson(file);
    EXPECT_EQ(okFile.llSize, 5);
    for (const char* key : {"size", "type", "subFileTotal", "handledSize"}) {
        // The JSON library's plain conversion to an int takes true as 1, so the record reader has
        // to check the type itself for a boolean to be refused.
        for (const nlohmann::json& bad : {nlohmann::json(true), nlohmann::json("3")}) {
            nlohmann::json j = task;
            j[key] = bad;
            psdk::UploadTaskInfo info;
            EXPECT_THROW(info.FromJson(j), nlohmann::json::type_error) << key << " " << bad.dump();
        }
    }
    for (const char* key : {"size", "type", "offset"}) {
        nlohmann::json j = file;
        // Here false is the telling value: read as a number it would give 0, which looks like a
        // valid offset or an empty file.
        j[key] = false;
        psdk::DownloadFileInfo info;
        EXPECT_THROW(info.FromJson(j), nlohmann::json::type_error) << key;
    }
}
