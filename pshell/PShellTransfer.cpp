#include <stdlib.h>

#include <chrono>
#include <map>
#include <thread>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Common/Common.h"
#include "base/Common/JsonParse.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "pshell/PShell.h"

namespace fs = boost::filesystem;

namespace {

const char* const kStoreRootId = "00000000000000010000000000000001";
// Every task of the command line replaces what it meets; the force flag is checked beforehand.
const char* const kConflictReplace = "replace";
// The task kind of a plain upload.
constexpr int32_t kKindPlainUpload = 2;
constexpr int kBarCells = 70;

// A text of the server's (a name, a message) as the console shows it: its control characters,
// NUL and line breaks included, escaped.
std::string Shown(const std::string& strText) { return pbase::EscapeControlChars(strText); }

std::string TaskIdOf(const psdk::Result& res) {
    try {
        nlohmann::json j = pbase::ParseJson(res.m_strData);
        const auto& id = j.at("id");
        return id.is_string() ? id.get<std::string>() : std::to_string(id.get<int64_t>());
    } catch (const std::exception& e) {
        LOG(ERROR) << "upload task without an id: " << e.what();
        return std::string();
    }
}

// The server names an uploaded file after the last element of its local path. A file put under
// another name goes up from a link of that name in a private temporary folder, so that it lands
// on (and with -f replaces) the file of that name, never on one that has the local name.
class NamedUploadLink {
public:
    ~NamedUploadLink() {
        if (m_strDir.empty()) return;
        boost::system::error_code ec;
        fs::remove_all(m_strDir, ec);
    }
    bool Make(const std::string& strLocalPath, const std::string& strName, std::string& strLinkPath,
              std::string& strWhy) {
        boost::system::error_code ec;
        const fs::path target = fs::canonical(strLocalPath, ec);  // the file, whatever links led to it
        if (ec) {
            strWhy = ec.message();
            return false;
        }
        std::string strTemplate = (fs::temp_directory_path(ec) / "velto-pshell-XXXXXX").string();
        if (ec || !mkdtemp(&strTemplate[0])) {
            strWhy = "cannot create a temporary folder";
            return false;
        }
        m_strDir = strTemplate;
        strLinkPath = m_strDir + "/" + strName;
        // The file itself under a second name where the file system allows, else a link to it.
        fs::create_hard_link(target, strLinkPath, ec);
        if (ec) fs::create_symlink(target, strLinkPath, ec);
        if (ec) {
            strWhy = ec.message();
            return false;
        }
        return true;
    }

private:
    std::string m_strDir;
};

}  // namespace

std::string GetStageLabel(const std::string& strStage) {
    static const std::map<std::string, std::string> labels = {
        {"wait", "等待"},           {"loadLocalFileMeta", "读取"}, {"checkFileData", "校验"},
        {"uploadFileMeta", "加载"}, {"uploadFileData", "上传"},    {"scanVirus", "安全扫描"},
        {"commitToStore", "提交"},  {"loadFileMeta", "加载"},      {"downloadFileData", "下载"},
    };
    auto it = labels.find(strStage);
    return it == labels.end() ? "未知状态" : it->second;
}

void PrintProgress(ProgressPrinter& printer, const TransInfo& info) {
    std::lock_guard<std::mutex> lk(printer.mutex);
    std::ostream& out = *printer.pOut;
    if (info.strStatus != printer.strLastStage) {
        for (int i = 0; i < 10; ++i) out << std::string(11, ' ');
        out << "\r" << std::flush;
        printer.strLastStage = info.strStatus;
    }
    const int nCount = static_cast<int>(static_cast<float>(info.nPercent) / 100 * kBarCells);
    std::string strBar = "[";
    for (int i = 0; i < kBarCells; ++i) strBar += i < nCount ? "=" : (i == nCount ? ">" : " ");
    out << strBar << "] " << GetStageLabel(info.strStatus) << " " << info.nPercent << "% "
        << pbase::FormatFileSize(info.llSpeed) << "B/S"
        << " " << info.remainTime.nHour << ":" << info.remainTime.nMinute << ":" << info.remainTime.nSecond
        << std::string(11, ' ') << "\r" << std::flush;
}

bool SCPShell::RunRemoteCommand(const std::string& strCommand, std::string& strOutput) {
    psdk::Result res = psdk::CRemoteFile::PostShellCommand(strCommand);
    // The server's text goes to a terminal: its names may drive it no more than they break lines.
    strOutput = pbase::EscapeControlChars(res.m_strMessage, true);
    return res.m_strCode == psdk::CODE_OK;
}

template <typename Engine>
void SCPShell::WaitTaskEnded(Engine* pEngine, const std::string& strTaskId, bool bSucceeded) {
    if (strTaskId.empty()) return;
    // A task's last report comes before its worker has done with it; a finished task also leaves
    // the bookkeeping (a failed one stays there).
    auto over = [&] { return (!bSucceeded || pEngine->IsTaskEnded(strTaskId)) && !pEngine->IsTaskRunning(strTaskId); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_llTaskEndMaxMs);
    while (!over() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_llTaskEndStepMs));
    }
}

