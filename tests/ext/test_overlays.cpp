// The six overlays: membership from the status pipes, priorities and icons.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ext/ExtFixture.h"
#include "platform/Folders.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/ModuleSupport.h"
#include "vd/win/overlaybadges/OverlayBadgesModule.h"
#include "vd/win/overlaybadges/Overlays.h"

namespace {

using exttest::U16;

// Tests the overlay objects the way a file manager meets them. SetUp gets each class's factory,
// creates one overlay from it and keeps that overlay by class name; TearDown releases them all.
// Claims puts one path to the whole set and picks the winner, while the fixture's service answers
// from its nodes map and records each question, so a test sets a node first and then asks. Other
// tests put a server of their own, or a busy pipe, in the service's place.
class OverlayTest : public exttest::ExtTest {
protected:
    void SetUp() override {
        ExtTest::SetUp();
        drive = UseDriveY();
        for (const OverlayKind* kind : kOverlayKinds) {
            platform::IClassFactory* factory = nullptr;
            ASSERT_EQ(overlaybadges::GetClassObject(kind->clsid, platform::IID_IClassFactory,
                                                    reinterpret_cast<void**>(&factory)),
                      platform::S_OK);
            platform::IShellIconOverlayIdentifier* overlay = nullptr;
            ASSERT_EQ(factory->CreateInstance(nullptr, platform::IID_IShellIconOverlayIdentifier,
                                              reinterpret_cast<void**>(&overlay)),
                      platform::S_OK);
            // The overlay keeps itself alive from here on. The reference from CreateInstance
            // passes to the map, and TearDown gives it back.
            factory->Release();
            overlays[kind->className] = overlay;
        }
    }
    void TearDown() override {
        // The map only holds overlays whose creation passed the assertions in SetUp, so this also
        // holds when SetUp stopped halfway.
        for (auto& o : overlays) o.second->Release();
        // Two tests change these waits. The setting belongs to no object, so without this line it
        // would carry over into later tests.
        SetStatusBusyWaitForTest(100, 6000);
        ExtTest::TearDown();
    }
    // The classes that claim the path, and the one the file manager shows (the lowest priority number).
    std::pair<std::vector<std::string>, std::string> Claims(const std::string& path) {
        std::vector<std::string> members;
        std::string best;
        // Above every real priority (0 to 5), so the first member always replaces it. With no
        // member at all, best stays empty.
        int bestPriority = 100;
        const std::u16string wide = U16(path);
        for (auto& o : overlays) {
            if (o.second->IsMemberOf(wide.c_str(), 0) != platform::S_OK) continue;
            // The map is sorted by class name, so members come out in alphabetical order. The
            // expected lists must be written in that order too.
            members.push_back(o.first);
            int priority = 0;
            // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
            // returns a value.
            EXPECT_EQ(o.second->GetPriority(&priority), platform::S_OK);
            if (priority < bestPriority) {
                bestPriority = priority;
                best = o.first;
            }
        }
        return {members, best};
    }

