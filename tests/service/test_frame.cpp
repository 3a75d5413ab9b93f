// The local API's frame over real sockets: the route table, unknown targets, CORS preflight,
// header names, handler exceptions, origins; the store-information cache and elapsed-time texts.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "base/Common/LangCfg.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "service/msghander.h"

using namespace svctest;

namespace {

const char* const kContentType = "application/json; charset=UTF-8";
// Routes that log in reach the test server with an account it does not know: a quick refusal.
class FrameTest : public peertest::PeerTest {
protected:
    static std::string ServerHeader() { return "X-PFS-ServerUrl: " + peer().Url(); }

    IsolatedHome m_home;
    LogCapture m_log;
};

void ExpectFrameHeaders(const HttpReply& r) {
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("server"), "velto service");
    EXPECT_EQ(r.Header("content-type"), kContentType);
}

}  // namespace

TEST_F(FrameTest, EveryRouteAnswersThroughTheFrame) {
    SCMsgHander::instance()->SetExitAction([] { throw std::runtime_error("exit route ran"); });
    LoginSdk();  // server calls of the routes reach the test server
    LocalService svc;
    struct Case {
        std::string target;
        long status;
        std::string code;
        std::string message;  // empty: not checked
    };
    std::vector<Case> cases = {
        {"/login", 400, "InvalidArgument", "Login server url can't is empty!"},
        {"/who", 200, "OK", "OK"},
        {"/autorun", 200, "OK", "OK"},
        {"/availableDrive", 200, "OK", "OK"},
        // No ids: the server call's failure, with status 200.
        {"/getVirualDiskPath", 200, "", ""},
    };
    // The transfer, cache and local-path routes without their headers: their own refusals, the
    // server's (status 200), or a conversion that fails (status 400).
    const std::vector<Case> transfer = {
        {"/download", 200, "InvalidArgument", "X-PFS-PathOptions can't is empty!"},
        {"/cancelDownload", 200, "InvalidArgument", ""},
        {"/pauseDownload", 200, "InvalidArgument", ""},
        {"/continueDownload", 200, "InvalidArgument", ""},
        {"/upload", 400, "Unknown", ""},
        {"/cancelUpload", 200, "InvalidArgument", ""},
        {"/pauseUpload", 200, "InvalidArgument", ""},
        {"/continueUpload", 200, "InvalidArgument", ""},
        {"/isFileCached", 200, "FileNotExist", ""},
        {"/getCachePath", 200, "", ""},
        {"/isExistLocalPath", 200, "InvalidArgument", "X-PFS-StoreId can't is empty!"},
        {"/ExistedLocalPaths", 200, "InvalidArgument", "X-PFS-StoreId can't is empty!"},
        {"/isExistedLocalMsgFile", 400, "Unknown",
         "bad lexical cast: source type value could not be interpreted as target"},
    };
    cases.insert(cases.end(), transfer.begin(), transfer.end());
    for (const Case& c : cases) {
        HttpReply r = Http("GET", svc.Url(c.target));
        ASSERT_TRUE(r.answered) << c.target;
        EXPECT_EQ(r.status, c.status) << c.target;
        json j = r.Json();
        ASSERT_TRUE(j.is_object()) << c.target << ": " << r.body;
        EXPECT_EQ(j.size(), 3u) << r.body;
        if (!c.code.empty()) {
            EXPECT_EQ(j["code"], c.code) << c.target << ": " << r.body;
        } else {
            EXPECT_NE(j["code"], "OK") << r.body;
        }
        if (!c.message.empty()) {
            EXPECT_EQ(j["message"], c.message) << c.target;
        }
        if (c.status == 200) ExpectFrameHeaders(r);  // a failed handler leaves the reply to the service
    }
    EXPECT_EQ(Http("GET", svc.Url("/who")).Json()["data"], json({{"status", "none"}}));
    EXPECT_TRUE(Http("GET", svc.Url("/availableDrive")).Json()["data"]["drive"].is_array());
    // Every path of the table is one of the cases above, and /exit.
    EXPECT_EQ(CMsgHander::Routes().size(), cases.size() + 1);

    // The exit route ran too (its stand-in end throws): whatever the method.
    for (const char* method : {"GET", "POST"}) {
        HttpReply r = Http(method, svc.Url("/exit"));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.Json()["message"], "exit route ran");
    }
}

