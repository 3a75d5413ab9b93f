#pragma once
// Sets or clears environment variables and puts back the values they had when it ends.

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& kv : m_saved) {
            if (kv.second.first) {
                ::setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
            } else {
                ::unsetenv(kv.first.c_str());
            }
        }
    }

    void Set(const std::string& name, const std::string& value) {
        Save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        ::unsetenv(name.c_str());
    }

private:
    // Only the first change of a variable records what to restore.
    void Save(const std::string& name) {
        if (m_saved.count(name)) {
            return;
        }
        const char* v = std::getenv(name.c_str());
        m_saved[name] = {v != nullptr, v ? v : ""};
    }

    std::map<std::string, std::pair<bool, std::string>> m_saved;  // name -> (was set, old value)
};
