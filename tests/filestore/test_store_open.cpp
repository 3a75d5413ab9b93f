// Opening a store: schema and keys as stored on disk, pragmas, store ids, transient states.
#include "FileStoreFixture.h"

#include <fstream>

#include "base/Common/Err.h"

using namespace fstest;

TEST_F(StoreTest, SchemaIsStoredExactly) {
    EXPECT_EQ(m_store->QueryText("select sql from sqlite_master where name = 'FileStore'"),
              "CREATE TABLE FileStore(C_Id TEXT PRIMARY KEY, C_PId TEXT, C_PathId TEXT, C_NodePath TEXT, "
              "C_Name TEXT COLLATE NOCASE, N_Type INTEGER, N_Size INTEGER, N_SequenceId INTEGER, C_CUserId TEXT, "
              "C_AUserId TEXT, C_MUserId TEXT, C_ChUserId TEXT, D_CTime INTEGER, D_ATime INTEGER, D_MTime INTEGER, "
              "D_ChTime INTEGER, C_FileObject BLOB, C_FileObjectOffset INTEGER, C_ThumbObject BLOB, "
              "C_ThumbObjectOffset INTEGER, N_SyncStatus INTEGER, N_ShareStatus INTEGER, N_Attr INTEGER )");
    EXPECT_EQ(m_store->QueryText("select sql from sqlite_master where name = 'index_FileStore'"),
              "CREATE INDEX index_FileStore on FileStore(C_PId, C_PathId, C_NodePath, C_Name, N_Type, N_Size, "
              "N_SequenceId, D_MTime, D_ChTime, N_SyncStatus)");
    EXPECT_EQ(m_store->QueryText("select sql from sqlite_master where name = 'ExtraInfo'"),
              "CREATE TABLE ExtraInfo(Key TEXT PRIMARY KEY, Value INTEGER)");
    // Durable commits under WAL, and a bounded page cache.
    EXPECT_EQ(m_store->QueryText("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(m_store->QueryInt("PRAGMA synchronous"), 1);
    EXPECT_EQ(m_store->QueryInt("PRAGMA cache_size"), -32768);
    EXPECT_TRUE(boost::filesystem::exists(m_dir / "1001.db"));
}

TEST_F(StoreTest, ExtraInfoKeysAreSpelledAsStored) {
    m_store->SetPageModifyStatus(3, false);
    m_store->SetMirrorPageCTime(2, 77);
    m_store->SetSyncAddTime(11);
    m_store->SetSyncDeleteTime(12);
    m_store->SetStoreSyncTime(13);
    m_store->SetModifyStatusAfterSync(true);
    EXPECT_EQ(m_store->ExtraInfo("PageLocalModifyStatus_3"), "false");
    EXPECT_EQ(m_store->ExtraInfo("MrrorPageCTime_2"), "77");
    EXPECT_EQ(m_store->ExtraInfo("SyncAddTime"), "11");
    EXPECT_EQ(m_store->ExtraInfo("SyncDeleteTime"), "12");
    EXPECT_EQ(m_store->ExtraInfo("StoreSyncTime"), "13");
    EXPECT_EQ(m_store->ExtraInfo("ModifyStatusAfterSycn"), "true");
    EXPECT_EQ(m_store->GetMirrorPageCTime(2), 77);
    EXPECT_EQ(m_store->GetStoreSyncTime(), 13);
}

TEST_F(StoreTest, RowsSurviveReopenAndReadBackUnchanged) {
    auto file = Node("F1", kRoot, "a.txt");
    file.llSize = 10;
    file.strFileObject = "0123456789ABCDEF0123456789ABCDEF";
    file.strCUserId = "1001";
    ASSERT_TRUE(m_store->InsertFileMetaList({file}));
    Reopen();
    auto read = m_store->GetFileInfo("F1");
    EXPECT_EQ(read.strFileObject, file.strFileObject);
    EXPECT_EQ(read.strStoreId, "1001");
    EXPECT_EQ(read.strNPath, "//");
    EXPECT_EQ(read.strCUserId, "1001");
    EXPECT_EQ(read.llSize, 10);
}

TEST_F(StoreTest, TransientSyncStatesFallBackOnOpen) {
    m_store->StopModifyTracking();
    for (int status = 1; status <= 8; ++status) {
        ASSERT_TRUE(m_store->InsertFileMeta(
            Node("S" + std::to_string(status), kRoot, "n" + std::to_string(status), pbase::TYPE_FILE, 0, status)));
    }
    Reopen();
    const int expected[] = {1, 2, 2, 4, 4, 2, 4, 8};
    for (int status = 1; status <= 8; ++status) {
        int32_t value = -1;
        ASSERT_TRUE(m_store->GetSyncStatus("S" + std::to_string(status), value));
        EXPECT_EQ(value, expected[status - 1]) << "status " << status;
    }
    // The reset runs before tracking starts: it marks no page.
    EXPECT_EQ(m_store->ExtraInfo("PageLocalModifyStatus_0"), "");
}

TEST_F(StoreTest, StoreIdsMustBeLettersAndDigits) {
    const char* refused[] = {"", "../x", "a/b", "a\\b", "12 3", "1;drop", "abc.db", "..", "\xEF\xBC\x91", "1\n"};
    for (const char* id : refused) {
        TestStore store;
        EXPECT_THROW(store.Init(id), pbase::Err) << "id '" << id << "'";
        EXPECT_FALSE(store.IsInit());
        EXPECT_THROW(pbase::CFileStore::GetFileStore(id), pbase::Err);
        EXPECT_THROW(pbase::CFileStore::IsStoreDbExist(id), pbase::Err);
    }
    for (const char* id : {"7", "1002", "abcXYZ09"}) {
        TestStore store;
        EXPECT_NO_THROW(store.Init(id));
        EXPECT_TRUE(store.IsInit());
    }
    try {
        TestStore store;
        store.Init("");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Error code: Err_Unknow, Msg: Store id can't empty!\n");
    }
}

TEST_F(StoreTest, DeleteStoreFilesRefusesPathsOutsideTheFolder) {
    boost::filesystem::path outside = m_dir.parent_path() / (m_dir.filename().string() + "-victim.db");
    { std::ofstream(outside.string()) << "x"; }
    std::string relative = "../" + outside.stem().string();
    EXPECT_THROW(pbase::CFileStore::DeleteStoreFiles(relative), pbase::Err);
    EXPECT_TRUE(boost::filesystem::exists(outside));
    boost::filesystem::remove(outside);

    pbase::CFileStore* registered = pbase::CFileStore::GetFileStore("2002");
    EXPECT_EQ(registered, pbase::CFileStore::GetFileStore("2002"));
    pbase::CFileStore::DeleteStoreFiles("2002");
    EXPECT_FALSE(boost::filesystem::exists(m_dir / "2002.db"));
    EXPECT_FALSE(pbase::CFileStore::IsStoreDbExist("2002"));
}

TEST_F(StoreTest, MissingFolderIsReportedBeforeTheId) {
    pbase::CFileStore::SetDbPath(m_dir / "missing");
    TestStore store;
    try {
        store.Init("");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error code: Err_Unknow, Msg: " + (m_dir / "missing").string() + "not exist!\n");
    }
    pbase::CFileStore::SetDbPath(m_dir);
}