TEST_F(FrameTest, TargetsMatchWholeAndWithCaseOnly) {
    LocalService svc;
    for (const std::string target : {"/who?x=1", "/who/", "/WHO", "/nothing", "/"}) {
        for (const char* method : {"GET", "POST", "PUT"}) {
            HttpReply r = Http(method, svc.Url(target));
            EXPECT_EQ(r.status, 200) << target;
            json j = r.Json();
            EXPECT_EQ(j["code"], "APINotExist") << target;
            EXPECT_EQ(j["message"], target + " api not exist!");
            EXPECT_TRUE(j["data"].is_null());
            ExpectFrameHeaders(r);
        }
    }
    EXPECT_TRUE(m_log.Has("/nothing api not exist!", google::GLOG_ERROR));
    EXPECT_EQ(Http("PUT", svc.Url("/who")).Json()["code"], "OK");
}

TEST_F(FrameTest, PreflightIsAnsweredWithoutRunningTheRoute) {
    LocalService svc;
    const std::vector<std::string> login = {ServerHeader(), "X-PFS-Account: a", "X-PFS-Password: p"};
    std::vector<std::string> preflight = login;
    preflight.push_back("Access-Control-Request-Headers: content-type");
    HttpReply r = Http("OPTIONS", svc.Url("/login"), preflight);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The methods offered are the ones answered: each reaches a route, none is refused.
    const std::string offered = r.Header("access-control-allow-methods");
    EXPECT_EQ(offered, "GET, HEAD, POST, PUT, OPTIONS");
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
        const bool bOffered = offered.find(method) != std::string::npos;
        EXPECT_EQ(Http(method, svc.Url("/who")).status != 405, bOffered) << method;
    }
    EXPECT_EQ(r.Header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_FALSE(r.Has("content-type"));
    EXPECT_NE(r.Header("server"), "velto service");

    // An OPTIONS request is a preflight also without the header (or with it empty); another
    // method without it runs the route: a login the server refuses.
    for (const std::string extra : {"", "Access-Control-Request-Headers;"}) {
        std::vector<std::string> h = login;
        if (!extra.empty()) h.push_back(extra);
        const size_t logins = peer().Requests("/user/clientLogin").size();
        HttpReply options = Http("OPTIONS", svc.Url("/login"), h);
        EXPECT_EQ(options.status, 200);
        EXPECT_EQ(options.body, "");
        EXPECT_EQ(options.Header("access-control-allow-methods"), offered);
        EXPECT_EQ(peer().Requests("/user/clientLogin").size(), logins);
        HttpReply run = Http("POST", svc.Url("/login"), h);
        EXPECT_EQ(run.Json()["code"], "InvalidPassword") << run.body;
    }
}

TEST_F(FrameTest, HeaderNamesAreReadWithoutCase) {
    LocalService svc;
    HttpReply r =
        Http("POST", svc.Url("/login"), {"x-pfs-serverurl: " + peer().Url(), "X-PFS-ACCOUNT: a", "x-Pfs-Password: p"});
    EXPECT_EQ(r.Json()["code"], "InvalidPassword") << r.body;
    EXPECT_EQ(peer().Requests("/user/clientLogin").size(), 1u);
}

TEST_F(FrameTest, HandlerExceptionIsAnswered400WithoutFrameHeaders) {
    LocalService svc;
    for (const std::string text : {"bad json in body", ""}) {
        SCMsgHander::instance()->SetExitAction([text] { throw std::runtime_error(text); });
        HttpReply r = Http("GET", svc.Url("/exit"));
        EXPECT_EQ(r.status, 400);
        // Its members in the stated order: code, message, data.
        EXPECT_EQ(r.body, R"({"code":"Unknown","message":")" + (text.empty() ? std::string("Unknown") : text) +
                              R"(","data":null})");
        EXPECT_FALSE(r.Has("access-control-allow-origin"));
        EXPECT_FALSE(r.Has("content-type"));
    }
    // The service goes on.
    EXPECT_EQ(Http("GET", svc.Url("/who")).Json()["code"], "OK");
}

