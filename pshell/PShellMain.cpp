/*
 * Turns the command line into one action and an exit code, 0 for success and 1 for failure. A
 * first, tolerant parse finds the sub-command and its free arguments; the tokens it does not claim
 * as global options go to a strict second parse for user, put and get. Help, version and
 * unsupported commands are answered before any data folder or login is touched. The remaining
 * commands need Init, and all but user need Login as well. Exceptions from these steps become a
 * message, the usage text and exit code 1.
 */
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "base/Common/Common.h"
#include "platform/Console.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/SdkContext.h"
#include "pshell/PShell.h"

namespace po = boost::program_options;

namespace {

// A fresh strict parser of the kept tokens: free tokens are ignored, unknown options refused.
po::variables_map ParseSubCommand(const std::vector<std::string>& vecTokens, const po::options_description& desc) {
    po::variables_map vm;
    // Throws on an option that desc does not know; RunPShell's handler prints the error with the
    // sub-command's usage.
    po::store(po::command_line_parser(vecTokens).options(desc).run(), vm);
    po::notify(vm);
    return vm;
}

std::string ValueOf(const po::variables_map& vm, const char* szName) {
    // An absent option reads as empty text, so RunUser needs a single test for both cases.
    return vm.count(szName) ? vm[szName].as<std::string>() : std::string();
}

int RunUser(SCPShell* pShell, const std::vector<std::string>& vecTokens) {
    po::options_description desc("", 80, 40);
    desc.add_options()("url,u", po::value<std::string>(), "服务器URL")(
        "account,a", po::value<std::string>(), "登录账号")("password,p", po::value<std::string>(), "登录密码")(
        "clear,c", "清除本地配置的用户信息和登录凭据");
    po::variables_map vm = ParseSubCommand(vecTokens, desc);
    // Clearing wins over the other options and needs none of them.
    if (vm.count("clear")) {
        pShell->ClearUserData();
        return 0;
    }
    const std::string strUrl = ValueOf(vm, "url");
    const std::string strAccount = ValueOf(vm, "account");
    const std::string strPassword = ValueOf(vm, "password");
    std::ostream& out = std::cout;
    // All three values are checked before SetUser, so an incomplete command leaves the stored
    // settings as they were.
    if (strUrl.empty()) {
        out << "--url 参数值不能为空！" << std::endl;
        return 1;
    }
    if (strAccount.empty()) {
        out << "--account 参数值不能为空！" << std::endl;
        return 1;
    }
    if (strPassword.empty()) {
        out << "--password 参数值不能为空！" << std::endl;
        return 1;
    }
    return pShell->SetUser(strUrl, strAccount, strPassword) ? 0 : 1;
}

// The sub-commands this program carries out (cd, pwd and mv have help texts only).
bool IsSupported(const std::string& strCommand) {
    return strCommand == "user" || strCommand == "ls" || strCommand == "mkdir" || strCommand == "rm" ||
           strCommand == "put" || strCommand == "get";
}

// A help option with nothing after it asks for the usage, not for an option error.
bool EndsWithBareHelp(std::vector<std::string>& vecArgs) {
    // The help option is declared with a value, so the parser would refuse it as the last token.
    // It is removed here and remembered by the caller: "ls -h" leaves "ls" and prints that
    // command's usage, while "-h ls" does not end in the option and is left to the parser.
    if (vecArgs.empty() || (vecArgs.back() != "-h" && vecArgs.back() != "--help")) return false;
    vecArgs.pop_back();
    return true;
}

}  // namespace

