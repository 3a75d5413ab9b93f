#include "psdk/sdk/SdkContext.h"

#include <locale>
#include <stdexcept>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"
#include "base/Common/GLogEx.h"
#include "base/Common/LogLimit.h"
#include "platform/TimeZone.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/pstore.h"

namespace psdk {

CSdkContext* SCSdkContext::instance() {
    static CSdkContext* p = new CSdkContext();
    return p;
}

CSdkContext::~CSdkContext() {
    for (auto& kv : m_mapRemoteStore) delete kv.second;
}

void CSdkContext::Init() {
    pbase::ImbueUtf8PathLocale();
    try {
        // The user's locale, but numbers keep the classic form: digit grouping would change the
        // numbers the system writes into SQL texts, headers and file names.
        std::locale::global(std::locale(std::locale(""), std::locale::classic(), std::locale::numeric));
    } catch (const std::runtime_error& e) {
        LOG(ERROR) << "the environment's locale cannot be used: " << e.what();
    }
    SCHttpSend::instance()->Init();
}

namespace {
// What the log files of a program may hold together: the files being written (at most 600 MB
// each) and what is left of the older ones.
const int64_t kLogFolderBytes = 2LL << 30;
}  // namespace

void CSdkContext::InitLog(const std::string& strLogDir, int nMinLevel, int nDays, const std::string& strProgram,
                          bool bKeepStderr) {
    FLAGS_max_log_size = 600;
    // Paths are UTF-8 here already: no code-page conversion.
    FLAGS_log_dir = strLogDir;
    // The logs name the user's files and servers: the user's alone.
    FLAGS_logfile_mode = 0600;
    if (!boost::filesystem::exists(strLogDir)) {
        boost::filesystem::create_directories(strLogDir);
        boost::filesystem::permissions(strLogDir, boost::filesystem::owner_all);
    }
    FLAGS_alsologtostderr = false;
    FLAGS_logbuflevel = 0;
    FLAGS_stop_logging_if_full_disk = true;
    FLAGS_minloglevel = nMinLevel;
    pbase::DeleteFilesOlderThan(strLogDir, nDays);
    // Old files keep going while the program runs, and the files together stay within a size
    // whatever is logged.
    pbase::StartLogKeeper(strLogDir, nDays, kLogFolderBytes);
    // Every line converts its time stamp to local time.
    platform::PinLocalTimeZone();
    if (!google::IsGoogleLoggingInitialized()) {
        // glog keeps the pointer it is given: the name must live as long as the process.
        static std::string* s_pProgram = new std::string(strProgram);
        google::InitGoogleLogging(s_pProgram->c_str());
    }
    pbase::EscapeLogLines();
    if (!bKeepStderr) FLAGS_stderrthreshold = google::GLOG_FATAL;
    LOG(INFO) << "INFO(" << 0 << ") level log allow output";
    LOG(WARNING) << "WARNING(" << 1 << ") level log allow output";
    LOG(ERROR) << "ERROR(" << 2 << ") and FATAL(" << 3 << ") level log allow output";
    LOG(INFO) << "Currently running in release mode!";
}

void CSdkContext::SetDataDir(const std::string& strDir) {
    std::lock_guard<std::mutex> lk(m_mutexDataDir);
    m_strDataDir = strDir;
}

std::string CSdkContext::GetDataDir() {
    std::lock_guard<std::mutex> lk(m_mutexDataDir);
    return m_strDataDir;
}

void CSdkContext::SetServer(const std::string& strApiUrl, const std::string& strOssUrl, const std::string& strToken) {
    CHttpSend* pSend = SCHttpSend::instance();
    pSend->SetApiUrl(strApiUrl);
    pSend->SetOssUrl(strOssUrl);
    pSend->SetToken(strToken);
    const std::string strAuthDir = GetDataDir() + "/db";
    boost::filesystem::create_directories(strAuthDir);
    SCAuth::instance()->Init(strAuthDir);
}

void CSdkContext::SetToken(const std::string& strToken) { SCHttpSend::instance()->SetToken(strToken); }

CRemoteStore* CSdkContext::GetRemoteStore(const std::string& strStoreId) {
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_mapRemoteStore.find(strStoreId);
    if (it != m_mapRemoteStore.end()) return it->second;
    CRemoteStore* p = new CRemoteStore(strStoreId);
    m_mapRemoteStore[strStoreId] = p;
    return p;
}

void CSdkContext::Shutdown() {
    SCHttpSend::destroy();
    pbase::CloseGlog();
}

}  // namespace psdk
