// Files written on the drive against the test server, through real metadata stores and a real
// block store: the sync state each outcome leaves, the retries of failed uploads, and the bytes
// that end on the server.
#include <map>
#include <set>
#include <tuple>

#include "UploadFixture.h"
#include "base/Common/Base64.h"
#include "poss/oss/MetaStorager.h"
#include "vd/db/MsgNotify.h"

namespace uploadtest {
namespace {

class SyncStateTest : public UploadTest {
protected:
    // Moves the clock on until the condition holds, so that quiet periods pass.
    bool Settle(const std::function<bool()>& fn, int nSeconds = 30) {
        return WaitFor(
            [&] {
                if (fn()) return true;
                m_clock.Advance(5);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            },
            nSeconds);
    }
};

TEST_F(SyncStateTest, WrittenFilesAndFoldersEndCommittedWithTheirBytes) {
    StartUpload();
    CPFileInfo dir = MakeDir("docs");
    const std::string big = Bytes(12 * kMiB + 5, 1);  // two blocks
    const std::string small = Bytes(3000, 2);         // merged
    CPFileInfo bigFile = WriteFile("big.bin", big, dir.strID);
    CPFileInfo smallFile = WriteFile("small.txt", small, dir.strID);
    CPFileInfo emptyFile = WriteFile("empty.txt", "");

    ASSERT_TRUE(Settle([&] {
        return Status(dir.strID) == 4 && Status(bigFile.strID) == 1 && Status(smallFile.strID) == 1 &&
               Status(emptyFile.strID) == 1;
    }));
    EXPECT_TRUE(OnServer(bigFile, big));
    EXPECT_TRUE(OnServer(smallFile, small));
    EXPECT_TRUE(OnServer(emptyFile, ""));
    json s = ServerFile(smallFile.strID);
    EXPECT_TRUE(s["isMergeCluster"].get<bool>());
    EXPECT_EQ(ServerFile(dir.strID)["type"], 0);
    EXPECT_EQ(ServerFile(bigFile.strID)["parentId"], dir.strID);
    // Only non-empty files pass through the workers; nothing is left queued.
    EXPECT_TRUE(WaitFor([&] { return !m_upload->IsBusy(); }));
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
}

// Every way an upload fails leaves 6, which the error walk queues again once the cause is gone.
TEST_F(SyncStateTest, FailuresLeaveSixAndTheErrorWalkFinishesThem) {
    struct Case {
        const char* name;
        std::function<void()> fail;  // before the write
        std::function<void()> heal;
        bool bPrompt;  // the worker's commit shows the server's message
        // A merged block that cannot be sent while the queue is quiet stays open and is tried
        // again: its files stay uploading until it goes.
        int nSmallWhileFailing;
    };
    const std::vector<Case> cases = {
        {"offline", [&] { m_bOnline = false; }, [&] { m_bOnline = true; }, false, 6},
        {"block put refused",
         [&] {
             peer().Fail("/oss/.*", "json", {{"method", "PUT"}, {"status", 500}, {"code", "Unknown"}});
         },
         [&] { peer().ClearFailures(); }, false, 3},
        {"commit refused",
         [&] {
             peer().Fail("/api/BatchFileMeta", "json",
                         {{"status", 503}, {"code", "ServiceUnavailable"}, {"message", "The server is busy"}});
         },
         [&] { peer().ClearFailures(); }, true, 6},
        {"commit answered 200 with another code",
         [&] {
             peer().Fail("/api/BatchFileMeta", "json", {{"status", 200}, {"code", "Refused"}, {"message", "no"}});
         },
         [&] { peer().ClearFailures(); }, true, 6},
    };
    // Walks 12 s apart: a retry under load ends well within that, so the queue has quiet spells
    // (walks 0.6 s apart kept it busy for good on a loaded machine).
    StartUpload(3, 200);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::UserPrompt::Reset();
        peer().ClearRequests();
        c.fail();
        const std::string big = Bytes(2 * kMiB, 10 + n);
        const std::string small = Bytes(100 + n, 20 + n);
        CPFileInfo bigFile = WriteFile(std::string("big") + std::to_string(n), big);
        CPFileInfo smallFile = WriteFile(std::string("small") + std::to_string(n), small);
        ++n;
        ASSERT_TRUE(Settle([&] {
            return Status(bigFile.strID) == 6 && Status(smallFile.strID) == c.nSmallWhileFailing;
        })) << Status(bigFile.strID)
            << " " << Status(smallFile.strID);
        const bool bOffline = std::string(c.name) == "offline";
        if (bOffline) {
            // The error walk goes on while the server is away: it queues the failed files, which
            // wait there untried.
            EXPECT_TRUE(WaitFor([&] { return m_upload->IsBusy(); }));
            EXPECT_EQ(Status(bigFile.strID), 6);
            EXPECT_EQ(Status(smallFile.strID), 6);
            EXPECT_TRUE(peer().Requests("/oss/.*").empty());
            EXPECT_TRUE(peer().Requests("/api/BatchFileMeta").empty());
        } else if (c.nSmallWhileFailing == 6) {
            // A walk meanwhile queues them again: a merged file then waits for a quiet spell.
            EXPECT_TRUE(Settle([&] { return !m_upload->IsBusy(); }));
        }
        if (c.bPrompt) {
            auto asked = platform::UserPrompt::Asked();
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked[0].caption, "Velto Drive");
            EXPECT_EQ(asked[0].type, 0x1010u);
        } else {
            EXPECT_TRUE(platform::UserPrompt::Asked().empty());
        }
        c.heal();
        ASSERT_TRUE(Settle([&] { return Status(bigFile.strID) == 1 && Status(smallFile.strID) == 1; }));
        EXPECT_TRUE(OnServer(bigFile, big));
        EXPECT_TRUE(OnServer(smallFile, small));
    }
}

