// The in-memory directory tree: a scanned temp folder, hand-built store trees, merges and re-basing.

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "base/DB/PDirInfo.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

namespace {

namespace fs = boost::filesystem;
using pbase::CPFileInfo;
using pbase::CProDirInfo;

// Tests the in-memory tree of CPFileInfo records: filling it from a folder, rewriting its paths
// and ids, matching two trees, and coping with broken parent links. A tree keeps its records in a
// map by id, their sequence in a second map from order number to id, and its totals in the root
// info. The scan tests create a real folder, give it to a constructor or Init, and then call
// ScanLocal, which fills all three. The merge and lookup tests use MakeTree instead, which fills
// both maps directly and then calls CountNodes for the totals.
void WriteFile(const fs::path& p, const std::string& content) { std::ofstream(p.string()) << content; }

// A folder A holding b.txt (3 bytes), .hidden (1 byte) and sub/c.txt (5 bytes).
class ScannedTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "sub");
        WriteFile(root_ / "b.txt", "bbb");
        WriteFile(root_ / ".hidden", "h");
        WriteFile(root_ / "sub" / "c.txt", "ccccc");
    }

    // The record of the given name; fails the test when there is not exactly one.
    const CPFileInfo& ByName(CProDirInfo& tree, const std::string& name) {
        // Goes through all records, because the map is keyed by id and a name may occur more than
        // once. The reference returned points into the tree's own map, so later changes to the
        // record show through it.
        const CPFileInfo* found = nullptr;
        int n = 0;
        for (const auto& kv : tree.GetChildMap()) {
            if (kv.second.strName == name) {
                found = &kv.second;
                ++n;
            }
        }
        EXPECT_EQ(n, 1) << name;
        // EXPECT_EQ does not end the function, so something must be returned even when the name is
        // missing. It is static so that the reference outlives the call.
        static CPFileInfo none(false);
        return found ? *found : none;
    }

    TempDir tmp_{"pdir"};
    // The order of these members matters: base_ is built from tmp_, and root_ from base_.
    const fs::path base_ = tmp_.path();
    const fs::path root_ = base_ / "A";
};

TEST_F(ScannedTreeTest, ScanWithRootGivesNodePathsCountsAndDepthFirstOrder) {
    CProDirInfo tree(root_.string(), "PARENT", "9", "1001");
    // The root id exists as soon as the tree is constructed, before any scan, and the paths below
    // are built on it.
    const std::string rootId = tree.GetRootInfo().strID;
    ASSERT_EQ(rootId.size(), 32u);
    EXPECT_EQ(tree.GetRootInfo().strName, "A");
    EXPECT_EQ(tree.GetRootInfo().strLocalParentDir, base_.generic_string());

    tree.ScanLocal("/X", true);
    const pbase::DirRootInfo& info = tree.GetRootInfo();
    // ScanLocal adds the closing slash to "/X". SetRootNPath, tested further down, keeps its text
    // as given.
    EXPECT_EQ(info.strNPath, "/X/");
    // A itself counts as a folder next to sub. With the three files that makes the 5 records, and
    // the size is 3 + 1 + 5 = 9 bytes.
    EXPECT_EQ(info.nDirCount, 2);
    EXPECT_EQ(info.nFileCount, 3);  // the hidden file counts too
    EXPECT_EQ(info.llSize, 9);
    ASSERT_EQ(tree.GetChildMap().size(), 5u);

    const CPFileInfo& a = tree.GetChildMap().at(rootId);
    EXPECT_EQ(a.strNPath, "/X/");
    EXPECT_EQ(a.strParentID, "PARENT");
    EXPECT_EQ(a.type, pbase::TYPE_DIR);
    const CPFileInfo& b = ByName(tree, "b.txt");
    const CPFileInfo& sub = ByName(tree, "sub");
    const CPFileInfo& c = ByName(tree, "c.txt");
    // A node path lists the ids of the folders above a record, not their names, and leaves out the
    // record's own id. So b.txt and sub, both directly in A, have the same path, and c.txt has the
    // id of sub added to it.
    EXPECT_EQ(b.strNPath, "/X/" + rootId + "/");
    EXPECT_EQ(sub.strNPath, "/X/" + rootId + "/");
    EXPECT_EQ(c.strNPath, "/X/" + rootId + "/" + sub.strID + "/");
    EXPECT_EQ(c.strParentID, sub.strID);
    EXPECT_EQ(b.strParentID, rootId);
    EXPECT_EQ(b.strStoreId, "9");
    EXPECT_EQ(b.strCUserId, "1001");
    EXPECT_EQ(b.llSize, 3);
    EXPECT_EQ(c.strLocalDir, (root_ / "sub").generic_string());

    // Computed paths agree with the scanned ones.
    for (const auto& kv : tree.GetChildMap()) {
        EXPECT_EQ(tree.GetNodePath(kv.first), kv.second.strNPath) << kv.second.strName;
    }

    // Order numbers: A first, then its entries as listed, with c.txt right after sub.
    const auto& order = tree.GetOrderMap();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.begin()->first, 1);
    EXPECT_EQ(order.begin()->second, rootId);
    std::vector<std::string> ids;
    for (const auto& kv : order) {
        ids.push_back(kv.second);
    }
    // The file system may list the entries of A in any order, so the whole sequence cannot be
    // compared. What is certain is that c.txt, the only entry of sub, comes directly after it.
    auto subPos = std::find(ids.begin(), ids.end(), sub.strID);
    ASSERT_NE(subPos, ids.end());
    ASSERT_NE(subPos + 1, ids.end());
    EXPECT_EQ(*(subPos + 1), c.strID);

    // Relative paths start with the root's name and use backslashes; local folders use forward
    // slashes and end with one.
    EXPECT_EQ(tree.GetRelativeAllPath(c), "A\\sub\\c.txt");
    EXPECT_EQ(tree.GetLocalDirOf(c), root_.generic_string() + "/sub/");
    EXPECT_EQ(tree.GetLongestRelativePath(), L"A\\sub\\c.txt");
}

