#include "psdk/sdk/ServerWait.h"

#include <cerrno>

#include "psdk/sdk/ExchangeWatch.h"

namespace serverwait {

namespace {

struct Verdict {
    std::mutex mutex;
    bool bSilent = false;
    // Steady milliseconds before which an answer does not end the silence.
    int64_t llHeldUntilMs = 0;
    // When the server was found silent (0: never); it stays so until heard after that.
    int64_t llFoundSilentMs = 0;
    int nLeftCalls = 0;
};
Verdict& TheVerdict() {
    static Verdict* s_pVerdict = new Verdict();  // calls left running may outlive the process's objects
    return *s_pVerdict;
}

void FoundSilentNow(Verdict& verdict, int64_t llNowMs) {
    if (verdict.llFoundSilentMs == 0 || psdk::LastHeardMs() >= verdict.llFoundSilentMs) {
        verdict.llFoundSilentMs = llNowMs;
    }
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

int64_t FoundSilentSinceMs() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    return verdict.llFoundSilentMs != 0 && psdk::LastHeardMs() < verdict.llFoundSilentMs ? verdict.llFoundSilentMs
                                                                                          : 0;
}

bool FoundSilent() { return FoundSilentSinceMs() != 0; }

void NoteWaitedInVain(Kind kind) {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    verdict.bSilent = true;
    if (kind == Kind::kFirstAnswer) FoundSilentNow(verdict, SteadyMs());
}

void NoteFoundSilent() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    FoundSilentNow(verdict, SteadyMs());
}

void NoteAnswered() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    if (SteadyMs() >= verdict.llHeldUntilMs && verdict.nLeftCalls == 0) verdict.bSilent = false;
}

void NoteUnreached() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    const int64_t llNowMs = SteadyMs();
    verdict.llHeldUntilMs = llNowMs + kUnreachedHoldMs;
    verdict.bSilent = true;
    FoundSilentNow(verdict, llNowMs);
}

void Forget() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    verdict.bSilent = false;
    verdict.llHeldUntilMs = 0;
    verdict.llFoundSilentMs = 0;
}

LeftCall::LeftCall() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    ++verdict.nLeftCalls;
}

LeftCall::~LeftCall() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    --verdict.nLeftCalls;
}

int LeftCalls() {
    Verdict& verdict = TheVerdict();
    std::lock_guard<std::mutex> lock(verdict.mutex);
    return verdict.nLeftCalls;
}

ScopedInterruption::ScopedInterruption(std::function<bool()> fnInterrupted) : m_fnPrevious(std::move(t_fnInterrupted)) {
    t_fnInterrupted = std::move(fnInterrupted);
}

ScopedInterruption::~ScopedInterruption() { t_fnInterrupted = std::move(m_fnPrevious); }

bool Interrupted() { return t_fnInterrupted && t_fnInterrupted(); }

}  // namespace serverwait
