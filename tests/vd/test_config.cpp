// The client configuration file: load, save, reload and the per-user folder, on real files.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "common/PrivateHome.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"
#include "vd/db/veltoconf.h"

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;

// Binary mode keeps the bytes as they are, since the tests compare whole files exactly. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file. The stream is closed on return, so a Load that follows sees the
// complete text.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class ConfigTest : public ::testing::Test {
protected:
    // The private home has to be in place before paths are taken from it. The data folder must
    // really exist, because a load replaces a user data path that names nothing with the default
    // and rewrites the file. The configuration file itself is left to each test to write.
    void SetUp() override {
        UsePrivateHome(m_env, m_home);
        fs::create_directories(m_home.PathOf("data"));
        fs::create_directories(m_home.PathOf("config/velto"));
        m_path = m_home.PathOf("config/velto/veltoservice.conf");
        m_dataDir = m_home.PathOf("userdata");
        fs::create_directories(m_dataDir);
    }

    // A complete file that needs no rewrite, with one key changed by the caller.
    json Complete() const {
        return {{"Version", {5, 4, 4, 1}},
                {"ServicePort", 14170},
                {"UserDataPath", m_dataDir},
                {"MaxCacheSize", 1073741824},
                {"ShareSyncMode", "Intelligent"},
                {"MySyncMode", "All"},
                {"UploadSpeed", 100},
                {"DownloadSpeed", 200},
                {"ShareMountName", "Z:\\"},
                {"MinLogLevel", 1},
                {"AutoRun", 0}};
    }

    // Members are destroyed in reverse order, so m_env goes before the folder it was set up with.
    TempDir m_home{"velto-conf"};
    ScopedEnv m_env;
    std::string m_path;
    std::string m_dataDir;
};

