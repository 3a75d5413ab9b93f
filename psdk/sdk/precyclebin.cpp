// Recycle-bin calls.
#include "psdk/sdk/precyclebin.h"

#include <glog/logging.h>

#include <exception>
#include <string>

#include "base/Common/JsonNumber.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

using remote::FailLine;
using remote::FromReply;
using remote::IdArray;
using remote::IsHttpOK;
using remote::SendPlain;

Result CRecycleBin::GetRecycleFiles(std::vector<pbase::CPFileInfo>& vecFiles) {
    CHttpPkg pkg(CHttpPkg::GET, "/RecycleFiles");
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) {
        // A 404 goes back to the caller like other failures but stays out of the error log.
        if (res.m_nHttpStatus != 404) LOG(ERROR) << FailLine(pkg, res);
        return FromReply(res);
    }
    return remote::ReadReplyQuiet(res, [&](const nlohmann::json& data) {
        // Null data counts as an empty bin, since a loop over a JSON null runs zero times. An
        // object has to be refused here, because the loop would otherwise walk its values as if
        // they were entries.
        if (!data.is_array() && !data.is_null()) throw std::invalid_argument("data is not an array");
        for (const auto& item : data) {
            pbase::CPFileInfo info(true);
            info.FromJson(item);
            // An entry is added after it has parsed, so a bad one is left out while those before
            // it stay in vecFiles.
            vecFiles.push_back(info);
        }
    });
}

Result CRecycleBin::DeleteRecycleFiles(const std::vector<std::string>& vecIds) {
    return SendPlain(CHttpPkg(CHttpPkg::DELETE, "/RecycleFiles", IdArray(vecIds)));
}

Result CRecycleBin::RestoreFiles(const std::vector<std::string>& vecIds) {
    return SendPlain(CHttpPkg(CHttpPkg::PUT, "/RestoreFiles", IdArray(vecIds)));
}

Result CRecycleBin::GetRecycleModifyTime(int32_t& nTime) {
    CHttpPkg pkg(CHttpPkg::GET, "/RecycleModifyTime");
    HttpResult res = remote::SendLogged(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    // The number is converted before the assignment, so nTime keeps its old value if the
    // conversion throws.
    return remote::ReadReplyQuiet(res, [&](const nlohmann::json& data) { nTime = pbase::JsonNumber<int32_t>(data); });
}

Result CRecycleBin::ClearRecycle() { return SendPlain(CHttpPkg(CHttpPkg::DELETE, "/ClearRecycle")); }

// The fields are written straight into dirInfo in the order below. If a key is missing, the ones
// before it are already replaced: without "size", dirInfo holds the new id to path beside its old
// numbers. Use dirInfo only when the result is OK.
Result CRecycleBin::GetRecycleDirectoryDetail(const std::string& strDirId, RecycleDirectoryInfo& dirInfo) {
    CHttpPkg pkg(CHttpPkg::GET, "/RecycleDirectoryDetail");
    pkg.SetHeader("X-PFS-DirId", strDirId);
    HttpResult res = remote::SendLogged(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    return remote::ReadReplyQuiet(res, [&](const nlohmann::json& data) {
        dirInfo.id = data.at("id").get<std::string>();
        dirInfo.pId = data.at("pId").get<std::string>();
        dirInfo.storeId = data.at("storeId").get<std::string>();
        dirInfo.userId = data.at("userId").get<std::string>();
        dirInfo.name = data.at("name").get<std::string>();
        dirInfo.path = data.at("path").get<std::string>();
        dirInfo.size = pbase::JsonNumberAt<int64_t>(data, "size");
        dirInfo.dirNum = pbase::JsonNumberAt<int32_t>(data, "dirNum");
        dirInfo.fileNum = pbase::JsonNumberAt<int32_t>(data, "fileNum");
        dirInfo.time = pbase::JsonNumberAt<int32_t>(data, "time");
    });
}

}  // namespace psdk
