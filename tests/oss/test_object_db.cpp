// Object database, object reader and the data center's object operations.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "base/Common/Err.h"
#include "base/DB/DbSalvage.h"
#include "base/Common/ReadFileObject.h"
#include "oss_test_util.h"
#include "poss/oss/DataCenter.h"

using namespace SFileSystem;
using osstest::Md5;
using osstest::RandomBytes;

namespace {

// Runs the object database, block store and data center against real files in a temporary
// directory. SetUp opens the three singletons on it, MakeObject puts blocks into the store and
// records the object that names them, and the tests then query, read, check, damage or rebuild
// what was recorded. Because the singletons are shared by the process, a test that calls release
// and Init itself must fetch m_pDb and m_pStore again before using them. An object's name is
// derived from its block list, so the same blocks in the same order give the same object.
class ObjectTest : public ::testing::Test {
protected:
    // Init has to come before the two instance() calls, whose pointers the test bodies use
    // directly. Only the db directory is created here; the data directory is just named to Init.
    void SetUp() override {
        boost::filesystem::create_directories(m_dir.PathOf("db"));
        SCDataCenter::instance()->Init(m_dir.PathOf("db"), {m_dir.PathOf("data")});
        m_pDb = SCObjectDb::instance();
        m_pStore = SCMetaStorager::instance();
        m_pStore->SetReserveSpace(0);
    }
    // Runs before the fixture's members are destroyed, so the singletons let go of their files
    // while m_dir still exists.
    void TearDown() override { SCDataCenter::release(); }

    // An object of n stored blocks of the given sizes; returns its name.
    std::string MakeObject(const std::vector<int>& sizes, uint32_t seed, std::vector<char>* pAll = nullptr,
                           bool bStore = true) {
        // With bStore false the rows are recorded but no block reaches the store, which gives an
        // object the database knows and a reader cannot serve.
        BlockMap blk;
        int64_t llSize = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Block i uses seed + i, so five blocks from seed 20 take seeds 20 to 24. Keep the
            // seeds of two objects further apart than their block counts, or they share content
            // wherever the sizes also match.
            auto v = RandomBytes(static_cast<size_t>(sizes[i]), seed + static_cast<uint32_t>(i));
            std::string md5 = Md5(v);
            if (bStore) {
                EXPECT_EQ(POSS_OK, m_pStore->PutMeta(md5, v.data(), sizes[i]));
            }
            blk[static_cast<int32_t>(i)] = {md5, sizes[i]};
            llSize += sizes[i];
            if (pAll) pAll->insert(pAll->end(), v.begin(), v.end());
        }
        // The name doubles as the block list hash passed to ObjectInfo; InsertObjects refuses an
        // entry whose two values differ.
        std::string name = pbase::MakeClusterId(blk);
        std::map<std::string, ObjectInfo> objects;
        objects[name] = ObjectInfo(name, name, llSize, blk);
        m_pDb->InsertObjects(objects);
        return name;
    }

    TempDir m_dir{"oss-test"};
    // Neither pointer is owned: both belong to the singletons and are stale after
    // SCDataCenter::release().
    CObjectDb* m_pDb = nullptr;
    CMetaStorager* m_pStore = nullptr;
};

