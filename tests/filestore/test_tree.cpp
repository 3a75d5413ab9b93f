// Node paths, moves, subtree and ancestor queries, parent cycles.
#include "FileStoreFixture.h"

#include "base/Common/Err.h"
#include "base/DB/PDirInfo.h"

using namespace fstest;

namespace {
std::string NPath(TestStore& store, const std::string& id) {
    return store.QueryText("select C_NodePath from FileStore where C_Id = '" + id + "'");
}
}  // namespace

TEST_F(StoreTest, NodePathsFollowNestedParents) {
    // Written in one batch, files listed before their directories: directories go first.
    std::vector<pbase::CPFileInfo> batch = {Node("f", "e", "f.txt"), Dir("d", kRoot, "D"), Dir("e", "d", "E"),
                                            Node("g", "d", "g.txt")};
    ASSERT_TRUE(m_store->InsertFileMetaList(batch));
    EXPECT_EQ(NPath(*m_store, "d"), "//");
    EXPECT_EQ(NPath(*m_store, "e"), "///d/");
    EXPECT_EQ(NPath(*m_store, "g"), "///d/");
    EXPECT_EQ(NPath(*m_store, "f"), "///d//e/");
    EXPECT_EQ(m_store->GetNodePath(kRoot), "/");
    EXPECT_EQ(m_store->GetNodePath("e"), "///d/");
    EXPECT_EQ(m_store->GetNodePath("nope"), "");

    struct Case {
        const char* id;
        const char* parent;
        const char* given;
        const char* stored;
    } cases[] = {
        {"x1", "d", "/x", "/x/"},   // a given path gets its closing "/"
        {"x2", "d", "/x/", "/x/"},  // and is kept as it is otherwise
        {"x3", "missing", "", ""},  // parent row missing: empty path
    };
    LogCapture log;
    for (const Case& c : cases) {
        auto info = Node(c.id, c.parent, c.id);
        info.strNPath = c.given;
        ASSERT_TRUE(m_store->InsertFileMeta(info));
        EXPECT_EQ(NPath(*m_store, c.id), c.stored) << c.id;
    }
    EXPECT_TRUE(log.Has("x3 parent node not exist!", google::GLOG_ERROR));

    // A parent whose own node path is empty: "/" + its path id + "/".
    auto orphanDir = Dir("od", "missing", "OD");
    ASSERT_TRUE(m_store->InsertFileMeta(orphanDir));
    ASSERT_TRUE(m_store->InsertFileMeta(Node("oc", "od", "oc")));
    EXPECT_EQ(NPath(*m_store, "oc"), "/od/");
}

TEST_F(StoreTest, InvalidRecordsAreNotWritten) {
    LogCapture log;
    auto noName = Node("n1", kRoot, "");
    auto ownParent = Node("n2", "n2", "x");
    auto sizeNoObject = Node("n3", kRoot, "big");
    sizeNoObject.llSize = 5;
    for (const auto& info : {noName, ownParent, sizeNoObject}) {
        EXPECT_FALSE(m_store->InsertFileMeta(info));
    }
    EXPECT_EQ(m_store->RowCount(), 0);
    EXPECT_TRUE(log.Has("condition fileInfo.IsValid() is FALSE", google::GLOG_ERROR));
    // In a batch (a server listing, the drive's flush) such a record is left out on its own:
    // it must not keep the others out of the store.
    EXPECT_TRUE(m_store->InsertFileMetaList({Dir("ok", kRoot, "ok"), noName, sizeNoObject, Node("f", "ok", "f")}));
    EXPECT_EQ(m_store->RowCount(), 2);
    EXPECT_TRUE(m_store->IsExist("ok"));
    EXPECT_TRUE(m_store->IsExist("f"));
}

// X/Y/Z and M/N; then M moves below Z. Node paths of M's subtree are not rewritten.
class MovedTreeTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(m_store->InsertFileMetaList({Dir("X", kRoot, "x"), Dir("Y", "X", "y"), Dir("Z", "Y", "z"),
                                                 Dir("M", kRoot, "m"), Dir("N", "M", "n"), Node("F", "N", "f.txt")}));
        ASSERT_TRUE(m_store->InsertFileMeta(Dir("M", "Z", "m")));
        ASSERT_EQ(NPath(*m_store, "M"), "///X//Y//Z/");
        ASSERT_EQ(NPath(*m_store, "N"), "///M/");
    }
};

