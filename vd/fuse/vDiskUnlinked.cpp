// Files removed while open. Programs open a file, remove its name and go on using it (temporary
// files, swap files, sort, databases); the file system keeps such a file under a hidden name in
// its folder until its last close, calling rename to it in place of unlink, and unlink of the
// hidden name after the last close. The removal itself is done at once, as any unlink: the name
// is free, the record is gone, a file manager's delete reaches the server. The openings keep the
// bytes for their handles under a key of their own and record nothing; no listing shows them.
#include <cerrno>
#include <cstring>

#include <glog/logging.h>

#include "base/Common/Common.h"
#include "base/Common/GLogEx.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vFile.h"

namespace {

// The names the file system gives removed open files: the prefix and 16 hexadecimal digits.
const char kHiddenPrefix[] = ".fuse_hidden";
const size_t kHiddenDigits = 16;

// The hidden files are known by their names, which the file system never gives twice: a folder of
// one renamed or removed meanwhile does not lose it.
std::string HiddenKey(const std::string& strPath) { return pbase::GetFileName(strPath); }

}  // namespace

bool CVDisk::IsHiddenName(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of("/\\");
    const size_t nStart = nSlash == std::string::npos ? 0 : nSlash + 1;
    const size_t nPrefix = sizeof kHiddenPrefix - 1;
    if (strPath.size() - nStart != nPrefix + kHiddenDigits ||
        strPath.compare(nStart, nPrefix, kHiddenPrefix) != 0) {
        return false;
    }
    return strPath.find_first_not_of("0123456789abcdef", nStart + nPrefix) == std::string::npos;
}

int32_t CVDisk::HideOpened(const std::string& strPath, const std::string& strHiddenPath, std::string& strFileId,
                           std::string& strKey) {
    pbase::CPFileInfo info;
    int32_t nResult = GetFileInfoForPath(strPath, info);
    if (nResult != 0) {
        return nResult;
    }
    if (info.IsDir()) {
        // Only files are held open this way.
        return -EBUSY;
    }
    // The file system calls the same rename to hide a file that is removed and one that another is
    // renamed over: a file manager's removal goes to the server's recycle bin, as a replaced file
    // does, never out of it for good.
    nResult = unlink(strPath, false);
    if (nResult != 0) {
        return nResult;
    }
    strFileId = info.strID;
    strKey = MakeUnlinkedKey(info.strID);
    info.strID = strKey;
    {
        std::lock_guard<std::mutex> lock(m_mutexHidden);
        m_mapHidden[HiddenKey(strHiddenPath)] = HiddenFile{strKey, info};
    }
    DetachOpenedFile(strFileId, strKey);
    PBASE_LOG_INFO << strPath << " removed while open, kept as " << strHiddenPath << " until its last close";
    return 0;
}

int32_t CVDisk::ForgetHidden(const std::string& strHiddenPath) {
    std::string strKey;
    {
        std::lock_guard<std::mutex> lock(m_mutexHidden);
        auto it = m_mapHidden.find(HiddenKey(strHiddenPath));
        if (it == m_mapHidden.end()) {
            return -ENOENT;
        }
        strKey = it->second.strKey;
        m_mapHidden.erase(it);
    }
    // Every handle is closed: what a brief open may have left goes too.
    DropOpenedFile(strKey);
    return 0;
}

void CVDisk::ForgetHiddenKey(const std::string& strKey) {
    std::lock_guard<std::mutex> lock(m_mutexHidden);
    for (auto it = m_mapHidden.begin(); it != m_mapHidden.end(); ++it) {
        if (it->second.strKey == strKey) {
            m_mapHidden.erase(it);
            return;
        }
    }
}

int32_t CVDisk::GetHiddenInfo(const std::string& strPath, pbase::CPFileInfo& fileInfo) {
    std::lock_guard<std::mutex> lock(m_mutexHidden);
    auto it = m_mapHidden.find(HiddenKey(strPath));
    if (it == m_mapHidden.end()) {
        return -ENOENT;
    }
    fileInfo = it->second.info;
    return 0;
}

int32_t CVDisk::GetHiddenAttr(const std::string& strPath, VFileAttr& attr) {
    pbase::CPFileInfo info;
    const int32_t nResult = GetHiddenInfo(strPath, info);
    if (nResult != 0) {
        return nResult;
    }
    attr = VFileAttr(info);
    // What the openings hold now (an fstat of a descriptor a child inherited too).
    ReadOpenedState(info.strID, attr);
    return 0;
}
