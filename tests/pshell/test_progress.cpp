// The one-line progress display.
#include <sstream>

#include <gtest/gtest.h>

#include "pshell/PShell.h"

namespace pshelltest {
namespace {

// Speed and remaining time are fixed so that the tail of the line is known: 2048 shows as "2
// KB/S", and the time as "1:2:3" without leading zeros.
TransInfo Info(const std::string& stage, int percent) {
    TransInfo info;
    info.strStatus = stage;
    info.nPercent = percent;
    info.llSpeed = 2048;
    info.remainTime.nHour = 1;
    info.remainTime.nMinute = 2;
    info.remainTime.nSecond = 3;
    return info;
}

TEST(ProgressTest, BarCellsAtSomePercentages) {
    struct Case {
        int percent;
        int equals;
        bool arrow;
    };
    // The cell count is the integer part of percent / 100 * 70.
    for (const Case& c : {Case{0, 0, true}, Case{1, 0, true}, Case{2, 1, true}, Case{50, 35, true}, Case{99, 69, true},
                          Case{100, 70, false}}) {
        // A new printer for each case, so no stage is remembered and no clearing precedes the bar.
        ProgressPrinter printer;
        std::ostringstream out;
        printer.pOut = &out;
        PrintProgress(printer, Info("wait", c.percent));
        std::string bar = std::string(c.equals, '=') + (c.arrow ? ">" : "");
        // Cells and arrow together are at most 70 long, so the subtraction cannot wrap around.
        bar += std::string(70 - bar.size(), ' ');
        const std::string tail =
            "] 等待 " + std::to_string(c.percent) + "% " + "2 KB/S 1:2:3" + std::string(11, ' ') + "\r";
        EXPECT_EQ(out.str(), "[" + bar + tail) << c.percent;
    }
}

TEST(ProgressTest, ANewStageClearsTheLineFirst) {
    ProgressPrinter printer;
    std::ostringstream out;
    printer.pOut = &out;
    const std::string clear = std::string(110, ' ') + "\r";

    PrintProgress(printer, Info("wait", 0));  // the stage it starts with: no clearing
    // rfind with position 0 looks only at the start of the text, so this asks whether the output
    // begins with the clearing blanks.
    EXPECT_EQ(out.str().rfind(clear, 0), std::string::npos);
    out.str("");
    PrintProgress(printer, Info("uploadFileData", 10));
    EXPECT_EQ(out.str().rfind(clear, 0), 0u);
    EXPECT_NE(out.str().find("] 上传 10% "), std::string::npos);
    out.str("");
    // The printer remembers the last stage, so a second report of the same one is written straight
    // over the line.
    PrintProgress(printer, Info("uploadFileData", 20));
    EXPECT_EQ(out.str().rfind(clear, 0), std::string::npos);
    EXPECT_EQ(out.str().find('\n'), std::string::npos) << "the next report overwrites the line";
    out.str("");
    PrintProgress(printer, Info("commitToStore", 100));
    EXPECT_EQ(out.str().rfind(clear + "[" + std::string(70, '=') + "] 提交 100% ", 0), 0u);
}

TEST(ProgressTest, StageLabels) {
    // Names are matched exactly: "Wait" and the empty string both give the label for an unknown
    // stage.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"wait", "等待"},           {"loadLocalFileMeta", "读取"}, {"checkFileData", "校验"},
        {"uploadFileMeta", "加载"}, {"uploadFileData", "上传"},    {"scanVirus", "安全扫描"},
        {"commitToStore", "提交"},  {"loadFileMeta", "加载"},      {"downloadFileData", "下载"},
        {"", "未知状态"},           {"Wait", "未知状态"},
    };
    for (const auto& [stage, label] : table) EXPECT_EQ(GetStageLabel(stage), label) << stage;
}

}  // namespace
}  // namespace pshelltest
