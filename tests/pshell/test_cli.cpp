// The program's command lines: exit codes and output for help, version, option errors, a missing
// login and each sub-command's good and failing path, run as children against the test server.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "PShellFixture.h"
#include "common/ScopedEnv.h"

namespace pshelltest {
namespace {

// Compared whole, so a changed blank, tab stop or line end in the printed help fails the tests.
// The last empty line belongs to the text. The same string is expected after the message for a
// sub-command the program refuses, there on standard error.
const std::string kMain =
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
    "   文档：https://www.velto.example/docs/pshell\n"
    "\n";

// Kept apart from kUsage because it is also the tail of other outputs: an option error of the user
// command and a missing login both print their message first and then this text.
const std::string kUser =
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
    "psh user -c                                                   #清理当前用户认证信息\n"
    "\n";

// Each sub-command's own help text, followed by the empty line of the print.
const std::map<std::string, std::string> kUsage = {
    {"put",
     "用法：psh  put [<参数>]  本地路径  远程路径\n"
     "将本地路径中的文件/文件夹上传到指定的远程路径下。\n"
     "\n"
     "-f, --force              如果远程路径的目标文件已存在则覆盖，默认远程目标文件已存在会失败。\n"
     "\n"
     "例子：\n"
     "psh put e:\\test\\test.txt /协同空间/资料                  #将文件上传到网盘路径下，如果存在则失败。\n"
     "psh put -f e:\\test\\test.txt /协同空间/资料               #将文件上传到网盘路径下，如果存在则覆盖。\n"
     "psh put -f e:\\test\\test.xls /协同空间/资料/abc.xls       #将文件上传到网盘路径下，并生成新名称，如果存在则覆盖。\n"
     "\n"},
    {"get",
     "用法：psh  get  [<参数>]  远程路径  本地路径\n"
     "将远程路径下的文件/文件夹下载到本地路径\n"
     "\n"
     "-f, --force              如果本地路径的目标文件已存在则覆盖，默认本地路径的目标文件已存在会失败。\n"
     "\n"
     "例子：\n"
     "psh get  /协同空间/资料/abc.xls e:/                #将网盘路径下的文件下载到本地，如果本地已存在则失败。\n"
     "psh get -f /协同空间/资料/abc.xls e:/              #将网盘路径下的文件下载到本地，如果本地已存在则覆盖。\n"
     "\n"},
    {"ls",
     "用法：psh  ls  [<参数>] 路径\n"
     "列出指定远程路径下的所有文件\n"
     "\n"
     "例子：\n"
     "psh ls /协同空间/资料                           #列出网盘路径下的文件/文件夹，暂不支持相对路径。\n"
     "\n"},
    {"mkdir",
     "用法：psh  mkdir  路径\n"
     "创建远程目录\n"
     "\n"
     "-p, --parents            如果父目录不存在则创建。\n"
     "\n"
     "例子：\n"
     "psh mkdir  /协同空间/资料/文档                       #创建网盘文件夹，如果父目录不存在则失败。\n"
     "psh mkdir -p  /协同空间/资料/文档/计算机/编程        #创建网盘文件夹，如果空间/父目录不存在则逐层创建。\n"
     "\n"},
    {"rm",
     "用法：psh  rm  [<参数>] 路径\n"
     "删除文件/文件夹\n"
     "\n"
     "-r, --recursive          递归删除目录及其子目录内的所有内容\n"
     "\n"
     "例子：\n"
     "psh rm /协同空间/资料/abc.xls                     #删除网盘中的文件，如果是目录则失败。\n"
     "psh rm -r /协同空间/资料/文档                     #删除文件夹，包括其下载的所有子文件/文件夹。\n"
     "\n"},
    {"cd",
     "用法：psh  cd  路径\n"
     "改变 pshell 远程工作目录\n"
     "\n"},
    {"pwd",
     "用法：psh  pwd\n"
     "打印 pshell 当前工作目录的名字\n"
     "\n"},
    {"mv",
     "用法：psh  mv  源路径 目标路径\n"
     "将源路径中的文件/文件夹移动到目标路径下\n"
     "\n"
     "-f, --force              覆盖前不询问\n"
     "\n"},
};

// A plain function with the signature of the table's check column, so rows can name it directly
// without a lambda.
bool IsMainText(const std::string& s) { return s == kMain; }

// at() throws for a command without an entry, so a misspelt name in a table fails the test instead
// of being compared with an empty text. "user" has no entry either; its help is compared with
// kUser.
bool IsUsage(const std::string& s, const std::string& command) { return s == kUsage.at(command); }

// Adds nothing to the fixture and only gives these tests their own suite name. Each test prepares
// settings and server nodes, passes an argument list to Run and judges the exit code, standard
// output and standard error it returns. What the child left behind is then checked through its
// files and the requests the server recorded.
class CliTest : public PShellTest {};

// Configure() is not called, so the ls and put rows at the end of the table find no settings. That
// holds only while no earlier row stores any: each user row before them either fails or clears. A
// new row that completes a user command would have to come after those two.
TEST_F(CliTest, HelpVersionAndOptionErrorsWithoutALogin) {
    struct Case {
        std::vector<std::string> args;
        int code;
        // A predicate rather than a string, so that rows can share IsMainText and IsUsage.
        std::function<bool(const std::string&)> out;
    };
    // The help option works before or after the command name. A name without a help text of its
    // own, such as PUT in capitals, gives the main text and still exits with 0. The version option
    // wins over a command beside it: "--version ls /a" exits with 0 although "ls /a" alone fails
    // here for want of a login. An empty value for -u is reported just like a missing one. Option
    // errors go to standard output, where the check looks.
    const std::vector<Case> cases = {
        {{}, 0, IsMainText},
        {{"-h"}, 0, IsMainText},
        {{"--help"}, 0, IsMainText},
        {{"ls", "-h"}, 0, [](const std::string& s) { return IsUsage(s, "ls"); }},
        {{"--help=foo"}, 0, IsMainText},
        {{"-h", "user"}, 0, [](const std::string& s) { return s == kUser; }},
        {{"-h", "put"}, 0, [](const std::string& s) { return IsUsage(s, "put"); }},
        {{"-h", "get"}, 0, [](const std::string& s) { return IsUsage(s, "get"); }},
        {{"-h", "mkdir"}, 0, [](const std::string& s) { return IsUsage(s, "mkdir"); }},
        {{"-h", "rm"}, 0, [](const std::string& s) { return IsUsage(s, "rm"); }},
        {{"-h", "cd"}, 0, [](const std::string& s) { return IsUsage(s, "cd"); }},
        {{"-h", "pwd"}, 0, [](const std::string& s) { return IsUsage(s, "pwd"); }},
        {{"-h", "mv"}, 0, [](const std::string& s) { return IsUsage(s, "mv"); }},
        {{"-h", "PUT"}, 0, IsMainText},
        {{"-h", "ls", "-v"}, 0, [](const std::string& s) { return IsUsage(s, "ls"); }},
        {{"-v"}, 0, [](const std::string& s) { return s == "5.4.4.1\n"; }},
        {{"--version", "ls", "/a"}, 0, [](const std::string& s) { return s == "5.4.4.1\n"; }},
        {{"user", "-a", "x", "-p", "y"}, 1, [](const std::string& s) { return s == "--url 参数值不能为空！\n"; }},
        {{"user", "-u", "http://x", "-p", "y"},
         1,
         [](const std::string& s) { return s == "--account 参数值不能为空！\n"; }},
        {{"user", "--url=http://x", "--account=a"},
         1,
         [](const std::string& s) { return s == "--password 参数值不能为空！\n"; }},
        {{"user", "-u", "", "-a", "x", "-p", "y"},
         1,
         [](const std::string& s) { return s == "--url 参数值不能为空！\n"; }},
        {{"user", "-x"}, 1, [](const std::string& s) { return s == "unrecognised option '-x'\n" + kUser; }},
        {{"user", "-u"},
         1,
         [](const std::string& s) { return s == "the required argument for option '--url' is missing\n" + kUser; }},
        {{"user", "-c", "-u", "x"}, 0, [](const std::string& s) { return s.empty(); }},
        {{"ls", "/a"}, 1, [](const std::string& s) { return s == "请使用 user 命令 配置用户登录信息！\n" + kUser; }},
        {{"put", "a", "b"},
         1,
         [](const std::string& s) { return s == "请使用 user 命令 配置用户登录信息！\n" + kUser; }},
    };
    for (const auto& c : cases) {
        std::string line;
        // Only for the failure messages. The child gets the arguments as a list, so a blank inside
        // one does not split it.
        for (const auto& a : c.args) line += a + " ";
        RunResult r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << line << "\n" << r.out << r.err;
        // The predicate yields just true or false, so the actual output is added here, in brackets
        // that make blanks and line ends at its edges visible.
        EXPECT_TRUE(c.out(r.out)) << line << "\n[" << r.out << "]";
    }
}

TEST_F(CliTest, ASubCommandItDoesNotCarryOutEndsWithTheUsageOnStandardError) {
    // With valid settings in place, a missing login cannot be the reason for the refusals below.
    Configure();
    // Having a help text does not make a command runnable: cd, pwd and mv are in kUsage and are
    // refused like the unknown "frob". "LS" shows that command names are case-sensitive.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"lss", "/"}, {"frob"}, {"LS", "/alice private"}, {"cd", "/a"}, {"pwd"}, {"mv", "/a", "/b"}}) {
        RunResult r = Run(args);
        EXPECT_EQ(r.code, 1) << args[0] << "\n" << r.out << r.err;
        // Unlike option errors, this refusal leaves standard output empty, so a caller that reads
        // a listing from there does not take the usage text for data.
        EXPECT_EQ(r.out, "") << args[0];
        // The message names the command word alone, without its arguments: for "mv /a /b" the
        // first line ends in "mv".
        EXPECT_EQ(r.err, "不支持的子命令：" + args[0] + "\n" + kMain) << args[0];
    }
    // Refused before any login: the server heard nothing.
    EXPECT_TRUE(peer().Requests().empty());
}

TEST_F(CliTest, ALocaleThatIsNotGeneratedFallsBackToUtf8) {
    // The help run needs no login, but the ls run in the same loop does.
    Configure();
    // A name outside ASCII, so the listing shows whether text from the server survives the bad
    // locale, not just text built into the program.
    MakeDir("1", kRoot, "文档");
    // One variable per round, since each of the three alone can select the character type locale.
    for (const char* variable : {"LANG", "LC_CTYPE", "LC_ALL"}) {
        ScopedEnv env;
        // LC_ALL overrides LC_CTYPE, which overrides LANG. A value inherited from the machine
        // running the tests would otherwise hide the one under test, for example LC_ALL=C while
        // LANG is tried.
        env.Unset("LC_ALL");
        env.Unset("LC_CTYPE");
        env.Set(variable, "zz_ZZ.UTF-8");
        RunResult r = Run({"-h", "put"});
        EXPECT_EQ(r.code, 0) << variable << "\n" << r.err;
        EXPECT_TRUE(IsUsage(r.out, "put")) << variable << "\n" << r.out;
        // Covers both directions: the path argument holds characters outside ASCII on the way in,
        // and the folder name does on the way out.
        r = Run({"ls", "/我的空间/alice private"});
        EXPECT_EQ(r.code, 0) << variable << "\n" << r.err;
        EXPECT_EQ(r.out, "文档/\n") << variable;
    }
}

TEST_F(CliTest, UserStoresTheSameSettingsInBothOptionFormsAndKeepsThemPrivate) {
    // Three values come from the command line. The path "~", the debug flag and level 2 are
    // defaults the command writes by itself.
    json expected = {{"account", "alice"}, {"currPath", "~"},      {"debugModel", false},
                     {"logLevel", 2},      {"password", "secret"}, {"serverUrl", "http://srv"}};
    const std::string file = home().DataDir() + "/pshUser.conf";
    // The spellings are a short option with a separate value, a long option with "=", and a short
    // option with the value attached. All of them write to the same file, so each round also
    // replaces the settings of the round before.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"user", "-u", "http://srv", "-a", "alice", "-p", "secret"},
                                               {"user", "--url=http://srv", "--account=alice", "--password=secret"},
                                               {"user", "-uhttp://srv", "-aalice", "-psecret"}}) {
        RunResult r = Run(args);
        // Stops the test here, because parsing a file that was never written would only add a
        // confusing second error.
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "用户信息配置完成\n");
        // Compares the values regardless of layout, so a wrong value is told apart from a mere
        // formatting change, which the text comparison below catches.
        EXPECT_EQ(json::parse(ReadFile(file)), expected);
        // Pretty-printed with an indent of 4 and a final line end.
        EXPECT_EQ(ReadFile(file), expected.dump(4) + "\n");
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so equality means owner read and write and no other bit set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(home().DataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Clearing removes the settings and the login cache, nothing else.
    WriteFile(home().DataDir() + "/pshLogin.conf", "{}");
    // The client id is not part of the user's settings. It has to outlive a clear, so that a later
    // login still presents the same id.
    WriteFile(home().DataDir() + "/pshellId.json", "{\"ClientId\": \"X\"}");
    RunResult r = Run({"user", "-c"});
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(home().DataDir() + "/pshLogin.conf"));
    EXPECT_TRUE(fs::exists(home().DataDir() + "/pshellId.json"));
}

