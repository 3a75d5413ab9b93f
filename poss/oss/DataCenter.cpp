/*
 * Stores files as objects, each a list of blocks named by the MD5 of their content, and checks or
 * reads them back. Two singletons do the work: the object database knows which blocks make up an
 * object, and the block store holds their data. Writing goes from the file reader into the block
 * store and then the database; reading starts from the database's entry for the object. Init has
 * to run first, as it opens both.
 */
#include "poss/oss/DataCenter.h"
#include "base/Common/GLogEx.h"

#include <cstring>
#include <memory>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Err.h"
#include "base/Common/ReadFileObject.h"
#include "base/Vendor/md5.h"

namespace SFileSystem {

CDataCenter::~CDataCenter() {
    // Both singletons are opened by Init and released here, so they mustn't be used through this
    // object's methods once it is gone.
    SCObjectDb::release();
    SCMetaStorager::release();
}

void CDataCenter::Init(const std::string& strDbPath, const std::vector<std::string>& vecStorePaths) {
    boost::system::error_code ec;
    SoftCheck(boost::filesystem::exists(strDbPath, ec), "boost::filesystem::exists(strDbPath)");
    for (const auto& p : vecStorePaths) SoftCheck(boost::filesystem::exists(p, ec), "boost::filesystem::exists(p)");
    SCObjectDb::instance()->Open(strDbPath);
    SCMetaStorager::instance()->Init(vecStorePaths, strDbPath, false);
    // What a damaged object.db still held is taken over once the blocks can be looked up.
    SCObjectDb::instance()->RestoreSalvaged();
    // Set last, so it stays empty when a step above throws; CheckBackupBuckets builds its path
    // from it.
    m_strDbPath = strDbPath;
}

void CDataCenter::CheckTuple(const std::string& strObject) {
    int64_t llTotal = 0;
    CheckTuple(strObject, llTotal);
}

// Checks in three steps: the object is known, its name equals the id made again from its block
// list, and each block's data hashes to the block's name. llTotal is added to, not cleared, so the
// caller sets the start value; after a throw it has grown by the sizes of the blocks that passed
// before the fault.
void CDataCenter::CheckTuple(const std::string& strObject, int64_t& llTotal) {
    BlockMap mapBlk;
    if (!SCObjectDb::instance()->QueryObjectBlocks(strObject, mapBlk, 0, -1)) {
        throw pbase::Err(pbase::Err_TUPLE_CHECK, "Object " + strObject + " not exist in tuple.db!", nlohmann::json());
    }
    std::string strMake = pbase::MakeClusterId(mapBlk);
    if (strMake != strObject) {
        throw pbase::Err(pbase::Err_TUPLE_CHECK,
                         "Current tuple " + strObject + " and make tuple  " + strMake + " not equal! meat number is " +
                             std::to_string(mapBlk.size()),
                         nlohmann::json());
    }
    std::list<std::string> listBlks;
    for (const auto& ele : mapBlk) {
        SoftCheck(!ele.second.first.empty(), "!ele.second.first.empty()");
        listBlks.push_back(ele.second.first);
    }
    CMetaStorager* pStore = SCMetaStorager::instance();
    pStore->TouchMetas(listBlks);
    std::unique_ptr<char[]> pBuff(new char[META_DEFAULT_SIZE]);
    for (const auto& ele : mapBlk) {
        const std::string& strBlk = ele.second.first;
        // Goes in as the buffer's capacity and comes back as the block's length, so it must be set
        // anew for each block; a short block would otherwise shrink the capacity given for the
        // next.
        int nSize = static_cast<int>(META_DEFAULT_SIZE);
        if (!pStore->Get(strBlk, pBuff.get(), nSize, 0)) {
            throw pbase::Err(pbase::Err_Meta_NoExist, strBlk + " meta not exist", nlohmann::json());
        }
        std::string strMd5 = pbase::GetBufferMd5(pBuff.get(), static_cast<uint32_t>(nSize));
        if (strMd5 != strBlk) {
            throw pbase::Err(
                pbase::Err_Meta_Invalid,
                strBlk + " invalid, get meta data md5 not equal " + strMd5 + "(size " + std::to_string(nSize) + ")",
                nlohmann::json());
        }
        llTotal += nSize;
    }
}

std::string CDataCenter::PutTuple(const std::string& strPath) {
    int64_t llTotal = 0;
    return PutTuple(strPath, llTotal);
}

std::string CDataCenter::PutTuple(const std::string& strPath, int64_t& llTotal) {
    CReadFileObject reader;
    if (!reader.Init(strPath, [](const std::string&, int32_t, int32_t) { return true; })) return "";
    CMetaStorager* pStore = SCMetaStorager::instance();
    for (;;) {
        const char* pData = nullptr;
        std::string strMd5;
        int32_t nSize = reader.ReadNext(&pData, strMd5);
        if (nSize <= 0) break;
        // Blocks go in before the object is inserted below, so a throw halfway leaves no new
        // object entry naming blocks that were never stored.
        pStore->PutMeta(strMd5, pData, nSize);
        llTotal += nSize;
    }
    std::string strObject = reader.GetFileObjectId();
    std::map<std::string, ObjectInfo> mapObjects;
    mapObjects[strObject] = ObjectInfo(strObject, strObject, reader.GetFileSize(), reader.GetBlockMap());
    SCObjectDb::instance()->InsertObjects(mapObjects);
    return strObject;
}

int64_t CDataCenter::ReadTupleToFile(const std::string& strObject, const std::string& strPath) {
    int64_t llTotal = 0;
    return ReadTupleToFile(strObject, strPath, llTotal);
}

int64_t CDataCenter::ReadTupleToFile(const std::string& strObject, const std::string& strPath, int64_t& llTotal) {
    return SCObjectDb::instance()->GetReadObjectObj(strObject, 0)->ReadToFile(strPath, llTotal);
}

int64_t CDataCenter::ReadTupleToSocket(const std::string& strObject, int nSocket, int32_t nIndexBegin) {
    PBASE_LOG_INFO << "Read tuple(" << strObject << ") data to remote connect";
    return SCObjectDb::instance()->GetReadObjectObj(strObject, nIndexBegin)->ReadToSocket(nSocket);
}

// Returns 0 alike for an object without a first block, a null buffer and a block larger than
// nBuffSize; in the last two cases an error is logged and pBuff isn't written.
int CDataCenter::ReadTupleToBuffer(const std::string& strObject, char* pBuff, int nBuffSize) {
    PBASE_LOG_INFO << "Read tuple(" << strObject << ") data to buffer";
    auto reader = SCObjectDb::instance()->GetReadObjectObj(strObject, 0);
    char* pBlock = nullptr;
    int32_t nSize = reader->ReadNextBlock(&pBlock);
    if (nSize <= 0) return 0;
    if (!pBuff || nSize > nBuffSize) {
        LOG(ERROR) << "Read tuple(" << strObject << ") buffer of " << nBuffSize << " bytes is too small for " << nSize;
        return 0;
    }
    memcpy(pBuff, pBlock, static_cast<size_t>(nSize));
    return nSize;
}

// Takes the first folder in list order with room, not the one with the most. A need of 5 GiB asks
// for more than 6 GiB free, because 1 GiB stays in reserve; exactly 6 GiB is refused.
std::string CDataCenter::SelectMergeStore(const std::vector<std::string>& vecStorePaths, int64_t llNeeded) {
    const uint64_t llReserve = 1024ULL * 1024 * 1024;
    for (const auto& strFolder : vecStorePaths) {
        DiskSpaceInfo info;
        if (!GetDiskSpaceInfo(strFolder, info)) continue;
        uint64_t llFree = info.llTotal - info.llUsed;
        // The sign test comes first because the cast would turn -1 into 2^64 - 1, and adding the
        // reserve would wrap round to just under 1 GiB. A negative need therefore matches no
        // folder and ends in the throw.
        if (llNeeded >= 0 && llFree > static_cast<uint64_t>(llNeeded) + llReserve) return strFolder;
    }
    throw pbase::Err(pbase::Err_MERGE_STORE_TOO_SMALL, "", nlohmann::json());
}

void CDataCenter::PutMeta(const std::string& strMeta, const char* pBuff, int nSize) {
    SCMetaStorager::instance()->PutMeta(strMeta, pBuff, nSize);
}

void CDataCenter::InsertObjects(const std::map<std::string, ObjectInfo>& mapObjects) {
    SCObjectDb::instance()->InsertObjects(mapObjects);
}

int64_t CDataCenter::GetObjectSizeFrom(const std::string& strObject, int32_t nIndexBegin) {
    return SCObjectDb::instance()->GetObjectSizeFrom(strObject, nIndexBegin);
}

void CDataCenter::TouchMetas(const std::list<std::string>& listMetas) {
    SCMetaStorager::instance()->TouchMetas(listMetas);
}

void CDataCenter::ListLackMetas(const std::list<std::string>& listMetas, std::list<std::string>& listLack) {
    SCMetaStorager::instance()->FindLackMetas(listMetas, listLack);
}

void CDataCenter::FlushIndex() { SCMetaStorager::instance()->FlushIndex(); }

bool CDataCenter::CheckBackupBuckets(const std::vector<std::string>& vecStorePaths, int64_t& llCount) {
    std::string strDb = m_strDbPath;
    // Both /data/db and /data/db/ give /data/db/MetaIndex.db. With no path set, the name stays
    // relative instead of turning into /MetaIndex.db at the root.
    if (!strDb.empty() && strDb.back() != '/' && strDb.back() != '\\') strDb += "/";
    return SCMetaStorager::instance()->CheckBackupBuckets(strDb + "MetaIndex.db", vecStorePaths, llCount);
}

}  // namespace SFileSystem
