// The S3 block client against a real S3 server (s3rver) and against the test server's bucket,
// which checks every signature.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include "base/Common/Base64.h"
#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "psdk/sdk/Login.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/pfile.h"
#include "transfer/ChildServer.h"

namespace s3test {
namespace {

using peertest::PeerServer;
using peertest::PeerTest;
using psdk::CS3Client;
using psdk::OssInfo;
using psdk::Result;
using json = nlohmann::json;

// The s3rver process is started with this bucket, and S3rverOss points the client at the same one.
const char* kBucket = "velto-blocks";

// A linear congruential generator: the same size and seed give the same bytes on every run, and so
// the same MD5 key. The top byte is taken because the low bits of such a generator repeat after
// short periods. The unsigned overflow is intended and well defined.
std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

using testwait::WaitFor;

// Keeps each progress call as {download total, download done, upload total, upload done}. The
// function returned by Func captures this object, so the log must outlive the transfer that uses
// it.
struct ProgressLog {
    std::vector<std::vector<double>> calls;
    psdk::ProgressFunc Func() {
        return [this](void* p, double dt, double dn, double ut, double un) {
            EXPECT_EQ(p, nullptr);
            calls.push_back({dt, dn, ut, un});
            return 0;
        };
    }
};

class S3rverTest : public ::testing::Test {
protected:
    // One server process serves the whole suite, so an object that one test leaves in the bucket
    // is still there for the next.
    static void SetUpTestSuite() {
        s_dir = new TempDir("velto-s3rver");
        s_server = new transfertest::ChildServer(transfertest::ChildServer::S3rver(s_dir->path().string(), {kBucket}));
    }
    static void TearDownTestSuite() {
        // The server goes first because its storage lies in the directory deleted after it.
        delete s_server;
        delete s_dir;
        s_server = nullptr;
        s_dir = nullptr;
    }
    // The type decides how the bucket is addressed: the default keeps it in the path.
    static OssInfo S3rverOss(const std::string& type = "minio") {
        OssInfo oss;
        oss.strBucket = kBucket;
        oss.strAccessKey = "S3RVER";
        oss.strSecretKey = "S3RVER";
        oss.strType = type;
        return oss;
    }
    static std::string Url() { return s_server->Url(); }

