// The context-menu extension: when it offers the upload item, and what its commands do.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/Wait.h"
#include "ext/ExtFixture.h"
#include "platform/Folders.h"
#include "vd/win/common/ServiceRpc.h"
#include "vd/win/menuverbs/MenuActions.h"
#include "vd/win/menuverbs/MenuVerbsEx.h"
#include "vd/win/menuverbs/MenuVerbsModule.h"

namespace {

using nlohmann::json;
using platform::HRESULT;

// Plays the file manager's data object on the stack. Its scope alone decides its lifetime, so the
// reference counts are constant and the extension has to take the paths before Initialize returns.
class Selection final : public platform::IDataObject {
public:
    Selection(std::vector<std::string> paths, HRESULT result = platform::S_OK)
        : m_paths(std::move(paths)), m_result(result) {}
    // Answers every interface id with this object, so it cannot show which id the extension asked
    // for.
    HRESULT QueryInterface(const platform::IID&, void** out) override {
        *out = this;
        return platform::S_OK;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    // A failing result leaves *paths untouched, so the "/a" given along with E_OUTOFMEMORY below
    // is not delivered.
    HRESULT GetFileDropList(std::vector<std::string>* paths) override {
        if (platform::SUCCEEDED(m_result)) *paths = m_paths;
        return m_result;
    }

private:
    std::vector<std::string> m_paths;
    HRESULT m_result;
};

struct MenuItem {
    uint32_t position;
    uint32_t id;
    std::string text;
};

// Keeps what the extension inserts, so a test can check the item itself and also that nothing was
// added.
class RecordingMenu final : public platform::IMenu {
public:
    bool InsertStringItem(uint32_t position, uint32_t id, const std::string& text) override {
        items.push_back({position, id, text});
        return true;
    }
    bool SetItemBitmaps(uint32_t position, const platform::MenuBitmap* unchecked,
                        const platform::MenuBitmap* checked) override {
        bitmapAt.push_back(position);
        // Both states must carry the same non-null bitmap. Anything else stores null, which the
        // check on bitmap then reports.
        bitmap = unchecked != nullptr && checked == unchecked ? unchecked : nullptr;
        return true;
    }
    std::vector<MenuItem> items;
    std::vector<uint32_t> bitmapAt;
    const platform::MenuBitmap* bitmap = nullptr;
};

// The first command id handed to QueryContextMenu. An item's id is this base plus its command
// offset, so offset 6 becomes 5006, while InvokeCommand takes the bare offset.
constexpr uint32_t kFirst = 5000;

class MenuVerbsTest : public exttest::ExtTest {
protected:
    // Creates the object through its class factory, as a COM client does. menu and init are two
    // interfaces of one object and each holds its own reference, so TearDown has to release both.
    void SetUp() override {
        ExtTest::SetUp();
        drive = UseDriveY();
        platform::IClassFactory* factory = nullptr;
        ASSERT_EQ(menuverbs::GetClassObject(CMenuVerbsEx::kClsid, platform::IID_IClassFactory,
                                            reinterpret_cast<void**>(&factory)),
                  platform::S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, platform::IID_IContextMenu, reinterpret_cast<void**>(&menu)),
                  platform::S_OK);
        factory->Release();
        ASSERT_EQ(menu->QueryInterface(platform::IID_IShellExtInit, reinterpret_cast<void**>(&init)), platform::S_OK);
    }
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so either pointer may still be
    // null here. The object is let go before the base fixture is torn down.
    void TearDown() override {
        if (init != nullptr) init->Release();
        if (menu != nullptr) menu->Release();
        ExtTest::TearDown();
    }
    // The cast is valid only because SetUp asked the factory for kClsid.
    CMenuVerbsEx& Object() { return *static_cast<CMenuVerbsEx*>(menu); }
    std::string OnDrive(const std::string& rel) { return drive + "/" + rel; }
    // Registers a node under its full drive path. The id keeps the relative path:
    // AddNode("mySpace/a.txt", 1) yields "id-mySpace/a.txt", which the page test expects to find
    // in the address.
    void AddNode(const std::string& rel, int32_t sync, int32_t share = 0) {
        service.nodes[OnDrive(rel)] = {"id-" + rel, "store-1", sync, share};
    }
    // Adds to the object's list instead of replacing it. A test that wants an empty list must
    // first run a command with an accepted offset.
    HRESULT Select(const std::vector<std::string>& paths) {
        Selection selection(paths);
        return init->Initialize(std::string(), &selection, std::string());
    }
    // MakeIntVerb puts the offset into lpVerb, the same field that holds a string pointer when a
    // verb is given as text.
    HRESULT Invoke(uint16_t offset) {
        platform::CMINVOKECOMMANDINFO info;
        info.lpVerb = platform::MakeIntVerb(offset);
        return menu->InvokeCommand(&info);
    }
    // Selects, builds the menu and runs one command, as the file manager does.
    HRESULT SelectAndInvoke(const std::vector<std::string>& paths, uint16_t offset) {
        Select(paths);
        RecordingMenu m;
        // Building the menu asks the service about the paths and fills FileRecords. Without this
        // step an upload would find paths but no records.
        menu->QueryContextMenu(&m, 0, kFirst, kFirst + 100, platform::CMF_NORMAL);
        return Invoke(offset);
    }

