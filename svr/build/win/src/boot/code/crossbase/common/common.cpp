/*
 * Three independent helpers: an age-based clean-up of a folder, an immediate exit, and a cut of
 * UTF-8 text by its length in UTF-16.
 */
#include "crossbase/common/common.h"

#include <cstdlib>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/TimeEx_Win.h"

namespace boot {

void PurgeOldFiles(const std::string& folder) {
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    if (!fs::exists(folder, ec) || ec) {
        LOG(ERROR) << folder << " not exist!";
        return;
    }
    const int64_t now = pbase::SCTimeEx::instance()->GetUTC();
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // stat, not open: a pipe or socket left in the folder must not block the purge
        boost::system::error_code timeEc;
        // An entry whose time can't be read is kept.
        const int64_t written = fs::last_write_time(it->path(), timeEc);
        if (!timeEc && written < now - kPurgeAgeSeconds) {
            boost::system::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

void AbandonLauncher(const std::string& why) {
    LOG(ERROR) << why;
    if (google::IsGoogleLoggingInitialized()) google::FlushLogFiles(google::GLOG_INFO);
    // _Exit runs no destructors or atexit handlers, so the log has to be flushed before it.
    std::_Exit(1);
}

std::string CutToUtf16Units(const std::string& text, size_t units) {
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size()) len = text.size() - i;
        // Only a four-byte sequence needs a surrogate pair. A letter, a euro sign and an emoji
        // need 1 + 1 + 2 units, so a limit of 3 keeps the first two, 4 bytes.
        const size_t need = len == 4 ? 2 : 1;
        if (used + need > units) break;
        used += need;
        i += len;
    }
    return text.substr(0, i);
}

}  // namespace boot
