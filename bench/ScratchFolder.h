#pragma once
// A benchmark's own folder, <temp>/<prefix>-<random>: removed when the object goes, and when the
// run is stopped (SIGINT, SIGTERM, SIGHUP; see StopSignals.h), after which the process ends with
// 128 + the signal. The benchmark's threads may still write there when it is stopped: a folder
// they keep filling is removed by a child once the process has ended.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include <boost/filesystem.hpp>

#include "StopSignals.h"

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& strPrefix)
        : m_path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(strPrefix + "-%%%%-%%%%")) {
        boost::filesystem::create_directories(m_path);
        std::call_once(State().once, [] { benchstop::Catch(OnStop); });
        std::lock_guard<std::mutex> lock(State().mutex);
        State().setPaths.insert(m_path.string());
    }
    ~ScratchFolder() {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().setPaths.erase(m_path.string());
        if (!Remove(m_path.string())) std::fprintf(stderr, "%s was not removed\n", m_path.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const boost::filesystem::path& Path() const { return m_path; }
    boost::filesystem::path operator/(const std::string& strName) const { return m_path / strName; }

private:
    struct Folders {
        std::mutex mutex;
        std::set<std::string> setPaths;  // guarded by mutex
        std::once_flag once;
    };
    static Folders& State() {
        static Folders folders;
        return folders;
    }

    // Files written meanwhile by threads still running may hold a folder up: tried again.
    static bool Remove(const std::string& strPath) {
        boost::system::error_code ec;
        for (int i = 0; i < 3 && boost::filesystem::exists(strPath, ec); ++i) {
            boost::filesystem::remove_all(strPath, ec);
        }
        return !boost::filesystem::exists(strPath, ec);
    }

    // A child that waits for this process to end, then removes the folder.
    static void RemoveAfterExit(const std::string& strPath) {
        const pid_t parent = getpid();
        if (fork() != 0) return;
        while (getppid() == parent) usleep(10000);
        execlp("rm", "rm", "-rf", "--", strPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    static void OnStop(int nSig) {
        // Held to the end: no owner removes its folder meanwhile.
        State().mutex.lock();
        std::fprintf(stderr, "stopped by signal %d\n", nSig);
        for (const std::string& strPath : State().setPaths) {
            if (!Remove(strPath)) RemoveAfterExit(strPath);
        }
        std::fflush(stdout);
        _exit(128 + nSig);
    }

    boost::filesystem::path m_path;
};
