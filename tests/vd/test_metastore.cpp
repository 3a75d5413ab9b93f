// The metadata-store registry and the in-memory twin of each store, on real database files.

#include <sys/stat.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/filesystem.hpp>

#include "base/Common/Err.h"
#include "base/DB/DbSalvage.h"
#include "common/LogCapture.h"
#include "common/OutsideDb.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "vd/db/MetaStore.h"

namespace {

namespace fs = boost::filesystem;
using pbase::CPFileInfo;
const std::string kRoot = pbase::ROOT_NODE_ID;

CPFileInfo Node(const std::string& id, const std::string& parent, const std::string& name, bool dir,
                int32_t mtime = 1000, int32_t status = 1) {
    CPFileInfo f(true);
    f.strID = id;
    f.strPathId = id;
    f.strParentID = parent;
    f.strStoreId = "12";
    f.strName = name;
    f.type = dir ? pbase::TYPE_DIR : pbase::TYPE_FILE;
    f.nCTime = f.nATime = f.nMTime = f.nChTime = mtime;
    f.syncStatus = status;
    return f;
}

std::vector<std::string> Names(const std::vector<CPFileInfo>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.strName);
    return out;
}

class MetaStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        CMetaStore::SetDbDir(m_dir.path().string());
        m_store = CMetaStore::GetMetaStore("12");
    }
    // A record written straight into the database, as a server listing would.
    void ToDisk(const CPFileInfo& f) { ASSERT_TRUE(static_cast<pbase::CFileStore*>(m_store)->InsertFileMeta(f)); }
    CPFileInfo FromDisk(const std::string& id) { return static_cast<pbase::CFileStore*>(m_store)->GetFileInfo(id); }

    TempDir m_dir{"velto-meta"};
    CMetaStore* m_store = nullptr;
};

// A saved record is in the database when the save returns (a kill loses nothing it reported
// done); the twin keeps a copy for the readers until a flush drops it.
TEST_F(MetaStoreTest, ASavedRecordIsInTheDatabaseAtOnceAndTheTwinKeepsACopy) {
    CPFileInfo f = Node("F1", kRoot, "a.txt", false);
    f.llSize = 5;
    f.strFileObject = "ABCDEF";
    ASSERT_TRUE(m_store->SaveFileInfo(f));
    EXPECT_EQ(m_store->GetFileInfo("F1").strName, "a.txt");
    EXPECT_EQ(FromDisk("F1").strFileObject, "ABCDEF");
    EXPECT_EQ(m_store->CountInMemory(), 1);
    EXPECT_GT(m_store->GetChangeTime(), 0u);
    ASSERT_TRUE(m_store->SaveFileInfoList({Node("L1", kRoot, "l1", false), Node("L2", kRoot, "l2", true)}));
    EXPECT_TRUE(FromDisk("L1").IsValid());
    EXPECT_TRUE(FromDisk("L2").IsDir());

    CMetaStore::FlushAll();
    EXPECT_EQ(m_store->CountInMemory(), 0);
    CPFileInfo d = FromDisk("F1");
    EXPECT_EQ(d.strName, "a.txt");
    EXPECT_EQ(d.llSize, 5);
    EXPECT_EQ(m_store->GetFileInfo("F1").strFileObject, "ABCDEF");
}

