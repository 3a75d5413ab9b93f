/*
 * Keeps a tree of file and folder records, filled by walking a local folder, and compares it with
 * a second tree path by path. Init sets the root's identity and has to come before ScanLocal.
 * Records sit in m_mapNodes by id and link upwards through strParentID, so name paths, local
 * folders and ancestor lists are found by climbing that link, while m_mapOrder holds the order of
 * discovery. The root's setters keep m_rootInfo and the records in step. Merge and MergeReplace
 * match nodes by their names from the top down, not by id.
 */
#include "base/DB/PDirInfo.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "base/Common/Common.h"

namespace pbase {

namespace fs = boost::filesystem;

namespace {

// Appends "/" unless the text is empty or already ends with "/".
std::string WithSlash(const std::string& s) {
    if (s.empty() || s.back() == '/') {
        return s;
    }
    return s + "/";
}

// The records of one relative all path, in filing order.
struct FiledRecord {
    std::string strTreeRootId;
    bool bThisTree;
    CPFileInfo info;
};
// Keyed by the result of GetRelativeAllPath, so nodes of two trees meet in one vector when their
// names agree all the way down, whatever their ids.
typedef std::map<std::string, std::vector<FiledRecord>> Filing;

// More than two records under one path (duplicate names from a server): keep the first record of each
// tree and log the others, so the merge goes on instead of ending the process.
std::vector<FiledRecord> DropDuplicates(const std::string& path, std::vector<FiledRecord>& records) {
    LOG(ERROR) << "Error dirctory node merge replace, Relative all path repeat count " << records.size();
    std::vector<FiledRecord> kept;
    const FiledRecord* pThis = nullptr;
    const FiledRecord* pDest = nullptr;
    for (const auto& r : records) {
        // The reference picks which of the two pointers to fill. With a1 and a2 from this tree and
        // b1 from the other, a1 and b1 are kept and a2 is logged.
        const FiledRecord*& slot = r.bThisTree ? pThis : pDest;
        if (slot == nullptr) {
            slot = &r;
        } else {
            LOG(ERROR) << "Duplicate node skipped: " << r.info.strID << " at " << path;
        }
    }
    // This tree's record goes first, the same order in which the callers file the two trees.
    if (pThis) {
        kept.push_back(*pThis);
    }
    if (pDest) {
        kept.push_back(*pDest);
    }
    return kept;
}

}  // namespace

CProDirInfo::CProDirInfo() : m_nNextOrder(1) {}

CProDirInfo::CProDirInfo(const std::string& localPath, const std::string& parentId, const std::string& storeId,
                         const std::string& userId)
    : CProDirInfo() {
    Init(localPath, parentId, storeId, userId);
}

CProDirInfo::CProDirInfo(const std::string& localPath, const std::string& rootId, const std::string& parentId,
                         const std::string& storeId, const std::string& userId)
    : CProDirInfo() {
    // Has to precede Init, which creates a new id when no preset is found.
    m_strPresetRootId = rootId;
    Init(localPath, parentId, storeId, userId);
}

CProDirInfo::~CProDirInfo() = default;

bool CProDirInfo::Init(const std::string& localPath, const std::string& parentId, const std::string& storeId,
                       const std::string& userId) {
    // "A/" and "A\" name the folder A.
    std::string strPath = RemoveTrailingSeparators(localPath);
    // A path made only of separators strips to nothing, so the given text is used instead.
    if (strPath.empty()) {
        strPath = localPath;
    }
    m_localRootPath = fs::path(strPath);
    boost::system::error_code ec;
    // On failure m_localRootPath is already set but m_rootInfo is untouched. ScanLocal repeats
    // this test and then returns without scanning.
    if (!fs::is_directory(m_localRootPath, ec)) {
        return false;
    }
    m_rootInfo.strID = m_strPresetRootId.empty() ? CreateGuid32() : m_strPresetRootId;
    m_rootInfo.strParentID = parentId;
    m_rootInfo.strStoreId = storeId;
    m_rootInfo.strLocalParentDir = m_localRootPath.parent_path().generic_string();
    // This yields the folder's own name because the trailing separator is gone; with "A/" the last
    // path element would not be "A".
    m_rootInfo.strName = m_localRootPath.filename().string();
    m_rootInfo.strCreatorId = userId;
    m_nNextOrder = 1;
    return true;
}

void CProDirInfo::ScanLocal(const std::string& rootNPath, bool bAddRoot) {
    if (!m_mapNodes.empty()) {
        m_mapNodes.clear();
    }
    boost::system::error_code ec;
    if (!fs::is_directory(m_localRootPath, ec)) {
        return;
    }
    // Stored with its closing slash, so later joins can append an id directly.
    m_rootInfo.strNPath = WithSlash(rootNPath);

    if (bAddRoot) {
        CPFileInfo root(m_localRootPath.string(), m_rootInfo.strID, m_rootInfo.strParentID, m_rootInfo.strStoreId,
                        m_rootInfo.strCreatorId);
        root.strNPath = m_rootInfo.strNPath;
        m_rootInfo.nDirCount++;
        m_mapNodes.emplace(root.strID, root);
        // The root takes its number before the walk starts, ahead of everything found below it.
        m_mapOrder[m_nNextOrder++] = root.strID;
    }

    // Node path shared by the root's direct children: with a root path of "/" and root id R it is
    // "/R/". It is built even when the root gets no record of its own.
    std::string prefix = WithSlash(m_rootInfo.strNPath) + m_rootInfo.strID + "/";
    std::vector<std::pair<uint64_t, uint64_t>> chain;
    ScanDir(m_localRootPath, m_rootInfo.strID, prefix, chain);

    if (bAddRoot) {
        OnTreeChanged();
    }
}

void CProDirInfo::ScanDir(const fs::path& dir, const std::string& parentId, const std::string& prefix,
                          std::vector<std::pair<uint64_t, uint64_t>>& chain) {
    // Links are followed; a link back to a folder already being walked would recurse forever.
    struct stat st;
    // stat follows links, so a link and its target give the same device and inode pair. In
    // A/B/link pointing to A, the pair is already in the chain and the walk turns back, though the
    // link itself has been recorded by the caller. Only folders on the current branch are
    // compared, so a link to a sibling folder is walked again under its own record.
    if (::stat(dir.c_str(), &st) == 0) {
        std::pair<uint64_t, uint64_t> key(st.st_dev, st.st_ino);
        if (std::find(chain.begin(), chain.end(), key) != chain.end()) {
            LOG(ERROR) << "Folder loop not followed: " << dir.generic_string();
            return;
        }
        chain.push_back(key);
    } else {
        // A placeholder keeps the pop at the end balanced when stat fails.
        chain.emplace_back(0, 0);
    }

    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        // Throws if the thread has been interrupted, which leaves the tree with the records
        // gathered so far.
        boost::this_thread::interruption_point();
        const fs::path& entry = it->path();
        CPFileInfo info(entry.string(), parentId, m_rootInfo.strStoreId, m_rootInfo.strCreatorId);
        info.strNPath = prefix;
        m_rootInfo.llSize += info.llSize;
        if (info.type == TYPE_DIR) {
            m_rootInfo.nDirCount++;
        } else {
            m_rootInfo.nFileCount++;
        }
        m_mapNodes.emplace(info.strID, info);
        // A folder is numbered before the walk enters it, so parents get lower numbers than their
        // contents.
        m_mapOrder[m_nNextOrder++] = info.strID;

        if (info.IsDir()) {  // the record has looked already
            ScanDir(entry, info.strID, WithSlash(prefix) + info.strPathId + "/", chain);
        }
    }
    chain.pop_back();
}

