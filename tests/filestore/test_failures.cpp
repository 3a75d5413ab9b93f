// Writes that fail: the caller hears of it, nothing half-done stays, the store mutex is free.
#include "FileStoreFixture.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace fstest;

namespace {

// SQLite calls a commit hook just before a commit, and a nonzero result turns that commit into a
// rollback. Installing this makes a write fail at its very last step, after its rows were
// accepted.
int RefuseCommit(void*) { return 1; }

std::vector<pbase::CPFileInfo> ManyNodes(const std::string& prefix, int count) {
    std::vector<pbase::CPFileInfo> nodes;
    for (int i = 0; i < count; ++i) {
        auto node = Node(prefix + std::to_string(i), kRoot, prefix + "-name-" + std::to_string(i));
        // For the 2000 nodes of the full-database test this alone comes to 400,000 bytes.
        node.strCUserId = std::string(200, 'u');  // bulk, so the database has to grow
        nodes.push_back(node);
    }
    return nodes;
}

// The drive's flush: the oldest nodes of the in-memory twin go into the store database and
// leave the twin only when that write answered true.
bool MoveOldest(TestStore& memory, TestStore& disk) {
    // The lock is held from the listing to the deletion, so another thread cannot change the twin
    // between the copy and the removal of what was copied.
    memory.Lock();
    std::vector<pbase::CPFileInfo> oldest;
    memory.ListOldest(oldest, 200);
    // The write to disk comes first and its answer decides about the deletion. In the opposite
    // order a failed write would lose the nodes from both stores.
    bool moved = disk.InsertFileMetaList(oldest);
    if (moved) {
        std::vector<std::string> ids;
        for (const auto& node : oldest) {
            ids.push_back(node.strID);
        }
        moved = memory.DeleteIds(ids);
    }
    memory.Unlock();
    return moved;
}

}  // namespace

TEST_F(StoreTest, FailedCommitKeepsTheCallersCopy) {
    MemoryStore memory;
    memory.Init("1001");
    ASSERT_TRUE(memory.IsInit());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(memory.InsertFileMetaLocked(Node("M" + std::to_string(i), kRoot, "m" + std::to_string(i))));
    }

    // The hook sits on the disk store alone; the twin could still commit. That its three rows stay
    // shows that MoveOldest did not go on to the deletion.
    sqlite3_commit_hook(m_store->Db(), &RefuseCommit, nullptr);
    LogCapture log;
    EXPECT_FALSE(MoveOldest(memory, *m_store));
    EXPECT_TRUE(log.Has("COMMIT;", google::GLOG_ERROR));
    EXPECT_EQ(memory.RowCount(), 3);
    EXPECT_EQ(m_store->RowCount(), 0);
    EXPECT_TRUE(m_store->StoreMutexFree());
    EXPECT_TRUE(memory.StoreMutexFree());
    // Single writes outside a transaction fail the same way.
    EXPECT_FALSE(m_store->InsertFileMetaLocked(Node("S", kRoot, "s")));
    EXPECT_EQ(m_store->RowCount(), 0);

    // Passing a null hook removes the refusal. The same move then succeeds, so the failed attempt
    // left both stores usable and the nodes ready for another try.
    sqlite3_commit_hook(m_store->Db(), nullptr, nullptr);
    EXPECT_TRUE(MoveOldest(memory, *m_store));
    EXPECT_EQ(memory.RowCount(), 0);
    EXPECT_EQ(m_store->RowCount(), 3);
}

TEST_F(StoreTest, FullDatabaseRollsTheBatchBack) {
    ASSERT_TRUE(m_store->InsertFileMetaList(ManyNodes("keep", 5)));
    int64_t pages = m_store->QueryInt("PRAGMA page_count");
    ASSERT_GT(pages, 0);
    // Setting the limit to the present page count stops the file from growing. Small writes may
    // still fit into free space, which is why the batch below is so large.
    m_store->ExecSql("PRAGMA max_page_count = " + std::to_string(pages));

    EXPECT_FALSE(m_store->InsertFileMetaList(ManyNodes("big", 2000)));
    // Some rows of the batch may have gone in before the space ran out. The count of 5 shows that
    // they were rolled back and that the earlier rows were not.
    EXPECT_EQ(m_store->RowCount(), 5);
    EXPECT_TRUE(m_store->StoreMutexFree());

    m_store->ExecSql("PRAGMA max_page_count = 1000000");
    EXPECT_TRUE(m_store->InsertFileMetaList(ManyNodes("big", 2000)));
    EXPECT_EQ(m_store->RowCount(), 2005);
}

