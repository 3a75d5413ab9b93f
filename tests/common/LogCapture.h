#pragma once
// Collects every glog line written while it lives, for tests that check what was logged.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "common/Wait.h"

class LogCapture : public google::LogSink {
public:
    using Entry = std::pair<google::LogSeverity, std::string>;

    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    using google::LogSink::send;
    void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.emplace_back(severity, std::string(message, length));
        }
        m_written.notify_all();
    }

    // Waits for a line of at least the given severity that contains the text, woken by every line
    // written; false only once the patience is spent.
    bool WaitHas(const std::string& text, google::LogSeverity minSeverity = google::GLOG_INFO,
                 std::chrono::milliseconds patience = testwait::kPatience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_written.wait_for(lock, patience, [&] {
            for (const Entry& e : m_entries) {
                if (e.first >= minSeverity && e.second.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

    // Every line with its severity, in the order written.
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

    // Texts of the lines of at least the given severity, in the order written.
    std::vector<std::string> Lines(google::LogSeverity minSeverity = google::GLOG_INFO) {
        std::vector<std::string> out;
        for (auto& e : Entries()) {
            if (e.first >= minSeverity) {
                out.push_back(std::move(e.second));
            }
        }
        return out;
    }

    // Lines of at least the given severity that contain the text.
    int Count(const std::string& text, google::LogSeverity minSeverity = google::GLOG_INFO) {
        int n = 0;
        for (const auto& line : Lines(minSeverity)) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool Has(const std::string& text, google::LogSeverity minSeverity = google::GLOG_INFO) {
        return Count(text, minSeverity) > 0;
    }

    // A line of at least the given severity that is exactly the text.
    bool HasLine(const std::string& text, google::LogSeverity minSeverity = google::GLOG_INFO) {
        for (const auto& line : Lines(minSeverity)) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }

    int CountAtLeast(google::LogSeverity severity) { return static_cast<int>(Lines(severity).size()); }

    // Lines of exactly the given severity that contain the text.
    int CountAt(const std::string& text, google::LogSeverity severity) {
        int n = 0;
        for (const auto& e : Entries()) {
            n += e.first == severity && e.second.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Every line, each followed by a newline, for failure messages and checks across lines.
    std::string Text() {
        std::string out;
        for (const auto& line : Lines()) {
            out += line + "\n";
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_written;
    std::vector<Entry> m_entries;
};