    static inline TempDir* s_dir = nullptr;
    static inline transfertest::ChildServer* s_server = nullptr;
};

TEST_F(S3rverTest, PutGetRangeExistDeleteOnPathStyle) {
    CS3Client s3;
    s3.Init(Url(), S3rverOss());
    ASSERT_TRUE(s3.IsEnabled());
    EXPECT_FALSE(s3.IsVirtualHost());

    const std::string data = Bytes(3 * 1024 * 1024 + 17, 1);
    const std::string key = pbase::GetStringMd5(data);
    // Starts with a code that no call here is expected to give, so a later "OK" must have been set
    // by the call under test.
    Result r("None");

    s3.IsObjectExist(r, key);
    EXPECT_EQ(r.m_strCode, "BlockNotExist");
    // Filled beforehand to show that a failed read leaves the caller's buffer alone.
    std::string out = "untouched";
    s3.GetObject(r, key, out, psdk::NoProgress);
    EXPECT_EQ(r.m_strCode, "Unknown");
    EXPECT_EQ(r.m_strMessage.rfind("NoSuchKey : ", 0), 0u) << r.m_strMessage;
    EXPECT_EQ(out, "untouched");

    ProgressLog put;
    s3.PutObject(r, key, data.data(), data.size(), put.Func());
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    ASSERT_FALSE(put.calls.empty());
    // The last call of an upload reports the full size as done and leaves the download pair at
    // zero; a download below ends the other way round.
    EXPECT_EQ(put.calls.back(), (std::vector<double>{0, 0, double(data.size()), double(data.size())}));
    for (size_t i = 1; i < put.calls.size(); ++i) EXPECT_GE(put.calls[i][3], put.calls[i - 1][3]);  // cumulative

    s3.IsObjectExist(r, key);
    EXPECT_EQ(r.m_strCode, "OK");

    ProgressLog get;
    s3.GetObject(r, key, out, get.Func());
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    EXPECT_TRUE(out == data);
    EXPECT_EQ(get.calls.back(), (std::vector<double>{double(data.size()), double(data.size()), 0, 0}));

    // The upper bound is exclusive: 5000 to 5300 gives the 300 bytes from offset 5000. begin and
    // len describe the slice of the original data that must come back.
    struct Case {
        uint64_t from, to;
        size_t begin, len;
    } cases[] = {
        {0, 1, 0, 1},
        {5000, 5300, 5000, 300},
        {10, data.size(), 10, data.size() - 10},
        {777, 0, 0, data.size()},  // to 0: the whole object whatever from is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
        std::string part;
        s3.GetObjectRange(r, key, c.from, c.to, part, psdk::NoProgress);
        ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
        EXPECT_TRUE(part == data.substr(c.begin, c.len)) << part.size();
    }

    // Deleting a key that does not exist is no error, so one missing name does not spoil the
    // result for the others.
    s3.DeleteObjects(r, {key, "NOSUCHKEY"});
    EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    s3.IsObjectExist(r, key);
    EXPECT_EQ(r.m_strCode, "BlockNotExist");
}

TEST_F(S3rverTest, AddressingFollowsTheLoginType) {
    // "aliyun" alone puts the bucket in the host name (s3rver serves <bucket>.s3.localhost).
    CS3Client vhost;
    vhost.Init("http://s3.localhost:" + std::to_string(s_server->Port()), S3rverOss("aliyun"));
    EXPECT_TRUE(vhost.IsVirtualHost());
    Result r("None");
    vhost.PutObject(r, "vhost-key", "abc", 3, psdk::NoProgress);
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;

    // The type is compared with regard to case, so "Aliyun" stays on path style. Reading back the
    // object written through the host name shows that both forms reach the same bucket.
    CS3Client path;
    path.Init(Url(), S3rverOss("Aliyun"));
    EXPECT_FALSE(path.IsVirtualHost());
    std::string out;
    path.GetObject(r, "vhost-key", out, psdk::NoProgress);
    EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    EXPECT_EQ(out, "abc");
}

TEST(S3ClientConfig, SchemeOfTheObjectServiceUrl) {
    struct Case {
        const char* url;
        bool https;
    } cases[] = {
        {"HTTPS://oss.example.test:9000", true}, {"https://oss.example.test", true},
        {"http://oss.example.test", false},      {"not a url", false},
        {"oss.example.test:9000", false},
    };
    // The scheme is recognised in either case, and a text without one counts as plain http.
    // Certificate checking follows the scheme, and the endpoint is kept exactly as given.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CS3Client s3;
        OssInfo oss;
        oss.strBucket = "b";
        s3.Init(c.url, oss);
        auto cfg = s3.GetConfig();
        EXPECT_EQ(cfg->bHttps, c.https);
        EXPECT_EQ(cfg->bVerifySsl, c.https);
        EXPECT_EQ(cfg->strEndpoint, c.url);
        EXPECT_FALSE(s3.IsRefreshRunning());  // no expiration, no refresh
    }
}

// The test server's bucket: a user whose blocks live in an object store of their own.
class S3SignedTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        // Gives bob an object store address of his own, so that logging in as bob switches the
        // process-wide client on.
        peer().SetUser({{"account", "bob"}, {"oss_url", peer().Url() + "/s3"}, {"oss", {{"type", "minio"}}}});
    }
    void TearDown() override {
        // The client is shared by the whole process. Left enabled, it would send the block calls
        // of later tests to this test's bucket.
        psdk::SCS3Client::instance()->Disable();
        PeerTest::TearDown();
    }
    // Reads the credentials straight from the server's state, so a test can set up a client of its
    // own without logging in.
    static OssInfo BobOss() {
        json o = peer().State()["users"]["bob"]["oss"];
        OssInfo oss;
        oss.strBucket = o["bucket"];
        oss.strAccessKey = o["accessKey"];
        oss.strSecretKey = o["secretKey"];
        oss.strSessionToken = o["sessionToken"];
        oss.nExpiration = o["expiration"];
        oss.strType = o["type"];
        return oss;
    }
    // The outcomes of the server's signature checks, one for each signed call that reached the
    // bucket.
    static json Verdicts() { return peer().Control("GET", "s3")["verdicts"]; }
};

