// Opening documents with the desktop's handler: the handler's words and the document as its last
// argument (no shell), the program's path kept for later, and programs and desktop entries refused,
// also when a download asks for them to be opened.
#include <cerrno>

#include "common/HermeticEnv.h"
#include "docs/DocsFixture.h"
#include "platform/DocumentOpener.h"

namespace docstest {
namespace {

TEST(DocumentOpener, ProgramsAndDesktopEntriesAreNeverOpened) {
    TempDir dir("velto-opener");
    struct Case {
        const char* name;
        const char* content;
        unsigned mode;
        bool launchable;
    } cases[] = {
        {"notes.txt", "plain words", 0644, false},
        {"report.docx", "PK\x03\x04", 0644, false},
        {"tool", "anything", 0755, true},                 // an execute bit
        {"script.txt", "#!/bin/sh\necho x", 0644, true},  // starts like a script
        {"binary.dat",
         "\x7f"
         "ELF\x02\x01",
         0644, true},  // an ELF header
        {"app.desktop", "[Desktop Entry]\nExec=x", 0644, true},
        {"APP.DESKTOP", "[Desktop Entry]", 0644, true},
        {"setup.exe", "MZ", 0644, true},
        {"install.sh", "echo", 0644, true},
        {"game.AppImage", "x", 0644, true},
        {"run.jar", "x", 0644, true},
    };
    for (const Case& c : cases) {
        const std::string path = dir.PathOf(c.name);
        WriteText(path, c.content);
        ::chmod(path.c_str(), c.mode);
        EXPECT_EQ(platform::IsLaunchable(path), c.launchable) << c.name;
    }
    EXPECT_FALSE(platform::IsLaunchable(dir.PathOf("missing")));

    // The handler gets the document as its last argument, after the words of the setting.
    const std::string log = dir.PathOf("args.log");
    const std::string handler = dir.PathOf("handler with blank.sh");
    WriteText(handler, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n");
    ::chmod(handler.c_str(), 0755);
    ScopedEnv env;
    env.Set("VELTO_DOCUMENT_OPENER", "\"" + handler + "\" --new-window");
    platform::OpenedDocument doc;
    const std::string document = dir.PathOf("notes.txt");
    ASSERT_TRUE(platform::OpenDocument(document, &doc));
    ASSERT_TRUE(doc.process->Wait());
    EXPECT_EQ(doc.imagePath, handler);
    EXPECT_EQ(ReadText(log), "--new-window\n" + document + "\n");
    errno = 0;
    EXPECT_FALSE(platform::OpenDocument(dir.PathOf("app.desktop"), &doc));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(platform::OpenDocument(dir.PathOf("missing.txt"), &doc));
    env.Set("VELTO_DOCUMENT_OPENER", dir.PathOf("no-such-handler"));
    EXPECT_FALSE(platform::OpenDocument(document, &doc));
    // Without the setting, and without a desktop that names an application: xdg-open.
    env.Unset("VELTO_DOCUMENT_OPENER");
    env.Set("PATH", dir.PathOf("empty-bin"));
    EXPECT_EQ(platform::DocumentHandler(document), (std::vector<std::string>{"xdg-open", document}));
}

TEST(DocumentOpener, ADesktopEntryBecomesTheArgumentVector) {
    TempDir dir("velto-entry");
    const std::string doc = "/data/my notes.txt";
    // The desktop names, for the document's type, the entry written last.
    const std::string bin = dir.PathOf("bin");
    WriteText(bin + "/xdg-mime", "#!/bin/sh\ncase \"$1 $2\" in\n  'query filetype') echo 'text/plain; charset=utf-8' ;;\n"
                                 "  'query default') cat '" + dir.PathOf("default") + "' ;;\nesac\n");
    ::chmod((bin + "/xdg-mime").c_str(), 0755);
    ScopedEnv env;
    env.Set("PATH", testenv::PathWith(bin));
    env.Set("XDG_DATA_HOME", dir.PathOf("data"));
    const auto handlerOf = [&](const std::string& entryLines, const std::string& name) {
        WriteText(dir.PathOf("data/applications/" + name), entryLines);
        WriteText(dir.PathOf("default"), name + "\n");
        return platform::DocumentHandler(doc);
    };
    struct Case {
        const char* lines;  // of the [Desktop Entry] group
        std::vector<std::string> argv;
    } cases[] = {
        {"Exec=editor %f", {"editor", doc}},
        {"Exec=editor --new-window %U", {"editor", "--new-window", doc}},
        {"Exec=editor %F --line 1", {"editor", doc, "--line", "1"}},
        {"Exec=editor --file=%u", {"editor", "--file=" + doc}},
        {"Exec=editor", {"editor", doc}},  // names no file: the path comes last
        {"Exec=\"/opt/My Editor/bin/ed\" \"%f\"", {"/opt/My Editor/bin/ed", doc}},
        {"Exec=sh -c \"echo \\\\\"\\\\$HOME\\\\\\\\\" %f", {"sh", "-c", "echo \"$HOME\\", doc}},
        {"Exec=editor\\s--x %f", {"editor", "--x", doc}},  // \s is a blank of the value
        {"Exec=editor 100%% %d %D %n %N %v %m %f", {"editor", "100%", doc}},
        {"Exec=editor %i %c %k %f\nIcon=ed-icon\nName=Ed", {"editor", "--icon", "ed-icon", "Ed", "@entry", doc}},
        {"Exec=editor %i %f", {"editor", doc}},  // no icon: %i is dropped
        {"Name[de]=X\nExec[de]=wrong %f\nExec=right %f", {"right", doc}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "e" + std::to_string(++n) + ".desktop";
        std::vector<std::string> want = c.argv;
        for (std::string& w : want) {
            if (w == "@entry") w = dir.PathOf("data/applications/" + name);
        }
        EXPECT_EQ(handlerOf(std::string("[Desktop Entry]\nType=Application\n") + c.lines +
                                "\n[Desktop Action other]\nExec=other %f\n",
                            name),
                  want)
            << c.lines;
    }
    // No application: hidden, no Exec, a link, or a TryExec program that is not there. The document
    // goes to xdg-open then.
    for (const char* lines : {"Exec=editor %f\nHidden=true", "Name=x", "Type=Link\nExec=editor %f",
                              "TryExec=/no/such/program\nExec=editor %f"}) {
        EXPECT_EQ(handlerOf(std::string("[Desktop Entry]\n") + lines + "\n", "bad.desktop"),
                  (std::vector<std::string>{"xdg-open", doc}))
            << lines;
    }
}

class OpenerRouteTest : public DocsTest {};

TEST_F(OpenerRouteTest, ADownloadedProgramIsNotOpened) {
    InitOpenedFiles();
    WriteText(HoldFile(), "");
    for (const std::string name : {"evil.desktop", "payload.sh"}) {
        const json file = MakeFile("1", name, "#!/bin/sh\ntouch /tmp/never");
        psdk::HttpResult r = Call(&CMsgHander::OnDownload, {{"X-PFS-StoreId", "1"},
                                                            {"X-PFS-FileId", file["id"]},
                                                            {"X-PFS-PathOptions", Local("dl")},
                                                            {"X-PFS-OpenAfterDownload", "true"}});
        ASSERT_EQ(r.m_strCode, "OK");
        ASSERT_TRUE(WaitTaskEnd("downloadTask", std::to_string(r.GetDataJson()["id"].get<int>())));
        ASSERT_TRUE(WaitFor([&] { return m_log.Has(Local("dl/" + name) + " is a program or a desktop entry"); }));
        EXPECT_FALSE(SCEditFinishedMonitor::instance()->IsMonitored(file["id"]));
    }
    EXPECT_TRUE(Opened().empty());
}

}  // namespace
}  // namespace docstest