TEST_F(ScannedTreeTest, EmptyRootNodePathAndNoRootRecord) {
    CProDirInfo tree(root_.string(), "PRESET", "PARENT", "9", "1001");
    EXPECT_EQ(tree.GetRootInfo().strID, "PRESET");
    // With false no record is made for A, yet its id still heads the node paths of its entries.
    // That leaves 4 records and a folder count of 1, for sub alone.
    tree.ScanLocal("", false);
    EXPECT_FALSE(tree.HasNode("PRESET"));
    EXPECT_EQ(tree.GetChildMap().size(), 4u);
    EXPECT_EQ(ByName(tree, "b.txt").strNPath, "PRESET/");
    EXPECT_EQ(ByName(tree, "c.txt").strNPath, "PRESET/" + ByName(tree, "sub").strID + "/");
    EXPECT_EQ(tree.GetRootInfo().nDirCount, 1);
}

TEST_F(ScannedTreeTest, InitRefusesFilesAndMissingPaths) {
    for (const fs::path& p : {root_ / "b.txt", base_ / "missing"}) {
        CProDirInfo tree;
        EXPECT_FALSE(tree.Init(p.string(), "P", "9", "1"));
        // A scan after a refused Init must do nothing, so a caller that ignores the result still
        // gets an empty tree.
        tree.ScanLocal("/X/", true);
        EXPECT_TRUE(tree.GetChildMap().empty());
        EXPECT_TRUE(tree.GetRootInfo().strID.empty());
    }
    CProDirInfo trailing;
    EXPECT_TRUE(trailing.Init(root_.string() + "/", "P", "9", "1"));
    // The closing slash must not turn the name into an empty one.
    EXPECT_EQ(trailing.GetRootInfo().strName, "A");
}

TEST_F(ScannedTreeTest, LinkLoopIsNotFollowedForever) {
    // The link leads back to A, so a walk that followed it would go through sub/back/sub/back
    // without end.
    fs::create_directory_symlink(root_, root_ / "sub" / "back");
    LogCapture log;
    CProDirInfo tree(root_.string(), "P", "9", "1");
    tree.ScanLocal("/", true);
    EXPECT_TRUE(log.Has("Folder loop not followed", google::GLOG_ERROR));
    // The link itself is recorded once, as a folder; nothing below it.
    const CPFileInfo& back = ByName(tree, "back");
    EXPECT_EQ(back.type, pbase::TYPE_DIR);
    for (const auto& kv : tree.GetChildMap()) {
        EXPECT_NE(kv.second.strParentID, back.strID);
    }
}

