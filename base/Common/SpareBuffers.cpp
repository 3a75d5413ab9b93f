/*
 * Keeps the memory of used strings in a list, oldest first: Keep appends a buffer, Take hands out
 * the first one large enough, and both drop expired ones on the way. Each pool also enters itself
 * in a process-wide list, through which DropStaleEverywhere reaches idle pools. That list's mutex
 * is taken before a pool's own, never after it.
 */
#include "base/Common/SpareBuffers.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pbase {

namespace {
// Every pool of the process (the process-wide ones are never destroyed).
std::mutex& PoolsMutex() {
    // Never deleted, so a pool destroyed late in the process's exit still finds the mutex and the
    // list.
    static std::mutex* s_pMutex = new std::mutex();
    return *s_pMutex;
}
std::vector<CSpareBuffers*>& Pools() {
    static std::vector<CSpareBuffers*>* s_pPools = new std::vector<CSpareBuffers*>();
    return *s_pPools;
}
}  // namespace

CSpareBuffers::CSpareBuffers(size_t nMost, size_t nLeast, int64_t llKeepMs)
    : m_nMost(nMost), m_nLeast(nLeast), m_keep(llKeepMs) {
    std::lock_guard<std::mutex> lock(PoolsMutex());
    Pools().push_back(this);
}

CSpareBuffers::~CSpareBuffers() {
    std::lock_guard<std::mutex> lock(PoolsMutex());
    Pools().erase(std::remove(Pools().begin(), Pools().end(), this), Pools().end());
}

size_t CSpareBuffers::DropStaleEverywhere() {
    std::lock_guard<std::mutex> lockPools(PoolsMutex());
    size_t nDropped = 0;
    for (CSpareBuffers* pPool : Pools()) {
        // Declared before the lock and so destroyed after it: the memory is freed when the pool is
        // usable again.
        std::list<Spare> listStale;
        std::lock_guard<std::mutex> lock(pPool->m_mutex);
        pPool->TakeStale(Clock::now(), listStale);
        nDropped += listStale.size();
    }
    return nDropped;
}

void CSpareBuffers::TakeStale(Clock::time_point now, std::list<Spare>& listStale) {
    for (auto it = m_listSpares.begin(); it != m_listSpares.end();) {
        // Fetched before the splice, after which the iterator walks the other list.
        auto itNext = std::next(it);
        if (now - it->since > m_keep) listStale.splice(listStale.end(), m_listSpares, it);
        it = itNext;
    }
}

std::string CSpareBuffers::Take(size_t nSize) {
    std::string strTaken;
    std::list<Spare> listStale;  // freed once the lock is let go
    std::lock_guard<std::mutex> lock(m_mutex);
    TakeStale(Clock::now(), listStale);
    for (auto it = m_listSpares.begin(); it != m_listSpares.end(); ++it) {
        if (it->strBuffer.capacity() >= nSize) {
            strTaken = std::move(it->strBuffer);
            m_listSpares.erase(it);
            break;
        }
    }
    return strTaken;
}

void CSpareBuffers::Keep(std::string&& strBuffer) {
    // Nothing is moved out here, so the memory stays with the caller's string.
    if (strBuffer.capacity() < m_nLeast) return;
    strBuffer.clear();
    const Clock::time_point now = Clock::now();
    std::list<Spare> listStale;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Done before counting, so that an expired buffer does not take the place of this one.
    TakeStale(now, listStale);
    if (m_listSpares.size() < m_nMost) m_listSpares.push_back(Spare{std::move(strBuffer), now});
}

}  // namespace pbase
