#include "service/winmain.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"
#include "base/Common/JsonParse.h"
#include "base/Common/LangCfg.h"
#include "base/Common/WeakLog.h"
#include "base/DB/DbBase.h"
#include "platform/MemoryStatus.h"
#include "platform/PrivateFiles.h"
#include "platform/SingleInstance.h"
#include "platform/StopSignals.h"
#include "platform/SysError.h"
#include "platform/UserPrompt.h"
#include "poss/oss/DataCenter.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/SdkContext.h"
#include "service/EditFinishedMonitor.h"
#include "service/OpenedFile.h"
#include "service/TransferEngines.h"
#include "service/UserDataUpgrade.h"
#include "service/msgservice.h"
#include "vd/db/EditLock.h"
#include "vd/db/MsgNotify.h"
#include "vd/db/veltoconf.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/AfterLogin.h"
#include "vd/net/Setting.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

namespace fs = boost::filesystem;
namespace po = boost::program_options;

namespace {

// A system-modal box (by its Windows value).
constexpr unsigned kMbSystemModal = 0x1000;

// Set once the modules are up: a stop asked for earlier waits for them.
std::atomic<bool> g_bModulesReady{false};

std::string FailureLogPath() { return GetModulePath("error.log"); }

void WriteFailureLog(const std::string& strText) {
    CWeakLog log;
    log.Open(FailureLogPath());
    log.Write(strText);
    log.Close();
}

void CreateFolderOrDie(const std::string& strFolder) {
    boost::system::error_code ec;
    if (fs::exists(strFolder, ec)) return;
    fs::create_directories(strFolder, ec);
    if (ec) LOG(FATAL) << strFolder << " create_directories error , " << ec.message();
}

// The default configuration, copied byte by byte (the configuration folder may lie on another file
// system than the program) under a name of its own and renamed into place once whole: a copy that
// fails leaves no configuration behind, never an empty one.
void CopyDefaultConfig(const std::string& strDefault, const std::string& strConfigPath) {
    const std::string strTemp = strConfigPath + "." + std::to_string(::getpid()) + ".tmp";
    try {
        uint64_t llCopied = 0;
        pbase::DuplicateFile(strDefault, strTemp, llCopied);
        fs::rename(strTemp, strConfigPath);
    } catch (...) {
        boost::system::error_code ec;
        fs::remove(strTemp, ec);
        throw;
    }
}

// Renames the file to a ".bad" name beside it that is not taken yet: an earlier one stays too.
// (Only one instance gets this far: nobody takes the name meanwhile.)
bool MoveAside(const std::string& strPath, std::string& strBad) {
    for (int n = 1; n < 1000; ++n) {
        strBad = strPath + ".bad" + (n == 1 ? std::string() : "." + std::to_string(n));
        boost::system::error_code ec;
        if (fs::symlink_status(strBad, ec).type() != fs::file_not_found) continue;
        fs::rename(strPath, strBad, ec);
        return !ec;
    }
    return false;
}

// The command line's own options; false when it is answered here (help, the set-up package, an
// unknown option) and the service is not to run.
bool TakeOptions(int argc, char** argv) {
    po::options_description desc("Allowed options", 80, 40);
    desc.add_options()("readsetupinfo", po::value<std::string>(),
                       "Set the setup package all path , Example: velto.exe --readsetupinfo "
                       "\"F:\\velto_setup_win32.exe\"")("help", "see help")("resyncfilelist", po::value<std::string>(),
                                                                            "Resync file list");
    // Words that follow an option of another program (such as --config <path>) are taken and
    // ignored with it.
    po::options_description hidden;
    hidden.add_options()("ignored-words", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(desc).add(hidden);
    po::positional_options_description positional;
    positional.add("ignored-words", -1);
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).allow_unregistered().run(),
                  vm);
        po::notify(vm);
    } catch (const po::error& e) {
        std::cout << "Undefined option in input parameter, " << e.what() << std::endl;
        return false;
    }
    if (vm.count("help")) {
        std::cout << desc << std::endl;
        return false;
    }
    if (vm.count("readsetupinfo")) {
        ReadSetupInfo(vm["readsetupinfo"].as<std::string>());
        return false;
    }
    return true;
}