// A change the database does not take (another program holds it) fails and is not shown: the call
// learns why, and the same change goes through once the database is free again.
TEST_F(MetaStoreTest, AChangeTheDatabaseRefusesFailsAndIsNotShown) {
    sqlite3* pOther = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_dir.PathOf("12.db").c_str(), &pOther, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pOther, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    CPFileInfo f = Node("H1", kRoot, "held.txt", false);
    EXPECT_FALSE(m_store->SaveFileInfo(f));
    EXPECT_EQ(CMetaStore::WriteError(), -EIO);
    EXPECT_FALSE(m_store->GetFileInfo("H1").IsValid());
    EXPECT_FALSE(m_store->SaveFileInfoList({Node("H2", kRoot, "held2.txt", false)}));
    EXPECT_FALSE(m_store->IsExist("H2"));
    ASSERT_EQ(sqlite3_exec(pOther, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(pOther);
    EXPECT_TRUE(m_store->SaveFileInfo(f));
    EXPECT_EQ(CMetaStore::WriteError(), 0);
    EXPECT_TRUE(FromDisk("H1").IsValid());
}

// Records read together (a listing's) are those read one by one: the twin's copy before the
// database's, the database's alone, none for an id neither holds.
TEST_F(MetaStoreTest, RecordsReadTogetherAreThoseReadOneByOne) {
    ToDisk(Node("D1", kRoot, "disk.txt", false, 1000, 1));
    ASSERT_TRUE(m_store->SaveFileInfo(Node("M1", kRoot, "memory.txt", false, 1000, 2)));
    ToDisk(Node("B1", kRoot, "both.txt", false, 1000, 1));
    ASSERT_TRUE(m_store->SaveFileInfo(Node("B1", kRoot, "both, renamed here.txt", false, 2000, 2)));
    const std::vector<std::string> ids = {"D1", "M1", "B1", "none", "D1"};
    const StoredRecords stored = m_store->FindStoredRecords(ids);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const CPFileInfo one = m_store->GetFileInfo(id);
        const CPFileInfo* pTogether = stored.Find(id);
        ASSERT_EQ(pTogether != nullptr, one.IsValid());
        if (pTogether == nullptr) continue;
        EXPECT_EQ(pTogether->strName, one.strName);
        EXPECT_EQ(pTogether->nMTime, one.nMTime);
        EXPECT_EQ(pTogether->syncStatus, one.syncStatus);
        EXPECT_EQ(stored.setInMemory.count(id) != 0, m_store->IsInMemory(id));
    }
    EXPECT_EQ(stored.Find("B1")->strName, "both, renamed here.txt");
    EXPECT_EQ(stored.mapRecords.size(), 3u);
}

TEST_F(MetaStoreTest, ListingOrderAndMergeOfTwinAndDisk) {
    ToDisk(Node("C3", kRoot, "b.txt", false));
    ToDisk(Node("C1", kRoot, "Zdir", true));
    ToDisk(Node("C2", kRoot, "a.txt", false));
    // Rows without a modification time are not listed.
    ToDisk(Node("C0", kRoot, "hidden.txt", false, 0));
    std::vector<CPFileInfo> v;
    m_store->ListChildren(kRoot, v);
    EXPECT_EQ(Names(v), (std::vector<std::string>{"Zdir", "a.txt", "b.txt"}));

    // Once the twin holds a child the list comes by id, the twin's copy winning.
    CPFileInfo renamed = Node("C3", kRoot, "B-renamed.txt", false, 1000, 2);
    m_store->SaveFileInfo(renamed);
    m_store->SaveFileInfo(Node("C0b", kRoot, "new.txt", false));
    v.clear();
    m_store->ListChildren(kRoot, v);
    EXPECT_EQ(Names(v), (std::vector<std::string>{"new.txt", "Zdir", "a.txt", "B-renamed.txt"}));

    EXPECT_EQ(m_store->CountChildren(kRoot), 5);  // the database holds every child
    std::vector<CPFileInfo> up;
    m_store->ListWaitUpload(up);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].strID, "C3");
}

