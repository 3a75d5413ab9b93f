#pragma once
// Server calls that one handler needs at the same time run side by side, each on a thread kept
// for such calls: a handler that asks three questions waits for the slowest answer, not for the
// three one after the other. The threads stay a while after their last call, and with them their
// connections to the server, so a call seldom pays for a new connection.

#include <functional>
#include <future>
#include <memory>

namespace servercalls {

// Runs fn on a kept thread (a new one when all are busy); its answer, or its exception, comes
// through the future.
void Run(std::function<void()> fn);

template <typename R>
std::future<R> Start(std::function<R()> fn) {
    auto pTask = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> answer = pTask->get_future();
    Run([pTask] { (*pTask)(); });
    return answer;
}

// Threads kept now (busy or idle).
int KeptThreads();

}  // namespace servercalls
