/*
 * Prints the help of psh from fixed texts held as string literals, one per sub-command and one for
 * the program as a whole. PrintUsage picks the text by the sub-command's name and writes it to the
 * caller's stream, or to the shell's own one. A name without a text gets the main text, so a
 * mistyped command still leads to the list of commands.
 */
#include <map>
#include <string>

#include "pshell/PShell.h"

namespace {

// The fallback of PrintUsage as well as the general help. Its command list is written by hand: a
// new entry in the map of PrintUsage does not appear here by itself.
const char* const kMainText =
    "psh [--version] [--help] <子命令> [<参数>]\n"
    "\n"
    "已支持的子命令:\n"
    "   user        配置用户名称和密码并保存到本地\n"
    "   put         上传文件、文件夹\n"
    "   get         下载文件、文件夹\n"
    "   ls          列出指定目录下的文件/文件夹\n"
    "   mkdir       创建文件夹\n"
    "   rm          删除文件、文件夹\n"
    "\n"
    "使用命令 psh -h <sub command>   获取子命令帮助信息.\n"
    "\n"
    "更多帮助请咨询：\n"
    "   电话：400-820-0000\n"
    "   邮箱：support@velto.example\n"
    "   网站：https://www.velto.example\n"
    "   文档：https://www.velto.example/docs/pshell\n";

const char* const kUserText =
    "用法：psh user [<参数>]\n"
    "设置/清理用户认证信息\n"
    "\n"
    "-u, --url=URL                服务器URL\n"
    "-a, --account=Account        登录账号\n"
    "-p, --password=Password      登录密码\n"
    "-c, --clear                  清除本地配置的用户信息和登录凭据\n"
    "\n"
    "例子：\n"
    "psh user -u https://disk.velto.example -a admin -p 482913     #设置用户的认证信息（服务器URL、登录账号、密码）\n"
    "psh user -c                                                   #清理当前用户认证信息\n";

// Backslashes are doubled for the compiler: e:\\test prints as e:\test. The last example is split
// over two literals that join into one output line, so the first of them has no line end.
const char* const kPutText =
    "用法：psh  put [<参数>]  本地路径  远程路径\n"
    "将本地路径中的文件/文件夹上传到指定的远程路径下。\n"
    "\n"
    "-f, --force              如果远程路径的目标文件已存在则覆盖，默认远程目标文件已存在会失败。\n"
    "\n"
    "例子：\n"
    "psh put e:\\test\\test.txt /协同空间/资料                  #将文件上传到网盘路径下，如果存在则失败。\n"
    "psh put -f e:\\test\\test.txt /协同空间/资料               #将文件上传到网盘路径下，如果存在则覆盖。\n"
    "psh put -f e:\\test\\test.xls /协同空间/资料/abc.xls       "
    "#将文件上传到网盘路径下，并生成新名称，如果存在则覆盖。\n";

const char* const kGetText =
    "用法：psh  get  [<参数>]  远程路径  本地路径\n"
    "将远程路径下的文件/文件夹下载到本地路径\n"
    "\n"
    "-f, --force              如果本地路径的目标文件已存在则覆盖，默认本地路径的目标文件已存在会失败。\n"
    "\n"
    "例子：\n"
    "psh get  /协同空间/资料/abc.xls e:/                #将网盘路径下的文件下载到本地，如果本地已存在则失败。\n"
    "psh get -f /协同空间/资料/abc.xls e:/              #将网盘路径下的文件下载到本地，如果本地已存在则覆盖。\n";

const char* const kLsText =
    "用法：psh  ls  [<参数>] 路径\n"
    "列出指定远程路径下的所有文件\n"
    "\n"
    "例子：\n"
    "psh ls /协同空间/资料                           #列出网盘路径下的文件/文件夹，暂不支持相对路径。\n";

const char* const kMkdirText =
    "用法：psh  mkdir  路径\n"
    "创建远程目录\n"
    "\n"
    "-p, --parents            如果父目录不存在则创建。\n"
    "\n"
    "例子：\n"
    "psh mkdir  /协同空间/资料/文档                       #创建网盘文件夹，如果父目录不存在则失败。\n"
    "psh mkdir -p  /协同空间/资料/文档/计算机/编程        #创建网盘文件夹，如果空间/父目录不存在则逐层创建。\n";

const char* const kRmText =
    "用法：psh  rm  [<参数>] 路径\n"
    "删除文件/文件夹\n"
    "\n"
    "-r, --recursive          递归删除目录及其子目录内的所有内容\n"
    "\n"
    "例子：\n"
    "psh rm /协同空间/资料/abc.xls                     #删除网盘中的文件，如果是目录则失败。\n"
    "psh rm -r /协同空间/资料/文档                     #删除文件夹，包括其下载的所有子文件/文件夹。\n";

const char* const kCdText =
    "用法：psh  cd  路径\n"
    "改变 pshell 远程工作目录\n";

const char* const kPwdText =
    "用法：psh  pwd\n"
    "打印 pshell 当前工作目录的名字\n";

const char* const kMvText =
    "用法：psh  mv  源路径 目标路径\n"
    "将源路径中的文件/文件夹移动到目标路径下\n"
    "\n"
    "-f, --force              覆盖前不询问\n";

}  // namespace

// The name must match exactly, case included: "put" finds its text, "Put" gets the main text. With
// a null pOut the text goes to m_pOut, which then has to be set.
void SCPShell::PrintUsage(const std::string& strCommand, std::ostream* pOut) {
    // Built once, on the first call. The values are pointers to literals, which live as long as
    // the program.
    static const std::map<std::string, const char*> texts = {
        {"user", kUserText}, {"put", kPutText}, {"ls", kLsText},   {"cd", kCdText}, {"mkdir", kMkdirText},
        {"mv", kMvText},     {"get", kGetText}, {"pwd", kPwdText}, {"rm", kRmText},
    };
    // Set before the search, so a name that is not found never leaves a null pointer to print.
    const char* szText = kMainText;
    auto it = texts.find(strCommand);
    if (it != texts.end()) szText = it->second;
    *(pOut ? pOut : m_pOut) << szText << std::endl;
}
