#include "base/Common/GLogEx.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <streambuf>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/Tools_Win.h"
#include "base/Common/CommonFile.h"
#include "platform/TimeZone.h"

namespace pbase {

namespace {

bool g_bGlogReady = false;

std::atomic<bool> g_bFastInfo{false};
// glog's INFO file logger, taken when fast lines are switched on (glog keeps it until shut-down).
std::atomic<google::base::Logger*> g_pInfoLogger{nullptr};
// glog's own limit of a line, its prefix included.
const size_t kMaxLineLen = 30000;

// glog keeps the pointer it is given as the program name: the text must outlive glog.
std::string& ProgramName() {
    static std::string* s_pName = new std::string();
    return *s_pName;
}

}  // namespace

// The text of one line; a thread reuses its own (a line logged while another is being built gets
// one of its own).
struct CInfoLine::Buffer : public std::streambuf {
    std::string strText;
    std::ostream os{this};
    bool bBusy = false;
    const long nTid = syscall(SYS_gettid);
    // The local date and time of the second of the thread's last line, "yyyymmdd hh:mm:ss".
    time_t tSecond = -1;
    char szSecond[32] = {0};

    int_type overflow(int_type ch) override {
        if (ch != traits_type::eof()) strText.push_back(static_cast<char>(ch));
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        strText.append(s, static_cast<size_t>(n));
        return n;
    }
};

namespace {

CInfoLine::Buffer& ThreadBuffer() {
    thread_local CInfoLine::Buffer t_buffer;
    return t_buffer;
}

const char* BaseName(const char* szFile) {
    const char* szSlash = std::strrchr(szFile, '/');
    return szSlash != nullptr ? szSlash + 1 : szFile;
}

}  // namespace

void SetFastInfoLines(bool bOn) {
    if (bOn) {
        g_pInfoLogger = google::base::GetLogger(google::GLOG_INFO);
    }
    g_bFastInfo = bOn;
}

bool FastInfoLinesOn() {
    // The lines glog itself would write into its INFO file and nowhere else.
    return g_bFastInfo.load(std::memory_order_relaxed) && google::IsGoogleLoggingInitialized() && !FLAGS_logtostderr &&
           !FLAGS_logtostdout && !FLAGS_alsologtostderr && FLAGS_stderrthreshold > google::GLOG_INFO &&
           FLAGS_log_prefix && FLAGS_log_year_in_prefix && !FLAGS_log_utc_time;
}

CInfoLine::CInfoLine(const char* szFile, int nLine) : m_pBuffer(&ThreadBuffer()), m_bOwned(false), m_nErrno(errno) {
    if (m_pBuffer->bBusy) {
        m_pBuffer = new Buffer();
        m_bOwned = true;
    }
    Buffer& buffer = *m_pBuffer;
    buffer.bBusy = true;
    buffer.strText.clear();
    // A fresh stream's format, as glog's stream of each line has.
    buffer.os.flags(std::ios_base::dec | std::ios_base::skipws);
    buffer.os.width(0);
    buffer.os.precision(6);
    buffer.os.fill(' ');
    buffer.os.clear();

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != buffer.tSecond) {
        struct tm local;
        localtime_r(&now.tv_sec, &local);
        std::strftime(buffer.szSecond, sizeof buffer.szSecond, "%Y%m%d %H:%M:%S", &local);
        buffer.tSecond = now.tv_sec;
    }
    char szPrefix[96];
    int nPrefix = std::snprintf(szPrefix, sizeof szPrefix, "I%s.%06ld %5u ", buffer.szSecond,
                                static_cast<long>(now.tv_nsec / 1000), static_cast<unsigned>(buffer.nTid));
    buffer.strText.append(szPrefix, static_cast<size_t>(nPrefix));
    buffer.strText.append(BaseName(szFile));
    nPrefix = std::snprintf(szPrefix, sizeof szPrefix, ":%d] ", nLine);
    buffer.strText.append(szPrefix, static_cast<size_t>(nPrefix));
}

std::ostream& CInfoLine::stream() { return m_pBuffer->os; }

CInfoLine::~CInfoLine() {
    Buffer& buffer = *m_pBuffer;
    std::string& strText = buffer.strText;
    if (strText.size() > kMaxLineLen) {
        strText.resize(kMaxLineLen);
    }
    if (strText.empty() || strText.back() != '\n') {
        strText.push_back('\n');
    }
    google::base::Logger* pLogger = g_pInfoLogger.load();
    if (pLogger != nullptr && g_bFastInfo.load()) {
        // Flushed at once only when glog buffers no INFO lines.
        pLogger->Write(google::GLOG_INFO > FLAGS_logbuflevel, static_cast<time_t>(buffer.tSecond), strText.data(),
                       strText.size());
    }
    buffer.bBusy = false;
    if (m_bOwned) {
        delete m_pBuffer;
    }
    errno = m_nErrno;
}

void InitGlog(const std::string& strLogDir, const std::string& strName, int nMinLogLevel) {
    FLAGS_max_log_size = 2000;
    // Linux hands glog UTF-8 paths as they are.
    FLAGS_log_dir = strLogDir;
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
    SetFastInfoLines(true);
    LOG(INFO) << "INFO(" << 0 << ") level log allow output";
    LOG(WARNING) << "WARNING(" << 1 << ") level log allow output";
    LOG(ERROR) << "ERROR(" << 2 << ") and FATAL(" << 3 << ") level log allow output";
    LOG(INFO) << "Currently running in "
              << "release"
              << " mode! System is " << GetOSVersionName(GetOSVersionCode());
    g_bGlogReady = true;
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
    // glog's loggers go with the shut-down.
    SetFastInfoLines(false);
    g_pInfoLogger = nullptr;
    google::ShutdownGoogleLogging();
}

}  // namespace pbase
