// The cache and local-path queries of the local API: where the local copies of server files lie and
// whether they exist. They only look.
#include <string>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Common/Common.h"
#include "base/Common/JsonParse.h"
#include "psdk/sdk/pfile.h"
#include "service/msghander.h"
#include "service/msghander_common.h"
#include "vd/net/Setting.h"

namespace fs = boost::filesystem;
using namespace msgroute;

namespace {

// Answers questions about local copies by working out a path and testing it on disk, without
// starting a transfer. Store files get their folder from GetCacheDir and message attachments from
// GetMessageDir; the handlers then append the file name and test the result. The setting under
// CacheKey is state shared with the downloads: GetCacheDir writes it, OnIsFileCached reads it
// first, and OnGetCachePath blanks it once it is out of date. A failed check answers with HTTP
// status 200 and a result code, while a malformed number, escape or JSON body throws.
bool PathExists(const std::string& strPath) {
    boost::system::error_code ec;
    // With the error_code overload a path that can't be examined counts as missing instead of
    // throwing.
    return !strPath.empty() && fs::exists(strPath, ec);
}

psdk::HttpResult Invalid(const std::string& strMessage) {
    return psdk::HttpResult(200, psdk::Result(psdk::CODE_InvalidArgument, strMessage));
}

psdk::HttpResult BadName(const std::string& strName) {
    return Invalid("X-PFS-FileName " + strName + " is not a valid file name!");
}

}  // namespace

psdk::HttpResult CMsgHander::OnIsFileCached(CHttpExchange& con) {
    const std::string strStoreId = con.GetHeader("X-PFS-StoreId");
    const std::string strFileId = con.GetHeader("X-PFS-FileId");
    psdk::CGobalSetting* pSetting = psdk::CGobalSetting::Instance();
    // A recorded path saves the server lookup; the store id matters only when nothing is recorded.
    std::string strPath = pSetting->GetValue<std::string>(CacheKey(strFileId));
    if (strPath.empty()) {
        std::string strDir;
        // Called for its side effect: on success it records the file's path under CacheKey, which
        // is read back below. The folder in strDir is not used.
        psdk::Result result = GetCacheDir(strStoreId, strFileId, "cache", strDir);
        if (!result.IsOK()) {
            return psdk::HttpResult(200, psdk::CODE_FileNotExist,
                                    result.m_strMessage.empty() ? psdk::CODE_FileNotExist : result.m_strMessage,
                                    nullptr);
        }
        // The file's own cache path: a cached sibling does not make this file cached.
        strPath = pSetting->GetValue<std::string>(CacheKey(strFileId));
    }
    // A recorded path tells where the copy belongs, not that it is there, so the disk decides.
    if (PathExists(strPath)) return psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, nullptr);
    return psdk::HttpResult(200, psdk::CODE_FileNotExist, "Cache path is not exist " + strPath, nullptr);
}

psdk::HttpResult CMsgHander::OnGetCachePath(CHttpExchange& con) {
    const std::string strStoreId = con.GetHeader("X-PFS-StoreId");
    const std::string strFileId = con.GetHeader("X-PFS-FileId");
    std::string strServerPath;
    // The path is worked out afresh from the server on each call, so a file moved or renamed there
    // gets its new location.
    psdk::Result result = psdk::CRemoteFile::GetFileAbsolutePath(strStoreId, strFileId, strServerPath);
    if (!result.IsOK()) return psdk::HttpResult(200, result);
    const std::string strUserDir = UserDir();
    if (strUserDir.empty()) return psdk::HttpResult(200, psdk::Result(psdk::CODE_FileNotExist, kNoUserDir));
    std::string strPath;
    if (!MakeCachePath(strUserDir, strServerPath, strPath)) {
        return psdk::HttpResult(
            200, psdk::Result(psdk::CODE_InvalidFileName, strServerPath + " is not a path inside the cache folder"));
    }
    psdk::CGobalSetting* pSetting = psdk::CGobalSetting::Instance();
    const std::string strRecorded = pSetting->GetValue<std::string>(CacheKey(strFileId));
    // A record that differs from the fresh path is blanked, so that OnIsFileCached resolves the
    // file again instead of testing the old place.
    if (!strRecorded.empty() && strRecorded != strPath) pSetting->SetValue<std::string>(CacheKey(strFileId), "");
    if (PathExists(strPath)) {
        return psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, {{"path", strPath}});
    }
    return psdk::HttpResult(200, psdk::CODE_FileNotExist, "Cache path is not exist, " + strRecorded, nullptr);
}