TEST_F(StoreTest, ReadOnlyDatabaseReportsEveryWrite) {
    // Both rows exist before writing is switched off, so the operations on D and F have something
    // to change and cannot be taken for calls that matched nothing.
    ASSERT_TRUE(m_store->InsertFileMetaList({Dir("D", kRoot, "d"), Node("F", "D", "f")}));
    m_store->ExecSql("PRAGMA query_only = 1");
    struct Case {
        const char* what;
        std::function<bool()> op;
    } cases[] = {
        {"batch insert", [&] { return m_store->InsertFileMetaList({Node("N", kRoot, "n")}); }},
        {"delete list", [&] { return m_store->DeleteList({"D"}); }},
        {"delete id list", [&] { return m_store->DeleteIdList({"F"}); }},
        {"delete ids", [&] { return m_store->DeleteIds({"F"}); }},
        {"delete all", [&] { return m_store->DeleteAll(); }},
        {"children", [&] { return m_store->DeleteChildrenKeepPending("D"); }},
        {"sync status", [&] { return m_store->SetSyncStatus("F", 1); }},
        {"times",
         [&] {
             return m_store->UpdateATimes({{"F", 5}});
         }},
        {"rename", [&] { return m_store->Rename("F", "g", "1"); }},
    };
    // The operations run here, not where the table is built. The mutex is checked after each one,
    // so a failure path that keeps it is reported under that operation's name.
    for (const Case& c : cases) {
        EXPECT_FALSE(c.op()) << c.what;
        EXPECT_TRUE(m_store->StoreMutexFree()) << c.what;
    }
    m_store->ExecSql("PRAGMA query_only = 0");
    EXPECT_EQ(m_store->RowCount(), 2);
    EXPECT_EQ(m_store->GetFileInfo("F").strName, "f");
}

