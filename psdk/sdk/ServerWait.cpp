/*
 * Decides when a wait for a server call ends and keeps one process-wide verdict on whether the
 * server answers. A waiting loop asks EndNow whether to go on and hands the end it gets to
 * NoteEnd, which turns it into evidence. Silence is held in two forms: a flag that NoteAnswered
 * clears, and a start time that lapses by itself once psdk::LastHeardMs reaches it. Calls left
 * running register themselves and can keep the flag set. One mutex guards all of the verdict.
 */
#include "psdk/sdk/ServerWait.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "psdk/sdk/ExchangeWatch.h"

namespace serverwait {

namespace {

struct Verdict {
    std::mutex mutex;
    bool bSilent = false;
    // Steady milliseconds before which an answer does not end the silence.
    int64_t llHeldUntilMs = 0;
    // Nothing was heard from the server since then (0: not found silent), as found at llFoundAtMs.
    int64_t llSilentSinceMs = 0;
    int64_t llFoundAtMs = 0;
    // The calls whose waiter went on, while they run.
    std::vector<const LeftCall*> vecLeftCalls;
};
Verdict& TheVerdict() {
    static Verdict* s_pVerdict = new Verdict();  // calls left running may outlive the process's objects
    return *s_pVerdict;
}

// The caller holds the mutex. Hearing the server resets nothing here; the comparison alone lets
// the finding lapse. Silent since 5000 with the last byte at 4000 still holds, while a byte heard
// at 5000 ends it.
bool FoundSilentLocked(const Verdict& verdict) {
    return verdict.llSilentSinceMs != 0 && psdk::LastHeardMs() < verdict.llSilentSinceMs;
}

// A finding that still stands is kept, so repeated failures do not move its llFoundAtMs forward.
void FoundSilentSince(Verdict& verdict, int64_t llSinceMs) {
    if (psdk::LastHeardMs() >= llSinceMs || FoundSilentLocked(verdict)) return;
    verdict.llSilentSinceMs = llSinceMs;
    verdict.llFoundAtMs = SteadyMs();
}

thread_local std::function<bool()> t_fnInterrupted;

}  // namespace

int ErrnoOf(End end) {
    switch (end) {
        case End::kAnswered:
            return 0;
        case End::kInterrupted:
            return -EINTR;
        default:
            return -EIO;
    }
}

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Silent() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    return verdict.bSilent;
}

int64_t FoundSilentAtMs() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    return FoundSilentLocked(verdict) ? verdict.llFoundAtMs : 0;
}

bool FoundSilent() { return FoundSilentAtMs() != 0; }

void NoteWaitedInVain(Kind kind, int64_t llSinceMs) {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    verdict.bSilent = true;
    if (kind == Kind::kFirstAnswer) FoundSilentSince(verdict, llSinceMs);
}

void NoteFoundSilent(int64_t llSinceMs) {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    FoundSilentSince(verdict, llSinceMs);
}

// Clears the flag only; the found silence ends through LastHeardMs. Unheard runs here under the
// verdict's mutex, so it must not call a function that locks it again. An exchange unreached at
// 10000 holds the silence until 40000: an answer at 39999 changes nothing.
void NoteAnswered() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    const int64_t llNowMs = SteadyMs();
    if (llNowMs < verdict.llHeldUntilMs) return;
    for (const LeftCall* pLeft : verdict.vecLeftCalls) {
        if (pLeft->Unheard(llNowMs)) return;
    }
    verdict.bSilent = false;
}

void NoteUnreached() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    const int64_t llNowMs = SteadyMs();
    verdict.llHeldUntilMs = llNowMs + kUnreachedHoldMs;
    verdict.bSilent = true;
    FoundSilentSince(verdict, llNowMs);
}

// The left calls stay registered, since each destructor looks up its own entry and erases what it
// finds.
void Forget() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    verdict.bSilent = false;
    verdict.llHeldUntilMs = 0;
    verdict.llSilentSinceMs = 0;
    verdict.llFoundAtMs = 0;
}

