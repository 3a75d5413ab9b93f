// Server records merged into a store's tree: what the client is still uploading stays, unchanged
// records are not rewritten, and files whose content is complete locally come in as synced.
#include "UploadFixture.h"
#include "vd/net/Download.h"

namespace uploadtest {
namespace {

class MergeMetaTest : public UploadTest {};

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
    std::vector<CPFileInfo> server;
    for (const Case& c : cases) {
        CPFileInfo s(true);
        s.strStoreId = m_strStore;
        s.strParentID = kRoot;
        s.strName = std::string("server ") + c.name;
        s.type = c.nType;
        s.llSize = c.llSize;
        s.nMTime = 200;
        s.strFileObject = c.bHeldObject ? strHeldObject : Md5(c.name);
        if (c.nLocalStatus != 0) {
            CPFileInfo local = s;
            local.strName = std::string("local ") + c.name;
            local.syncStatus = c.nLocalStatus;
            local.nMTime = c.nLocalMTime;
            ASSERT_TRUE(Meta()->SaveFileInfo(local));
        }
        server.push_back(s);
    }
    // The local records are still in the store's memory twin, where the drive's reads look first.
    CDownload::MergeFileMetas(Meta(), server);

    for (size_t i = 0; i < server.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        CPFileInfo now = Meta()->GetFileInfo(server[i].strID);
        ASSERT_TRUE(now.IsValid());
        if (c.nExpectStatus < 0) {
            EXPECT_EQ(now.strName, std::string("local ") + c.name);
            EXPECT_EQ(now.syncStatus, c.nLocalStatus);
        } else {
            EXPECT_EQ(now.strName, std::string("server ") + c.name);
            EXPECT_EQ(now.syncStatus, c.nExpectStatus);
        }
    }
    // An empty list asks nothing of the store.
    CDownload::MergeFileMetas(nullptr, {});
}

}  // namespace
}  // namespace uploadtest