TEST_F(ObjectTest, InsertReplaceAndQueryBlockLists) {
    std::string name = MakeObject({1000, 2000, 3000, 4000, 5000}, 1);
    EXPECT_TRUE(m_pDb->IsExistObject(name));
    int64_t llSize = 0;
    ASSERT_TRUE(m_pDb->GetObjectSize(name, llSize));
    EXPECT_EQ(15000, llSize);
    EXPECT_TRUE(m_pDb->IsObjectComplete(name));
    EXPECT_TRUE(m_pDb->IsExistObjectAndComplete(name));
    // Counts from block index 2 to the end: 3000 + 4000 + 5000.
    EXPECT_EQ(12000, m_pDb->GetObjectSizeFrom(name, 2));

    BlockMap part;
    // Both ends of the range are included, so 2 to 4 gives three blocks.
    ASSERT_TRUE(m_pDb->QueryObjectBlocks(name, part, 2, 4));
    EXPECT_EQ((std::vector<int>{2, 3, 4}), [&] {
        std::vector<int> v;
        for (auto& e : part) v.push_back(e.first);
        return v;
    }());
    part.clear();
    // An end of -1 means up to the last block; from 3 that leaves indexes 3 and 4.
    ASSERT_TRUE(m_pDb->QueryObjectBlocks(name, part, 3, -1));
    EXPECT_EQ(2u, part.size());

    // Get overwrites the object's indexes and keeps the caller's others.
    std::map<int32_t, BlockInfo> blocks{{9, BlockInfo(9, 1, "X")}, {0, BlockInfo(0, 7, "old")}};
    ASSERT_TRUE(m_pDb->Get(name, blocks));
    // Five stored indexes, 0 to 4, plus the caller's own 9. Index 0 was in both and takes the
    // stored size of 1000 instead of 7.
    EXPECT_EQ(6u, blocks.size());
    EXPECT_EQ(1000, blocks[0].nBlkSize);
    EXPECT_EQ("X", blocks[9].strBlk);
    std::map<int32_t, BlockInfo> none;
    EXPECT_FALSE(m_pDb->Get("UNKNOWN", none));
    EXPECT_TRUE(none.empty());

    // Recording the object again replaces its rows.
    BlockMap blk;
    part.clear();
    // Fetches just the first block, so the new recording has one row where the object had five.
    m_pDb->QueryObjectBlocks(name, part, 0, 0);
    blk[0] = part[0];
    std::map<std::string, ObjectInfo> objects;
    objects[name] = ObjectInfo(name, name, 1000, blk);
    objects[name].strBlkListHash = "NOTTHELISTID";  // refused
    LogCapture logs;
    m_pDb->InsertObjects(objects);
    EXPECT_TRUE(logs.Has("Object " + name + " check error!"));
    // The refused entry must leave the old rows alone; had they been cleared before the check,
    // this would not be 5.
    EXPECT_EQ(5, m_pDb->GetStat().llBlockCount);
    objects[name] = ObjectInfo(name, name, 1000, blk);
    // The refusal looks at the empty name inside ObjectInfo, not at the map key. One bad entry
    // does not hold back the valid one in the same call.
    objects["EMPTYNAME"] = ObjectInfo("", "h", 1, blk);  // refused, the other goes in
    m_pDb->InsertObjects(objects);
    part.clear();
    ASSERT_TRUE(m_pDb->QueryObjectBlocks(name, part, 0, -1));
    // One row, not five: the old indexes 1 to 4 are gone, so recording replaces the whole list
    // rather than merging into it.
    EXPECT_EQ(1u, part.size());

    // A valid object with no block removes the object.
    objects.clear();
    objects[name] = ObjectInfo(name, name, 1, BlockMap());
    m_pDb->InsertObjects(objects);
    EXPECT_FALSE(m_pDb->IsExistObject(name));
    EXPECT_EQ(0, m_pDb->GetObjectSizeFrom(name, 0));
}

TEST_F(ObjectTest, BlocksSharedByObjectsAreEnumeratedOnceAndBadBlocksAreRefused) {
    // Block B belongs to both objects, which makes three rows but two distinct ids. EnumBlocks
    // reports the ids, while llBlockCount counts the rows.
    BlockMap a{{0, {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 10}}, {1, {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 10}}};
    BlockMap b{{0, {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 10}}};
    std::map<std::string, ObjectInfo> objects;
    for (auto* m : {&a, &b}) {
        std::string name = pbase::MakeClusterId(*m);
        objects[name] = ObjectInfo(name, name, 10 * static_cast<int64_t>(m->size()), *m);
    }
    // An empty block id or an oversized block would end the process as a row: refused.
    BlockMap bad{{0, {"", 10}}};
    std::string badName = pbase::MakeClusterId(bad);
    objects[badName] = ObjectInfo(badName, badName, 10, bad);
    m_pDb->InsertObjects(objects);
    std::vector<std::string> ids;
    m_pDb->EnumBlocks([&](const std::string& s) {
        ids.push_back(s);
        return true;
    });
    // Sorted because the test does not rely on the order in which EnumBlocks reports ids.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<std::string>{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}), ids);
    EXPECT_TRUE(m_pDb->IsExistBlock("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"));
    EXPECT_FALSE(m_pDb->IsExistObject(badName));
    ObjectStat stat = m_pDb->GetStat();
    EXPECT_EQ(2, stat.llObjectCount);
    EXPECT_EQ(3, stat.llBlockCount);
    int nObjects = 0;
    // The callback's return value says whether to go on: the first call evaluates 1 < 1, returns
    // false and stops the enumeration with a second object still unvisited.
    m_pDb->EnumObjects([&](const std::string&) { return ++nObjects < 1; });
    EXPECT_EQ(1, nObjects);
    m_pDb->DeleteObjects({pbase::MakeClusterId(a)});
    EXPECT_EQ(1, m_pDb->GetStat().llObjectCount);
}

