// The launcher's log: glog files named after "start.exe" in <root>/log/boot.
#pragma once

#include <string>

namespace boot {

// Creates the folder when missing, purges week-old entries, starts glog and logs the
// system information block.
void InitLogging(const std::string& logDir);
void LogSystemInfo();
void CloseLogging();

}  // namespace boot
