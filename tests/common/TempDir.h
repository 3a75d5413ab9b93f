#pragma once
// A fresh folder under the system temp folder, removed with everything in it when it ends.

#include <string>

#include <boost/filesystem.hpp>

class TempDir {
public:
    // The folder is named "<prefix>-" followed by random characters.
    explicit TempDir(const std::string& prefix = "velto-test")
        : m_path(boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path(prefix + "-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(m_path);
    }
    ~TempDir() {
        boost::system::error_code ec;  // cleanup never fails a test
        boost::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    std::string PathOf(const std::string& relative) const { return (m_path / relative).string(); }

private:
    boost::filesystem::path m_path;
};
