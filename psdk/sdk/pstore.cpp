// Store calls: CRemoteStore and the static store operations.
#include "psdk/sdk/pstore.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <glog/logging.h>

#include <exception>
#include <string>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/JsonNumber.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

using remote::FailLine;
using remote::FromReply;
using remote::IsHttpOK;
using remote::ParseErrorLine;

namespace {

// What a store without quota reports as its size above what it uses: 1 TiB.
constexpr int64_t NO_QUOTA_HEADROOM = 1099511627776LL;

std::string NumberText(const nlohmann::json& j) { return pbase::JsonNumberText(j); }

// The store-changing calls do not read the reply's data; a refusal must still never read as "OK".
// The reply's own code comes without its message.
Result CodeOnlyResult(const CHttpPkg& pkg, const HttpResult& res) {
    Result result = remote::WriteResult(pkg, res);
    // Equal codes mean that WriteResult kept the reply's code, so the bare code is enough. If they
    // differ, WriteResult has put its own code in place, and its full result goes back so that the
    // reason is not lost.
    if (result.m_strCode == res.m_strCode) return Result(res.m_strCode);
    return result;
}

// A request for the changes of a store (below strDirId unless it is the root) since a time.
CHttpPkg ByTimestampPkg(const char* szPath, const std::string& strStoreId, const std::string& strDirId,
                        const char* szTimeHeader, uint32_t nTime, bool bIgnoreOwn) {
    // The time header's name is a parameter because the deleted-files call sends X-PFS-DeleteTime
    // where the other two send X-PFS-Timestamp.
    CHttpPkg pkg(CHttpPkg::GET, szPath);
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    // An empty id is treated like the root: the header is left out and the request covers the
    // whole store.
    if (!strDirId.empty() && strDirId != pbase::ROOT_NODE_ID) pkg.SetHeader("X-PFS-DirId", strDirId);
    pkg.SetHeader(szTimeHeader, nTime);
    pkg.SetHeader("X-PFS-IgnoreOwn", bIgnoreOwn ? "true" : "false");
    return pkg;
}

}  // namespace

// Reads the fields in place, and at() throws on a missing key, so a failure can leave the object
// half updated. Callers parse into a local object and hand it on after success.
void StoreInfo::FromJson(const nlohmann::json& j) {
    id = NumberText(j.at("id"));
    name = j.at("name").get<std::string>();
    type = j.at("type").get<std::string>();
    size = pbase::JsonNumberAt<int64_t>(j, "size");
    used = pbase::JsonNumberAt<int64_t>(j, "used");
    fileNum = pbase::JsonNumberAt<int32_t>(j, "fileNum");
    dirNum = pbase::JsonNumberAt<int32_t>(j, "dirNum");
    manager = NumberText(j.at("manager"));
    createdTime = pbase::JsonNumberAt<int32_t>(j, "createdTime");
    modifiedTime = pbase::JsonNumberAt<int32_t>(j, "modifiedTime");
    // Size 0 stands for no quota. With used = 500 the size becomes 1099511628276, so size minus
    // used is 1 TiB however much the store holds. This has to come after both numbers are read.
    if (size == 0) size = used + NO_QUOTA_HEADROOM;
    // Taken from the local time object, not from the reply: it records when this copy was read.
    readTime = pbase::SCTimeEx::instance()->GetUTC();
}

// Checks only that the keys are there and convert; GetStoreMirror asks IsValid() afterwards
// whether the values make sense.
void MirrorPage::FromJson(const nlohmann::json& j) {
    sn = pbase::JsonNumberAt<int32_t>(j, "sn");
    hash = j.at("hash").get<std::string>();
    block = j.at("block").get<std::string>();
    totalFileSize = pbase::JsonNumberAt<int64_t>(j, "totalFileSize");
    totalFileCount = pbase::JsonNumberAt<int32_t>(j, "totalFileCount");
    lastFileMTime = pbase::JsonNumberAt<int32_t>(j, "lastFileMTime");
    createTime = pbase::JsonNumberAt<int32_t>(j, "createTime");
}

