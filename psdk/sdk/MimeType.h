// Content type of a file name by its extension.
// Stand-in until the SDK transfers bring the full MIME table: a few common types only.
#pragma once

#include <string>

namespace psdk {

// The content type for the name's extension (with its dot, compared exactly);
// "application/octet-stream" for an empty name, no extension or an unknown one.
std::string GetMimeType(const std::string& strFileName);

}  // namespace psdk
