#pragma once
// The language table the programs use: picks the file by language id and serialises lookups.

#include <string>

#include <boost/thread/mutex.hpp>

#include "base/Common/ProLanguage.h"

class CLangCfg {
public:
    CLangCfg();
    ~CLangCfg();

    // 0 means the system's language. Ids 1-4 load "lang_ch.xml", any other "lang_en.xml", from the
    // program's folder. The loader's exceptions pass to the caller.
    void LoadLanguage(int nLangId);
    std::string GetText(const std::string& strKey);
    std::wstring GetTextW(const std::string& strKey);
    // The language id of the system locale; the locale is fixed to Chinese (PRC), so always 1.
    static int GetSystemLangId();

private:
    CProLanguage m_lang;
    boost::mutex m_mutex;
};

class SCLangCfg {
public:
    // The process's one table, created empty on first use and never freed. Takes no lock: the
    // first call is made at start-up before other threads run.
    static CLangCfg* instance();
};