TEST_F(MetaStoreTest, WaitListsMergeOnlyIdsTheTwinLists) {
    // A record saved is in both stores: the twin's copy is the database's.
    ToDisk(Node("U1", kRoot, "u1", false, 1000, 2));
    ToDisk(Node("U2", kRoot, "u2", false, 1000, 2));
    m_store->SaveFileInfo(Node("U1", kRoot, "u1", false, 1000, 3));
    std::vector<CPFileInfo> up;
    m_store->ListWaitUpload(up);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].strID, "U2");

    CPFileInfo err = Node("E1", kRoot, "e1", false, 1000, 6);
    m_store->SaveFileInfo(err);
    std::vector<CPFileInfo> errs;
    m_store->ListUploadError(errs);
    ASSERT_EQ(errs.size(), 1u);

    CPFileInfo down = Node("D1", kRoot, "d1", false, 1000, 4);
    down.llSize = 10;
    down.strFileObject = "OBJ";
    ToDisk(down);
    CPFileInfo emptyDown = Node("D2", kRoot, "d2", false, 1000, 4);
    m_store->SaveFileInfo(emptyDown);
    std::vector<CPFileInfo> downs;
    m_store->ListWaitDownload(downs);
    EXPECT_EQ(Names(downs), std::vector<std::string>{"d1"});
}

TEST_F(MetaStoreTest, PathsAcrossBothStores) {
    ToDisk(Node("A", kRoot, "A", true));
    m_store->SaveFileInfo(Node("F", "A", "F", false));
    std::string path;
    ASSERT_TRUE(m_store->GetPath("F", path));
    EXPECT_EQ(path, "\\A\\F");
    ASSERT_TRUE(m_store->GetPath("A", path));
    EXPECT_EQ(path, "\\A\\");
    ASSERT_TRUE(m_store->GetPath(kRoot, path));
    EXPECT_EQ(path, "/");
    EXPECT_FALSE(m_store->GetPath("nope", path));
    // A record moved in the twin shows its new place at once.
    m_store->SaveFileInfo(Node("B", kRoot, "B", true));
    m_store->SaveFileInfo(Node("F", "B", "F", false));
    ASSERT_TRUE(m_store->GetPath("F", path));
    EXPECT_EQ(path, "\\B\\F");

    // Names compare without regard to case; a missing component gives an invalid record.
    ToDisk(Node("c2", kRoot, "c", true));
    ToDisk(Node("f2", "c2", "F.TXT", false));
    EXPECT_EQ(m_store->GetFileInfoByPath("/C/f.txt").strID, "f2");
    EXPECT_EQ(m_store->GetFileInfoByPath("\\c\\F.txt").strID, "f2");
    EXPECT_FALSE(m_store->GetFileInfoByPath("/c/none.txt").IsValid());
    EXPECT_FALSE(m_store->GetFileInfoByPath("/c/F.TXT/x").IsValid());
    EXPECT_EQ(m_store->GetFileInfoByPath("/").strID, kRoot);
    EXPECT_EQ(m_store->GetFileInfoByPath("").strID, kRoot);
    EXPECT_TRUE(m_store->IsDir(kRoot));
    EXPECT_TRUE(m_store->IsDir("B"));
    EXPECT_FALSE(m_store->IsDir("F"));
}

TEST_F(MetaStoreTest, TwinRecordUnderDiskParentKeepsTheDatabasesNodePath) {
    ToDisk(Node("P", kRoot, "P", true));
    ToDisk(Node("Q", "P", "Q", true));
    ToDisk(Node("direct", "Q", "direct", false));
    LogCapture log;
    m_store->SaveFileInfo(Node("viaTwin", "Q", "viaTwin", false));
    EXPECT_FALSE(log.Has("parent node not exist", google::GLOG_ERROR));
    m_store->Flush();
    EXPECT_EQ(FromDisk("viaTwin").strNPath, FromDisk("direct").strNPath);
    // The subtree query relies on that path.
    std::vector<CPFileInfo> sub;
    m_store->ListSubtree("P", sub);
    std::vector<std::string> names = Names(sub);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Q", "direct", "viaTwin"}));
    EXPECT_THROW(m_store->ListSubtree("missing", sub), pbase::Err);
}