// A commit answered "OK" whose data lists records commits only those it names, and data that cannot
// be read as that list (a proxy or a faulty server can answer so) commits none: none is taken for
// synced. Not confirmed, they wait in 6 and go again with the upload's back-off until they reach the
// server; while the server answers "OK" so, the user is shown no message box.
TEST_F(SyncStateTest, ACommitAnswerThatDoesNotNameTheRecordsLeavesThemWaiting) {
    // What the answers hold, and the peer's rule that gives them.
    const std::vector<std::tuple<const char*, const char*, json, bool>> answers = {
        {"an empty list", "json", {{"status", 200}, {"code", "OK"}, {"data", json::array()}}, true},
        {"a text", "json", {{"status", 200}, {"code", "OK"}, {"data", "done"}}, true},
        {"records of other fields",
         "json",
         {{"status", 200}, {"code", "OK"}, {"data", json::array({{{"fileId", "0123"}, {"name", "x"}}})}},
         true},
        {"a body that is no JSON", "raw", {{"status", 200}, {"body", "OK"}, {"content_type", "text/plain"}}, false},
    };
    // One worker: the two small files share a merged block and one commit.
    StartUpload(1, 200);
    int n = 0;
    for (const auto& [szWhat, szKind, rule, bOk] : answers) {
        SCOPED_TRACE(szWhat);
        peer().ClearRequests();
        platform::UserPrompt::Reset();
        peer().Fail("/api/BatchFileMeta", szKind, rule);
        const std::string a = Bytes(300 + n, 50 + n);
        const std::string b = Bytes(400 + n, 60 + n);
        CPFileInfo first = WriteFile("first" + std::to_string(n), a);
        CPFileInfo second = WriteFile("second" + std::to_string(n), b);
        ++n;
        ASSERT_TRUE(Settle([&] { return Status(first.strID) == 6 && Status(second.strID) == 6; }))
            << Status(first.strID) << " " << Status(second.strID);
        if (bOk) EXPECT_TRUE(platform::UserPrompt::Asked().empty());
        peer().ClearFailures();
        // Sent again: both land.
        ASSERT_TRUE(Settle([&] { return Status(first.strID) == 1 && Status(second.strID) == 1; }, 60))
            << Status(first.strID) << " " << Status(second.strID);
        EXPECT_TRUE(OnServer(first, a));
        EXPECT_TRUE(OnServer(second, b));
    }
}

