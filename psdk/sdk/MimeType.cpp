/*
 * Looks up a content type by the text from the last dot of the file name, after cutting off the
 * directories.
 */
#include "psdk/sdk/MimeType.h"

#include <map>

namespace psdk {

std::string GetMimeType(const std::string& strFileName) {
    static const std::map<std::string, std::string> table = {
        {".txt", "text/plain"},        {".htm", "text/html"},       {".html", "text/html"},
        {".json", "application/json"}, {".pdf", "application/pdf"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
        {".zip", "application/zip"},   {".xml", "text/xml"},        {".doc", "application/msword"},
    };
    // Directories go first, so that a dot in one is not taken for an extension: dir.v1/readme has
    // none.
    auto slash = strFileName.find_last_of("/\\");
    std::string name = slash == std::string::npos ? strFileName : strFileName.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    // Only the last extension counts: a.tar.gz is looked up as ".gz", which the table lacks.
    auto it = table.find(name.substr(dot));
    return it == table.end() ? "application/octet-stream" : it->second;
}

}  // namespace psdk