    std::string drive;
    platform::IContextMenu* menu = nullptr;
    platform::IShellExtInit* init = nullptr;
};

// Both failure codes tried here come back as E_INVALIDARG, as does a missing data object. A
// readable selection that adds no name gives S_FALSE instead.
TEST_F(MenuVerbsTest, InitializeCollectsTheSelection) {
    Selection none({}, platform::DV_E_FORMATETC);
    EXPECT_EQ(init->Initialize("", &none, ""), platform::E_INVALIDARG);
    Selection unreadable({"/a"}, platform::E_OUTOFMEMORY);
    EXPECT_EQ(init->Initialize("", &unreadable, ""), platform::E_INVALIDARG);
    EXPECT_EQ(init->Initialize("", nullptr, ""), platform::E_INVALIDARG);
    EXPECT_EQ(Select({}), platform::S_FALSE);
    // Empty names and names too long for the name buffer are left out, never cut short.
    // The buffer holds 2600 UTF-16 units with the terminator: 2599 of them fit, even in two-byte characters.
    const std::string tooLong = "/" + std::string(2599, 'n');
    // 1 + 2596 + 2 makes 2599 UTF-16 units but 2603 bytes in UTF-8, so a limit counted in bytes
    // would drop this name.
    const std::string fits = "/" + std::string(2596, 'n') + "文件";
    // tooLong has 2600 units, 2601 with the terminator, which is one more than the buffer holds.
    // The empty name is left out too, so nothing was added.
    EXPECT_EQ(Select({"", tooLong}), platform::S_FALSE);
    EXPECT_EQ(Select({"/a", "", fits}), platform::S_OK);
    EXPECT_EQ(Select({"/b"}), platform::S_OK);  // the list grows with every call
    const auto paths = Object().SelectedPaths();
    // Only the accepted names remain, in the order they came over two calls. The calls that
    // returned an error or S_FALSE left nothing behind.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], "/a");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two names of about 2600
    // characters.
    EXPECT_TRUE(paths[1] == fits);
    EXPECT_EQ(paths[2], "/b");
}

// Statuses 0, 2, 3, 6, 9 and -1 bring the item, while 1, 4, 5 and 7 do not. One path that
// qualifies is enough, whatever else is selected.
TEST_F(MenuVerbsTest, WhenTheUploadItemIsOffered) {
    ASSERT_TRUE(service.StartRpc());
    AddNode("mySpace/synced.txt", 1);
    AddNode("mySpace/waiting.txt", 2);
    AddNode("mySpace/docs", 2);  // a folder with pending content
    for (int s : {0, 3, 4, 5, 6, 7, 9, -1}) AddNode("mySpace/s" + std::to_string(s), s);
    std::vector<std::string> tenWithOne;
    // Nine paths off the drive come first, so the one that counts is the last of ten. Only that
    // one is looked up, hence one record and one call.
    for (int i = 0; i < 9; ++i) tenWithOne.push_back(PathOf("home/f" + std::to_string(i)));
    tenWithOne.push_back(OnDrive("mySpace/waiting.txt"));

    // result is what QueryContextMenu returns: 0 when the extension stays out, otherwise 21, one
    // past the highest offset 20, as IContextMenu asks. It is 21 even when no item is inserted,
    // because the whole range stays reserved. records and rpcCalls count one lookup for each path
    // on the drive.
    struct Case {
        const char* what;
        std::vector<std::string> selection;
        uint32_t flags;
        HRESULT result;
        bool item;
        size_t records;
        size_t rpcCalls;
    } cases[] = {
        {"outside the drive", {PathOf("home/a"), "/etc/hosts"}, platform::CMF_NORMAL, 0, false, 0, 0},
        {"default only", {OnDrive("mySpace/waiting.txt")}, platform::CMF_DEFAULTONLY, 0, false, 0, 0},
        {"one synced file", {OnDrive("mySpace/synced.txt")}, platform::CMF_NORMAL, 21, false, 1, 1},
        {"synced and waiting", {OnDrive("mySpace/synced.txt"), OnDrive("mySpace/waiting.txt")}, 0, 21, true, 2, 2},
        {"ten, one on the drive", tenWithOne, platform::CMF_NORMAL, 21, true, 1, 1},
        {"a folder waiting", {OnDrive("mySpace/docs")}, platform::CMF_NORMAL, 21, true, 1, 1},
        {"unknown to the service", {OnDrive("mySpace/new.txt")}, platform::CMF_NORMAL, 21, false, 1, 1},
        {"status 0", {OnDrive("mySpace/s0")}, 0, 21, true, 1, 1},
        {"status 3", {OnDrive("mySpace/s3")}, 0, 21, true, 1, 1},
        {"status 4", {OnDrive("mySpace/s4")}, 0, 21, false, 1, 1},
        {"status 5", {OnDrive("mySpace/s5")}, 0, 21, false, 1, 1},
        {"status 6", {OnDrive("mySpace/s6")}, 0, 21, true, 1, 1},
        {"status 7", {OnDrive("mySpace/s7")}, 0, 21, false, 1, 1},
        {"status 9", {OnDrive("mySpace/s9")}, 0, 21, true, 1, 1},
        {"status -1", {OnDrive("mySpace/s-1")}, 0, 21, true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests pile up over the whole test, so each case counts from its own starting point.
        const size_t before = service.Requests().size();
        Select(c.selection);
        RecordingMenu m;
        // Position 3 instead of 0 shows that the item and its bitmap go to the index the caller
        // gave.
        EXPECT_EQ(menu->QueryContextMenu(&m, 3, kFirst, kFirst + 100, c.flags), c.result);
        if (c.item) {
            // Has to be fatal, since items[0] is read next and would be out of range in an empty
            // list.
            ASSERT_EQ(m.items.size(), 1u);
            EXPECT_EQ(m.items[0].position, 3u);
            EXPECT_EQ(m.items[0].id, kFirst + 6);
            EXPECT_EQ(m.items[0].text, "上传到Velto");
            EXPECT_EQ(m.bitmapAt, std::vector<uint32_t>{3});
            ASSERT_NE(m.bitmap, nullptr);
            EXPECT_EQ(m.bitmap->width, 20);
            EXPECT_EQ(m.bitmap->bitsPerPixel, 24);
        } else {
            EXPECT_TRUE(m.items.empty());
        }
        EXPECT_EQ(Object().FileRecords().size(), c.records);
        EXPECT_EQ(service.Requests().size() - before, c.rpcCalls);
        EXPECT_EQ(Invoke(kCmdLast), platform::S_OK);  // empties the lists for the next case
    }
    EXPECT_TRUE(Prompts().empty());
}

// The node exists but the service is not started. No answer means no record, so the result is 0
// rather than 21, and merely opening a menu brings up no error box.
TEST_F(MenuVerbsTest, WithoutTheServiceNothingIsAdded) {
    AddNode("mySpace/waiting.txt", 2);
    Select({OnDrive("mySpace/waiting.txt")});
    RecordingMenu m;
    EXPECT_EQ(menu->QueryContextMenu(&m, 0, kFirst, kFirst + 100, 0), 0);
    EXPECT_TRUE(m.items.empty());
    EXPECT_TRUE(Prompts().empty());
}

// Numbers are converted where they can be: 2.9 is cut to 2, and a boolean ShareStatus becomes 1 or
// 0. A SyncStatus that is text, a boolean or out of range like 1e300 refuses the whole reply, as
// does an Id that is missing or not text.
TEST_F(MenuVerbsTest, FileInfoRepliesOfEveryShape) {
    ASSERT_TRUE(service.StartRpc());
    // answered is the return value of RequestFileInfo. After a refusal the record holds status 4
    // and share 0. FileNotExist leaves the same values yet counts as answered.
    struct Case {
        std::string reply;
        bool answered;
        int32_t sync;
        int32_t share;
    } cases[] = {
        {R"({"code":"OK","data":{"Id":"i","StoreId":"s","SyncStatus":2,"ShareStatus":1}})", true, 2, 1},
        {R"({"code":"OK","data":{"Id":"i","StoreId":"s","SyncStatus":2.9,"ShareStatus":true}})", true, 2, 1},
        {R"({"code":"OK","data":{"Id":"i","StoreId":"s","SyncStatus":-3,"ShareStatus":false}})", true, -3, 0},
        {R"({"code":"FileNotExist"})", true, 4, 0},
        {R"({"code":"OK","data":{"Id":"i","StoreId":"s","SyncStatus":"2","ShareStatus":0}})", false, 4, 0},
        {R"({"code":"OK","data":{"Id":"i","StoreId":"s","SyncStatus":true,"ShareStatus":0}})", false, 4, 0},
        {R"({"code":"OK","data":{"Id":"i","StoreId":"s","SyncStatus":1e300,"ShareStatus":0}})", false, 4, 0},
        {R"({"code":"OK","data":{"Id":7,"StoreId":"s","SyncStatus":2,"ShareStatus":0}})", false, 4, 0},
        {R"({"code":"OK","data":{"StoreId":"s","SyncStatus":2,"ShareStatus":0}})", false, 4, 0},
        {R"({"code":"OK"})", false, 4, 0},
        {R"({"code":1})", false, 4, 0},
        {R"([1,2])", false, 4, 0},
    };
    for (const auto& c : cases) {
        // The lambda refers to c, so it must not be called once this round is over. The next
        // round, or the assignment after the loop, replaces it in time.
        service.rawRpc = [&c](const std::string&, std::string* reply) {
            *reply = c.reply;
            return true;
        };
        // A fresh record in each round, so values from an earlier reply cannot pass for this
        // one's.
        FileRecord record;
        EXPECT_EQ(Object().RequestFileInfo("/p", &record), c.answered) << c.reply;
        EXPECT_EQ(record.SyncStatus, c.sync) << c.reply;
        EXPECT_EQ(record.ShareStatus, c.share) << c.reply;
        // FileNotExist carries no data, so there are no ids to compare. Status 4 singles it out
        // among the answered replies.
        if (c.answered && c.sync != 4) {
            EXPECT_EQ(record.Id, "i");
            EXPECT_EQ(record.StoreId, "s");
        }
    }
    // A record whose reply was refused never reaches the menu.
    service.rawRpc = [](const std::string&, std::string* reply) {
        *reply = R"({"code":"OK","data":{"Id":"i"}})";
        return true;
    };
    Select({OnDrive("mySpace/x")});
    RecordingMenu m;
    // A path on the drive without a usable record gives 0, the same result as when the service is
    // not running.
    EXPECT_EQ(menu->QueryContextMenu(&m, 0, kFirst, kFirst + 100, 0), 0);
}

TEST_F(MenuVerbsTest, CommandOffsets) {
    ASSERT_TRUE(service.StartRpc());
    AddNode("mySpace/a.txt", 2);
    AddNode("mySpace/b.txt", 2);
    Select({OnDrive("mySpace/a.txt")});
    RecordingMenu m;
    menu->QueryContextMenu(&m, 0, kFirst, kFirst + 100, 0);
    // Offsets outside 1..20 and verbs given as text are refused and keep the lists.
    platform::CMINVOKECOMMANDINFO text;
    text.lpVerb = "upload";
    EXPECT_EQ(menu->InvokeCommand(&text), platform::E_INVALIDARG);
    EXPECT_EQ(Invoke(0), platform::E_INVALIDARG);
    EXPECT_EQ(Invoke(21), platform::E_INVALIDARG);
    EXPECT_EQ(menu->InvokeCommand(nullptr), platform::E_INVALIDARG);
    EXPECT_EQ(Object().FileRecords().size(), 1u);
    EXPECT_EQ(Object().SelectedPaths().size(), 1u);
    std::string name;
    // Even the upload item's own offset has no help text or verb name to offer.
    EXPECT_EQ(menu->GetCommandString(6, 0, &name), platform::E_NOTIMPL);
    // A reserved offset does nothing and empties the lists.
    const size_t calls = service.Requests().size();
    EXPECT_EQ(Invoke(13), platform::S_OK);
    EXPECT_TRUE(Object().FileRecords().empty());
    EXPECT_TRUE(Object().SelectedPaths().empty());
    // The single-file commands do nothing for two selected paths.
    for (uint16_t offset = 1; offset <= 5; ++offset) {
        // The command returns S_OK although it declines, so the proof lies in the request log
        // checked after the loop.
        EXPECT_EQ(SelectAndInvoke({OnDrive("mySpace/a.txt"), OnDrive("mySpace/b.txt")}, offset), platform::S_OK);
    }
    const auto methods = service.Methods();
    // calls was counted in Requests but indexes Methods here, so the two lists must run in step.
    // GetFileInfo is expected, because building the menu looks up the selected paths.
    for (size_t i = calls; i < methods.size(); ++i) EXPECT_EQ(methods[i], "GetFileInfo");
    EXPECT_TRUE(Prompts().empty());
}

// The status in each record decides what is sent: a (2) and c (6) go, b (1) is left out, and the
// path off the drive never got a record.
TEST_F(MenuVerbsTest, UploadSendsThePathsTheServerLacksInOrder) {
    ASSERT_TRUE(service.StartRpc());
    AddNode("a", 2);
    AddNode("b", 1);
    AddNode("c", 6);
    EXPECT_EQ(SelectAndInvoke({OnDrive("a"), OnDrive("b"), OnDrive("c"), PathOf("home/off")}, kCmdUpload),
              platform::S_OK);
    auto requests = service.Requests();
    ASSERT_EQ(requests.back()["MethodName"], "uploadfile");
    EXPECT_EQ(requests.back()["Param"], json({{"paths", {OnDrive("a"), OnDrive("c")}}}));
    // With no record at all the parameter is null.
    EXPECT_EQ(SelectAndInvoke({PathOf("home/off")}, kCmdUpload), platform::S_OK);
    // requests is a copy, so it has to be fetched again after each command.
    requests = service.Requests();
    ASSERT_EQ(requests.back()["MethodName"], "uploadfile");
    EXPECT_TRUE(requests.back()["Param"].is_null());
    // Records whose content the server holds give an empty list.
    EXPECT_EQ(SelectAndInvoke({OnDrive("b")}, kCmdUpload), platform::S_OK);
    EXPECT_EQ(service.Requests().back()["Param"], json({{"paths", json::array()}}));
}

// A refusal does not change the command's result, which stays S_OK; the user learns of it from an
// error box. Lock and unlock word the same code differently, and PermissionDenied is shown by lock
// only.
TEST_F(MenuVerbsTest, LockAndUnlockExplainARefusal) {
    ASSERT_TRUE(service.StartRpc());
    AddNode("mySpace/a.txt", 1);
    // The prompt shows the third field as the holder's name. u9 is not registered, so a lock held
    // by that id falls back to the text for an unknown user.
    service.users["u1"] = {"u1", "zhang", "张三", 1};
    const std::string path = OnDrive("mySpace/a.txt");
    const json locked = {{"code", "FileIsLocked"}, {"data", {{"userId", "u1"}}}, {"message", "locked"}};
    const json lockedByStranger = {{"code", "FileIsLocked"}, {"data", {{"userId", "u9"}}}, {"message", "locked"}};
    struct Case {
        uint16_t offset;
        json reply;
        std::string prompt;  // "" for none
    } cases[] = {
        {kCmdLock, {{"code", "OK"}}, ""},
        {kCmdUnlock, {{"code", "OK"}}, ""},
        {kCmdLock, {{"code", "FileNotExist"}}, "a.txt 文件在服务器上不存在，无法锁定！"},
        {kCmdUnlock, {{"code", "FileNotExist"}}, "a.txt 文件不存在！"},
        {kCmdLock, locked, "a.txt 文件已被 \"张三\" 锁定！"},
        {kCmdLock, lockedByStranger, "a.txt 文件已被 \"未知用户\" 锁定！"},
        {kCmdUnlock, locked, "a.txt 被 \"张三\" 锁定!\n 您无权限强制解锁！"},
        {kCmdLock, {{"code", "PermissionDenied"}}, "a.txt PermissionDenied"},
        {kCmdUnlock, {{"code", "PermissionDenied"}}, ""},
        // an answer of another shape ends the command with the menu's error box
        {kCmdLock, {{"code", "FileIsLocked"}}, "执行菜单处理程序错误："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump() + " " + std::to_string(c.offset));
        // Clears the boxes of earlier cases, otherwise the check for exactly one box would count
        // them too.
        platform::UserPrompt::Reset();
        // The reply is stored by path and serves Lock and Unlock alike.
        service.lockReplies[path] = c.reply;
        EXPECT_EQ(SelectAndInvoke({path}, c.offset), platform::S_OK);
        const auto requests = service.Requests();
        // A FileIsLocked refusal is followed by GetUserInfo to find the holder's name, and then
        // the lock request is the last but one. sent refers into requests, so that copy must
        // outlive it.
        const json& sent =
            requests.back()["MethodName"] == "GetUserInfo" ? requests[requests.size() - 2] : requests.back();
        EXPECT_EQ(sent["MethodName"], c.offset == kCmdLock ? "Lock" : "Unlock");
        EXPECT_EQ(sent["Param"], json({{"FileAllPath", path}}));
        const auto asked = platform::UserPrompt::Asked();
        if (c.prompt.empty()) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        ASSERT_EQ(asked.size(), 1u);
        // Only the beginning is compared, because the error box for a malformed reply may go on
        // after the colon with details the table leaves open.
        EXPECT_EQ(asked[0].text.substr(0, c.prompt.size()), c.prompt);
        EXPECT_EQ(asked[0].caption, "Velto网盘");
        EXPECT_EQ(asked[0].type, platform::MB_ICONERROR | platform::MB_OK);
    }
}

// EVP_DecodeBlock turns every four characters into three bytes and counts padding as zero bytes,
// so those have to come off again. For "YQ==" it returns 3, pad is 2, and the single byte "a"
// remains.
std::string Unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : (!text.empty() && text.back() == '=' ? 1 : 0);
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

TEST_F(MenuVerbsTest, PageAddressesAndTheUiProgramsPlace) {
    FileRecord r;
    r.Id = "0123456789ABCDEF0123456789ABCDEF";
    r.StoreId = "FEDCBA9876543210FEDCBA9876543210";
    // {"fileId":"<32>","storeId":"<32>","token":"<t>"} is 101 characters and the token.
    for (const auto& tc : {std::make_pair(std::string("a"), ""), std::make_pair(std::string("ab"), "==")}) {
        // Token "a" makes 102 bytes, a multiple of three, so 136 Base64 characters without
        // padding. Token "ab" makes 103, one byte over, so 140 characters ending in "==".
        const json param = PageParameter(r, tc.first);
        const std::string address = PageAddress("http://srv:8080", "SharePage", param);
        const std::string prefix = "http://srv:8080/SharePage/";
        ASSERT_EQ(address.substr(0, prefix.size()), prefix);
        // Cut off by the prefix's length and not at the last slash, because Base64 text may itself
        // contain "/".
        const std::string encoded = address.substr(prefix.size());
        // Compared as text rather than as parsed JSON, which also fixes the order of the members
        // and the absence of blanks.
        EXPECT_EQ(Unbase64(encoded),
                  "{\"fileId\":\"" + r.Id + "\",\"storeId\":\"" + r.StoreId + "\",\"token\":\"" + tc.first + "\"}");
        const std::string tail = encoded.substr(
            encoded.find_first_of('=') == std::string::npos ? encoded.size() : encoded.find_first_of('='));
        EXPECT_EQ(tail, tc.second);
        // OpenSSL's streaming encoder breaks its output every 64 characters. Both texts are longer
        // than that, so a break would show up here.
        EXPECT_EQ(encoded.find_first_of("\n\r"), std::string::npos);
    }
    // The program lies beside the service's folder, so the last folder name is replaced.
    // WebPageTest passes the folder without a trailing slash and expects the same place.
    EXPECT_EQ(platform::UiProgramPath("/opt/app/service/"), "/opt/app/velto");
    EXPECT_EQ(platform::UiProgramPath(""), "/velto");
}

// Adds what a page command needs: a node, a server address, a token and a service folder to
// install the UI program beside. Tests change these service fields after StartRpc, and the next
// command works with the new values.
class WebPageTest : public MenuVerbsTest {
protected:
    void SetUp() override {
        MenuVerbsTest::SetUp();
        AddNode("mySpace/a.txt", 1);
        service.svrUrl = "http://srv:8080";
        service.token = "tok";
        service.modulePath = PathOf("app/service");
        // Also creates the parent folder "app", which InstallUiProgram writes into; an ofstream
        // does not create folders.
        boost::filesystem::create_directories(PathOf("app/service"));
        ASSERT_TRUE(service.StartRpc());
    }
    // The UI program: writes its arguments, one per line, then exits.
    void InstallUiProgram() {
        const std::string out = PathOf("args.txt");
        // The script writes under a .tmp name and renames it at the end, so UiArguments cannot
        // read half a file. The temporary ofstream closes with this statement, which matters
        // because Linux refuses to run a file still open for writing.
        std::ofstream(PathOf("app/velto"))
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out << ".tmp' && mv '" << out << ".tmp' '" << out << "'\n";
        ::chmod(PathOf("app/velto").c_str(), 0755);
    }
    // The program may still be running when the command returns, so its file has to be waited for.
    // If it does not appear, the list is empty and the caller's size check fails.
    std::vector<std::string> UiArguments() {
        testwait::WaitFor([&] { return boost::filesystem::exists(PathOf("args.txt")); });
        std::ifstream in(PathOf("args.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(WebPageTest, EachPageStartsTheUiProgramWithTheAddressAsOneArgument) {
    InstallUiProgram();
    // A server address with a command interpreter's special characters reaches the program as it stands.
    service.svrUrl = "http://srv:8080/x\" & touch " + PathOf("injected") + " & \"";
    // The token holds special characters as well, but it travels inside the Base64 part of the
    // address.
    service.token = "t&k|n";
    for (auto page : {std::make_pair(kCmdRevisionPage, "RevisionPage"), std::make_pair(kCmdSharePage, "SharePage"),
                      std::make_pair(kCmdCollaboraPage, "CollaboraPage")}) {
        // Removes the previous page's output, otherwise UiArguments would return at once with the
        // old arguments.
        boost::filesystem::remove(PathOf("args.txt"));
        EXPECT_EQ(SelectAndInvoke({OnDrive("mySpace/a.txt")}, page.first), platform::S_OK);
        const auto args = UiArguments();
        // The script prints one argument per line, so an address split at a blank or a quote would
        // give more than two.
        ASSERT_EQ(args.size(), 2u) << page.second;
        EXPECT_EQ(args[0], "webview");
        const std::string prefix = service.svrUrl + "/" + page.second + "/";
        ASSERT_EQ(args[1].substr(0, prefix.size()), prefix);
        EXPECT_EQ(json::parse(Unbase64(args[1].substr(prefix.size()))),
                  json({{"fileId", "id-mySpace/a.txt"}, {"storeId", "store-1"}, {"token", "t&k|n"}}));
    }
    // The touch in the server address would have created this file if a shell had interpreted it.
    EXPECT_FALSE(boost::filesystem::exists(PathOf("injected")));
    EXPECT_TRUE(Prompts().empty());
}

// Each row takes away one of token, program and address and leaves the other two in place, so the
// prompt must name the missing one. The command still returns S_OK.
TEST_F(WebPageTest, WhatStopsAPage) {
    struct Case {
        const char* what;
        std::string token;
        std::string url;
        bool program;
        std::string prompt;
    } cases[] = {
        {"not logged in", "", "http://srv", true, "获取服务器Token错误！"},
        {"no UI program", "tok", "http://srv", false,
         "无法打开网页：它由 Velto 桌面程序 " + PathOf("app/velto") + " 显示，本机没有安装该程序。"},
        {"no server address", "tok", "", true, "获取服务器地址错误！"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::UserPrompt::Reset();
        // Starts without program and output, whatever the previous case left behind.
        boost::filesystem::remove(PathOf("app/velto"));
        boost::filesystem::remove(PathOf("args.txt"));
        if (c.program) InstallUiProgram();
        service.token = c.token;
        service.svrUrl = c.url;
        EXPECT_EQ(SelectAndInvoke({OnDrive("mySpace/a.txt")}, kCmdSharePage), platform::S_OK);
        const auto asked = platform::UserPrompt::Asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].text, c.prompt);
        EXPECT_EQ(asked[0].type, platform::MB_ICONERROR | platform::MB_OK);
        EXPECT_FALSE(boost::filesystem::exists(PathOf("args.txt")));
    }
}

TEST(LaunchThroughShellTest, StartsWithAnArgumentVectorAndWaitsWhenAsked) {
    TempDir dir("velto-launch");
    const std::string marker = dir.PathOf("done");
    // sh -c takes the first argument after the script as $0, so the marker's path needs no
    // quoting. The sleep delays the file, so finding it right after the call proves the wait.
    EXPECT_TRUE(LaunchThroughShell("/bin/sh", {"-c", "sleep 0.05; : > \"$0\"", marker}, SW_HIDE, true, "", false));
    EXPECT_TRUE(boost::filesystem::exists(marker));  // waited for its end
    // "out" is a relative name, so it lands in dir only if the child was started there.
    EXPECT_TRUE(LaunchThroughShell("/bin/sh", {"-c", "pwd > out"}, SW_SHOWNORMAL, true, dir.path().string(), false));
    std::string pwd;
    std::getline(std::ifstream(dir.PathOf("out")), pwd);
    EXPECT_EQ(pwd, dir.path().string());
    // Not waiting does not hide a failed start: the call still returns false.
    EXPECT_FALSE(LaunchThroughShell(dir.PathOf("missing"), {}, SW_HIDE, false, "", false));
}

}  // namespace
