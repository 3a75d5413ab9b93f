// Content type of a file name by its extension, from a fixed table.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace psdk {

// The content type for the name's last extension (with its dot, compared exactly, case kept);
// "application/octet-stream" for an empty name, no extension or one the table lacks.
std::string GetMimeType(const std::string& strFileName);

// The table's rows (key, content type) in the order written, repeated keys included.
std::vector<std::pair<std::string, std::string>> GetMimeRows();

}  // namespace psdk