// Uploads that failed while the server could not be reached, or answered 500, go again within
// seconds of its serving again, not at the next error walk: the manager asks the server itself
// while it fails. (Ticks of 3 s here: the walk would come 180 s after the start.)
TEST_F(SyncStateTest, UploadsResumeSoonAfterTheServerServesAgain) {
    struct Case {
        const char* name;
        const char* kind;
        json extra;
    };
    const std::vector<Case> cases = {
        {"500 to everything", "json", {{"status", 500}, {"code", "InternalError"}}},
        {"no answer", "drop", json::object()},
    };
    StartUpload(3, 3000);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer().Fail(".*", c.kind, c.extra);
        const std::string bytes = Bytes(2 * kMiB, 40 + n);
        CPFileInfo file = WriteFile("resume" + std::to_string(n++), bytes);
        ASSERT_TRUE(WaitFor([&] { return Status(file.strID) == 6; }, 120));
        peer().ClearFailures();
        // A generous bound, well short of the walk.
        EXPECT_TRUE(testwait::WaitFor(
            [&] {
                if (Status(file.strID) == 1) return true;
                m_clock.Advance(5);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            },
            std::chrono::seconds(60)))
            << Status(file.strID);
        EXPECT_TRUE(OnServer(file, bytes));
    }
}

// Files whose folder the server refused, and files whose content cannot be read, wait in 6 rather
// than in 2 or 3 where nothing would ever queue them again.
TEST_F(SyncStateTest, RefusedFoldersAndUnreadableFilesAreRetried) {
    StartUpload();
    // A folder and its file in one round, the folder's commit refused once.
    m_bOnline = false;
    CPFileInfo dir = MakeDir("d", kRoot, false);
    const std::string bytes = Bytes(3 * kMiB, 5);
    CPFileInfo file = WriteFile("f.bin", bytes, dir.strID, false);
    CPFileInfo emptyFile = WriteFile("e.txt", "", dir.strID, false);
    m_upload->AddTasks({file, emptyFile, dir});
    peer().Fail("/api/BatchFileMeta", "json", {{"status", 500}, {"code", "Unknown"}, {"times", 1}});
    m_bOnline = true;
    ASSERT_TRUE(
        Settle([&] { return Status(dir.strID) == 4 && Status(file.strID) == 1 && Status(emptyFile.strID) == 1; }));
    EXPECT_TRUE(OnServer(file, bytes));
    // The refused round put nothing on the object service: the files were held back with it.
    auto batches = Batches();
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 1u);
    EXPECT_EQ(batches[0][0]["id"], dir.strID);

    // A block list the object database does not have, and a small file whose block is gone.
    CPFileInfo noList = StoreFileContent(m_strStore, kRoot, "nolist", "", m_clock.now);
    noList.llSize = 100;
    noList.strFileObject = Md5("no such object");
    ASSERT_TRUE(Meta()->SaveFileInfo(noList));
    std::map<int32_t, BlockInfo> missing{{0, BlockInfo(0, 100, Md5("never stored"))}};
    CPFileInfo noBlock = StoreFileContent(m_strStore, kRoot, "noblock", "", m_clock.now);
    noBlock.llSize = 100;
    noBlock.strFileObject = pbase::MakeClusterId(missing);
    SFileSystem::SCObjectDb::instance()->InsertObjects(std::list<SFileSystem::ObjectInfo>{
        SFileSystem::ObjectInfo(noBlock.strFileObject, noBlock.strFileObject, 100, missing)});
    ASSERT_TRUE(Meta()->SaveFileInfo(noBlock));
    LogCapture log;
    m_upload->AddTask(noList, false);
    m_upload->AddTask(noBlock, false);
    EXPECT_TRUE(Settle([&] { return Status(noList.strID) == 6 && Status(noBlock.strID) == 6; }));
    // Its record went alone, and the server's refusal of it is lost content.
    EXPECT_TRUE(log.Has("nolist cannot be uploaded: its content is no longer known"));
    EXPECT_TRUE(log.Has("noblock get block name "));
    // The walks queue them again: the record going alone waits in its worker for a quiet spell,
    // goes, and is refused again.
    ASSERT_TRUE(WaitFor([&] { return log.Count("file content is not here, record committed alone") >= 2; }));
    // One condition: a later walk may queue them again at any moment.
    EXPECT_TRUE(Settle([&] {
        return !m_upload->IsBusy() && Status(noList.strID) == 6 && log.Count("nolist cannot be uploaded") >= 2;
    })) << Status(noList.strID) << " " << log.Count("nolist cannot be uploaded");
    EXPECT_TRUE(ServerFile(noList.strID).is_null());
}

