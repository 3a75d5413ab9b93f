// Locks, versions and share codes of CRemoteFile.
#include <glog/logging.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <initializer_list>
#include <string>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Base64.h"
#include "base/Common/JsonNumber.h"
#include "psdk/sdk/LogRedact.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

using remote::FromReply;
using remote::IsHttpOK;
using remote::WriteResult;

namespace {

// 2099-01-01 00:00:00 at UTC+8: the expiry of a share code without one.
constexpr uint32_t SHARE_CODE_NO_EXPIRY = 4070880000u;

// A missing key makes at() throw, so a reader ends in its parse-error path instead of storing an
// empty text. The key is passed along a second time as the name of the member being converted.
std::string NumberText(const nlohmann::json& j, const char* szKey) { return pbase::JsonNumberText(j.at(szKey), szKey); }

// Returns a reference into j, so it may be used only while that JSON value lives; the readers here
// copy it into their own strings at once. A missing key or a value that is not a string throws,
// since get_ref does not convert.
const std::string& Text(const nlohmann::json& j, const char* szKey) {
    return j.at(szKey).get_ref<const std::string&>();
}

// The fields are set in the order of the record, so a failure leaves those before it set.
void ReadVersion(const nlohmann::json& j, FileVersionInfo& v, bool bWithUserName) {
    v.version = NumberText(j, "version");
    v.storeId = NumberText(j, "storeId");
    v.fileId = Text(j, "fileId");
    v.name = Text(j, "name");
    v.size = pbase::JsonNumberAt<int64_t>(j, "size");
    v.cluster = Text(j, "cluster");
    v.offset = pbase::JsonNumberAt<int32_t>(j, "offset");
    v.editedBy = NumberText(j, "editedBy");
    v.editedTime = pbase::JsonNumberAt<int32_t>(j, "editedTime");
    // GetFileVersions asks for the user name, GetFileVersion does not. With false the key may be
    // absent from the reply, and v.editedUsername keeps whatever it held before.
    if (bWithUserName) v.editedUsername = Text(j, "editedUsername");
}

// A request about one file of one store.
CHttpPkg FilePkg(int32_t nMethod, const char* szPath, const std::string& strStoreId, const std::string& strFileId) {
    // The lock calls pass the store id their caller gave them; the version and share-code calls
    // pass the object's own m_strStoreId.
    CHttpPkg pkg(nMethod, szPath);
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    return pkg;
}

// Hands the data of a 2xx reply to fnRead; when reading fails, logs the data itself (its masked
// members' values replaced) and answers CODE_InvalidJson.
Result ReadData(const CHttpPkg& pkg, const HttpResult& res, const remote::DataReader& fnRead,
                std::initializer_list<const char*> masked = {}) {
    // Declared ahead of the try so that the handler can still reach it, and not const so that
    // masked members can be overwritten there before logging. fnRead sees it only as const.
    nlohmann::json data = res.GetDataJson();
    try {
        fnRead(data);
    } catch (const std::exception& e) {
        if (data.is_object()) {
            // Only top-level members are masked. contains() is asked first because operator[] on a
            // mutable object would insert a missing key and so log a member the reply never had.
            for (const char* szKey : masked)
                if (data.contains(szKey)) data[szKey] = REDACTED;
        }
        LOG(ERROR) << pkg.GetMethod() << " " << pkg.GetPath() << " result json parse error: " << e.what()
                   << " ; json content: " << remote::JsonForLog(data);
        return Result(CODE_InvalidJson);
    }
    // After a successful read the answer is still built from the reply, not from a fixed CODE_OK.
    return FromReply(res);
}

}  // namespace

// A version records one editor and one edit time, so these fill all four user ids and all four
// times: an editedBy of "7" becomes creator, access, modify and change user alike. The version
// number and editedUsername have no place in the result and are dropped.
pbase::CPFileInfo FileVersionInfo::ToFileInfo() const {
    pbase::CPFileInfo info(true);
    info.strID = fileId;
    info.strStoreId = storeId;
    info.strName = name;
    info.llSize = size;
    info.strCUserId = editedBy;
    info.strAUserId = editedBy;
    info.strMUserId = editedBy;
    info.strChUserId = editedBy;
    info.nCTime = editedTime;
    info.nATime = editedTime;
    info.nMTime = editedTime;
    info.nChTime = editedTime;
    info.strFileObject = cluster;
    info.nFileObjectOffset = offset;
    return info;
}

// The outcome comes from WriteResult alone; the call keeps no local note of the lock, so
// GetFileLock has to ask the service again.
Result CRemoteFile::LockFile(const std::string& strStoreId, const std::string& strFileId) {
    CHttpPkg pkg = FilePkg(CHttpPkg::PUT, "/LockFile", strStoreId, strFileId);
    return WriteResult(pkg, remote::Send(pkg));
}

Result CRemoteFile::UnLockFile(const std::string& strStoreId, const std::string& strFileId) {
    CHttpPkg pkg = FilePkg(CHttpPkg::PUT, "/UnLockFile", strStoreId, strFileId);
    return WriteResult(pkg, remote::Send(pkg));
}

