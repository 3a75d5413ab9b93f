/*
 * Carries out the menu's commands by sending requests to the service and telling the user in a
 * message box when one is refused. The server address, the token and the service's folder come
 * through QueryText, which gives an empty string on refusal. A page command runs from ShowFilePage
 * to OpenWebPage, which starts the desktop program with the finished address; locking and
 * uploading send the records' paths instead. No state is kept between calls. A reply of an
 * unexpected shape can throw out of these functions, so the caller has to catch, as
 * CMenuVerbsEx::InvokeCommand does.
 */
#include "vd/win/menuverbs/MenuActions.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/UserPrompt.h"
#include "vd/win/common/ServiceRpc.h"

const char* const kRevisionPage = "RevisionPage";
const char* const kSharePage = "SharePage";
const char* const kCollaboraPage = "CollaboraPage";

namespace {

constexpr unsigned kErrorBox = platform::MB_ICONERROR | platform::MB_OK;

// The shape is tested before the value is read, so a reply without a string "code" counts as a
// refusal and does not throw.
bool ReplyIsOk(const nlohmann::json& reply) {
    if (!reply.is_object()) return false;
    auto code = reply.find("code");
    return code != reply.end() && code->is_string() && code->get<std::string>() == "OK";
}

// One member of the reply's data; an answer of another shape throws, and the menu reports it.
std::string QueryText(const char* method, const char* member) {
    nlohmann::json reply;
    // The nullptr becomes a JSON null, the Param of a request that has no arguments.
    if (!CallServiceRpc(method, nullptr, &reply) || !ReplyIsOk(reply)) return std::string();
    return reply.at("data").at(member).get<std::string>();
}

std::string Base64(const std::string& bytes) {
    // Three bytes become four characters and EVP_EncodeBlock adds a terminating NUL, hence the +
    // 1. For 5 bytes the buffer is 4 * (7 / 3) + 1 = 9 long; n is then 8, and the resize drops the
    // NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string LastName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string QueryServerUrl() { return QueryText("GetSvrUrl", "SvrUrl"); }

std::string QueryServerToken() { return QueryText("GetSvrToken", "SvrToken"); }

std::string QueryServiceFolder() { return QueryText("GetModulePath", "Path"); }

bool QueryUser(const std::string& userId, UserRecord* user) {
    nlohmann::json reply;
    if (!CallServiceRpc("GetUserInfo", {{"UserId", userId}}, &reply) || !ReplyIsOk(reply)) return false;
    const nlohmann::json& data = reply.at("data");
    // The members are stored one by one, so a missing or mistyped one throws and leaves *user
    // partly filled. On a false return *user is untouched.
    user->Id = data.at("Id").get<std::string>();
    user->Account = data.at("Account").get<std::string>();
    user->Name = data.at("Name").get<std::string>();
    const nlohmann::json& role = data.at("Role");
    // The role may come as a boolean or a number; true is stored as 1 and false as 0.
    user->Role = role.is_boolean() ? (role.get<bool>() ? 1 : 0) : role.get<int32_t>();
    return true;
}

nlohmann::json PageParameter(const FileRecord& record, const std::string& token) {
    return {{"fileId", record.Id}, {"storeId", record.StoreId}, {"token", token}};
}

std::string PageAddress(const std::string& serverUrl, const std::string& pageName, const nlohmann::json& parameter) {
    return serverUrl + "/" + pageName + "/" + Base64(parameter.dump());
}

void OpenWebPage(const std::string& pageName, const nlohmann::json& parameter) {
    const std::string program = platform::UiProgramPath(QueryServiceFolder());
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) {
        // The pages are the desktop UI program's to show, and this project does not build it.
        ShowExtensionMessage("无法打开网页：它由 Velto 桌面程序 " + program + " 显示，本机没有安装该程序。", kErrorBox);
        return;
    }
    const std::string server = QueryServerUrl();
    if (server.empty()) {
        ShowExtensionMessage("获取服务器地址错误！", kErrorBox);
        return;
    }
    // The address goes to the program as one argument, never through a command interpreter.
    LaunchThroughShell(program, {"webview", PageAddress(server, pageName, parameter)}, SW_HIDE, false, std::string(),
                       false);
}

void ShowFilePage(const std::string& pageName, const FileRecord& record) {
    // An empty token stands for a failed call as well as a refused one; either way no page is
    // opened.
    const std::string token = QueryServerToken();
    if (token.empty()) {
        ShowExtensionMessage("获取服务器Token错误！", kErrorBox);
        return;
    }
    OpenWebPage(pageName, PageParameter(record, token));
}

void LockOnServer(const FileRecord& record, bool lock) {
    const std::string name = LastName(record.path);
    nlohmann::json reply;
    // Without a reply the command ends with no message; the codes below are read only from a
    // parsed one.
    if (!CallServiceRpc(lock ? "Lock" : "Unlock", {{"FileAllPath", record.path}}, &reply)) return;
    const std::string code = reply.at("code").get<std::string>();
    if (code == "OK") return;
    if (code == "FileNotExist") {
        ShowExtensionMessage(name + (lock ? " 文件在服务器上不存在，无法锁定！" : " 文件不存在！"), kErrorBox);
        return;
    }
    if (code == "FileIsLocked") {
        // The refusal gives just the holder's id, so a second request looks up the name. If that
        // is refused, the placeholder text is shown.
        UserRecord holder;
        const std::string holderName =
            QueryUser(reply.at("data").at("userId").get<std::string>(), &holder) ? holder.Name : "未知用户";
        if (lock) {
            ShowExtensionMessage(name + " 文件已被 \"" + holderName + "\" 锁定！", kErrorBox);
        } else {
            ShowExtensionMessage(name + " 被 \"" + holderName + "\" 锁定!\n 您无权限强制解锁！", kErrorBox);
        }
        return;
    }
    // Any other code is shown as it stands when locking; when unlocking it is passed over.
    if (lock) ShowExtensionMessage(name + " " + code, kErrorBox);
}

void UploadRecords(const std::vector<FileRecord>& records) {
    nlohmann::json param;  // null when there is no record
    if (!records.empty()) {
        nlohmann::json paths = nlohmann::json::array();
        for (const auto& record : records) {
            // Records whose content the server already holds are left out. If that leaves none,
            // the request still goes out with an empty "paths" array.
            if (!IsServerSideStatus(record.SyncStatus)) paths.push_back(record.path);
        }
        param = {{"paths", paths}};
    }
    nlohmann::json reply;
    CallServiceRpc("uploadfile", param, &reply);
}

bool LaunchThroughShell(const std::string& program, const std::vector<std::string>& arguments, int, bool wait,
                        const std::string& workDir, bool elevate) {
    std::vector<std::string> argv;
    // pkexec takes the program and its arguments as its own, so the order is pkexec, program,
    // arguments.
    if (elevate) argv.push_back("pkexec");
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessHandle process = platform::SpawnProcess(argv, workDir);
    if (!process) return false;
    // Waiting does not look at the exit status: true means that the program started, not that it
    // succeeded.
    if (wait) process->Wait();
    return true;
}
