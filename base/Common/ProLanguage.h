#pragma once
// A language table: UTF-8 keys to texts, read from an XML file whose root "RootNode" holds one child
// per text with the attributes "Key" and "Value". One process-wide mutex guards every table.

#include <map>
#include <string>

class CProLanguage {
public:
    CProLanguage();
    ~CProLanguage();

    // Adds the file's entries; a key already in the table keeps its first text. A missing file,
    // a file without "RootNode" or an entry without "Key"/"Value" throws ptree_bad_path (entries
    // read before the bad one stay); malformed XML throws xml_parser_error.
    void Load(const std::string& strPath);
    // The key's text; empty (and an ERROR line) when the key is missing.
    std::string GetValue(const std::string& strKey);

private:
    std::map<std::string, std::wstring> m_mapLang;
};
