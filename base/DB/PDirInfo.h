#pragma once
// One directory tree in memory: node records keyed by id plus a root record describing the tree.
// Built from a walk of a local folder or filled from a store's subtree; held by shared pointer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "base/DB/PFileInfo.h"

namespace pbase {

struct DirRootInfo {
    std::string strID;
    std::string strParentID;
    std::string strNPath = "/";
    std::string strStoreId;
    std::string strName;
    // Folder that contains the root folder ("/" separators).
    std::string strLocalParentDir;
    int64_t llSize = 0;
    int32_t nDirCount = 0;
    int32_t nFileCount = 0;
    std::string strCreatorId;
    std::string strEditorId;
};

class CProDirInfo {
public:
    typedef std::shared_ptr<CProDirInfo> Ptr;
    typedef std::map<std::string, CPFileInfo> NodeMap;
    typedef std::map<int32_t, std::string> OrderMap;
    typedef std::function<bool(const CPFileInfo&, void*)> NodeCallback;
    typedef std::vector<std::pair<CPFileInfo, CPFileInfo>> RecordPairs;

    CProDirInfo();
    CProDirInfo(const std::string& localPath, const std::string& parentId, const std::string& storeId,
                const std::string& userId);
    CProDirInfo(const std::string& localPath, const std::string& rootId, const std::string& parentId,
                const std::string& storeId, const std::string& userId);
    virtual ~CProDirInfo();

    // False, and nothing else changed, unless the path names an existing directory.
    bool Init(const std::string& localPath, const std::string& parentId, const std::string& storeId,
              const std::string& userId);
    // Walks the local root folder depth-first; passes an interruption point per entry.
    void ScanLocal(const std::string& rootNPath, bool bAddRoot);

    NodeMap& GetChildMap() { return m_mapNodes; }
    OrderMap& GetOrderMap() { return m_mapOrder; }
    DirRootInfo& GetRootInfo() { return m_rootInfo; }
    const boost::filesystem::path& GetLocalRootPath() const { return m_localRootPath; }
    void SetLocalRootPath(const boost::filesystem::path& path) { m_localRootPath = path; }

    // Copy of the record; a fresh record with a new id when the id is not in the tree.
    CPFileInfo GetNode(const std::string& id) const;
    bool HasNode(const std::string& id) const;
    void CountNodes();
    // Names of the record's ancestors in the tree and its own, joined with "\".
    std::string GetRelativeAllPath(const CPFileInfo& info) const;
    std::wstring GetLongestRelativePath() const;
    // The record's local folder: the root's parent folder and its ancestors' names, "/" separated, "/" at the end.
    std::string GetLocalDirOf(const CPFileInfo& info) const;
    std::string GetNodePath(const std::string& id) const;
    void GetAncestors(const std::string& id, std::vector<CPFileInfo>& vecInfos) const;
    bool FindNode(const std::string& name, const std::string& localDir, int32_t type, CPFileInfo& out) const;
    bool ForEachNode(const NodeCallback& fnCallback, void* pArg);
    // Parents first: the record of id, its descendants depth-first, then the rest by id.
    static void SortFileInfosByTree(const std::vector<CPFileInfo>& vecIn, std::vector<CPFileInfo>& vecOut,
                                    const std::string& id);

    void SetParentId(const std::string& parentId);
    void SetUserId(const std::string& userId);
    void RenameRoot(const std::string& newName);
    void SetLocalDir(const std::string& localDir);
    void UpdateLocalDirs();
    void SetRootNPath(const std::string& nPath);
    void RebaseNodePaths();
    void RemoveOrphans();
    void OnTreeChanged();

    // Records of this tree that the destination lacks (by relative all path); with ids, the
    // corresponding record of the other tree carrying the listed id.
    void Merge(const Ptr& ptrDestDirInfo, const std::vector<std::string>& vecIds, std::vector<CPFileInfo>& vecOut);
    void Merge(const Ptr& ptrDestDirInfo, std::vector<CPFileInfo>& vecOut);
    // Pairs (record of this tree, corresponding record of the destination) by relative all path.
    void MergeReplace(const Ptr& ptrDestDirInfo, RecordPairs& vecOut, bool bSkipStoreRoot);

private:
    void ScanDir(const boost::filesystem::path& dir, const std::string& parentId, const std::string& prefix,
                 std::vector<std::pair<uint64_t, uint64_t>>& chain);
    void RebaseChildPaths(const CPFileInfo& parent, const std::string& prefix,
                          const std::multimap<std::string, std::string>& children, size_t depth);
    // Ids from the record's parent up, topmost last; stops at the store root, an empty id or one not in the tree.
    std::vector<const CPFileInfo*> AncestorsOf(const CPFileInfo& info, const std::string& stopId) const;

    DirRootInfo m_rootInfo;
    boost::filesystem::path m_localRootPath;
    NodeMap m_mapNodes;
    OrderMap m_mapOrder;
    int32_t m_nNextOrder;
    std::string m_strPresetRootId;
};

}  // namespace pbase
