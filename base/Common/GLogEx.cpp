#include "base/Common/GLogEx.h"

#include <cstdint>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"
#include "platform/TimeZone.h"

namespace pbase {

namespace {

bool g_bGlogReady = false;

// glog keeps the pointer it is given as the program name: the text must outlive glog.
std::string& ProgramName() {
    static std::string* s_pName = new std::string();
    return *s_pName;
}

// glog's file writer of a severity, handed each line with its control characters escaped.
class CEscapingLogger : public google::base::Logger {
public:
    explicit CEscapingLogger(google::base::Logger* pInner) : m_pInner(pInner) {}
    void Write(bool bForceFlush, time_t timestamp, const char* szMessage, size_t nLength) override {
        // The line's own end stays.
        const size_t nBody = nLength > 0 && szMessage[nLength - 1] == '\n' ? nLength - 1 : nLength;
        const std::string strBody(szMessage, nBody);
        const std::string strLine = EscapeControlChars(strBody);
        if (strLine.size() == strBody.size()) {
            m_pInner->Write(bForceFlush, timestamp, szMessage, nLength);
            return;
        }
        const std::string strOut = strLine + std::string(szMessage + nBody, nLength - nBody);
        m_pInner->Write(bForceFlush, timestamp, strOut.data(), strOut.size());
    }
    void Flush() override { m_pInner->Flush(); }
    google::uint32 LogSize() override { return m_pInner->LogSize(); }

private:
    // glog's own, which glog keeps.
    google::base::Logger* m_pInner;
};

}  // namespace

void EscapeLogLines() {
    for (int nSeverity = google::GLOG_INFO; nSeverity < google::NUM_SEVERITIES; ++nSeverity) {
        google::base::Logger* pLogger = google::base::GetLogger(nSeverity);
        if (dynamic_cast<CEscapingLogger*>(pLogger) != nullptr) continue;
        // glog owns the logger it is given and deletes it when it shuts down.
        google::base::SetLogger(nSeverity, new CEscapingLogger(pLogger));
    }
}

void InitGlog(const std::string& strLogDir, const std::string& strName, int nMinLogLevel) {
    FLAGS_max_log_size = 2000;
    // Linux hands glog UTF-8 paths as they are.
    FLAGS_log_dir = strLogDir;
    // The logs name the user's files and servers: the user's alone.
    FLAGS_logfile_mode = 0600;
    if (!boost::filesystem::exists(strLogDir)) {
        boost::filesystem::create_directories(strLogDir);
    }
    FLAGS_alsologtostderr = false;
    FLAGS_logbuflevel = 0;
    FLAGS_stop_logging_if_full_disk = true;
    FLAGS_minloglevel = nMinLogLevel;
    DeleteFilesOlderThan(strLogDir, 30);
    ProgramName() = strName;
    // Every line converts its time stamp to local time.
    platform::PinLocalTimeZone();
    google::InitGoogleLogging(ProgramName().c_str());
    EscapeLogLines();
    LOG(INFO) << "INFO(" << 0 << ") level log allow output";
    LOG(WARNING) << "WARNING(" << 1 << ") level log allow output";
    LOG(ERROR) << "ERROR(" << 2 << ") and FATAL(" << 3 << ") level log allow output";
    LOG(INFO) << "Currently running in "
              << "release"
              << " mode! System is " << GetOSVersionName(GetOSVersionCode());
    g_bGlogReady = true;
}

std::string QuotedName(const std::string& strName) {
    return nlohmann::json(strName).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string GetNewestLogFile() {
    std::string strNewest;
    uint32_t nBest = 0;
    boost::system::error_code ec;
    boost::filesystem::directory_iterator it(FLAGS_log_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const boost::filesystem::path& p = it->path();
        if (boost::filesystem::is_directory(p, ec)) {
            continue;
        }
        const std::string strPath = p.generic_string();
        if (strPath.find(".log") == std::string::npos) {
            continue;
        }
        const uint32_t nTime = GetFileWriteTime(strPath);
        if (nTime > nBest) {
            nBest = nTime;
            strNewest = strPath;
        }
    }
    return strNewest;
}

void FlushGlog() {
    google::FlushLogFiles(google::GLOG_INFO);
    google::FlushLogFiles(google::GLOG_WARNING);
    google::FlushLogFiles(google::GLOG_ERROR);
    google::FlushLogFiles(google::GLOG_FATAL);
}

void CloseGlog() {
    if (!g_bGlogReady) {
        return;
    }
    LOG(ERROR) << "Close glog";
    google::ShutdownGoogleLogging();
}

}  // namespace pbase