// Returns a copy, so changing it does not alter the tree. An unknown id gives a record built with
// true, not an error; HasNode tells the two cases apart.
CPFileInfo CProDirInfo::GetNode(const std::string& id) const {
    auto it = m_mapNodes.find(id);
    if (it != m_mapNodes.end()) {
        return it->second;
    }
    return CPFileInfo(true);
}

bool CProDirInfo::HasNode(const std::string& id) const { return m_mapNodes.count(id) != 0; }

// Recomputes the totals from the records instead of adjusting them, so it can follow any bulk
// removal.
void CProDirInfo::CountNodes() {
    m_rootInfo.llSize = 0;
    m_rootInfo.nDirCount = 0;
    m_rootInfo.nFileCount = 0;
    for (const auto& kv : m_mapNodes) {
        m_rootInfo.llSize += kv.second.llSize;
        if (kv.second.type == TYPE_DIR) {
            m_rootInfo.nDirCount++;
        } else {
            m_rootInfo.nFileCount++;
        }
    }
}

// Lists the ancestors nearest first, without the node itself and without stopId. The climb also
// ends at an empty parent id or at a parent that has no record. The pointers lead into m_mapNodes
// and hold only while those records stay there.
std::vector<const CPFileInfo*> CProDirInfo::AncestorsOf(const CPFileInfo& info, const std::string& stopId) const {
    std::vector<const CPFileInfo*> chain;
    std::string parent = info.strParentID;
    // A parent chain that loops would never reach its end: the tree cannot be deeper than its size.
    while (!parent.empty() && parent != stopId && chain.size() <= m_mapNodes.size()) {
        auto it = m_mapNodes.find(parent);
        if (it == m_mapNodes.end()) {
            break;
        }
        chain.push_back(&it->second);
        parent = it->second.strParentID;
    }
    return chain;
}

