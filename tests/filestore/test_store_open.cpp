// Opening a store: schema and keys as stored on disk, pragmas, store ids, transient states.
#include "FileStoreFixture.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/Common/Err.h"
#include "base/DB/DbSalvage.h"
#include "base/Vendor/md5.h"

using namespace fstest;

TEST_F(StoreTest, SchemaIsStoredExactly) {
    // SQLite keeps the text of the CREATE statement in sqlite_master, so a change of spacing,
    // column order or type in the store's schema shows up here. NOCASE on C_Name is what lets
    // lookups by name ignore ASCII case.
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
    // Both this setting and the cache size belong to a connection and not to the file, so they
    // have to be asked on the store's own connection. The value 1 is NORMAL.
    EXPECT_EQ(m_store->QueryInt("PRAGMA synchronous"), 1);
    // A negative cache size counts KiB instead of pages: 32768 KiB are 32 MiB.
    EXPECT_EQ(m_store->QueryInt("PRAGMA cache_size"), -32768);
    // The file is named after the store id, in the folder the fixture has set.
    EXPECT_TRUE(boost::filesystem::exists(m_dir / "1001.db"));
}

TEST_F(StoreTest, ExtraInfoKeysAreSpelledAsStored) {
    // Sets values through the store's methods; the raw keys are then read past them. Flags are
    // kept as the words "false" and "true", times as decimal text.
    m_store->SetPageModifyStatus(3, false);
    m_store->SetMirrorPageCTime(2, 77);
    m_store->SetSyncAddTime(11);
    m_store->SetSyncDeleteTime(12);
    m_store->SetStoreSyncTime(13);
    m_store->SetModifyStatusAfterSync(true);
    EXPECT_EQ(m_store->ExtraInfo("PageLocalModifyStatus_3"), "false");
    // The keys are compared letter by letter as they stand on disk. With another spelling the
    // store would no longer find values that existing databases hold under this one.
    EXPECT_EQ(m_store->ExtraInfo("MrrorPageCTime_2"), "77");
    EXPECT_EQ(m_store->ExtraInfo("SyncAddTime"), "11");
    EXPECT_EQ(m_store->ExtraInfo("SyncDeleteTime"), "12");
    EXPECT_EQ(m_store->ExtraInfo("StoreSyncTime"), "13");
    EXPECT_EQ(m_store->ExtraInfo("ModifyStatusAfterSycn"), "true");
    // Reading through the store's own getters shows that they use the same keys as the setters.
    EXPECT_EQ(m_store->GetMirrorPageCTime(2), 77);
    EXPECT_EQ(m_store->GetStoreSyncTime(), 13);
}

TEST_F(StoreTest, RowsSurviveReopenAndReadBackUnchanged) {
    auto file = Node("F1", kRoot, "a.txt");
    file.llSize = 10;
    file.strFileObject = "0123456789ABCDEF0123456789ABCDEF";
    file.strCUserId = "1001";
    ASSERT_TRUE(m_store->InsertFileMetaList({file}));
    // Closes and opens the store, so the row below comes from the database file and not from
    // anything kept in memory.
    Reopen();
    auto read = m_store->GetFileInfo("F1");
    // The digest is handed over as hex text and kept in a BLOB column; the round trip must give
    // back the same upper case digits.
    EXPECT_EQ(read.strFileObject, file.strFileObject);
    // The table has no column for the store id: it is filled in from the store that reads the row.
    EXPECT_EQ(read.strStoreId, "1001");
    EXPECT_EQ(read.strNPath, "//");
    EXPECT_EQ(read.strCUserId, "1001");
    EXPECT_EQ(read.llSize, 10);
}

TEST_F(StoreTest, TransientSyncStatesFallBackOnOpen) {
    // With tracking on, these inserts would mark page 0 themselves, and the last check could not
    // tell their mark from one made by the reset.
    m_store->StopModifyTracking();
    for (int status = 1; status <= 8; ++status) {
        ASSERT_TRUE(m_store->InsertFileMeta(
            Node("S" + std::to_string(status), kRoot, "n" + std::to_string(status), pbase::TYPE_FILE, 0, status)));
    }
    Reopen();
    // Indexed by state minus one. States 3 and 6 fall back to 2, states 5 and 7 fall back to 4; 1,
    // 2, 4 and 8 stay as they are.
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
    // The id becomes part of a file name, so separators, dots, spaces and line ends are refused,
    // and so are bytes outside ASCII that a wider notion of "digit" might let through.
    const char* refused[] = {"", "../x", "a/b", "a\\b", "12 3", "1;drop", "abc.db", "..", "\xEF\xBC\x91", "1\n"};
    for (const char* id : refused) {
        // A new store for each id, so that IsInit speaks of this attempt and not of an earlier
        // one.
        TestStore store;
        EXPECT_THROW(store.Init(id), pbase::Err) << "id '" << id << "'";
        EXPECT_FALSE(store.IsInit());
        // The static entry points also build a file name from the id and must refuse it by the
        // same rule.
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
        // The whole text is compared, with its prefix and the line end.
        EXPECT_STREQ(e.what(), "Error code: Err_Unknow, Msg: Store id can't empty!\n");
    }
}