TEST_F(ScannedTreeTest, NamedPipeInTheFolderDoesNotStopTheWalk) {
    const fs::path fifo = root_ / "sub" / "pipe";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    CProDirInfo tree(root_.string(), "P", "9", "1");
    // Opening a pipe for reading blocks until a writer appears. The walk therefore runs on a
    // thread of its own, so that a wait of 10 seconds can be reported as a failure instead of
    // hanging the run.
    auto walked = std::async(std::launch::async, [&] { tree.ScanLocal("/", true); });
    if (walked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the walk waited on the pipe";
        // Opening the write end lets a reader blocked in open go on. O_NONBLOCK keeps this call
        // from blocking too: with no reader it fails and returns -1, hence the check before close.
        const int other = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // release it so the test can end
        walked.wait();
        if (other >= 0) {
            ::close(other);
        }
    }
    // Also rethrows anything ScanLocal threw on the other thread.
    walked.get();
    // Recorded like any other entry, and the walk went on past it.
    EXPECT_EQ(ByName(tree, "pipe").llSize, 0);
    EXPECT_EQ(ByName(tree, "pipe").strParentID, ByName(tree, "sub").strID);
    EXPECT_EQ(tree.GetChildMap().size(), 6u);
    EXPECT_EQ(tree.GetRootInfo().nFileCount, 4);
}

