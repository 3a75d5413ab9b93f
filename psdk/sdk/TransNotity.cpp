#include "psdk/sdk/TransNotity.h"

#include <glog/logging.h>

namespace psdk {

void CTransNotity::Add(const std::string& strId, const std::string& strFileId, const std::string& strName,
                       int64_t llTotal, int32_t nNodeCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Item item;
    item.counter.SetTotal(llTotal);
    item.counter.SetFileId(strFileId);
    item.counter.SetName(strName);
    item.nNodeTotal = nNodeCount == 0 ? 1u : static_cast<uint32_t>(nNodeCount);
    m_mapTransInfo[strId] = item;
    LOG(INFO) << "TransNotify Add File or Dir ID " << strId << " total = " << llTotal << " node num "
              << item.nNodeTotal;
}

void CTransNotity::Remove(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapTransInfo.erase(strId);
    LOG(INFO) << "TransNotify Remove File or Dir ID " << strId;
}

bool CTransNotity::IsExist(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapTransInfo.count(strId) != 0;
}

void CTransNotity::AddFinishedBytes(const std::string& strId, int64_t llBytes, bool bNotify) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapTransInfo.find(strId);
    if (it == m_mapTransInfo.end()) return;
    it->second.llFinished += llBytes;
    if (!bNotify || !m_fnNotify) return;
    TransInfo info = it->second.counter.Update(it->second.llFinished);
    // 100 only once the transfer is finished.
    if (info.nPercent >= 100) info.nPercent = 99;
    m_fnNotify(strId, info, Result(CODE_OK));
}

void CTransNotity::SetFinished(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapTransInfo.find(strId);
    if (it == m_mapTransInfo.end()) return;
    TransInfo info = it->second.counter.Update(it->second.counter.GetTotal());
    info.nPercent = 100;
    m_mapTransInfo.erase(it);
    if (m_fnNotify) m_fnNotify(strId, info, Result(CODE_OK));
}

void CTransNotity::Error(const std::string& strId, const Result& result, bool bNotifyAbsent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapTransInfo.find(strId);
    if (it == m_mapTransInfo.end()) {
        if (bNotifyAbsent && m_fnNotify) m_fnNotify(strId, TransInfo(), result);
        return;
    }
    TransInfo info = it->second.counter.Update(it->second.llFinished);
    if (m_fnNotify) m_fnNotify(strId, info, result);
}

}  // namespace psdk
