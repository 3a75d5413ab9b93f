/*
 * Loads the launcher's texts into one table and answers look-ups by key. Loading and reading take
 * the same mutex, so a reader waits while a file is loaded. Exceptions stop at LoadLanguageFile,
 * which turns them into a log line and a result.
 */
#include "crossbase/common/langcfg.h"

#include <glog/logging.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/filesystem.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"

namespace boot {
namespace {

const char* const kFontDefault = "微软雅黑";

}  // namespace

bool CLangCfg::LoadLanguage() { return LoadLanguageFile(GetModulePath("res/Lang/Lang_Simple.xml")); }

bool CLangCfg::LoadLanguageFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        boost::system::error_code ec;
        if (!boost::filesystem::exists(path, ec)) {
            LOG(ERROR) << path << " not exist";
            return true;
        }
        m_lang.Load(path);
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        LOG(ERROR) << e.what() << "\n" << e.path1().string() << "\n" << e.path2().string();
    } catch (const pbase::Err& e) {
        LOG(ERROR) << e.what();
    } catch (const boost::exception& e) {
        // boost::exception does not derive from std::exception, so the cast finds out whether the
        // thrown object is both; if not, Boost's diagnostic text is logged.
        const std::exception* std = dynamic_cast<const std::exception*>(&e);
        LOG(ERROR) << (std ? std::string(std->what()) : boost::diagnostic_information(e));
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    } catch (...) {
        LOG(ERROR) << "unknow exception!";
        return true;
    }
    // Reached after the exception types named above; an unknown one has already returned true and
    // does not end the launcher.
    return false;
}

std::string CLangCfg::GetText(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Answered before the table is asked, so an entry of this name in the file has no effect.
    if (key == "Font_Default") return kFontDefault;
    return m_lang.GetValue(key);
}

std::wstring CLangCfg::GetTextW(const std::string& key) { return pbase::Utf8ToWide(GetText(key)); }

CLangCfg* SCLangCfg::instance() {
    static CLangCfg* s_table = new CLangCfg();
    return s_table;
}

}  // namespace boot