// Joins the names from the top down with backslashes: c.txt in folder B under root A gives
// "A\B\c.txt". If the root has no record the result is "B\c.txt", so two trees match in a merge
// only if both hold their root or both lack it.
std::string CProDirInfo::GetRelativeAllPath(const CPFileInfo& info) const {
    std::vector<const CPFileInfo*> chain = AncestorsOf(info, ROOT_NODE_ID);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += (*it)->strName;
        path += "\\";
    }
    return path + info.strName;
}

std::wstring CProDirInfo::GetLongestRelativePath() const {
    std::string longest;
    for (const auto& kv : m_mapNodes) {
        std::string path = GetRelativeAllPath(kv.second);
        // Length is counted in bytes of the narrow text, before the conversion. On a tie the path
        // met first stays.
        if (path.size() > longest.size()) {
            longest.swap(path);
        }
    }
    return Utf8ToWide(longest);
}

// Builds the folder that holds the node, not the node's own path: with a local parent of "/data",
// c.txt in A/B gives "/data/A/B/" and the root A gives "/data/".
std::string CProDirInfo::GetLocalDirOf(const CPFileInfo& info) const {
    std::vector<const CPFileInfo*> chain = AncestorsOf(info, ROOT_NODE_ID);
    std::string dir = m_rootInfo.strLocalParentDir;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        dir = WithSlash(dir) + (*it)->strName;
    }
    return dir + "/";
}

std::string CProDirInfo::GetNodePath(const std::string& id) const {
    std::string path;
    // A bare "/" is left out here because each ancestor brings its own leading slash; otherwise
    // the path would start with two.
    if (m_rootInfo.strNPath != "/") {
        path = RemoveTrailingSeparators(m_rootInfo.strNPath);
    }
    auto self = m_mapNodes.find(id);
    if (self != m_mapNodes.end()) {
        // Stopping at the root's parent keeps the root itself in the chain. For a node in folder D
        // under root R, with a root path of "/", the path ids give "/R/D/". An unknown id skips
        // this and gets the root's path alone.
        std::vector<const CPFileInfo*> chain = AncestorsOf(self->second, m_rootInfo.strParentID);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            path += "/";
            path += (*it)->strPathId;
        }
    }
    if (path.empty()) {
        return "/";
    }
    return WithSlash(path);
}

void CProDirInfo::GetAncestors(const std::string& id, std::vector<CPFileInfo>& vecInfos) const {
    if (id.empty() || id == ROOT_NODE_ID) {
        return;
    }
    auto self = m_mapNodes.find(id);
    if (self == m_mapNodes.end()) {
        return;
    }
    std::vector<const CPFileInfo*> chain = AncestorsOf(self->second, ROOT_NODE_ID);
    std::vector<CPFileInfo> front;
    front.reserve(chain.size() + 1);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        front.push_back(**it);
    }
    front.push_back(self->second);
    // The chain goes in front of whatever vecInfos already holds, topmost ancestor first and the
    // node itself last. An unknown id leaves the vector as it was.
    vecInfos.insert(vecInfos.begin(), front.begin(), front.end());
}