// The configuration file, copied from the program's default when there is none (or an interrupted
// copy left it empty), and the user's alone.
void PrepareConfigFile(const std::string& strConfigPath) {
    std::cout << strConfigPath << std::endl;
    // An empty file is what an interrupted copy of an earlier start left: it is no configuration.
    boost::system::error_code ecSize;
    if (!fs::exists(strConfigPath) || (fs::file_size(strConfigPath, ecSize) == 0 && !ecSize)) {
        CopyDefaultConfig(GetModulePath("veltoservice.conf"), strConfigPath);
    }
    // The configuration names the user's folders: the user's alone, also a copy that took the mode
    // of the program's default or a file an earlier version wrote.
    platform::MakeFilePrivate(strConfigPath);
}

// Loads the configuration; one that cannot be read is moved aside and the default is used. What
// was moved aside is returned, to be said in the log once it is set up, and to the user.
std::string LoadConfig(const std::string& strConfigPath) {
    std::cout << "load velto service conf file " << strConfigPath << std::endl;
    bool bLoaded = false;
    std::string strMovedAside;
    try {
        bLoaded = CServiceConfig::Instance()->Load(strConfigPath);
    } catch (const std::exception& e) {
        // The user's settings (where the data folder lies among them) are kept beside it for the
        // user to mend, and the service starts from the default rather than not at all.
        const std::string strText = "Load " + strConfigPath + " error , " + e.what();
        std::string strBad;
        if (!MoveAside(strConfigPath, strBad)) {
            WriteFailureLog(strText);
            LOG(FATAL) << strText;
        }
        strMovedAside = strText + "; the file was moved to " + strBad + " and the default configuration is used";
        std::cout << strMovedAside << std::endl;
        CopyDefaultConfig(GetModulePath("veltoservice.conf"), strConfigPath);
        platform::MakeFilePrivate(strConfigPath);
        try {
            bLoaded = CServiceConfig::Instance()->Load(strConfigPath);
        } catch (const std::exception& eDefault) {
            const std::string strDefaultText = "Load " + strConfigPath + " error , " + eDefault.what();
            WriteFailureLog(strDefaultText);
            LOG(FATAL) << strDefaultText;
        }
    }
    if (!bLoaded) LOG(FATAL) << "Load " << strConfigPath << " error!";
    return strMovedAside;
}

// The service's folders made private, and its log set up; a configuration moved aside is told.
void StartLogging(const std::string& strConfigFolder, const std::string& strMovedAside) {
    // Folders an earlier version left open to other users are closed (the service's own only).
    const std::string strLogFolder = strConfigFolder + "/service.log";
    for (const std::string& strFolder : {strConfigFolder, strLogFolder}) {
        if (!platform::MakeFolderPrivate(strFolder)) {
            std::cout << strFolder << " is not private: " << platform::ErrorText(platform::LastError()) << std::endl;
        }
    }
    const ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
    psdk::SCSdkContext::instance()->InitLog(strLogFolder, settings.MinLogLevel, 3, "veltoservice",
                                            true);
    LOG(INFO) << "veltoservice version is " << GetClientVersionText();
    if (!strMovedAside.empty()) {
        LOG(ERROR) << strMovedAside;
        platform::UserPrompt::NoWaitScope noWait;
        platform::UserPrompt::Show(strMovedAside, SCLangCfg::instance()->GetText("appName"),
                                   platform::MB_OK | platform::MB_ICONWARNING);
    }
}