CRemoteStore::CRemoteStore(const std::string& strStoreId) : m_pFile(nullptr), m_strStoreId(strStoreId) {}

// The store owns the file object, so a pointer from GetRemoteFile() must not be used after this.
// Deleting null is harmless when the object was never asked for. No lock is taken, so no other
// thread may still be using the store.
CRemoteStore::~CRemoteStore() { delete m_pFile; }

// Creates the file object on the first call and returns the same one afterwards. The lock keeps
// two first calls from each creating an object, of which one would leak. It covers the creation
// only, not what callers then do with the pointer, which they must not delete.
CRemoteFile* CRemoteStore::GetRemoteFile() {
    std::lock_guard<std::mutex> lock(m_mutexFile);
    if (!m_pFile) m_pFile = new CRemoteFile(m_strStoreId);
    return m_pFile;
}

Result CRemoteStore::GetStore(StoreInfo& storeInfo) {
    if (m_strStoreId.empty()) return Result(CODE_StoreNotExist);
    CHttpPkg pkg(CHttpPkg::GET, "/Store");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    HttpResult res = remote::Send(pkg);
    // A failed request is reported as Unknown with the failure line as its message; the reply's
    // own code is not passed on as the code.
    if (!IsHttpOK(res)) return Result(CODE_Unknown, FailLine(pkg, res));
    // Parsing goes into a copy, so storeInfo stays as it was if a field is missing or has the
    // wrong type. Starting from the caller's object also keeps whatever FromJson does not set.
    StoreInfo info = storeInfo;
    info.id = m_strStoreId;
    try {
        info.FromJson(res.GetDataJson());
    } catch (const std::exception& e) {
        return Result(CODE_InvalidJson, ParseErrorLine(pkg, e, res));
    }
    storeInfo = info;
    return FromReply(res);
}

Result CRemoteStore::PutStoreMirror() {
    if (m_strStoreId.empty()) return Result(CODE_StoreNotExist);
    CHttpPkg pkg(CHttpPkg::PUT, "/StoreMirror");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    return remote::SendPlain(pkg);
}

// Fills mirrorInfo directly, header fields first and then page by page. After a parse error or an
// invalid page it holds a mix of new and old values, so it is usable only when the result is OK.
Result CRemoteStore::GetStoreMirror(MirrorInfo& mirrorInfo) {
    if (m_strStoreId.empty()) return Result(CODE_StoreNotExist);
    CHttpPkg pkg(CHttpPkg::GET, "/StoreMirror");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    try {
        nlohmann::json data = res.GetDataJson();
        mirrorInfo.mirrorCTime = pbase::JsonNumberAt<int32_t>(data, "mirrorCTime");
        mirrorInfo.mirrorMTime = pbase::JsonNumberAt<int32_t>(data, "mirrorMTime");
        mirrorInfo.fileCount = pbase::JsonNumberAt<int32_t>(data, "fileCount");
        mirrorInfo.pageCount = pbase::JsonNumberAt<int32_t>(data, "pageCount");
        mirrorInfo.mirrorHash = data.at("mirrorHash").get<std::string>();
        mirrorInfo.storeId = m_strStoreId;
        const nlohmann::json& pages = data.at("pages");
        // Null stands for a mirror without pages. Other non-arrays are refused, since a loop over
        // an object would take its values for pages.
        if (!pages.is_array() && !pages.is_null()) throw std::invalid_argument("\"pages\" is not an array");
        for (const auto& item : pages) {
            MirrorPage page;
            page.FromJson(item);
            // One invalid page ends the whole call, with that page's JSON in the message; the
            // pages stored before it remain in mirrorInfo.
            if (!page.IsValid())
                return Result(CODE_InvalidMirrorPage,
                              "GET /StoreMirror result invalid mirror page: " + remote::JsonForLog(item));
            // Pages are filed under their sn, so a repeated sn replaces the earlier page. The
            // container is not cleared first: pages left from an earlier call survive unless the
            // new reply has the same sn, so pass a fresh MirrorInfo.
            mirrorInfo.pages[page.sn] = page;
        }
    } catch (const std::exception& e) {
        return Result(CODE_InvalidJson, ParseErrorLine(pkg, e, res));
    }
    return FromReply(res);
}

