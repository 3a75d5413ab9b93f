// Local paths that a transfer task's server names: they must stay inside the task's folder.
#pragma once

#include <string>

namespace psdk {

// The local path of strPath below strBase: strPath is relative to strBase (bRelative) or absolute.
// Refused (false, with the reason) when it is empty, leaves strBase after lexical normalisation
// ("a/../.." and the like), or passes through a symbolic link on its way from strBase to its last
// component. strOut is the normalised path.
bool ResolveUnderFolder(const std::string& strBase, const std::string& strPath, bool bRelative, std::string& strOut,
                        std::string& strWhy);

// The text with every control character (below 0x20, and 0x7F) removed: for header values.
std::string StripControlChars(const std::string& strText);

}  // namespace psdk