bool CProDirInfo::FindNode(const std::string& name, const std::string& localDir, int32_t type, CPFileInfo& out) const {
    // Both separator styles are brought to "/" so the folders compare as paths. GetLocalDirOf ends
    // its result with a slash and path comparison notices that, so localDir needs a trailing
    // separator too.
    auto asPath = [](std::string s) {
        std::replace(s.begin(), s.end(), '\\', '/');
        return fs::path(s);
    };
    fs::path wanted = asPath(localDir);
    for (const auto& kv : m_mapNodes) {
        const CPFileInfo& info = kv.second;
        // The cheap tests come first, since GetLocalDirOf climbs the whole parent chain for each
        // candidate.
        if (info.type == type && info.strName == name && asPath(GetLocalDirOf(info)) == wanted) {
            out = info;
            return true;
        }
    }
    return false;
}

// Passes the stored records themselves to the callback, following m_mapOrder. A false from the
// callback ends the walk, yet the method still returns true.
bool CProDirInfo::ForEachNode(const NodeCallback& fnCallback, void* pArg) {
    for (const auto& kv : m_mapOrder) {
        auto it = m_mapNodes.find(kv.second);
        if (it == m_mapNodes.end()) {
            // An order entry without a record gets a new one, which stays in the tree afterwards.
            it = m_mapNodes.emplace(kv.second, CPFileInfo(false)).first;
        }
        if (!fnCallback(it->second, pArg)) {
            break;
        }
    }
    return true;
}

// Orders a flat list as the tree below id. The maps hold pointers into vecIn, so vecOut is written
// only at the end, which lets both arguments be the same vector.
void CProDirInfo::SortFileInfosByTree(const std::vector<CPFileInfo>& vecIn, std::vector<CPFileInfo>& vecOut,
                                      const std::string& id) {
    std::map<std::string, const CPFileInfo*> byId;
    std::map<std::string, std::vector<const CPFileInfo*>> byParent;
    for (const auto& info : vecIn) {
        // When an id occurs twice, the first record counts and later ones are dropped.
        if (byId.emplace(info.strID, &info).second) {
            byParent[info.strParentID].push_back(&info);
        }
    }
    auto start = byId.find(id);
    if (start == byId.end()) {
        // Without the starting record the input is passed through unchanged, repeated ids
        // included.
        vecOut = vecIn;
        return;
    }

    std::vector<CPFileInfo> result;
    std::set<std::string> placed;
    // Depth-first, each record before its children, siblings in input order.
    std::vector<const CPFileInfo*> stack{start->second};
    while (!stack.empty()) {
        const CPFileInfo* cur = stack.back();
        stack.pop_back();
        // An id already placed is skipped, which also ends a parent loop.
        if (!placed.insert(cur->strID).second) {
            continue;
        }
        result.push_back(*cur);
        auto kids = byParent.find(cur->strID);
        if (kids != byParent.end()) {
            // Pushed in reverse because the stack hands back the last one first. For R with
            // children b and c, and d under b, the result is R, b, d, c.
            for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) {
                stack.push_back(*it);
            }
        }
    }
    // Records not reachable from id are kept too, appended in id order.
    for (const auto& kv : byId) {
        if (placed.insert(kv.first).second) {
            result.push_back(*kv.second);
        }
    }
    vecOut.swap(result);
}

// The parent id is held both in m_rootInfo and in the root's record; both must change together,
// because AncestorsOf climbs through the record while GetNodePath stops at the value in
// m_rootInfo.
void CProDirInfo::SetParentId(const std::string& parentId) {
    m_rootInfo.strParentID = parentId;
    auto it = m_mapNodes.find(m_rootInfo.strID);
    if (it == m_mapNodes.end()) {
        it = m_mapNodes.emplace(m_rootInfo.strID, CPFileInfo(false)).first;
    }
    it->second.strParentID = parentId;
}

void CProDirInfo::SetUserId(const std::string& userId) {
    // An unchanged user returns early, without touching the records.
    if (userId == m_rootInfo.strCreatorId) {
        return;
    }
    for (auto& kv : m_mapNodes) {
        kv.second.strCUserId = userId;
    }
    m_rootInfo.strCreatorId = userId;
}

void CProDirInfo::RenameRoot(const std::string& newName) {
    for (auto& kv : m_mapNodes) {
        // The root is recognised by parent id and old name, not by its id. If no record matches,
        // m_rootInfo keeps the old name as well.
        if (kv.second.strParentID == m_rootInfo.strParentID && kv.second.strName == m_rootInfo.strName) {
            kv.second.strName = newName;
            m_rootInfo.strName = newName;
            return;
        }
    }
}

