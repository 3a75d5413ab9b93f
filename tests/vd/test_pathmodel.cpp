// The drive's path model against the test server: levels, the virtual folders and their cache,
// resolution of paths to nodes and back, and the path map.

#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DriveFixture.h"
#include "bench/SqliteCount.h"
#include "vd/db/veltoconf.h"
#include "vd/fuse/FuseCaller.h"

namespace drivetest {
namespace {

// Every test starts from the same two stores, made on the test server and copied into the drive's
// local metadata: a private one holding docs/a.txt and a cooperative one holding plan.md. The
// tests then ask the disk object about paths and ids, and check the answers together with what
// they cost: requests at the server, reads of the database, log lines. Time comes from a clock the
// tests move by hand. The request record is emptied last in the setup, so each test counts its own
// requests only.
class PathModelTest : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        m_strTeam = MakeStore("team", "cooperative");
        // The last argument is the node's type: 0 makes a folder, which can be a parent as docs is
        // here, and 1 makes a file.
        m_docs = MakeNode(m_strPrivate, kRoot, "docs", 0)["id"];
        m_file = MakeNode(m_strPrivate, m_docs, "a.txt", 1)["id"];
        m_plan = MakeNode(m_strTeam, kRoot, "plan.md", 1)["id"];
        // The fill comes after all nodes are made, since it copies what the server holds at that
        // moment.
        FillFromServer(m_strPrivate);
        FillFromServer(m_strTeam);
        peer().ClearRequests();
    }
    std::string m_strTeam;
    std::string m_docs;
    std::string m_file;
    std::string m_plan;
};

