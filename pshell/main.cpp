// pshell: the command-line client. One run, one sub-command, one exit code.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Common/Common.h"
#include "platform/Console.h"
#include "pshell/PShell.h"
#include "vd/net/Setting.h"

int main(int argc, char** argv) {
    // Arguments arrive as UTF-8 here already.
    std::vector<std::string> vecArgs(argv + 1, argv + argc);
    pbase::ImbueUtf8PathLocale();
    SCPShell::instance()->m_nConsoleCP = platform::GetConsoleOutputCP();
    platform::SetConsoleOutputCP(platform::CP_UTF8);
    std::atexit(PShellExitHandler);
    const int nCode = RunPShell(vecArgs);
    // The engines' workers end here, before the process's static objects go.
    StopTransferEngines();
    // Closed, its log goes: the next run does not take this one for a crash.
    psdk::CGobalSetting::Instance()->Close();
    return nCode;
}