TEST_F(CliTest, SubCommandsAgainstTheServer) {
    Configure();
    json docs = MakeDir("1", kRoot, "docs");
    json spaced = MakeDir("1", kRoot, "a b");
    // Added with type 1, x.txt is listed without the slash that folders get, and rm removes it
    // without -r.
    peer().Control("POST", "node", {{"storeId", 1}, {"parentId", docs["id"]}, {"name", "x.txt"}, {"type", 1}});
    // The put rows that use this file must fail because of their remote path, so the local side
    // has to exist.
    WriteFile(home().PathOf("local.txt"), "hello");

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // exact, or with a leading "~" a part the output must hold
    };
    // The rows share one server and build on each other, so their order matters. The first listing
    // expects only "a b" and "docs" and must run before m is made. "mkdir m/n" fails while m is
    // missing, -p creates both levels, rm refuses m because it is a folder, and rm -r removes it.
    // Likewise x.txt is listed before a later row deletes it. An empty folder prints a single line
    // end, not nothing.
    const std::vector<Case> cases = {
        {{"ls", "/我的空间/alice private"}, 0, "a b/\ndocs/\n"},
        {{"ls", "/我的空间/alice private/docs"}, 0, "x.txt\n"},
        {{"ls", "/我的空间/alice private/a b"}, 0, "\n"},
        {{"ls", "/我的空间/alice private/nope"}, 1, "ls: /我的空间/alice private/nope not found\n"},
        {{"ls", "/"}, 0, "~我的空间/\n"},
        {{"ls", "/我的空间"}, 0, "alice private/\n"},
        {{"ls"}, 1, "~用法：psh  ls  [<参数>] 路径\n"},
        {{"ls", "/a", "/b"}, 1, "~用法：psh  ls  [<参数>] 路径\n"},
        {{"mkdir", "/我的空间/alice private/m/n"}, 1, "mkdir: m not found\n"},
        {{"mkdir", "-p", "/我的空间/alice private/m/n"}, 0, "created /我的空间/alice private/m/n\n"},
        {{"mkdir", "/我的空间/alice private/docs"}, 1, "mkdir: /我的空间/alice private/docs exists\n"},
        {{"rm", "/我的空间/alice private/m"}, 1, "rm: /我的空间/alice private/m is a folder\n"},
        {{"rm", "-r", "/我的空间/alice private/m"}, 0, "removed /我的空间/alice private/m\n"},
        {{"rm", "/我的空间/alice private/docs/x.txt"}, 0, "removed /我的空间/alice private/docs/x.txt\n"},
        {{"put", "a"}, 1, "~用法：psh  put [<参数>]  本地路径  远程路径\n"},
        {{"put", "-x", "a", "b"}, 1, "~unrecognised option '-x'\n用法：psh  put"},
        {{"get", "a", "b", "c"}, 1, "~用法：psh  get  [<参数>]  远程路径  本地路径\n"},
        {{"put", home().PathOf("missing.txt"), "/我的空间/alice private"},
         1,
         home().PathOf("missing.txt") + " 文件不存在！\n"},
        {{"put", home().PathOf("local.txt"), "/"},
         1,
         "上传时，目标路径只能是空间、文件夹、文件，不支持对空间组和根目录的上传操作！\n"},
        {{"put", home().PathOf("local.txt"), "/我的空间"},
         1,
         "上传时，目标路径只能是空间、文件夹、文件，不支持对空间组和根目录的上传操作！\n"},
        {{"put", home().PathOf("local.txt"), "/nowhere"}, 1, "path /nowhere not found\n"},
        {{"get", "/我的空间/alice private", home().PathOf("")},
         1,
         "下载时，远程路径只能是文件夹、文件，暂不支持对空间、空间组和根目录的下载！\n"},
        {{"get", "/我的空间", home().PathOf("")},
         1,
         "下载时，远程路径只能是文件夹、文件，暂不支持对空间、空间组和根目录的下载！\n"},
        {{"get", "/", home().PathOf("")},
         1,
         "下载时，远程路径只能是文件夹、文件，暂不支持对空间、空间组和根目录的下载！\n"},
        {{"get", "/我的空间/alice private/nope", home().PathOf("")},
         1,
         "path /我的空间/alice private/nope not found\n"},
        {{"get", "/我的空间/alice private/docs", home().PathOf("no/such")},
         1,
         home().PathOf("no/such") + " 路径不存在！\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        RunResult r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << line << "\n" << r.out << r.err;
        // Each run ends with its settings closed: the next one finds nothing to check and says nothing.
        EXPECT_EQ(r.err, "") << line;
        // The mark is stripped before the search: "~我的空间/\n" passes if that line occurs anywhere,
        // so the root may list more entries. Rows without the mark must match to the last byte, so
        // an expected output that really begins with "~" cannot be written as an exact row.
        if (!c.out.empty() && c.out[0] == '~') {
            EXPECT_NE(r.out.find(c.out.substr(1)), std::string::npos) << line << "\n[" << r.out << "]";
        } else {
            EXPECT_EQ(r.out, c.out) << line;
        }
    }
    // The rm rows only proved what the program printed. Here the server itself is asked whether
    // the nodes are gone.
    EXPECT_TRUE(Child("1", kRoot, "m").is_null());
    EXPECT_TRUE(Child("1", docs["id"], "x.txt").is_null());

    // The server gets the command line as typed, options and blanks of a path included, unquoted.
    std::vector<std::string> bodies;
    for (const auto& rq : peer().Requests(".*/shell/exec")) bodies.push_back(rq["body"]);
    // Must stop the test on failure, since the fixed positions 0 and 2 are read next.
    ASSERT_GE(bodies.size(), 4u);
    // The first three rows are ls calls that each reach the server once, so position 0 is the
    // first row and position 2 the one with a blank in its path.
    EXPECT_EQ(bodies[0], "ls /我的空间/alice private");
    EXPECT_EQ(bodies[2], "ls /我的空间/alice private/a b");
    // Searched for by text, because its position depends on how many of the rows before it got as
    // far as the server.
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "mkdir -p /我的空间/alice private/m/n"), bodies.end());
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "rm -r /我的空间/alice private/m"), bodies.end());
}

