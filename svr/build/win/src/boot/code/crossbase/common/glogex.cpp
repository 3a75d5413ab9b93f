/*
 * Brings glog up for the launcher, writes a block describing the program and the machine, and
 * shuts glog down. InitLogging prepares the folder before glog starts and then calls
 * LogSystemInfo, so the block follows each start. CloseLogging comes last, since it ends glog.
 */
#include "crossbase/common/glogex.h"

#include <cerrno>
#include <cstdio>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "crossbase/adapter/tools_win.h"
#include "crossbase/common/common.h"
#include "platform/MemoryStatus.h"
#include "platform/SysError.h"
#include "platform/SystemName.h"

namespace boot {
namespace {

// glog keeps the pointer to the program name.
const char* const kProgramName = "start.exe";

}  // namespace

void InitLogging(const std::string& logDir) {
    FLAGS_logtostderr = false;
    // glog counts this limit in megabytes.
    FLAGS_max_log_size = 600;
    FLAGS_minloglevel = 0;
    // Linux hands glog UTF-8 paths as they are.
    FLAGS_log_dir = logDir;
    boost::system::error_code ec;
    if (!boost::filesystem::exists(logDir, ec) || ec) {
        boost::filesystem::create_directories(logDir, ec);
    }
    PurgeOldFiles(logDir);
    // InitGoogleLogging aborts the process when called twice, so a repeated InitLogging skips it.
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(kProgramName);
    LogSystemInfo();
}

void LogSystemInfo() {
    // The prefix flag is global: until it is set back at the end, lines of other threads also go
    // out without time and severity.
    FLAGS_log_prefix = false;
    const ModuleVersion v = GetModuleVersion();
    char version[260];
    std::snprintf(version, sizeof(version), "  Version: %d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
    const std::string release =
        pbase::SCTimeEx::FormatTime(static_cast<int32_t>(pbase::GetFileWriteTime(GetModulePath())));
    std::string platformName = GetOSVersionName(GetOSVersionCode());
    // A system outside the Windows table is named as it names itself.
    if (platformName.empty()) platformName = platform::SystemName();
    // glog writes ERROR lines to the INFO and WARNING files too, so the block can be read in each
    // of them.
    LOG(ERROR) << "System information:\n"
               << version << "\n"
               << "  Platform: " << platformName << "  Release Time " << release;
    platform::MemoryStatus memory;
    if (!platform::QueryMemoryStatus(&memory)) {
        LOG(ERROR) << platform::SystemApiLine("GlobalMemoryStatusEx(&statex)", errno);
    }
    LOG(ERROR) << "  Memory total: " << pbase::FormatFileSize(static_cast<int64_t>(memory.totalPhys))
               << "  available: " << pbase::FormatFileSize(static_cast<int64_t>(memory.availPhys));
    LOG(ERROR) << "\n";
    FLAGS_log_prefix = true;
}

void CloseLogging() {
    LOG(ERROR) << "Close glog";
    // ShutdownGoogleLogging aborts the process when glog isn't initialized, hence the test.
    if (google::IsGoogleLoggingInitialized()) google::ShutdownGoogleLogging();
}

}  // namespace boot