TEST_F(S3SignedTest, BlockCallsOfALoggedInUserGoToTheBucketSigned) {
    LoginSdk("bob", "bob-pass");
    ASSERT_TRUE(psdk::SCS3Client::instance()->IsEnabled());
    const std::string data = Bytes(200000, 2);
    const std::string name = pbase::GetStringMd5(data);

    EXPECT_EQ(psdk::CRemoteFile::HeadBlock(name).m_strCode, "BlockNotExist");
    EXPECT_EQ(psdk::CRemoteFile::PutBlock(name, data.data(), data.size(), psdk::NoProgress).m_strCode, "OK");
    EXPECT_EQ(psdk::CRemoteFile::HeadBlock(name).m_strCode, "OK");
    std::string out;
    EXPECT_EQ(psdk::CRemoteFile::GetBlock("", name, out, psdk::NoProgress, data.size()).m_strCode, "OK");
    EXPECT_TRUE(out == data);
    EXPECT_EQ(psdk::CRemoteFile::GetBlockRange("", name, 100, 400, out, psdk::NoProgress, data.size()).m_strCode, "OK");
    // 100 to 400 with an exclusive end is 300 bytes.
    EXPECT_TRUE(out == data.substr(100, 300));
    EXPECT_EQ(psdk::CRemoteFile::DeleteBlocks({name}).m_strCode, "OK");
    EXPECT_EQ(psdk::CRemoteFile::HeadBlock(name).m_strCode, "BlockNotExist");

    json v = Verdicts();
    // Seven block calls were made above: three heads, one put, one full read, one ranged read and
    // one delete. Each took a single request, so a retry or a skipped call would change the count.
    ASSERT_EQ(v.size(), 7u);
    for (const auto& x : v) EXPECT_EQ(x["verdict"], "ok") << x.dump();
    // None of the calls may fall back to the login server's own block address once the bucket is
    // in use.
    EXPECT_TRUE(peer().Requests("/oss/.*").empty());
    // The session token travels signed with every request.
    for (const auto& req : peer().Requests("/s3/.*"))
        EXPECT_EQ(PeerServer::HeaderOf(req, "x-amz-security-token"), "ST-bob");
}

TEST_F(S3SignedTest, VirtualHostAddressingIsSignedToo) {
    // The bucket's host is not the login server's name for itself: the configuration lists it.
    psdk::SetAnnouncedHosts({"localhost"});
    peer().SetUser({{"account", "bob"},
                    {"oss_url", "http://localhost:" + std::to_string(peer().Port()) + "/s3"},
                    {"oss", {{"type", "aliyun"}}}});
    LoginSdk("bob", "bob-pass");
    // The list is process-wide and is needed only while the login reply is examined, so it is
    // emptied at once.
    psdk::SetAnnouncedHosts({});
    ASSERT_TRUE(psdk::SCS3Client::instance()->IsVirtualHost());
    EXPECT_EQ(psdk::CRemoteFile::PutBlock(pbase::GetStringMd5("v"), "v", 1, psdk::NoProgress).m_strCode, "OK");
    json b = peer().Control("GET", "s3")["buckets"];
    EXPECT_EQ(b["velto-blocks"][pbase::GetStringMd5("v")], 1);
    // The bucket name is put in front of the host and the port is kept.
    EXPECT_EQ(PeerServer::HeaderOf(peer().Requests("/s3/.*")[0], "Host"),
              "velto-blocks.localhost:" + std::to_string(peer().Port()));
}

TEST_F(S3SignedTest, WrongSecretIsRefusedAndNoCallPassesAsOK) {
    OssInfo oss = BobOss();
    // Everything else stays valid, so the signature is the only thing the server can object to.
    oss.strSecretKey = "not-the-secret";
    CS3Client s3;
    s3.Init(peer().Url() + "/s3", oss);
    Result r("None");
    s3.PutObject(r, "k", "x", 1, psdk::NoProgress);
    // The result code is the generic one; the server's own code stands at the start of the
    // message.
    EXPECT_EQ(r.m_strCode, "Unknown");
    EXPECT_EQ(r.m_strMessage.rfind("SignatureDoesNotMatch : ", 0), 0u) << r.m_strMessage;
    std::string out;
    s3.GetObject(r, "k", out, psdk::NoProgress);
    EXPECT_EQ(r.m_strCode, "Unknown");
    // A refused existence check is a failure, not "the block is there" nor "it is missing".
    s3.IsObjectExist(r, "k");
    EXPECT_EQ(r.m_strCode, "Unknown");
    s3.DeleteObjects(r, {"k"});
    EXPECT_EQ(r.m_strCode, "Unknown");
    for (const auto& x : Verdicts()) EXPECT_EQ(x["verdict"], "SignatureDoesNotMatch");
    // The refused put must not have stored anything.
    EXPECT_TRUE(peer().Control("GET", "s3")["buckets"]["velto-blocks"].empty());
}