TEST_F(StoreTest, DeleteStoreFilesRefusesPathsOutsideTheFolder) {
    // Lies beside the test folder, not in it. Its name is derived from the folder's own name,
    // which keeps it apart from files of other tests.
    boost::filesystem::path outside = m_dir.parent_path() / (m_dir.filename().string() + "-victim.db");
    { std::ofstream(outside.string()) << "x"; }
    // The stem without ".db", since the store adds the extension: joined to the database folder,
    // this id would lead exactly to the file outside.
    std::string relative = "../" + outside.stem().string();
    EXPECT_THROW(pbase::CFileStore::DeleteStoreFiles(relative), pbase::Err);
    EXPECT_TRUE(boost::filesystem::exists(outside));
    // The file is not in the test folder, so it is removed here by hand.
    boost::filesystem::remove(outside);

    // The first call opens and registers the store, and the second must return the same object.
    pbase::CFileStore* registered = pbase::CFileStore::GetFileStore("2002");
    EXPECT_EQ(registered, pbase::CFileStore::GetFileStore("2002"));
    pbase::CFileStore::DeleteStoreFiles("2002");
    EXPECT_FALSE(boost::filesystem::exists(m_dir / "2002.db"));
    EXPECT_FALSE(pbase::CFileStore::IsStoreDbExist("2002"));
}

TEST_F(StoreTest, MissingFolderIsReportedBeforeTheId) {
    // The database folder is a static setting shared by all stores, which is why it is put back at
    // the end of the test.
    pbase::CFileStore::SetDbPath(m_dir / "missing");
    TestStore store;
    try {
        // Both the folder and the id are wrong here; the message tells which of the two is tested
        // first.
        store.Init("");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error code: Err_Unknow, Msg: " + (m_dir / "missing").string() + "not exist!\n");
    }
    pbase::CFileStore::SetDbPath(m_dir);
}