int RunPShell(const std::vector<std::string>& vecGiven) {
    SCPShell* pShell = SCPShell::instance();
    std::vector<std::string> vecArgs = vecGiven;
    const bool bBareHelp = EndsWithBareHelp(vecArgs);
    std::string strCommandLine;
    // The remote commands are sent to the server as one line, command name included: "ls" and "/a"
    // become "ls /a" once the trailing space is trimmed.
    for (const auto& strArg : vecArgs) strCommandLine += strArg + " ";
    strCommandLine = pbase::TrimString(strCommandLine);

    std::string strHelp;
    std::string strCommand;
    std::vector<std::string> vecCommandArgs;
    try {
        po::options_description desc("", 80, 40);
        desc.add_options()("help,h", po::value<std::string>(&strHelp), "子命令帮助信息")("version,v", "版本信息")(
            "command", po::value<std::string>(&strCommand), "子命令")(
            "command_args", po::value<std::vector<std::string>>(&vecCommandArgs), "子命令参数");
        po::positional_options_description pos;
        // The first free token is the command, and -1 lets command_args take all the others.
        pos.add("command", 1).add("command_args", -1);
        // Sub-command options are unknown at this stage and must not raise an error. In "put -f a
        // b" the -f is set aside as unregistered, so command_args holds just a and b, while the
        // collected tokens still contain -f for the second parse.
        po::parsed_options parsed =
            po::command_line_parser(vecArgs).options(desc).positional(pos).allow_unregistered().run();
        po::variables_map vm;
        po::store(parsed, vm);
        // notify fills strHelp, strCommand and vecCommandArgs; before it they are empty.
        po::notify(vm);
        // The sub-command's own parser reads these: unknown options and free tokens as written.
        const std::vector<std::string> vecTokens = po::collect_unrecognized(parsed.options, po::include_positional);

        if (vm.count("help")) {
            pShell->PrintUsage(strHelp);
            return 0;
        }
        if (bBareHelp) {
            pShell->PrintUsage(strCommand);
            return 0;
        }
        if (vm.count("version")) {
            std::cout << psdk::GetSdkVersion() << std::endl;
            return 0;
        }
        if (strCommand.empty()) {
            pShell->PrintUsage("");
            return 0;
        }

        if (!IsSupported(strCommand)) {
            // A mistyped command must not pass for one that was carried out.
            std::cerr << "不支持的子命令：" << strCommand << std::endl;
            pShell->PrintUsage("", &std::cerr);
            return 1;
        }

        pShell->Init();
        // Handled before Login, which refuses to go on without the very settings this command
        // writes.
        if (strCommand == "user") return RunUser(pShell, vecTokens);
        if (!pShell->Login()) return 1;

        if (strCommand == "ls" || strCommand == "mkdir" || strCommand == "rm") {
            if (vecCommandArgs.size() != 1) {
                pShell->PrintUsage(strCommand);
                return 1;
            }
            std::string strOutput;
            const bool bOk = pShell->RunRemoteCommand(strCommandLine, strOutput);
            // Printed on failure too, since the text is then the server's error message.
            std::cout << strOutput << std::endl;
            return bOk ? 0 : 1;
        }
        if (strCommand == "put" || strCommand == "get") {
            po::options_description forceDesc("", 80, 40);
            forceDesc.add_options()("force,f", "覆盖已存在的目标文件");
            // Parsed before the arguments are counted, so an unknown option is reported as such
            // and not as a wrong number of paths.
            po::variables_map vmForce = ParseSubCommand(vecTokens, forceDesc);
            if (vecCommandArgs.size() != 2) {
                pShell->PrintUsage(strCommand);
                return 1;
            }
            const bool bForce = vmForce.count("force") > 0;
            const bool bOk = strCommand == "put" ? pShell->Put(vecCommandArgs[0], vecCommandArgs[1], bForce)
                                                 : pShell->Get(vecCommandArgs[0], vecCommandArgs[1], bForce);
            return bOk ? 0 : 1;
        }
        // Each command IsSupported accepts has returned by now; one added there without a branch
        // here would end with exit code 1.
        return 1;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        // If the first parse itself failed, strCommand is still empty and the main usage text is
        // shown.
        pShell->PrintUsage(strCommand);
        return 1;
    }
}

void StopTransferEngines() {
    // Only put and get ask for an engine, so after other commands there may be none to stop.
    if (SCFileUpload2::exists()) SCFileUpload2::instance()->Stop();
    if (SCFileDownload2::exists()) SCFileDownload2::instance()->Stop();
}

void PShellExitHandler() {
    platform::SetConsoleOutputCP(SCPShell::instance()->m_nConsoleCP);
    // The transfer engines must be stopped before this runs, because their workers use the objects
    // shut down here.
    psdk::SCS3Client::instance()->Exit();
    psdk::SCSdkContext::instance()->Shutdown();
}