TEST_F(PathModelTest, PathFormsResolveToStoresAndNodes) {
    struct Case {
        std::string path;
        // 0 when the path resolves, else -2, the negated ENOENT that a file system handler returns
        // for a name that is not there.
        int32_t code;
        std::string storeId;  // "" when not checked
        std::string id;
    };
    const std::string mine = "/My Space/alice private";
    // Inside a store names match without regard to case, so /DOCS/A.TXT finds a.txt, and from the
    // store folder down either separator works. A file has nothing below it: a.txt/below is simply
    // not there, not an error of another kind.
    const std::vector<Case> cases = {
        {"/", 0, ROOT_STORE_ID, kRoot},
        {"/My Space", 0, ROOT_STORE_ID, "private"},
        {"/Shared Space", 0, ROOT_STORE_ID, "cooperative"},
        {mine, 0, m_strPrivate, kRoot},
        {"\\My Space\\alice private", 0, m_strPrivate, kRoot},
        {"/Shared Space/team", 0, m_strTeam, kRoot},
        {"\\My Space", -2, "", ""},  // a space folder is recognised in its own form only
        {"/My Space/unknown", -2, "", ""},
        {"/Nowhere", -2, "", ""},
        {mine + "/docs", 0, m_strPrivate, m_docs},
        {mine + "/DOCS/A.TXT", 0, m_strPrivate, m_file},
        {"\\My Space\\alice private\\docs\\a.txt", 0, m_strPrivate, m_file},
        {mine + "/docs/missing.txt", -2, "", ""},
        {mine + "/docs/a.txt/below", -2, "", ""},
        {"/Shared Space/team/plan.md", 0, m_strTeam, m_plan},
        {"/Nowhere/x/y/z", -2, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CPFileInfo f;
        EXPECT_EQ(m_disk->GetFileInfoForPath(c.path, f), c.code);
        if (c.code == 0) {
            EXPECT_EQ(f.strID, c.id);
            if (!c.storeId.empty()) {
                EXPECT_EQ(f.strStoreId, c.storeId);
            }
            std::string id;
            // The lookup of the id alone must agree with the full lookup, for the virtual folders
            // too.
            EXPECT_EQ(m_disk->GetFileIdForPath(c.path, id), 0);
            EXPECT_EQ(id, c.id);
        }
    }
    // The store of a path and its store object.
    std::string sid;
    // The store is taken from the front of the path. A space folder belongs to the root store,
    // while an unknown store name fails whatever follows it.
    ASSERT_TRUE(m_disk->GetStoreIdForPath("/Shared Space/team/plan.md", sid));
    EXPECT_EQ(sid, m_strTeam);
    ASSERT_TRUE(m_disk->GetStoreIdForPath("/My Space", sid));
    EXPECT_EQ(sid, ROOT_STORE_ID);
    EXPECT_FALSE(m_disk->GetStoreIdForPath("/My Space/unknown/x", sid));
    // The store has no node x, yet its object is returned: only the store part has to exist. The
    // pointers are compared, so both ways must lead to the one shared object of that store.
    EXPECT_EQ(m_disk->GetStoreObjForPath("/Shared Space/team/x"), CMetaStore::GetMetaStore(m_strTeam));
    EXPECT_EQ(m_disk->GetStoreObjForPath("/Nowhere/x"), nullptr);

    // A name that does not exist is an answer, said at INFO only (every new file's is looked up).
    LogCapture log;
    CPFileInfo f;
    m_disk->GetFileInfoForPath(mine + "/docs/missing.txt", f);
    const std::string line =
        "/docs/missing.txt not exist, GetFileInfoForPath for store id  " + m_strPrivate + ", Space Name alice private";
    // Exactly one line, so a lookup that fails must not report the same miss again from a second
    // layer.
    EXPECT_EQ(log.CountAt(line, google::GLOG_INFO), 1);
    EXPECT_EQ(log.Count(line, google::GLOG_WARNING), 0);
}

// A lookup of a name the drive knows reads one store, never both: the database while the memory
// twin holds nothing of the record (as after a flush), the twin once it may hold it.
TEST_F(PathModelTest, ALookupOfAKnownNameReadsOneStore) {
    const std::string path = "/My Space/alice private/docs/a.txt";
    VFileAttr attr;
    // This first lookup stays outside the counts, so anything only a first lookup has to read is
    // not charged to the cases below.
    ASSERT_EQ(m_disk->getattr(path, attr), 0);
    CMetaStore* meta = CMetaStore::GetMetaStore(m_strPrivate);
    // Sets the SQLite counters to zero, looks the name up once and returns the number of reads
    // that lookup made.
    auto readsOfALookup = [&] {
        sqlitecount::Reset();
        VFileAttr again;
        EXPECT_EQ(m_disk->getattr(path, again), 0);
        EXPECT_EQ(again.strId, m_file);
        return sqlitecount::Get().nReads;
    };
    EXPECT_EQ(readsOfALookup(), 1u) << "the database alone holds it";
    // Saving a record unchanged is enough to put it into the memory twin. The twin is then no
    // longer empty but still lacks a.txt, and the lookup must know that without reading the twin
    // first.
    ASSERT_TRUE(meta->SaveFileInfo(meta->GetFileInfo(m_docs)));
    EXPECT_EQ(readsOfALookup(), 1u) << "the twin holds another record";
    ASSERT_TRUE(meta->SaveFileInfo(meta->GetFileInfo(m_file)));
    EXPECT_EQ(readsOfALookup(), 1u) << "the twin holds it";
    // The flush moves the records to the database, so the next lookup has to go back there and
    // must not try the emptied twin as well.
    meta->Flush();
    EXPECT_EQ(readsOfALookup(), 1u) << "flushed into the database";
}

// Lookups as many as a large listing's (ls -l stats every name, also after the listing's memory
// went back) hold the store's cached pages until a tick sees no lookup: that tick gives them back.
TEST_F(PathModelTest, ManyLookupsGiveTheStoresCachedPagesBackAtAQuietTick) {
    const std::string path = "/My Space/alice private/docs/a.txt";
    VFileAttr attr;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(m_disk->getattr(path, attr), 0);
    EXPECT_FALSE(m_disk->HoldsListingMemory()) << "a few lookups hold nothing";
    // Goes on from 10, so the lookups of both loops add up to exactly kLargeListing: reaching that
    // number is enough, it need not be passed.
    for (size_t i = 10; i < CVDisk::kLargeListing; ++i) ASSERT_EQ(m_disk->getattr(path, attr), 0);
    EXPECT_TRUE(m_disk->HoldsListingMemory());
    // Each call stands for one tick. The first finds lookups made since the last tick and only
    // notes them; the second finds none and lets go.
    m_disk->ReturnIdleMemory();
    EXPECT_TRUE(m_disk->HoldsListingMemory()) << "the tick saw lookups";
    // Measured after the first tick, so the fall in SQLite's memory can only come from the second.
    const int64_t nBefore = sqlite3_memory_used();
    m_disk->ReturnIdleMemory();
    EXPECT_FALSE(m_disk->HoldsListingMemory());
    EXPECT_LT(sqlite3_memory_used(), nBefore) << "the store's cached pages went back";
    // A tick with nothing held changes nothing.
    m_disk->ReturnIdleMemory();
    EXPECT_FALSE(m_disk->HoldsListingMemory());
}

TEST_F(PathModelTest, LevelsOfAPath) {
    struct Case {
        const char* path;
        // virtualLevel holds for the root, a space folder and a store folder, and ends below the
        // store folder. The other two flags tell which of these levels it is, and both are false
        // for the root.
        bool virtualLevel, space, store;
        // In this and the next two fields nullptr means that the getter must return false;
        // otherwise it is the text the getter must give.
        const char* spaceName;
        const char* storeName;
        // The path in the store starts with a slash and uses slashes whatever the input used; for
        // the store folder itself it is "/".
        const char* inStore;
    };
    // The levels are read from the text alone: neither "s" nor "missing" is a store of this test,
    // and both are still split into space, store and rest.
    const Case cases[] = {
        {"/", true, false, false, nullptr, nullptr, nullptr},
        {"/My Space", true, true, false, "My Space", nullptr, nullptr},
        {"\\My Space\\s", true, false, true, "My Space", "s", "/"},
        {"/My Space/s/a/b.txt", false, false, false, "My Space", "s", "/a/b.txt"},
        {"/My Space/missing/a", false, false, false, "My Space", "missing", "/a"},
        // Doubled and trailing separators of either kind name nothing.
        {"//My Space//s/", true, false, true, "My Space", "s", "/"},
        {"/My Space\\s\\\\a//b.txt/", false, false, false, "My Space", "s", "/a/b.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(m_disk->IsVirtualLevel(c.path), c.virtualLevel);
        EXPECT_EQ(m_disk->IsSpaceFolder(c.path), c.space);
        EXPECT_EQ(m_disk->IsStoreFolder(c.path), c.store);
        std::string out;
        // The same string is used for all three getters, so it is compared only after a call that
        // must succeed; after a failure it may hold an earlier answer.
        EXPECT_EQ(m_disk->GetSpaceName(c.path, out), c.spaceName != nullptr);
        if (c.spaceName) {
            EXPECT_EQ(out, c.spaceName);
        }
        EXPECT_EQ(m_disk->GetStoreName(c.path, out), c.storeName != nullptr);
        if (c.storeName) {
            EXPECT_EQ(out, c.storeName);
        }
        EXPECT_EQ(m_disk->GetPathInStore(c.path, out), c.inStore != nullptr);
        if (c.inStore) {
            EXPECT_EQ(out, c.inStore);
        }
    }
    std::string kind;
    // The kind follows from the space folder's name, so the store after it need not exist, but an
    // unknown space folder gives none.
    ASSERT_TRUE(m_disk->GetSpaceKind("/Public Space/x", kind));
    EXPECT_EQ(kind, "public");
    EXPECT_FALSE(m_disk->GetSpaceKind("/Other/x", kind));
    EXPECT_EQ(m_disk->GetAuthValue("p", "i"), 0x000FFD00033FDFF6ULL);
}

TEST_F(PathModelTest, StoreListingsAreReusedForFifteenSeconds) {
    std::vector<VFileAttr> v;
    ASSERT_TRUE(m_disk->ListStoresOfKind("private", v));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].strName, "alice private");
    EXPECT_EQ(v[0].strParentId, "private");
    EXPECT_EQ(v[0].strId, m_strPrivate);
    EXPECT_TRUE(v[0].IsDir());
    // The age limit is inclusive: at 15 seconds the list is still reused and the count stays at 1,
    // and one second later, at 16, the server is asked again.
    m_clock.now += 15;
    ASSERT_TRUE(m_disk->ListStoresOfKind("private", v));
    EXPECT_EQ(v.size(), 2u);  // appended
    EXPECT_EQ(CountRequests(".*/Stores"), 1);
    m_clock.now += 1;
    ASSERT_TRUE(m_disk->ListStoresOfKind("private", v));
    EXPECT_EQ(CountRequests(".*/Stores"), 2);
    // A clock set back forces a new listing.
    m_clock.now -= 100;
    ASSERT_TRUE(m_disk->ListStoresOfKind("private", v));
    EXPECT_EQ(CountRequests(".*/Stores"), 3);

    // A failed listing leaves the cache as it was.
    peer().Fail(".*/Stores", "json", {{"status", 500}});
    // One second past the limit, so the list has to be fetched and meets the failure. The caller
    // gets false and no entries, not the outdated list.
    m_clock.now += 16;
    std::vector<VFileAttr> w;
    EXPECT_FALSE(m_disk->ListStoresOfKind("private", w));
    EXPECT_TRUE(w.empty());
    VFileAttr found;
    // The lookup by id still answers from the list fetched before the failure, so a short outage
    // does not make known stores vanish.
    ASSERT_TRUE(m_disk->FindStoreById(m_strPrivate, found));
    EXPECT_EQ(found.strName, "alice private");
    EXPECT_FALSE(m_disk->FindStoreById("999", found));
    // The space folders have not been fetched yet, so the server must answer again before they are
    // read.
    peer().ClearFailures();

    // The space folders, likewise cached.
    std::vector<VFileAttr> spaces;
    ASSERT_TRUE(m_disk->ReadVirtualDir("/", spaces));
    std::vector<std::string> names;
    for (const auto& s : spaces) names.push_back(s.strName + "=" + s.strId);
    EXPECT_EQ(names, (std::vector<std::string>{"My Space=private", "Shared Space=cooperative", "Public Space=public"}));
    std::vector<VFileAttr> again;
    ASSERT_TRUE(m_disk->ReadVirtualDir("/", again));
    // Two reads of the root made one request.
    EXPECT_EQ(CountRequests(".*/StoreView"), 1);
    std::vector<VFileAttr> coop;
    ASSERT_TRUE(m_disk->ReadVirtualDir("/Shared Space", coop));
    ASSERT_EQ(coop.size(), 1u);
    EXPECT_EQ(coop[0].strName, "team");
    // A store folder is a virtual level, but its entries are nodes of the store, so the virtual
    // listing declines it.
    EXPECT_FALSE(m_disk->ReadVirtualDir("/Shared Space/team", coop));
}

