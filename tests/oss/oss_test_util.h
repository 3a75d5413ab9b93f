#pragma once
// Helpers of the block-store tests: scratch folders, data, file bytes, captured logs.

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/Vendor/md5.h"

namespace osstest {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (boost::filesystem::temp_directory_path() / "oss-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* p = mkdtemp(buf.data());
        if (p) m_path = p;
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string sub(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::vector<char> RandomBytes(size_t n, uint32_t seed) {
    std::vector<char> v(n);
    std::mt19937 gen(seed);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(gen() & 0xFF);
    return v;
}

inline std::string Md5(const std::vector<char>& v) {
    return pbase::GetBufferMd5(v.data(), static_cast<uint32_t>(v.size()));
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> ListNames(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : boost::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Collects the text of every log line written while it lives.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t message_len) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(message, message_len);
    }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& l : m_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace osstest
