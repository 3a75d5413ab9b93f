#include "psdk/sdk/TaskEngine.h"

#include <chrono>

#include "psdk/sdk/TransferPath.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

CTaskEngine::CTaskEngine(const char* szStageStatePath)
    : pbase::CAsynHander<std::string>(3), m_szStageStatePath(szStageStatePath) {}

Result CTaskEngine::PauseTask(const std::string& strTaskId) { return StopTask(strTaskId, "paused"); }

Result CTaskEngine::StopTask(const std::string& strTaskId, const char* szState) {
    {
        std::lock_guard<std::mutex> lk(m_mutexRun);
        m_setStopping.insert(strTaskId);
    }
    Result r = UpdateStageState(strTaskId, "", szState, "");
    if (r.IsOK()) {
        RemoveAndWait(strTaskId);
        m_transNotify.Remove(strTaskId);
    }
    {
        std::lock_guard<std::mutex> lk(m_mutexRun);
        m_setStopping.erase(m_setStopping.find(strTaskId));
    }
    WakePolls();
    return r;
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

void CTaskEngine::WakePolls() {
    { std::lock_guard<std::mutex> lk(m_mutexRun); }
    m_condRun.notify_all();
}

void CTaskEngine::WaitPollPeriod(const std::string& strTaskId) {
    std::unique_lock<std::mutex> lk(m_mutexRun);
    m_condRun.wait_for(lk, std::chrono::milliseconds(m_llPollMs), [&] { return m_transNotify.IsNotExist(strTaskId); });
}

bool CTaskEngine::IsPollOver(int32_t nProgress, const std::string& strState) {
    return static_cast<uint32_t>(nProgress) >= 100 || strState == "pause" || strState == "paused" ||
           strState == "cancelled" || strState == "error" || strState == "done";
}

bool CTaskEngine::IsStoppedHere(const std::string& strTaskId, const std::string& strState) {
    if (strState != "paused" && strState != "cancelled") return false;
    std::lock_guard<std::mutex> lk(m_mutexRun);
    return m_setStopping.count(strTaskId) > 0 || m_transNotify.IsNotExist(strTaskId);
}

Result CTaskEngine::TaskStopped() { return Result("TaskStopped", "the task was paused or cancelled"); }

CHttpPkg CTaskEngine::TaskPkg(int32_t nMethod, const char* szPath, const std::string& strTaskId) {
    CHttpPkg pkg(nMethod, szPath);
    pkg.SetHeader("X-PFS-TaskId", strTaskId);
    return pkg;
}

std::string CTaskEngine::Dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CTaskEngine::JoinFailures(const std::vector<std::string>& vecFailed, const char* szWhat) {
    std::string strMsg = std::to_string(vecFailed.size()) + " file(s) not " + szWhat + ": ";
    for (size_t i = 0; i < vecFailed.size() && i < 10; ++i) strMsg += (i ? "; " : "") + vecFailed[i];
    if (vecFailed.size() > 10) strMsg += "; ...";
    return strMsg;
}

}  // namespace psdk