void CProDirInfo::SetLocalDir(const std::string& localDir) {
    m_rootInfo.strLocalParentDir = localDir;
    UpdateLocalDirs();
}

// Each folder is derived from names and the root's local parent, never from another node's
// strLocalDir, so the order of the loop does not matter.
void CProDirInfo::UpdateLocalDirs() {
    for (auto& kv : m_mapNodes) {
        kv.second.strLocalDir = GetLocalDirOf(kv.second);
    }
}

void CProDirInfo::SetRootNPath(const std::string& nPath) {
    // Kept exactly as given; RebaseNodePaths adds the slash when it builds the children's prefix.
    m_rootInfo.strNPath = nPath;
    RebaseNodePaths();
}

void CProDirInfo::RebaseNodePaths() {
    auto it = m_mapNodes.find(m_rootInfo.strID);
    if (it == m_mapNodes.end()) {
        it = m_mapNodes.emplace(m_rootInfo.strID, CPFileInfo(false)).first;
    }
    it->second.strNPath = m_rootInfo.strNPath;
    // Records know only their parent, so this index is built once to let the descent find children
    // without searching the whole map at each level.
    std::multimap<std::string, std::string> children;
    for (const auto& kv : m_mapNodes) {
        children.emplace(kv.second.strParentID, kv.first);
    }
    std::string prefix = WithSlash(m_rootInfo.strNPath) + m_rootInfo.strID + "/";
    RebaseChildPaths(it->second, prefix, children, 0);
    OnTreeChanged();
}

void CProDirInfo::RebaseChildPaths(const CPFileInfo& parent, const std::string& prefix,
                                   const std::multimap<std::string, std::string>& children, size_t depth) {
    // A parent chain that loops back must not recurse forever.
    if (depth > m_mapNodes.size()) {
        LOG(ERROR) << "Node path loop at " << parent.strID;
        return;
    }
    auto range = children.equal_range(parent.strID);
    for (auto it = range.first; it != range.second; ++it) {
        // A record that names itself as its parent would otherwise recurse into itself.
        if (it->second == parent.strID) {
            continue;
        }
        // The ids in children were taken from m_mapNodes, so this finds an existing record and
        // adds none.
        CPFileInfo& child = m_mapNodes[it->second];
        child.strNPath = prefix;
        if (parent.IsDir()) {
            RebaseChildPaths(child, WithSlash(prefix) + child.strPathId + "/", children, depth + 1);
        }
    }
}

void CProDirInfo::RemoveOrphans() {
    std::set<std::string> orphans;
    for (const auto& kv : m_mapNodes) {
        if (kv.first == m_rootInfo.strID) {
            continue;
        }
        std::string parent = kv.second.strParentID;
        size_t steps = 0;
        bool bOrphan = false;
        // The root is recognised by id before any lookup, so nodes below it count as attached even
        // when the root has no record.
        while (parent != m_rootInfo.strID) {
            auto it = m_mapNodes.find(parent);
            // A missing (or empty) id, or a loop that never reaches the root.
            if (parent.empty() || it == m_mapNodes.end() || ++steps > m_mapNodes.size()) {
                bOrphan = true;
                break;
            }
            parent = it->second.strParentID;
        }
        if (bOrphan) {
            orphans.insert(kv.first);
        }
    }
    // Erasing waits until all chains have been checked, because the loop above is still iterating
    // over the map.
    for (const auto& id : orphans) {
        m_mapNodes.erase(id);
    }
    // The order entries must go as well, or ForEachNode would create new records for the removed
    // ids.
    for (auto it = m_mapOrder.begin(); it != m_mapOrder.end();) {
        if (orphans.count(it->second)) {
            it = m_mapOrder.erase(it);
        } else {
            ++it;
        }
    }
    CountNodes();
}

void CProDirInfo::OnTreeChanged() {}

void CProDirInfo::Merge(const Ptr& ptrDestDirInfo, std::vector<CPFileInfo>& vecOut) {
    // With no ids given, the result is just the nodes whose path exists in this tree alone.
    Merge(ptrDestDirInfo, std::vector<std::string>(), vecOut);
}

