// The client's handle on one store (CRemoteStore): the store's file API, its record, its
// metadata mirror, its changes by timestamp; and the static store calls (kinds, lists, create,
// update, delete).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/DB/PFileInfo.h"
#include "psdk/sdk/HttpPkg.h"

namespace psdk {

class CRemoteFile;

// One store as the server reports it.
struct StoreInfo {
    std::string id;
    std::string name;
    std::string type;
    // Quota; a reported 0 (no quota) becomes used + 2^40.
    int64_t size = 0;
    int64_t used = 0;
    int32_t fileNum = 0;
    int32_t dirNum = 0;
    std::string manager;
    int32_t createdTime = 0;
    int32_t modifiedTime = 0;
    // GetUTC when the record was read.
    int64_t readTime = 0;

    // Throws the JSON library's error for a missing or mistyped key.
    void FromJson(const nlohmann::json& j);
};

// One page of a store's metadata mirror; its content lies in the object-service block `block`.
struct MirrorPage {
    int32_t sn = 0;
    std::string hash;
    std::string block;
    int64_t totalFileSize = 0;
    int32_t totalFileCount = 0;
    int32_t lastFileMTime = 0;
    int32_t createTime = 0;

    bool IsValid() const { return sn != 0 && !block.empty(); }
    void FromJson(const nlohmann::json& j);
};

// The server's metadata mirror of a store.
struct MirrorInfo {
    std::string storeId;
    int32_t pageCount = 0;
    int32_t fileCount = 0;
    std::string mirrorHash;
    int32_t mirrorCTime = 0;
    int32_t mirrorMTime = 0;
    std::map<int32_t, MirrorPage> pages;
};

// The user's view of a store.
struct UserView {
    int32_t totalFileCount = 0;
    int64_t totalFileSize = 0;
    int32_t lastFileMTime = 0;
};

class CRemoteStore {
public:
    explicit CRemoteStore(const std::string& strStoreId);
    ~CRemoteStore();
    CRemoteStore(const CRemoteStore&) = delete;
    CRemoteStore& operator=(const CRemoteStore&) = delete;

    const std::string& GetStoreId() const { return m_strStoreId; }
    // The store's file API, created on first use; never null.
    CRemoteFile* GetRemoteFile();

    Result GetStore(StoreInfo& storeInfo);
    Result PutStoreMirror();
    Result GetStoreMirror(MirrorInfo& mirrorInfo);
    // Appends the nodes changed after the timestamp and raises the timestamp to the newest time seen.
    Result GetFilesByTimestamp(const std::string& strDirId, uint32_t& nTimestamp,
                               std::vector<pbase::CPFileInfo>& vecFiles, bool bIgnoreOwn);
    Result GetFileCountByTimestamp(const std::string& strDirId, uint32_t nTimestamp, int32_t& nCount, bool bIgnoreOwn);
    Result GetDeletedFilesByTimestamp(const std::string& strDirId, uint32_t& nDeleteTime,
                                      std::vector<std::string>& vecIds, bool bIgnoreOwn);
    Result GetAllSubFiles(const std::string& strDirId, uint32_t nRecordBegin, uint32_t nRecordCount,
                          uint32_t nStoreTime, std::vector<pbase::CPFileInfo>& vecFiles);
    Result GetUserView(UserView& userView);

    static Result GetStores(const std::string& strType, std::vector<StoreInfo>& vecStores);
    static Result GetStoreView(std::vector<std::string>& vecTypes);
    static Result CreateStore(const std::string& strName, const std::string& strType, std::string& strStoreId);
    static Result UpdateStore(const std::string& strStoreId, const std::string& strName, const std::string& strType,
                              int32_t nManager);
    // The password comes percent-encoded and is sent decoded; it is never logged.
    static Result DeleteStore(const std::string& strStoreId, const std::string& strPassword);

private:
    std::mutex m_mutexFile;
    CRemoteFile* m_pFile;
    std::string m_strStoreId;
};

}  // namespace psdk