// A store database damaged while the service was stopped: opening it moves it aside and starts it
// anew with every record SQLite still reads of it; what waited for its upload and could not be
// kept is reported by name when the index still names it, and as unknown when nothing tells.
TEST_F(StoreTest, ADamagedDatabaseIsStartedAnewWithWhatItStillYields) {
    const std::string path = (m_dir / "1001.db").string();
    // Enough rows for the table to fill more than the five leaf pages that the query below skips.
    const int kRows = 1500;
    // What was written, by id: the reference for comparing the rows that survive. It is emptied
    // and filled again for each kind of damage.
    std::map<std::string, pbase::CPFileInfo> rows;
    auto fill = [&] {
        std::vector<pbase::CPFileInfo> list;
        for (int i = 0; i < kRows; ++i) {
            char szId[16];
            std::snprintf(szId, sizeof szId, "N%05d", i);
            // Every fifth row is in state 2, waiting for its upload: 300 of the 1500. The others
            // are in state 1, and their loss need not be reported by name.
            auto node = Node(szId, kRoot, std::string("name") + szId + ".txt", pbase::TYPE_FILE, 0, i % 5 == 0 ? 2 : 1);
            // Size and object differ from row to row, so a record put together from parts of two
            // rows would be noticed.
            node.llSize = 10 + i;
            node.strFileObject = pbase::GetStringMd5(szId);
            list.push_back(node);
            rows[node.strID] = node;
        }
        ASSERT_TRUE(m_store->InsertFileMetaList(list));
    };
    // The page of the table's sixth leaf and how many rows it holds.
    auto tableLeaf = [&](int64_t& llRows) {
        // dbstat describes the pages of the database; on a table leaf each cell is one row. Both
        // queries use the same order and offset, so the count and the page number belong to the
        // same leaf. SQLite must be built with dbstat for this.
        llRows = m_store->QueryInt(
            "select ncell from dbstat where name = 'FileStore' and pagetype = 'leaf' order by pageno limit 1 offset 5");
        return m_store->QueryInt(
            "select pageno from dbstat where name = 'FileStore' and pagetype = 'leaf' order by pageno limit 1 offset 5");
    };
    auto overwrite = [&](int64_t llOffset, size_t nBytes) {
        // Opened for reading and writing, because opening for writing alone would empty the file.
        // The bytes follow from a fixed formula, so each run does the same damage.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(llOffset);
        for (size_t i = 0; i < nBytes; ++i) f.put(static_cast<char>((i * 7919 + 13) & 0xFF));
    };
    struct Damage {
        const char* szWhat;
        std::function<void(int64_t llLeaf)> fn;
        // Every waiting file lost is named (the index tells), none lost unnamed.
        bool bNamed;
        // Whether some rows can still be read after the damage; if not, the new database must
        // start empty.
        bool bKeepsSome;
    };
    // SQLite numbers pages from 1, so page n starts at (n - 1) * 4096: page 9 at byte 32768. The
    // cut keeps half the file, rounded down to whole pages: 100 pages are 409600 bytes, divided by
    // 8192 that is 50, and 50 * 4096 leaves 50 pages.
    const std::vector<Damage> damages = {
        {"one of its table's pages overwritten", [&](int64_t llLeaf) { overwrite((llLeaf - 1) * 4096, 4096); }, true,
         true},
        {"cut in the middle",
         [&](int64_t) { boost::filesystem::resize_file(path, boost::filesystem::file_size(path) / 8192 * 4096); },
         false, true},
        {"garbage at its head", [&](int64_t) { overwrite(0, 4096); }, false, false},
        {"zero length", [&](int64_t) { boost::filesystem::resize_file(path, 0); }, false, false},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.szWhat);
        // The store has to be closed before its files are removed. The ".damaged" file of the
        // round before goes too, or the check for it below would pass without a new one.
        m_store.reset();
        for (const char* szSuffix : {"", "-wal", "-shm", ".damaged"}) boost::filesystem::remove(path + szSuffix);
        Reopen();
        rows.clear();
        fill();
        int64_t llLeafRows = 0;
        const int64_t llLeaf = tableLeaf(llLeafRows);
        // Page 1 holds the database header and the schema, so the damage to a leaf must hit a
        // later page.
        ASSERT_GT(llLeaf, 1);
        m_store.reset();  // closed: its rows are in the file itself
        // When the last connection closes, SQLite moves the write-ahead log into the database and
        // removes it. A log left behind would hold rows that the damage does not reach.
        ASSERT_FALSE(boost::filesystem::exists(path + "-wal"));
        damage.fn(llLeaf);
        // As a use of the store that met the damage leaves it: its next opening checks it in full.
        std::ofstream(pbase::DamageMarkOf(path)).put('!');

        // Set up before the store is opened, since the message is logged during the opening.
        LogCapture logs;
        Reopen();
        EXPECT_TRUE(logs.Has(path + " is damaged, it is moved aside and started anew"));
        EXPECT_TRUE(boost::filesystem::exists(path + ".damaged"));
        // Taking the reports also empties the list, which the check after the second reopening
        // relies on.
        const auto reports = pbase::CFileStore::TakeDamageReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].strStoreId, "1001");

        // What is kept is what was written; what waited and is gone is reported.
        std::set<std::string> waitingLost;
        int64_t llKept = 0;
        // Goes through the rows as written, not as kept, so a missing row is noticed as well as a
        // changed one.
        for (const auto& row : rows) {
            const pbase::CPFileInfo kept = m_store->GetFileInfo(row.first);
            if (kept.IsValid()) {
                ++llKept;
                EXPECT_EQ(kept.strName, row.second.strName);
                EXPECT_EQ(kept.syncStatus, row.second.syncStatus);
                EXPECT_EQ(kept.strFileObject, row.second.strFileObject);
                EXPECT_EQ(kept.llSize, row.second.llSize);
            } else if (row.second.syncStatus == 2) {
                waitingLost.insert(row.second.strName);
            }
        }
        // The report's count must agree with the rows actually found.
        EXPECT_EQ(static_cast<int64_t>(reports[0].nKept), llKept);
        // A name in the report must belong to a waiting file that is really gone; a file that was
        // kept, or one in state 1, must not appear.
        for (const std::string& name : reports[0].vecLost) EXPECT_EQ(waitingLost.count(name), 1u) << name;
        if (damage.bNamed) {
            // Just the rows of the overwritten leaf are missing: if it held 40, then 1460 are
            // kept. The index lies on other pages and still gives the names, so the list of lost
            // files is complete.
            EXPECT_EQ(llKept, kRows - llLeafRows);
            EXPECT_EQ(std::set<std::string>(reports[0].vecLost.begin(), reports[0].vecLost.end()), waitingLost);
            EXPECT_FALSE(reports[0].bMoreLost);
        } else {
            // Where names could not be recovered the report must say that more was lost, and not
            // pass off a short list as complete.
            EXPECT_TRUE(reports[0].bMoreLost);
        }
        EXPECT_EQ(llKept > 0, damage.bKeepsSome);
        EXPECT_LT(llKept, kRows);
        // The new database takes writes, and a sound one is opened as it is.
        ASSERT_TRUE(m_store->InsertFileMetaList({Node("NEW", kRoot, "after.txt")}));
        Reopen();
        EXPECT_TRUE(pbase::CFileStore::TakeDamageReports().empty());
        EXPECT_TRUE(m_store->GetFileInfo("NEW").IsValid());
        // The second opening neither drops nor repeats rows: those kept plus the one just added.
        EXPECT_EQ(m_store->RowCount(), llKept + 1);
    }
}
