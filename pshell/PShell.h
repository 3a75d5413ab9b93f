// The command-line client's state for one run: the user's settings and login files in its data
// folder, the login (a cached reply younger than an hour, else a fresh one), the remote commands,
// put and get through the SDK's transfer tasks with a one-line progress display.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Common/Singleton.h"
#include "base/Common/TransCount.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/Login.h"
#include "psdk/sdk/pfiledownload2.h"
#include "psdk/sdk/pfileupload2.h"

// The run's one transfer engine of each kind.
using SCFileUpload2 = CSingleton<psdk::CFileUpload2>;
using SCFileDownload2 = CSingleton<psdk::CFileDownload2>;

// Where progress lines go and the stage shown last (a new stage clears the line first).
struct ProgressPrinter {
    std::ostream* pOut = &std::cout;
    std::mutex mutex;
    std::string strLastStage = "wait";
};

// The console label of a transfer stage.
std::string GetStageLabel(const std::string& strStage);
// One progress line: "[" 70 cells "] " label, percent, speed, remaining time, ending in a carriage
// return so the next report overwrites it.
void PrintProgress(ProgressPrinter& printer, const TransInfo& info);

class SCPShell {
public:
    SCPShell() = default;
    SCPShell(const SCPShell&) = delete;
    SCPShell& operator=(const SCPShell&) = delete;

    // The process's one object, created on first use and never freed.
    static SCPShell* instance();

    // Help text of a sub-command (the main text for any other name), and a line end; to the
    // program's output unless another stream is given.
    void PrintUsage(const std::string& strCommand, std::ostream* pOut = nullptr);

    // ---- settings and login ----
    // Data folder (mode 0700), file paths, the SDK's global settings store.
    void Init();
    bool SetUser(const std::string& strServerUrl, const std::string& strAccount, const std::string& strPassword);
    void ClearUserData();
    bool Login();
    bool LoadUserConf();
    bool SaveUserConf();
    std::string GetClientId();
    bool ReadJsonFile(const std::string& strPath, nlohmann::json& value);
    // Written with mode 0600: the files hold the password, the token and the bucket's secret.
    bool WriteJsonFile(const std::string& strPath, const nlohmann::json& value);

    // ---- remote commands and transfers ----
    bool RunRemoteCommand(const std::string& strCommand, std::string& strOutput);
    bool Put(const std::string& strLocalPath, const std::string& strRemotePath, bool bForce);
    bool Get(const std::string& strRemotePath, const std::string& strLocalPath, bool bForce);
    void OnUploadProgress(const std::string& strTaskId, const TransInfo& info, const psdk::Result& result);
    void OnDownloadProgress(const std::string& strTaskId, const TransInfo& info, const psdk::Result& result);

    // ---- seams ----
    // Output of the run (standard output by default).
    void SetOutput(std::ostream* pOut) {
        m_pOut = pOut;
        m_printer.pOut = pOut;
    }
    // UTC seconds; the process clock by default.
    void SetClock(std::function<int64_t()> fnNow) { m_fnNow = std::move(fnNow); }
    // The wait for a finished transfer task to leave its engine: at most nMaxMs, tested every nStepMs.
    void SetTaskEndWait(int64_t llMaxMs, int64_t llStepMs) {
        m_llTaskEndMaxMs = llMaxMs;
        m_llTaskEndStepMs = llStepMs;
    }

    // Fields in this order: saved console code page, data folder, settings file, login cache,
    // settings, login record.
    unsigned m_nConsoleCP = 65001;
    std::string m_strDataDir;
    std::string m_strUserFile;
    std::string m_strLoginFile;
    std::string m_strServerUrl;
    std::string m_strAccount;
    std::string m_strPassword;
    std::string m_strCurrPath = "~";
    bool m_bDebugModel = false;
    int m_nLogLevel = 2;
    psdk::LoginRecord m_loginInfo;

private:
    // A cached login younger than an hour, taken into the login record; false when there is none.
    void LoadCachedLogin();
    // One transfer's outcome, fulfilled once by the first final report.
    struct Outcome {
        std::promise<bool> promise;
        std::atomic<bool> bSet{false};
        void Set(bool bValue) {
            if (!bSet.exchange(true)) promise.set_value(bValue);
        }
    };
    struct UploadState {
        Outcome outcome;
        std::mutex mutex;
        std::string strNodeId;
        std::string strLocalPath;
    };
    struct DownloadState {
        Outcome outcome;
        std::string strName;
    };
    // Waits (bounded) until the engine has let the task go; never from inside a report.
    template <typename Engine>
    void WaitTaskEnded(Engine* pEngine, const std::string& strTaskId, bool bSucceeded);
    int64_t Now() const;

    std::ostream* m_pOut = &std::cout;
    ProgressPrinter m_printer;
    std::function<int64_t()> m_fnNow;
    int64_t m_llTaskEndMaxMs = 15000;
    int64_t m_llTaskEndStepMs = 100;
    std::shared_ptr<UploadState> m_pUpload;
    std::shared_ptr<DownloadState> m_pDownload;
};

// The whole run of the command line: parse, dispatch, exit code. The arguments exclude the
// program name.
int RunPShell(const std::vector<std::string>& vecArgs);
// Ends the transfer engines' workers (they use the SDK's process-wide objects).
void StopTransferEngines();
// What runs at process exit: the console code page back, the S3 client and the SDK shut down.
void PShellExitHandler();