TEST_F(CliTest, AServerThatRefusesTheLoginEndsWithItsMessage) {
    // The settings are complete and readable, so the failure can only come from the server's
    // answer to the login.
    Configure("alice", "wrong");
    RunResult r = Run({"ls", "/我的空间/alice private"});
    EXPECT_EQ(r.code, 1);
    // Only the server's message is printed. No usage text follows, unlike for settings that are
    // missing.
    EXPECT_EQ(r.out, "account or password is wrong\n");
    // A refused login must leave no cache, or the next run could take it for a valid one. The
    // command itself is not sent either.
    EXPECT_FALSE(fs::exists(home().DataDir() + "/pshLogin.conf"));
    EXPECT_TRUE(peer().Requests(".*/shell/exec").empty());

    // An unreadable settings file reaches the entry point: message, main text, 1.
    WriteFile(home().DataDir() + "/pshUser.conf", "[1, 2]");
    r = Run({"ls", "/我的空间/alice private"});
    EXPECT_EQ(r.code, 1);
    // Searched for as a part, because the JSON library puts its own prefix before this text.
    EXPECT_NE(r.out.find("cannot use value() with array"), std::string::npos) << r.out;
    // The text that follows the error is the help of the command that was typed, here ls.
    EXPECT_NE(r.out.find(kUsage.at("ls")), std::string::npos) << r.out;
}

