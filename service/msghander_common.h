// Helpers the route modules of the local API share (inside service/ only).
#pragma once

#include <cstdint>
#include <string>

#include <Poco/URI.h>
#include <boost/lexical_cast.hpp>

#include "base/Common/LangCfg.h"
#include "vd/db/veltoconf.h"

namespace msgroute {

// URI percent-decoding: "%XX" becomes the byte, "+" stays; a broken escape throws (the request
// then ends with status 400 and "Bad URI syntax").
inline std::string Decode(const std::string& strValue) {
    std::string strOut;
    Poco::URI::decode(strValue, strOut, false);
    return strOut;
}

// A whole decimal 32-bit number; anything else throws boost's bad_lexical_cast.
inline int32_t ToInt32(const std::string& strValue) { return boost::lexical_cast<int32_t>(strValue); }

// X-PFS-Replace as a conflict word: empty "none", "true" "replace", anything else "skip".
inline std::string ConflictOf(const std::string& strReplace) {
    if (strReplace.empty()) return "none";
    return strReplace == "true" ? "replace" : "skip";
}

// The per-user data folder of the logged-in user; empty before a login.
inline std::string UserDir() { return CServiceConfig::Instance()->GetSettings().UserDir; }

inline std::string Text(const std::string& strKey) { return SCLangCfg::instance()->GetText(strKey); }

inline std::string CacheKey(const std::string& strFileId) { return "CachePath_" + strFileId; }

const char* const kNoUserDir = "No user data folder yet: log in first";

}  // namespace msgroute
