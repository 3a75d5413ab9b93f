#pragma once
// Entry point of the local block store: sets up the object database and the
// block store, owns both, and offers object ("tuple") level operations on them.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"

namespace SFileSystem {

class CDataCenter {
public:
    CDataCenter() = default;
    ~CDataCenter();
    CDataCenter(const CDataCenter&) = delete;
    CDataCenter& operator=(const CDataCenter&) = delete;

    void Init(const std::string& strDbPath, const std::vector<std::string>& vecStorePaths);

    // Throws pbase::Err at the first fault.
    void CheckTuple(const std::string& strObject, int64_t& llTotal);
    void CheckTuple(const std::string& strObject);
    // The object name, "" for an empty file; a missing path or a folder throws pbase::Err.
    std::string PutTuple(const std::string& strPath, int64_t& llTotal);
    std::string PutTuple(const std::string& strPath);
    int64_t ReadTupleToFile(const std::string& strObject, const std::string& strPath, int64_t& llTotal);
    int64_t ReadTupleToFile(const std::string& strObject, const std::string& strPath);
    int64_t ReadTupleToSocket(const std::string& strObject, int nSocket, int32_t nIndexBegin);
    // Copies the object's first block; 0 when there is none or it does not fit the buffer.
    int ReadTupleToBuffer(const std::string& strObject, char* pBuff, int nBuffSize);
    // Throws pbase::Err "Err_MERGE_STORE_TOO_SMALL" when no folder has the room.
    std::string SelectMergeStore(const std::vector<std::string>& vecStorePaths, int64_t llNeeded);

    void PutMeta(const std::string& strMeta, const char* pBuff, int nSize);
    void InsertObjects(const std::map<std::string, ObjectInfo>& mapObjects);
    int64_t GetObjectSizeFrom(const std::string& strObject, int32_t nIndexBegin);
    void TouchMetas(const std::list<std::string>& listMetas);
    void ListLackMetas(const std::list<std::string>& listMetas, std::list<std::string>& listLack);
    void FlushIndex();
    bool CheckBackupBuckets(const std::vector<std::string>& vecStorePaths, int64_t& llCount);

private:
    std::string m_strDbPath;
};

using SCDataCenter = CSingleton<CDataCenter>;

}  // namespace SFileSystem

// The service reaches the data center by these names.
using SFileSystem::CDataCenter;
using SFileSystem::SCDataCenter;