    std::string drive;
    std::map<std::string, platform::IShellIconOverlayIdentifier*> overlays;  // by class name, sorted
};

TEST_F(OverlayTest, MembershipAndWhichBadgeWins) {
    ASSERT_TRUE(service.StartStatusPipes());
    struct Case {
        // 3 and 5 both mean syncing, 6 and 7 both mean error; 0, 8 and -1 fall outside what any
        // class claims.
        int32_t sync;
        // Counts for the lock class alone and is independent of sync, so a path can have two
        // members. For 7/1 error (priority 0) beats lock (2); for 2/1 lock (2) beats add (3).
        int32_t share;
        std::vector<std::string> members;
        std::string shown;
    } cases[] = {
        {1, 0, {"COverlaySynced"}, "COverlaySynced"},
        {1, 1, {"COverlayLock", "COverlaySynced"}, "COverlayLock"},
        {2, 0, {"COverlayAdd"}, "COverlayAdd"},
        {3, 0, {"COverlaySyncing"}, "COverlaySyncing"},
        {4, 0, {"COverlayMeta"}, "COverlayMeta"},
        {5, 0, {"COverlaySyncing"}, "COverlaySyncing"},
        {6, 0, {"COverlayError"}, "COverlayError"},
        {7, 1, {"COverlayError", "COverlayLock"}, "COverlayError"},
        {2, 1, {"COverlayAdd", "COverlayLock"}, "COverlayLock"},
        {1, 3, {"COverlaySynced"}, "COverlaySynced"},  // the lock pipe's answer must be 1 exactly
        {0, 0, {}, ""},
        {8, 0, {}, ""},
        {-1, 0, {}, ""},
    };
    for (const auto& c : cases) {
        // Both numbers go into the name, so each case has a path of its own and its questions can
        // be told apart afterwards. The Chinese characters also take the path through the UTF-16
        // conversion.
        const std::string path = drive + "/mySpace/文件 " + std::to_string(c.sync) + "-" + std::to_string(c.share);
        service.nodes[path] = {"id", "store", c.sync, c.share};
        const auto claims = Claims(path);
        EXPECT_EQ(claims.first, c.members) << c.sync << "/" << c.share;
        EXPECT_EQ(claims.second, c.shown) << c.sync << "/" << c.share;
    }
    // Each class asks its own pipe, with the path as the file manager gave it.
    const auto asked = service.StatusQuestions();
    for (const char* kind : {"add", "error", "lock", "meta", "synced", "syncing"}) {
        // A recorded question is the pipe's name, a blank and the path. Only the first case uses
        // "1-0", so each pipe must have seen it exactly once; a class asking twice or on another's
        // pipe changes the count.
        const std::string q = std::string("veltoexplorerfilesyncstatus-") + kind + " " + drive + "/mySpace/文件 1-0";
        EXPECT_EQ(std::count(asked.begin(), asked.end(), q), 1) << q;
    }
}

TEST_F(OverlayTest, NoAnswerMeansNoBadge) {
    ASSERT_TRUE(service.StartStatusPipes());
    // Paths the service knows no node for, on the drive or not, are asked for like any other.
    const std::string local = PathOf("home/a.txt");
    EXPECT_TRUE(Claims(local).first.empty());
    EXPECT_TRUE(Claims(drive + "/mySpace/unknown").first.empty());
    const auto asked = service.StatusQuestions();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "veltoexplorerfilesyncstatus-add " + local), asked.end());
    // A null path is a plain no, not an error.
    EXPECT_EQ(overlays["COverlayAdd"]->IsMemberOf(nullptr, 0), platform::S_FALSE);

    // With the service stopped, or a pipe that stays busy, every class says no.
    service.Stop();
    // With the service running this node would be claimed by add and lock, so an empty result can
    // only come from the missing answer.
    service.nodes[drive + "/a"] = {"id", "store", 2, 1};
    EXPECT_TRUE(Claims(drive + "/a").first.empty());
    // Far shorter than the normal waits, so the test doesn't sit through them before the busy pipe
    // is given up.
    SetStatusBusyWaitForTest(5, 30);
    exttest::BusyPipe busy("veltoexplorerfilesyncstatus-add");
    const std::u16string wide = U16(drive + "/a");
    EXPECT_EQ(overlays["COverlayAdd"]->IsMemberOf(wide.c_str(), 0), platform::S_FALSE);
    // A failed status query stays silent: the user gets no prompt for it.
    EXPECT_TRUE(Prompts().empty());
}

TEST_F(OverlayTest, APipeOutOfReachForAMomentIsWaitedFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the runtime folder to another user";
    ASSERT_TRUE(service.StartStatusPipes());
    service.nodes[drive + "/w.txt"] = {"id", "store", 2, 0};
    // The upper limit must be well above the 100 ms for which the folder is away, or the query
    // would give up before it comes back.
    SetStatusBusyWaitForTest(5, 5000);
    // The runtime folder belongs to another user for a moment: the pipe can't be reached (EACCES).
    const std::string runtime = platform::RuntimeDir();
    ASSERT_FALSE(runtime.empty());
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    // Started only after the folder has changed hands, so the query below begins while the pipe is
    // out of reach.
    std::thread giveBack([&runtime] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::chown(runtime.c_str(), ::getuid(), ::getgid()), 0);
    });
    const std::u16string wide = U16(drive + "/w.txt");
    // Kept and checked after the join: leaving the test with the thread still joinable would end
    // the program.
    const platform::HRESULT member = overlays["COverlayAdd"]->IsMemberOf(wide.c_str(), 0);
    giveBack.join();
    EXPECT_EQ(member, platform::S_OK);
}

TEST_F(OverlayTest, TheStatusQuestionOnTheWire) {
    // One UTF-16LE message without terminator; a reply of four little-endian bytes.
    std::string seen;
    platform::LocalPipeServer server("veltoexplorerfilesyncstatus-meta",
                                     [&seen](const std::string& req, std::string* r) {
                                         seen = req;
                                         *r = std::string("\x04\x00\x00\x01", 4);
                                         return true;
                                     });
    ASSERT_TRUE(server.Start());
    // The bytes 04 00 00 01 give 4 + (1 << 24). The high byte shows that all four bytes are read
    // and in which order.
    EXPECT_EQ(QuerySyncState("veltoexplorerfilesyncstatus-meta", u"/Y/\u6587"), 0x01000004u);
    // Four units make eight bytes, with U+6587 sent as 87 65. The explicit length is needed
    // because the text contains zero bytes.
    EXPECT_EQ(seen, std::string("/\0Y\0/\0\x87\x65", 8));
}

