// A folder's server listing written into its store: a child the listing holds is found by every
// lookup meanwhile, also when its row had moved from the memory twin into the database.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/TempDir.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/vDisk.h"

namespace {

using pbase::CPFileInfo;

class ListingDisk : public CVDisk {
public:
    using CVDisk::WriteListing;
};

CPFileInfo Child(const std::string& id, const std::string& name, int32_t mtime, int32_t status) {
    CPFileInfo f(true);
    f.strID = id;
    f.strPathId = id;
    f.strParentID = pbase::ROOT_NODE_ID;
    f.strStoreId = "31";
    f.strName = name;
    f.type = pbase::TYPE_FILE;
    f.nCTime = f.nATime = f.nMTime = f.nChTime = mtime;
    f.syncStatus = status;
    return f;
}

// Listing after listing of a folder whose children the flush has just moved into the database
// (a lookup of an opened file's record, or a closing file that records its new content, must not
// find it gone); what the listing no longer holds goes, and a file waiting for its upload stays.
TEST(ListingWriteTest, ListedChildrenAreNeverMissingWhileAListingIsWritten) {
    TempDir dir{"velto-listing"};
    CMetaStore::SetDbDir(dir.path().string());
    CMetaStore* pStore = CMetaStore::GetMetaStore("31");
    pStore->SaveFileInfo(Child("A1", "kept.txt", 1000, 1));
    pStore->SaveFileInfo(Child("G1", "gone.txt", 1000, 1));
    pStore->SaveFileInfo(Child("W1", "waiting.txt", 1000, 2));
    pStore->Flush();

    std::atomic<bool> bStop{false};
    std::atomic<int> nMissing{0};
    std::thread lookups([&] {
        while (!bStop) {
            if (!pStore->GetFileInfo("A1").IsValid()) ++nMissing;
        }
    });
    for (int i = 0; i < 300; ++i) {
        ListingDisk::WriteListing(pStore, pbase::ROOT_NODE_ID, {Child("A1", "kept.txt", 2000 + i, 1)}, {});
        pStore->Flush();
    }
    bStop = true;
    lookups.join();
    EXPECT_EQ(nMissing.load(), 0);
    EXPECT_EQ(pStore->GetFileInfo("A1").nMTime, 2299);
    EXPECT_FALSE(pStore->GetFileInfo("G1").IsValid());
    EXPECT_EQ(pStore->GetFileInfo("W1").syncStatus, 2);
}

// The commits of other connections to a database since the last call (SQLite's data version, read
// on a connection of its own).
class DatabaseCommits {
public:
    explicit DatabaseCommits(const std::string& strPath) {
        EXPECT_EQ(sqlite3_open_v2(strPath.c_str(), &m_pDb, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << strPath;
        m_nLast = Version();
    }
    ~DatabaseCommits() { sqlite3_close(m_pDb); }
    bool Any() {
        const int64_t nNow = Version();
        const bool bAny = nNow != m_nLast;
        m_nLast = nNow;
        return bAny;
    }

private:
    int64_t Version() {
        sqlite3_stmt* pStmt = nullptr;
        int64_t nVersion = -1;
        if (sqlite3_prepare_v2(m_pDb, "PRAGMA data_version", -1, &pStmt, nullptr) == SQLITE_OK &&
            sqlite3_step(pStmt) == SQLITE_ROW) {
            nVersion = sqlite3_column_int64(pStmt, 0);
        }
        sqlite3_finalize(pStmt);
        return nVersion;
    }
    sqlite3* m_pDb = nullptr;
    int64_t m_nLast = 0;
};

// A listing asked again writes only the records the server changed: when the store holds every
// record as the server lists it, nothing is written (into the database or the memory twin), and a
// change of any field a row holds is written.
TEST(ListingWriteTest, AListingAskedAgainWritesOnlyWhatChanged) {
    TempDir dir{"velto-relisting"};
    CMetaStore::SetDbDir(dir.path().string());
    CMetaStore* pStore = CMetaStore::GetMetaStore("32");
    // As the server lists them: each with its path, metadata only.
    std::vector<CPFileInfo> vecListed;
    for (const char* id : {"B1", "B2", "B3"}) {
        CPFileInfo child = Child(id, std::string(id) + ".txt", 1000, 4);
        child.strStoreId = "32";
        child.strNPath = "/" + child.strName;
        vecListed.push_back(child);
    }
    ListingDisk::WriteListing(pStore, pbase::ROOT_NODE_ID, vecListed, {});
    pStore->Flush();
    DatabaseCommits commits(pStore->GetDbFilePath());
    ListingDisk::WriteListing(pStore, pbase::ROOT_NODE_ID, vecListed, {});
    EXPECT_FALSE(commits.Any());
    EXPECT_EQ(pStore->CountInMemory(), 0);

    struct Case {
        const char* what;
        std::function<void(CPFileInfo&)> fnChange;
    };
    const Case cases[] = {
        {"name", [](CPFileInfo& f) { f.strName = "renamed.txt"; f.strNPath = "/renamed.txt"; }},
        {"modification time", [](CPFileInfo& f) { f.nMTime += 5; }},
        {"change time", [](CPFileInfo& f) { f.nChTime += 5; }},
        {"editor", [](CPFileInfo& f) { f.strMUserId = "77"; }},
        {"share state", [](CPFileInfo& f) { f.shareStatus = 2; }},
        {"sequence", [](CPFileInfo& f) { f.nSequenceId = 9; }},
        {"kind and size", [](CPFileInfo& f) { f.type = pbase::TYPE_DIR; f.llSize = 4096; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fnChange(vecListed[1]);
        ListingDisk::WriteListing(pStore, pbase::ROOT_NODE_ID, vecListed, {});
        pStore->Flush();
        EXPECT_TRUE(commits.Any());
        const CPFileInfo stored = pStore->GetFileInfo("B2");
        EXPECT_EQ(stored.strName, vecListed[1].strName);
        EXPECT_EQ(stored.nMTime, vecListed[1].nMTime);
        EXPECT_EQ(stored.nChTime, vecListed[1].nChTime);
        EXPECT_EQ(stored.strMUserId, vecListed[1].strMUserId);
        EXPECT_EQ(stored.shareStatus, vecListed[1].shareStatus);
        EXPECT_EQ(stored.nSequenceId, vecListed[1].nSequenceId);
        EXPECT_EQ(stored.type, vecListed[1].type);
        ListingDisk::WriteListing(pStore, pbase::ROOT_NODE_ID, vecListed, {});
        pStore->Flush();
        EXPECT_FALSE(commits.Any());
    }
}

}  // namespace