TEST_F(ObjectTest, ReaderYieldsBlocksFromItsStartIndex) {
    std::string name = MakeObject({100, 200, 300, 400, 500}, 20);
    auto reader = m_pDb->GetReadObjectObj(name, 3);
    char* p = nullptr;
    EXPECT_EQ(400, reader->ReadNextBlock(&p));
    EXPECT_EQ(500, reader->ReadNextBlock(&p));
    // 0 marks the end. An unknown object and a block absent from the store also give 0, so a
    // caller cannot tell these cases apart by this value alone; only an empty name throws.
    EXPECT_EQ(0, reader->ReadNextBlock(&p));
    EXPECT_EQ(0, m_pDb->GetReadObjectObj("NOSUCHOBJECT", 0)->ReadNextBlock(&p));
    EXPECT_THROW(m_pDb->GetReadObjectObj("", 0), pbase::Err);

    // A block that is not in the store ends the read.
    std::string partial = MakeObject({100, 200}, 30, nullptr, false);
    EXPECT_EQ(0, m_pDb->GetReadObjectObj(partial, 0)->ReadNextBlock(&p));
}

TEST_F(ObjectTest, ReadToFileTruncatesAndReadToSocketSendsEverything) {
    std::vector<char> all;
    std::string name = MakeObject({3000, 1500}, 40, &all);
    std::string target = m_dir.PathOf("out.bin");
    // The target starts out longer than the object's 4500 bytes, so a write without truncation
    // would leave 0xEE bytes behind and fail the size check.
    osstest::WriteFileBytes(target, std::vector<uint8_t>(100000, 0xEE));
    // Starts at 7 to show that the total is added to, not overwritten: 7 + 4500 = 4507.
    int64_t llTotal = 7;
    EXPECT_EQ(4500, SCDataCenter::instance()->ReadTupleToFile(name, target, llTotal));
    EXPECT_EQ(4507, llTotal);
    auto bytes = osstest::ReadFileBytes(target);
    ASSERT_EQ(4500u, bytes.size());
    EXPECT_EQ(0, memcmp(bytes.data(), all.data(), all.size()));

    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::vector<char> received;
    std::thread rx([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof(buf))) > 0) received.insert(received.end(), buf, buf + n);
    });
    // Starting at block 1 skips the first 3000 bytes and sends the remaining 1500.
    EXPECT_EQ(1500, SCDataCenter::instance()->ReadTupleToSocket(name, fds[0], 1));
    // Closing the sending end makes the thread's read return 0. Joining before this would wait
    // forever, and received may only be inspected after the join.
    close(fds[0]);
    rx.join();
    close(fds[1]);
    EXPECT_EQ(std::vector<char>(all.begin() + 3000, all.end()), received);

    char small[10];
    // The first block of 3000 bytes does not fit into 10, so nothing is delivered.
    EXPECT_EQ(0, SCDataCenter::instance()->ReadTupleToBuffer(name, small, sizeof(small)));
    std::vector<char> big(5000);
    // Reads one block, not the whole object: 5000 bytes would hold all 4500, yet 3000 come back.
    EXPECT_EQ(3000, SCDataCenter::instance()->ReadTupleToBuffer(name, big.data(), 5000));
    EXPECT_EQ(0, memcmp(big.data(), all.data(), 3000));
}

