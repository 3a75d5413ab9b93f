/*
 * Stops, finishes and resumes the tasks that derived engines run on the base class's workers. A
 * stop takes effect here first and is told to the server in a call of its own; until that call
 * ends the task stays in m_setStopping, so that a poll can recognise this client's own pause or
 * cancel. Finished ids refuse further controls, and stopped ones leave their byte count for the
 * run that continues them. m_mutexRun guards this bookkeeping, and m_condRun wakes both the polls
 * and those waiting for stop calls to end.
 */
#include "psdk/sdk/TaskEngine.h"

#include <chrono>

#include "psdk/sdk/ServerCalls.h"
#include "psdk/sdk/TransferPath.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

// The path is kept as a pointer, not copied, so it must outlive the engine.
CTaskEngine::CTaskEngine(const char* szStageStatePath)
    : pbase::CAsynHander<std::string>(3), m_szStageStatePath(szStageStatePath) {}

Result CTaskEngine::PauseTask(const std::string& strTaskId) { return StopTask(strTaskId, "paused"); }

Result CTaskEngine::StopTask(const std::string& strTaskId, const char* szState,
                             std::function<Result(const Result&)> fnTaken) {
    // Read before Remove drops the progress entry below; afterwards ReachedWhenStopped would have
    // no byte count to give.
    CTransNotity::Reached reached;
    const bool bReached = m_transNotify.GetReached(strTaskId, &reached);
    {
        // The lock is released before RemoveAndWait, because worker code that calls MarkFinished
        // or IsStoppedHere takes the same mutex.
        std::lock_guard<std::mutex> lk(m_mutexRun);
        if (m_setFinished.count(strTaskId)) return TaskFinished(szState);
        if (bReached) m_mapStopped[strTaskId] = reached;
        m_setStopping.insert(strTaskId);
        ++m_nStopCalls;
    }
    // Here at once: the task leaves the queue and its worker, its progress entry goes, the polls
    // wake; a person's pause does not wait for a server that is slow to answer.
    RemoveAndWait(strTaskId);
    m_transNotify.Remove(strTaskId);
    WakePolls();
    // The server is told beside, and what follows its taking it (a cancel's clean-up) runs there.
    const std::string strState = szState;
    // The id, state and callback are captured by value: the call may still be running after this
    // method has given up waiting and returned.
    servercalls::Answer<Result> answer = servercalls::Start<Result>([this, strTaskId, strState, fnTaken] {
        Result r = UpdateStageState(strTaskId, "", strState, "");
        if (r.IsOK() && fnTaken) r = fnTaken(r);
        {
            std::lock_guard<std::mutex> lk(m_mutexRun);
            // Erasing by iterator takes out a single entry. Two overlapping stops of one task hold
            // two, and the first to end must not hide the other from IsStoppedHere.
            m_setStopping.erase(m_setStopping.find(strTaskId));
            --m_nStopCalls;
        }
        m_condRun.notify_all();
        return r;
    });
    std::optional<Result> taken = answer.GetWithin(std::chrono::milliseconds(kStopAnswerWaitMs));
    if (taken) return *taken;
    return Result(CODE_OK, std::string("The task is ") + szState + " here; the server learns it when it answers");
}

void CTaskEngine::WaitStopCalls() {
    std::unique_lock<std::mutex> lk(m_mutexRun);
    m_condRun.wait(lk, [this] { return m_nStopCalls == 0; });
}

bool CTaskEngine::IsTaskEnded(const std::string& strTaskId) { return m_transNotify.IsNotExist(strTaskId); }

void CTaskEngine::ReportError(const std::string& strTaskId, const std::string& strStage, const Result& result) {
    m_transNotify.Error(strTaskId, result, true);
    if (result.m_strCode != CODE_NoConnectServer) UpdateStageState(strTaskId, strStage, "error", result.m_strMessage);
}

Result CTaskEngine::UpdateStageState(const std::string& strTaskId, const std::string& strStage,
                                     const std::string& strState, const std::string& strMessage) {
    CHttpPkg pkg = TaskPkg(CHttpPkg::PUT, m_szStageStatePath, strTaskId);
    pkg.SetHeader("X-PFS-runStage", strStage);
    pkg.SetHeader("X-PFS-runState", strState);
    // Messages carry local names, which may hold line breaks: a header value must not.
    pkg.SetHeader("X-PFS-runState-errorMessage", StripControlChars(strMessage));
    return remote::SendPlain(pkg);
}

bool CTaskEngine::IsTaskRunning(const std::string& strTaskId) {
    std::lock_guard<std::mutex> lk(m_mutexRun);
    return m_setRunning.count(strTaskId) > 0;
}

