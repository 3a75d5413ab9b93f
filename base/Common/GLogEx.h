#pragma once
// glog set-up and shut-down for programs that do not set logging up through the SDK context.

#include <string>

#include <glog/logging.h>

// An INFO line that is neither built nor formatted when INFO lines are not logged (glog builds
// and formats a LOG(INFO) line before it drops it); for lines on hot paths.
#define PBASE_LOG_INFO LOG_IF(INFO, FLAGS_minloglevel <= google::GLOG_INFO)

namespace pbase {

// Sets glog up to write into the folder (created when missing; a failure throws the file-system
// error before glog starts), removes entries older than 30 days, writes the severity test lines
// and marks glog ready. Call once, before other threads log.
void InitGlog(const std::string& strLogDir, const std::string& strName, int nMinLogLevel);
// Makes every line glog writes into its files one line: control characters inside a message (a
// server's name with a line break or a terminal's escape) are written escaped
// (EscapeControlChars). For each severity, once glog is set up; calling it again does nothing.
void EscapeLogLines();
// The most recently written "*.log*" file directly in glog's log folder; empty when none.
std::string GetNewestLogFile();
// A name as a log line quotes it: in double quotes, escaped as JSON escapes a string, with bytes
// that are no UTF-8 replaced.
std::string QuotedName(const std::string& strName);
// Flushes glog's INFO, WARNING, ERROR and FATAL files in turn.
void FlushGlog();
// Shuts glog down when InitGlog set it up; otherwise does nothing.
void CloseGlog();

}  // namespace pbase
