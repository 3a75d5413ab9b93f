// The copy hook: which folder operations go to the service, and what the file manager is told.
#include <gtest/gtest.h>

#include "ext/ExtFixture.h"
#include "vd/win/common/ServiceRpc.h"
#include "vd/win/shellmoveguard/MoveGuard.h"
#include "vd/win/shellmoveguard/MoveGuardModule.h"

namespace {

using exttest::U16;
using nlohmann::json;

// Calls the hook through ICopyHookW as the file manager would. IDNO tells the file manager to
// leave the operation alone, IDYES to carry it out itself.
class MoveGuardTest : public exttest::ExtTest {
protected:
    void SetUp() override {
        ExtTest::SetUp();
        drive = UseDriveY();
        platform::IClassFactory* factory = nullptr;
        ASSERT_EQ(moveguard::GetClassObject(CMoveGuard::kClsid, platform::IID_IClassFactory,
                                            reinterpret_cast<void**>(&factory)),
                  platform::S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, platform::IID_ICopyHookW, reinterpret_cast<void**>(&hook)),
                  platform::S_OK);
        factory->Release();
    }
    void TearDown() override {
        if (hook != nullptr) hook->Release();
        // One test shortens the busy wait, and that setting outlives the fixture, so it is set
        // again here for the tests that follow.
        SetRpcBusyWaitForTest(100, 6000);
        ExtTest::TearDown();
    }
    // s and d are named locals because the hook reads their buffers during the call. An empty dest
    // goes in as null, and the hook passes it on to the service as an empty destPath.
    uint32_t Call(uint32_t op, const std::string& src, const std::string& dest) {
        const std::u16string s = U16(src), d = U16(dest);
        return hook->CopyCallback(nullptr, op, 0, s.c_str(), 0x10, dest.empty() ? nullptr : d.c_str(), 0x10);
    }

    std::string drive;
    platform::ICopyHookW* hook = nullptr;
};

// A copy is sent on when either end lies on the drive, a delete when its source does; moves and
// renames are not sent. Only the exact answer "OK" gives IDNO, while "ok", "OK " and "None" give
// IDYES.
TEST_F(MoveGuardTest, OperationsOnTheDrive) {
    ASSERT_TRUE(service.StartRpc());
    const std::string local = PathOf("home/docs");
    const std::string onDrive = drive + "/mySpace/docs";
    struct Case {
        const char* what;
        uint32_t op;
        std::string src;
        std::string dest;
        std::string code;  // the service's answer
        uint32_t result;
        const char* method;  // sent, or null for no pipe traffic
    } cases[] = {
        {"copy into the drive", platform::FO_COPY, local, onDrive, "OK", platform::IDNO, "copy"},
        {"copy within the drive", platform::FO_COPY, onDrive, drive + "/mySpace/b", "OK", platform::IDNO, "copy"},
        {"copy out of the drive", platform::FO_COPY, onDrive, local, "OK", platform::IDNO, "copy"},
        {"delete on the drive", platform::FO_DELETE, onDrive, "", "OK", platform::IDNO, "delete"},
        {"service left it to us", platform::FO_DELETE, onDrive, "", "None", platform::IDYES, "delete"},
        {"lower-case ok", platform::FO_COPY, local, onDrive, "ok", platform::IDYES, "copy"},
        {"ok with a blank", platform::FO_COPY, local, onDrive, "OK ", platform::IDYES, "copy"},
        {"move out of the drive", platform::FO_MOVE, onDrive, local, "OK", platform::IDYES, nullptr},
        {"rename on the drive", platform::FO_RENAME, onDrive, drive + "/mySpace/new", "OK", platform::IDYES, nullptr},
        {"unknown operation", 9, onDrive, local, "OK", platform::IDYES, nullptr},
        {"copy between local folders", platform::FO_COPY, local, PathOf("home/other"), "OK", platform::IDYES, nullptr},
        {"delete a local folder", platform::FO_DELETE, local, "", "OK", platform::IDYES, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.moveguardCode = c.code;
        const size_t before = service.Requests().size();
        EXPECT_EQ(Call(c.op, c.src, c.dest), c.result);
        const auto requests = service.Requests();
        if (c.method == nullptr) {
            // The service would answer "OK" in these rows, so the IDYES shows that it was not
            // asked.
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back()["MethodName"], "moveguard");
        // Compares parsed values, where the order of members does not count. The raw text is
        // checked for that after the loop.
        EXPECT_EQ(requests.back()["Param"], json({{"srcPath", c.src}, {"destPath", c.dest}, {"method", c.method}}));
    }
    // The parameter's members go in key order.
    EXPECT_NE(service.RawRequests().front().find("{\"destPath\":\"" + onDrive + "\",\"method\":\"copy\",\"srcPath\":"),
              std::string::npos);
    EXPECT_TRUE(Prompts().empty());
}

TEST_F(MoveGuardTest, NamesAreConvertedDroppingWhatCannotBe) {
    ASSERT_TRUE(service.StartRpc());
    std::u16string src = U16(drive + "/mySpace/文件夹");
    // The next unit is "x" and not a low surrogate, so this one has no partner. It is dropped
    // without a replacement character, while the real pair after "x" survives as one character.
    src.push_back(0xD800);  // a lone surrogate
    src += u"x\U0001F600";  // and a pair
    EXPECT_EQ(hook->CopyCallback(nullptr, platform::FO_DELETE, 0, src.c_str(), 0, nullptr, 0), platform::IDNO);
    EXPECT_EQ(service.Requests().back()["Param"]["srcPath"], drive + "/mySpace/文件夹x\U0001F600");
}

// A missing pipe passes without a word, but a pipe that stays busy until the wait runs out brings
// one error box. Both end in IDYES, so the user's operation still takes place.
TEST_F(MoveGuardTest, WithoutTheServiceTheFileManagerGoesAhead) {
    EXPECT_EQ(Call(platform::FO_COPY, PathOf("home/a"), drive + "/mySpace/a"), platform::IDYES);
    EXPECT_TRUE(Prompts().empty());
    // Has to come before the call, which would otherwise sit through the longer wait.
    SetRpcBusyWaitForTest(5, 30);
    exttest::BusyPipe busy("veltoservice-rpc");
    EXPECT_EQ(Call(platform::FO_DELETE, drive + "/mySpace/a", ""), platform::IDYES);
    ASSERT_EQ(Prompts().size(), 1u);
    // rfind with position 0 matches only at the start of the text, and the error code after the
    // prefix is left open.
    EXPECT_EQ(Prompts()[0].rfind("创建命名管道失败，错误码 ", 0), 0u);
}

TEST_F(MoveGuardTest, AnswersForItsInterfaces) {
    void* p = nullptr;
    EXPECT_EQ(hook->QueryInterface(IID_IMyHook, &p), platform::S_OK);
    auto* dispatch = static_cast<platform::IDispatch*>(p);
    // Starts at 9 so that the 0 checked below must have been written by the call.
    uint32_t count = 9;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), platform::S_OK);
    EXPECT_EQ(count, 0u);
    int32_t id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames("Anything", &id), platform::DISP_E_UNKNOWNNAME);
    dispatch->Release();
    EXPECT_EQ(hook->QueryInterface(platform::IID_IDispatch, &p), platform::S_OK);
    static_cast<platform::IDispatch*>(p)->Release();
    // p still holds the pointer released above, so the null check proves that a refused query
    // clears it.
    EXPECT_EQ(hook->QueryInterface(platform::IID_IContextMenu, &p), platform::E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

}  // namespace