TEST_F(OverlayTest, PrioritiesAndIcons) {
    // No two classes share a priority, so the badge shown never depends on the order of asking.
    const std::map<std::string, std::pair<int, std::string>> expected = {
        {"COverlayAdd", {3, "add.ico"}},         {"COverlayMeta", {4, "meta.ico"}},
        {"COverlaySyncing", {1, "syncing.ico"}}, {"COverlaySynced", {5, "synced.ico"}},
        {"COverlayError", {0, "error.ico"}},     {"COverlayLock", {2, "lock.ico"}},
    };
    const std::string module = ModuleFileOf(reinterpret_cast<const void*>(&QuerySyncState));
    // Keeps the slash at the end. The icons are expected in img beside the file that contains the
    // code.
    const std::string folder = module.substr(0, module.rfind('/') + 1);
    for (auto& o : overlays) {
        SCOPED_TRACE(o.first);
        int priority = -1;
        EXPECT_EQ(o.second->GetPriority(&priority), platform::S_OK);
        EXPECT_EQ(priority, expected.at(o.first).first);
        char16_t buffer[4096];
        // Starts at a value other than the expected 0, so the check below fails if the call leaves
        // it alone.
        int index = 7;
        uint32_t flags = 0;
        EXPECT_EQ(o.second->GetOverlayInfo(buffer, 4096, &index, &flags), platform::S_OK);
        EXPECT_EQ(Utf16ToUtf8(buffer), folder + "img/" + expected.at(o.first).second);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(flags, platform::ISIOI_ICONFILE | platform::ISIOI_ICONINDEX);
        // A buffer too small for the path is left empty, never overrun.
        const size_t length = U16(folder + "img/" + expected.at(o.first).second).size();
        // One unit for the terminator and one spare; the filler shows which units were written.
        std::vector<char16_t> small(length + 2, u'#');
        // The terminator needs a unit as well: a path of 20 units is refused with room for 20 and
        // fits with room for 21.
        EXPECT_EQ(o.second->GetOverlayInfo(small.data(), static_cast<int>(length), &index, &flags), platform::S_OK);
        EXPECT_EQ(small[0], u'\0');
        EXPECT_EQ(small[length], u'#');
        EXPECT_EQ(o.second->GetOverlayInfo(small.data(), static_cast<int>(length + 1), &index, &flags), platform::S_OK);
        EXPECT_EQ(small[length], u'\0');
    }
    EXPECT_EQ(overlays["COverlayAdd"]->GetPriority(nullptr), platform::E_POINTER);
}

TEST_F(OverlayTest, IdentitiesOfTheClassesAndTheirInterfaces) {
    struct Ids {
        const OverlayKind* kind;
        const char* clsid;
        const char* iid;
    } table[] = {
        {&kOverlayAdd, "{6958D7ED-FAD2-4DE8-A0E8-48406AB1730E}", "{ACCD7CDC-29B7-40E8-B24A-167FA68BCFF5}"},
        {&kOverlayMeta, "{7D1D6304-E1E4-4E14-ACDE-F725D25E9B0B}", "{BA18C6F0-6276-4E6A-9205-1207573AC644}"},
        {&kOverlaySyncing, "{1930872B-B66B-46ED-950E-07A579B6D1B8}", "{491CA5D3-5D05-4653-A902-A1CD89BBA104}"},
        {&kOverlaySynced, "{7BA86E91-E549-49E7-8929-90EBF34FAC1D}", "{1C0A36C5-C381-429B-AB86-0AFA774F1E4D}"},
        {&kOverlayError, "{FF009F76-C065-4B67-820B-507CB801874C}", "{FCA6212D-2396-4F6A-A7EB-9B6AFBAB8A86}"},
        {&kOverlayLock, "{B3549F58-1247-4D27-9893-168106E99E1F}", "{12AB31A3-AC45-4B38-ACAF-78E71E7ED908}"},
    };
    for (const auto& t : table) {
        EXPECT_EQ(platform::GuidText(t.kind->clsid), t.clsid);
        EXPECT_EQ(platform::GuidText(t.kind->iid), t.iid);
        platform::IShellIconOverlayIdentifier* overlay = overlays[t.kind->className];
        for (const platform::IID& iid : {t.kind->iid, platform::IID_IDispatch, platform::IID_IUnknown}) {
            void* p = nullptr;
            EXPECT_EQ(overlay->QueryInterface(iid, &p), platform::S_OK);
            // Each successful QueryInterface adds a reference, which has to be given back or the
            // overlay would outlive TearDown.
            static_cast<platform::IUnknown*>(p)->Release();
        }
        void* p = nullptr;
        // Asks for the next row's interface, and the last row wraps round to the first: (5 + 1) %
        // 6 = 0. An overlay must not answer for another class.
        EXPECT_EQ(overlay->QueryInterface(table[(&t - table + 1) % 6].kind->iid, &p), platform::E_NOINTERFACE);
    }
    EXPECT_EQ(platform::GuidText(kClsidMenuVerbsEx), "{F116497B-7CC7-4DAA-9BF1-F570332B805A}");
    EXPECT_EQ(platform::GuidText(kClsidMoveGuard), "{CA0D7620-C554-4909-8DC3-B3BC96D24209}");
}

}  // namespace
