// Message boxes on a machine where nobody may be watching.
//
// Contract: Show never waits for a person. It logs the question at WARNING ("Message box
// [<caption>] <text> -> <answer>") and returns the configured answer: by default Cancel (or
// No, when the box has no Cancel button) for questions, OK for notices. Tests set the
// answers and read every question asked. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Box types and answers, by their Windows values.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_TYPEMASK = 0xF;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_TOPMOST = 0x40000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

struct PromptRecord {
    std::string text;
    std::string caption;
    unsigned type = 0;
    std::vector<std::string> buttons;  // labels when the caller relabelled them
    int answer = 0;
};

class UserPrompt {
public:
    // Asks; returns the answer.
    static int Show(const std::string& text, const std::string& caption, unsigned type,
                    const std::vector<std::string>& buttons = {});
    // The answer for a box type when nothing is configured.
    static int DefaultAnswer(unsigned type);
    // Every later question gets `answer`.
    static void SetAnswer(int answer);
    // The next questions get these answers in order, before the one of SetAnswer.
    static void QueueAnswers(const std::vector<int>& answers);
    // Back to the default answers; forgets the questions asked.
    static void Reset();
    // The questions asked (the latest 1000).
    static std::vector<PromptRecord> Asked();
};

}  // namespace platform
