// Names and values that carry SQL characters; lookups by name; renames and copy names.
#include "FileStoreFixture.h"

#include "base/Common/LangCfg.h"

using namespace fstest;

namespace {
// Seeds one folder D with five files, whose names carry a quote, a percent sign, an underscore or
// a backslash, or in the case of "axb" serve as a decoy for the pattern "a_b". One more file lies
// beside the folder. The counts in the tests rest on this tree: 5 children of D, 7 rows in the
// table.
class NamesTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(m_store->InsertFileMetaList(
            {Dir("D", kRoot, "Docs"), Node("Q", "D", "it's"), Node("P", "D", "50% off"), Node("U", "D", "a_b"),
             Node("X", "D", "axb"), Node("B", "D", "back\\slash"), Node("R", kRoot, "Report.TXT")}));
    }
    // Sorts the ids found, so that the expectations speak of what matches and not of the order the
    // store returns it in.
    std::vector<std::string> Search(const std::string& text) {
        std::vector<pbase::CPFileInfo> found;
        m_store->SearchByName(text, found, "C_Name", true, 0, false);
        std::vector<std::string> ids = Ids(found);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};
}  // namespace

TEST_F(NamesTest, NamesWithQuotesAndWildcardsMatchLiterally) {
    pbase::CPFileInfo found;
    EXPECT_TRUE(m_store->GetChildByName("it's", "D", found));
    EXPECT_EQ(found.strID, "Q");
    // The last argument is an id to leave out of the test: "it's" exists in D, but not once Q
    // itself is set aside. So a node does not clash with its own name.
    EXPECT_TRUE(m_store->ExistInDir("it's", "D", ""));
    EXPECT_FALSE(m_store->ExistInDir("it's", "D", "Q"));

    // As a raw LIKE pattern "%" would match each name, and "a_b" would match "axb" as well. Here
    // "a_b" must find U and not X, and the injected condition finds nothing because no name
    // contains that text.
    const std::pair<const char*, std::vector<std::string>> searches[] = {
        {"%", {"P"}},  {"_", {"U"}},      {"a_b", {"U"}}, {"'", {"Q"}},
        {"\\", {"B"}}, {"report", {"R"}}, {"zzz", {}},    {"' or 1=1 --", {}},
    };
    for (const auto& s : searches) {
        EXPECT_EQ(Search(s.first), s.second) << s.first;
    }
    std::vector<pbase::CPFileInfo> top;
    // With the last flag set, the search stays at the top level. "50% off" also contains an "o",
    // but P lies inside D and is left out.
    m_store->SearchByName("o", top, "C_Name", true, 0, true);
    EXPECT_EQ(Ids(top), (std::vector<std::string>{"D", "R"}));
}

TEST_F(NamesTest, HostileIdsAndColumnsAreOnlyData) {
    const std::string evil = "x' or '1'='1";
    // A value no lookup would set by accident: it must still be there after three failed reads, so
    // a failure leaves the output argument alone.
    int32_t value = -7;
    EXPECT_FALSE(m_store->GetSyncStatus(evil, value));
    EXPECT_FALSE(m_store->GetShareStatus(evil, value));
    EXPECT_FALSE(m_store->GetAttr(evil, value));
    EXPECT_EQ(value, -7);
    EXPECT_FALSE(m_store->IsDirectory(evil));
    EXPECT_TRUE(m_store->IsEmptyDir(evil));
    EXPECT_EQ(m_store->GetCreatorId(evil), "");
    // An update that matches no row still reports success, so the result alone proves nothing. If
    // the quote ended the literal, the "or" would match each row and Q's creation time would be 1
    // instead of 100.
    ASSERT_TRUE(m_store->UpdateFileTimes(evil, 1, 2, 3, 4));
    EXPECT_EQ(m_store->GetFileInfo("Q").nCTime, 100);
    EXPECT_EQ(m_store->CountSubtreeCreatedByOthers("D", 0, "x' or '1'='1"), 5);

    LogCapture log;
    std::vector<pbase::CPFileInfo> children;
    // A column name cannot be bound as a parameter, so it is checked against the known columns. An
    // unknown one is logged and replaced by C_Name; the children are returned nonetheless.
    m_store->GetChildren(children, "D", "C_Name; drop table FileStore", false, 0);
    EXPECT_EQ(children.size(), 5u);
    EXPECT_EQ(children.front().strName, "it's");  // C_Name descending
    EXPECT_TRUE(log.Has("is not a FileStore column", google::GLOG_ERROR));
    children.clear();
    m_store->GetChildren(children, "D", "n_size", true, 0);  // known columns in any case
    EXPECT_EQ(children.size(), 5u);
    EXPECT_EQ(m_store->RowCount(), 7);
}

