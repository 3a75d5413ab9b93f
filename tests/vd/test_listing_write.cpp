// A folder's server listing written into its store: a child the listing holds is found by every
// lookup meanwhile, also when its row had moved from the memory twin into the database.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
