// Start-up and shut-down of veltoservice: the command line, the set-up information of a setup
// package, the modules the service starts and stops.
#pragma once

#include <string>

// The program's entry: returns the exit code (see main.cpp).
int ServiceMain(int argc, char** argv);

// Opens the stores and folders of the data folder, the block store and the drive's modules.
// A folder that can't be created ends the process.
void InitModules(const std::string& strProgramPath);
// Stops the modules for the end of the process: the drives are unmounted and the workers that use
// the block store and the sender stopped before those are released.
void ExitModules();
// Stops the modules and ends the process (exit code 0), once: a second caller waits for the first.
[[noreturn]] void ExitService();

// --readsetupinfo: copies the set-up information at the end of the package into setup.conf beside
// the program; failures go into error.log beside the program.
void ReadSetupInfo(const std::string& strPackagePath);

// The single-instance lock's name.
inline constexpr const char* kServiceMutexName = "1D31DC63-E6CE-4A4E-8716-A2B038F8409E";
