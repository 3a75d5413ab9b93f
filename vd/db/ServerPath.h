#pragma once
// The server names a node by the path the drive shows it under: its space, its store and the
// folders below, joined by "/" ("/<space>/<store>/<folder>/<name>"). The one translation between
// the two, both ways.

#include <string>

namespace serverpath {

// The server's path of a drive path in any of the drive's forms ("/a/b", "\a\b").
std::string OfDrivePath(const std::string& strDrivePath);

// The server's path placed below a local folder (the drive's own folder, the download cache):
// strRoot followed by its names. False for a path that would lead out of the folder.
bool Below(const std::string& strRoot, const std::string& strServerPath, std::string& strPath);

}  // namespace serverpath