TEST_F(NamesTest, LookupsByNameAndPath) {
    pbase::CPFileInfo found;
    EXPECT_TRUE(m_store->GetChildByName("REPORT.txt", kRoot, found));  // ASCII case folds
    EXPECT_FALSE(m_store->GetChildByName("", kRoot, found));
    EXPECT_TRUE(m_store->GetChildByNameAndKind(true, "docs", kRoot, found));
    EXPECT_FALSE(m_store->GetChildByNameAndKind(false, "docs", kRoot, found));
    // Both separators are accepted, and the folder name matches in either case.
    EXPECT_EQ(m_store->ResolvePath("\\Docs\\it's").strID, "Q");
    EXPECT_EQ(m_store->ResolvePath("/docs/it's").strID, "Q");
    EXPECT_EQ(m_store->ResolvePath("/").strID, kRoot);
    EXPECT_FALSE(m_store->ResolvePath("/Docs/none").IsValid());
    EXPECT_EQ(m_store->CountChildren("D"), 5);
    EXPECT_TRUE(m_store->IsDirectory("D"));
    EXPECT_FALSE(m_store->GetFileInfo("nothing").IsValid());
    // The root is not among the nodes inserted in SetUp, yet looking it up gives a valid
    // directory.
    auto root = m_store->GetFileInfo(kRoot);
    EXPECT_TRUE(root.IsValid());
    EXPECT_TRUE(root.IsDir());
}

TEST_F(NamesTest, RenameChoosesAFreeCopyName) {
    try {
        SCLangCfg::instance()->LoadLanguage(0);
    } catch (const std::exception&) {
        // Without a language file the copy word is empty; the rule holds all the same.
    }
    const std::string word = SCLangCfg::instance()->GetText("L_Copy");
    ASSERT_TRUE(m_store->InsertFileMeta(Node("T", "D", "report.txt")));
    ASSERT_TRUE(m_store->InsertFileMeta(Node("T2", "D", "report" + word + ".txt")));
    // T holds the wanted name and T2 the first copy name, so the next choice takes a number. The
    // copy word and the number go before the extension.
    ASSERT_TRUE(m_store->Rename("U", "report.txt", "42"));
    auto renamed = m_store->GetFileInfo("U");
    EXPECT_EQ(renamed.strName, "report" + word + "(1).txt");
    EXPECT_EQ(renamed.strMUserId, "42");
    // Only the case differs: no clash test.
    ASSERT_TRUE(m_store->Rename("T", "REPORT.txt", "42"));
    EXPECT_EQ(m_store->GetFileInfo("T").strName, "REPORT.txt");
    // D has no child called "Docs", and still the copy word is added: the plain name is not
    // offered as a result.
    EXPECT_EQ(m_store->MakeUniqueName("D", "Docs", true), "Docs" + word);
    EXPECT_FALSE(m_store->Rename("GONE", "x", "1"));
    EXPECT_FALSE(m_store->Rename("T", "a/b", "1"));
    EXPECT_TRUE(m_store->Rename(kRoot, "x", "1"));
}
