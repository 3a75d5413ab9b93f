#pragma once
// The metadata record of one node (file or directory) of a store, its JSON form and block arithmetic.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// One block of a file: its index, its size in bytes and its name (the MD5 text of its bytes).
struct BlockInfo {
    int32_t nBlkIndex = 0;
    int32_t nBlkSize = 0;
    std::string strBlk;

    BlockInfo() = default;
    BlockInfo(int32_t nIndex, int32_t nSize, const std::string& strBlkId)
        : nBlkIndex(nIndex), nBlkSize(nSize), strBlk(strBlkId) {}
};

namespace pbase {

const int32_t TYPE_DIR = 0;
const int32_t TYPE_FILE = 1;
// Every block of a file has this size except the last, which holds the rest.
const uint32_t META_DEFAULT_SIZE = 10 * 1024 * 1024;
// The root directory of every store; it has no row in a store database.
const char* const ROOT_NODE_ID = "00000000000000010000000000000001";

// The sync status of a record (syncStatus, the N_SyncStatus column); the numbers are the stored values.
// Content on the server and complete here.
inline constexpr int32_t kSyncSynced = 1;
// Made or changed here; queued for upload.
inline constexpr int32_t kSyncWaitUpload = 2;
// Being uploaded.
inline constexpr int32_t kSyncUploading = 3;
// Content only on the server: the state of every new record.
inline constexpr int32_t kSyncMetaOnly = 4;
// Being downloaded.
inline constexpr int32_t kSyncDownloading = 5;
// The upload failed; still held here for the next try.
inline constexpr int32_t kSyncUploadFailed = 6;
// The download failed; the content is still only on the server.
inline constexpr int32_t kSyncDownloadFailed = 7;

// CPFileInfo::IsUploadPending as a condition on a FileStore row.
const char* const kSqlUploadPending = "N_SyncStatus in (2, 3, 6)";

// A block list as the readers produce it: block index -> { block id, block size }.
typedef std::map<int32_t, std::pair<std::string, int32_t>> BlockIdMap;

class CPFileInfo {
public:
    explicit CPFileInfo(bool bNewId = false);
    explicit CPFileInfo(const std::string& localPath);
    explicit CPFileInfo(const char* localPath) : CPFileInfo(std::string(localPath)) {}
    CPFileInfo(const std::string& localPath, const std::string& parentId, const std::string& storeId,
               const std::string& userId);
    CPFileInfo(const std::string& localPath, const std::string& id, const std::string& parentId,
               const std::string& storeId, const std::string& userId);
    CPFileInfo(const CPFileInfo&) = default;
    CPFileInfo& operator=(const CPFileInfo&) = default;
    CPFileInfo(CPFileInfo&&) = default;
    CPFileInfo& operator=(CPFileInfo&&) = default;
    ~CPFileInfo() = default;

    // Fills name, folder, times, type and size from a local file or folder; never throws.
    void LoadLocalFile(const std::string& localPath);
    // The root; or a node with an id, a name, a store and a parent other than itself, which is a
    // folder, an empty file, or a file with content (a file object, an offset in its block >= 0).
    bool IsValid() const;
    // Throws boost::bad_lexical_cast when the store id is not a signed 32-bit decimal.
    nlohmann::json ToJson() const;
    // Throws nlohmann::json::type_error for a missing or mistyped required key.
    void FromJson(const nlohmann::json& j);

    bool IsDir() const { return type == TYPE_DIR; }
    bool IsRoot() const { return strID == ROOT_NODE_ID; }
    // The local folder and the name joined with "/".
    std::string GetLocalPath() const;
    // GetLocalPath with every separator a single backslash (for messages).
    std::string GetLocalPathNormalized() const;
    void SetNPath(const std::string& strPath) { strNPath = strPath; }
    bool operator==(const CPFileInfo& other) const;
    bool operator!=(const CPFileInfo& other) const { return !(*this == other); }

    std::string GetClusterFromBlocks() const;
    int32_t SetBlkIndexFromOffset(int32_t nOffset);
    int32_t GetBlkIndex() const { return nBlkIndex; }

    static uint32_t GetBlkTotal(uint32_t nDefaultBlkSize, int64_t llSize);
    static uint32_t GetBlkSize(uint32_t nDefaultBlkSize, int64_t llSize, uint32_t nIndex);
    static int64_t BlkIndexOfOffset(int64_t llOffset);
    // The length a file's blocks are cut at, as its block list shows it: the largest listed
    // length, or the default for a list of one block.
    static int64_t ListedBlockSize(const std::map<int32_t, BlockInfo>& mapBlocks);
    // The index of the first block of a file's block list that ends before the file bytes it
    // must hold, or -1 when every listed block holds them.
    static int32_t FirstShortBlock(const std::map<int32_t, BlockInfo>& mapBlocks, int64_t llSize,
                                   int64_t llObjectOffset);
    // Whether the list has every block of the file and each holds the file's bytes.
    static bool BlocksHoldFile(const std::map<int32_t, BlockInfo>& mapBlocks, int64_t llSize, int64_t llObjectOffset);
    // Synced or download-side states: the content is on the server.
    static bool IsServerSideStatus(int32_t nSyncStatus);
    bool IsServerSideStatus() const { return IsServerSideStatus(syncStatus); }
    // Waiting for its upload, in it, or refused it: made or changed here, and the server
    // may not have it as it is. kSqlUploadPending is the same test in a store's SQL.
    static bool IsUploadPending(int32_t nSyncStatus);
    bool IsUploadPending() const { return IsUploadPending(syncStatus); }

    std::string strStoreId;
    std::string strID;
    std::string strParentID;
    std::string strPathId;
    std::string strNPath;
    std::string strName;
    int32_t type;
    int64_t llSize;
    int32_t nSequenceId;
    std::string strCUserId;
    std::string strAUserId;
    std::string strMUserId;
    std::string strChUserId;
    int32_t nCTime;
    int32_t nATime;
    int32_t nMTime;
    int32_t nChTime;
    bool isEmpty;
    std::string strFileObject;
    int32_t nFileObjectOffset;
    bool isMergeCluster;
    std::string strThumbObject;
    int32_t nThumbObjectOffset;
    int32_t syncStatus;
    int32_t shareStatus;
    int32_t version;
    int32_t attr;
    std::string strLocalDir;
    std::map<int32_t, BlockInfo> mapBlk;
    int32_t nBlkIndex;

private:
    void SetNewId();
};

// The file object id of a block list: MD5 text of the block ids joined in index order; empty for none.
std::string MakeClusterId(const BlockIdMap& mapBlocks);
std::string MakeClusterId(const std::map<int32_t, BlockInfo>& mapBlocks);

// Calls the callback once per store id (in order of first occurrence) with that store's records.
bool GroupFileInfosPerStore(const std::vector<CPFileInfo>& vecInfos,
                            const std::function<bool(std::vector<CPFileInfo>&, const std::string&)>& fnCallback);
// Hands the records over in consecutive batches of at most n.
void SplitIntoBatches(const std::vector<CPFileInfo>& vecInfos, size_t n,
                      const std::function<void(std::vector<CPFileInfo>&)>& fnCallback);

bool HasSlash(const std::string& str);
bool IsOfficeFile(const std::string& strName);
bool IsTempFile(const std::string& strName);

}  // namespace pbase