// A service whose ranged read answers other bytes than asked fails the read: nothing passes for it.
TEST_F(S3SignedTest, ARangeReplyThatMissesTheAskedBytesFails) {
    CS3Client s3;
    s3.Init(peer().Url() + "/s3", BobOss());
    Result r("None");
    s3.PutObject(r, "obj", "0123456789", 10, psdk::NoProgress);
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    // From here on the server answers a range with bytes that start later than asked. The put
    // above ran before the switch and is not affected.
    peer().SetConfig({{"s3_range_late", true}});
    std::string out;
    s3.GetObjectRange(r, "obj", 2, 5, out, psdk::NoProgress);
    EXPECT_EQ(r.m_strCode, "Unknown");
    EXPECT_EQ(r.m_strMessage.rfind("InvalidRange : ", 0), 0u) << r.m_strMessage;
    // Wrong bytes must not reach the caller even though the request itself was answered.
    EXPECT_TRUE(out.empty()) << out;
    // The same when the misplaced reply is no longer than what was asked (bytes 7-9 for 6-9).
    s3.GetObjectRange(r, "obj", 6, 10, out, psdk::NoProgress);
    EXPECT_EQ(r.m_strCode, "Unknown");
    EXPECT_EQ(r.m_strMessage.rfind("InvalidRange : ", 0), 0u) << r.m_strMessage;
    EXPECT_TRUE(out.empty()) << out;
}