// Each row edits a complete file, loads it with a new config object and checks both the settings
// and whether the file on disk changed.
TEST_F(ConfigTest, LoadTableOfValues) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::function<void(const ServiceSettings&)> check;
        // True when Load is expected to save the file. The rows write compact JSON while a save
        // writes an indented form, so a rewrite shows in the text even if no value changed.
        bool rewritten;
    };
    const Case cases[] = {
        {"complete file is read and left alone", [](json&) {},
         [](const ServiceSettings& s) {
             EXPECT_EQ(s.MaxCacheSize, 1073741824);
             EXPECT_EQ(s.ShareSyncMode, SyncMode_Intelligent);
             EXPECT_EQ(s.MySyncMode, SyncMode_All);
             EXPECT_EQ(s.UploadSpeed, 100);
             EXPECT_EQ(s.DownloadSpeed, 200);
             EXPECT_EQ(s.ShareMountName, "Z:\\");
             EXPECT_EQ(s.MinLogLevel, 1);
             EXPECT_FALSE(s.AutoRun);
         },
         false},
        {"null mount name gives Y:\\", [](json& j) { j["ShareMountName"] = nullptr; },
         [](const ServiceSettings& s) { EXPECT_EQ(s.ShareMountName, "Y:\\"); }, false},
        {"empty mount name gives Y:\\", [](json& j) { j["ShareMountName"] = ""; },
         [](const ServiceSettings& s) { EXPECT_EQ(s.ShareMountName, "Y:\\"); }, false},
        {"mount name 0 stays 0", [](json& j) { j["ShareMountName"] = "0"; },
         [](const ServiceSettings& s) { EXPECT_EQ(s.ShareMountName, "0"); }, false},
        {"lower-case sync mode is FileMeta", [](json& j) { j["ShareSyncMode"] = "all"; },
         [](const ServiceSettings& s) { EXPECT_EQ(s.ShareSyncMode, SyncMode_FileMeta); }, false},
        {"AutoRun true", [](json& j) { j["AutoRun"] = true; }, [](const ServiceSettings& s) { EXPECT_TRUE(s.AutoRun); },
         false},
        {"fraction is cut off", [](json& j) { j["UploadSpeed"] = 7.9; },
         [](const ServiceSettings& s) { EXPECT_EQ(s.UploadSpeed, 7); }, false},
        {"service port is never read", [](json& j) { j["ServicePort"] = 8080; },
         [](const ServiceSettings& s) { EXPECT_EQ(s.ServicePort, 14170); }, false},
        {"three-element version is ignored and rewritten",
         [](json& j) {
             j["Version"] = {1, 2, 3};
         },
         [](const ServiceSettings& s) {
             EXPECT_EQ(s.Version[0], 5);
             EXPECT_EQ(s.Version[3], 1);
         },
         true},
        {"missing user data path gets the default", [](json& j) { j.erase("UserDataPath"); },
         [this](const ServiceSettings& s) { EXPECT_EQ(s.UserDataPath, m_home.PathOf("data") + "/veltodata"); }, true},
        {"user data path that names nothing gets the default",
         [this](json& j) { j["UserDataPath"] = m_home.PathOf("nowhere"); },
         [this](const ServiceSettings& s) { EXPECT_EQ(s.UserDataPath, m_home.PathOf("data") + "/veltodata"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json j = Complete();
        c.edit(j);
        std::string text = j.dump();
        WriteText(m_path, text);
        CServiceConfig config;
        EXPECT_TRUE(config.Load(m_path));
        c.check(config.GetSettings());
        EXPECT_EQ(ReadText(m_path) != text, c.rewritten);
        EXPECT_EQ(config.GetConfigPath(), m_path);
    }
}

// The input is deliberately not in saved form: the unknown mode must come out as FileMeta, true as
// 1 and port 8080 as 14170.
TEST_F(ConfigTest, SavedFileRoundTripsInItsExactForm) {
    json j = Complete();
    j["ShareSyncMode"] = "unknown";
    j["AutoRun"] = true;
    j["ServicePort"] = 8080;
    j["ShareMountName"] = "/mnt/veltö";
    WriteText(m_path, j.dump());
    CServiceConfig config;
    config.Load(m_path);
    ServiceSettings s = config.GetSettings();
    // UserDir lives in memory only. It must be missing from the saved text, and a second config
    // that loads the file must see it empty.
    s.UserDir = "/not/stored";
    config.SetSettings(s);

    // Keys come out in alphabetical order because nlohmann::json keeps objects in a sorted map,
    // and the ö is written as plain UTF-8, not as an escape. The data path is pasted in unescaped,
    // so it must hold no character that JSON escapes.
    std::string expected =
        "{\n"
        "    \"AutoRun\": 1,\n"
        "    \"DownloadSpeed\": 200,\n"
        "    \"MaxCacheSize\": 1073741824,\n"
        "    \"MinLogLevel\": 1,\n"
        "    \"MySyncMode\": \"All\",\n"
        "    \"ServicePort\": 14170,\n"
        "    \"ShareMountName\": \"/mnt/veltö\",\n"
        "    \"ShareSyncMode\": \"FileMeta\",\n"
        "    \"UploadSpeed\": 100,\n"
        "    \"UserDataPath\": \"" +
        m_dataDir +
        "\",\n"
        "    \"Version\": [\n"
        "        5,\n"
        "        4,\n"
        "        4,\n"
        "        1\n"
        "    ]\n"
        "}\n";
    EXPECT_EQ(ReadText(m_path), expected);
    // Nothing but the file is left in the folder (the temporary file was renamed).
    int n = 0;
    for (auto& e : fs::directory_iterator(fs::path(m_path).parent_path())) {
        (void)e;
        ++n;
    }
    EXPECT_EQ(n, 1);

    // A separate object proves that the values come from the file and not from the first config's
    // memory.
    CServiceConfig again;
    again.Load(m_path);
    ServiceSettings t = again.GetSettings();
    EXPECT_TRUE(t.AutoRun);
    EXPECT_EQ(t.ShareMountName, "/mnt/veltö");
    EXPECT_EQ(t.ShareSyncMode, SyncMode_FileMeta);
    EXPECT_EQ(t.UserDir, "");
}

TEST_F(ConfigTest, MalformedFilesFailToLoad) {
    // Version, UserDataPath and ServicePort are left out on purpose: a file may lack the first
    // two, and the port is never read.
    const char* required[] = {"MaxCacheSize",  "ShareSyncMode",  "MySyncMode",  "UploadSpeed",
                              "DownloadSpeed", "ShareMountName", "MinLogLevel", "AutoRun"};
    for (const char* key : required) {
        SCOPED_TRACE(key);
        json j = Complete();
        j.erase(key);
        WriteText(m_path, j.dump());
        CServiceConfig config;
        EXPECT_THROW(config.Load(m_path), nlohmann::json::exception);
    }
    struct Bad {
        const char* key;
        json value;
    };
    // Wrong types throw where some odd values are tolerated. A version of three numbers is
    // ignored, but one of four elements with a string among them is an error; a boolean suits
    // AutoRun but not MaxCacheSize.
    const Bad bads[] = {{"MaxCacheSize", true},
                        {"ShareMountName", 5},
                        {"Version", {5, "4", 4, 1}},
                        {"ShareSyncMode", 2},
                        {"MinLogLevel", "1"}};
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.key);
        json j = Complete();
        j[b.key] = b.value;
        WriteText(m_path, j.dump());
        CServiceConfig config;
        EXPECT_THROW(config.Load(m_path), nlohmann::json::exception);
    }
    // Text cut off after a comma fails in the parser, whose error also derives from
    // json::exception.
    WriteText(m_path, "{\"Version\": [5,4,4,1],");
    CServiceConfig config;
    EXPECT_THROW(config.Load(m_path), nlohmann::json::exception);
    // The mutex was released on the way out.
    EXPECT_EQ(config.GetSettings().ServicePort, 14170);
}