End EndNow(Kind kind, int64_t llStartMs, const psdk::CallExchanges* pCalls) {
    const int64_t llNowMs = SteadyMs();
    if (kind == Kind::kRoute) {
        const int64_t llBegunMs = pCalls != nullptr ? pCalls->llBegunMs.load() : 0;
        if (llBegunMs == 0) return End::kAnswered;
        // With an exchange begun at 1000 and the server last heard at 3000, the route is over at
        // 9000 (6000 ms quiet). Heard all along, it is over at 61000, by the bound.
        const int64_t llQuietMs = llNowMs - std::max(llBegunMs, psdk::LastHeardMs());
        return llQuietMs >= kRouteQuietMs || llNowMs - llBegunMs >= kBoundMs ? End::kOver : End::kAnswered;
    }
    if (Interrupted()) return End::kInterrupted;
    if (kind == Kind::kFirstAnswer && pCalls != nullptr && pCalls->bUnreached) return End::kSilent;
    const bool bArrived = kind != Kind::kMoment && pCalls != nullptr && pCalls->bArrived;
    const int64_t llBoundMs = kind == Kind::kMoment ? kMomentMs : kBoundMs;
    return llNowMs - llStartMs >= llBoundMs && !bArrived ? End::kOver : End::kAnswered;
}

// An interruption is no evidence about the server, so it leaves the verdict alone. An unreached
// exchange is dated now because the server may have been heard since the wait began, and
// FoundSilentSince would then drop the older time.
void NoteEnd(Kind kind, End end, int64_t llStartMs) {
    if (kind != Kind::kMoment && kind != Kind::kFirstAnswer) return;
    if (end == End::kOver) NoteWaitedInVain(kind, llStartMs);
    // Its exchange reached no server: found silent from now.
    if (end == End::kSilent) NoteWaitedInVain(kind, SteadyMs());
}

LeftCall::LeftCall(std::shared_ptr<const psdk::CallExchanges> pCalls, int64_t llStartMs)
    : m_pCalls(std::move(pCalls)), m_llStartMs(llStartMs) {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    verdict.vecLeftCalls.push_back(this);
}

// Unregistering under the mutex comes before the members go, so NoteAnswered cannot be reading
// this call while it is destroyed.
LeftCall::~LeftCall() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    std::vector<const LeftCall*>& vecLeft = verdict.vecLeftCalls;
    vecLeft.erase(std::find(vecLeft.begin(), vecLeft.end(), this));
}

bool LeftCall::Unheard(int64_t llNowMs) const {
    // Not known what its exchanges do: it may be unheard.
    if (m_pCalls == nullptr || m_pCalls->bUnreached) return true;
    // Its reply came whole: what is left is work here.
    if (m_pCalls->bArrived) return false;
    // Exchanges it waits for on other threads are not seen: nothing heard since it began is quiet.
    const int64_t llSinceMs = std::max({m_llStartMs, m_pCalls->llBegunMs.load(), m_pCalls->llHeardMs.load()});
    return llNowMs - llSinceMs >= kLeftQuietMs;
}

int LeftCalls() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    return static_cast<int>(verdict.vecLeftCalls.size());
}

// Scopes nest on a thread: the inner one sets the outer function aside and puts it back at its
// end. They must therefore end on the thread that made them, in reverse order.
ScopedInterruption::ScopedInterruption(std::function<bool()> fnInterrupted) : m_fnPrevious(std::move(t_fnInterrupted)) {
    t_fnInterrupted = std::move(fnInterrupted);
}

ScopedInterruption::~ScopedInterruption() { t_fnInterrupted = std::move(m_fnPrevious); }

bool Interrupted() { return t_fnInterrupted && t_fnInterrupted(); }

}  // namespace serverwait