void SCPShell::OnUploadProgress(const std::string& /*strTaskId*/, const TransInfo& info, const psdk::Result& result) {
    std::shared_ptr<UploadState> pState = m_pUpload;
    if (!pState) return;
    if (result.m_strCode == psdk::CODE_OK) {
        PrintProgress(m_printer, info);
        if (info.strStatus == psdk::UPLOAD_STAGE_COMMIT && info.nPercent == 100) {
            // The engine lets the task go only after this report returns: the command's own
            // thread waits for that.
            *m_pOut << std::endl;
            pState->outcome.Set(true);
        }
        std::lock_guard<std::mutex> lk(pState->mutex);
        if (pState->strNodeId.empty() && !info.strFileId.empty()) pState->strNodeId = info.strFileId;
    } else {
        *m_pOut << std::endl
                << pbase::GetFileName(pState->strLocalPath) << "上传错误！" << Shown(result.m_strMessage) << std::endl;
        pState->outcome.Set(false);
    }
}

void SCPShell::OnDownloadProgress(const std::string& /*strTaskId*/, const TransInfo& info, const psdk::Result& result) {
    std::shared_ptr<DownloadState> pState = m_pDownload;
    if (!pState) return;
    if (result.m_strCode == psdk::CODE_OK) {
        PrintProgress(m_printer, info);
        if (info.strStatus == psdk::DOWNLOAD_STAGE_DATA && info.nPercent == 100) {
            *m_pOut << std::endl;
            pState->outcome.Set(true);
        }
    } else {
        *m_pOut << std::endl << Shown(pState->strName) << "下载错误！" << Shown(result.m_strMessage) << std::endl;
        pState->outcome.Set(false);
    }
}

bool SCPShell::Put(const std::string& strLocalPath, const std::string& strRemotePath, bool bForce) {
    if (!fs::exists(strLocalPath)) {
        *m_pOut << strLocalPath << " 文件不存在！" << std::endl;
        return false;
    }
    const bool bLocalIsFile = !fs::is_directory(strLocalPath);
    const std::string strLocalName = pbase::GetFileName(strLocalPath);

    // A file with an extension put to a path of the same extension: that path names the target file.
    std::string strTargetDir = strRemotePath;
    std::string strNewName;
    const std::string strExt = pbase::GetFileExtension(strLocalPath);
    if (bLocalIsFile && !strExt.empty() && pbase::GetFileExtension(strRemotePath) == strExt) {
        strTargetDir = pbase::GetParentPath(strRemotePath);
        if (pbase::GetFileName(strRemotePath) != strLocalName) strNewName = pbase::GetFileName(strRemotePath);
    }

    std::string strStoreId;
    std::string strParentId = kStoreRootId;
    psdk::PathLocation loc;
    psdk::Result res = psdk::CRemoteFile::GetPathLocation(strTargetDir, loc);
    if (res.m_strCode != psdk::CODE_OK) {
        *m_pOut << Shown(res.m_strMessage) << std::endl;
        return false;
    }
    if (loc.type == "root" || loc.type == "storeGroup") {
        *m_pOut << "上传时，目标路径只能是空间、文件夹、文件，不支持对空间组和根目录的上传操作！" << std::endl;
        return false;
    } else if (loc.type == "store") {
        strStoreId = loc.storeId;
    } else if (loc.type == "file") {
        strStoreId = loc.storeId;
        strParentId = loc.fileId;
    } else {
        *m_pOut << "未知的路径类型 " << Shown(loc.type) << std::endl;
        return false;
    }

    // The name the file gets on the server: the new one, when the remote path gives one.
    const std::string strRemoteName = strNewName.empty() ? strLocalName : strNewName;
    if (!bForce) {
        psdk::PathLocation existing;
        res = psdk::CRemoteFile::GetPathLocation(strTargetDir + "/" + strRemoteName, existing);
        if (res.m_strCode == psdk::CODE_OK) {
            *m_pOut << "上传失败！ \"" << strRemoteName << "\" 在目标路径 \"" << strTargetDir
                    << "\" 中已存在，请使用 -f 选项强制覆盖上传。" << std::endl;
            return false;
        } else if (res.m_strCode != "NotFound") {
            *m_pOut << Shown(res.m_strMessage) << std::endl;
            return false;
        }
    }

    NamedUploadLink link;
    std::string strUploadPath = strLocalPath;
    if (!strNewName.empty()) {
        std::string strWhy;
        if (!link.Make(strLocalPath, strNewName, strUploadPath, strWhy)) {
            *m_pOut << "上传失败！ " << strWhy << std::endl;
            return false;
        }
    }

    auto pState = std::make_shared<UploadState>();
    pState->strLocalPath = strLocalPath;
    std::future<bool> done = pState->outcome.promise.get_future();
    m_pUpload = pState;
    psdk::CFileUpload2* pEngine = SCFileUpload2::instance();
    pEngine->SetNotify([this](const std::string& strId, const TransInfo& info, const psdk::Result& r) {
        OnUploadProgress(strId, info, r);
    });

    const int32_t nType = bLocalIsFile ? 1 : 0;
    const int64_t llSize = bLocalIsFile ? static_cast<int64_t>(fs::file_size(strLocalPath)) : 0;
    *m_pOut << "上传 " << strLocalName << std::endl;
    res = pEngine->AddTask(strStoreId, strParentId, strUploadPath, nType, llSize, kConflictReplace, kKindPlainUpload);
    std::string strTaskId;
    if (res.m_strCode != psdk::CODE_OK) {
        pState->outcome.Set(false);
        *m_pOut << Shown(res.m_strMessage) << std::endl;
    } else {
        strTaskId = TaskIdOf(res);
    }

    const bool bDone = done.get();
    WaitTaskEnded(pEngine, strTaskId, bDone);
    if (!bDone) return false;
    *m_pOut << "上传成功！" << std::endl;
    return true;
}

