/*
 * Takes paths apart at slashes and backslashes and joins the names again with "/", leaving out
 * empty ones.
 */
#include "vd/db/ServerPath.h"

#include <vector>

#include "base/Common/Common.h"

namespace serverpath {

std::string OfDrivePath(const std::string& strDrivePath) {
    std::vector<std::string> vecNames;
    pbase::SplitString(strDrivePath, vecNames, "/\\");
    // "\a\b" becomes "/a/b"; a path without names becomes "/".
    std::string strPath;
    for (const std::string& strName : vecNames) {
        if (!strName.empty()) strPath += "/" + strName;
    }
    return strPath.empty() ? "/" : strPath;
}

bool Below(const std::string& strRoot, const std::string& strServerPath, std::string& strPath) {
    std::vector<std::string> vecNames;
    pbase::SplitString(strServerPath, vecNames, "/\\");
    // Built aside, so strPath stays untouched when a name is refused. An empty server path gives
    // strRoot itself.
    std::string strOut = strRoot;
    for (const std::string& strName : vecNames) {
        if (strName.empty()) continue;
        // The server's names lie below the folder: never a way out of it.
        if (strName == "." || strName == ".." || strName.find('\0') != std::string::npos) return false;
        strOut += "/" + strName;
    }
    strPath = strOut;
    return true;
}

}  // namespace serverpath