TEST_F(PathModelTest, PathMapSharesFormsAndDeletesOnlyChildren) {
    // Paths are kept in one key form, with backslashes and no separator at the end. Lookups bring
    // their argument into that form first, and the path found by id comes back in it.
    m_disk->InsertIdMap("/S/T/a", "ID-A");
    EXPECT_EQ(m_disk->FindIdByPath("\\S\\T\\a"), "ID-A");
    EXPECT_EQ(m_disk->FindIdByPath("/S/T/a/"), "ID-A");
    EXPECT_EQ(m_disk->FindPathById("ID-A"), "\\S\\T\\a");
    // A second path for the same id replaces the first.
    m_disk->InsertIdMap("/S/T/a2", "ID-A");
    EXPECT_EQ(m_disk->FindIdByPath("/S/T/a"), "");
    EXPECT_EQ(m_disk->FindPathById("ID-A"), "\\S\\T\\a2");

    m_disk->InsertIdMap("/S/T/a", "A");
    m_disk->InsertIdMap("/S/T/a/b", "B");
    m_disk->InsertIdMap("/S/T/a/b/c", "C");
    // This and the next name share the prefix /S/T/a without being below it. In byte order "a!"
    // even sorts between "a" and "a\b", so a delete that walks sorted paths must neither take it
    // along nor stop there.
    m_disk->InsertIdMap("/S/T/ab", "AB");
    m_disk->InsertIdMap("/S/T/a!", "ABANG");
    m_disk->DeleteIdMap("/S/T/a", true);
    EXPECT_EQ(m_disk->FindPathById("A"), "");
    EXPECT_EQ(m_disk->FindPathById("B"), "");
    EXPECT_EQ(m_disk->FindPathById("C"), "");
    EXPECT_EQ(m_disk->FindPathById("AB"), "\\S\\T\\ab");
    EXPECT_EQ(m_disk->FindPathById("ABANG"), "\\S\\T\\a!");
    m_disk->InsertIdMap("/S/T/x", "X");
    m_disk->InsertIdMap("/S/T/x/y", "Y");
    // Without the flag only the entry itself goes; the child keeps its path.
    m_disk->DeleteIdMap("\\S\\T\\x", false);
    EXPECT_EQ(m_disk->FindPathById("X"), "");
    EXPECT_EQ(m_disk->FindPathById("Y"), "\\S\\T\\x\\y");
    LogCapture log;
    // Every path starts with the empty string, so an empty argument is refused with an error and
    // the map stays as it was.
    m_disk->DeleteIdMap("", true);
    EXPECT_TRUE(log.Has("strPath is empty in CVDisk::DeleteIdMap", google::GLOG_ERROR));
    EXPECT_EQ(m_disk->FindPathById("Y"), "\\S\\T\\x\\y");
}

