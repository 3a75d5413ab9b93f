/*
 * Turns path text from a transfer into places on the local disk and refuses whatever leads out of
 * the folder it belongs to. ResolveUnderFolder works on whole paths and looks for links at the
 * moment of the check. The TaskPlace functions keep a base folder and a list of checked names
 * apart: TaskPlaceOf splits a task's own path, PlaceBelow extends that place by the names of a
 * deeper path, and RemoveMadeBelow walks such a place from the base's identity to delete one
 * entry. The identity must have been put into the place beforehand, since TaskPlaceOf does not set
 * it.
 */
#include "psdk/sdk/TransferPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <boost/filesystem.hpp>

#include "base/Common/Common.h"
#include "platform/PrivateFiles.h"

namespace psdk {

namespace fs = boost::filesystem;

bool ResolveUnderFolder(const std::string& strBase, const std::string& strPath, bool bRelative, std::string& strOut,
                        std::string& strWhy) {
    if (strPath.empty() || strBase.empty()) {
        strWhy = "empty path";
        return false;
    }
    fs::path base = fs::path(strBase).lexically_normal();
    // A trailing "/" can leave "." as the last component after normalisation; it is dropped so
    // that "/d/t/" and "/d/t" compare as the same folder.
    if (base.filename() == ".") base = base.parent_path();
    fs::path target = bRelative ? base / fs::path(strPath) : fs::path(strPath);
    if (bRelative && fs::path(strPath).is_absolute()) {
        strWhy = strPath + " is not a relative path";
        return false;
    }
    target = target.lexically_normal();
    if (target.filename() == ".") target = target.parent_path();
    fs::path rel = target.lexically_relative(base);
    // With base "/d/t", the relative path "a/../../x" normalises to "/d/x", which is "../x" seen
    // from the base, and is refused. An empty rel means that no relative path exists, as between
    // an absolute and a relative path.
    if (rel.empty() || *rel.begin() == "..") {
        strWhy = strPath + " lies outside " + strBase;
        return false;
    }
    // Every folder between the base and the last component must be a real folder: a link there
    // could lead anywhere.
    fs::path cur = base;
    fs::path::iterator last = rel.end();
    // rel is not empty here, so stepping back from its end is valid. The last component itself is
    // not tested for being a link.
    --last;
    for (auto it = rel.begin(); it != rel.end() && it != last; ++it) {
        if (*it == ".") continue;
        cur /= *it;
        boost::system::error_code ec;
        fs::file_status st = fs::symlink_status(cur, ec);
        // A folder that does not exist yet is no link, so a path whose folders are still to be
        // created passes.
        if (!ec && fs::is_symlink(st)) {
            strWhy = strPath + " passes through the link " + cur.string();
            return false;
        }
    }
    strOut = target.string();
    return true;
}

namespace {

// The names of a path: "/" alone separates them; an empty one (a doubled "/") is no name.
std::vector<std::string> PathNames(const std::string& strPath) {
    std::vector<std::string> vecNames;
    size_t nStart = 0;
    while (nStart < strPath.size()) {
        // Without a further "/", find gives npos and the minimum turns it into the text's end, so
        // the last name is taken and the loop ends.
        const size_t nSlash = std::min(strPath.find('/', nStart), strPath.size());
        if (nSlash > nStart) vecNames.push_back(strPath.substr(nStart, nSlash - nStart));
        nStart = nSlash + 1;
    }
    return vecNames;
}

}  // namespace

std::string TaskPlace::Path() const {
    std::string strPath = strBase;
    for (const std::string& strName : vecNames) {
        // A base of "/" already ends in the separator: "/" and "a" give "/a", not "//a".
        if (strPath.empty() || strPath.back() != '/') strPath += '/';
        strPath += strName;
    }
    return strPath;
}

TaskPlace TaskPlace::Parent() const {
    TaskPlace parent = *this;
    // Base and identity are kept; a place without names is its own parent.
    if (!parent.vecNames.empty()) parent.vecNames.pop_back();
    return parent;
}

bool TaskPlaceOf(const std::string& strLocalPath, TaskPlace& place, std::string& strWhy) {
    const size_t nSlash = strLocalPath.rfind('/');
    const std::string strName = nSlash == std::string::npos ? strLocalPath : strLocalPath.substr(nSlash + 1);
    if (!pbase::IsLocalNodeName(strName)) {
        strWhy = strLocalPath + " does not end in the name of a file or folder";
        return false;
    }
    // "x" gets the base ".", "/x" gets "/", and "/d/t" gets "/d".
    place.strBase = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strLocalPath.substr(0, nSlash);
    place.vecNames = {strName};
    return true;
}

bool PlaceBelow(const TaskPlace& task, const std::string& strPath, TaskPlace& place, std::string& strWhy) {
    const std::string strTask = task.Path();
    const std::vector<std::string> vecTask = PathNames(strTask);
    const std::vector<std::string> vecPath = PathNames(strPath);
    // PathNames drops the leading "/", so "/d/t" and "d/t" would otherwise compare as equal.
    const bool bSameRoot = (!strTask.empty() && strTask[0] == '/') == (!strPath.empty() && strPath[0] == '/');
    // Whole names are compared: "/d/t2/x" is not below "/d/t", though its text starts the same.
    // The size test refuses the task's own path and also keeps std::equal within vecPath.
    if (!bSameRoot || vecPath.size() <= vecTask.size() ||
        !std::equal(vecTask.begin(), vecTask.end(), vecPath.begin())) {
        strWhy = strPath + " lies outside " + strTask;
        return false;
    }
    // Built in a copy that carries the task's base and identity; place changes only after every
    // name has passed.
    TaskPlace below = task;
    for (size_t i = vecTask.size(); i < vecPath.size(); ++i) {
        // Checked and split by one rule: a name such as "..\x" is never a way up, whichever
        // separators whoever reads the path takes.
        if (!pbase::IsLocalNodeName(vecPath[i])) {
            strWhy = strPath + " holds \"" + vecPath[i] + "\", which is no name of a file or folder";
            return false;
        }
        below.vecNames.push_back(vecPath[i]);
    }
    place = below;
    return true;
}

bool RemoveMadeBelow(const TaskPlace& task, const std::string& strPath, bool bFolder) {
    TaskPlace base = task;
    // Without names the base itself is the starting point, so the task's own file or folder can be
    // removed too, not just what lies below it.
    base.vecNames.clear();
    TaskPlace place;
    std::string strWhy;
    // Without the base's identity nothing is sure enough to remove.
    if (base.strBase.empty() || !base.baseId.IsKnown() || !PlaceBelow(base, strPath, place, strWhy)) return false;
    const TaskPlace folder = place.Parent();
    const int fd = platform::OpenFolderBelow(folder.strBase, folder.vecNames, false, nullptr, &folder.baseId);
    if (fd < 0) return false;
    // Working from the open descriptor, the call does not look up the folder's path again.
    // AT_REMOVEDIR fails on a folder that still holds something, and a link as the last name is
    // removed itself, not its target.
    const int rc = ::unlinkat(fd, place.vecNames.back().c_str(), bFolder ? AT_REMOVEDIR : 0);
    ::close(fd);
    return rc == 0;
}

std::string StripControlChars(const std::string& strText) {
    std::string out;
    out.reserve(strText.size());
    for (char c : strText) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the test below; as
        // unsigned they stay, which keeps UTF-8 text whole.
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) out += c;
    }
    return out;
}

}  // namespace psdk
