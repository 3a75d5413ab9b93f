// put and get end to end: the program as a child, blocks on the test server's object service or in
// a bucket of s3rver.
#include <sstream>

#include "PShellFixture.h"
#include "base/Common/Base64.h"
#include "pshell/PShell.h"
#include "transfer/ChildServer.h"

namespace pshelltest {
namespace {

constexpr size_t MiB = 1024 * 1024;

// A folder with a file of two blocks, a small one, an empty one and an empty folder.
void MakeTree(const std::string& root) {
    WriteFile(root + "/a.txt", "alpha");
    WriteFile(root + "/sub/b.bin", Bytes(11 * MiB, 3));
    WriteFile(root + "/sub/deeper/c.txt", Bytes(777, 4));
    WriteFile(root + "/empty.txt", "");
    fs::create_directories(root + "/hollow");
}

void ExpectSameTree(const std::string& a, const std::string& b) {
    size_t n = 0;
    for (fs::recursive_directory_iterator it(a), end; it != end; ++it, ++n) {
        const std::string rel = fs::relative(it->path(), a).string();
        const fs::path other = fs::path(b) / rel;
        ASSERT_TRUE(fs::exists(other)) << rel;
        EXPECT_EQ(fs::is_directory(it->path()), fs::is_directory(other)) << rel;
        if (fs::is_regular_file(it->path())) {
            EXPECT_TRUE(ReadFile(it->path().string()) == ReadFile(other.string())) << rel;
        }
    }
    size_t m = 0;
    for (fs::recursive_directory_iterator it(b), end; it != end; ++it) ++m;
    EXPECT_EQ(n, m) << "entries of " << a << " and " << b;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class TransferTest : public PShellTest {
protected:
    void SetUp() override {
        PShellTest::SetUp();
        // Block bodies stay out of the recorded requests.
        peer().SetConfig({{"max_recorded_body", 65536}});
    }
};

TEST_F(TransferTest, AFolderGoesUpAndComesBackOverHttp) {
    Configure();
    const std::string src = home().PathOf("proj");
    MakeTree(src);

    RunResult r = Run({"put", src, "/我的空间/alice private"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("上传 proj\n", 0), 0u) << r.out;
    EXPECT_TRUE(EndsWith(r.out, "\n上传成功！\n")) << r.out;
    EXPECT_NE(r.out.find("] 提交 100% "), std::string::npos) << r.out;
    json proj = Child("1", kRoot, "proj");
    ASSERT_FALSE(proj.is_null());
    EXPECT_EQ(Child("1", proj["id"], "a.txt")["size"], 5);
    EXPECT_EQ(Child("1", Child("1", proj["id"], "sub")["id"], "b.bin")["size"], 11 * MiB);
    EXPECT_FALSE(Child("1", proj["id"], "hollow").is_null());
    EXPECT_FALSE(peer().Requests("/oss/.*", "PUT").empty());

    // Without -f an existing name stops the command before any task; with it the task replaces.
    const size_t tasks = peer().Requests(".*/UploadTask", "POST").size();
    r = Run({"put", src, "/我的空间/alice private"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "上传失败！ \"proj\" 在目标路径 \"/我的空间/alice private\" 中已存在，请使用 -f 选项强制覆盖上传。\n");
    EXPECT_EQ(peer().Requests(".*/UploadTask", "POST").size(), tasks);
    r = Run({"put", "-f", src, "/我的空间/alice private"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(peertest::PeerServer::HeaderOf(peer().Requests(".*/UploadTask", "POST").back(), "X-PFS-Conflict"),
              "replace");

    const std::string back = home().PathOf("back");
    fs::create_directories(back);
    r = Run({"get", "/我的空间/alice private/proj", back});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("下载 proj\n", 0), 0u) << r.out;
    EXPECT_TRUE(EndsWith(r.out, "\n下载成功！\n")) << r.out;
    ExpectSameTree(src, back + "/proj");

    r = Run({"get", "/我的空间/alice private/proj", back});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "下载失败！ \"proj\" 在目标路径 \"" + back + "\" 中已存在，请使用 -f 选项强制覆盖下载。\n");
    WriteFile(back + "/proj/a.txt", "changed locally");
    r = Run({"get", "-f", "/我的空间/alice private/proj", back});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(back + "/proj/a.txt"), "alpha");
}

// get takes the server's name by the drive's rule: one with a backslash, or longer than a local
// name may be, is refused before any task; one only Windows refuses is fetched as it is.
TEST_F(TransferTest, GetKeepsToTheNameRuleOfTheDrive) {
    Configure();
    const std::string back = home().PathOf("back");
    fs::create_directories(back);
    for (const std::string& name : {std::string("back\\slash"), std::string(256, 'n')}) {
        MakeNode("1", kRoot, name, 1);
        RunResult r = Run({"get", "/我的空间/alice private/" + name, back});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_EQ(r.out, name + " 不是有效的文件名！\n");
    }
    EXPECT_TRUE(fs::is_empty(back));
    EXPECT_TRUE(peer().Requests(".*/DownloadTask", "POST").empty());

    MakeNode("1", kRoot, "a:b", 1);
    RunResult r = Run({"get", "/我的空间/alice private/a:b", back});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(back + "/a:b"));
}

// A name as long as a local name may be comes down, alone and in a folder (its temporary name is
// shorter); a name in a folder that is no one name (it holds "/") is reported and skipped, and the
// rest of the folder comes down. No temporary file is left.
TEST_F(TransferTest, GetTakesLongNamesAndSkipsANameHoldingASlash) {
    Configure();
    const std::string back = home().PathOf("back");
    fs::create_directories(back);
    const std::string longName(255, 'n');
    json proj = MakeDir("1", kRoot, "proj");
    auto file = [](const std::string& parent, const std::string& name, const std::string& content) {
        peer().Control(
            "POST", "dlfile",
            {{"storeId", 1}, {"parentId", parent}, {"name", name}, {"content_b64", pbase::Base64Encode(content)}});
    };
    file(kRoot, longName, "long alone");
    file(proj["id"], longName, "long in a folder");
    file(proj["id"], "a/b", "slashed");
    file(proj["id"], "good.txt", "good");

    RunResult r = Run({"get", "/我的空间/alice private/" + longName, back});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(back + "/" + longName), "long alone");
    r = Run({"get", "/我的空间/alice private/proj", back});
    EXPECT_NE(r.out.find("proj/a/b"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(back + "/proj/" + longName), "long in a folder");
    EXPECT_EQ(ReadFile(back + "/proj/good.txt"), "good");
    EXPECT_FALSE(fs::exists(back + "/proj/a"));
    for (fs::recursive_directory_iterator it(back), end; it != end; ++it)
        EXPECT_FALSE(EndsWith(it->path().string(), ".velto.tmp")) << it->path();
}

TEST_F(TransferTest, APathOfTheSameExtensionNamesTheTargetFile) {
    Configure();
    json docs = MakeDir("1", kRoot, "docs");
    json folderDoc = MakeDir("1", docs["id"], "c.doc");
    const std::string local = home().PathOf("b.txt");
    WriteFile(local, "bee");

    // b.txt to .../c.txt: up into docs, then renamed.
    RunResult r = Run({"put", local, "/我的空间/alice private/docs/c.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(Child("1", docs["id"], "c.txt").is_null());
    EXPECT_TRUE(Child("1", docs["id"], "b.txt").is_null());
    // b.txt to .../c.doc: another extension, so c.doc is the target folder.
    r = Run({"put", local, "/我的空间/alice private/docs/c.doc"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(Child("1", folderDoc["id"], "b.txt").is_null());

    // The target's name is the one checked and replaced, never the local name's file beside it:
    // d.txt to .../e.txt where docs holds an e.txt and an unrelated d.txt.
    WriteFile(home().PathOf("d.txt"), "dee");
    json e = peer().Control("POST", "node",
                            {{"storeId", 1}, {"parentId", docs["id"]}, {"name", "e.txt"}, {"type", 1}, {"size", 9}});
    json d = peer().Control("POST", "node",
                            {{"storeId", 1}, {"parentId", docs["id"]}, {"name", "d.txt"}, {"type", 1}, {"size", 7}});
    const size_t tasks = peer().Requests(".*/UploadTask", "POST").size();
    r = Run({"put", home().PathOf("d.txt"), "/我的空间/alice private/docs/e.txt"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(
        r.out,
        "上传失败！ \"e.txt\" 在目标路径 \"/我的空间/alice private/docs\" 中已存在，请使用 -f 选项强制覆盖上传。\n");
    EXPECT_EQ(peer().Requests(".*/UploadTask", "POST").size(), tasks);
    // With -f (the help's third example) e.txt gets the content as its new version.
    r = Run({"put", "-f", home().PathOf("d.txt"), "/我的空间/alice private/docs/e.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(EndsWith(r.out, "\n上传成功！\n")) << r.out;
    EXPECT_EQ(Child("1", docs["id"], "e.txt")["id"], e["id"]);
    EXPECT_EQ(Child("1", docs["id"], "e.txt")["size"], 3);
    EXPECT_EQ(Child("1", docs["id"], "d.txt")["id"], d["id"]);
    EXPECT_EQ(Child("1", docs["id"], "d.txt")["size"], 7);
    // A free new name is not refused because the local name exists there.
    r = Run({"put", home().PathOf("d.txt"), "/我的空间/alice private/docs/f.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(Child("1", docs["id"], "f.txt")["size"], 3);
    EXPECT_EQ(Child("1", docs["id"], "d.txt")["size"], 7);

    // c.txt down to x/b.txt: into x, renamed there.
    const std::string x = home().PathOf("x");
    fs::create_directories(x);
    r = Run({"get", "/我的空间/alice private/docs/c.txt", x + "/b.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(x + "/b.txt"), "bee");
    EXPECT_FALSE(fs::exists(x + "/c.txt"));
    // Without -f the file under the new name is not replaced either.
    r = Run({"get", "/我的空间/alice private/docs/c.txt", x + "/b.txt"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "下载失败！ \"b.txt\" 在目标路径 \"" + x + "\" 中已存在，请使用 -f 选项强制覆盖下载。\n");
    r = Run({"get", "/我的空间/alice private/docs/c.txt", home().PathOf("nowhere/b.txt")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, home().PathOf("nowhere") + " 路径不存在！\n");
}

TEST_F(TransferTest, AFailedTransferEndsWithOne) {
    Configure();
    const std::string src = home().PathOf("proj");
    MakeTree(src);

    // The task cannot be created.
    peer().Fail(".*/UploadTask", "json",
                {{"status", 503}, {"code", "ServiceBusy"}, {"message", "busy now"}, {"method", "POST"}, {"times", 1}});
    RunResult r = Run({"put", src, "/我的空间/alice private"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "上传 proj\nbusy now\n");

    // The task fails on its way.
    peer().Fail(".*/UploadFileMetas", "json", {{"status", 500}, {"code", "InternalError"}, {"message", "disk full"}});
    r = Run({"put", src, "/我的空间/alice private"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("\nproj上传错误！disk full\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("上传成功！"), std::string::npos);
    peer().ClearFailures();

    ASSERT_EQ(Run({"put", "-f", src, "/我的空间/alice private"}).code, 0);
    peer().Fail(".*/LoadFileMetas", "json", {{"status", 500}, {"code", "InternalError"}, {"message", "no list"}});
    fs::create_directories(home().PathOf("back"));
    r = Run({"get", "/我的空间/alice private/proj", home().PathOf("back")});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("\nproj下载错误！no list\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("下载成功！"), std::string::npos);
}

// The engine forgets a task only after its last report has returned: a command that waited for
// that inside the report would never end. Here the wait may last an hour.
TEST_F(TransferTest, TheCommandWaitsForTheTaskOnItsOwnThread) {
    std::ostringstream out;
    SCPShell shell;
    shell.SetOutput(&out);
    shell.SetTaskEndWait(3600 * 1000, 1);
    shell.Init();
    ASSERT_TRUE(shell.SetUser(peer().Url(), "alice", "secret"));
    ASSERT_TRUE(shell.Login());
    WriteFile(home().PathOf("f.txt"), "eff");
    WriteFile(home().PathOf("d/g.txt"), "gee");

    ASSERT_TRUE(shell.Put(home().PathOf("f.txt"), "/我的空间/alice private", false)) << out.str();
    const std::string upId = std::to_string(peer().Control("GET", "uploadtasks").begin().value()["id"].get<int>());
    EXPECT_TRUE(SCFileUpload2::instance()->IsTaskEnded(upId));
    EXPECT_FALSE(SCFileUpload2::instance()->IsTaskRunning(upId));
    ASSERT_TRUE(shell.Get("/我的空间/alice private/f.txt", home().PathOf("d"), false)) << out.str();
    EXPECT_EQ(ReadFile(home().PathOf("d/f.txt")), "eff");
    StopTransferEngines();
    SCFileUpload2::release();
    SCFileDownload2::release();
}

class S3TransferTest : public TransferTest {
protected:
    static void SetUpTestSuite() {
        TransferTest::SetUpTestSuite();
        s_dir = new TempDir("velto-pshell-s3");
        s_s3 =
            new transfertest::ChildServer(transfertest::ChildServer::S3rver(s_dir->path().string(), {"velto-blocks"}));
    }
    static void TearDownTestSuite() {
        delete s_s3;
        delete s_dir;
        s_s3 = nullptr;
        s_dir = nullptr;
        TransferTest::TearDownTestSuite();
    }
    static inline TempDir* s_dir = nullptr;
    static inline transfertest::ChildServer* s_s3 = nullptr;
};

TEST_F(S3TransferTest, AFolderGoesUpAndComesBackThroughTheBucket) {
    peer().SetUser({{"account", "bob"},
                    {"oss_url", s_s3->Url()},
                    {"oss",
                     {{"type", "minio"},
                      {"bucket", "velto-blocks"},
                      {"accessKey", "S3RVER"},
                      {"secretKey", "S3RVER"},
                      {"sessionToken", ""}}}});
    Configure("bob", "bob-pass");
    const std::string src = home().PathOf("proj");
    MakeTree(src);

    RunResult r = Run({"put", src, "/我的空间/bob private"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string back = home().PathOf("back");
    fs::create_directories(back);
    r = Run({"get", "/我的空间/bob private/proj", back});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ExpectSameTree(src, back + "/proj");
    // Every block went through the bucket, none through the server's object service.
    EXPECT_TRUE(peer().Requests("/oss/.*").empty());
    // The second run read the cached login, bucket credentials included.
    EXPECT_EQ(peer().Requests("/user/clientLogin").size(), 1u);
}

}  // namespace
}  // namespace pshelltest
