// The launcher's language texts: res/Lang/Lang_Simple.xml beside the program.
#pragma once

#include <mutex>
#include <string>

#include "base/Common/ProLanguage.h"

namespace boot {

class CLangCfg {
public:
    // Fills the table from the launcher's language file. A missing file leaves it empty
    // (logged). False after an error that must end the launcher (logged).
    bool LoadLanguage();
    bool LoadLanguageFile(const std::string& path);
    // "" for a key the table does not hold (logged); "Font_Default" is always answered.
    std::string GetText(const std::string& key);
    std::wstring GetTextW(const std::string& key);

private:
    CProLanguage m_lang;
    std::mutex m_mutex;
};

class SCLangCfg {
public:
    // The process's one table, created on first use (at start-up, before other threads run).
    static CLangCfg* instance();
};

// Shorthand for SCLangCfg::instance()->GetText(key).
inline std::string LangText(const std::string& key) { return SCLangCfg::instance()->GetText(key); }

}  // namespace boot