int RunService(int argc, char** argv) {
    // Everything the service creates (configuration, data folder, databases, block store, caches,
    // logs) is its user's alone, also what the libraries make on its behalf.
    platform::RestrictUmask();
    // Before any thread: what a large listing freed goes back to the system.
    platform::FixAllocatorThresholds();
    pbase::ImbueUtf8PathLocale();
    const std::string strProgramFolder = GetModulePath();
    if (::chdir(strProgramFolder.c_str()) != 0) {
        LOG(ERROR) << platform::SystemApiLine("SetCurrentDirectory", platform::LastError());
    }

    const std::string strConfigFolder = GetAppDataPath("velto");
    const std::string strConfigPath = strConfigFolder + "/veltoservice.conf";
    PrepareConfigFile(strConfigPath);
    if (!TakeOptions(argc, argv)) return 0;

    platform::SingleInstance instance(kServiceMutexName);
    if (!instance.Acquire() && errno == EWOULDBLOCK) return 0;
    // A stop from outside (the service manager, Ctrl-C, a closed terminal) goes the way of the
    // exit route: the drive is unmounted and the stores closed. Set up before any thread starts.
    if (!platform::WatchStopSignals([] {
            while (!g_bModulesReady.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            LOG(INFO) << "stop signal received, exit service";
            ExitService();
        })) {
        std::cout << "stop signals are not watched, errno " << errno << std::endl;
    }

    std::cout << "Init lang" << std::endl;
    try {
        SCLangCfg::instance()->LoadLanguage(0);
    } catch (const std::exception& e) {
        LOG(FATAL) << e.what();
    }

    StartLogging(strConfigFolder, LoadConfig(strConfigPath));

    SCUserDataUpgrade::instance()->Run(strConfigPath);
    psdk::SCSdkContext::instance()->Init();
    InitModules(GetModulePath(GetExeFileName()));
    g_bModulesReady = true;
    SCMsgService::instance()->Run();
    instance.Release();
    return 0;
}

}  // namespace

int ServiceMain(int argc, char** argv) {
    try {
        return RunService(argc, argv);
    } catch (const std::exception& e) {
        const std::string strText = e.what();
        WriteFailureLog(strText);
        platform::UserPrompt::Show(strText, SCLangCfg::instance()->GetText("appName"),
                                   kMbSystemModal | platform::MB_ICONERROR);
        return 0;
    }
}

void ReadSetupInfo(const std::string& strPackagePath) {
    const std::string strPath = strPackagePath;  // command-line paths are UTF-8 here already
    std::string strErrors;
    try {
        if (!fs::exists(strPath)) {
            strErrors += strPath + " not exist!\n";
        } else {
            pbase::SETUPADDIINFO info;
            errno = 0;
            const bool bRead = pbase::ReadSetupAddiInfo(strPath, info);
            const int nError = platform::LastError();
            // The reader refuses a length beyond the record's text; never trust it further.
            if (!bRead || info.length > sizeof(info.szJson)) {
                strErrors += strPath + " read setup info error code " + std::to_string(nError) + " setup info size " +
                             std::to_string(info.length) + "\n";
            } else {
                const std::string strJson(info.szJson, info.length);
                std::cout << "Read json info from " << strPath << "\n" << strJson << std::endl;
                const nlohmann::json setup = pbase::ParseJson(strJson);
                const std::string strSetupPath = GetModulePath("setup.conf");
                boost::system::error_code ec;
                if (fs::exists(strSetupPath, ec)) fs::remove(strSetupPath, ec);
                std::ofstream out(strSetupPath);
                out << setup.dump(4) << "\n";
            }
        }
    } catch (const std::exception& e) {
        strErrors += std::string(e.what()) + "\npath is " + strPath + "\n";
    }
    if (!strErrors.empty()) WriteFailureLog(strErrors);
}