TEST_F(MetaStoreTest, StateChangesReachBothStores) {
    ToDisk(Node("D", kRoot, "d", false, 1000, 5));
    m_store->SaveFileInfo(Node("M", kRoot, "m", false, 1000, 7));
    ToDisk(Node("S3", kRoot, "s3", false, 1000, 3));
    ToDisk(Node("S6", kRoot, "s6", false, 1000, 6));
    ToDisk(Node("S1", kRoot, "s1", false, 1000, 1));
    m_store->ResetSyncStatus();
    int32_t n = 0;
    struct Expect {
        const char* id;
        int32_t status;
    };
    for (Expect e : {Expect{"D", 4}, Expect{"M", 4}, Expect{"S3", 2}, Expect{"S6", 2}, Expect{"S1", 1}}) {
        ASSERT_TRUE(m_store->GetSyncStatus(e.id, n)) << e.id;
        EXPECT_EQ(n, e.status) << e.id;
    }

    CPFileInfo shared = Node("SH", kRoot, "sh", false);
    shared.shareStatus = 4;
    m_store->SaveFileInfo(shared);
    m_store->SetShareStatus("SH", 1);
    ASSERT_TRUE(m_store->GetShareStatus("SH", n));
    EXPECT_EQ(n, 5);
    m_store->SetShareStatusValue("SH", 4);
    ASSERT_TRUE(m_store->GetShareStatus("SH", n));
    EXPECT_EQ(n, 4);

    m_store->SetAttr("D", 0x21);
    ASSERT_TRUE(m_store->GetAttr("D", n));
    EXPECT_EQ(n, 0x21);

    m_store->UpdateMTime("M", 2222);
    EXPECT_EQ(m_store->GetFileInfo("M").nMTime, 2222);
    EXPECT_EQ(m_store->GetFileInfo("M").nATime, 1000);
    m_store->UpdateFileTimes("D", 0, 3333, 0, 0);
    EXPECT_EQ(m_store->GetFileInfo("D").nATime, 3333);
    EXPECT_EQ(m_store->GetFileInfo("D").nCTime, 1000);

    CPFileInfo obj = Node("M", kRoot, "m", false);
    obj.strFileObject = "NEWOBJ";
    obj.nFileObjectOffset = 3;
    CPFileInfo big = m_store->GetFileInfo("M");
    big.llSize = 9;
    big.strFileObject = "OLDOBJ";
    m_store->SaveFileInfo(big);
    m_store->UpdateFileObject({obj});
    EXPECT_EQ(m_store->GetFileInfo("M").strFileObject, "NEWOBJ");
    m_store->SetSyncStatusByObject("NEWOBJ", 1);
    ASSERT_TRUE(m_store->GetSyncStatus("M", n));
    EXPECT_EQ(n, 1);

    m_store->DeleteIdList({"M", "D"});
    EXPECT_FALSE(m_store->IsExist("M"));
    EXPECT_FALSE(m_store->IsExist("D"));
}

// A commit's answer marks a file synced only while its record is still what was committed: the
// same content in the same folder under the same name, in the twin or on disk.
TEST_F(MetaStoreTest, ACommittedRecordIsMarkedOnlyWhileItIsWhatWasCommitted) {
    CPFileInfo committed = Node("C", kRoot, "c", false, 1000, 3);
    committed.strFileObject = "OBJ";
    committed.llSize = 10;
    struct Change {
        const char* szWhat;
        std::function<void(CPFileInfo&)> fn;
        bool bMarked;
    };
    const std::vector<Change> changes = {
        {"unchanged", [](CPFileInfo&) {}, true},
        {"renamed", [](CPFileInfo& f) { f.strName = "renamed"; }, false},
        {"moved", [](CPFileInfo& f) { f.strParentID = "OTHERDIR"; }, false},
        {"written again", [](CPFileInfo& f) { f.strFileObject = "NEWER"; }, false},
    };
    for (bool bOnDisk : {false, true}) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.szWhat) + (bOnDisk ? " on disk" : " in the twin"));
            CPFileInfo now = committed;
            change.fn(now);
            m_store->SaveFileInfo(now);
            if (bOnDisk) m_store->Flush();
            EXPECT_EQ(m_store->SetSyncStatusOfCommitted(committed, 1), change.bMarked);
            int32_t n = 0;
            ASSERT_TRUE(m_store->GetSyncStatus("C", n));
            EXPECT_EQ(n, change.bMarked ? 1 : 3);
        }
    }
    m_store->DeleteIdList({"C"});
    EXPECT_FALSE(m_store->SetSyncStatusOfCommitted(committed, 1));
}