TEST_F(StoreTest, GuardRollsBackWhenAnExceptionPasses) {
    try {
        pbase::FileStoreTransGuard guard(m_store.get());
        ASSERT_TRUE(m_store->InsertFileMeta(Node("T", kRoot, "t")));
        // The exception leaves the block before the guard is finished, so unwinding destroys the
        // guard and its destructor has to roll back.
        throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(m_store->IsExist("T"));
    EXPECT_TRUE(m_store->StoreMutexFree());

    {
        // Leaving the block normally commits, even without a call to Finish.
        pbase::FileStoreTransGuard guard(m_store.get());
        ASSERT_TRUE(m_store->InsertFileMeta(Node("U", kRoot, "u")));
    }
    EXPECT_TRUE(m_store->IsExist("U"));

    sqlite3_commit_hook(m_store->Db(), &RefuseCommit, nullptr);
    {
        pbase::FileStoreTransGuard guard(m_store.get());
        ASSERT_TRUE(m_store->InsertFileMeta(Node("V", kRoot, "v")));
        // Finish commits at once and returns the outcome. A caller who needs to know whether the
        // rows were kept has to call it, since a destructor can return nothing.
        EXPECT_FALSE(guard.Finish());
    }
    sqlite3_commit_hook(m_store->Db(), nullptr, nullptr);
    EXPECT_FALSE(m_store->IsExist("V"));
    EXPECT_TRUE(m_store->StoreMutexFree());
}

TEST(ClosedStoreTest, WritesOnAClosedStoreFail) {
    // Init is not called, so the store has no connection. Writes then answer false and log the
    // failed condition, and a lookup gives an invalid record.
    TestStore store;
    LogCapture log;
    EXPECT_FALSE(store.InsertFileMetaList({Node("A", kRoot, "a")}));
    EXPECT_FALSE(store.DeleteList({"A"}));
    EXPECT_TRUE(log.Has("condition m_dbSql != 0 is FALSE", google::GLOG_ERROR));
    EXPECT_TRUE(store.StoreMutexFree());
    EXPECT_FALSE(store.GetFileInfo("A").IsValid());
}

TEST_F(StoreTest, ConcurrentWritersAndReadersKeepEveryRow) {
    ASSERT_TRUE(m_store->InsertFileMetaList({Dir("D", kRoot, "d")}));
    std::vector<std::string> doomed;
    for (int i = 0; i < 100; ++i) {
        doomed.push_back("X" + std::to_string(i));
    }
    {
        std::vector<pbase::CPFileInfo> nodes;
        for (const auto& id : doomed) {
            nodes.push_back(Node(id, "D", id));
        }
        ASSERT_TRUE(m_store->InsertFileMetaList(nodes));
    }
    // Three of the threads add to this counter at the same time, so it must be atomic. A
    // successful call adds 0 and a failed one adds 1.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // batches in transactions
        for (int batch = 0; batch < 20; ++batch) {
            std::vector<pbase::CPFileInfo> nodes;
            for (int i = 0; i < 25; ++i) {
                // The ids run on from batch to batch: batch 2 with i = 3 gives B53, and the last
                // one is B499.
                std::string id = "B" + std::to_string(batch * 25 + i);
                nodes.push_back(Node(id, "D", id));
            }
            failures += m_store->InsertFileMetaList(nodes) ? 0 : 1;
        }
    });
    threads.emplace_back([&] {  // single deletes outside any transaction
        for (const auto& id : doomed) {
            failures += m_store->DeleteIds({id}) ? 0 : 1;
        }
    });
    threads.emplace_back([&] {  // state setters
        for (int i = 0; i < 200; ++i) {
            // The status cycles through 1 to 7.
            failures += m_store->SetSyncStatus("D", i % 7 + 1) ? 0 : 1;
        }
    });
    threads.emplace_back([&] {  // readers
        for (int i = 0; i < 200; ++i) {
            pbase::CPFileInfo found;
            // What the readers find is not checked, because B1 may not have been inserted yet.
            // They are there to run between the writes.
            m_store->GetChildByName("B1", "D", found);
            std::vector<pbase::CPFileInfo> ancestors;
            m_store->ListAncestors("B1", ancestors, kRoot);
            std::vector<pbase::CPFileInfo> children;
            m_store->GetChildren(children, "D", "C_Name", true, 0);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The 100 X rows are all deleted, and 20 batches of 25 rows leave 500 children.
    EXPECT_EQ(m_store->CountChildren("D"), 500);
    EXPECT_TRUE(m_store->StoreMutexFree());
}

TEST_F(StoreTest, WritersWithoutATransactionNeverJoinAnotherThreadsTransaction) {
    ASSERT_TRUE(m_store->InsertFileMetaList({Node("f", kRoot, "f"), Node("g", kRoot, "g")}));
    // Another thread's batch is open; these writes must wait for it and not be rolled back with it.
    ASSERT_TRUE(m_store->Begin());
    std::thread writer([this]() {
        EXPECT_TRUE(m_store->UpdateFileTimes("f", 0, 0, 555, 0));
        EXPECT_TRUE(m_store->SetThumbObject("g", "0123456789ABCDEF0123456789ABCDEF"));
        EXPECT_TRUE(m_store->TouchRootChildrenATime());
        EXPECT_TRUE(m_store->ResetTransientSyncStatus());
    });
    // The pause gives the writer time to reach its first call while the transaction is still open.
    // Had its write slipped into that transaction, the rollback would undo it and the checks at
    // the end would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The rollback has to come before the join, since the writer cannot finish while the
    // transaction is open.
    ASSERT_TRUE(m_store->Rollback());
    writer.join();
    EXPECT_EQ(m_store->QueryInt("select D_MTime from FileStore where C_Id = 'f'"), 555);
    EXPECT_EQ(m_store->GetFileInfo("g").strThumbObject, "0123456789ABCDEF0123456789ABCDEF");
    // The node was built with an access time of 100, so a larger number shows that the touch was
    // kept.
    EXPECT_GT(m_store->QueryInt("select D_ATime from FileStore where C_Id = 'g'"), 100);
}

TEST_F(StoreTest, ConcurrentRenamesToOneNameKeepSiblingNamesDistinct) {
    const int kFiles = 8;
    std::vector<pbase::CPFileInfo> nodes{Dir("D", kRoot, "d")};
    for (int i = 0; i < kFiles; ++i) {
        nodes.push_back(Node("N" + std::to_string(i), "D", "n" + std::to_string(i) + ".txt"));
    }
    ASSERT_TRUE(m_store->InsertFileMetaList(nodes));
    // The target name changes with the round, so the threads compete for a fresh name each time.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kFiles; ++i) {
            threads.emplace_back([this, i, round]() {
                // All eight threads ask for the same name in the same folder, and all must be told
                // true. The store therefore has to give the later ones a different name instead of
                // refusing them.
                EXPECT_TRUE(m_store->Rename("N" + std::to_string(i), "same" + std::to_string(round) + ".txt", "7"));
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        // Eight distinct names among eight files mean that no two siblings share one. If looking
        // for a free name and writing it were not one step, two threads could pick the same name
        // and the count would drop.
        EXPECT_EQ(m_store->QueryInt("select count(distinct C_Name) from FileStore where C_PId = 'D'"), kFiles)
            << "round " << round;
    }
}
