// Store mirror sync: brings one store's metadata from the server into its local metadata
// database in the background, one thread per store: the mirror's compressed pages, then the
// changes and deletions since the last sync, then the store's top level. Progress and the
// outcome go to a CTransNotity and through it to the caller's function.
#pragma once

#include <atomic>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "psdk/sdk/TransNotity.h"
#include "psdk/sdk/pstore.h"

namespace pbase {
class CFileStoreSyncEx;
}

namespace psdk {

class CStoreMetaSync {
public:
    CStoreMetaSync() = default;
    ~CStoreMetaSync();
    CStoreMetaSync(const CStoreMetaSync&) = delete;
    CStoreMetaSync& operator=(const CStoreMetaSync&) = delete;

    // Starts the store's sync unless one runs (then the new function is dropped). The file store
    // must stay open until the sync has ended.
    void Start(pbase::CFileStoreSyncEx* pFileStore, bool bAllowMirror, TransNotifyFunc fnNotify,
               const std::string& strRootDirId);
    // Joins the store's sync thread, if there is one.
    void Wait(const std::string& strStoreId);
    // Interrupts the store's sync thread at its next interruption point and joins it.
    void Stop(const std::string& strStoreId);
    bool IsRunning(const std::string& strStoreId);

    // The key of the permission version of a store's last complete sync.
    static constexpr const char* SYNC_AUTH_TIME = "SyncAuthTime";
    // Largest inflated mirror page.
    static constexpr uint32_t MAX_PAGE_BYTES = 10485760;

private:
    struct SyncTask {
        pbase::CFileStoreSyncEx* pFileStore = nullptr;
        std::shared_ptr<boost::thread> pThread;
        std::shared_ptr<CTransNotity> pNotify;
    };

    void SyncThread(const std::string& strStoreId, bool bAllowMirror, const std::string& strRootDirId);
    bool MirrorSync(const std::string& strStoreId, int32_t nShare);
    void IncrementalSync(const StoreInfo& storeInfo, int32_t nShare, const std::string& strDirId);
    // The task's bookkeeping and file store, read under the mutex.
    bool GetTask(const std::string& strStoreId, std::shared_ptr<CTransNotity>& pNotify,
                 pbase::CFileStoreSyncEx*& pFileStore);

    std::mutex m_mutex;
    std::map<std::string, SyncTask> m_mapTask;
    // Permission version of the last complete sync, one for all stores.
    std::atomic<int32_t> m_nLastAuthVersion{0};
};

class SCStoreMetaSync {
public:
    static CStoreMetaSync* instance();
};

}  // namespace psdk
