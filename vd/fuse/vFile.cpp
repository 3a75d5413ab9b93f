#include "vd/fuse/vFile.h"

#include <cerrno>

#include <glog/logging.h>

#include "platform/FileManagers.h"
#include "platform/Process.h"
#include "platform/SysError.h"

bool GetProcessNameByID(int32_t nPid, std::string& strName) {
    errno = 0;
    std::string strFound = platform::ProcessName(static_cast<pid_t>(nPid));
    if (strFound.empty()) {
        int nError = errno != 0 ? errno : ESRCH;
        LOG(ERROR) << platform::SystemApiLine("OpenProcess", nError);
        platform::SetLastError(nError);
        return false;
    }
    strName = strFound;
    return true;
}

bool IsShellProcess(int32_t nPid) {
    std::string strName;
    if (!GetProcessNameByID(nPid, strName)) {
        LOG(ERROR) << "GetProcessNameByID error code " << platform::LastError() << ", pid= " << nPid;
        return true;
    }
    return platform::IsFileManagerName(strName);
}
