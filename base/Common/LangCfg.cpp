/*
 * Chooses and loads the language file and answers text lookups from the loaded table. LoadLanguage
 * has to run before the lookups can find its texts.
 */
#include "base/Common/LangCfg.h"

#include <glog/logging.h>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"

CLangCfg::CLangCfg() = default;

CLangCfg::~CLangCfg() = default;

void CLangCfg::LoadLanguage(int nLangId) {
    if (nLangId == 0) {
        // GetSystemLangId gives 1, so an id of 0 ends up loading "lang_ch.xml".
        nLangId = GetSystemLangId();
    }
    const char* szName = (nLangId >= 1 && nLangId <= 4) ? "lang_ch.xml" : "lang_en.xml";
    const std::string strPath = GetModulePath(szName);
    LOG(INFO) << "Load lang file " << strPath;
    m_lang.Load(strPath);
}

std::string CLangCfg::GetText(const std::string& strKey) {
    // Held for the whole lookup; GetTextW takes the same mutex itself instead of calling GetText.
    boost::mutex::scoped_lock lock(m_mutex);
    return m_lang.GetValue(strKey);
}

std::wstring CLangCfg::GetTextW(const std::string& strKey) {
    boost::mutex::scoped_lock lock(m_mutex);
    return pbase::Utf8ToWide(m_lang.GetValue(strKey));
}

int CLangCfg::GetSystemLangId() {
    const int nLocale = 0x804;
    switch (nLocale) {
        case 0x804:
            return 1;
        case 0x404:
            return 2;
        case 0x409:
        case 0x809:
            return 3;
        default:
            return 4;
    }
}

CLangCfg* SCLangCfg::instance() {
    static CLangCfg* s_pLangCfg = new CLangCfg();
    return s_pLangCfg;
}