TEST_F(ConfigTest, UnreadableFileSurvivesUntouched) {
    // An old version forces a rewrite if the load ever decided to save.
    json j = Complete();
    j["Version"] = {1, 0, 0, 0};
    std::string text = j.dump();
    WriteText(m_path, text);
    ::chmod(m_path.c_str(), 0000);
    // The folder stays writable, so a save would succeed if it were attempted.
    ::chmod(fs::path(m_path).parent_path().c_str(), 0777);
    CServiceConfig config;
    LogCapture log;
    bool bLoaded = false;
    if (::geteuid() == 0) {
        // Root reads any file: read it as another user.
        ASSERT_EQ(::seteuid(65534), 0);
        bLoaded = config.Load(m_path);
        // Only the effective user was changed, so the process may return to root. It must do so
        // before the file's mode is restored below.
        ASSERT_EQ(::seteuid(0), 0);
    } else {
        bLoaded = config.Load(m_path);
    }
    // Load still reports success here; the failure shows only in the log and in settings left at
    // their initial values.
    EXPECT_TRUE(bLoaded);
    EXPECT_TRUE(log.Has(m_path + " open error!", google::GLOG_ERROR));
    ServiceSettings s = config.GetSettings();
    EXPECT_EQ(s.ShareMountName, "");
    EXPECT_EQ(s.Version[0], 5);
    ::chmod(m_path.c_str(), 0644);
    EXPECT_EQ(ReadText(m_path), text);
}

// Reload takes no path and reads the one given to Load. A missing UserDataPath here keeps the
// value already loaded, whereas on a first load it gets the default.
TEST_F(ConfigTest, ReloadPicksUpEditsAndKeepsAbsentOptionalKeys) {
    WriteText(m_path, Complete().dump());
    CServiceConfig config;
    config.Load(m_path);
    json j = Complete();
    j.erase("UserDataPath");
    j.erase("Version");
    j["MinLogLevel"] = 2;
    WriteText(m_path, j.dump());
    EXPECT_TRUE(config.Reload());
    ServiceSettings s = config.GetSettings();
    EXPECT_EQ(s.MinLogLevel, 2);
    EXPECT_EQ(s.UserDataPath, m_dataDir);
    EXPECT_EQ(s.Version[1], 4);
}

TEST_F(ConfigTest, MissingFileEndsTheProcess) {
    CServiceConfig config;
    std::string missing = m_home.PathOf("none.conf");
    // The statement runs in a child process, so the test itself goes on; the text is a pattern
    // matched against the child's error output.
    EXPECT_DEATH(config.Load(missing), "none.conf not exist!");
}

TEST_F(ConfigTest, UserFolderStaysInsideTheUsersFolder) {
    WriteText(m_path, Complete().dump());
    CServiceConfig config;
    config.Load(m_path);
    const std::string url = "http://disk.example:8080";
    // The folder name ends in the first four hex digits of the URL's MD5, which ties it to the
    // server as well as the account.
    const std::string hex4 = pbase::GetStringMd5(url).substr(0, 4);
    struct Case {
        const char* account;
        std::string folder;
    };
    // Separators are percent-encoded, so "../../etc" becomes the single name "..%2F..%2Fetc" plus
    // the digits. The percent sign is encoded too, which keeps "a%2Fb" apart from "a/b". The
    // account ".." needs no encoding, as the digits make it an ordinary name.
    const Case cases[] = {
        {"alice", "alice" + hex4}, {"张三.li", "张三.li" + hex4}, {"../../etc", "..%2F..%2Fetc" + hex4},
        {"a\\b", "a%5Cb" + hex4},  {"a%2Fb", "a%252Fb" + hex4},   {"..", ".." + hex4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        config.GetUserDir(url, c.account);
        std::string dir = config.GetSettings().UserDir;
        EXPECT_EQ(dir, m_dataDir + "/db/users/" + c.folder);
        // The parent must be the users folder itself, so an account can neither climb out nor add
        // a level below it.
        EXPECT_EQ(fs::path(dir).parent_path().generic_string(), m_dataDir + "/db/users");
    }
}

// Text or numbers that match no mode fall back to FileMeta in both directions, as the empty
// string, 0 and 7 show.
TEST(SyncModeText, TableOfModes) {
    EXPECT_EQ(TextToSyncMode("FileMeta"), SyncMode_FileMeta);
    EXPECT_EQ(TextToSyncMode("Intelligent"), SyncMode_Intelligent);
    EXPECT_EQ(TextToSyncMode("All"), SyncMode_All);
    EXPECT_EQ(TextToSyncMode(""), SyncMode_FileMeta);
    EXPECT_EQ(SyncModeToText(2), "Intelligent");
    EXPECT_EQ(SyncModeToText(3), "All");
    EXPECT_EQ(SyncModeToText(0), "FileMeta");
    EXPECT_EQ(SyncModeToText(7), "FileMeta");
    EXPECT_EQ(GetClientVersionText(), "5.4.4.1");
}

}  // namespace
