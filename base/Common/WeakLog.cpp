/*
 * Open replaces the file at the path, Write adds to it, and Close or the destructor ends it; a
 * Write while nothing is open does nothing.
 */
#include "base/Common/WeakLog.h"

#include <glog/logging.h>
#include <boost/filesystem.hpp>

CWeakLog::CWeakLog() = default;

CWeakLog::~CWeakLog() { Close(); }

void CWeakLog::Open(const std::string& strPath) {
    m_strPath = strPath;
    boost::system::error_code ec;
    if (boost::filesystem::exists(strPath, ec)) {
        // If the removal fails the open still goes ahead, and append mode puts new text behind the
        // old.
        boost::filesystem::remove(strPath, ec);
        if (ec) {
            LOG(ERROR) << strPath << " " << ec.message();
        }
    }
    // Opening a stream that is still open would fail, so the former file is closed first.
    if (m_ofstream.is_open()) {
        m_ofstream.close();
    }
    m_ofstream.clear();
    m_ofstream.open(strPath, std::ios::out | std::ios::app | std::ios::binary);
    if (!m_ofstream.is_open()) {
        LOG(ERROR) << "condition "
                   << "m_ofstream.is_open()"
                   << " is FALSE";
    }
}

CWeakLog& CWeakLog::Write(const std::string& strText) {
    if (m_ofstream.is_open()) {
        m_ofstream.write(strText.data(), static_cast<std::streamsize>(strText.size()));
        m_ofstream.flush();
    }
    return *this;
}

void CWeakLog::Close() {
    if (m_ofstream.is_open()) {
        m_ofstream.close();
    }
}
