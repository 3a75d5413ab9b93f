#pragma once
// A plain log file for what must be written while glog is not running (start-up errors, the
// user-data upgrade's log). Each Open starts the file afresh. No lock: one owner at a time.

#include <fstream>
#include <string>

class CWeakLog {
public:
    CWeakLog();
    ~CWeakLog();

    // Removes an existing file at the path and opens a new one; failures are logged, later writes lost.
    void Open(const std::string& strPath);
    // Appends the text unchanged (no line break) and flushes at once.
    CWeakLog& Write(const std::string& strText);
    void Close();
    const std::string& GetPath() const { return m_strPath; }

private:
    std::string m_strPath;
    std::ofstream m_ofstream;
};