TEST_F(PathModelTest, PathsForIdsAndStoreRoots) {
    std::string path;
    // The store has not been listed since the disk started.
    EXPECT_FALSE(m_disk->GetPathForId(m_strPrivate, m_file, path));
    // The listings tell which space and which store name belong to a store id; without them no
    // full path can be built.
    std::vector<VFileAttr> v;
    m_disk->ListStoresOfKind("private", v);
    m_disk->ListStoresOfKind("cooperative", v);
    ASSERT_TRUE(m_disk->GetPathForId(m_strPrivate, m_file, path));
    // The first answer is put together from the store folder's path with slashes and the node's
    // path with backslashes, hence the "/\" in the middle. The second comes from the map and has
    // the key form.
    EXPECT_EQ(path, "/My Space/alice private/\\docs\\a.txt");
    // Now held by the map, in key form, for both lookups.
    ASSERT_TRUE(m_disk->GetPathForId(m_strPrivate, m_file, path));
    EXPECT_EQ(path, "\\My Space\\alice private\\docs\\a.txt");
    EXPECT_EQ(m_disk->FindIdByPath("/My Space/alice private/docs/a.txt"), m_file);
    ASSERT_TRUE(m_disk->GetPathForId(m_strPrivate, m_docs, path));
    // A folder's path, when built, ends with a separator.
    EXPECT_EQ(path, "/My Space/alice private/\\docs\\");

    // Every store's root has the same node id; each keeps its own path.
    ASSERT_TRUE(m_disk->GetPathForId(m_strPrivate, kRoot, path));
    EXPECT_EQ(path, "/My Space/alice private");
    ASSERT_TRUE(m_disk->GetPathForId(m_strTeam, kRoot, path));
    EXPECT_EQ(path, "/Shared Space/team");
    // Asked again after the team's root was stored under the same node id. A map keyed by the node
    // id alone would now answer \Shared Space\team.
    ASSERT_TRUE(m_disk->GetPathForId(m_strPrivate, kRoot, path));
    EXPECT_EQ(path, "\\My Space\\alice private");

    LogCapture log;
    // No node has this id. An id that leads nowhere is logged as an error, unlike a path that is
    // not there, which is only INFO.
    EXPECT_FALSE(m_disk->GetPathForId(m_strPrivate, "0123456789ABCDEF0123456789ABCDEF", path));
    EXPECT_TRUE(log.Has(" not exist,  GetFileInfoForPath for store id  " + m_strPrivate, google::GLOG_ERROR));
}

