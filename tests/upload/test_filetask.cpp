// Server-side move and copy of uploaded files onto a name that is taken: the user's answer to the
// conflict decides which bytes the destination holds afterwards.
#include "UploadFixture.h"
#include "vd/net/protocol.h"

namespace uploadtest {
namespace {

// Runs a server-side copy or move of a.txt into a folder that already holds an a.txt, once for
// each operation and answer. Each round uploads both files, queues the answer, runs the task, then
// checks the result code, the single prompt and what the server holds in both folders. The rounds
// share one server store and one upload manager, so each works in its own pair of folders.
class MoveCopyConflictTest : public UploadTest {
protected:
    // The node of that name in the folder on the server; null when there is none.
    json Child(const std::string& strParent, const std::string& strName) {
        for (const auto& c : peer().Control("POST", "children", {{"storeId", m_strStore}, {"parentId", strParent}}))
            if (c["name"] == strName) return c;
        return nullptr;
    }
};

TEST_F(MoveCopyConflictTest, ConflictAnswersDecideTheDestinationsBytes) {
    struct Case {
        const char* operate;
        int nAnswer;
        bool bDestGetsSource;
        bool bSourceStays;
    };
    const Case cases[] = {
        {"copy", platform::IDYES, true, true},
        {"copy", platform::IDNO, false, true},
        {"move", platform::IDYES, true, false},
        {"move", platform::IDNO, false, true},
    };
    StartUpload();
    SCProtocol::instance()->SetTaskPollInterval(10);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operate) + (c.nAnswer == platform::IDYES ? " replace" : " skip"));
        CPFileInfo src = MakeDir("src" + std::to_string(n));
        CPFileInfo dst = MakeDir("dst" + std::to_string(n));
        // Size and seed both depend on n, so no two files in the test are alike: round 0 uses
        // seeds 10 and 20, round 3 uses 13 and 23.
        const std::string mine = Bytes(2 * kMiB + n, 10 + n);
        const std::string theirs = Bytes(4000 + n, 20 + n);
        CPFileInfo a = WriteFile("a.txt", mine, src.strID);
        CPFileInfo b = WriteFile("a.txt", theirs, dst.strID);
        ++n;
        // The task works on the server's nodes, so both uploads must be finished first; the fake
        // clock has to be moved on for quiet periods to pass.
        ASSERT_TRUE(WaitFor([&] {
            if (Status(a.strID) == 1 && Status(b.strID) == 1) return true;
            m_clock.Advance(5);
            return false;
        }));
        platform::UserPrompt::Reset();
        platform::UserPrompt::QueueAnswers({c.nAnswer});
        EXPECT_EQ(SCProtocol::instance()->RunFileTask(c.operate, m_strStore, a.strID, m_strStore, dst.strID, false),
                  c.nAnswer == platform::IDYES ? "OK" : "FileNameRepeat");
        auto asked = platform::UserPrompt::Asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"替换", "跳过", "取消"}));

        json landed = Child(dst.strID, "a.txt");
        ASSERT_FALSE(landed.is_null());
        // Looked up by name, so the check holds whichever node id the destination ends up with.
        json bytes = ServerFile(landed["id"]);
        EXPECT_EQ(bytes["md5"], Md5(c.bDestGetsSource ? mine : theirs));
        EXPECT_EQ(!Child(src.strID, "a.txt").is_null(), c.bSourceStays);
    }
}

}  // namespace
}  // namespace uploadtest
