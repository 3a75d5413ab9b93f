/*
 * Answers message boxes for a program that may run with or without a desktop. A question takes a
 * configured answer first, then one from a zenity or kdialog process, then the fixed default for
 * its box type; whatever the source, the answer is recorded and logged. Configured answers and the
 * record are shared by all threads under one mutex, while the no-wait count and the before-wait
 * function belong to a single thread. The mutex is free while a dialog is open, so one thread's
 * box doesn't hold up another's question.
 */
#include "platform/UserPrompt.h"

#include <glog/logging.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/DocumentOpener.h"
#include "platform/Process.h"

namespace platform {
namespace {

constexpr size_t kKeep = 1000;

// Each field is read and written with mutex held. answer counts only while answerSet is true, and
// queued answers are used up before it.
struct PromptState {
    std::mutex mutex;
    bool answerSet = false;
    int answer = 0;
    std::deque<int> queued;
    std::deque<PromptRecord> asked;
};

// Never deleted, so threads still asking while static objects are destroyed at exit find a valid
// mutex and queues. The first call creates it, and C++ makes that initialisation thread-safe.
PromptState& State() {
    static PromptState* state = new PromptState();  // lives as long as the process
    return *state;
}

// A count, not a flag, so that scopes can nest: with two alive it is 2, and the end of the inner
// one leaves 1, which still forbids waiting.
thread_local int t_noWait = 0;
thread_local std::function<void()> t_beforeWait;

struct Button {
    std::string label;
    int answer;
};

// The buttons of a box in their order (the caller's labels in place of the usual ones), and the
// answer that closing the box gives.
std::vector<Button> ButtonsOf(unsigned type, const std::vector<std::string>& labels, int* closeAnswer) {
    std::vector<Button> out;
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            out = {{"OK", IDOK}, {"Cancel", IDCANCEL}};
            *closeAnswer = IDCANCEL;
            break;
        case MB_YESNO:
            out = {{"Yes", IDYES}, {"No", IDNO}};
            *closeAnswer = IDNO;
            break;
        case MB_YESNOCANCEL:
            out = {{"Yes", IDYES}, {"No", IDNO}, {"Cancel", IDCANCEL}};
            *closeAnswer = IDCANCEL;
            break;
        case MB_RETRYCANCEL:
            out = {{"Retry", IDRETRY}, {"Cancel", IDCANCEL}};
            *closeAnswer = IDCANCEL;
            break;
        case MB_ABORTRETRYIGNORE:
            out = {{"Abort", IDABORT}, {"Retry", IDRETRY}, {"Ignore", IDIGNORE}};
            *closeAnswer = IDABORT;
            break;
        default:
            out = {{"OK", IDOK}};
            *closeAnswer = IDOK;
    }
    // Labels replace by position and an empty one keeps the usual text: {"", "Later"} on a Yes/No
    // box gives Yes and Later. Surplus labels are ignored, and the answers stay IDYES and IDNO.
    for (size_t i = 0; i < out.size() && i < labels.size(); ++i) {
        if (!labels[i].empty()) out[i].label = labels[i];
    }
    return out;
}

// zenity, else kdialog, in a graphical session; empty otherwise.
std::string DialogProgram() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0')) return std::string();
    std::string program = ResolveProgram("zenity");
    if (program.empty()) program = ResolveProgram("kdialog");
    return program;
}

bool IsZenity(const std::string& program) {
    const size_t slash = program.rfind('/');
    return program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "zenity") == 0;
}