TEST_F(ScannedTreeTest, InterruptedWalkLeavesWithTheInterruption) {
    std::atomic<bool> go{false};
    std::atomic<bool> interrupted{false};
    CProDirInfo tree(root_.string(), "P", "9", "1");
    boost::thread worker([&] {
        // Holds the worker back until interrupt has been called. The request then stays pending
        // until the thread reaches an interruption point, which has to happen inside ScanLocal;
        // without this wait the walk could finish before the request came.
        while (!go) {}
        try {
            tree.ScanLocal("/", true);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    worker.interrupt();
    go = true;
    worker.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(tree.GetChildMap().size(), 1u);  // only the root record was added before the first entry
}

TEST_F(ScannedTreeTest, RebaseRenameAndLocalDirs) {
    CProDirInfo tree(root_.string(), "P", "9", "1001");
    tree.ScanLocal("/X/", true);
    const std::string rootId = tree.GetRootInfo().strID;
    const std::string subId = ByName(tree, "sub").strID;

    tree.SetRootNPath("/Y/Z");
    // The root record takes the new path exactly as given, without a closing slash, while the
    // paths of its entries get one before the root id.
    EXPECT_EQ(tree.GetChildMap().at(rootId).strNPath, "/Y/Z");
    EXPECT_EQ(ByName(tree, "b.txt").strNPath, "/Y/Z/" + rootId + "/");
    EXPECT_EQ(ByName(tree, "c.txt").strNPath, "/Y/Z/" + rootId + "/" + subId + "/");
    EXPECT_EQ(tree.GetNodePath(ByName(tree, "c.txt").strID), "/Y/Z/" + rootId + "/" + subId + "/");

    // The parent id is held twice, in the root info and in the root's record, and both must change
    // together. The same goes for the name in RenameRoot.
    tree.SetParentId("NEWP");
    EXPECT_EQ(tree.GetRootInfo().strParentID, "NEWP");
    EXPECT_EQ(tree.GetChildMap().at(rootId).strParentID, "NEWP");

    tree.RenameRoot("A2");
    EXPECT_EQ(tree.GetRootInfo().strName, "A2");
    EXPECT_EQ(tree.GetChildMap().at(rootId).strName, "A2");

    tree.SetUserId("2002");
    EXPECT_EQ(tree.GetRootInfo().strCreatorId, "2002");
    EXPECT_EQ(ByName(tree, "c.txt").strCUserId, "2002");

    // Local folders are built from the current names, so the rename above shows up as A2 here.
    // Only the records change: the folder on disk is still called A, and /mnt/up need not exist.
    tree.SetLocalDir("/mnt/up");
    EXPECT_EQ(ByName(tree, "c.txt").strLocalDir, "/mnt/up/A2/sub/");
    EXPECT_EQ(ByName(tree, "c.txt").GetLocalPath(), "/mnt/up/A2/sub/c.txt");
    EXPECT_EQ(tree.GetChildMap().at(rootId).strLocalDir, "/mnt/up/");

    CPFileInfo found(false);
    // Name, folder and the third argument must all match: 1 finds the file c.txt and 0 does not.
    // The folder has to be the direct one, so the search in /mnt/up/A2/ fails as well.
    EXPECT_TRUE(tree.FindNode("c.txt", "/mnt/up/A2/sub/", 1, found));
    EXPECT_EQ(found.strID, ByName(tree, "c.txt").strID);
    EXPECT_TRUE(tree.FindNode("c.txt", "\\mnt\\up\\A2\\sub\\", 1, found));  // either separator
    EXPECT_FALSE(tree.FindNode("c.txt", "/mnt/up/A2/sub/", 0, found));
    EXPECT_FALSE(tree.FindNode("c.txt", "/mnt/up/A2/", 1, found));

    // Starts with one empty record to show that the chain is put in front of it: A, sub, then
    // c.txt itself.
    std::vector<CPFileInfo> ancestors{CPFileInfo(false)};
    tree.GetAncestors(ByName(tree, "c.txt").strID, ancestors);
    ASSERT_EQ(ancestors.size(), 4u);
    EXPECT_EQ(ancestors[0].strID, rootId);
    EXPECT_EQ(ancestors[1].strID, subId);
    EXPECT_EQ(ancestors[2].strName, "c.txt");
    EXPECT_TRUE(ancestors[3].strID.empty());  // what the vector held stays behind
}

// Builds a tree by hand, as the metadata store does: (id, parent id, name, type) in insertion order.
CProDirInfo::Ptr MakeTree(const std::string& rootId, const std::string& rootParent, const std::string& rootName,
                          const std::vector<std::vector<std::string>>& rows) {
    // The root info gets no record by itself; a test that wants one gives the root as a row too.
    // Rows must have four entries, since they are read by index.
    auto tree = std::make_shared<CProDirInfo>();
    tree->GetRootInfo().strID = rootId;
    tree->GetRootInfo().strParentID = rootParent;
    tree->GetRootInfo().strName = rootName;
    int order = 1;
    for (const auto& r : rows) {
        CPFileInfo f(false);
        f.strID = r[0];
        f.strPathId = r[0];
        f.strParentID = r[1];
        f.strName = r[2];
        // Anything but "d" becomes a file, and each file counts 10 bytes, so a total size tells
        // how many files were counted.
        f.type = r[3] == "d" ? pbase::TYPE_DIR : 1;
        f.llSize = r[3] == "d" ? 0 : 10;
        tree->GetChildMap()[f.strID] = f;
        tree->GetOrderMap()[order++] = f.strID;
    }
    // Filling the maps directly leaves the totals of the root info untouched, so they are counted
    // here.
    tree->CountNodes();
    return tree;
}

std::vector<std::string> Ids(const std::vector<CPFileInfo>& v) {
    std::vector<std::string> ids;
    for (const auto& f : v) {
        ids.push_back(f.strID);
    }
    return ids;
}

// As a parent id this ends a relative path: a folder A directly below it has the path "A".
const std::string kStoreRoot = "00000000000000010000000000000001";

TEST(DirTreeMerge, MergeYieldsWhatTheDestinationLacks) {
    auto local = MakeTree("LA", "P", "A", {{"LA", "P", "A", "d"}, {"Lb", "LA", "b", "f"}, {"Ld", "LA", "d", "f"}});
    auto store = MakeTree("SA", kStoreRoot, "A", {{"SA", kStoreRoot, "A", "d"}, {"Sb", "SA", "b", "f"}});

    std::vector<CPFileInfo> out;
    // The trees have no id in common, so records are matched by relative path. A and A\b exist on
    // both sides; only A\d is missing from the store.
    local->Merge(store, out);
    EXPECT_EQ(Ids(out), (std::vector<std::string>{"Ld"}));

    out.clear();
    // The id list names matched records that are wanted in the output as well. Such a record comes
    // from the other tree but carries the listed id, and the ids may come from either tree, as the
    // next call shows with "Sb".
    local->Merge(store, {"LA"}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].strID, "LA");  // the store's record of A carrying the local id
    EXPECT_EQ(out[0].strParentID, kStoreRoot);
    EXPECT_EQ(out[1].strID, "Ld");

    out.clear();
    local->Merge(store, {"Sb"}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].strID, "Sb");  // the local b carrying the store's id
    EXPECT_EQ(out[0].strParentID, "LA");
    EXPECT_EQ(out[1].strID, "Ld");
}

TEST(DirTreeMerge, MergeReplacePairsCorrespondingRecords) {
    auto local = MakeTree("LA", "P", "A", {{"LA", "P", "A", "d"}, {"Lb", "LA", "b", "f"}, {"Ld", "LA", "d", "f"}});
    auto store = MakeTree("SA", kStoreRoot, "A", {{"SA", kStoreRoot, "A", "d"}, {"Sb", "SA", "b", "f"}});
    CProDirInfo::RecordPairs pairs;
    local->MergeReplace(store, pairs, false);
    // The local d has no partner in the store and so makes no pair.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first.strID, "LA");
    EXPECT_EQ(pairs[0].second.strID, "SA");
    EXPECT_EQ(pairs[1].first.strID, "Lb");
    EXPECT_EQ(pairs[1].second.strID, "Sb");

    // Seen from the store's side the pairs turn round: its own record first.
    pairs.clear();
    // The true does not drop the pair of roots here, because neither of them has the store root's
    // own id; the next test shows the case where it does.
    store->MergeReplace(local, pairs, true);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first.strID, "SA");
    EXPECT_EQ(pairs[0].second.strID, "LA");
}

