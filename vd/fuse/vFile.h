// Opened files of the drive.
#pragma once

#include <cstdint>
#include <string>

// The name of a process's program; false (logged) when it can't be read.
bool GetProcessNameByID(int32_t nPid, std::string& strName);
// Whether the process is a file manager; a process whose name can't be read counts as one.
bool IsShellProcess(int32_t nPid);