// A rename writes the node's new name over its record as the record is then: what an upload wrote
// since the rename read it (a merged block, a commit's status) stays. A commit taken while the
// rename is under way is told to the rename at its end, once per change under way.
TEST_F(MetaStoreTest, APlaceChangeKeepsWhatTheUploadWroteAndLearnsOfCommitsMeanwhile) {
    CPFileInfo read = Node("P", kRoot, ".p.txt.Ab12Cd", false, 1000, 2);
    read.strFileObject = "OWN";
    read.llSize = 10;
    m_store->SaveFileInfo(read);
    m_store->BeginPlaceChange("P");
    CPFileInfo merged = read;
    merged.strFileObject = "MERGED";
    merged.nFileObjectOffset = 40;
    ASSERT_TRUE(m_store->ReplaceFileObject(merged, "OWN"));
    ASSERT_TRUE(m_store->SetSyncStatusOfCommitted(merged, 1));
    CPFileInfo renamed = read;
    renamed.strName = "p.txt";
    ASSERT_TRUE(m_store->SavePlace(renamed, false));
    EXPECT_TRUE(m_store->EndPlaceChange("P"));
    const CPFileInfo now = m_store->GetFileInfo("P");
    EXPECT_EQ(now.strName, "p.txt");
    EXPECT_EQ(now.strFileObject, "MERGED");
    EXPECT_EQ(now.nFileObjectOffset, 40);
    EXPECT_EQ(now.syncStatus, 1);
    EXPECT_EQ(renamed.strFileObject, "MERGED");

    // Two changes under way both learn of the commit; none after their end.
    m_store->BeginPlaceChange("P");
    m_store->BeginPlaceChange("P");
    ASSERT_TRUE(m_store->SetSyncStatusOfCommitted(now, 1));
    EXPECT_TRUE(m_store->EndPlaceChange("P"));
    EXPECT_TRUE(m_store->EndPlaceChange("P"));
    m_store->BeginPlaceChange("P");
    EXPECT_FALSE(m_store->EndPlaceChange("P"));
    EXPECT_FALSE(m_store->EndPlaceChange("P"));

    // Kept here while the server is silent: a committed record waits for its upload again.
    renamed = now;
    renamed.strName = "q.txt";
    ASSERT_TRUE(m_store->SavePlace(renamed, true));
    EXPECT_EQ(m_store->GetFileInfo("P").syncStatus, 2);
    EXPECT_EQ(m_store->GetFileInfo("P").strName, "q.txt");
}