TEST_F(ObjectTest, PutTupleCheckTupleAndItsFaults) {
    CDataCenter* pCenter = SCDataCenter::instance();
    // Five bytes over 10 MiB forces a second, very short block, so both the block boundary and the
    // tail are exercised.
    auto content = RandomBytes(10 * 1024 * 1024 + 5, 50);
    std::string file = m_dir.PathOf("in.bin");
    osstest::WriteFileBytes(file, std::vector<uint8_t>(content.begin(), content.end()));
    int64_t llPut = 0;
    std::string name = pCenter->PutTuple(file, llPut);
    EXPECT_EQ(static_cast<int64_t>(content.size()), llPut);
    EXPECT_EQ(pbase::GetFileObjectId(file), name);
    int64_t llChecked = 0;
    EXPECT_NO_THROW(pCenter->CheckTuple(name, llChecked));
    EXPECT_EQ(llPut, llChecked);
    std::string out = m_dir.PathOf("out.bin");
    EXPECT_EQ(llPut, pCenter->ReadTupleToFile(name, out));
    EXPECT_EQ(std::vector<uint8_t>(content.begin(), content.end()), osstest::ReadFileBytes(out));

    osstest::WriteFileBytes(m_dir.PathOf("empty.bin"), {});
    // An empty file is no error but has no object: the name comes back empty. A file that does not
    // exist throws instead.
    EXPECT_EQ("", pCenter->PutTuple(m_dir.PathOf("empty.bin")));
    EXPECT_THROW(pCenter->PutTuple(m_dir.PathOf("missing.bin")), pbase::Err);

    // Turns the outcome of CheckTuple into text, so that code and message can be compared together
    // and a missing throw shows up as "no error".
    auto code = [&](const std::string& obj) {
        try {
            pCenter->CheckTuple(obj);
        } catch (const pbase::Err& e) {
            return e.code + ": " + e.message;
        }
        return std::string("no error");
    };
    EXPECT_EQ("Err_TUPLE_CHECK: Object NOPE not exist in tuple.db!", code("NOPE"));
    std::string unstored = MakeObject({100, 200}, 60, nullptr, false);
    // Position 0 means the text starts with this code; the rest of the message is left open.
    EXPECT_EQ(0u, code(unstored).find("Err_Meta_NoExist: "));
    BlockMap blk;
    m_pDb->QueryObjectBlocks(name, blk, 0, -1);
    std::map<std::string, ObjectInfo> objects;
    // Name and hash agree, so InsertObjects accepts the entry although neither the name nor the
    // size of 10 fits the two blocks. The mismatch comes out in CheckTuple.
    ObjectInfo wrong("WRONGNAME", "WRONGNAME", 10, blk);
    objects["WRONGNAME"] = wrong;
    m_pDb->InsertObjects(objects);
    EXPECT_NE(std::string::npos, code("WRONGNAME").find("meat number is 2"));

    EXPECT_EQ(m_dir.PathOf("data"), pCenter->SelectMergeStore({m_dir.PathOf("data")}, 1));
    try {
        // A quarter of the int64 maximum is about 2.3e18 bytes, more than the data directory's
        // disk can offer, so no candidate qualifies.
        pCenter->SelectMergeStore({m_dir.PathOf("data")}, std::numeric_limits<int64_t>::max() / 4);
        FAIL() << "no throw";
    } catch (const pbase::Err& e) {
        EXPECT_EQ("Err_MERGE_STORE_TOO_SMALL", e.code);
    }
}

