/*
 * Splits a URL into its parts and puts it together again. Parse lets http_parser find the fields,
 * then cuts the query at "&" and "=" and decodes each value; ToUrl applies the same two encodings
 * in the opposite order, so its output can be parsed again, while ToString writes the values bare.
 * The fields are public and shared by all of this. As Clear keeps the session id and the textual
 * command id, an object used again carries them until a later URL replaces them.
 */
#include "base/Common/UrlEx.h"

#include <cctype>
#include <cstring>

#include <glog/logging.h>
#include <http_parser.h>

#include "base/Common/Base64.h"
#include "base/Common/Common.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Base64 text can hold '+', '/' and '=', and Parse would take a bare '=' for the separator and a
// bare '+' for a blank. So the escape goes on last: "7" becomes "Nw==" and then "Nw%3D%3D".
std::string EncodeValue(const std::string& strValue) { return pbase::UrlEscape(pbase::Base64Encode(strValue)); }

std::string DecodeValue(const std::string& strValue) { return pbase::Base64Decode(pbase::UrlUnescape(strValue)); }

// A whole-text decimal int; false for anything else (blanks, signs only, overflow).
bool ReadInt(const std::string& strText, int& nOut) {
    if (strText.empty()) {
        return false;
    }
    size_t i = 0;
    if (strText[0] == '-' || strText[0] == '+') {
        i = 1;
    }
    if (i == strText.size()) {
        return false;
    }
    long long llValue = 0;
    for (; i < strText.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(strText[i]))) {
            return false;
        }
        llValue = llValue * 10 + (strText[i] - '0');
        // Tested after each digit, so a long text cannot overflow the 64-bit value. 2147483648 has
        // to pass here because it is valid after a minus; the check below refuses it without one.
        if (llValue > 2147483648LL) {
            return false;
        }
    }
    if (strText[0] == '-') {
        llValue = -llValue;
    }
    if (llValue > 2147483647LL || llValue < -2147483648LL) {
        return false;
    }
    nOut = static_cast<int>(llValue);
    return true;
}

// True for "/a", "\a" and a drive such as "C:"; false for "a/b".
bool PathBeginsAtRoot(const std::string& strPath) {
    if (strPath.empty()) {
        return false;
    }
    if (strPath[0] == '/' || strPath[0] == '\\') {
        return true;
    }
    return strPath.size() >= 2 && std::isalpha(static_cast<unsigned char>(strPath[0])) && strPath[1] == ':';
}

}  // namespace

CUrlEx::CUrlEx() { Clear(); }

CUrlEx::CUrlEx(const std::string& strUrl) {
    Clear();
    Parse(strUrl);
}

CUrlEx::~CUrlEx() = default;

void CUrlEx::Clear() {
    m_strScheme.clear();
    m_strHost.clear();
    // This stays when the URL names no port, whatever its scheme.
    m_nPort = 80;
    m_strPath.clear();
    m_nCmdId = 0;
    m_vecParams.clear();
}

void CUrlEx::Parse(const std::string& strUrl) {
    Clear();
    if (!pbase::IsValidUrl(strUrl)) {
        return;
    }
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(strUrl.data(), strUrl.size(), 0, &u) != 0) {
        return;
    }
    // Offsets count from the start of strUrl and mean something only when the field's bit is set,
    // hence the test before each use.
    auto field = [&](int f) { return strUrl.substr(u.field_data[f].off, u.field_data[f].len); };
    if (u.field_set & (1 << UF_SCHEMA)) {
        m_strScheme = field(UF_SCHEMA);
    }
    if (u.field_set & (1 << UF_HOST)) {
        m_strHost = field(UF_HOST);
    }
    if (u.field_set & (1 << UF_PORT)) {
        m_nPort = u.port;
    }
    if (u.field_set & (1 << UF_PATH)) {
        m_strPath = field(UF_PATH);
    }
    if (!(u.field_set & (1 << UF_QUERY))) {
        return;
    }
    std::vector<std::string> vecPieces;
    if (!pbase::SplitString(field(UF_QUERY), vecPieces, "&")) {
        return;
    }
    const std::string strSessionKey = pbase::ToUpper("SessionId");
    const std::string strCmdKey = pbase::ToUpper("CmdId");
    for (const auto& strPiece : vecPieces) {
        std::vector<std::string> vecKv;
        pbase::SplitString(strPiece, vecKv, "=");
        // A piece that is not one name and one value is skipped; the rest of the query is still
        // read.
        if (vecKv.size() != 2) {
            LOG(ERROR) << strUrl << " param error!";
            continue;
        }
        const std::string strValue = DecodeValue(vecKv[1]);
        // Upper-casing makes "cmdid" and "CmdId" the same name. It also means that ToUrl writes
        // parsed names back in upper case.
        const std::string strName = pbase::ToUpper(vecKv[0]);
        if (strName == strSessionKey) {
            m_strSessionId = strValue;
        } else if (strName == strCmdKey) {
            int nCmd = 0;
            // "12" sets the number. A text such as "GetFile" is kept as text and leaves the number
            // at 0, so HasCmdId stays false and the line below is logged.
            if (ReadInt(strValue, nCmd)) {
                m_nCmdId = nCmd;
            } else {
                m_strCmdId = strValue;
            }
        } else {
            m_vecParams.emplace_back(strName, strValue);
        }
    }
    if (m_nCmdId == 0) {
        LOG(ERROR) << "condition "
                   << "m_nCmdId != 0"
                   << " is FALSE";
    }
}

