// A launcher installation in a temp folder (<root>/bin/boot, <root>/etc/config.json), a
// stack interpreter and a browser opener that record how they were called, and every
// stand-in of the desktop reset.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "common/HermeticEnv.h"
#include "common/LogCapture.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "crossbase/common/langcfg.h"
#include "platform/PopupMenu.h"
#include "platform/ShellOpen.h"
#include "platform/TrayIcon.h"
#include "platform/UserPrompt.h"

namespace boottest {

inline void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

using testwait::WaitFor;

inline nlohmann::json Ports(int api, int web, int oss, int db, int doc) {
    return {{"service",
             {{"api", {{"port", api}}},
              {"web", {{"port", web}}},
              {"oss", {{"port", oss}}},
              {"db", {{"port", db}}},
              {"doc", {{"port", doc}}}}}};
}

class BootTest : public ::testing::Test {
protected:
    BootTest() : m_tmp("boot-test") {
        char cwd[4096];
        m_cwd = ::getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        m_env.Set("XDG_RUNTIME_DIR", m_tmp.PathOf("run"));
        m_env.Set("HOME", m_tmp.PathOf("home"));
        m_env.Set("XDG_CONFIG_HOME", m_tmp.PathOf("home/.config"));
        m_env.Set("XDG_DATA_HOME", m_tmp.PathOf("home/.local/share"));
        boost::filesystem::create_directories(m_tmp.PathOf("run"));
        ::chmod(m_tmp.PathOf("run").c_str(), 0700);
        // The stack's interpreter: one line per call, its arguments separated by "|".
        WriteFile(Interpreter(),
                  "#!/bin/sh\nprintf '%s|' \"$@\" >> \"" + StackCalls() + "\"\necho >> \"" + StackCalls() + "\"\n",
                  true);
        // The desktop's opener: one line per URL.
        WriteFile(m_tmp.PathOf("tools/xdg-open"), "#!/bin/sh\necho \"$1\" >> \"" + Opened() + "\"\n", true);
        m_env.Set("VELTO_BOOT_PHP", Interpreter());
        m_env.Unset("DISPLAY");
        m_env.Unset("WAYLAND_DISPLAY");
        // The texts of the language file installed beside this program, as start-up loads them.
        boot::SCLangCfg::instance()->LoadLanguage();
        platform::UserPrompt::Reset();
        platform::ClearShellOpened();
        platform::ResetTray();
        platform::DismissPopupMenu();
    }
    ~BootTest() override {
        // Start-up moves into the program's folder.
        if (::chdir(m_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << m_cwd;
        platform::UserPrompt::Reset();
        platform::ResetTray();
        platform::DismissPopupMenu();
    }

    // A desktop session whose browser opener is the recording script.
    void WithDesktop() {
        m_env.Set("PATH", testenv::PathWith(m_tmp.PathOf("tools")));
        m_env.Set("DISPLAY", ":99");
    }

    std::string Root() const { return m_tmp.PathOf("server"); }
    std::string ModuleFolder() const { return Root() + "/bin/boot/"; }
    std::string Interpreter() const { return m_tmp.PathOf("tools/php"); }
    std::string StackCalls() const { return m_tmp.PathOf("stack-calls.txt"); }
    std::string Opened() const { return m_tmp.PathOf("opened.txt"); }
    void WriteConfig(const nlohmann::json& config) { WriteFile(Root() + "/etc/config.json", config.dump()); }

    // The stack's calls, each as its argument list.
    std::vector<std::vector<std::string>> StackCallArgs() const {
        std::vector<std::vector<std::string>> calls;
        for (const std::string& line : ReadLines(StackCalls())) {
            std::vector<std::string> args;
            std::string arg;
            for (char c : line) {
                if (c == '|') {
                    args.push_back(arg);
                    arg.clear();
                } else {
                    arg += c;
                }
            }
            calls.push_back(args);
        }
        return calls;
    }

    std::string m_cwd;
    TempDir m_tmp;
    ScopedEnv m_env;
    LogCapture m_log;
};

}  // namespace boottest

namespace boottest {

// Runs `body` on a thread of its own, so the windows it creates and the quit message their
// end posts stay on that thread's queue.
inline void OnUiThread(const std::function<void()>& body) { std::thread(body).join(); }

}  // namespace boottest