void CProDirInfo::Merge(const Ptr& ptrDestDirInfo, const std::vector<std::string>& vecIds,
                        std::vector<CPFileInfo>& vecOut) {
    CHECK_NOTNULL(ptrDestDirInfo);
    Filing filing;
    for (const auto& kv : m_mapNodes) {
        boost::this_thread::interruption_point();
        // This tree is filed before the other, so when each has one record at a path, use[0] is
        // this tree's.
        filing[GetRelativeAllPath(kv.second)].push_back({m_rootInfo.strID, true, kv.second});
    }
    for (const auto& kv : ptrDestDirInfo->m_mapNodes) {
        boost::this_thread::interruption_point();
        filing[ptrDestDirInfo->GetRelativeAllPath(kv.second)].push_back(
            {ptrDestDirInfo->m_rootInfo.strID, false, kv.second});
    }
    std::set<std::string> ids;
    for (const auto& id : vecIds) {
        boost::this_thread::interruption_point();
        ids.insert(id);
    }

    for (auto& kv : filing) {
        boost::this_thread::interruption_point();
        std::vector<FiledRecord>& records = kv.second;
        std::vector<FiledRecord> kept;
        if (records.size() > 2) {
            kept = DropDuplicates(kv.first, records);
        }
        const std::vector<FiledRecord>& use = records.size() > 2 ? kept : records;
        if (use.size() == 1) {
            // A path found only in the other tree adds nothing to vecOut.
            if (use[0].strTreeRootId == m_rootInfo.strID) {
                vecOut.push_back(use[0].info);
            }
        } else if (use.size() == 2) {
            const CPFileInfo& a = use[0].info;
            const CPFileInfo& b = use[1].info;
            // The listed id survives but takes the other record's content. If a1 here and b1 there
            // share a path and a1 is listed, the output is b1's record with id a1; if only b1 is
            // listed, it is a1's record with id b1. With neither listed, the path is left out.
            if (ids.count(a.strID)) {
                CPFileInfo copy = b;
                copy.strID = a.strID;
                vecOut.push_back(copy);
            } else if (ids.count(b.strID)) {
                CPFileInfo copy = a;
                copy.strID = b.strID;
                vecOut.push_back(copy);
            }
        }
    }
}

void CProDirInfo::MergeReplace(const Ptr& ptrDestDirInfo, RecordPairs& vecOut, bool bSkipStoreRoot) {
    CHECK_NOTNULL(ptrDestDirInfo);
    Filing filing;
    Filing rootFiling;
    auto file = [&](const CProDirInfo& tree, bool bThis) {
        for (const auto& kv : tree.m_mapNodes) {
            FiledRecord r{tree.m_rootInfo.strID, bThis, kv.second};
            // Store roots are filed apart, so one cannot be paired with an ordinary node that has
            // the same path.
            if (kv.second.strID == ROOT_NODE_ID) {
                if (!bSkipStoreRoot) {
                    rootFiling[tree.GetRelativeAllPath(kv.second)].push_back(r);
                }
            } else {
                filing[tree.GetRelativeAllPath(kv.second)].push_back(r);
            }
        }
    };
    file(*this, true);
    file(*ptrDestDirInfo, false);

    auto pair = [&](Filing& f) {
        for (auto& kv : f) {
            std::vector<FiledRecord>& records = kv.second;
            std::vector<FiledRecord> kept;
            if (records.size() > 2) {
                kept = DropDuplicates(kv.first, records);
            }
            const std::vector<FiledRecord>& use = records.size() > 2 ? kept : records;
            // Only paths with two records make a pair; a node without a counterpart is passed
            // over.
            if (use.size() != 2) {
                continue;
            }
            const CPFileInfo& a = use[0].info;
            const CPFileInfo& b = use[1].info;
            // Puts a first when this tree holds its id, so the caller can tell the two sides apart
            // by position.
            if (m_mapNodes.count(a.strID)) {
                vecOut.emplace_back(a, b);
            } else {
                vecOut.emplace_back(b, a);
            }
        }
    };
    if (!bSkipStoreRoot) {
        // Store root pairs, when wanted, come before all others in vecOut.
        pair(rootFiling);
    }
    pair(filing);
}

}  // namespace pbase