// object.db damaged while the service was stopped: the next start moves it aside, starts it anew
// and takes over each object whose rows SQLite still reads of it and whose blocks are stored (none
// when its head is gone); new objects are recorded again.
TEST_F(ObjectTest, ADamagedDatabaseIsStartedAnewWithWhatItStillHolds) {
    struct Damage {
        const char* szWhat;
        std::function<void(const std::string&)> fn;
        // Whether rows are expected to survive this damage; the checks after the restart compare
        // against it.
        bool bKeepsRows;
    };
    const std::vector<Damage> damages = {
        {"garbage at its head",
         [](const std::string& path) {
             auto bytes = osstest::ReadFileBytes(path);
             // A failed ASSERT returns from this lambda only; the test itself would carry on with
             // an undamaged file.
             ASSERT_GT(bytes.size(), 4096u);
             auto garbage = RandomBytes(4096, 99);
             // SQLite keeps its file header and the schema's root in the first page. Without them
             // the table cannot be located, so no rows are expected back even though the later
             // bytes are intact.
             std::copy(garbage.begin(), garbage.end(), bytes.begin());
             osstest::WriteFileBytes(path, bytes);
         },
         false},
        // The pages after the table's (its index among them) are gone.
        {"cut after the table's page", [](const std::string& path) { boost::filesystem::resize_file(path, 8192); },
         true},
    };
    int nCase = 0;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.szWhat);
        SCDataCenter::release();
        const std::string db = m_dir.PathOf("case" + std::to_string(nCase) + "/db");
        // The number is raised only after both paths have used it. Each case gets its own folders,
        // so the .damaged file of one cannot satisfy the checks of the next.
        const std::string data = m_dir.PathOf("case" + std::to_string(nCase++) + "/data");
        boost::filesystem::create_directories(db);
        SCDataCenter::instance()->Init(db, {data});
        m_pDb = SCObjectDb::instance();
        m_pStore = SCMetaStorager::instance();
        m_pStore->SetReserveSpace(0);
        const std::string three = MakeObject({1000, 2000, 3000}, 70);
        const std::string one = MakeObject({4000}, 80);
        const std::string unstored = MakeObject({500}, 90, nullptr, false);
        SCDataCenter::release();  // closed: its rows are in object.db itself
        damage.fn(db + "/object.db");

        // Must exist before Init, since the damage is noticed and logged while the database is
        // being opened.
        LogCapture logs;
        SCDataCenter::instance()->Init(db, {data});
        m_pDb = SCObjectDb::instance();
        m_pStore = SCMetaStorager::instance();
        EXPECT_TRUE(logs.Has(db + "/object.db is damaged, it is moved aside and started anew"));
        EXPECT_TRUE(boost::filesystem::exists(db + "/object.db.damaged"));
        EXPECT_TRUE(m_pDb->IsUsable());
        std::map<int32_t, BlockInfo> blocks;
        EXPECT_EQ(m_pDb->Get(three, blocks), damage.bKeepsRows);
        if (damage.bKeepsRows) {
            EXPECT_EQ(3u, blocks.size());
            EXPECT_EQ(3000, blocks[2].nBlkSize);
        }
        EXPECT_EQ(m_pDb->IsExistObjectAndComplete(one), damage.bKeepsRows);
        // Its blocks are not here: a read could not serve it.
        EXPECT_FALSE(m_pDb->IsExistObject(unstored));
        const std::string later = MakeObject({6000, 7000}, 100);
        EXPECT_TRUE(m_pDb->IsExistObjectAndComplete(later));
        // A sound one is opened as it is.
        SCDataCenter::release();
        LogCapture again;
        SCDataCenter::instance()->Init(db, {data});
        m_pDb = SCObjectDb::instance();
        m_pStore = SCMetaStorager::instance();
        EXPECT_FALSE(again.Has("is damaged"));
        EXPECT_TRUE(m_pDb->IsExistObject(later));
        // Rows taken over from the damaged file have to survive another restart, so they must have
        // been written to the new database and not just held in memory.
        EXPECT_EQ(m_pDb->IsExistObject(three), damage.bKeepsRows);
    }
}