// A file of the server changed here while its content is not here (renamed while the server was
// silent): its record goes alone, which is no error, and once committed the file is metadata only,
// its content being the server's.
TEST_F(SyncStateTest, ARecordCommittedWithoutItsContentHereIsMetadataOnly) {
    StartUpload();
    const std::string bytes = Bytes(5000, 71);
    const json node = peer().Control("POST", "file",
                                     {{"storeId", m_strStore},
                                      {"parentId", kRoot},
                                      {"name", "theirs.txt"},
                                      {"blocks_b64", {pbase::Base64Encode(bytes)}}});
    CPFileInfo renamed = StoreFileContent(m_strStore, kRoot, "renamed.txt", "", m_clock.now);
    renamed.strID = node["id"].get<std::string>();
    renamed.llSize = static_cast<int64_t>(bytes.size());
    renamed.strFileObject = node["cluster"].get<std::string>();
    ASSERT_TRUE(Meta()->SaveFileInfo(renamed));
    LogCapture log;
    m_upload->AddTask(renamed, false);
    ASSERT_TRUE(Settle([&] { return Status(renamed.strID) == 4; })) << Status(renamed.strID);
    EXPECT_TRUE(OnServer(renamed, bytes));
    std::string name;
    const json state = peer().State();
    for (const json& n : state["nodes"][m_strStore]) {
        if (n.value("id", "") == renamed.strID) name = n.value("name", "");
    }
    EXPECT_EQ(name, "renamed.txt");
    EXPECT_TRUE(log.Has("file content is not here, record committed alone"));
    EXPECT_FALSE(log.Has("get block cluter"));
}

// Records the server refuses (a name it can't hold, a name another node took meanwhile, a folder
// it refused) fail alone: the folders and files committed with them, small files of one merged
// block and empty files alike, end on the server, and the refused ones wait in 6, kept locally.
TEST_F(SyncStateTest, RecordsTheServerRefusesHoldBackNoneOfTheirBatch) {
    // One worker, so that the small files share one merged block and one commit; walks 12 s apart.
    StartUpload(1, 200);
    m_bOnline = false;
    CPFileInfo goodDir = MakeDir("good", kRoot, false);
    CPFileInfo badDir = MakeDir("bad|dir", kRoot, false);
    MakeNode(m_strStore, kRoot, "taken.txt", 1);
    const std::map<std::string, std::string> goodFiles = {{"ok1.txt", Bytes(100, 1)}, {"ok2.txt", Bytes(200, 2)},
                                                          {"empty-ok.txt", ""}};
    const std::vector<std::string> badNames = {"p:q.txt", "taken.txt", "a*b?.txt", "e<mpty>.txt"};
    std::vector<CPFileInfo> vecQueued = {goodDir, badDir};
    std::map<std::string, CPFileInfo> good, bad;
    for (const auto& f : goodFiles) good[f.first] = WriteFile(f.first, f.second, kRoot, false);
    for (const std::string& name : badNames) {
        bad[name] = WriteFile(name, name == "e<mpty>.txt" ? "" : Bytes(300, 3), kRoot, false);
    }
    good["in-good.txt"] = WriteFile("in-good.txt", Bytes(400, 4), goodDir.strID, false);
    bad["in-bad.txt"] = WriteFile("in-bad.txt", Bytes(500, 5), badDir.strID, false);
    for (const auto& f : good) vecQueued.push_back(f.second);
    for (const auto& f : bad) vecQueued.push_back(f.second);
    m_upload->AddTasks(vecQueued);
    m_bOnline = true;

    ASSERT_TRUE(Settle([&] {
        bool bDone = Status(goodDir.strID) == 4 && Status(badDir.strID) == 6;
        for (const auto& f : good) bDone = bDone && Status(f.second.strID) == 1;
        for (const auto& f : bad) bDone = bDone && Status(f.second.strID) == 6;
        return bDone;
    }));
    EXPECT_EQ(ServerFile(goodDir.strID)["type"], 0);
    for (const auto& f : goodFiles) EXPECT_TRUE(OnServer(good[f.first], f.second)) << f.first;
    EXPECT_EQ(ServerFile(good["in-good.txt"].strID)["parentId"], goodDir.strID);
    for (const auto& f : bad) {
        EXPECT_TRUE(ServerFile(f.second.strID).is_null()) << f.first;
        EXPECT_EQ(Meta()->GetFileInfo(f.second.strID).strName, f.first);
    }
    EXPECT_TRUE(ServerFile(badDir.strID).is_null());
    // The worker tells of what the server refused.
    EXPECT_FALSE(platform::UserPrompt::Asked().empty());
}

