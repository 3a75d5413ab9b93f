#include "platform/UserPrompt.h"

#include <glog/logging.h>

#include <deque>
#include <mutex>

namespace platform {
namespace {

constexpr size_t kKeep = 1000;

struct PromptState {
    std::mutex mutex;
    bool answerSet = false;
    int answer = 0;
    std::deque<int> queued;
    std::deque<PromptRecord> asked;
};

PromptState& State() {
    static PromptState* state = new PromptState();  // lives as long as the process
    return *state;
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

int UserPrompt::Show(const std::string& text, const std::string& caption, unsigned type,
                     const std::vector<std::string>& buttons) {
    PromptState& s = State();
    int answer;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.queued.empty()) {
            answer = s.queued.front();
            s.queued.pop_front();
        } else {
            answer = s.answerSet ? s.answer : DefaultAnswer(type);
        }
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

void UserPrompt::Reset() {
    PromptState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answerSet = false;
    s.answer = 0;
    s.queued.clear();
    s.asked.clear();
}

std::vector<PromptRecord> UserPrompt::Asked() {
    PromptState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::vector<PromptRecord>(s.asked.begin(), s.asked.end());
}

}  // namespace platform
