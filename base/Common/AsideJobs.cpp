/*
 * Runs each job on its own thread through std::async and keeps the futures under one mutex, for
 * Run to prune and WaitAll to wait on.
 */
#include "base/Common/AsideJobs.h"

#include <chrono>
#include <exception>

#include <glog/logging.h>

namespace pbase {

namespace {

bool Ended(const std::future<void>& job) {
    return job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

void CAsideJobs::Run(std::function<void()> fnJob) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Jobs that ended leave the list as new ones come.
    std::vector<std::future<void>> vecLeft;
    for (auto& job : m_vecJobs) {
        // Unfinished futures must be kept: destroying one from std::async blocks until its job
        // ends.
        if (!Ended(job)) vecLeft.push_back(std::move(job));
    }
    m_vecJobs = std::move(vecLeft);
    m_vecJobs.push_back(std::async(std::launch::async, [fnJob = std::move(fnJob)] {
        try {
            fnJob();
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
    }));
}

void CAsideJobs::WaitAll() {
    std::vector<std::future<void>> vecJobs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapped out so that the waiting happens without the lock and Run stays usable meanwhile.
        vecJobs.swap(m_vecJobs);
    }
    for (auto& job : vecJobs) job.wait();
}

}  // namespace pbase