TEST_F(MovedTreeTest, AncestorsComeTopFirstByDepth) {
    std::vector<pbase::CPFileInfo> ancestors;
    ASSERT_TRUE(m_store->ListAncestors("F", ancestors, kRoot));
    EXPECT_EQ(Ids(ancestors), (std::vector<std::string>{"X", "Y", "Z", "M", "N"}));

    std::vector<std::string> ids;
    m_store->ListAncestorIds("N", ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"X", "Y", "Z", "M", "N"}));

    std::string path;
    ASSERT_TRUE(m_store->GetFolderPath("F", path, kRoot));
    EXPECT_EQ(path, "\\x\\y\\z\\m\\n\\f.txt\\");
    std::string filePath;
    ASSERT_TRUE(m_store->GetFilePath("F", filePath));
    EXPECT_EQ(filePath, "\\x\\y\\z\\m\\n\\f.txt");

    // A stop id inside the chain keeps the ancestors above it and itself.
    ancestors.clear();
    ASSERT_TRUE(m_store->ListAncestors("F", ancestors, "Z"));
    EXPECT_EQ(Ids(ancestors), (std::vector<std::string>{"X", "Y", "Z"}));
    ancestors.clear();
    EXPECT_FALSE(m_store->ListAncestors(kRoot, ancestors, kRoot));
    ids.clear();
    m_store->ListAncestorIds(kRoot, ids);
    EXPECT_EQ(ids, std::vector<std::string>{kRoot});
}

TEST_F(MovedTreeTest, SubtreeQueriesFollowParentLinks) {
    auto ids = m_store->ListSubtreeIds("X");
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, (std::vector<std::string>{"F", "M", "N", "X", "Y", "Z"}));
    EXPECT_TRUE(m_store->IsDirInTree("N", "X"));
    EXPECT_FALSE(m_store->IsDirInTree("F", "X"));  // files never match
    EXPECT_FALSE(m_store->IsDirInTree("X", "M"));
    EXPECT_EQ(*m_store->ListSubtreeIds("F"), std::vector<std::string>{"F"});
    EXPECT_EQ(m_store->ListSubtreeIds(kRoot)->size(), 6u);
    try {
        m_store->ListSubtreeIds("GONE");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Error code: Err_Unknow, Msg: Dir id GONE not exist!\n");
    }
}

TEST_F(StoreTest, SubtreeConditionMatchesPrefixLiterally) {
    // Path ids with LIKE wildcards must not let a sibling match.
    ASSERT_TRUE(m_store->InsertFileMetaList({Dir("a_", kRoot, "A"), Dir("ab", kRoot, "B"), Node("c1", "a_", "c1"),
                                             Node("c2", "ab", "c2"), Dir("p%", kRoot, "P"), Node("c3", "p%", "c3"),
                                             Dir("pq", kRoot, "Q"), Node("c4", "pq", "c4")}));
    pbase::FileStoreStat stat;
    ASSERT_TRUE(m_store->GetSubtreeStat("a_", stat));
    EXPECT_EQ(stat.nFileCount, 1);
    EXPECT_EQ(stat.nDirCount, 0);
    ASSERT_TRUE(m_store->DeleteList({"p%"}));
    EXPECT_FALSE(m_store->IsExist("c3"));
    EXPECT_TRUE(m_store->IsExist("c4"));
    EXPECT_TRUE(m_store->IsExist("pq"));
    // The quoted-id form escapes quotes.
    EXPECT_NE(pbase::CFileStore::SubtreeConditionForId("a'b").find("'a''b'"), std::string::npos);
}

TEST_F(StoreTest, SubtreeDeleteAndDirectDeletes) {
    ASSERT_TRUE(m_store->InsertFileMetaList({Dir("D", kRoot, "d"), Dir("E", "D", "e"), Node("F", "E", "f"),
                                             Dir("S", kRoot, "sibling"), Node("G", "S", "g")}));
    ASSERT_TRUE(m_store->DeleteIdList({"E"}));
    EXPECT_TRUE(m_store->IsExist("F"));  // by id only: the child stays
    ASSERT_TRUE(m_store->InsertFileMeta(Dir("E", "D", "e")));
    ASSERT_TRUE(m_store->DeleteList({"D", "nothing"}));
    EXPECT_EQ(m_store->RowCount(), 2);
    EXPECT_TRUE(m_store->IsExist("S"));
    EXPECT_TRUE(m_store->IsExist("G"));
}

