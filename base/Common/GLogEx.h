#pragma once
// glog set-up and shut-down for programs that do not set logging up through the SDK context, and
// INFO lines for hot paths.

#include <ostream>
#include <string>

#include <glog/logging.h>

// An INFO line for hot paths: neither built nor formatted when INFO lines are not logged (glog
// builds and formats a LOG(INFO) line before it drops it); when they are, and the program's log
// set-up switched fast lines on, the line glog would write goes straight into glog's INFO file
// (CInfoLine), without glog's per-line set-up. Otherwise it is glog's LOG(INFO).
#define PBASE_LOG_INFO                                                                                                \
    !(FLAGS_minloglevel <= google::GLOG_INFO)                                                                         \
        ? (void)0                                                                                                     \
        : google::LogMessageVoidify() & (::pbase::FastInfoLinesOn() ? ::pbase::CInfoLine(__FILE__, __LINE__).stream() \
                                                                    : google::LogMessage(__FILE__, __LINE__).stream())

namespace pbase {

// Fast INFO lines from now on (true) or glog's own (false). Only for a program whose glog writes
// files and has no log sinks (a sink would miss fast lines): the log set-ups switch them on.
void SetFastInfoLines(bool bOn);
// Whether PBASE_LOG_INFO writes fast lines now: switched on, and glog set up to write INFO lines
// into its INFO file only, with its standard prefix in local time.
bool FastInfoLinesOn();

// One INFO line in glog's form ("I<yyyymmdd hh:mm:ss.uuuuuu> <thread> <file>:<line>] <text>"),
// written into glog's INFO log file when the object goes.
class CInfoLine {
public:
    CInfoLine(const char* szFile, int nLine);
    ~CInfoLine();
    CInfoLine(const CInfoLine&) = delete;
    CInfoLine& operator=(const CInfoLine&) = delete;
    std::ostream& stream();

    // The line's text and stream (each thread keeps one for its lines).
    struct Buffer;

private:
    Buffer* m_pBuffer;
    bool m_bOwned;
    int m_nErrno;
};

// Sets glog up to write into the folder (created when missing; a failure throws the file-system
// error before glog starts), removes entries older than 30 days, writes the severity test lines
// and marks glog ready. Call once, before other threads log.
void InitGlog(const std::string& strLogDir, const std::string& strName, int nMinLogLevel);
// The most recently written "*.log*" file directly in glog's log folder; empty when none.
std::string GetNewestLogFile();
// Flushes glog's INFO, WARNING, ERROR and FATAL files in turn.
void FlushGlog();
// Shuts glog down when InitGlog set it up; otherwise does nothing.
void CloseGlog();

}  // namespace pbase
