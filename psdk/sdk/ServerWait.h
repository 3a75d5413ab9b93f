#pragma once
// How long a caller waits for a server call, and what it is told when the wait ends. Only the wait
// is bounded, on the caller's side: the call itself runs on for as long as the sender's time-outs
// allow, and its outcome is applied when it comes.
//
// Two kinds of wait:
// - a moment (kMomentMs), for a caller with something here to go on with (a change it can keep, a
//   folder listed before): not waited at all while the server is silent;
// - a first answer (up to kFirstAnswerMs), for what the drive has never had from the server (the
//   children of a folder never listed): not waited at all once the server was found silent and has
//   not been heard since. A server that says nothing while it builds a large answer is slow, not
//   silent: within the bound only a signal or an exchange of the call that reached no server
//   ends it early.
//
// A wait ends (End) with the answer; kInterrupted when the program behind the wait was interrupted
// by a signal (the program gets EINTR); kOver when its bound passed; kSilent when the server was
// known silent or unreachable. For a first answer the last two are EIO, never an invented answer;
// for a moment the caller goes on with what it has here.
//
// The verdict on the server is one for the process:
// - silent (moments are not waited): a moment passed in vain, a first answer's wait did not end
//   with an answer, or a call's exchange reached no server; it ends once a handler's call is
//   answered, unless calls whose waiter went on still run (their own outcome judges the server),
//   or an exchange reached no server a short while ago (a server that drops some routes answers
//   others);
// - found silent (first answers are not waited): a first answer's wait reached its bound with nothing
//   heard from the server since it began, a call's exchange reached no server, or a read heard
//   nothing for its quiet time; it ends as soon as the server is heard (a byte of any exchange).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace serverwait {

// The wait of a caller with something here to go on with.
constexpr int64_t kMomentMs = 2000;
// The longest wait for what the drive never had from the server.
constexpr int64_t kFirstAnswerMs = 60000;
// How often a wait looks whether its program was interrupted.
constexpr int64_t kLookMs = 100;
// After an exchange reached no server, answers end the silence only this much later.
constexpr int64_t kUnreachedHoldMs = 30000;

enum class Kind { kMoment, kFirstAnswer };
enum class End { kAnswered, kInterrupted, kOver, kSilent };

// What a program is told when its wait for a first answer ends without one: -EINTR or -EIO (0 for
// an answer).
int ErrnoOf(End end);

int64_t SteadyMs();

// The verdict.
bool Silent();
bool FoundSilent();
// When the server was found silent, while it has not been heard since it was silent (else 0).
int64_t FoundSilentAtMs();
// A wait of the kind that began at llSinceMs ended without the answer (End kOver, or kSilent for a
// call's unreached exchange): the server counts as silent; and as found silent, unless it was a
// moment, when nothing was heard from it since the wait began.
void NoteWaitedInVain(Kind kind, int64_t llSinceMs);
// Nothing was heard from the server since llSinceMs (a read's quiet time).
void NoteFoundSilent(int64_t llSinceMs);
// A handler's call was answered, or one of its exchanges reached no server.
void NoteAnswered();
void NoteUnreached();
// The verdict starts anew: the server counts as heard (a new login, a test).
void Forget();

// A call whose waiter went on without its answer, while it runs.
class LeftCall {
public:
    LeftCall();
    ~LeftCall();
    LeftCall(const LeftCall&) = delete;
    LeftCall& operator=(const LeftCall&) = delete;
};
// Calls whose waiter went on, still running.
int LeftCalls();

// What tells a wait on the current thread that its program was interrupted (a file-system call's
// INTERRUPT), while the scope lives.
class ScopedInterruption {
public:
    explicit ScopedInterruption(std::function<bool()> fnInterrupted);
    ~ScopedInterruption();
    ScopedInterruption(const ScopedInterruption&) = delete;
    ScopedInterruption& operator=(const ScopedInterruption&) = delete;

private:
    std::function<bool()> m_fnPrevious;
};
// Whether the program behind the current thread's wait was interrupted.
bool Interrupted();

// Waits under lock until fnDone, by the rule of kind: from llStartMs (the call's start, so that
// callers who join a call wait no longer than its first caller) for the kind's bound; not at all
// when the server is silent, for a moment, or found silent, for a first answer. fnUnreached: an
// exchange of the call reached no server (ends a first answer's wait at once). The verdict is noted
// when the wait ends in vain.
template <typename Done>
End Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, Done fnDone, Kind kind,
         int64_t llStartMs, const std::function<bool()>& fnUnreached = nullptr) {
    if (fnDone()) return End::kAnswered;
    if (kind == Kind::kMoment ? Silent() : FoundSilent()) return End::kSilent;
    const int64_t llUntilMs = llStartMs + (kind == Kind::kMoment ? kMomentMs : kFirstAnswerMs);
    for (;;) {
        const int64_t llNowMs = SteadyMs();
        if (llNowMs >= llUntilMs) {
            NoteWaitedInVain(kind, llStartMs);
            return End::kOver;
        }
        const int64_t llSliceMs = std::min(kLookMs, llUntilMs - llNowMs);
        if (cond.wait_for(lock, std::chrono::milliseconds(llSliceMs), fnDone)) return End::kAnswered;
        lock.unlock();
        const bool bInterrupted = Interrupted();
        const bool bUnreached = kind == Kind::kFirstAnswer && fnUnreached && fnUnreached();
        lock.lock();
        if (fnDone()) return End::kAnswered;
        if (bInterrupted) return End::kInterrupted;
        if (bUnreached) {
            NoteWaitedInVain(kind, SteadyMs());
            return End::kSilent;
        }
    }
}

}  // namespace serverwait
