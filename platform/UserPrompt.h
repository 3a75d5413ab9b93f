// Message boxes, on a desktop or on a machine where nobody may be watching.
//
// Contract: Show logs the question at WARNING ("Message box [<caption>] <text> -> <answer>") and
// returns the answer. It comes from the answers tests set or queued, when there are any; else from a
// person, in a graphical session (DISPLAY or WAYLAND_DISPLAY set) where the desktop's dialog program
// is installed (zenity, else kdialog; started with an argument vector, the texts shown as they are);
// else it is the headless answer: Cancel (or No, when the box has no Cancel button) for questions, OK
// for notices. A thread that serves the file system, a pipe or the event loop holds a NoWaitScope:
// there a notice is shown without waiting for it to be closed, and a question gets the headless answer
// at once. A thread may hold a BeforeWaitScope: its function runs just before Show waits for a
// person. Tests read every question asked. Thread-safe.
#pragma once

#include <functional>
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
    // While it lives, Show never waits on this thread.
    class NoWaitScope {
    public:
        NoWaitScope();
        ~NoWaitScope();
        NoWaitScope(const NoWaitScope&) = delete;
        NoWaitScope& operator=(const NoWaitScope&) = delete;
    };
    // While it lives, fn runs on this thread before Show waits for a person's answer.
    class BeforeWaitScope {
    public:
        explicit BeforeWaitScope(std::function<void()> fn);
        ~BeforeWaitScope();
        BeforeWaitScope(const BeforeWaitScope&) = delete;
        BeforeWaitScope& operator=(const BeforeWaitScope&) = delete;

    private:
        std::function<void()> m_previous;
    };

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
