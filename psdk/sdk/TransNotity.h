// Transfer bookkeeping: the progress of running transfers, one entry per id, turned into calls of
// one progress callback. Stand-in with the operations the store mirror sync uses, until the SDK
// transfers bring the full bookkeeping (throttling, muting, file and directory counts).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/Common/TransCount.h"
#include "psdk/sdk/HttpPkg.h"

namespace psdk {

// (id, progress, result)
using TransNotifyFunc = std::function<void(const std::string&, const TransInfo&, const Result&)>;

class CTransNotity {
public:
    CTransNotity() = default;
    CTransNotity(const CTransNotity&) = delete;
    CTransNotity& operator=(const CTransNotity&) = delete;

    // Set before any transfer runs (no lock).
    void SetNotify(TransNotifyFunc fn) { m_fnNotify = std::move(fn); }
    // Starts (or restarts) the bookkeeping of an id; a node count of 0 counts as 1.
    void Add(const std::string& strId, const std::string& strFileId, const std::string& strName, int64_t llTotal,
             int32_t nNodeCount);
    void Remove(const std::string& strId);
    bool IsExist(const std::string& strId);
    void AddFinishedBytes(const std::string& strId, int64_t llBytes, bool bNotify);
    // Percent 100 to the callback, then the id is forgotten.
    void SetFinished(const std::string& strId);
    // The error and the id's progress to the callback; the id stays. An unknown id is reported
    // (with an empty progress) only when bNotifyAbsent is set.
    void Error(const std::string& strId, const Result& result, bool bNotifyAbsent);

private:
    struct Item {
        pbase::CTransCount counter;
        int64_t llFinished = 0;
        uint32_t nNodeTotal = 1;
    };

    std::mutex m_mutex;
    std::map<std::string, Item> m_mapTransInfo;
    TransNotifyFunc m_fnNotify;
};

}  // namespace psdk
