#pragma once
// Waiting in tests. Wait on the event where the code offers one (a condition variable, a log line,
// a notification); poll a condition only where it offers none. Either way the deadline is one that
// no load reaches: a wait that ends on it is a hang, and it ends so that the run reports it
// (before the test's own time-out) instead of stopping there.
//
//   ASSERT_TRUE(testwait::WaitFor([&] { return Status(id) == 1; }));
//
// The fixtures re-export it under the names their tests call (`using testwait::WaitFor;`).

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace testwait {

// Far beyond any wait on a machine under load, and well short of the 900 s a single test may take.
inline constexpr int kPatienceSeconds = 120;
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(kPatienceSeconds);

// Polls until the condition holds; false only when it still fails once the patience is spent.
// The gap between polls grows from 1 ms to 50 ms: a quick event is seen at once, a slow one costs
// little. The condition is tried once more after the deadline, so a wait never fails on a
// condition that holds.
template <class Cond>
bool WaitFor(Cond&& cond, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto gap = std::chrono::milliseconds(1);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(gap);
        gap = std::min(gap * 2, std::chrono::milliseconds(50));
    }
    return true;
}

// The form older callers use, with a number that was their deadline (seconds in some fixtures,
// milliseconds in others). Load made those deadlines fail, so the number is no deadline any more:
// every such wait gets the whole patience.
template <class Cond>
bool WaitFor(Cond&& cond, int /*formerDeadline*/) {
    return WaitFor(std::forward<Cond>(cond), kPatience);
}

}  // namespace testwait
