#include "psdk/sdk/ExchangeWatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace psdk {

namespace {

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the server was last heard from, in steady milliseconds.
std::atomic<int64_t> g_llHeardMs{0};
// When a watch last found the server silent, and how long it had been silent then.
std::atomic<int64_t> g_llSilentAtMs{0};
std::atomic<int64_t> g_llSilentForMs{0};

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
    const int64_t llNow = SteadyMs();
    const int64_t llHeard = g_llHeardMs.load();
    const int64_t llSilentAt = g_llSilentAtMs.load();
    // Another watch found the server silent as long as this one waits, a moment ago, and nothing
    // was heard since: this one need not wait that long again (a reader's next read, the readers
    // waiting beside it). A watch that starts later tries the server again.
    if (llSilentAt > llHeard && g_llSilentForMs.load() >= m_llQuietMs && m_llStartMs - llSilentAt < m_llQuietMs) {
        m_bGivenUp = true;
        return true;
    }
    const int64_t llSilentFor = llNow - std::max(llHeard, m_llStartMs);
    if (llSilentFor > m_llQuietMs) {
        g_llSilentForMs = llSilentFor;
        g_llSilentAtMs = llNow;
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
