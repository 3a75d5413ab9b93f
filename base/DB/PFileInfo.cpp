/*
 * Builds node records from local files or from server JSON, writes them back as JSON, and works
 * out how a file's bytes map onto blocks. The path constructors delegate to the first constructor
 * for defaults and then call LoadLocalFile, while FromJson overwrites an existing record. The
 * block checks derive their block length from the list itself through ListedBlockSize, so the
 * list, size and offset passed in must belong to the same file. The cluster ids all come from
 * MakeClusterId over a BlockIdMap, whose index order decides the digest. The free functions at the
 * end group, batch and classify records without keeping any state.
 */
#include "base/DB/PFileInfo.h"

#include <algorithm>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/JsonNumber.h"
#include "base/Vendor/md5.h"

namespace pbase {

namespace {

using json = nlohmann::json;

// Required keys are read without a presence test: a missing key reads as null.
const json& Field(const json& j, const char* key) {
    // Static, so the returned reference outlives the call. Reading a string from this null throws
    // type_error, which is how a missing required key shows up.
    static const json s_null;
    if (!j.is_object()) {
        return s_null;
    }
    auto it = j.find(key);
    return it == j.end() ? s_null : *it;
}

// A node's numbers must be numbers (a boolean is refused).
template <typename T>
T GetNumber(const json& j, const char* key) {
    return JsonNumber<T>(Field(j, key), key);
}

std::string GetString(const json& j, const char* key) { return Field(j, key).get<std::string>(); }

}  // namespace

CPFileInfo::CPFileInfo(bool bNewId)
    : type(TYPE_FILE),
      llSize(0),
      nSequenceId(0),
      nCTime(0),
      nATime(0),
      nMTime(0),
      nChTime(0),
      isEmpty(false),
      nFileObjectOffset(0),
      isMergeCluster(false),
      nThumbObjectOffset(0),
      syncStatus(kSyncMetaOnly),
      shareStatus(0),
      version(0),
      attr(0),
      nBlkIndex(0) {
    // With false the id stays empty and the times stay 0. The path constructors depend on that:
    // they set the id themselves and take the times from LoadLocalFile.
    if (bNewId) {
        SetNewId();
        int32_t now = SCTimeEx::instance()->GetUTC();
        nCTime = nATime = nMTime = nChTime = now;
    }
}

CPFileInfo::CPFileInfo(const std::string& localPath) : CPFileInfo(false) {
    SetNewId();
    LoadLocalFile(localPath);
}

CPFileInfo::CPFileInfo(const std::string& localPath, const std::string& parentId, const std::string& storeId,
                       const std::string& userId)
    : CPFileInfo(false) {
    SetNewId();
    strParentID = parentId;
    strStoreId = storeId;
    strCUserId = userId;
    strAUserId = userId;
    strMUserId = userId;
    LoadLocalFile(localPath);
}

CPFileInfo::CPFileInfo(const std::string& localPath, const std::string& id, const std::string& parentId,
                       const std::string& storeId, const std::string& userId)
    : CPFileInfo(false) {
    strID = id;
    strPathId = id;
    strParentID = parentId;
    strStoreId = storeId;
    strCUserId = userId;
    LoadLocalFile(localPath);
}

// The path id starts as a copy of the id; FromJson replaces it only when the JSON carries
// "pathId".
void CPFileInfo::SetNewId() {
    strID = CreateGuid32();
    strPathId = strID;
}

void CPFileInfo::LoadLocalFile(const std::string& localPath) {
    // Name and folder come from the path text alone, so they are set even if a later file system
    // call throws. For a missing file is_directory gives false and file_size throws before type is
    // assigned, so size and type keep their earlier values.
    try {
        boost::filesystem::path path(localPath);
        strName = path.filename().string();
        strLocalDir = path.parent_path().generic_string();
        nCTime = nATime = SCTimeEx::instance()->GetUTC();
        // The node's own last-write time.
        nMTime = nChTime = static_cast<int32_t>(GetFileWriteTime(localPath));
        if (boost::filesystem::is_directory(path)) {
            llSize = 0;
            type = TYPE_DIR;
        } else {
            llSize = static_cast<int64_t>(boost::filesystem::file_size(path));
            type = TYPE_FILE;
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}

bool CPFileInfo::IsValid() const {
    if (IsRoot()) {
        return true;
    }
    if (strID.empty() || strName.empty() || strParentID.empty() || strStoreId.empty() || strParentID == strID) {
        return false;
    }
    if (IsDir() || llSize == 0) {
        return true;
    }
    // An offset of -1, which FromJson stores for one out of range, fails here. So does a negative
    // size, because only zero was let through above for a file.
    return llSize > 0 && !strFileObject.empty() && nFileObjectOffset >= 0;
}

nlohmann::json CPFileInfo::ToJson() const {
    json j;
    j["id"] = strID;
    j["parentId"] = strParentID;
    j["storeId"] = boost::lexical_cast<int32_t>(strStoreId);
    j["name"] = strName;
    j["type"] = type;
    j["size"] = llSize;
    // The record's own user ids are not sent; these four keys carry 0.
    j["createdBy"] = 0;
    j["accessedBy"] = 0;
    j["editedBy"] = 0;
    j["modifiedBy"] = 0;
    // The server's times are unsigned: the record keeps their 32 bits.
    j["createdTime"] = static_cast<uint32_t>(nCTime);
    j["accessedTime"] = static_cast<uint32_t>(nATime);
    j["editedTime"] = static_cast<uint32_t>(nMTime);
    j["modifiedTime"] = static_cast<uint32_t>(nChTime);
    j["cluster"] = strFileObject;
    if (isMergeCluster) {
        j["isMergeCluster"] = true;
    }
    j["offset"] = nFileObjectOffset;
    if (!mapBlk.empty()) {
        json blocks = json::array();
        for (const auto& kv : mapBlk) {
            blocks.push_back(
                {{"index", kv.second.nBlkIndex}, {"block", kv.second.strBlk}, {"size", kv.second.nBlkSize}});
        }
        j["blocks"] = blocks;
    }
    return j;
}

// Fields are assigned as they are read, so an exception leaves a half-filled record. Optional keys
// that are absent keep whatever value the record had, which matters when one is reused. Output of
// ToJson cannot be read back here, as it has no "path" or "state".
void CPFileInfo::FromJson(const json& j) {
    strID = GetString(j, "id");
    strParentID = GetString(j, "parentId");
    // The store id is accepted as a number or as text and is held as text either way.
    const json& store = Field(j, "storeId");
    if (store.is_number()) {
        strStoreId = std::to_string(JsonNumber<int32_t>(store, "storeId"));
    } else {
        strStoreId = store.get<std::string>();
    }
    type = GetNumber<int32_t>(j, "type");
    strName = GetString(j, "name");
    llSize = GetNumber<int64_t>(j, "size");
    strCUserId = std::to_string(GetNumber<int32_t>(j, "createdBy"));
    strAUserId = std::to_string(GetNumber<int32_t>(j, "accessedBy"));
    strMUserId = std::to_string(GetNumber<int32_t>(j, "editedBy"));
    strChUserId = std::to_string(GetNumber<int32_t>(j, "modifiedBy"));
    nCTime = static_cast<int32_t>(GetNumber<uint32_t>(j, "createdTime"));
    nATime = static_cast<int32_t>(GetNumber<uint32_t>(j, "accessedTime"));
    nMTime = static_cast<int32_t>(GetNumber<uint32_t>(j, "editedTime"));
    nChTime = static_cast<int32_t>(GetNumber<uint32_t>(j, "modifiedTime"));
    // A folder's emptiness comes from the optional key, a file's from its size; any type other
    // than TYPE_DIR counts as a file here.
    if (type == TYPE_DIR) {
        if (j.contains("isEmpty")) {
            isEmpty = j["isEmpty"].get<bool>();
        }
    } else {
        isEmpty = llSize == 0;
    }
    if (j.contains("sn")) {
        nSequenceId = static_cast<int32_t>(GetNumber<uint32_t>(j, "sn"));
    }
    if (j.contains("pathId")) {
        strPathId = std::to_string(GetNumber<uint32_t>(j, "pathId"));
    }
    strNPath = GetString(j, "path");
    strFileObject = GetString(j, "cluster");
    if (j.contains("isMergeCluster")) {
        isMergeCluster = j["isMergeCluster"].get<bool>();
    }
    // An offset past what a block can be, or below 0, makes no complete record: cut to 32 bits it
    // named other bytes of a shared block, another file's.
    const int64_t llOffset = GetNumber<int64_t>(j, "offset");
    // Cut to 32 bits, 4294967306 would become 10. Stored as -1 instead, it makes IsValid refuse a
    // file with content.
    nFileObjectOffset = llOffset < 0 || llOffset > INT32_MAX ? -1 : static_cast<int32_t>(llOffset);
    shareStatus = static_cast<int32_t>(GetNumber<uint32_t>(j, "state"));
    if (j.contains("version")) {
        version = static_cast<int32_t>(GetNumber<uint32_t>(j, "version"));
    }
}

std::string CPFileInfo::GetLocalPath() const {
    // A folder that already ends in a separator (as the directory tree writes it) gets no second one.
    if (!strLocalDir.empty() && (strLocalDir.back() == '/' || strLocalDir.back() == '\\')) {
        return strLocalDir + strName;
    }
    return strLocalDir + "/" + strName;
}

std::string CPFileInfo::GetLocalPathNormalized() const { return ToWindowsPath(GetLocalPath()); }

// Records that differ only in sync status, block list, object offset, access time or local folder
// compare equal, so this does not detect a change in those.
bool CPFileInfo::operator==(const CPFileInfo& other) const {
    return strID == other.strID && strParentID == other.strParentID && strNPath == other.strNPath &&
           strStoreId == other.strStoreId && type == other.type && strName == other.strName && llSize == other.llSize &&
           nCTime == other.nCTime && nMTime == other.nMTime && strMUserId == other.strMUserId &&
           strCUserId == other.strCUserId && strFileObject == other.strFileObject;
}

// Orders the blocks by their own nBlkIndex, not by the key in mapBlk, unlike the MakeClusterId
// overload for BlockInfo maps. If two blocks carry the same index, the later one replaces the
// earlier.
std::string CPFileInfo::GetClusterFromBlocks() const {
    BlockIdMap blocks;
    for (const auto& kv : mapBlk) {
        blocks[kv.second.nBlkIndex] = std::make_pair(kv.second.strBlk, kv.second.nBlkSize);
    }
    return MakeClusterId(blocks);
}

int32_t CPFileInfo::SetBlkIndexFromOffset(int32_t nOffset) {
    // Offset 25000000 lies in block 2, since a block is 10485760 bytes. The cast keeps the
    // division signed: without it the offset would be converted to unsigned, and -1 would give 409
    // and not 0.
    nBlkIndex = nOffset / static_cast<int32_t>(META_DEFAULT_SIZE);
    return nBlkIndex;
}

uint32_t CPFileInfo::GetBlkTotal(uint32_t nDefaultBlkSize, int64_t llSize) {
    CHECK(nDefaultBlkSize <= META_DEFAULT_SIZE);
    CHECK(nDefaultBlkSize > 0);
    if (llSize <= 0) {
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(llSize);
    // Rounds up without adding to the size first: 25000000 bytes in blocks of 10485760 make 2
    // whole blocks and a remainder, so 3.
    return static_cast<uint32_t>(size / nDefaultBlkSize + (size % nDefaultBlkSize ? 1 : 0));
}

uint32_t CPFileInfo::GetBlkSize(uint32_t nDefaultBlkSize, int64_t llSize, uint32_t nIndex) {
    CHECK(nDefaultBlkSize <= META_DEFAULT_SIZE);
    // For an empty file the total is 0 and subtracting 1 wraps to the largest uint32_t, so the
    // check passes and the next test returns 0.
    CHECK(nIndex <= GetBlkTotal(nDefaultBlkSize, llSize) - 1);
    if (llSize == 0) {
        return 0;
    }
    if (GetBlkTotal(nDefaultBlkSize, llSize) != nIndex + 1) {
        return nDefaultBlkSize;
    }
    // For 25000000 bytes in blocks of 10485760, the last block (index 2) holds 4028480. A size of
    // 20971520 leaves no remainder, and its last block is a full one.
    uint32_t rest = static_cast<uint32_t>(static_cast<uint64_t>(llSize) % nDefaultBlkSize);
    return rest == 0 ? nDefaultBlkSize : rest;
}

int64_t CPFileInfo::ListedBlockSize(const std::map<int32_t, BlockInfo>& mapBlocks) {
    // A lone block may be the file's short last one, so its length does not show where the file is
    // cut. With lengths of 4, 4 and 1 MiB the result is 4 MiB.
    if (mapBlocks.size() < 2) return META_DEFAULT_SIZE;
    int64_t llLargest = 0;
    for (const auto& entry : mapBlocks) llLargest = std::max<int64_t>(llLargest, entry.second.nBlkSize);
    return llLargest;
}

int32_t CPFileInfo::FirstShortBlock(const std::map<int32_t, BlockInfo>& mapBlocks, int64_t llSize,
                                    int64_t llObjectOffset) {
    // Every block but the file's last holds a whole block's bytes, the last the rest (a packed
    // file's block holds the bytes before the file's first too); blocks past the file's end hold
    // nothing of it.
    const int64_t llBlkSize = ListedBlockSize(mapBlocks);
    // The length can be 0 or less only with two or more listed blocks, since shorter lists get the
    // default, so begin() is valid here.
    if (llBlkSize <= 0) return mapBlocks.begin()->first;
    for (const auto& entry : mapBlocks) {
        const int64_t llStart = static_cast<int64_t>(entry.first) * llBlkSize;
        if (entry.first < 0 || llStart >= llSize) continue;
        // With 4 MiB blocks and a 10 MiB file, block 2 starts at 8 MiB and needs 2 MiB. A 1 MiB
        // file packed at offset 3 MiB needs a block 0 of at least 4 MiB.
        int64_t llNeeded = std::min(llBlkSize, llSize - llStart);
        if (entry.first == 0) llNeeded = std::min(llBlkSize, llNeeded + llObjectOffset);
        if (entry.second.nBlkSize < llNeeded) return entry.first;
    }
    return -1;
}

bool CPFileInfo::BlocksHoldFile(const std::map<int32_t, BlockInfo>& mapBlocks, int64_t llSize, int64_t llObjectOffset) {
    if (llSize <= 0) return true;
    if (FirstShortBlock(mapBlocks, llSize, llObjectOffset) >= 0) return false;
    const int64_t llBlkSize = ListedBlockSize(mapBlocks);
    // FirstShortBlock looks only at listed blocks, so gaps are found here. A 25 MiB file listing
    // blocks 0 and 2 at 10 and 5 MiB fails at index 1, and an empty list fails at index 0.
    for (int64_t i = 0; i * llBlkSize < llSize; ++i) {
        if (mapBlocks.count(static_cast<int32_t>(i)) == 0) return false;
    }
    return true;
}

// Takes 64-bit offsets, beyond the range of SetBlkIndexFromOffset, and stores nothing in a record.
int64_t CPFileInfo::BlkIndexOfOffset(int64_t llOffset) { return llOffset / static_cast<int64_t>(META_DEFAULT_SIZE); }

// The seven status values are split between this test (1, 4, 5, 7) and IsUploadPending (2, 3, 6).
// A new status has to be placed in one of them and, if pending, in kSqlUploadPending as well; a
// value in neither gives false from both.
bool CPFileInfo::IsServerSideStatus(int32_t nSyncStatus) {
    return nSyncStatus == kSyncSynced || nSyncStatus == kSyncMetaOnly || nSyncStatus == kSyncDownloading ||
           nSyncStatus == kSyncDownloadFailed;
}

bool CPFileInfo::IsUploadPending(int32_t nSyncStatus) {
    return nSyncStatus == kSyncWaitUpload || nSyncStatus == kSyncUploading || nSyncStatus == kSyncUploadFailed;
}

// Only the block ids are digested, not their indexes or sizes, so the same ids at indexes 0 and 1
// or at 0 and 5 give the same result. An empty list gives empty text, not the digest of no input.
std::string MakeClusterId(const BlockIdMap& mapBlocks) {
    if (mapBlocks.empty()) {
        return std::string();
    }
    std::vector<std::string> vecIds;
    vecIds.reserve(mapBlocks.size());
    for (const auto& kv : mapBlocks) {
        vecIds.push_back(kv.second.first);
    }
    return GetStringsMd5(vecIds);
}

// Here the map key sets the order, and the nBlkIndex inside each block is ignored.
std::string MakeClusterId(const std::map<int32_t, BlockInfo>& mapBlocks) {
    BlockIdMap blocks;
    for (const auto& kv : mapBlocks) {
        blocks[kv.first] = std::make_pair(kv.second.strBlk, kv.second.nBlkSize);
    }
    return MakeClusterId(blocks);
}

// Works on a copy, so a callback may change its group without touching the input. A false return
// stops the run and the remaining stores are not visited; no records at all gives true.
bool GroupFileInfosPerStore(const std::vector<CPFileInfo>& vecInfos,
                            const std::function<bool(std::vector<CPFileInfo>&, const std::string&)>& fnCallback) {
    std::vector<CPFileInfo> rest = vecInfos;
    while (!rest.empty()) {
        // Has to be a copy: the front record is moved into the group while the loop still compares
        // against this id.
        std::string strStoreId = rest.front().strStoreId;
        std::vector<CPFileInfo> group;
        std::vector<CPFileInfo> others;
        for (auto& info : rest) {
            if (info.strStoreId == strStoreId) {
                group.push_back(std::move(info));
            } else {
                others.push_back(std::move(info));
            }
        }
        rest.swap(others);
        if (!fnCallback(group, strStoreId)) {
            return false;
        }
    }
    return true;
}

void SplitIntoBatches(const std::vector<CPFileInfo>& vecInfos, size_t n,
                      const std::function<void(std::vector<CPFileInfo>&)>& fnCallback) {
    std::vector<CPFileInfo> batch;
    for (size_t i = 0; i < vecInfos.size(); ++i) {
        batch.push_back(vecInfos[i]);
        // Five records with n = 2 arrive as 2, 2 and 1. With n = 0 the size never matches, so
        // everything comes in one batch; without records the callback is not called.
        if (batch.size() == n || i + 1 == vecInfos.size()) {
            fnCallback(batch);
            batch.clear();
        }
    }
}

bool HasSlash(const std::string& str) { return str.find('/') != std::string::npos; }

bool IsOfficeFile(const std::string& strName) {
    static const char* const kExtensions[] = {".doc",  ".docx", ".xls", ".xlsb", ".xlsm",
                                              ".xlst", ".xlsx", ".ppt", ".pptx"};
    std::string ext = GetFileExtension(strName);
    for (const char* e : kExtensions) {
        if (ext == e) {
            return true;
        }
    }
    return false;
}

bool IsTempFile(const std::string& strName) {
    std::string name = GetFileName(strName);
    if (IsOfficeFile(name)) {
        // A name with an office extension is temporary only with the "~$" prefix, as in
        // "~$report.docx". The prefix does not count for other names, so "~$note.txt" is judged by
        // its extension alone.
        return name.compare(0, 2, "~$") == 0;
    }
    return EqualsIgnoreCase(GetFileExtension(name), ".tmp");
}

}  // namespace pbase
