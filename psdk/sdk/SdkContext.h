// The SDK's process-wide entry object: log set-up, process locale and sender set-up, the server
// after login, the SDK's data folder and the per-store API objects.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace psdk {

class CRemoteStore;

class CSdkContext {
public:
    CSdkContext() = default;
    // The context owns its store objects (the process-wide one is never destroyed).
    ~CSdkContext();
    CSdkContext(const CSdkContext&) = delete;
    CSdkContext& operator=(const CSdkContext&) = delete;

    void Init();
    // glog into the folder (created when missing), entries older than nDays removed first.
    // nMinLevel: 0 INFO .. 3 FATAL. With bKeepStderr false only FATAL goes to standard error too.
    void InitLog(const std::string& strLogDir, int nMinLevel, int nDays, const std::string& strProgram,
                 bool bKeepStderr);
    void SetDataDir(const std::string& strDir);
    std::string GetDataDir();
    // Points the sender at the server and opens the permission cache in <data folder>/db.
    void SetServer(const std::string& strApiUrl, const std::string& strOssUrl, const std::string& strToken);
    void SetToken(const std::string& strToken);
    // The store's API object, created on first use and kept until the process ends.
    CRemoteStore* GetRemoteStore(const std::string& strStoreId);
    void Shutdown();

private:
    std::mutex m_mutex;
    std::map<std::string, CRemoteStore*> m_mapRemoteStore;
    std::string m_strDataDir;
    std::mutex m_mutexDataDir;
};

class SCSdkContext {
public:
    static CSdkContext* instance();
};

}  // namespace psdk
