/*
 * Sends a list of file records of one store to the server as a single POST with a JSON array body,
 * answering an empty store id or an empty list locally and logging a refused request before its
 * result goes back.
 */
#include "psdk/sdk/pfileupload_batch.h"

#include <glog/logging.h>

#include <nlohmann/json.hpp>

#include "psdk/sdk/pfile.h"

namespace psdk {

HttpResult PostBatchFileMeta(const std::vector<pbase::CPFileInfo>& vecFiles, const std::string& strStoreId) {
    if (strStoreId.empty()) {
        LOG(ERROR) << "StoreId can't is empty!";
        return HttpResult(CODE_InvalidArgument);
    }
    if (vecFiles.empty()) return HttpResult(CODE_OK);

    CHttpPkg pkg(CHttpPkg::POST, "/BatchFileMeta");
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    nlohmann::json body = nlohmann::json::array();
    // 10485760 bytes: the block length from which the expected number of blocks is worked out.
    const uint32_t nBlockSize = 10 * 1024 * 1024;
    for (const auto& fileInfo : vecFiles) {
        const bool bBlocksFit = fileInfo.llSize != 0
                                    ? (fileInfo.mapBlk.size() == fileInfo.GetBlkTotal(nBlockSize, fileInfo.llSize))
                                    : fileInfo.mapBlk.empty();
        if (!bBlocksFit) {
            LOG(ERROR) << "condition "
                       << "fileInfo.llSize != 0 ? (fileInfo.mapBlk.size() == fileInfo.GetBlkTotal((10*(1024 * "
                          "1024LL)), fileInfo.llSize)) : fileInfo.mapBlk.empty()"
                       << " is FALSE";
        }
        body.push_back(fileInfo.ToJson());
    }
    // With the replace handler, bytes that are not valid UTF-8, as a file name may hold, become
    // U+FFFD; the default handler would throw here.
    pkg.m_strDataBody = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    HttpResult res = remote::Send(pkg);
    if (!remote::IsHttpOK(res)) LOG(ERROR) << remote::FailLine(pkg, res);
    return res;
}

}  // namespace psdk