Result CRemoteFile::GetFileLock(const std::string& strStoreId, const std::string& strFileId, FileLockInfo& lockInfo) {
    CHttpPkg pkg = FilePkg(CHttpPkg::GET, "/FileLock", strStoreId, strFileId);
    HttpResult res = remote::Send(pkg);
    // A non-2xx reply is handed back before any reading, which leaves lockInfo as the caller
    // passed it.
    if (!IsHttpOK(res)) return FromReply(res);
    // The fields go straight into lockInfo, so if "lockedBy" is missing, for instance, storeId,
    // fileId and type are already overwritten. Use lockInfo only when the result is good.
    return remote::ReadReply(pkg, res, [&](const nlohmann::json& j) {
        lockInfo.storeId = NumberText(j, "storeId");
        lockInfo.fileId = Text(j, "fileId");
        lockInfo.type = Text(j, "type");
        lockInfo.lockedBy = NumberText(j, "lockedBy");
        lockInfo.lockedUsername = Text(j, "lockedUsername");
        lockInfo.lockedTime = pbase::JsonNumberAt<int32_t>(j, "lockedTime");
    });
}

// Entries are appended and the vector is not cleared first, so a caller that reuses one keeps the
// old entries in front.
Result CRemoteFile::GetFileVersions(const std::string& strFileId, std::vector<FileVersionInfo>& vecVersions) {
    CHttpPkg pkg = FilePkg(CHttpPkg::GET, "/FileVersions", m_strStoreId, strFileId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    return ReadData(pkg, res, [&](const nlohmann::json& data) {
        // Null data passes as an empty list, because iterating a JSON null runs the loop zero
        // times. An object has to be refused here, as the loop would otherwise walk its member
        // values as if each were a version.
        if (!data.is_array() && !data.is_null()) throw std::invalid_argument("data is not an array");
        for (const auto& item : data) {
            // A fresh record for each item: one that fails to parse is not appended, while those
            // read before it stay in vecVersions although the call answers CODE_InvalidJson.
            FileVersionInfo v;
            ReadVersion(item, v, true);
            vecVersions.push_back(v);
        }
    });
}

Result CRemoteFile::GetFileVersion(const std::string& strFileId, FileVersionInfo& versionInfo, int32_t nVersion) {
    CHttpPkg pkg = FilePkg(CHttpPkg::GET, "/FileVersion", m_strStoreId, strFileId);
    pkg.SetHeader("X-PFS-Version", nVersion);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    // The data is a single record here, not an array, and is read without the user name.
    return ReadData(pkg, res, [&](const nlohmann::json& data) { ReadVersion(data, versionInfo, false); });
}

Result CRemoteFile::GetShareCode(const std::string& strFileId, ShareCodeInfo& shareCode) {
    CHttpPkg pkg = FilePkg(CHttpPkg::GET, "/ShareCode", m_strStoreId, strFileId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    auto fnRead = [&](const nlohmann::json& data) {
        // The store and user ids must be JSON strings in this reply, whereas ReadVersion takes
        // storeId through NumberText. A number here throws and ends as CODE_InvalidJson.
        shareCode.storeId = Text(data, "storeId");
        shareCode.fileId = Text(data, "fileId");
        shareCode.userId = Text(data, "userId");
        shareCode.code = Text(data, "code");
        shareCode.password = Text(data, "password");
        shareCode.time = pbase::JsonNumberAt<int32_t>(data, "time");
        // Read as 64 bits because the no-expiry time 4070880000 does not fit a signed 32-bit
        // integer, whose largest value is 2147483647.
        int64_t llExpires = pbase::JsonNumberAt<int64_t>(data, "expires");
        // A code without expiry (2099) lies more than 2^31 seconds ahead: clamp instead of wrapping
        // into a negative, expired-looking value.
        int64_t llIn = llExpires - pbase::SCTimeEx::instance()->GetUTC();
        // With the clock at 1700000000, an expiry of 4070880000 leaves 2370880000 seconds, which
        // is stored as 2147483647. A code that ran out 100 seconds ago gives -100, so a negative
        // value means expired.
        shareCode.expiresIn = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, llIn)));
    };
    // A failure's log line would show the code and its password: masked.
    return ReadData(pkg, res, fnRead, {"code", "password"});
}

Result CRemoteFile::PutShareCode(const std::string& strFileId, const std::string& strPassword, int32_t nValidSeconds) {
    // Zero seconds selects the fixed no-expiry time; otherwise the duration becomes an absolute
    // time, so 86400 at clock 1700000000 gives 1700086400. The sum is unsigned because a long
    // duration passes the signed range: adding 1000000000 gives 2700000000.
    uint32_t nExpires = nValidSeconds != 0 ? static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC()) +
                                                 static_cast<uint32_t>(nValidSeconds)
                                           : SHARE_CODE_NO_EXPIRY;
    CHttpPkg pkg = FilePkg(CHttpPkg::PUT, "/ShareCode", m_strStoreId, strFileId);
    // Base64 turns whatever bytes the password holds into plain ASCII that a header value can
    // carry.
    pkg.SetHeader("X-PFS-Password", pbase::Base64Encode(strPassword));
    pkg.SetHeader("X-PFS-Expires", nExpires);
    return WriteResult(pkg, remote::Send(pkg));
}

Result CRemoteFile::DeleteShareCode(const std::string& strFileId) {
    CHttpPkg pkg = FilePkg(CHttpPkg::DELETE, "/ShareCode", m_strStoreId, strFileId);
    return WriteResult(pkg, remote::Send(pkg));
}

}  // namespace psdk