// nTimestamp is both input and output: it goes out as the lower bound of the query and comes back
// raised to the newest time among the entries received, ready for the next call. With no entries
// it is unchanged.
Result CRemoteStore::GetFilesByTimestamp(const std::string& strDirId, uint32_t& nTimestamp,
                                         std::vector<pbase::CPFileInfo>& vecFiles, bool bIgnoreOwn) {
    if (m_strStoreId.empty()) {
        LOG(ERROR) << "StoreId can't is empty!";
        return Result(CODE_InvalidArgument);
    }
    CHttpPkg pkg =
        ByTimestampPkg("/FilesByTimestamp", m_strStoreId, strDirId, "X-PFS-Timestamp", nTimestamp, bIgnoreOwn);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) {
        // A 404 is returned to the caller without an error line in the log.
        if (res.m_nHttpStatus != 404) LOG(ERROR) << FailLine(pkg, res);
        return FromReply(res);
    }
    return remote::ReadReply(pkg, res, [&](const nlohmann::json& data) {
        if (!data.is_array() && !data.is_null()) throw std::invalid_argument("data is not an array");
        for (const auto& item : data) {
            pbase::CPFileInfo info(true);
            info.FromJson(item);
            // Set after FromJson so that the id of this store wins over anything the parse may
            // have put there.
            info.strStoreId = m_strStoreId;
            vecFiles.push_back(info);
            // The later of the two times counts. With nTimestamp = 100, an entry with nMTime 90
            // and nChTime 120 moves it to 120; a following entry with 110 and 105 leaves it there.
            // The value never goes down, whatever the order of the entries.
            uint32_t nTime = std::max(static_cast<uint32_t>(info.nMTime), static_cast<uint32_t>(info.nChTime));
            if (nTime > nTimestamp) nTimestamp = nTime;
        }
    });
}

// Sends the same headers as GetFilesByTimestamp, so the same arguments ask about the same range of
// changes. The timestamp is passed by value here: counting does not move the caller's position.
Result CRemoteStore::GetFileCountByTimestamp(const std::string& strDirId, uint32_t nTimestamp, int32_t& nCount,
                                             bool bIgnoreOwn) {
    if (m_strStoreId.empty()) {
        LOG(ERROR) << "StoreId can't is empty!";
        return Result(CODE_InvalidArgument);
    }
    CHttpPkg pkg =
        ByTimestampPkg("/FileCountByTimestamp", m_strStoreId, strDirId, "X-PFS-Timestamp", nTimestamp, bIgnoreOwn);
    return remote::SendRead(pkg, [&](const nlohmann::json& data) { nCount = pbase::JsonNumber<int32_t>(data); });
}

Result CRemoteStore::GetDeletedFilesByTimestamp(const std::string& strDirId, uint32_t& nDeleteTime,
                                                std::vector<std::string>& vecIds, bool bIgnoreOwn) {
    if (m_strStoreId.empty()) return Result(CODE_InvalidArgument);
    CHttpPkg pkg =
        ByTimestampPkg("/DeletedFilesByTimestamp", m_strStoreId, strDirId, "X-PFS-DeleteTime", nDeleteTime, bIgnoreOwn);
    HttpResult res = remote::Send(pkg);
    // Only the code is carried over; the reply's message is dropped on every return below.
    Result result(res.m_strCode);
    if (!IsHttpOK(res)) {
        if (res.m_nHttpStatus != 404) LOG(ERROR) << FailLine(pkg, res);
        return result;
    }
    try {
        nlohmann::json data = res.GetDataJson();
        uint32_t nTime = pbase::JsonNumberAt<uint32_t>(data, "timestamp");
        // The ids are gathered aside and the outputs are touched once everything has parsed. The
        // time and the list therefore change together: a bad id cannot advance nDeleteTime past
        // deletions the caller never received.
        std::vector<std::string> vecNew;
        for (const auto& id : data.at("ids")) vecNew.push_back(id.get<std::string>());
        // The server's timestamp is taken as it stands, without a comparison with the old value,
        // unlike the maximum kept in GetFilesByTimestamp.
        nDeleteTime = nTime;
        vecIds.insert(vecIds.end(), vecNew.begin(), vecNew.end());
    } catch (const std::exception& e) {
        LOG(ERROR) << ParseErrorLine(pkg, e, res);
        return Result(CODE_InvalidJson);
    }
    return result;
}