TEST(DirTreeMerge, StoreRootRecordsArePairedApartOrSkipped) {
    // Here the top record is the store root itself, with the same id in both trees, and the ids in
    // the root info, R1 and R2, have no record.
    auto local = MakeTree("R1", "", "root", {{kStoreRoot, "", "root", "d"}, {"La", kStoreRoot, "a", "f"}});
    auto store = MakeTree("R2", "", "root", {{kStoreRoot, "", "root", "d"}, {"Sa", kStoreRoot, "a", "f"}});
    CProDirInfo::RecordPairs pairs;
    local->MergeReplace(store, pairs, false);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first.strID, kStoreRoot);
    EXPECT_EQ(pairs[1].first.strID, "La");
    EXPECT_EQ(pairs[1].second.strID, "Sa");

    pairs.clear();
    // With true the pair of store roots is left out and only the two records of "a" remain.
    local->MergeReplace(store, pairs, true);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first.strID, "La");
}

TEST(DirTreeMerge, DuplicateNamesAreLoggedAndSkipped) {
    // The server may hold two nodes of one name in a folder.
    auto local = MakeTree("LA", "P", "A", {{"LA", "P", "A", "d"}, {"Lb", "LA", "b", "f"}, {"Lc", "LA", "c", "f"}});
    auto store = MakeTree("SA", kStoreRoot, "A",
                          {{"SA", kStoreRoot, "A", "d"}, {"Sb1", "SA", "b", "f"}, {"Sb2", "SA", "b", "f"}});
    LogCapture log;
    std::vector<CPFileInfo> out;
    // Lb, Sb1 and Sb2 share the path A\b. The listed id Lb brings out a single record, made from
    // Sb1, while Lc comes out because the store has no c.
    local->Merge(store, {"Lb"}, out);
    EXPECT_TRUE(log.Has("Error dirctory node merge replace, Relative all path repeat count 3", google::GLOG_ERROR));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].strID, "Lb");
    EXPECT_EQ(out[0].strParentID, "SA");  // the first store record of b, under the local id
    EXPECT_EQ(out[1].strID, "Lc");

    CProDirInfo::RecordPairs pairs;
    local->MergeReplace(store, pairs, true);
    // One pair for A and one for b: Sb2 does not make a second pair with Lb.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].first.strID, "Lb");
    EXPECT_EQ(pairs[1].second.strID, "Sb1");
}

TEST(DirTreeMergeDeathTest, NullDestinationIsFatal) {
    auto local = MakeTree("LA", "P", "A", {{"LA", "P", "A", "d"}});
    std::vector<CPFileInfo> out;
    EXPECT_DEATH(local->Merge(nullptr, out), "'ptrDestDirInfo' Must be non NULL");
}

TEST(DirTree, RemoveOrphansDropsCutOffBranches) {
    auto tree = MakeTree("R", "P", "A",
                         {{"R", "P", "A", "d"},
                          {"a", "R", "a", "f"},
                          {"s", "R", "s", "d"},
                          {"s1", "s", "s1", "f"},
                          {"g", "ghost", "g", "d"},
                          {"g1", "g", "g1", "f"},
                          {"e", "", "e", "f"}});
    // The record g goes because its parent "ghost" is not in the tree, and g1 goes with it
    // although its own parent was there. The empty parent of e cuts it off too. R stays in spite
    // of its unknown parent P, since it is the root.
    tree->RemoveOrphans();
    std::vector<std::string> left;
    for (const auto& kv : tree->GetChildMap()) {
        left.push_back(kv.first);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"R", "a", "s", "s1"}));
    EXPECT_EQ(tree->GetOrderMap().size(), 4u);
    // The totals follow the removal without another CountNodes: files a and s1, folders R and s,
    // and 2 * 10 bytes.
    EXPECT_EQ(tree->GetRootInfo().nFileCount, 2);
    EXPECT_EQ(tree->GetRootInfo().nDirCount, 2);
    EXPECT_EQ(tree->GetRootInfo().llSize, 20);
}