// Files whose block lists the object database lost (a damaged object.db started anew): those whose
// blocks are stored go up, found again among them (one block, a block merged before, two blocks);
// one whose blocks are gone stays refused, and the user is told so once, however often it is tried.
TEST_F(SyncStateTest, FilesWhoseBlockListWasLostGoUpOrAreReportedOnce) {
    std::vector<std::pair<std::string, json>> notices;
    std::mutex mutexNotices;
    SetMsgNotifier([&](const std::string& id, const nlohmann::ordered_json& data) {
        std::lock_guard<std::mutex> lock(mutexNotices);
        notices.emplace_back(id, json::parse(data.dump()));
        return true;
    });
    struct ResetNotifier {
        ~ResetNotifier() { SetMsgNotifier(nullptr); }
    } resetNotifier;
    StartUpload();
    const std::string small = Bytes(3000, 31);
    const std::string one = Bytes(3 * kMiB, 32);
    const std::string two = Bytes(12 * kMiB + 5, 33);
    // A small file already in a merged block: its record names the merged object.
    CPFileInfo merged = WriteFile("merged.txt", small, kRoot, false);
    const std::string mergedBytes = Bytes(500, 34) + small;
    const std::string mergedBlock = Md5(mergedBytes);
    ASSERT_EQ(SFileSystem::SCMetaStorager::instance()->PutMeta(mergedBlock, mergedBytes.data(),
                                                               static_cast<int>(mergedBytes.size())),
              SFileSystem::POSS_OK);
    merged.strFileObject = pbase::MakeClusterId(
        std::map<int32_t, BlockInfo>{{0, BlockInfo(0, static_cast<int32_t>(mergedBytes.size()), mergedBlock)}});
    merged.nFileObjectOffset = 500;
    merged.isMergeCluster = true;
    ASSERT_TRUE(Meta()->SaveFileInfo(merged));
    CPFileInfo oneFile = WriteFile("one.bin", one, kRoot, false);
    CPFileInfo twoFile = WriteFile("two.bin", two, kRoot, false);
    CPFileInfo lost = StoreFileContent(m_strStore, kRoot, "lost.bin", "", m_clock.now);
    lost.llSize = 100;
    lost.strFileObject = Md5("blocks never stored");
    ASSERT_TRUE(Meta()->SaveFileInfo(lost));
    SFileSystem::CObjectDb* pObjects = SFileSystem::SCObjectDb::instance();
    pObjects->DeleteObjects({oneFile.strFileObject, twoFile.strFileObject});
    ASSERT_FALSE(pObjects->IsExistObject(merged.strFileObject));
    ASSERT_FALSE(pObjects->IsExistObject(oneFile.strFileObject));
    ASSERT_FALSE(pObjects->IsExistObject(twoFile.strFileObject));

    LogCapture log;
    for (const CPFileInfo& info : {merged, oneFile, twoFile, lost}) m_upload->AddTask(info, false);
    ASSERT_TRUE(Settle([&] {
        return Status(merged.strID) == 1 && Status(oneFile.strID) == 1 && Status(twoFile.strID) == 1 &&
               Status(lost.strID) == 6;
    }));
    EXPECT_TRUE(OnServer(merged, small));
    EXPECT_TRUE(OnServer(oneFile, one));
    EXPECT_TRUE(OnServer(twoFile, two));
    EXPECT_TRUE(ServerFile(lost.strID).is_null());
    // Tried again: refused again, not told again.
    m_upload->AddTask(lost, false);
    ASSERT_TRUE(WaitFor([&] { return log.Count("record committed alone , Id = " + lost.strID) >= 2; }));
    // Its record goes alone once the queue is quiet, and is refused again.
    ASSERT_TRUE(Settle([&] { return Status(lost.strID) == 6; }));
    std::lock_guard<std::mutex> lock(mutexNotices);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "error");
    EXPECT_EQ(notices[0].second["code"], "Unknown");
    EXPECT_NE(notices[0].second["message"].get<std::string>().find("lost.bin cannot be uploaded"), std::string::npos);
    EXPECT_EQ(notices[0].second["data"]["id"], lost.strID);
}