void InitModules(const std::string& strProgramPath) {
    const ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
    // The data folder holds the user's files, their names and the logins: the user's alone, also
    // when an earlier version made it open to others.
    if (!platform::MakeFolderPrivate(settings.UserDataPath)) {
        LOG(WARNING) << settings.UserDataPath << " is not private: " << platform::ErrorText(platform::LastError());
    }
    const std::string strDbFolder = settings.UserDataPath + "/db";
    CreateFolderOrDie(strDbFolder);
    psdk::CGobalSetting::Instance()->Open(strDbFolder + "/GobalSetting.db");
    CEditLock::Instance()->Init(strDbFolder);

    const std::string strPossFolder = strDbFolder + "/poss";
    CreateFolderOrDie(strPossFolder);
    SCDataCenter::instance()->Init(strPossFolder, {settings.UserDataPath});

    // The drive: every disk's mount names the running program; its notices reach the desktop UI
    // over the message service; the threads of opened files run from now on.
    SCVDiskManager::instance()->SetModulePath(strProgramPath);
    SetMsgNotifier([](const std::string& strMsgId, const nlohmann::ordered_json& data) {
        return SCMsgService::instance()->Notify(strMsgId, data);
    });
    StartVFileThreads();
    psdk::SCHttpSend::instance()->Init();
    // What the set-up after a login calls outside the transfer management: the opened-files store
    // and the disk manager's mount with the threads that serve a mounted drive.
    AfterLoginHooks hooks;
    hooks.fnInitOpenedFiles = [](const std::string& strFolder) {
        COpenedFile::Instance()->Init(strFolder);
        // What each download task asked for outlives the process: a task continued after a
        // restart still goes where it was asked to, whatever the server says then.
        psdk::SCFileDownload2::instance()->SetBook(
            std::make_shared<psdk::CDownloadBook>(strFolder + "/downloadTasks.db"));
    };
    hooks.fnHasRootDisk = [] { return SCVDiskManager::instance()->GetRootDisk() != nullptr; };
    hooks.fnMount = [](const VDiskInfo& diskInfo, std::string& strWhy) {
        return SCVDiskManager::instance()->Mount(diskInfo, &strWhy);
    };
    hooks.fnStartRefreshLoop = [] { SCVDiskManager::instance()->StartRefreshLoop(); };
    hooks.fnStartPipeServers = [] { SCVDiskManager::instance()->StartPipeServers(); };
    SetAfterLoginHooks(hooks);
}

void ExitService() {
    static std::mutex s_mutexExit;
    s_mutexExit.lock();  // never unlocked: the first caller ends the process
    // Calls in flight are abandoned, and no new one goes out: a server that holds its answers
    // keeps neither the drive mounted nor the process alive.
    psdk::AbandonExchanges();
    ExitModules();
    // The process ends without running destructors: what glog holds back must reach the file.
    google::FlushLogFiles(google::GLOG_INFO);
    ExitCurrentProcess();
}

void ExitModules() {
    // Everything that still reads blocks or calls the server stops first: the drives' file systems
    // and the threads that serve them, the opened files' threads, the resume of opened documents,
    // then the upload workers. Only then go the S3 client, the block store and the sender. The
    // local API's routes that call the server go before all of them, after the route in hand.
    if (SCMsgService::exists()) SCMsgService::instance()->StopRouteWorker();
    LOG(INFO) << "exit VDiskManager module!";
    SCVDiskManager::instance()->UnmountAll();
    SCVDiskManager::instance()->StopThreads();
    StopVFileThreads();
    COpenedFile::Instance()->StopResume();
    // The watch of edited documents and the document transfers call the server too.
    if (SCEditFinishedMonitor::exists()) SCEditFinishedMonitor::instance()->Stop();
    if (psdk::SCFileUpload2::exists()) psdk::SCFileUpload2::instance()->Stop();
    if (psdk::SCFileDownload2::exists()) psdk::SCFileDownload2::instance()->Stop();
    LOG(INFO) << "exit upload module!";
    SCUpload::instance()->Exit();
    SCUpload::instance()->Stop();
    LOG(INFO) << "exit s3 module!";
    psdk::SCS3Client::instance()->Exit();
    LOG(INFO) << "exit dataCenter module!";
    SCDataCenter::release();
    psdk::SCSdkContext::instance()->Shutdown();
    // Last: the stores' flushes above write to them. A database left with its log is read in
    // full at the next start.
    pbase::CloseDatabasesAtStop();
}