std::string CUrlEx::GetParam(const std::string& strParamName) const {
    const std::string strName = pbase::ToUpper(strParamName);
    // Of several parameters with one name the first wins.
    for (const auto& kv : m_vecParams) {
        if (kv.first == strName) {
            return kv.second;
        }
    }
    return std::string();
}

void CUrlEx::AddParam(const std::string& strParamName, const std::string& strValue) {
    // An empty name ends the process, as a failed CHECK does.
    CHECK(!strParamName.empty());
    // Stored as given, so GetParam finds it only when the name was passed in upper case.
    m_vecParams.emplace_back(strParamName, strValue);
}

void CUrlEx::AddParam(const std::string& strParamName, int nValue) {
    m_vecParams.emplace_back(strParamName, std::to_string(nValue));
}

bool CUrlEx::IsHostOnly() const {
    return !m_strScheme.empty() && !m_strHost.empty() && (m_strPath.empty() || m_strPath == "/") &&
           m_strSessionId.empty() && m_nCmdId == 0 && m_vecParams.empty();
}

std::string CUrlEx::ToString() const {
    std::string strOut = m_strScheme + "://" + m_strHost + ":" + std::to_string(m_nPort) + m_strPath;
    strOut += "?CmdId=" + std::to_string(m_nCmdId);
    if (!m_strSessionId.empty()) {
        strOut += "&SessionId=" + m_strSessionId;
    }
    if (!m_vecParams.empty()) {
        strOut += "&";
        for (size_t i = 0; i < m_vecParams.size(); ++i) {
            if (i) {
                strOut += "&";
            }
            strOut += m_vecParams[i].first + "=" + m_vecParams[i].second;
        }
    }
    return strOut;
}

std::string CUrlEx::ToUrl() const {
    std::string strOut = m_strScheme + "://";
    // Only a path that does not begin at a root has its last part checked. A refused path yields
    // just the scheme and "://", not an empty string.
    if (!m_strPath.empty() && !PathBeginsAtRoot(m_strPath) && !pbase::IsValidFileName(pbase::GetFileName(m_strPath))) {
        LOG(ERROR) << m_strPath << " Path format error!";
        return strOut;
    }
    strOut += m_strHost + ":" + std::to_string(m_nPort) + m_strPath;
    // The textual command id goes before the number when both are set.
    const std::string strCmd = m_strCmdId.empty() ? std::to_string(m_nCmdId) : m_strCmdId;
    strOut += "?CmdId=" + EncodeValue(strCmd);
    if (!m_strSessionId.empty()) {
        strOut += "&SessionId=" + EncodeValue(m_strSessionId);
    }
    if (!m_vecParams.empty()) {
        strOut += "&";
        for (size_t i = 0; i < m_vecParams.size(); ++i) {
            if (i) {
                strOut += "&";
            }
            // Only the value is encoded; the name goes out as it is and must not hold "&" or "=".
            strOut += m_vecParams[i].first + "=" + EncodeValue(m_vecParams[i].second);
        }
    }
    return strOut;
}

namespace pbase {

std::string UrlEscape(const std::string& strIn) {
    // Measured to the first NUL, so anything behind one is left out.
    const size_t nLen = std::strlen(strIn.c_str());
    std::string strOut;
    strOut.reserve(nLen * 3);
    for (size_t i = 0; i < nLen; ++i) {
        const unsigned char c = static_cast<unsigned char>(strIn[i]);
        // isalpha depends on the locale and may accept bytes from 0x80 up; the range test keeps
        // those escaped.
        if (std::isdigit(c) || (c < 0x80 && std::isalpha(c)) || c == '-' || c == '.' || c == '_') {
            strOut.push_back(static_cast<char>(c));
        } else {
            strOut.push_back('%');
            // High half first: '/' is 0x2F, giving digits 2 and 15, written "%2F".
            strOut.push_back(kHexDigits[c >> 4]);
            strOut.push_back(kHexDigits[c & 0x0F]);
        }
    }
    return strOut;
}

std::string UrlUnescape(const std::string& strIn) {
    const std::string strSrc(strIn.c_str());
    auto hexVal = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string strOut;
    strOut.reserve(strSrc.size());
    for (size_t i = 0; i < strSrc.size(); ++i) {
        const char c = strSrc[i];
        if (c == '+') {
            strOut.push_back(' ');
        } else if (c == '%' && i + 2 < strSrc.size() && hexVal(strSrc[i + 1]) >= 0 && hexVal(strSrc[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A; the two digits are then stepped over.
            strOut.push_back(static_cast<char>(hexVal(strSrc[i + 1]) * 16 + hexVal(strSrc[i + 2])));
            i += 2;
        } else {
            // A '%' without two hex digits behind it stays, so "100%" comes out unchanged.
            strOut.push_back(c);
        }
    }
    return std::string(strOut.c_str());
}

}  // namespace pbase