// Both stores lose the children that wait for nothing (the twin holds copies of the database's
// rows: a row left there would show a child the database no longer has), but for folders that hold
// something waiting, at any depth: deleted, they would hide what was written into them.
TEST_F(MetaStoreTest, DeleteChildrenKeepPendingKeepsWhatWaitsForItsUploadInBothStores) {
    int i = 0;
    for (int status : {1, 2, 3, 4, 6}) {
        ToDisk(Node("K" + std::to_string(i), kRoot, "k" + std::to_string(status), false, 1000, status));
        ++i;
    }
    m_store->SaveFileInfo(Node("MEM", kRoot, "mem", false, 1000, 1));
    m_store->SaveFileInfo(Node("MEM2", kRoot, "mem2", false, 1000, 2));
    // Folders: one holding a refused file two levels down, one holding a synced file alone, one
    // in the twin holding a file waiting for its upload.
    ToDisk(Node("HOLD", kRoot, "hold", true, 1000, 1));
    ToDisk(Node("HOLDSUB", "HOLD", "sub", true, 1000, 1));
    ToDisk(Node("HOLDF", "HOLDSUB", "refused.txt", false, 1000, 6));
    ToDisk(Node("GONE", kRoot, "gone", true, 1000, 1));
    ToDisk(Node("GONEF", "GONE", "synced.txt", false, 1000, 1));
    m_store->SaveFileInfo(Node("MEMD", kRoot, "memd", true, 1000, 1));
    m_store->SaveFileInfo(Node("MEMDF", "MEMD", "waiting.txt", false, 1000, 2));
    std::vector<std::string> held;
    m_store->DeleteChildrenKeepPending(kRoot, {}, &held);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"HOLD", "MEMD"}));
    EXPECT_TRUE(m_store->HoldsUploadPending("HOLD"));
    EXPECT_FALSE(m_store->HoldsUploadPending("GONE"));
    std::vector<CPFileInfo> v;
    m_store->ListChildren(kRoot, v);
    std::vector<std::string> names = Names(v);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hold", "k2", "k3", "k6", "mem2", "memd"}));
    EXPECT_FALSE(m_store->IsInMemory("MEM"));
    EXPECT_TRUE(m_store->IsInMemory("MEMD"));

    m_store->SaveFileInfo(Node("MEM4", kRoot, "mem4", false, 1000, 4));
    m_store->DeleteSyncedAndWaitDownload();
    EXPECT_FALSE(m_store->IsExist("MEM4"));
    EXPECT_TRUE(m_store->IsExist("K1"));
}

TEST_F(MetaStoreTest, FlushPassesDropTheOldestTwoHundredAtATime) {
    std::vector<CPFileInfo> all;
    for (int i = 0; i < 450; ++i) {
        char id[8];
        snprintf(id, sizeof id, "N%03d", i);
        // Older records have higher numbers; the smaller of the two times counts.
        CPFileInfo f = Node(id, kRoot, id, false, 10000 - i);
        f.nChTime = 20000;
        all.push_back(f);
    }
    m_store->SaveFileInfoList(all);
    EXPECT_EQ(m_store->CountInMemory(), 450);
    m_store->FlushOldest(200);
    EXPECT_EQ(m_store->CountInMemory(), 250);
    EXPECT_FALSE(m_store->IsInMemory("N449"));
    EXPECT_FALSE(m_store->IsInMemory("N250"));
    EXPECT_TRUE(m_store->IsInMemory("N249"));
    m_store->FlushOldest(200);
    EXPECT_EQ(m_store->CountInMemory(), 50);
    m_store->FlushOldest(200);
    EXPECT_EQ(m_store->CountInMemory(), 0);
    for (const char* id : {"N000", "N249", "N449"}) EXPECT_TRUE(FromDisk(id).IsValid()) << id;
}

TEST(MetaStoreRegistry, FlushLoopEmptiesTheTwin) {
    TempDir dir("velto-meta");
    CMetaStore::SetFlushPeriodMs(20);
    CMetaStore::SetDbDir(dir.path().string());
    CMetaStore* store = CMetaStore::GetMetaStore("77");
    store->SaveFileInfo(Node("L1", kRoot, "l1", false));
    testwait::WaitFor([&] { return store->CountInMemory() == 0; });
    CMetaStore::SetFlushPeriodMs(15000);
    EXPECT_EQ(store->CountInMemory(), 0);
    EXPECT_TRUE(static_cast<pbase::CFileStore*>(store)->GetFileInfo("L1").IsValid());
}