TEST_F(SyncStateTest, RenamedOrDeletedDuringTheUpload) {
    StartUpload(1);
    const std::string a = Bytes(2 * kMiB, 7);
    const std::string b = Bytes(2 * kMiB, 8);
    CPFileInfo renamed = StoreFileContent(m_strStore, kRoot, "old-name", a, m_clock.now);
    CPFileInfo deleted = StoreFileContent(m_strStore, kRoot, "gone", b, m_clock.now);
    ASSERT_TRUE(Meta()->SaveFileInfo(renamed));
    ASSERT_TRUE(Meta()->SaveFileInfo(deleted));
    // Both blocks take a while to arrive; meanwhile one file is renamed and the other deleted.
    peer().Fail("/oss/" + Md5(a), "delay", {{"method", "PUT"}, {"delay_ms", 800}});
    peer().Fail("/oss/" + Md5(b), "delay", {{"method", "PUT"}, {"delay_ms", 800}});
    m_upload->AddTask(renamed, false);
    m_upload->AddTask(deleted, false);
    ASSERT_TRUE(WaitFor([&] { return Status(renamed.strID) == 3; }));
    CPFileInfo newName = Meta()->GetFileInfo(renamed.strID);
    newName.strName = "new-name";
    ASSERT_TRUE(Meta()->SaveFileInfo(newName));
    ASSERT_TRUE(Meta()->DeleteIdList({deleted.strID}));
    EXPECT_TRUE(WaitFor([&] { return Status(renamed.strID) == 1 && !m_upload->IsBusy(); }));
    EXPECT_EQ(ServerFile(renamed.strID)["name"], "new-name");
    EXPECT_TRUE(ServerFile(deleted.strID).is_null());
    EXPECT_EQ(Status(deleted.strID), -1);
}

// A block the object service holds already is not sent again, and its bytes count as done.
TEST_F(SyncStateTest, ABlockTheServerHasIsNotPut) {
    const std::string bytes = Bytes(11 * kMiB, 9);
    const std::string first = bytes.substr(0, pbase::META_DEFAULT_SIZE);
    const std::string tail = bytes.substr(pbase::META_DEFAULT_SIZE);
    // The server holds the first block; only the second travels.
    EXPECT_EQ(peer().Control("POST", "putblock", {{"b64", pbase::Base64Encode(first)}}), Md5(first));
    StartUpload();
    peer().ClearRequests();
    CPFileInfo file = WriteFile("partly-there.bin", bytes);
    ASSERT_TRUE(WaitStatus(file.strID, 1));
    json puts = Puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["path"], "/oss/" + Md5(tail));
    EXPECT_TRUE(OnServer(file, bytes));

    // The same bytes under another name: nothing travels but the commit.
    peer().ClearRequests();
    CPFileInfo copy = WriteFile("copy.bin", bytes);
    ASSERT_TRUE(WaitStatus(copy.strID, 1));
    EXPECT_EQ(PutCount(), 0);
    EXPECT_EQ(peer().Requests("/oss/.*", "HEAD").size(), 2u);
    EXPECT_TRUE(OnServer(copy, bytes));
}

// The blocks of a file travel several at a time: one the service refuses fails the file (6, no
// commit) while the others arrive; once the service takes it, the file ends on the server whole.
TEST_F(SyncStateTest, ARefusedBlockAmongSeveralFailsTheFileUntilItGoesUp) {
    const size_t nBlock = pbase::META_DEFAULT_SIZE;
    const std::string bytes = Bytes(2 * nBlock + 100, 12);
    const std::vector<std::string> blocks = {bytes.substr(0, nBlock), bytes.substr(nBlock, nBlock),
                                             bytes.substr(2 * nBlock)};
    peer().Fail("/oss/" + Md5(blocks[1]), "json", {{"method", "PUT"}, {"status", 500}, {"code", "Unknown"}});
    StartUpload();
    peer().ClearRequests();
    CPFileInfo file = WriteFile("three-blocks.bin", bytes);
    ASSERT_TRUE(Settle([&] { return Status(file.strID) == 6; }));
    EXPECT_TRUE(ServerFile(file.strID).is_null());
    std::set<std::string> put;
    for (const json& r : Puts()) put.insert(r["path"].get<std::string>());
    EXPECT_EQ(put,
              (std::set<std::string>{"/oss/" + Md5(blocks[0]), "/oss/" + Md5(blocks[1]), "/oss/" + Md5(blocks[2])}));

    peer().ClearFailures();
    ASSERT_TRUE(Settle([&] { return Status(file.strID) == 1; }));
    EXPECT_TRUE(OnServer(file, bytes));
}

}  // namespace
}  // namespace uploadtest