// Shows the box with the dialog program; waits for the answer unless `wait` is false (a notice is
// then left on the screen and OK comes back at once).
int AskPerson(const std::string& program, const std::string& text, const std::string& caption, unsigned type,
              const std::vector<std::string>& labels, bool wait) {
    int closeAnswer = IDOK;
    const std::vector<Button> buttons = ButtonsOf(type, labels, &closeAnswer);
    const bool notice = buttons.size() == 1;
    // Keeps just the icon bits: for type 0x40034 the box type is 4 (Yes/No) and the icon 0x30, a
    // warning; MB_TOPMOST falls outside both masks.
    const unsigned icon = type & 0xF0;
    // The button that closing the box stands for is the zenity's cancel (kdialog's no or cancel); the
    // first other one answers 0.
    std::vector<Button> others;
    // The empty label marks closer as not found yet. Abort/Retry/Ignore ends with closer Abort and
    // others Retry, Ignore; a notice ends with closer OK and others empty, so others.front() may
    // be used for questions only.
    Button closer{"", closeAnswer};
    for (const Button& b : buttons) {
        if (b.answer == closeAnswer && closer.label.empty()) {
            closer = b;
        } else {
            others.push_back(b);
        }
    }
    std::vector<std::string> argv = {program};
    if (IsZenity(program)) {
        argv.push_back(notice ? (icon == MB_ICONERROR ? "--error" : icon == MB_ICONWARNING ? "--warning" : "--info")
                              : "--question");
        // Keeps zenity from reading characters such as & or < in the text as Pango markup.
        argv.push_back("--no-markup");
        argv.push_back("--title=" + caption);
        argv.push_back("--text=" + text);
        if (!notice) {
            argv.push_back("--ok-label=" + others.front().label);
            argv.push_back("--cancel-label=" + closer.label);
            for (size_t i = 1; i < others.size(); ++i) argv.push_back("--extra-button=" + others[i].label);
        }
    } else {
        argv.push_back("--title");
        argv.push_back(caption);
        const bool warning = icon == MB_ICONWARNING;
        if (notice) {
            argv.push_back(icon == MB_ICONERROR ? "--error" : warning ? "--sorry" : "--msgbox");
            argv.push_back(text);
        } else {
            const bool three = others.size() > 1;
            // The three-button box of kdialog ends with 0, 1 or 2 for yes, no and cancel, so
            // others[0] takes yes, others[1] takes no and closer takes cancel; with two buttons
            // closer moves to no.
            argv.push_back(three ? (warning ? "--warningyesnocancel" : "--yesnocancel")
                                 : (warning ? "--warningyesno" : "--yesno"));
            argv.push_back(text);
            argv.push_back("--yes-label");
            argv.push_back(others.front().label);
            argv.push_back("--no-label");
            argv.push_back(three ? others[1].label : closer.label);
            if (three) {
                argv.push_back("--cancel-label");
                argv.push_back(closer.label);
            }
        }
    }
    if (!wait) {
        if (!SpawnProcess(argv)) LOG(ERROR) << "Message box not shown: " << program << " can't be started";
        return IDOK;
    }
    if (t_beforeWait) t_beforeWait();
    std::string out;
    int code = -1;
    if (!RunAndCapture(argv, &out, &code, 4096)) {
        LOG(ERROR) << "Message box not shown: " << program << " can't be started";
        return UserPrompt::DefaultAnswer(type);
    }
    if (notice) return IDOK;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (code == 0) return others.front().answer;
    if (IsZenity(program)) {
        // An extra button prints its label and ends with 1, like the cancel button and closing do.
        for (size_t i = 1; i < others.size(); ++i) {
            if (code == 1 && out == others[i].label) return others[i].answer;
        }
        return closeAnswer;
    }
    // Status 1 is the no button: with three buttons that is others[1], with two it is closer,
    // which the last line returns together with any other status.
    if (others.size() > 1 && code == 1) return others[1].answer;
    return closeAnswer;
}

}  // namespace

int UserPrompt::DefaultAnswer(unsigned type) {
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            return IDOK;
        case MB_YESNO:
            return IDNO;
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        default:
            return IDCANCEL;  // OK/Cancel, Yes/No/Cancel, Retry/Cancel and the rest
    }
}

UserPrompt::NoWaitScope::NoWaitScope() { ++t_noWait; }
UserPrompt::NoWaitScope::~NoWaitScope() { --t_noWait; }

// The member initialiser takes the current function before the body replaces it, so a nested scope
// hides the outer function instead of adding to it. Scopes must end in reverse order of creation
// on the same thread, or the wrong function comes back.
UserPrompt::BeforeWaitScope::BeforeWaitScope(std::function<void()> fn) : m_previous(std::move(t_beforeWait)) {
    t_beforeWait = std::move(fn);
}
UserPrompt::BeforeWaitScope::~BeforeWaitScope() { t_beforeWait = std::move(m_previous); }

int UserPrompt::Show(const std::string& text, const std::string& caption, unsigned type,
                     const std::vector<std::string>& buttons) {
    PromptState& s = State();
    int answer = 0;
    bool configured = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // After SetAnswer(IDNO) and QueueAnswers({IDYES}) the first question gets 6 and later ones
        // 7. A configured answer isn't compared with the buttons of the box, and no dialog is
        // started.
        if (!s.queued.empty()) {
            answer = s.queued.front();
            s.queued.pop_front();
            configured = true;
        } else if (s.answerSet) {
            answer = s.answer;
            configured = true;
        }
    }
    if (!configured) {
        // Stays the result when no dialog program is found or a question comes up under a
        // NoWaitScope.
        answer = DefaultAnswer(type);
        const std::string program = DialogProgram();
        const bool notice = (type & MB_TYPEMASK) == MB_OK;
        if (program.empty()) {
            // Nobody to ask.
        } else if (t_noWait > 0 && !notice) {
            LOG(WARNING) << "Message box [" << caption << "] not shown: this thread must not wait for an answer";
        } else {
            answer = AskPerson(program, text, caption, type, buttons, t_noWait == 0);
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        PromptRecord record;
        record.text = text;
        record.caption = caption;
        record.type = type;
        record.buttons = buttons;
        record.answer = answer;
        s.asked.push_back(record);
        if (s.asked.size() > kKeep) s.asked.pop_front();
    }
    LOG(WARNING) << "Message box [" << caption << "] " << text << " -> " << answer;
    return answer;
}

void UserPrompt::SetAnswer(int answer) {
    PromptState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answerSet = true;
    s.answer = answer;
}

void UserPrompt::QueueAnswers(const std::vector<int>& answers) {
    PromptState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queued.insert(s.queued.end(), answers.begin(), answers.end());
}

// Leaves the no-wait count and the before-wait function alone, since those belong to the scopes
// alive on each thread.
void UserPrompt::Reset() {
    PromptState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answerSet = false;
    s.answer = 0;
    s.queued.clear();
    s.asked.clear();
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on asking.
std::vector<PromptRecord> UserPrompt::Asked() {
    PromptState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::vector<PromptRecord>(s.asked.begin(), s.asked.end());
}

}  // namespace platform
