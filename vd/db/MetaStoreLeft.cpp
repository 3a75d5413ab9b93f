// The nodes the drive left on the server under names this computer no longer shows them by, in
// the store's database (table LeftNodes), one per name of a folder.
#include <chrono>
#include <mutex>
#include <set>

#include <glog/logging.h>

#include "vd/db/LeftNode.h"
#include "vd/db/MetaStore.h"

using pbase::CPFileInfo;

namespace {

const char kCreateLeftSql[] =
    "create table if not exists LeftNodes(C_Id TEXT PRIMARY KEY, C_PId TEXT, C_Name TEXT COLLATE NOCASE, "
    "N_Type INTEGER, N_Kind INTEGER, C_FileObject TEXT, N_Time INTEGER default 0, C_HereId TEXT default '')";
// Stores kept before creates on their way were noted have no time column yet, nor the node made here.
const char kAddLeftTimeSql[] = "alter table LeftNodes add column N_Time INTEGER default 0";
const char kAddLeftHereSql[] = "alter table LeftNodes add column C_HereId TEXT default ''";
const char kCreateLeftIndexSql[] = "create index if not exists index_LeftNodes on LeftNodes(C_PId, C_Name)";
// The creates a restart cut off are looked up before every commit.
const char kCreateLeftKindIndexSql[] = "create index if not exists index_LeftNodes_Kind on LeftNodes(N_Kind)";
const char kSelectLeft[] =
    "select C_Id, C_PId, C_Name, N_Type, N_Kind, C_FileObject, N_Time, C_HereId from LeftNodes ";

LeftNode ReadLeft(const pbase::CDbStatement& stmt) {
    LeftNode node;
    node.strId = stmt.ColumnText(0);
    node.strParentId = stmt.ColumnText(1);
    node.strName = stmt.ColumnText(2);
    node.bDir = stmt.ColumnInt(3) == pbase::TYPE_DIR;
    node.kind = static_cast<LeftNode::Kind>(stmt.ColumnInt(4));
    node.strFileObject = stmt.ColumnText(5);
    node.nSentAt = stmt.ColumnInt64(6);
    node.strHereId = stmt.ColumnText(7);
    return node;
}

// The creates on their way this run of the service sent: their answers (or the drive's giving up
// on them) are this run's to apply.
struct SentThisRun {
    std::mutex mutex;
    std::set<std::string> setIds;
};
SentThisRun& ThisRun() {
    static SentThisRun* s_pSent = new SentThisRun();
    return *s_pSent;
}

// How much earlier than this computer's clock the server's may date a node it made.
constexpr int64_t kClockSkewSeconds = 120;
// The longest a create may be on its way (the exchange's total time-out), with the skew.
constexpr int64_t kCreateLifeSeconds = 1024 + kClockSkewSeconds;

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string LeftNode::OnItsWayId(const std::string& strParentId, const std::string& strName) {
    return "create:" + strParentId + "/" + strName;
}

LeftNode LeftNode::OnItsWay(const std::string& strParentId, const std::string& strName, bool bDir) {
    LeftNode left;
    left.strId = OnItsWayId(strParentId, strName);
    left.strParentId = strParentId;
    left.strName = strName;
    left.bDir = bDir;
    left.kind = Kind::kOnItsWay;
    left.nSentAt = NowSeconds();
    return left;
}

bool LeftNode::IsMadeByCreate(const CPFileInfo& namesake, const std::string& strUserId) const {
    const bool bUnknownMaker = namesake.strCUserId.empty() || namesake.strCUserId == "0";
    const int64_t nAfterSent = static_cast<int64_t>(namesake.nCTime) - nSentAt;
    return kind == Kind::kOnItsWay && namesake.IsDir() == bDir && !strUserId.empty() &&
           (bUnknownMaker || namesake.strCUserId == strUserId) && nAfterSent >= -kClockSkewSeconds &&
           nAfterSent <= kCreateLifeSeconds && (bDir ? namesake.isEmpty : namesake.llSize == 0);
}

bool LeftNode::MayStillLand() const {
    return kind == Kind::kOnItsWay && NowSeconds() - nSentAt <= kCreateLifeSeconds;
}

LeftNode LeftNode::Of(const CPFileInfo& node, Kind kind) {
    LeftNode left;
    left.strId = node.strID;
    left.strParentId = node.strParentID;
    left.strName = node.strName;
    left.bDir = node.IsDir();
    left.kind = kind;
    // Content changed here and not uploaded is not what the server holds: its first listing tells.
    if (!left.bDir && !node.IsUploadPending()) left.strFileObject = node.strFileObject;
    return left;
}

bool LeftNode::IsUnchanged(const CPFileInfo& listed) const {
    return listed.strID == strId && listed.IsDir() == bDir &&
           (bDir || strFileObject.empty() || listed.strFileObject == strFileObject);
}

void CMetaStore::CreateTables() {
    CFileStore::CreateTables();
    ExecLogged(kCreateLeftSql);
    ExecLogged(kCreateLeftIndexSql);
    ExecLogged(kCreateLeftKindIndexSql);
    // Fail, unlogged, where the columns are there already.
    Exec(kAddLeftTimeSql);
    Exec(kAddLeftHereSql);
}

void CMetaStore::NoteLeftNode(const LeftNode& node) {
    const bool bWritten = RunInTransaction([&] {
        // The name stands for one node, and the node for one name.
        pbase::CDbStatement del = Statement("delete from LeftNodes where C_Id = ?1 or (C_PId = ?2 and C_Name = ?3)");
        pbase::CDbStatement ins = Statement(
            "insert into LeftNodes(C_Id, C_PId, C_Name, N_Type, N_Kind, C_FileObject, N_Time, C_HereId) "
            "values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!del || !ins) return false;
        del.BindText(1, node.strId);
        del.BindText(2, node.strParentId);
        del.BindText(3, node.strName);
        ins.BindText(1, node.strId);
        ins.BindText(2, node.strParentId);
        ins.BindText(3, node.strName);
        ins.BindInt(4, node.bDir ? pbase::TYPE_DIR : pbase::TYPE_FILE);
        ins.BindInt(5, static_cast<int32_t>(node.kind));
        ins.BindText(6, node.strFileObject);
        ins.BindInt64(7, node.nSentAt);
        ins.BindText(8, node.strHereId);
        return del.Run() && ins.Run();
    });
    if (bWritten && node.kind == LeftNode::Kind::kOnItsWay) {
        std::lock_guard<std::mutex> lock(ThisRun().mutex);
        ThisRun().setIds.insert(node.strId);
    }
    if (!bWritten) LOG(ERROR) << "Store " << GetStoreId() << " could not keep " << node.strName << " (" << node.strId
                              << ") as a node the drive left on the server";
}

bool CMetaStore::FindLeftNode(const std::string& strParentId, const std::string& strName, LeftNode& node) {
    pbase::CDbStatement stmt = Statement(std::string(kSelectLeft) + "where C_PId = ?1 and C_Name = ?2");
    if (!stmt) return false;
    stmt.BindText(1, strParentId);
    stmt.BindText(2, strName);
    if (!stmt.NextRow()) return false;
    node = ReadLeft(stmt);
    return true;
}

std::vector<LeftNode> CMetaStore::LeftNodesIn(const std::string& strParentId) {
    std::vector<LeftNode> vecNodes;
    pbase::CDbStatement stmt = Statement(std::string(kSelectLeft) + "where C_PId = ?1");
    if (!stmt) return vecNodes;
    stmt.BindText(1, strParentId);
    while (stmt.NextRow()) vecNodes.push_back(ReadLeft(stmt));
    return vecNodes;
}

void CMetaStore::ForgetLeftNode(const std::string& strId) {
    RunInTransaction([&] {
        pbase::CDbStatement stmt = Statement("delete from LeftNodes where C_Id = ?1");
        if (!stmt) return false;
        stmt.BindText(1, strId);
        return stmt.Run();
    });
}

void CMetaStore::NoteMadeHereFor(const std::string& strOnItsWayId, const std::string& strHereId) {
    RunInTransaction([&] {
        pbase::CDbStatement stmt = Statement("update LeftNodes set C_HereId = ?2 where C_Id = ?1");
        if (!stmt) return false;
        stmt.BindText(1, strOnItsWayId);
        stmt.BindText(2, strHereId);
        return stmt.Run();
    });
}

std::vector<LeftNode> CMetaStore::CutOffCreates() {
    std::vector<LeftNode> vecNodes;
    pbase::CDbStatement stmt = Statement(std::string(kSelectLeft) + "where N_Kind = ?1");
    if (!stmt) return vecNodes;
    stmt.BindInt(1, static_cast<int32_t>(LeftNode::Kind::kOnItsWay));
    std::lock_guard<std::mutex> lock(ThisRun().mutex);
    while (stmt.NextRow()) {
        LeftNode node = ReadLeft(stmt);
        if (ThisRun().setIds.count(node.strId) == 0) vecNodes.push_back(std::move(node));
    }
    return vecNodes;
}