TEST_F(PathModelTest, LocalPathsOfTheMount) {
    struct Case {
        std::string mount;
        std::string local;
        bool ok;
        std::string drive;
    };
    // A mount named by a drive letter also has a folder, here drives/Y in the home directory;
    // local paths in either spelling must lead to the same drive path.
    const std::string folder = m_home.PathOf("drives") + "/Y";
    // The mount must match exactly, letter case included ("y:" fails), and must end at a
    // separator: "/mnt/vy2/x" is not below "/mnt/vy". The mount itself gives "/", anything below
    // it the backslash form.
    const std::vector<Case> cases = {
        {"Y:\\", "Y:\\", true, "/"},
        {"Y:\\", "Y:\\My space\\T", true, "\\My space\\T"},
        {"Y:\\", "y:\\My space", false, ""},
        {"Y:\\", folder + "/My Space/a", true, "\\My Space\\a"},
        {"Y:\\", folder, true, "/"},
        {"Y:\\", folder + "2/My Space", false, ""},
        {"/mnt/vy", "/mnt/vy/My Space/T", true, "\\My Space\\T"},
        {"/mnt/vy", "/mnt/vy2/x", false, ""},
        {"/mnt/vy", "/elsewhere", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount + " " + c.local);
        VDiskInfo info = m_disk->GetDiskInfo();
        info.strMountName = c.mount;
        m_disk->SetDiskInfo(info);
        std::string drive;
        EXPECT_EQ(m_disk->GetPathForLocal(c.local, drive), c.ok);
        if (c.ok) {
            EXPECT_EQ(drive, c.drive);
        }
    }
    // The loop leaves the last case's mount behind, so the drive letter is set again.
    VDiskInfo info = m_disk->GetDiskInfo();
    info.strMountName = "Y:\\";
    m_disk->SetDiskInfo(info);
    // Here the result begins with a slash, unlike that of GetPathForLocal, while the separators
    // after it stay backslashes.
    EXPECT_EQ(m_disk->LocalToDiskPath("Y:\\My Space\\a"), "/My Space\\a");
    EXPECT_EQ(m_disk->LocalToDiskPath(folder + "/My Space/a"), "/My Space\\a");
}

