// Server records merged into a store's tree: what the client is still uploading stays, unchanged
// records are not rewritten, and files whose content is complete locally come in as synced.
#include <map>

#include "UploadFixture.h"
#include "vd/net/Download.h"

namespace uploadtest {
namespace {

class MergeMetaTest : public UploadTest {};

// Each case with the store's record in its memory twin, where a record written lately is, and in
// its database, where the twin's records go after a while.
TEST_F(MergeMetaTest, WhatTheServerSendsAndWhatTheStoreKeeps) {
    const std::string held = Bytes(500, 1);
    const std::string strHeldObject = StoreFileContent(m_strStore, kRoot, "x", held, 1).strFileObject;
    struct Case {
        const char* name;
        int nLocalStatus;  // 0: no local record
        int32_t nLocalMTime;
        int nType;
        int64_t llSize;
        bool bHeldObject;
        int nExpectStatus;  // -1: the local record stays as it was
    };
    const Case cases[] = {
        {"new file, content not here", 0, 0, 1, 500, false, 4},
        {"new file, content here", 0, 0, 1, 500, true, 1},
        {"new folder", 0, 0, 0, 0, false, 4},
        {"new empty file with a known object", 0, 0, 1, 0, true, 4},
        {"changed on the server", 1, 100, 1, 500, false, 4},
        {"same time, other status", 4, 200, 1, 500, true, -1},
        {"waiting for upload", 2, 100, 1, 500, true, -1},
        {"uploading", 3, 100, 1, 500, true, -1},
        {"upload failed", 6, 100, 1, 500, true, -1},
    };
    for (const bool bFlushed : {false, true}) {
        SCOPED_TRACE(bFlushed ? "records in the database" : "records in the memory twin");
        const std::string strFolder = MakeDir(bFlushed ? "database" : "twin", kRoot, false).strID;
        std::vector<CPFileInfo> server;
        for (const Case& c : cases) {
            CPFileInfo s(true);
            s.strStoreId = m_strStore;
            s.strParentID = strFolder;
            s.strName = c.name;
            s.type = c.nType;
            s.llSize = c.llSize;
            s.nMTime = 200;
            s.strFileObject = c.bHeldObject ? strHeldObject : Md5(c.name);
            if (c.nLocalStatus != 0) {
                // Same place, other contents: which record the store keeps shows in the object.
                CPFileInfo local = s;
                local.strFileObject = Md5(std::string("local ") + c.name);
                local.syncStatus = c.nLocalStatus;
                local.nMTime = c.nLocalMTime;
                ASSERT_TRUE(Meta()->SaveFileInfo(local));
            }
            server.push_back(s);
        }
        if (bFlushed) {
            Meta()->Flush();
            ASSERT_EQ(Meta()->CountInMemory(), 0);
        }
        CDownload::MergeFileMetas(Meta(), server);

        for (size_t i = 0; i < server.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            CPFileInfo now = Meta()->GetFileInfo(server[i].strID);
            ASSERT_TRUE(now.IsValid());
            if (c.nExpectStatus < 0) {
                EXPECT_EQ(now.strFileObject, Md5(std::string("local ") + c.name));
                EXPECT_EQ(now.syncStatus, c.nLocalStatus);
            } else {
                EXPECT_EQ(now.strFileObject, server[i].strFileObject);
                EXPECT_EQ(now.syncStatus, c.nExpectStatus);
            }
        }
    }
    // An empty list asks nothing of the store.
    CDownload::MergeFileMetas(nullptr, {});
}

TEST_F(MergeMetaTest, AMoveOrRenameOnTheServerTakesEffectThoughTheTimeIsTheSame) {
    // Two folders known here; the server moved or renamed nodes without touching their time.
    CPFileInfo from = MakeDir("from", kRoot, false);
    CPFileInfo to = MakeDir("to", kRoot, false);
    ASSERT_TRUE(Meta()->SetSyncStatus(from.strID, 1));
    ASSERT_TRUE(Meta()->SetSyncStatus(to.strID, 1));
    struct Case {
        const char* name;
        int nLocalStatus;
        bool bMoved;
        const char* serverName;  // the name the server has now
        const char* expectParent;
        const char* expectName;
        int nExpectStatus;
    };
    const Case cases[] = {
        {"moved", 1, true, "moved", "to", "moved", 1},
        {"renamed", 4, false, "renamed now", "from", "renamed now", 4},
        {"moved and renamed", 1, true, "elsewhere", "to", "elsewhere", 1},
        {"untouched", 1, false, "untouched", "from", "untouched", 1},
        // What the client is still sending stays where the client put it.
        {"moved while waiting for upload", 2, true, "moved while waiting for upload", "from",
         "moved while waiting for upload", 2},
        {"moved after a failed upload", 6, true, "moved after a failed upload", "from", "moved after a failed upload",
         6},
    };
    std::vector<CPFileInfo> server;
    for (const Case& c : cases) {
        CPFileInfo local(true);
        local.strStoreId = m_strStore;
        local.strParentID = from.strID;
        local.strName = c.name;
        local.type = pbase::TYPE_FILE;
        local.llSize = 10;
        local.nMTime = 300;
        local.strFileObject = Md5(c.name);
        local.syncStatus = c.nLocalStatus;
        ASSERT_TRUE(Meta()->SaveFileInfo(local));
        CPFileInfo s = local;
        s.syncStatus = 4;
        s.strParentID = c.bMoved ? to.strID : from.strID;
        s.strName = c.serverName;
        s.llSize = 11;  // not taken for a record that is skipped
        server.push_back(s);
    }
    CDownload::MergeFileMetas(Meta(), server);
    const std::map<std::string, std::string> folders = {{"from", from.strID}, {"to", to.strID}};
    for (size_t i = 0; i < server.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        CPFileInfo now = Meta()->GetFileInfo(server[i].strID);
        ASSERT_TRUE(now.IsValid());
        EXPECT_EQ(now.strParentID, folders.at(c.expectParent));
        EXPECT_EQ(now.strName, c.expectName);
        EXPECT_EQ(now.syncStatus, c.nExpectStatus);
        const bool bWritten = std::string(c.name) != "untouched" && c.nLocalStatus != 2 && c.nLocalStatus != 6;
        EXPECT_EQ(now.llSize, bWritten ? 11 : 10);
        // The drive finds the node by its folder and name.
        CPFileInfo found;
        EXPECT_TRUE(Meta()->GetChildByName(c.expectName, folders.at(c.expectParent), found));
        EXPECT_EQ(found.strID, server[i].strID);
    }
    // Also once the records have reached the database.
    Meta()->Flush();
    CPFileInfo moved;
    ASSERT_TRUE(Meta()->GetChildByName("moved", to.strID, moved));
    EXPECT_EQ(moved.strID, server[0].strID);
    EXPECT_FALSE(Meta()->GetChildByName("moved", from.strID, moved));
}

// Changes that would make a folder its own ancestor (a server's error, or a hostile one) are left
// out, through the store's records and through each other: every path below such a folder would be
// endless, and removing one of its names would remove what lies above it. The rest is merged.
TEST_F(MergeMetaTest, ChangesThatPutAFolderBelowItselfAreLeftOut) {
    // a/b/c, d and e/f, known here and on the server.
    std::map<std::string, CPFileInfo> dirs;
    dirs["a"] = MakeDir("a", kRoot, false);
    dirs["b"] = MakeDir("b", dirs["a"].strID, false);
    dirs["c"] = MakeDir("c", dirs["b"].strID, false);
    dirs["d"] = MakeDir("d", kRoot, false);
    dirs["e"] = MakeDir("e", kRoot, false);
    dirs["f"] = MakeDir("f", dirs["e"].strID, false);
    for (auto& dir : dirs) {
        ASSERT_TRUE(Meta()->SetSyncStatus(dir.second.strID, 1));
        dir.second.syncStatus = 1;
    }
    auto movedTo = [&](const std::string& strName, const std::string& strParent) {
        CPFileInfo s = dirs.at(strName);
        s.strParentID = strParent;
        s.nMTime += 1;
        return s;
    };
    CPFileInfo root(true);
    root.strID = kRoot;
    root.strStoreId = m_strStore;
    root.strName = "root";
    root.type = pbase::TYPE_DIR;
    root.strParentID = dirs["d"].strID;
    CPFileInfo n1 = MakeDir("n1", kRoot, false);
    CPFileInfo n2 = MakeDir("n2", kRoot, false);
    ASSERT_TRUE(Meta()->DeleteIdList({n1.strID, n2.strID}));
    n1.strParentID = n2.strID;
    n2.strParentID = n1.strID;
    n1.syncStatus = n2.syncStatus = 4;
    const std::vector<CPFileInfo> server = {
        movedTo("a", dirs["c"].strID),  // below its own grandchild, as the store has it
        root,                           // the store's root below a folder
        n1, n2,                         // two new folders, each below the other
        // f out from under e, and e below f: no cycle once both are taken
        movedTo("e", dirs["f"].strID), movedTo("f", dirs["d"].strID)};
    CDownload::MergeFileMetas(Meta(), server);

    EXPECT_EQ(Meta()->GetFileInfo(dirs["a"].strID).strParentID, kRoot);
    EXPECT_EQ(Meta()->GetFileInfo(dirs["f"].strID).strParentID, dirs["d"].strID);
    EXPECT_EQ(Meta()->GetFileInfo(dirs["e"].strID).strParentID, dirs["f"].strID);
    EXPECT_FALSE(Meta()->GetFileInfo(n1.strID).IsValid());
    EXPECT_FALSE(Meta()->GetFileInfo(n2.strID).IsValid());
    EXPECT_NE(Meta()->GetFileInfo(kRoot).strParentID, dirs["d"].strID);
    std::string strPath;
    ASSERT_TRUE(Meta()->GetPath(dirs["e"].strID, strPath));
    EXPECT_EQ(strPath, "\\d\\f\\e\\");
    ASSERT_TRUE(Meta()->GetPath(dirs["c"].strID, strPath = ""));
    EXPECT_EQ(strPath, "\\a\\b\\c\\");
}

// Removals the server reports are taken as a listing takes them: what waits for, is in or was
// refused its upload here stays, and so does a folder that holds it.
TEST_F(MergeMetaTest, RemovalsOnTheServerKeepWhatWaitsForItsUploadHere) {
    struct Case {
        const char* name;
        bool bDir;
        int nStatus;
        bool bKept;
        int nExpectStatus;
    };
    const Case cases[] = {
        {"synced.txt", false, 1, false, 0}, {"waiting.txt", false, 2, true, 2}, {"uploading.txt", false, 3, true, 3},
        {"refused.txt", false, 6, true, 6}, {"holder", true, 1, true, 1},       {"empty", true, 1, false, 0},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        CPFileInfo info = c.bDir ? MakeDir(c.name, kRoot, false) : WriteFile(c.name, "x", kRoot, false);
        ASSERT_TRUE(Meta()->SetSyncStatus(info.strID, c.nStatus));
        ids.push_back(info.strID);
    }
    CPFileInfo inside = WriteFile("inside.txt", "y", ids[4], false);
    ASSERT_TRUE(Meta()->SetSyncStatus(inside.strID, 6));
    CDownload::ApplyServerRemovals(Meta(), ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CPFileInfo now = Meta()->GetFileInfo(ids[i]);
        EXPECT_EQ(now.IsValid(), cases[i].bKept);
        if (cases[i].bKept) EXPECT_EQ(now.syncStatus, cases[i].nExpectStatus);
    }
    EXPECT_EQ(Meta()->GetFileInfo(inside.strID).syncStatus, 6);
}

}  // namespace
}  // namespace uploadtest
