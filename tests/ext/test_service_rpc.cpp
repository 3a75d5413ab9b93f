// The extensions' view of the service: the drive test and the RPC pipe client.
#include <gtest/gtest.h>

#include "ext/ExtFixture.h"
#include "vd/win/common/ServiceRpc.h"

namespace {

using nlohmann::json;

class ServiceRpcTest : public exttest::ExtTest {
protected:
    void TearDown() override {
        // One test shortens the busy wait. Putting the values back here rather than in that test
        // also covers the case where an ASSERT ends it early.
        SetRpcBusyWaitForTest(100, 6000);
        ExtTest::TearDown();
    }
};

// "Y:\" and "Y" both stand for the folder Y under drives, while a name starting with a slash is
// itself the folder, with or without a slash at its end. Doubled slashes and ".." are resolved
// before the comparison, so /Y/../X/a.txt is off the drive and /X/../Y/a.txt is on it.
TEST_F(ServiceRpcTest, TheDriveIsAPathPrefixOfWholeNames) {
    const std::string drives = PathOf("drives");
    struct Case {
        std::string conf;  // the raw JSON of ShareMountName, or a whole file after "file:"
        std::string path;
        bool onDrive;
    } cases[] = {
        {"\"Y:\\\\\"", drives + "/Y/mySpace/a.txt", true},
        {"\"Y:\\\\\"", drives + "/Y", true},
        {"\"Y:\\\\\"", drives + "/Y/", true},
        {"\"Y:\\\\\"", drives + "//Y//mySpace", true},
        {"\"Y:\\\\\"", drives + "/Y2/a.txt", false},         // not a whole name
        {"\"Y:\\\\\"", drives + "/y/mySpace/a.txt", false},  // names are case-sensitive
        {"\"Y:\\\\\"", drives + "/Y/../X/a.txt", false},
        {"\"Y:\\\\\"", drives + "/X/../Y/a.txt", true},
        {"\"Y:\\\\\"", "Y:\\mySpace\\a.txt", false},  // not a path of this system
        {"\"Y\"", drives + "/Y/a", true},
        {"\"/mnt/velto\"", "/mnt/velto/docs/a", true},
        {"\"/mnt/velto/\"", "/mnt/velto/docs/a", true},
        {"\"/mnt/velto\"", "/mnt/velto2/a", false},
        {"\"/mnt/velto\"", "/home/u/mnt/velto/a", false},
        // "0" and an empty name mean no drive: neither matches any path
        {"\"0\"", "/tmp/0/a0.txt", false},
        {"\"0\"", drives + "/0/a", false},
        {"\"\"", drives + "/Y/a", false},
        {"\"\"", "/", false},
        // no usable name
        {"null", drives + "/Y/a", false},
        {"7", drives + "/Y/a", false},
        {"\"not a drive\"", drives + "/Y/a", false},
        {"file:[\"Y:\\\\\"]", drives + "/Y/a", false},
        {"file:{\"ShareMountName\": \"Y:\\\\\", // comment\n}", drives + "/Y/a", false},
        {"file:{}", drives + "/Y/a", false},
    };
    for (const auto& c : cases) {
        // Searching backwards from position 0 can match at the very start only, so this is a
        // prefix test. The five characters of "file:" are cut off before the rest is written.
        if (c.conf.rfind("file:", 0) == 0) {
            boost::filesystem::create_directories(PathOf("config/velto"));
            std::ofstream(PathOf("config/velto/veltoservice.conf")) << c.conf.substr(5);
        } else {
            WriteConf(c.conf);
        }
        // The configuration changes between rounds within one process, so the answer has to follow
        // the file as it is now. An answer remembered from an earlier row would fail a later one.
        EXPECT_EQ(IsOnVirtualDrive(c.path), c.onDrive) << c.conf << " " << c.path;
    }
    boost::filesystem::remove(PathOf("config/velto/veltoservice.conf"));
    EXPECT_FALSE(IsOnVirtualDrive(drives + "/Y/a"));
    EXPECT_EQ(ConfFilePath("velto/veltoservice.conf"), PathOf("config/velto/veltoservice.conf"));
}

TEST_F(ServiceRpcTest, RequestIsCompactSortedUtf8AndTheReplyIsReturnedWhateverItsCode) {
    UseDriveY();
    ASSERT_TRUE(service.StartRpc());
    json reply;
    ASSERT_TRUE(CallServiceRpc("moveguard", {{"srcPath", "/a/文件"}, {"method", "copy"}, {"destPath", ""}}, &reply));
    ASSERT_TRUE(CallServiceRpc("GetSvrUrl", nullptr, &reply));
    // The call returned true although the code is "Unknown". The result says that a reply arrived
    // and could be parsed; judging its code is left to the caller.
    EXPECT_EQ(reply, json({{"code", "Unknown"}, {"data", {{"SvrUrl", ""}}}, {"message", "Server url is empty!"}}));
    ASSERT_TRUE(CallServiceRpc("Foo", json::object(), &reply));
    EXPECT_EQ(reply["code"], "NoRpcHander");
    EXPECT_EQ(reply["message"], "Foo not exist hander!");
    const auto raw = service.RawRequests();
    // The checks below index into raw, so a wrong count has to end the test here.
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(
        raw[0],
        "{\"MethodName\":\"moveguard\",\"Param\":{\"destPath\":\"\",\"method\":\"copy\",\"srcPath\":\"/a/文件\"}}");
    EXPECT_EQ(raw[1], "{\"MethodName\":\"GetSvrUrl\",\"Param\":null}");
    EXPECT_TRUE(Prompts().empty());
}

TEST_F(ServiceRpcTest, WithoutTheServiceACallFailsAtOnceAndSilently) {
    // The reply starts with a known text, so a failed call that wrote to it would be noticed.
    json reply = "untouched";
    EXPECT_FALSE(CallServiceRpc("GetSvrUrl", nullptr, &reply));
    // A socket file left by a service that died is no service either.
    exttest::MakeStaleSocket("veltoservice-rpc");
    EXPECT_FALSE(CallServiceRpc("GetSvrUrl", nullptr, &reply));
    EXPECT_EQ(reply, "untouched");
    EXPECT_TRUE(Prompts().empty());
}

TEST_F(ServiceRpcTest, ABusyPipeIsRetriedThenReported) {
    // With these much smaller numbers than the usual 100 and 6000, the retries run out quickly.
    SetRpcBusyWaitForTest(5, 60);
    exttest::BusyPipe busy("veltoservice-rpc");
    json reply;
    EXPECT_FALSE(CallServiceRpc("GetSvrUrl", nullptr, &reply));
    const auto asked = platform::UserPrompt::Asked();
    // However many attempts were made, the user is asked once, after the last of them.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "创建命名管道失败，错误码 " + std::to_string(EAGAIN));
    EXPECT_EQ(asked[0].caption, "Velto网盘");
    EXPECT_EQ(asked[0].type, platform::MB_OK);
}

// {"MethodName":"M","Param":"<n characters>"} is this long.
size_t RequestLength(size_t n) { return std::string("{\"MethodName\":\"M\",\"Param\":\"\"}").size() + n; }

TEST_F(ServiceRpcTest, RequestSizeCap) {
    ASSERT_TRUE(service.StartRpc());
    service.rawRpc = [](const std::string&, std::string* reply) {
        *reply = "{\"code\":\"OK\"}";
        return true;
    };
    // The request around an empty parameter is 29 characters long, and each 'a' adds one byte
    // without escaping. A parameter of kRpcMessageMax - 29 characters therefore fills the limit
    // exactly.
    const size_t fits = kRpcMessageMax - RequestLength(0);
    json reply;
    ASSERT_TRUE(CallServiceRpc("M", std::string(fits, 'a'), &reply));
    EXPECT_EQ(service.RawRequests().back().size(), kRpcMessageMax);
    EXPECT_FALSE(CallServiceRpc("M", std::string(fits + 1, 'a'), &reply));
    // The count is still one: the request that is one byte too long was refused before it was
    // sent.
    EXPECT_EQ(service.RawRequests().size(), 1u);
    EXPECT_EQ(Prompts(), std::vector<std::string>{"消息缓存大小超限！"});
}

TEST_F(ServiceRpcTest, RepliesTheClientCannotUse) {
    ASSERT_TRUE(service.StartRpc());
    // The frame around empty data takes 23 characters and the 'd' padding fills the rest, so this
    // reply is exactly as long as the limit. The same text with a space added is still valid JSON,
    // so its length alone makes it fail.
    const std::string exact = "{\"code\":\"OK\",\"data\":\"" +
                              std::string(kRpcMessageMax - std::string("{\"code\":\"OK\",\"data\":\"\"}").size(), 'd') +
                              "\"}";
    ASSERT_EQ(exact.size(), kRpcMessageMax);
    struct Case {
        std::string raw;  // what the service answers; "<none>" for no answer
        bool ok;
        std::string prompt;
    } cases[] = {
        {exact, true, ""},
        {exact + " ", false, "M ReadFile error , result code error " + std::to_string(EMSGSIZE)},
        {"<none>", false, "M ReadFile error , result code error " + std::to_string(EPIPE)},
        {"not json", false, "M parse result json error , json is not json"},
        {"{\"code\":1} // note", false, "M parse result json error , json is {\"code\":1} // note"},
        {"{\"code\":\"PermissionDenied\"}", true, ""},
    };
    for (const auto& c : cases) {
        // Prompts add up across calls, so they are cleared to let each case see its own.
        platform::UserPrompt::Reset();
        service.rawRpc = [&c](const std::string&, std::string* reply) {
            // Returning false leaves the request without an answer, which the client reports as
            // EPIPE.
            if (c.raw == "<none>") return false;
            *reply = c.raw;
            return true;
        };
        json reply = "untouched";
        // The longest replies are as big as the message limit, so a failure prints no more than
        // their first 40 characters.
        EXPECT_EQ(CallServiceRpc("M", nullptr, &reply), c.ok) << c.raw.substr(0, 40);
        if (c.ok) {
            EXPECT_EQ(reply, json::parse(c.raw));
            EXPECT_TRUE(Prompts().empty());
        } else {
            EXPECT_EQ(reply, "untouched");
            EXPECT_EQ(Prompts(), std::vector<std::string>{c.prompt});
        }
    }
}

TEST_F(ServiceRpcTest, AParameterThatIsNotUtf8IsNotSent) {
    ASSERT_TRUE(service.StartRpc());
    json reply;
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the parameter cannot be written as JSON.
    // The call fails before anything goes out, and without a prompt.
    EXPECT_FALSE(CallServiceRpc("GetFileInfo", {{"FileAllPath", std::string("/a/\xff\xfe")}}, &reply));
    EXPECT_TRUE(service.RawRequests().empty());
    EXPECT_TRUE(Prompts().empty());
}

}  // namespace
