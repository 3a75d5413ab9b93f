// What the server-driven transfer engines share: task ids queued for three workers, the tasks'
// progress entries, the set of tasks a worker is inside (the polls wait on it), the stop of a task
// (paused or cancelled), and the task calls that differ only in their route.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Common/AsynHander.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/TransNotity.h"

namespace psdk {

class CTaskEngine : public pbase::CAsynHander<std::string> {
public:
    void SetNotify(TransNotifyFunc fn) { m_transNotify.SetNotify(std::move(fn)); }

    // Server state "paused", the task leaves the queue and its worker, its progress entry goes.
    // A task that finished here is not paused (nor cancelled, nor continued): TaskFinished.
    Result PauseTask(const std::string& strTaskId);
    // No progress entry: finished, paused, cancelled or never run (false after a failure).
    bool IsTaskEnded(const std::string& strTaskId);
    // The failure to the callback and, unless the server cannot be reached, to the server.
    void ReportError(const std::string& strTaskId, const std::string& strStage, const Result& result);
    // An empty stage leaves the server's stage as it is.
    Result UpdateStageState(const std::string& strTaskId, const std::string& strStage, const std::string& strState,
                            const std::string& strMessage);

    // Whether a worker is inside Handle for the task (tests wait on it).
    bool IsTaskRunning(const std::string& strTaskId);
    // Period of the engine's poll of the server (1500 ms).
    void SetPollPeriodMs(int64_t llMs) { m_llPollMs = llMs; }
    CTransNotity& GetTransNotify() { return m_transNotify; }

protected:
    // szStageStatePath: the route that sets a task's stage and state.
    explicit CTaskEngine(const char* szStageStatePath);

    // Server state szState ("paused", "cancelled"): the task leaves the queue and its worker at
    // once, its progress entry goes and the polls wake; the server is told beside, and fnTaken
    // runs once it took the state. The server's answer (fnTaken's, when it ran) when it comes
    // within kStopAnswerWaitMs; else "OK", the stop being made here.
    Result StopTask(const std::string& strTaskId, const char* szState,
                    std::function<Result(const Result&)> fnTaken = nullptr);
    // Until every stop's server call has ended (they reach this object).
    void WaitStopCalls();
    // Wakes the polls (a task was paused or cancelled).
    void WakePolls();
    // One poll period, cut short when the task's progress entry goes.
    void WaitPollPeriod(const std::string& strTaskId);
    // A poll ends at 100 % or at any state the task rests in.
    static bool IsPollOver(int32_t nProgress, const std::string& strState);
    // The polled state is the pause or cancel this client is sending: the server tells of it
    // before the worker is interrupted, and the task must not go on meanwhile.
    bool IsStoppedHere(const std::string& strTaskId, const std::string& strState);
    static Result TaskStopped();
    // A task that finished in this process (it is never run again), and the answer to its controls.
    // The server may give its id to another task later (a new task, or one the server shows anew
    // at a first stage): then it is forgotten.
    void MarkFinished(const std::string& strTaskId);
    void ForgetFinished(const std::string& strTaskId);
    bool IsFinishedHere(const std::string& strTaskId);
    static Result TaskFinished(const char* szControl);
    // ResumeTask's step once the server's record was read: a task that finished here and that the
    // server still shows at its last stage is not run again; any other is queued.
    Result QueueResumed(const std::string& strTaskId, const std::string& strServerStage, const char* szLastStage);
    // The bytes the task had reached when it was stopped here, for a run that continues it in one of
    // these statuses with this total (0 otherwise); the record goes.
    int64_t ReachedWhenStopped(const std::string& strTaskId, const std::vector<std::string>& vecStatuses,
                               int64_t llTotal);

    // A request about one task.
    static CHttpPkg TaskPkg(int32_t nMethod, const char* szPath, const std::string& strTaskId);
    static std::string Dump(const nlohmann::json& j);
    // "N file(s) not <what>: " and the first ten failures.
    static std::string JoinFailures(const std::vector<std::string>& vecFailed, const char* szWhat);

    CTransNotity m_transNotify;
    std::mutex m_mutexRun;
    std::condition_variable m_condRun;
    std::multiset<std::string> m_setRunning;
    // Tasks whose pause or cancel is on its way, and the server calls of those (guarded by
    // m_mutexRun).
    std::multiset<std::string> m_setStopping;
    int m_nStopCalls = 0;
    // Guarded by m_mutexRun.
    std::set<std::string> m_setFinished;
    std::map<std::string, CTransNotity::Reached> m_mapStopped;
    static constexpr int64_t kStopAnswerWaitMs = 700;
    int64_t m_llPollMs = 1500;

private:
    const char* m_szStageStatePath;
};

}  // namespace psdk
