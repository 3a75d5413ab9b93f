// The folders shown in open file-manager windows.
//
// Contract: List appends the folder of every open window and returns 0, or returns a
// failure code (an HRESULT value) and leaves `out` unchanged. No file manager reports its
// windows here, so in production the list is empty; tests script it. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class FileManagerWindows {
public:
    static int32_t List(std::vector<std::string>& out);
    static void SetForTest(const std::vector<std::string>& folders, int32_t result = 0);
    static void Reset();
};

}  // namespace platform