bool SCPShell::Get(const std::string& strRemotePath, const std::string& strLocalPath, bool bForce) {
    psdk::PathLocation loc;
    psdk::Result res = psdk::CRemoteFile::GetPathLocation(strRemotePath, loc);
    if (res.m_strCode != psdk::CODE_OK) {
        *m_pOut << Shown(res.m_strMessage) << std::endl;
        return false;
    }
    if (loc.type == "root" || loc.type == "storeGroup" || loc.type == "store" || loc.fileId == kStoreRootId) {
        *m_pOut << "下载时，远程路径只能是文件夹、文件，暂不支持对空间、空间组和根目录的下载！" << std::endl;
        return false;
    }
    if (loc.type != "file") {
        *m_pOut << "未知的路径类型 " << Shown(loc.type) << std::endl;
        return false;
    }
    const std::string strStoreId = loc.storeId;
    const std::string strNodeId = loc.fileId;

    pbase::CPFileInfo node;
    psdk::CRemoteFile* pFile = psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetRemoteFile();
    res = pFile->GetFileInfo(strNodeId, node);
    if (res.m_strCode != psdk::CODE_OK) {
        *m_pOut << Shown(res.m_strMessage) << std::endl;
        return false;
    }

    // The name is the server's: it must stay one name inside the local folder.
    if (!pbase::IsLocalNodeName(node.strName)) {
        *m_pOut << Shown(node.strName) << " 不是有效的文件名！" << std::endl;
        return false;
    }

    // A file got to a local path of the same extension: that path names the local file.
    std::string strLocalDir = strLocalPath;
    std::string strNewName;
    const std::string strExt = pbase::GetFileExtension(strRemotePath);
    if (node.type != 0 && !strExt.empty() && pbase::GetFileExtension(strLocalPath) == strExt) {
        strLocalDir = pbase::GetParentPath(strLocalPath);
        if (strLocalDir.empty()) strLocalDir = ".";
        if (pbase::GetFileName(strLocalPath) != node.strName) strNewName = pbase::GetFileName(strLocalPath);
    }
    if (!fs::exists(strLocalDir)) {
        *m_pOut << strLocalDir << " 路径不存在！" << std::endl;
        return false;
    }
    const std::string strTarget = strLocalDir + "/" + node.strName;
    // Without force no local file is replaced: neither under the node's name nor under the new one.
    for (const std::string& strName : {node.strName, strNewName}) {
        if (bForce || strName.empty() || !fs::exists(fs::symlink_status(strLocalDir + "/" + strName))) continue;
        *m_pOut << "下载失败！ \"" << Shown(strName) << "\" 在目标路径 \"" << strLocalDir
                << "\" 中已存在，请使用 -f 选项强制覆盖下载。" << std::endl;
        return false;
    }

    auto pState = std::make_shared<DownloadState>();
    pState->strName = node.strName;
    std::future<bool> done = pState->outcome.promise.get_future();
    m_pDownload = pState;
    psdk::CFileDownload2* pEngine = SCFileDownload2::instance();
    pEngine->SetNotify([this](const std::string& strId, const TransInfo& info, const psdk::Result& r) {
        OnDownloadProgress(strId, info, r);
    });

    *m_pOut << "下载 " << pbase::GetFileName(strRemotePath) << std::endl;
    // The engine writes the node at the path it is given: the node's own path in the folder.
    std::string strTaskId;
    // Without force nothing was there: nothing that comes meanwhile is replaced either.
    psdk::DownloadAsk ask;
    ask.nType = node.type == 0 ? 0 : 1;
    ask.bReplace = bForce;
    res = pEngine->AddTask(strStoreId, strNodeId, "", strTarget, kConflictReplace, 0, ask, strTaskId);
    if (res.m_strCode != psdk::CODE_OK) {
        pState->outcome.Set(false);
        *m_pOut << Shown(res.m_strMessage) << std::endl;
        strTaskId.clear();
    }

    const bool bDone = done.get();
    WaitTaskEnded(pEngine, strTaskId, bDone);
    if (!bDone) return false;
    if (!strNewName.empty()) fs::rename(strTarget, strLocalDir + "/" + strNewName);
    *m_pOut << "下载成功！" << std::endl;
    return true;
}
