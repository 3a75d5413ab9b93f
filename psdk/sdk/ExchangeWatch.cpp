#include "psdk/sdk/ExchangeWatch.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "psdk/sdk/ServerWait.h"

namespace psdk {

namespace {

using serverwait::SteadyMs;

// When the server was last heard from, in steady milliseconds.
std::atomic<int64_t> g_llHeardMs{0};

thread_local ScopedExchangeWatch* t_pWatch = nullptr;

}  // namespace

void NoteServerHeard() {
    const int64_t llNow = SteadyMs();
    int64_t llSeen = g_llHeardMs.load();
    while (llSeen < llNow && !g_llHeardMs.compare_exchange_weak(llSeen, llNow)) {}
}

int64_t LastHeardMs() { return g_llHeardMs.load(); }

ScopedExchangeWatch::ScopedExchangeWatch(int64_t llQuietMs, std::function<bool()> fnStop)
    : m_llQuietMs(llQuietMs), m_llStartMs(SteadyMs()), m_fnStop(std::move(fnStop)), m_pPrevious(t_pWatch) {
    t_pWatch = this;
}

ScopedExchangeWatch::~ScopedExchangeWatch() { t_pWatch = m_pPrevious; }

bool ScopedExchangeWatch::GivenUp() {
    if (m_bGivenUp) return true;
    if (m_fnStop && m_fnStop()) {
        m_bStopped = true;
        m_bGivenUp = true;
        return true;
    }
    // The server was found silent a moment before this watch began, and not heard since: this one
    // need not wait that long again (a reader's next read, the readers waiting beside it). A watch
    // that starts later tries the server again.
    const int64_t llFoundMs = serverwait::FoundSilentAtMs();
    if (llFoundMs != 0 && m_llStartMs - llFoundMs < m_llQuietMs) {
        m_bGivenUp = true;
        return true;
    }
    const int64_t llQuietSinceMs = std::max(g_llHeardMs.load(), m_llStartMs);
    if (SteadyMs() - llQuietSinceMs > m_llQuietMs) {
        serverwait::NoteFoundSilent(llQuietSinceMs + 1);
        m_bGivenUp = true;
    }
    return m_bGivenUp;
}

ScopedExchangeWatch* ScopedExchangeWatch::Current() { return t_pWatch; }

bool ScopedExchangeWatch::CurrentGivesUp() {
    // A watch inside another (a moment's question inside a read) gives up with it too.
    for (ScopedExchangeWatch* pWatch = t_pWatch; pWatch != nullptr; pWatch = pWatch->m_pPrevious) {
        if (pWatch->GivenUp()) return true;
    }
    return false;
}

}  // namespace psdk
