// Service control on a machine where the service isn't installed (or systemd doesn't run).
#include <unistd.h>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <functional>

#include "base/Adapter/WinService.h"
#include "common/LogCapture.h"
#include "platform/ServiceControl.h"

namespace {

// Checks what the service class reports when an operation cannot succeed. Each call must return
// false, but the reason comes out in two ways: IsRunning writes one glog error and prints nothing,
// while the other operations print to standard output. The tests compare these texts exactly, so a
// changed word or blank fails them. They rely on no service of this name being present on the
// machine.
const wchar_t kMissing[] = L"velto-no-such-service-4711";

}  // namespace

TEST(WinService, IsRunningOfAMissingServiceLogsOpenService) {
    CWinService service;
    LogCapture log;
    // Reading the captured text also ends the capture, so each start needs its matching read
    // before the next one.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(service.IsRunning(kMissing));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto lines = log.Entries();
    // Has to stop the test on failure, because the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, google::GLOG_ERROR);
    EXPECT_EQ(lines[0].second,
              "System API OpenService result failed; Error code: 2,  Error msg: No such file or "
              "directory");
}

TEST(WinService, OperationsOnAMissingServiceReportTheOpenOnStandardOutput) {
    CWinService service;
    struct Case {
        const char* what;
        std::function<bool()> call;
        std::string output;
    };
    // Keeps its value through the table, which shows that a failed GetBinaryPath leaves the
    // caller's string alone.
    std::string path = "unchanged";
    // On Linux, 2 is ENOENT for the unknown service and 22 is EINVAL for a name refused
    // beforehand. Start also prints its progress, so its rows have two more lines.
    const std::vector<Case> cases = {
        {"Uninstall", [&] { return service.Uninstall(kMissing); }, "OpenService error code 2\n"},
        {"Stop", [&] { return service.Stop(kMissing); }, "OpenService error code 2\n"},
        {"SetAutoStart", [&] { return service.SetAutoStart(kMissing, true); }, "OpenService error code 2\n"},
        {"SetBinaryPath", [&] { return service.SetBinaryPath(kMissing, L"/bin/x"); }, "OpenService error code 2\n"},
        {"GetBinaryPath", [&] { return service.GetBinaryPath("velto-no-such-service-4711", path); },
         "OpenService error code 2\n"},
        {"Start", [&] { return service.Start(kMissing); },
         "StartService \nOpenSCManager ok \nOpenService error code 2\n"},
        // A name that could pass for an option never reaches systemctl.
        {"Start option", [&] { return service.Start(L"--host=evil"); },
         "StartService \nOpenSCManager ok \nOpenService error code 22\n"},
        {"null name", [&] { return service.Stop(nullptr); }, "OpenService error code 22\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.what;
    }
    EXPECT_EQ(path, "unchanged");
}

TEST(WinService, InstallBuildsTheCommandFromTheWorkingFolder) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    CWinService service;
    struct Case {
        const wchar_t* args;
        std::string command;
    };
    // The program path is quoted so that a blank in the folder cannot split it. From /tmp/w the
    // second row gives "/tmp/w/s.exe" --x.
    const std::vector<Case> cases = {
        {nullptr, "\"" + std::string(cwd) + "/s.exe\" "},  // ends in a quote and a blank
        {L"--x", "\"" + std::string(cwd) + "/s.exe\" --x"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        // Unit files come with the package: installing from the program isn't possible here.
        EXPECT_FALSE(service.Install(L"s.exe", c.args, kMissing, L"desc", true));
        // The command is printed although creation fails, which makes it testable here. On Linux,
        // 38 is ENOSYS, function not implemented.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Install cmd " + c.command + "\nCreateService error code 38\n");
    }
}