// A password on the command line is visible to every user while the command runs: without -p it is
// read from standard input.
TEST_F(CliTest, UserTakesThePasswordFromStandardInputWithoutP) {
    const std::string file = home().DataDir() + "/pshUser.conf";
    struct Case {
        std::string input;
        int code;
        std::string password;  // stored; empty: nothing stored
    } cases[] = {
        {"s3cret pass\n", 0, "s3cret pass"},
        {"from-a-file\r\nthe next line\n", 0, "from-a-file"},
        {"", 1, ""},
    };
    // Only the first line of the input counts, and its line end is removed whether it is \n or
    // \r\n: "from-a-file\r\nthe next line\n" stores "from-a-file". Blanks inside the line are
    // kept. Empty input counts as no password.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Without this, the file stored by the round before would still be there when the empty
        // input is tried, and the check that nothing was stored would fail. Removing a file that
        // does not exist is no error.
        fs::remove(file);
        RunResult r = Run({"user", "-u", "http://srv", "-a", "alice"}, c.input);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        if (c.password.empty()) {
            // Empty input ends with the same message as an empty password option, and nothing is
            // written.
            EXPECT_EQ(r.out, "--password 参数值不能为空！\n");
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(json::parse(ReadFile(file))["password"], c.password);
        }
    }
}