TEST(MetaStoreRegistry, KeyedByFolderAndId) {
    TempDir first("velto-meta");
    TempDir second("velto-meta");
    CMetaStore::SetDbDir(first.path().string());
    CMetaStore* a = CMetaStore::GetMetaStore("5");
    EXPECT_EQ(a, CMetaStore::GetMetaStore("5"));
    a->SaveFileInfo(Node("X", kRoot, "alice-file", false));
    CMetaStore::FlushAll();

    // A login as another user (another data folder) with the same store id.
    CMetaStore::SetDbDir(second.path().string());
    CMetaStore* b = CMetaStore::GetMetaStore("5");
    EXPECT_NE(a, b);
    EXPECT_FALSE(b->IsExist("X"));
    EXPECT_TRUE(fs::exists(second.PathOf("5.db")));

    CMetaStore::SetDbDir(first.path().string());
    EXPECT_EQ(a, CMetaStore::GetMetaStore("5"));

    CMetaStore::SetDbDir(first.PathOf("missing"));
    EXPECT_THROW(CMetaStore::GetMetaStore("5"), pbase::Err);
    EXPECT_THROW(CMetaStore::GetMetaStore("6"), pbase::Err);
    fs::create_directories(first.PathOf("missing"));
    EXPECT_NE(CMetaStore::GetMetaStore("6"), nullptr);
}

TEST_F(MetaStoreTest, UpdatesRacingTheFlushAreNeverLost) {
    for (int i = 0; i < 200; ++i) {
        std::string id = "R" + std::to_string(i);
        m_store->SaveFileInfo(Node(id, kRoot, id, false, 1000, 4));
        std::atomic<bool> go{false};
        std::thread flusher([&] {
            while (!go) {}
            m_store->Flush();
        });
        go = true;
        m_store->SetSyncStatus(id, 2);
        flusher.join();
        m_store->Flush();
        int32_t n = 0;
        ASSERT_TRUE(m_store->GetSyncStatus(id, n));
        ASSERT_EQ(n, 2) << "iteration " << i;
    }
}

}  // namespace