// The check itself: a signed request replayed as it was passes, any change to it does not.
TEST_F(S3SignedTest, TheVerifierRefusesATamperedRequest) {
    CS3Client s3;
    s3.Init(peer().Url() + "/s3", BobOss());
    Result r("None");
    s3.PutObject(r, "obj", "0123456789", 10, psdk::NoProgress);
    ASSERT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    std::string out;
    // The exclusive end 5 makes this bytes 2, 3 and 4 of the object, which are "234".
    s3.GetObjectRange(r, "obj", 2, 5, out, psdk::NoProgress);
    ASSERT_EQ(out, "234");
    // The put is no GET, so the first recorded GET is the ranged read.
    json get = peer().Requests("/s3/.*", "GET").at(0);
    auto header = [&](const char* n) { return std::string(n) + ": " + PeerServer::HeaderOf(get, n); };
    // The order matters: the drop field of the cases below is an index into this list, with 1 the
    // date, 3 the token and 4 the range.
    std::vector<std::string> signedHeaders = {header("Authorization"), header("x-amz-date"),
                                              header("x-amz-content-sha256"), header("x-amz-security-token"),
                                              header("Range")};
    const std::string url = peer().Url() + "/s3/velto-blocks/obj";

    long status = 0;
    // The unchanged replay has to pass first. Otherwise the refusals below could come from a badly
    // copied request and would prove nothing about the change.
    EXPECT_EQ(PeerServer::Http("GET", url, "", &status, signedHeaders), "234");
    EXPECT_EQ(status, 206);

    // A header is replaced by dropping the signed one and adding another: "other range" leaves out
    // index 4 and sends bytes=0-9 instead. With drop at -1 all the signed headers stay and only
    // the address or an additional header differs.
    struct Case {
        const char* name;
        std::string url;
        int drop;  // index of a header left out, -1 none
        std::string extra;
        const char* code;
    } cases[] = {
        {"other key", url + "x", -1, "", "SignatureDoesNotMatch"},
        {"other range", url, 4, "Range: bytes=0-9", "SignatureDoesNotMatch"},
        {"no token", url, 3, "", "InvalidToken"},
        {"other date", url, 1, "x-amz-date: 20200101T000000Z", "SignatureDoesNotMatch"},
        {"unsigned amz header", url, -1, "x-amz-meta-extra: 1", "AccessDenied"},
        {"query added", url + "?versionId=1", -1, "", "SignatureDoesNotMatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> h;
        for (int i = 0; i < static_cast<int>(signedHeaders.size()); ++i)
            if (i != c.drop) h.push_back(signedHeaders[i]);
        if (!c.extra.empty()) h.push_back(c.extra);
        std::string body = PeerServer::Http("GET", c.url, "", &status, h);
        EXPECT_GE(status, 400);
        // The status alone would not tell the cases apart, so the error code in the reply is
        // checked too.
        EXPECT_NE(body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << body;
    }
}

TEST_F(S3SignedTest, TransientFailuresAreTriedAgain) {
    CS3Client s3;
    // Shortens the pause between attempts so that the test does not sit through the normal one.
    s3.SetRetryDelayMs(1);
    s3.Init(peer().Url() + "/s3", BobOss());
    Result r("None");
    // Two failures followed by a normal answer make three requests, and the caller sees only the
    // success.
    peer().Fail("/s3/.*", "text", {{"status", 503}, {"times", 2}});
    s3.PutObject(r, "k", "x", 1, psdk::NoProgress);
    EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    EXPECT_EQ(peer().Requests("/s3/.*").size(), 3u);

    peer().ClearRequests();
    // Three failures use up every attempt: the call gives up after the third request and reports
    // an error.
    peer().Fail("/s3/.*", "text", {{"status", 503}, {"times", 3}});
    s3.IsObjectExist(r, "k");
    EXPECT_EQ(r.m_strCode, "Unknown");
    EXPECT_EQ(peer().Requests("/s3/.*").size(), 3u);

    // A refusal is final.
    peer().ClearRequests();
    // Only one refusal is set up, so a second attempt would have succeeded. The failed result and
    // the single request show that none was made.
    peer().Fail("/s3/.*", "text", {{"status", 403}, {"times", 1}});
    s3.IsObjectExist(r, "k");
    EXPECT_EQ(r.m_strCode, "Unknown");
    EXPECT_EQ(peer().Requests("/s3/.*").size(), 1u);
}

// A service that sends an object without end fails the call once the body passes what any
// object can be, and the call is not tried again.
TEST_F(S3SignedTest, AnEndlessReplyFailsTheCallInsteadOfFillingTheMemory) {
    CS3Client s3;
    s3.SetRetryDelayMs(1);
    s3.Init(peer().Url() + "/s3", BobOss());
    // The body must be larger than the client's limit for a reply. If that limit is ever raised
    // past 80 MiB, this number has to grow with it.
    peer().Fail("/s3/.*", "flood", {{"status", 200}, {"bytes", 80 * 1024 * 1024}});
    LogCapture log;
    Result r("None");
    std::string out;
    s3.GetObject(r, "k", out, psdk::NoProgress);
    EXPECT_NE(r.m_strCode, "OK");
    // The part received before the refusal is not handed to the caller.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.Has("reply refused: its body is larger than", google::GLOG_ERROR));
    EXPECT_EQ(peer().Requests("/s3/.*").size(), 1u);
}

TEST_F(S3SignedTest, AnInterruptionInsideATransferReachesTheCaller) {
    CS3Client s3;
    s3.Init(peer().Url() + "/s3", BobOss());
    const std::string data = Bytes(4 * 1024 * 1024, 3);
    std::atomic<bool> bInterrupted{false};
    Result r("None");
    boost::thread worker([&] {
        try {
            // The interruption point lies inside the progress callback, so the exception has to
            // travel out through the client and the transfer library. Waiting for ul > 0 makes
            // sure that the upload has really begun.
            s3.PutObject(r, "big", data.data(), data.size(), [](void*, double, double, double, double ul) {
                if (ul > 0) boost::this_thread::interruption_point();
                return 0;
            });
        } catch (const boost::thread_interrupted&) {
            // Caught inside the thread function because boost::thread silently ends a thread on
            // this exception, and the test could not tell that from a normal finish.
            bInterrupted = true;
        }
    });
    // It does not matter how early this comes: Boost keeps the request pending until the thread
    // reaches an interruption point.
    worker.interrupt();
    worker.join();
    EXPECT_TRUE(bInterrupted);
}

class S3RefreshTest : public S3SignedTest {
protected:
    void SetUp() override {
        S3SignedTest::SetUp();
        // The sender carries bob's token for GET /credential/oss; the process-wide client stays off.
        LoginSdk("bob", "bob-pass");
        psdk::SCS3Client::instance()->Disable();
        // Makes the server drop the old key when it hands out a new one, so a client that still
        // signs with the old key is refused.
        peer().Control("POST", "s3", {{"revoke_on_refresh", true}});
    }
};

TEST_F(S3RefreshTest, ExpiredCredentialsAreRefreshedAtOnce) {
    OssInfo oss = BobOss();
    oss.nExpiration = 1700000000;
    CS3Client s3;
    // The clock and the period are set before Init because Init starts the refresh thread that
    // uses them.
    s3.SetClock([] { return int64_t{1700000000} + 5; });  // already expired
    s3.SetRefreshPeriodMs(10);
    s3.Init(peer().Url() + "/s3", oss);
    // The refresh runs on its own thread, so the test polls until the key changes. The whole
    // record is then compared, since key, secret, token and expiration have to change together.
    ASSERT_TRUE(WaitFor([&] { return s3.GetOssInfo().strAccessKey != "AKID-bob"; }));
    OssInfo now = s3.GetOssInfo();
    json st = peer().State()["users"]["bob"]["oss"];
    EXPECT_EQ(now.strAccessKey, st["accessKey"]);
    EXPECT_EQ(now.strSecretKey, st["secretKey"]);
    EXPECT_EQ(now.strSessionToken, st["sessionToken"]);
    EXPECT_EQ(now.nExpiration, st["expiration"].get<int32_t>());
    // The old key is revoked on the server: only the swapped-in client works.
    Result r("None");
    s3.PutObject(r, "after-refresh", "x", 1, psdk::NoProgress);
    EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    // Exit ends only the refresh thread. The client stays enabled and goes on signing with the
    // credentials it has, as the second put shows.
    s3.Exit();
    EXPECT_FALSE(s3.IsRefreshRunning());
    EXPECT_TRUE(s3.IsEnabled());
    s3.PutObject(r, "after-exit", "y", 1, psdk::NoProgress);
    EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
}

TEST_F(S3RefreshTest, RefreshStartsAt1800SecondsLeft) {
    // left is the expiration minus the clock. The limit is inclusive: 1801 seconds left does
    // nothing, 1800 asks for new credentials, and so does a time long past the expiration.
    struct Case {
        int64_t left;
        bool refresh;
    } cases[] = {{1801, false}, {1800, true}, {-100000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        peer().ClearRequests();
        OssInfo oss = BobOss();
        oss.nExpiration = 1700000000;
        // Declared before the client, so it is still alive when the client is destroyed; the
        // refresh thread counts in it through the clock.
        std::atomic<int> nChecks{0};
        CS3Client s3;
        s3.SetClock([&] {
            ++nChecks;
            return int64_t{1700000000} - c.left;
        });
        s3.SetRefreshPeriodMs(1);
        s3.Init(peer().Url() + "/s3", oss);
        // Waiting for several clock readings gives the loop time to act on an earlier one. Without
        // this, an empty request list in the 1801 case could just mean that no check had finished.
        ASSERT_TRUE(WaitFor([&] { return nChecks >= 3; }));
        s3.Exit();
        EXPECT_EQ(!peer().Requests(".*/credential/oss").empty(), c.refresh);
    }
}

TEST_F(S3RefreshTest, AFailedRefreshKeepsTheCredentialsAndLogs) {
    LogCapture log;
    peer().Fail(".*/credential/oss", "json", {{"status", 500}, {"code", "InternalError"}, {"message", "down"}});
    OssInfo oss = BobOss();
    // The same value as the clock below returns, so no time is left and a refresh is due at every
    // check.
    oss.nExpiration = 1000;
    CS3Client s3;
    std::atomic<int> nChecks{0};
    s3.SetClock([&] {
        ++nChecks;
        return int64_t{1000};
    });
    s3.SetRefreshPeriodMs(1);
    s3.Init(peer().Url() + "/s3", oss);
    // The second reading comes after the first attempt has failed, which also shows that a failure
    // does not end the loop.
    ASSERT_TRUE(WaitFor([&] { return nChecks >= 2; }));
    s3.Exit();
    EXPECT_EQ(s3.GetOssInfo().strAccessKey, "AKID-bob");
    EXPECT_TRUE(
        log.Has("GET /credential/oss result http status 500 , pfs error code InternalError down", google::GLOG_ERROR));
}

// The expiration must be a JSON number; a reply with anything else leaves the fields as they were.
TEST_F(S3RefreshTest, ExpirationOfTheReplyMustBeANumber) {
    // A missing expiration is accepted and becomes 0, while one of the wrong type fails the call
    // and leaves the 5 set below. A floating-point number is accepted as well: 1.9e9 becomes
    // 1900000000.
    struct Case {
        json expiration;  // null: left out
        std::string code;
        int32_t expect;
    } cases[] = {{1700003600, "OK", 1700003600},   {json(), "OK", 0},
                 {1.9e9, "OK", 1900000000},        {true, "InvalidJson", 5},
                 {"1700003600", "InvalidJson", 5}, {json::array({1}), "InvalidJson", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiration.dump());
        json data = {{"accessKey", "AK"}, {"secretKey", "SK"}, {"sessionToken", "ST"}};
        if (!c.expiration.is_null()) data["expiration"] = c.expiration;
        peer().Fail(".*/credential/oss", "json", {{"status", 200}, {"code", "OK"}, {"data", data}, {"times", 1}});
        // Recognisable old values, to tell a field that was left alone from one that was
        // overwritten.
        std::string ak = "old", sk = "old", st = "old";
        int32_t nExp = 5;
        LogCapture log;
        CS3Client s3;
        // Called directly on a client without Init: the request goes out with the login made in
        // SetUp, and no refresh thread takes part.
        Result r = s3.RefreshCredential(ak, sk, st, nExp);
        EXPECT_EQ(r.m_strCode, c.code) << r.m_strMessage;
        EXPECT_EQ(nExp, c.expect);
        // The access key is valid in every reply, yet it must stay "old" when the expiration is
        // bad. The fields are taken over together or not at all.
        EXPECT_EQ(ak, c.code == "OK" ? "AK" : "old");
        if (c.code != "OK") {
            EXPECT_TRUE(log.Has("GET /credential/oss result json parse error: ", google::GLOG_ERROR));
            EXPECT_TRUE(log.Has("type must be number, but is ", google::GLOG_ERROR));
            // The keys of the reply stay out of the log.
            EXPECT_FALSE(log.Has("\"SK\""));
        }
    }
}

TEST_F(S3RefreshTest, ASecondInitKeepsOneRefreshThreadAndNeverWaits) {
    OssInfo oss = BobOss();
    // With the clock at 0 this leaves far more than 1800 seconds, so the checks never ask for new
    // credentials.
    oss.nExpiration = 2000000000;
    CS3Client s3;
    std::atomic<int> nChecks{0};
    s3.SetClock([&] {
        ++nChecks;
        return int64_t{0};
    });
    // With an hour between checks, a second reading within the wait below can only come from the
    // second Init waking the loop.
    s3.SetRefreshPeriodMs(60 * 60 * 1000);  // one check, then a long sleep
    s3.Init(peer().Url() + "/s3", oss);
    ASSERT_TRUE(WaitFor([&] { return nChecks >= 1; }));
    // The second Init wakes the sleeping loop, which checks the new record at once.
    oss.strAccessKey = "AKID-second";
    s3.Init(peer().Url() + "/s3", oss);
    ASSERT_TRUE(WaitFor([&] { return nChecks >= 2; }));
    EXPECT_TRUE(s3.IsRefreshRunning());
    // The second record has replaced the first, although the refresh thread was already running
    // when it was set.
    EXPECT_EQ(s3.GetOssInfo().strAccessKey, "AKID-second");
    EXPECT_TRUE(peer().Requests(".*/credential/oss").empty());
}

}  // namespace
}  // namespace s3test
