// The client's configuration file veltoservice.conf: one JSON object, read at start-up and
// written back whenever a setting changes. The file extensions read "ShareMountName" on their
// own, so key names, value types and spellings are an external format.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Sync mode of a space; written as text in the file.
enum SyncMode : int32_t { SyncMode_FileMeta = 1, SyncMode_Intelligent = 2, SyncMode_All = 3 };

// Exact, case-sensitive; any other text gives FileMeta.
SyncMode TextToSyncMode(const std::string& strText);
// "FileMeta" for 1 and for every value that is not 2 or 3.
std::string SyncModeToText(int32_t nMode);

// The version of this client, "5.4.4.1".
std::string GetClientVersionText();

struct ServiceSettings {
    int32_t Version[4] = {0, 0, 0, 0};
    // Written, never read back: the service always listens on 14170.
    int32_t ServicePort = 14170;
    std::string UserDataPath;
    // The per-user data folder, set after each login; never stored.
    std::string UserDir;
    // Carried through the file; the service takes no action on it.
    int64_t MaxCacheSize = 0;
    int64_t UploadSpeed = 0;
    int64_t DownloadSpeed = 0;
    SyncMode ShareSyncMode = SyncMode_FileMeta;
    SyncMode MySyncMode = SyncMode_FileMeta;
    bool AutoRun = true;
    // "0": no drive after login.
    std::string ShareMountName;
    int32_t MinLogLevel = 0;
    // Hosts besides the login server's own that its login may name for the API and the object
    // service ("ServerHosts", optional; written only when it lists any).
    std::vector<std::string> ServerHosts;
};

class CServiceConfig {
public:
    CServiceConfig() = default;
    CServiceConfig(const CServiceConfig&) = delete;
    CServiceConfig& operator=(const CServiceConfig&) = delete;

    // The process-wide object, created on first use (at start-up, before other threads).
    static CServiceConfig* Instance();

    // Reads the file; a missing file ends the process. A file that cannot be read keeps the
    // current settings and is left as it is. Malformed JSON or a missing required key throws the
    // JSON library's exception. Always true otherwise.
    bool Load(const std::string& strPath);
    bool Reload();
    ServiceSettings GetSettings();
    // Replaces the whole record and writes the file.
    void SetSettings(const ServiceSettings& settings);
    // UserDir := <UserDataPath>/db/users/<account><first 4 hex digits of MD5(web URL)>.
    void GetUserDir(const std::string& strWebUrl, const std::string& strAccount);
    std::string GetConfigPath();

    // The folder-name form of an account: "/", "\", "%" and NUL are percent-encoded, so no
    // account can name a folder outside the users folder; other accounts stay as they are.
    static std::string AccountFolderName(const std::string& strAccount);

private:
    // Writes the record to the remembered path (temporary file, then rename); the caller
    // holds the mutex. False when nothing could be written.
    bool Save();

    ServiceSettings m_settings;
    std::mutex m_mutex;
    std::string m_strConfigPath;
};