namespace {

// Another program's connection on a store database: with bShut no one else even reads it (as
// while a killed service's log is recovered), else no one else writes.
class OutsideHold : public testdb::OutsideHold {
public:
    OutsideHold(const std::string& path, bool bShut)
        : testdb::OutsideHold(path, bShut ? "PRAGMA journal_mode=WAL; PRAGMA locking_mode=EXCLUSIVE; "
                                            "create table if not exists Outside(x); insert into Outside values(1)"
                                          : "PRAGMA journal_mode=WAL; create table if not exists Outside(x); "
                                            "BEGIN EXCLUSIVE; insert into Outside values(1)") {}
};

size_t TroublesAbout(const std::string& text) {
    size_t n = 0;
    for (const std::string& t : pbase::TakeDbTroubles()) n += t.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace

// A store database another connection holds for a moment at the store's opening (a killed
// service's log being recovered, another program's short transaction): the store waits it out,
// opens with every statement, and keeps every change.
TEST(MetaStoreHeld, AStoreHeldAMomentAtItsOpeningOpensAndKeepsEveryChange) {
    TempDir dir{"velto-held"};
    const std::string path = dir.PathOf("31.db");
    // Its node table is still to be made: the opening must write.
    OutsideHold hold(path, false);
    std::atomic<bool> bOpening{false};
    std::thread release([&] {
        while (!bOpening) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        hold.End();
    });
    LogCapture log;
    CMetaStore::SetDbDir(dir.path().string());
    bOpening = true;
    CMetaStore* pStore = nullptr;
    EXPECT_NO_THROW(pStore = CMetaStore::GetMetaStore("31"));
    release.join();
    ASSERT_NE(pStore, nullptr);
    EXPECT_FALSE(log.Has("database is locked"));
    for (const char* szName : {"a.txt", "b.txt", "c.txt"}) {
        CPFileInfo f = Node(std::string("N") + szName, kRoot, szName, false);
        f.strStoreId = "31";
        ASSERT_TRUE(pStore->SaveFileInfo(f));
    }
    EXPECT_TRUE(pStore->Flush());
    EXPECT_EQ(pStore->WriteFault(), 0);
    EXPECT_EQ(testdb::StoreDbNames(path), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// A store database held for good, at the opening or later, fails the store's changes at the call
// (nothing is answered as kept that is not), the person hears of it once, and the store serves
// again once the hold ends.
TEST(MetaStoreHeld, AStoreHeldForGoodFailsItsChangesAndServesAgainOnceFreed) {
    TempDir dir{"velto-held"};
    CMetaStore::SetDbDir(dir.path().string());
    pbase::TakeDbTroubles();
    {
        SCOPED_TRACE("held at the opening");
        const std::string path = dir.PathOf("41.db");
        OutsideHold hold(path, true);
        EXPECT_THROW(CMetaStore::GetMetaStore("41"), pbase::Err);
        EXPECT_EQ(CMetaStore::StoreFault("41"), -EIO);
        // Asked again at once: the failure stands, the person is not told twice.
        EXPECT_THROW(CMetaStore::GetMetaStore("41"), pbase::Err);
        EXPECT_EQ(TroublesAbout("store 41"), 1u);
        hold.End();
        CMetaStore* pStore = nullptr;
        EXPECT_TRUE(testwait::WaitFor([&] {
            try {
                pStore = CMetaStore::GetMetaStore("41");
            } catch (const pbase::Err&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return pStore != nullptr;
        }));
        EXPECT_EQ(CMetaStore::StoreFault("41"), 0);
    }
    {
        SCOPED_TRACE("held after the opening");
        const std::string path = dir.PathOf("42.db");
        CMetaStore* pStore = CMetaStore::GetMetaStore("42");
        CMetaStore::SetFlushPeriodMs(100000);
        OutsideHold hold(path, false);
        CPFileInfo f = Node("H1", kRoot, "held.txt", false);
        f.strStoreId = "42";
        // Refused at the call, twice: never acknowledged, and the person is told once.
        EXPECT_FALSE(pStore->SaveFileInfo(f));
        EXPECT_EQ(CMetaStore::WriteError(), -EIO);
        EXPECT_FALSE(pStore->SaveFileInfo(f));
        EXPECT_FALSE(pStore->GetFileInfo("H1").IsValid());
        EXPECT_FALSE(pStore->Flush());
        EXPECT_EQ(pStore->WriteFault(), -EIO);
        EXPECT_EQ(CMetaStore::StoreFault("42"), -EIO);
        EXPECT_FALSE(CMetaStore::FlushAll());
        EXPECT_EQ(TroublesAbout("Changes to store 42 cannot be written"), 1u);
        hold.End();
        // The flush task asks the database again each second while the fault stands.
        EXPECT_TRUE(testwait::WaitFor([&] { return pStore->WriteFault() == 0; }));
        EXPECT_TRUE(pStore->SaveFileInfo(f));
        EXPECT_EQ(testdb::StoreDbNames(path), (std::vector<std::string>{"held.txt"}));
        CMetaStore::SetFlushPeriodMs(15000);
    }
}

// A store database this user may only read is not opened as if it could keep changes: they fail
// with EROFS (root looks as an ordinary user).
TEST(MetaStoreHeld, AReadOnlyStoreDatabaseFailsItsChangesWithEROFS) {
    TempDir dir{"velto-ro"};
    const std::string path = dir.PathOf("51.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; create table Outside(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ::chmod(path.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0777);
    auto check = [&] {
        CMetaStore::SetDbDir(dir.path().string());
        try {
            CMetaStore::GetMetaStore("51");
            return false;
        } catch (const pbase::Err&) {
        }
        return CMetaStore::StoreFault("51") == -EROFS;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            _exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