TEST_F(StoreTest, NodeWithoutPathIdTakesItsDescendantsByParentLinks) {
    // A server record without a path id, written while its parent row was missing: empty node
    // path and empty path id. Its "child prefix" would be "//", the prefix of every node.
    auto orphan = Node("O", "MISSING", "orphan");
    orphan.strPathId.clear();
    // Two directories under the root without path ids: their children share the node path "////".
    auto e1 = Dir("E1", kRoot, "e1");
    auto e2 = Dir("E2", kRoot, "e2");
    e1.strPathId.clear();
    e2.strPathId.clear();
    ASSERT_TRUE(m_store->InsertFileMetaList(
        {Dir("D", kRoot, "d"), Node("F", "D", "f"), orphan, e1, e2, Node("C1", "E1", "c1"), Node("C2", "E2", "c2")}));
    ASSERT_EQ(NPath(*m_store, "O"), "");
    ASSERT_EQ(NPath(*m_store, "C2"), "////");

    // Its prefix would match everything: the node and what hangs below it by parent links go.
    ASSERT_TRUE(m_store->DeleteList({"O"}));
    EXPECT_EQ(m_store->RowCount(), 6);
    ASSERT_TRUE(m_store->InsertFileMeta(Node("G1", "C1", "g1")));
    pbase::FileStoreStat stat;
    ASSERT_TRUE(m_store->GetSubtreeStat("E1", stat));
    EXPECT_EQ(stat.nFileCount, 2);  // C1 and the node below it
    ASSERT_TRUE(m_store->DeleteWithSubtreeLocked("E1"));
    EXPECT_FALSE(m_store->IsExist("E1"));
    EXPECT_FALSE(m_store->IsExist("C1"));
    EXPECT_FALSE(m_store->IsExist("G1"));
    EXPECT_TRUE(m_store->IsExist("C2"));  // a child of the other directory stays
    EXPECT_TRUE(m_store->IsExist("F"));
    ASSERT_TRUE(m_store->GetSubtreeStat("E2", stat));
    EXPECT_EQ(stat.nFileCount, 1);
    EXPECT_EQ(*m_store->ListSubtreeIds("E2"), (std::vector<std::string>{"E2", "C2"}));
}

TEST_F(StoreTest, ParentCycleStopsRecursiveQueries) {
    // A <-> B from bad server data; F hangs below the cycle.
    auto a = Dir("A", "B", "a");
    a.strNPath = "/b/";
    auto b = Dir("B", "A", "b");
    b.strNPath = "/a/";
    auto f = Node("F", "A", "f");
    f.strNPath = "/b/a/";
    m_store->StopModifyTracking();
    ASSERT_TRUE(m_store->InsertFileMetaList({a, b, f, Dir("R", kRoot, "ok")}));

    LogCapture log;
    auto ids = m_store->ListSubtreeIds("A");
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, (std::vector<std::string>{"A", "B", "F"}));
    EXPECT_TRUE(log.Has("Parent cycle", google::GLOG_ERROR));
    EXPECT_FALSE(m_store->IsDirInTree("F", "A"));
    EXPECT_TRUE(m_store->IsDirInTree("B", "A"));

    std::vector<std::string> chain;
    m_store->ListAncestorIds("F", chain);
    EXPECT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.back(), "F");
    std::vector<pbase::CPFileInfo> ancestors;
    EXPECT_TRUE(m_store->ListAncestors("F", ancestors, kRoot));
    EXPECT_EQ(ancestors.size(), 2u);
    std::string path;
    EXPECT_TRUE(m_store->GetFolderPath("F", path, kRoot));
    EXPECT_TRUE(log.Has("has a cycle", google::GLOG_ERROR));

    // The cycle cannot be reached from the root: its rows are feral and go away.
    ASSERT_TRUE(m_store->DeleteFeralNodes(0));
    EXPECT_EQ(m_store->RowCount(), 1);
    EXPECT_TRUE(m_store->IsExist("R"));
}

TEST_F(StoreTest, LoadDirTreeOfADirectory) {
    ASSERT_TRUE(m_store->InsertFileMetaList({Dir("D", kRoot, "d"), Dir("E", "D", "e"), Node("F", "E", "f")}));
    auto tree = m_store->LoadDirTree("E");
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->GetChildMap().size(), 2u);
    EXPECT_EQ(tree->GetRootInfo().strNPath, "///D");
    EXPECT_EQ(tree->GetRootInfo().strLocalParentDir, "\\d\\e\\");
    EXPECT_FALSE(m_store->LoadDirTree("GONE"));
}