TEST_F(FrameTest, PagesOfForeignOriginsAreRefused) {
    m_home.Env().Set("VELTO_UI_ORIGINS", "https://ui.example");
    LocalService svc;
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(svc.Port());
    struct Case {
        std::vector<std::string> headers;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {{}, true},                                    // programs send no Origin
        {{own}, true},                                 // the service's own pages
        {{"Origin: https://UI.example:443"}, true},    // the UI's origin, written another way
        {{"Sec-Fetch-Site: none"}, true},              // typed into the address bar
        {{"Origin: http://evil.example"}, false},      // any other page
        {{"Origin: null"}, false},                     // sandboxed pages and files
        {{"Origin: https://ui.example:8443"}, false},  // same host, other port
        {{"Sec-Fetch-Site: cross-site"}, false},       // a page whose browser left Origin out
        {{"Sec-Fetch-Site: same-site"}, false},        // another port of this machine
    };
    for (const Case& c : cases) {
        for (bool preflight : {false, true}) {
            std::vector<std::string> h = c.headers;
            if (preflight) h.push_back("Access-Control-Request-Headers: x-pfs-storeid");
            HttpReply r = Http(preflight ? "OPTIONS" : "GET", svc.Url("/who"), h);
            const std::string what = (c.headers.empty() ? "none" : c.headers[0]) + (preflight ? " preflight" : "");
            if (c.allowed) {
                EXPECT_EQ(r.status, 200) << what;
                EXPECT_EQ(r.Header("access-control-allow-origin"), "*") << what;
            } else {
                EXPECT_EQ(r.status, 403) << what;
                EXPECT_EQ(r.Json()["code"], "PermissionDenied") << what;
                EXPECT_FALSE(r.Has("access-control-allow-origin")) << what;
            }
        }
    }
}

TEST_F(FrameTest, RequestLogMasksSecrets) {
    LocalService svc;
    Http("POST", svc.Url("/login"),
         {ServerHeader(), "X-PFS-Account: alice", "X-PFS-Password: pa55-w0rd", "Cookie: sid=c00kie"},
         R"({"password":"b0dy-secret","name":"x"})");
    const std::string text = m_log.Text();
    EXPECT_NE(text.find("http://127.0.0.1:" + std::to_string(svc.Port()) + "/login\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-PFS-Account : alice\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-PFS-Password : ***\n"), std::string::npos) << text;
    for (const char* secret : {"pa55-w0rd", "c00kie", "b0dy-secret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// ---- store information and elapsed time ----

class StoreInfoTest : public peertest::PeerTest {
protected:
    IsolatedHome m_home;
};

TEST_F(StoreInfoTest, CachedFor15SecondsAndFailuresAreNotKept) {
    LoginSdk();
    json stores = peer().State()["stores"];
    std::string sid = stores.begin().key();
    int32_t now = 1000000;
    CMsgHander handler;
    handler.SetClock([&now] { return now; });
    auto fetches = [&] { return peer().Requests(".*/Store", "GET").size(); };

    psdk::StoreInfo info;
    ASSERT_TRUE(handler.GetStoreInfo(sid, info).IsOK());
    EXPECT_EQ(info.id, sid);
    EXPECT_EQ(fetches(), 1u);
    now += 15;
    psdk::StoreInfo again;
    EXPECT_TRUE(handler.GetStoreInfo(sid, again).IsOK());
    EXPECT_EQ(again.name, info.name);
    EXPECT_EQ(fetches(), 1u);
    now += 1;  // 16 seconds after the fetch
    EXPECT_TRUE(handler.GetStoreInfo(sid, again).IsOK());
    EXPECT_EQ(fetches(), 2u);

    psdk::StoreInfo untouched;
    untouched.name = "kept";
    EXPECT_EQ(handler.GetStoreInfo("", untouched).m_strCode, "StoreNotExist");
    EXPECT_EQ(untouched.name, "kept");
    EXPECT_FALSE(handler.GetStoreInfo("424242", untouched).IsOK());
    EXPECT_FALSE(handler.GetStoreInfo("424242", untouched).IsOK());
    EXPECT_EQ(fetches(), 4u);
}

TEST(PastTime, ElapsedTimeTexts) {
    SCLangCfg::instance()->LoadLanguage(0);
    CLangCfg* lang = SCLangCfg::instance();
    const int32_t now = 1700000000;
    CMsgHander handler;
    handler.SetClock([now] { return now; });
    struct Case {
        uint32_t ago;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {30, lang->GetTextW("PastTime_Just")},
        {59, lang->GetTextW("PastTime_Just")},
        {60, L"1" + lang->GetTextW("PastTime_Minute")},
        {7200, L"2" + lang->GetTextW("PastTime_Hour")},
        {86400, lang->GetTextW("PastTime_yesterday")},
        {172800, L"2" + lang->GetTextW("PastTime_Day")},
        {604800, L"1" + lang->GetTextW("PastTime_Week")},
        {2592000, L"1" + lang->GetTextW("PastTime_Month")},
        {31536000 * 3u, L"3" + lang->GetTextW("PastTime_Year")},
    };
    for (const Case& c : cases) EXPECT_EQ(handler.FormatPastTime(now - c.ago), c.expected) << c.ago;
    EXPECT_FALSE(lang->GetTextW("PastTime_Day").empty());
    // A time in the future reads as just now.
    EXPECT_EQ(handler.FormatPastTime(now + 100), lang->GetTextW("PastTime_Just"));
}