// The server's names reach the terminal with their control characters escaped: none moves the
// cursor, clears the screen or forges a line of the listing.
// Each name of a listing is one line, whatever it holds: controls that break a line, drive a
// terminal or turn the reading order come escaped; so does a server's message with a NUL.
TEST_F(CliTest, AListingShowsControlCharactersEscaped) {
    Configure();
    json docs = MakeDir("1", kRoot, "docs");
    const std::vector<std::pair<std::string, std::string>> names = {
        {"red\x1b[31m.txt", "red\\u001b[31m.txt"},
        {"bell\x07.txt", "bell\\u0007.txt"},
        {"two\nlines.txt", "two\\nlines.txt"},
        {"cr\rback.txt", "cr\\rback.txt"},
        {"csi\xc2\x9b"
         "2J.txt",
         "csi\\u009b2J.txt"},
        {"rlo\xe2\x80\xaetxt.exe", "rlo\\u202etxt.exe"},
        {"lre\xe2\x80\xaax.txt", "lre\\u202ax.txt"},
        {"lri\xe2\x81\xa6x.txt", "lri\\u2066x.txt"},
        {"pdi\xe2\x81\xa9x.txt", "pdi\\u2069x.txt"},
        {"rlm\xe2\x80\x8f.txt", "rlm\\u200f.txt"},
        {"lrm\xe2\x80\x8e.txt", "lrm\\u200e.txt"},
        {"alm\xd8\x9c.txt", "alm\\u061c.txt"},
        {"plain \xe6\x96\x87.txt", "plain \xe6\x96\x87.txt"},
    };
    std::vector<std::string> shown;
    for (const auto& [name, line] : names) {
        peer().Control("POST", "node", {{"storeId", 1}, {"parentId", docs["id"]}, {"name", name}, {"type", 1}});
        shown.push_back(line);
    }
    RunResult r = Run({"ls", "/我的空间/alice private/docs"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Both sides are sorted, so the order of the listing is not tested here.
    std::sort(lines.begin(), lines.end());
    std::sort(shown.begin(), shown.end());
    // Whole lists are compared, so the number of lines counts too: an unescaped "two\nlines.txt"
    // would arrive as two entries.
    EXPECT_EQ(lines, shown) << r.out;

    // The length 13 is given because the string would otherwise end at the NUL: 10 bytes up to and
    // including "x", then 3 for U+202E.
    peer().Fail(".*/path/location", "json",
                {{"status", 500}, {"code", "InternalError"}, {"message", std::string("bad\0news\nx\xe2\x80\xae", 13)}});
    r = Run({"get", "/我的空间/alice private/docs", home().PathOf("")});
    EXPECT_EQ(r.code, 1);
    // The one real line end is the one that closes the message. The line feed inside it arrives as
    // the two characters \n.
    EXPECT_EQ(r.out, "bad\\u0000news\\nx\\u202e\n");
}

}  // namespace
}  // namespace pshelltest
