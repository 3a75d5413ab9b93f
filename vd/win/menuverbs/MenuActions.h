// The actions of the context menu: the server's web pages of a file, its edit lock, and the upload
// of a selection; each asks the service over its pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vd/win/menuverbs/MenuVerbsEx.h"

extern const char* const kRevisionPage;
extern const char* const kSharePage;
extern const char* const kCollaboraPage;

struct UserRecord {
    std::string Id;
    std::string Account;
    std::string Name;
    int32_t Role = 0;
};

// Service queries: the text, or "" when the call failed or its code was not "OK".
std::string QueryServerUrl();
std::string QueryServerToken();
std::string QueryServiceFolder();
bool QueryUser(const std::string& userId, UserRecord* user);

// {"fileId","storeId","token"} of a record.
nlohmann::json PageParameter(const FileRecord& record, const std::string& token);
// <server>/<page>/<Base64 of the compact parameter>.
std::string PageAddress(const std::string& serverUrl, const std::string& pageName, const nlohmann::json& parameter);

void OpenWebPage(const std::string& pageName, const nlohmann::json& parameter);
// Revision, share and collaboration pages of the record.
void ShowFilePage(const std::string& pageName, const FileRecord& record);
// Takes (lock) or releases the record's edit lock, and explains a refusal.
void LockOnServer(const FileRecord& record, bool lock);
// Hands the records not yet on the server to the service for upload.
void UploadRecords(const std::vector<FileRecord>& records);

// Show commands, by their Windows values; programs here have no window, so the value is not used.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

// Starts the program with its arguments as they stand (no shell), in workDir when given; elevated
// through pkexec when asked. Waits for its end when asked. True when it started.
bool LaunchThroughShell(const std::string& program, const std::vector<std::string>& arguments, int showCommand,
                        bool wait, const std::string& workDir, bool elevate);