TEST_F(PathModelTest, ShellCallerIsTheCallingFileManager) {
    using platform::FileManagerKind;
    EXPECT_FALSE(m_disk->IsShellCaller());  // no caller known
    EXPECT_EQ(m_disk->ShellCallerKind(), FileManagerKind::kNone);
    {
        // The test's own process plays the caller until the end of the block. It is no file
        // manager until the list names it, and the changed list works at the very next call.
        ScopedFuseCaller caller(static_cast<int32_t>(getpid()));
        EXPECT_FALSE(m_disk->IsShellCaller());
        m_env.Set("VELTO_FILE_MANAGERS", "nautilus,test_vd");
        EXPECT_TRUE(m_disk->IsShellCaller());
        // A name the list does not hold counts as a file manager with windows.
        EXPECT_EQ(m_disk->ShellCallerKind(), FileManagerKind::kWindowed);
    }
    // A process that cannot be read counts as a file manager (one with windows).
    ScopedFuseCaller gone(0x7ffffff0);
    // The number is far above the highest process id Linux gives out, so there is no process to
    // read a name from.
    EXPECT_TRUE(m_disk->IsShellCaller());
    EXPECT_EQ(m_disk->ShellCallerKind(), FileManagerKind::kWindowed);
    // Which kind each name is: with windows, at a command line, none; the list replaced keeps the
    // kinds of its names.
    struct Case {
        // An empty list means the built-in names. Any other replaces them all: with "cp,mine",
        // nautilus is no file manager any more, cp is still a command-line one, and the unknown
        // "mine" counts as windowed.
        const char* list;
        const char* name;
        FileManagerKind kind;
    };
    const Case cases[] = {
        {"", "nautilus", FileManagerKind::kWindowed},    {"", "Explorer.EXE", FileManagerKind::kWindowed},
        {"", "totalcmd64.exe", FileManagerKind::kWindowed}, {"", "cp", FileManagerKind::kCommandLine},
        {"", "tar", FileManagerKind::kCommandLine},     {"", "rsync", FileManagerKind::kCommandLine},
        {"", "python3", FileManagerKind::kNone},        {"", "", FileManagerKind::kNone},
        {"cp,mine", "cp", FileManagerKind::kCommandLine}, {"cp,mine", "mine", FileManagerKind::kWindowed},
        {"cp,mine", "nautilus", FileManagerKind::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + c.name);
        m_env.Set("VELTO_FILE_MANAGERS", c.list);
        EXPECT_EQ(platform::FileManagerKindOf(c.name), c.kind);
        EXPECT_EQ(platform::IsFileManagerName(c.name), c.kind != FileManagerKind::kNone);
    }
}

