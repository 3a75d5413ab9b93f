#include "psdk/sdk/TransferPath.h"

#include <boost/filesystem.hpp>

namespace psdk {

namespace fs = boost::filesystem;

bool ResolveUnderFolder(const std::string& strBase, const std::string& strPath, bool bRelative, std::string& strOut,
                        std::string& strWhy) {
    if (strPath.empty() || strBase.empty()) {
        strWhy = "empty path";
        return false;
    }
    fs::path base = fs::path(strBase).lexically_normal();
    if (base.filename() == ".") base = base.parent_path();
    fs::path target = bRelative ? base / fs::path(strPath) : fs::path(strPath);
    if (bRelative && fs::path(strPath).is_absolute()) {
        strWhy = strPath + " is not a relative path";
        return false;
    }
    target = target.lexically_normal();
    if (target.filename() == ".") target = target.parent_path();
    fs::path rel = target.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") {
        strWhy = strPath + " lies outside " + strBase;
        return false;
    }
    // Every folder between the base and the last component must be a real folder: a link there
    // could lead anywhere.
    fs::path cur = base;
    fs::path::iterator last = rel.end();
    --last;
    for (auto it = rel.begin(); it != rel.end() && it != last; ++it) {
        if (*it == ".") continue;
        cur /= *it;
        boost::system::error_code ec;
        fs::file_status st = fs::symlink_status(cur, ec);
        if (!ec && fs::is_symlink(st)) {
            strWhy = strPath + " passes through the link " + cur.string();
            return false;
        }
    }
    strOut = target.string();
    return true;
}

std::string StripControlChars(const std::string& strText) {
    std::string out;
    out.reserve(strText.size());
    for (char c : strText) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) out += c;
    }
    return out;
}

}  // namespace psdk
