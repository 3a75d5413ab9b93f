#pragma once
// How long a caller waits for a server call, and what it is told when the wait ends. Only the wait
// is bounded, on the caller's side: the call itself runs on for as long as the sender's time-outs
// allow, and its outcome is applied when it comes.
//
// Four kinds of wait:
// - a moment (kMomentMs), for a caller with something here to go on with (a change it can keep, a
//   folder listed before): not waited at all while the server is silent;
// - a first answer (up to kBoundMs), for what the drive has never had from the server (the
//   children of a folder never listed): not waited at all once the server was found silent and has
//   not been heard since. A server that says nothing while it builds a large answer is slow, not
//   silent: within the bound only a signal or an exchange of the call that reached no server
//   ends it early;
// - a read (up to kBoundMs), for content a program reads that is not here: its fetch fails once
//   nothing was heard from the server for kReadQuietMs (the read then fails), and the read ends at
//   the bound while a slow fetch goes on and keeps what it brings for the next read;
// - a route of the local API, for its handler: seconds on a silent server, longer while the
//   server answers. The handler is waited for while it works here (no exchange of its under way)
//   and while the server is heard; the wait ends once an exchange of the handler has heard nothing
//   from the server for kRouteQuietMs, or has run for the bound.
// The bound is what a caller waits for the server: a call whose reply has come whole within it is
// waited for to its end (reading and storing the reply is work here), unless a later exchange of
// it starts again past the bound.
//
// A wait ends (End) with the answer; kInterrupted when the program behind the wait was interrupted
// by a signal (the program gets EINTR); kOver when its bound passed; kSilent when the server was
// known silent or unreachable. For a first answer or a read the last two are EIO, never an
// invented answer; for a moment the caller goes on with what it has here.
//
// The verdict on the server is one for the process, and follows the freshest evidence:
// - silent (moments are not waited): a moment passed in vain, a first answer's wait did not end
//   with an answer, or a call's exchange reached no server; it ends once a handler's call is
//   answered, unless the server is still not answering others: an exchange reached no server a
//   short while ago (kUnreachedHoldMs: a server that drops some routes answers others), or a call
//   whose waiter went on is unheard (one of its exchanges reached no server, or it has heard
//   nothing of its own for kLeftQuietMs: a server stopped mid-call, a route it holds). A left call
//   that is heard (a reply trickling in) or works here on a whole reply keeps nothing silent;
// - found silent (first answers are not waited): a first answer's wait reached its bound with nothing
//   heard from the server since it began, a call's exchange reached no server, or a read heard
//   nothing for its quiet time; it ends as soon as the server is heard (a byte of any exchange).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "psdk/sdk/ExchangeOutcomes.h"

namespace serverwait {

// The wait of a caller with something here to go on with.
constexpr int64_t kMomentMs = 2000;
// The longest wait for what the drive never had from the server, and for a read's bytes.
constexpr int64_t kBoundMs = 60000;
// A read's fetch fails once nothing was heard from the server for this long.
constexpr int64_t kReadQuietMs = 5000;
// A route answers without its handler once an exchange of the handler heard nothing for this long.
constexpr int64_t kRouteQuietMs = 6000;
// How often a wait looks whether its program was interrupted.
constexpr int64_t kLookMs = 100;
// After an exchange reached no server, answers end the silence only this much later.
constexpr int64_t kUnreachedHoldMs = 30000;
// A call whose waiter went on keeps the server silent once it has heard nothing of its own for this
// long (as long as a read's fetch waits for a byte).
constexpr int64_t kLeftQuietMs = kReadQuietMs;

enum class Kind { kMoment, kFirstAnswer, kRead, kRoute };
enum class End { kAnswered, kInterrupted, kOver, kSilent };

// What a program is told when its wait for a first answer or a read ends without one: -EINTR or
// -EIO (0 for an answer).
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

// A call whose waiter went on without its answer, while it runs. pCalls: what the call's exchanges
// are doing; llStartMs: when the call began.
class LeftCall {
public:
    LeftCall(std::shared_ptr<const psdk::CallExchanges> pCalls, int64_t llStartMs);
    ~LeftCall();
    LeftCall(const LeftCall&) = delete;
    LeftCall& operator=(const LeftCall&) = delete;

    // Whether the call says the server is not answering it: one of its exchanges reached no server,
    // or it has heard nothing of its own for kLeftQuietMs (since it began, or since its exchange
    // under way began) and has no whole reply to work on here.
    bool Unheard(int64_t llNowMs) const;

private:
    std::shared_ptr<const psdk::CallExchanges> m_pCalls;
    int64_t m_llStartMs;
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

// How a wait of the kind that began at llStartMs ends now, short of the answer (kAnswered: it goes
// on). pCalls: what the call's exchanges are doing (none: not known). Called without the waiter's
// lock (it asks whether the program was interrupted).
End EndNow(Kind kind, int64_t llStartMs, const psdk::CallExchanges* pCalls);
// The verdict on a wait of the kind that ended (End) without the answer.
void NoteEnd(Kind kind, End end, int64_t llStartMs);

// Waits under lock until fnDone, by the rule of kind: from llStartMs (the call's start, so that
// callers who join a call wait no longer than its first caller); not at all when the server is
// silent, for a moment, or found silent, for a first answer. pCalls: what the call's exchanges are
// doing (one that reached no server ends a first answer's wait at once; a reply come whole lets the
// wait go past the bound; a route's wait ends by them). The verdict is noted when the wait ends.
template <typename Done>
End Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, Done fnDone, Kind kind,
         int64_t llStartMs, const psdk::CallExchanges* pCalls = nullptr) {
    if (fnDone()) return End::kAnswered;
    if (kind == Kind::kMoment ? Silent() : kind == Kind::kFirstAnswer && FoundSilent()) return End::kSilent;
    for (;;) {
        if (cond.wait_for(lock, std::chrono::milliseconds(kLookMs), fnDone)) return End::kAnswered;
        lock.unlock();
        const End end = EndNow(kind, llStartMs, pCalls);
        lock.lock();
        if (fnDone()) return End::kAnswered;
        if (end != End::kAnswered) {
            NoteEnd(kind, end, llStartMs);
            return end;
        }
    }
}

}  // namespace serverwait