TEST_F(PathModelTest, OnlyTheRootDiskHasVirtualLevels) {
    VDiskInfo info = m_disk->GetDiskInfo();
    // With a store id of its own the disk no longer starts at the root store, so "/" is not a list
    // of spaces and both calls must decline.
    info.strStoreId = m_strPrivate;
    m_disk->SetDiskInfo(info);
    CPFileInfo f;
    EXPECT_FALSE(m_disk->GetVirtualAttr("/", f));
    std::vector<VFileAttr> v;
    EXPECT_FALSE(m_disk->ReadVirtualDir("/", v));
}

// Two servers with the same store id: a second login must not see the first one's database.
TEST_F(PathModelTest, SecondServerWithTheSameStoreIdHasItsOwnMetadata) {
    peertest::PeerServer other;
    CServiceConfig config;
    ServiceSettings s = config.GetSettings();
    s.UserDataPath = m_home.PathOf("veltodata");
    config.SetSettings(s);

    // Called for its effect: it sets UserDir in the settings for this server and account, and that
    // is read back on the next line.
    config.GetUserDir(peer().Url(), "alice");
    std::string dirA = config.GetSettings().UserDir;
    boost::filesystem::create_directories(dirA);
    // The directory is set before the fill, so that the records land in this login's database.
    CMetaStore::SetDbDir(dirA);
    FillFromServer(m_strPrivate);
    CPFileInfo f;
    ASSERT_EQ(m_disk->GetFileInfoForPath("/My Space/alice private/docs/a.txt", f), 0);

    // Log in to the other server; its alice has the same store id with other contents.
    other.Control(
        "POST", "node",
        {{"storeId", m_strPrivate}, {"parentId", kRoot}, {"name", "only-b.txt"}, {"type", 1}, {"account", "alice"}});
    psdk::LoginRecord record;
    psdk::LoginInfo info;
    ASSERT_TRUE(psdk::LoginInfo::Login(record, other.Url(), "alice", "secret", "test-client", info).IsOK());
    // The sender is shared by the whole process. Until its addresses and token are changed, the
    // next fill would still read the first server.
    auto* send = psdk::SCHttpSend::instance();
    send->SetApiUrl(info.strApiUrl);
    send->SetOssUrl(info.strOssUrl);
    send->SetToken(info.strToken);
    config.GetUserDir(other.Url(), "alice");
    std::string dirB = config.GetSettings().UserDir;
    // The database file is named after the store id alone, so two servers with the same id are
    // kept apart only by their directories.
    ASSERT_NE(dirA, dirB);
    boost::filesystem::create_directories(dirB);
    CMetaStore::SetDbDir(dirB);
    FillFromServer(m_strPrivate);

    // A new disk object, so that no path or listing remembered from the first login can answer.
    auto disk = std::make_shared<CVDisk>();
    disk->SetDiskInfo(m_disk->GetDiskInfo());
    // The file of the first server must be gone and the one of the second found; either check
    // alone would not show that the store was really exchanged.
    EXPECT_EQ(disk->GetFileInfoForPath("/My Space/alice private/docs/a.txt", f), -2);
    ASSERT_EQ(disk->GetFileInfoForPath("/My Space/alice private/only-b.txt", f), 0);
    EXPECT_TRUE(boost::filesystem::exists(dirB + "/" + m_strPrivate + ".db"));
}

}  // namespace
}  // namespace drivetest