Result CRemoteStore::GetAllSubFiles(const std::string& strDirId, uint32_t nRecordBegin, uint32_t nRecordCount,
                                    uint32_t nStoreTime, std::vector<pbase::CPFileInfo>& vecFiles) {
    // Both ids are required here, so the root has to be named by its id; an empty strDirId is
    // refused rather than read as the whole store.
    Result check =
        remote::CheckRequired({{m_strStoreId, "StoreId can't is empty!"}, {strDirId, "DirId can't is empty!"}});
    if (check.m_strCode != CODE_OK) return check;
    CHttpPkg pkg(CHttpPkg::GET, "/AllSubFiles");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-DirId", strDirId);
    // The two record headers select a slice of the listing. As the entries are appended to
    // vecFiles, successive calls with a growing nRecordBegin build up one list.
    pkg.SetHeader("X-PFS-RecordBegin", nRecordBegin);
    pkg.SetHeader("X-PFS-RecordCount", nRecordCount);
    pkg.SetHeader("X-PFS-StoreMTime", nStoreTime);
    return remote::SendRead(pkg, [&](const nlohmann::json& data) {
        if (!data.is_array() && !data.is_null()) throw std::invalid_argument("data is not an array");
        for (const auto& item : data) {
            pbase::CPFileInfo info(true);
            info.strStoreId = m_strStoreId;
            info.FromJson(item);
            vecFiles.push_back(info);
        }
    });
}

Result CRemoteStore::GetUserView(UserView& userView) {
    if (m_strStoreId.empty()) return Result(CODE_StoreNotExist);
    CHttpPkg pkg(CHttpPkg::GET, "/UserView");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    try {
        nlohmann::json data = res.GetDataJson();
        // A fresh object is filled and then assigned as a whole, so userView is unchanged on an
        // error, and on success nothing of its earlier content remains.
        UserView view;
        view.totalFileCount = pbase::JsonNumberAt<int32_t>(data, "totalFileCount");
        view.totalFileSize = pbase::JsonNumberAt<int64_t>(data, "totalFileSize");
        view.lastFileMTime = pbase::JsonNumberAt<int32_t>(data, "lastFileMTime");
        userView = view;
    } catch (const std::exception& e) {
        return Result(CODE_InvalidJson, ParseErrorLine(pkg, e, res));
    }
    return FromReply(res);
}

