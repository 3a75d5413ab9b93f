// Jobs that each run on a thread of their own: a question to a person, or work that may ask one, so
// that no answer holds back the caller or any other job.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace pbase {

class CAsideJobs {
public:
    CAsideJobs() = default;
    ~CAsideJobs() { WaitAll(); }
    CAsideJobs(const CAsideJobs&) = delete;
    CAsideJobs& operator=(const CAsideJobs&) = delete;

    // Starts the job at once; what it throws is logged, never passed on.
    void Run(std::function<void()> fnJob);
    // Waits for every job started so far (a stop; never from a job).
    void WaitAll();

private:
    std::mutex m_mutex;
    std::vector<std::future<void>> m_vecJobs;
};

}  // namespace pbase
