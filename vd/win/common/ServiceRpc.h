// What the file-manager extensions know of the service: where its configuration lies, whether a
// path is on its drive, and one request and reply over its RPC pipe. Never logs; what the user must
// know is shown in a message box.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The caption of every box the extensions show.
extern const char* const kExtensionCaption;

// The RPC pipe and its size cap in each direction.
extern const char* const kServiceRpcPipe;
constexpr size_t kRpcMessageMax = 0x40000;

// <user's application-data folder>/<relative>; empty when that folder can't be found.
std::string ConfFilePath(const std::string& relative);

// True when the path lies on the drive named by ShareMountName of the service's configuration
// (read afresh on every call). "0" and an empty name mean no drive.
bool IsOnVirtualDrive(const std::string& path);
// Whether the absolute path lies in the folder (by whole names; "." and ".." taken as they go).
bool IsInFolder(const std::string& path, const std::string& folder);

// Sends {"MethodName", "Param"} and parses the reply into *reply. True when a reply was received and
// parsed: its "code" tells whether the service did what was asked. *reply is untouched on failure.
bool CallServiceRpc(const std::string& method, const nlohmann::json& param, nlohmann::json* reply);

// Shows a box with the extensions' caption; returns the answer.
int ShowExtensionMessage(const std::string& text, unsigned type);

// Tests shorten the wait for a busy pipe: a retry every stepMs until limitMs have passed.
void SetRpcBusyWaitForTest(int stepMs, int limitMs);