TEST(DirTree, ParentLoopsDoNotHang) {
    // x and y name each other as parent, so climbing from either never reaches R. All three calls
    // below must still return.
    auto tree = MakeTree("R", "P", "A", {{"R", "P", "A", "d"}, {"x", "y", "x", "d"}, {"y", "x", "y", "d"}});
    EXPECT_EQ(tree->GetRelativeAllPath(tree->GetChildMap()["x"]).empty(), false);
    tree->RebaseNodePaths();
    tree->RemoveOrphans();
    // Neither x nor y leads to the root, so both count as orphans although their parents exist.
    EXPECT_EQ(tree->GetChildMap().size(), 1u);
}

TEST(DirTree, RelativePathsAndLookups) {
    auto tree =
        MakeTree("R", kStoreRoot, "A", {{"R", kStoreRoot, "A", "d"}, {"s", "R", "sub", "d"}, {"c", "s", "c", "f"}});
    EXPECT_EQ(tree->GetRelativeAllPath(tree->GetChildMap()["R"]), "A");  // parent is the store root: bare name
    EXPECT_EQ(tree->GetRelativeAllPath(tree->GetChildMap()["c"]), "A\\sub\\c");
    EXPECT_TRUE(tree->HasNode("c"));
    EXPECT_FALSE(tree->HasNode("zz"));
    // An unknown id does not give an empty record but one with a 32-character id and syncStatus 4.
    // Callers cannot spot a miss by an empty id and should ask HasNode first.
    CPFileInfo missing = tree->GetNode("zz");
    EXPECT_EQ(missing.strID.size(), 32u);
    EXPECT_EQ(missing.syncStatus, 4);
    EXPECT_EQ(tree->GetNode("c").strName, "c");
    EXPECT_EQ(CProDirInfo().GetLongestRelativePath(), L"");
    EXPECT_EQ(tree->GetNodePath("zz"), "/");
}

TEST(DirTree, ForEachNodeFollowsOrderAndStops) {
    auto tree = MakeTree("R", "P", "A", {{"R", "P", "A", "d"}, {"z", "R", "z", "f"}, {"a", "R", "a", "f"}});
    // An order number whose id has no record. The walk goes by ascending number, 1, 2, 3 and then
    // 10, so this entry comes last and shows up with an empty name.
    tree->GetOrderMap()[10] = "gone";
    std::vector<std::string> seen;
    EXPECT_TRUE(tree->ForEachNode(
        [](const CPFileInfo& f, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(f.strName);
            return true;
        },
        &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "z", "a", ""}));
    EXPECT_TRUE(tree->HasNode("gone"));  // an empty record was made for the missing id

    seen.clear();
    tree->ForEachNode(
        [](const CPFileInfo& f, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(f.strName);
            return f.strName != "z";
        },
        &seen);
    // Returning false ends the walk after the current record: z has been seen, a has not.
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "z"}));
}

TEST(DirTree, SortFileInfosByTree) {
    auto make = [](const std::string& id, const std::string& parent) {
        CPFileInfo f(false);
        f.strID = id;
        f.strParentID = parent;
        return f;
    };
    std::vector<CPFileInfo> in{make("x", "r"), make("r", "P"), make("y", "P"), make("z", "x")};
    std::vector<CPFileInfo> out;
    // The branch of the given root comes first, each parent directly followed by what is below it:
    // r, x, z. Records outside the branch, here y, follow at the end.
    CProDirInfo::SortFileInfosByTree(in, out, "r");
    EXPECT_EQ(Ids(out), (std::vector<std::string>{"r", "x", "z", "y"}));

    std::vector<CPFileInfo> deeper{make("b", "r"),  make("a", "r"),  make("r", ""),
                                   make("b1", "b"), make("a1", "a"), make("q", "")};
    // The vector still holds the previous result and is not cleared, so the call must replace its
    // content. Siblings keep their input order, so b with b1 comes before a with a1.
    CProDirInfo::SortFileInfosByTree(deeper, out, "r");
    EXPECT_EQ(Ids(out), (std::vector<std::string>{"r", "b", "b1", "a", "a1", "q"}));

    // When no record has the given root id, the input comes back in its own order and nothing is
    // lost.
    CProDirInfo::SortFileInfosByTree(in, out, "nope");
    EXPECT_EQ(Ids(out), Ids(in));
}

}  // namespace