psdk::HttpResult CMsgHander::OnIsExistLocalPath(CHttpExchange& con) {
    const std::string strStoreId = con.GetHeader("X-PFS-StoreId");
    const std::string strFileId = con.GetHeader("X-PFS-FileId");
    const std::string strPathOption = Decode(con.GetHeader("X-PFS-PathOptions"));
    const std::string strFileName = Decode(con.GetHeader("X-PFS-FileName"));
    if (strStoreId.empty()) {
        LOG(ERROR) << "X-PFS-StoreId can't is empty!";
        return Invalid("X-PFS-StoreId can't is empty!");
    }
    if (strFileId.empty()) return Invalid("X-PFS-FileId can't is empty!");
    if (strPathOption.empty()) return Invalid("X-PFS-PathOptions can't is empty!");
    if (strFileName.empty()) return Invalid("X-PFS-FileName can't is empty!");
    // The name is joined to a folder below, so it has to pass as a single local name first.
    if (!IsSafeName(strFileName)) return BadName(strFileName);

    std::string strDir;
    psdk::Result result = GetCacheDir(strStoreId, strFileId, strPathOption, strDir);
    if (!result.IsOK()) return psdk::HttpResult(200, result);
    // Starts from the folder lookup's own code and message; when the file is missing only the code
    // is changed.
    psdk::HttpResult reply(200, psdk::Result(result.m_strCode, result.m_strMessage));
    if (!PathExists(strDir + "/" + strFileName)) reply.m_strCode = psdk::CODE_FileNotExist;
    return reply;
}

psdk::HttpResult CMsgHander::OnExistedLocalPaths(CHttpExchange& con) {
    const std::string strStoreId = con.GetHeader("X-PFS-StoreId");
    const std::string strPathOption = Decode(con.GetHeader("X-PFS-PathOptions"));
    if (strStoreId.empty()) {
        LOG(ERROR) << "X-PFS-StoreId can't is empty!";
        return Invalid("X-PFS-StoreId can't is empty!");
    }
    if (strPathOption.empty()) return Invalid("X-PFS-PathOptions can't is empty!");
    const std::string strVersion = con.GetHeader("X-PFS-Version");
    const nlohmann::json body = pbase::ParseJson(con.GetBody());
    if (!body.is_array()) throw std::invalid_argument("the body must be a JSON array of {fileId, fileName}");

    nlohmann::json existing = nlohmann::json::array();
    for (const nlohmann::json& entry : body) {
        // A missing key or a value that is not a string throws and ends the whole request, whereas
        // an unusable name or folder further down only drops its own entry.
        const std::string strFileId = entry.at("fileId").get<std::string>();
        std::string strFileName = entry.at("fileName").get<std::string>();
        // For version "3", "plan.docx" is looked up as "plan_3.docx", the same pattern
        // DownloadById gives a version's file.
        if (!strVersion.empty()) {
            // Downloads of a version are named so.
            strFileName = pbase::GetFileStem(strFileName) + "_" + strVersion + pbase::GetFileExtension(strFileName);
        }
        // Checked after the version is added, so the text from the version header is covered as
        // well.
        if (!IsSafeName(strFileName)) continue;
        std::string strDir;
        // With "cache" each entry costs its own path lookup and records its own CacheKey setting.
        if (!GetCacheDir(strStoreId, strFileId, strPathOption, strDir).IsOK()) continue;
        if (PathExists(strDir + "/" + strFileName)) {
            // The reply carries the name as found on disk, version suffix included, not the name
            // the caller sent.
            existing.push_back({{"fileId", strFileId}, {"fileName", strFileName}});
        }
    }
    return psdk::HttpResult(200, psdk::Result(psdk::CODE_OK, "", existing.dump()));
}

psdk::HttpResult CMsgHander::OnIsExistedLocalMsgFile(CHttpExchange& con) {
    // A missing or non-numeric header throws here; zero and negative numbers get the error reply
    // below.
    const int32_t nMessageId = ToInt32(con.GetHeader("X-PFS-MessageId"));
    const std::string strPathOption = Decode(con.GetHeader("X-PFS-PathOptions"));
    const std::string strFileName = Decode(con.GetHeader("X-PFS-FileName"));
    if (nMessageId <= 0) return Invalid("X-PFS-MsgId <= 0 , it is error!");
    if (strPathOption.empty()) return Invalid("X-PFS-PathOptions can't is empty!");
    if (strFileName.empty()) return Invalid("X-PFS-FileName can't is empty!");
    if (!IsSafeName(strFileName)) return BadName(strFileName);

    const std::string strDir = GetMessageDir(nMessageId, strPathOption);
    // Has to come before the join: an empty folder plus "/" and the name would point at the root
    // of the file system.
    if (strDir.empty()) return psdk::HttpResult(200, psdk::Result(psdk::CODE_FileNotExist, kNoUserDir));
    const std::string strLocalPath = strDir + "/" + strFileName;
    if (PathExists(strLocalPath)) {
        return psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, {{"localPath", strLocalPath}});
    }
    // The path is returned for a missing file too, so the caller learns where it was looked for.
    return psdk::HttpResult(200, psdk::CODE_FileNotExist, strLocalPath + " not exist", {{"localPath", strLocalPath}});
}