// An object the database does not know is found again among the stored blocks: one block (also a
// merged one, larger than the file), or a file's 10 MiB blocks and its last one among others.
TEST_F(ObjectTest, AnObjectTheDatabaseLostIsFoundAgainAmongTheStoredBlocks) {
    // Stores blocks without recording an object, which leaves the database exactly as ignorant as
    // if it had lost the rows.
    auto store = [&](const std::vector<int>& sizes, uint32_t seed) {
        BlockMap blk;
        for (size_t i = 0; i < sizes.size(); ++i) {
            auto v = RandomBytes(static_cast<size_t>(sizes[i]), seed + static_cast<uint32_t>(i));
            EXPECT_EQ(POSS_OK, m_pStore->PutMeta(Md5(v), v.data(), sizes[i]));
            blk[static_cast<int32_t>(i)] = {Md5(v), sizes[i]};
        }
        return blk;
    };
    const int kFull = static_cast<int>(META_DEFAULT_SIZE);
    const BlockMap one = store({5000}, 1);
    const BlockMap two = store({kFull, 1234}, 10);
    // Since sizes alone now match several blocks, the right ones can be told apart only by whether
    // their list yields the object's name.
    store({kFull, 1234, kFull}, 20);  // other blocks of the same sizes
    const BlockMap gone{{0, {Md5(RandomBytes(10, 30)), 10}}};
    for (const BlockMap* pBlk : {&one, &two}) {
        const std::string name = pbase::MakeClusterId(*pBlk);
        int64_t llSize = 0;
        for (const auto& e : *pBlk) llSize += e.second.second;
        ASSERT_FALSE(m_pDb->IsExistObject(name));
        // A file merged into the one block at an offset has a smaller size than the object.
        ASSERT_TRUE(m_pDb->RebuildObject(name, pBlk == &one ? 100 : llSize));
        BlockMap found;
        ASSERT_TRUE(m_pDb->QueryObjectBlocks(name, found, 0, -1));
        EXPECT_EQ(*pBlk, found);
        // The recorded size comes from the blocks found, not from the size passed in: the
        // single-block object was rebuilt with 100 but is recorded with 5000.
        int64_t llRecorded = 0;
        ASSERT_TRUE(m_pDb->GetObjectSize(name, llRecorded));
        EXPECT_EQ(llSize, llRecorded);
    }
    EXPECT_FALSE(m_pDb->RebuildObject(pbase::MakeClusterId(gone), 10));
    // The same absent block again, now with a size that spans two full blocks and a 10-byte tail,
    // so the search for a multi-block file must also end in false.
    EXPECT_FALSE(m_pDb->RebuildObject(pbase::MakeClusterId(gone), 2LL * kFull + 10));
}

}  // namespace

// An object database another program holds (its own transaction never ends) refuses the rows of a
// saved file: the save hears so (its close fails), the person is told once, and rows go in again
// once the hold ends.
TEST_F(ObjectTest, AnObjectDatabaseHeldByAnotherProgramRefusesItsRowsUntilFreed) {
    // Empties troubles left by earlier tests in this process; otherwise the count of 1 below could
    // include them.
    pbase::TakeDbTroubles();
    const std::string path = m_dir.PathOf("db") + "/object.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN EXCLUSIVE takes the lock at once and keeps it until COMMIT. The delete matches no row,
    // so the table's content is unchanged when the hold ends.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; delete from T_Object where 0", nullptr, nullptr, nullptr),
              SQLITE_OK);
    BlockMap blk;
    auto v = RandomBytes(3000, 77);
    // Storing the block succeeds during the hold; only the object's rows are refused.
    ASSERT_EQ(POSS_OK, m_pStore->PutMeta(Md5(v), v.data(), 3000));
    blk[0] = {Md5(v), 3000};
    const std::string name = pbase::MakeClusterId(blk);
    const std::map<std::string, ObjectInfo> objects{{name, ObjectInfo(name, name, 3000, blk)}};
    EXPECT_FALSE(m_pDb->InsertObjects(objects));
    // A second refusal returns false again but adds no second trouble, hence the single entry
    // taken below.
    EXPECT_FALSE(m_pDb->InsertObjects(objects));
    EXPECT_EQ(pbase::TakeDbTroubles().size(), 1u);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The refused rows were not kept for later: freeing the database does not bring them in, and
    // the caller has to insert again.
    EXPECT_FALSE(m_pDb->IsExistObject(name));
    EXPECT_TRUE(m_pDb->InsertObjects(objects));
    EXPECT_TRUE(m_pDb->IsExistObject(name));
}