// Call this after the progress entry is gone. The polls' condition reads m_transNotify, which
// m_mutexRun does not guard, so the mutex is taken and released once before notifying: a poll that
// has just found the entry present is then already asleep. Without that it could miss the wake-up
// and sleep its whole period.
void CTaskEngine::WakePolls() {
    { std::lock_guard<std::mutex> lk(m_mutexRun); }
    m_condRun.notify_all();
}

void CTaskEngine::WaitPollPeriod(const std::string& strTaskId) {
    std::unique_lock<std::mutex> lk(m_mutexRun);
    m_condRun.wait_for(lk, std::chrono::milliseconds(m_llPollMs), [&] { return m_transNotify.IsNotExist(strTaskId); });
}

bool CTaskEngine::IsPollOver(int32_t nProgress, const std::string& strState) {
    // A negative progress also ends the poll: -1 becomes 4294967295 in the cast, which is above
    // 100.
    return static_cast<uint32_t>(nProgress) >= 100 || strState == "pause" || strState == "paused" ||
           strState == "cancelled" || strState == "error" || strState == "done";
}

bool CTaskEngine::IsStoppedHere(const std::string& strTaskId, const std::string& strState) {
    if (strState != "paused" && strState != "cancelled") return false;
    std::lock_guard<std::mutex> lk(m_mutexRun);
    return m_setStopping.count(strTaskId) > 0 || m_transNotify.IsNotExist(strTaskId);
}

Result CTaskEngine::TaskStopped() { return Result("TaskStopped", "the task was paused or cancelled"); }

void CTaskEngine::MarkFinished(const std::string& strTaskId) {
    std::lock_guard<std::mutex> lk(m_mutexRun);
    m_setFinished.insert(strTaskId);
    m_mapStopped.erase(strTaskId);
}

void CTaskEngine::ForgetFinished(const std::string& strTaskId) {
    std::lock_guard<std::mutex> lk(m_mutexRun);
    m_setFinished.erase(strTaskId);
}

Result CTaskEngine::QueueResumed(const std::string& strTaskId, const std::string& strServerStage,
                                 const char* szLastStage) {
    if (IsFinishedHere(strTaskId)) {
        if (strServerStage == szLastStage) return TaskFinished("continued");
        // The id must be forgotten before the new run, or StopTask would refuse to pause or cancel
        // it as already finished.
        ForgetFinished(strTaskId);
    }
    Add(strTaskId);
    return Result(CODE_OK);
}

bool CTaskEngine::IsFinishedHere(const std::string& strTaskId) {
    std::lock_guard<std::mutex> lk(m_mutexRun);
    return m_setFinished.count(strTaskId) > 0;
}

Result CTaskEngine::TaskFinished(const char* szControl) {
    return Result("TaskFinished", std::string("The task has finished: nothing is ") + szControl);
}

int64_t CTaskEngine::ReachedWhenStopped(const std::string& strTaskId, const std::vector<std::string>& vecStatuses,
                                        int64_t llTotal) {
    std::lock_guard<std::mutex> lk(m_mutexRun);
    auto it = m_mapStopped.find(strTaskId);
    if (it == m_mapStopped.end()) return 0;
    const CTransNotity::Reached reached = it->second;
    // The record serves one run and goes even when it does not fit. Stopped at 600 of 1000 bytes,
    // a run with total 1000 and a matching status gets 600; one with total 1200 gets 0, and so
    // does the next to ask.
    m_mapStopped.erase(it);
    if (reached.llTotal != llTotal) return 0;
    for (const std::string& strStatus : vecStatuses) {
        if (reached.strStatus == strStatus) return reached.llBytes;
    }
    return 0;
}

CHttpPkg CTaskEngine::TaskPkg(int32_t nMethod, const char* szPath, const std::string& strTaskId) {
    CHttpPkg pkg(nMethod, szPath);
    pkg.SetHeader("X-PFS-TaskId", strTaskId);
    return pkg;
}

// Bytes that are not valid UTF-8 are replaced in the output; the library's default handling would
// throw on them.
std::string CTaskEngine::Dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Twelve failures give "12 file(s) not ...", the first ten texts parted by "; ", and a closing ";
// ..." for the other two.
std::string CTaskEngine::JoinFailures(const std::vector<std::string>& vecFailed, const char* szWhat) {
    std::string strMsg = std::to_string(vecFailed.size()) + " file(s) not " + szWhat + ": ";
    for (size_t i = 0; i < vecFailed.size() && i < 10; ++i) strMsg += (i ? "; " : "") + vecFailed[i];
    if (vecFailed.size() > 10) strMsg += "; ...";
    return strMsg;
}

}  // namespace psdk