Result CRemoteStore::GetStores(const std::string& strType, std::vector<StoreInfo>& vecStores) {
    CHttpPkg pkg(CHttpPkg::GET, "/Stores");
    pkg.SetHeader("X-PFS-Type", strType);
    HttpResult res = remote::SendLogged(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    try {
        nlohmann::json data = res.GetDataJson();
        if (!data.is_array() && !data.is_null()) throw std::invalid_argument("data is not an array");
        for (const auto& item : data) {
            StoreInfo info;
            info.FromJson(item);
            // Stores are appended as they parse. If a later one fails, the result is InvalidJson
            // but the earlier ones are already in vecStores.
            vecStores.push_back(info);
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << ParseErrorLine(pkg, e, res);
        return Result(CODE_InvalidJson, remote::ReplyJsonForLog(res));
    }
    return FromReply(res);
}

Result CRemoteStore::GetStoreView(std::vector<std::string>& vecTypes) {
    CHttpPkg pkg(CHttpPkg::GET, "/StoreView");
    HttpResult res = remote::SendLogged(pkg);
    Result result(res.m_strCode);
    if (!IsHttpOK(res)) return result;
    try {
        nlohmann::json data = res.GetDataJson();
        if (!data.is_array() && !data.is_null()) throw std::invalid_argument("data is not an array");
        // Types read before a bad element stay in vecTypes, so the list is complete only with an
        // OK result.
        for (const auto& item : data) vecTypes.push_back(item.get<std::string>());
    } catch (const std::exception& e) {
        LOG(ERROR) << ParseErrorLine(pkg, e, res);
        return Result(CODE_InvalidJson);
    }
    return result;
}

// strStoreId is written only after the server has reported success and the id could be read. An
// InvalidJson result comes after that success, so it does not prove that no store was created.
Result CRemoteStore::CreateStore(const std::string& strName, const std::string& strType, std::string& strStoreId) {
    nlohmann::json body = nlohmann::json::object();
    body["acl"] = nlohmann::json::array();
    body["name"] = strName;
    body["type"] = strType;
    CHttpPkg pkg(CHttpPkg::POST, "/Store", body);
    HttpResult res = remote::Send(pkg);
    Result result = CodeOnlyResult(pkg, res);
    if (result.m_strCode == CODE_OK) {
        try {
            nlohmann::json data = res.GetDataJson();
            // The id may arrive as a number or as a string: 42 and "42" both end up as the text
            // 42. Any other type throws in get() and is reported as InvalidJson.
            strStoreId = data.is_number() ? pbase::JsonNumberText(data) : data.get<std::string>();
        } catch (const std::exception& e) {
            LOG(ERROR) << ParseErrorLine(pkg, e, res);
            return Result(CODE_InvalidJson);
        }
    }
    return result;
}

// Sends just the fields to be changed: an empty name or type, or a manager of 0 or below, is left
// out. For example, the name "Docs" with an empty type and manager 0 gives {"name":"Docs"}. A
// field can therefore not be cleared through this call.
Result CRemoteStore::UpdateStore(const std::string& strStoreId, const std::string& strName, const std::string& strType,
                                 int32_t nManager) {
    nlohmann::json body;  // null until a key is given
    if (!strName.empty()) body["name"] = strName;
    if (!strType.empty()) body["type"] = strType;
    if (nManager > 0) body["manager"] = nManager;
    CHttpPkg pkg(CHttpPkg::PUT, "/Store", body);
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    HttpResult res = remote::Send(pkg);
    return CodeOnlyResult(pkg, res);
}

Result CRemoteStore::DeleteStore(const std::string& strStoreId, const std::string& strPassword) {
    std::string strDecoded;
    try {
        // The password comes percent-encoded and is decoded before it is sent. The false argument
        // keeps a plus sign as it is instead of making it a space, so "a%20b+c" becomes "a b+c". A
        // broken escape such as a lone "%" at the end throws, and no request is made.
        Poco::URI::decode(strPassword, strDecoded, false);
    } catch (const Poco::Exception&) {
        // Neither the password nor the reason goes to the log: it would show part of the secret.
        return Result(CODE_InvalidArgument, "Password is not percent-encoded!");
    }
    // A decoded line break would end the header line and start a header of the caller's making;
    // a NUL would cut the password short on the wire.
    if (strDecoded.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return Result(CODE_InvalidArgument, "Password can't hold a line break!");
    CHttpPkg pkg(CHttpPkg::DELETE, "/Store");
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    // The checks above have to run on the decoded text, as that is what goes into the header:
    // "a%0Ab" holds no line break until it is decoded.
    pkg.SetHeader("X-PFS-Password", strDecoded);
    HttpResult res = remote::Send(pkg);
    return CodeOnlyResult(pkg, res);
}

}  // namespace psdk
