#pragma once
// A URL split into scheme, host, port and path, with a command-style query: CmdId, SessionId and
// further named parameters whose values travel base64-encoded and then percent-escaped.

#include <string>
#include <utility>
#include <vector>

class CUrlEx {
public:
    CUrlEx();
    explicit CUrlEx(const std::string& strUrl);
    ~CUrlEx();

    // Failures are logged, never thrown; an invalid URL leaves the object cleared.
    void Parse(const std::string& strUrl);
    // The session id and the textual command id survive a Clear (callers reuse the object).
    void Clear();

    // Looked up by the upper-cased name (names read from a URL are stored upper-cased).
    std::string GetParam(const std::string& strParamName) const;
    void AddParam(const std::string& strParamName, const std::string& strValue);
    void AddParam(const std::string& strParamName, int nValue);

    bool HasCmdId() const { return m_nCmdId != 0; }
    bool IsHostOnly() const;

    // Plain form: values as stored.
    std::string ToString() const;
    // Encoded form: values base64-encoded, then escaped.
    std::string ToUrl() const;

    std::string m_strScheme;
    std::string m_strHost;
    int m_nPort = 80;
    std::string m_strPath;
    std::string m_strSessionId;
    int m_nCmdId = 0;
    std::string m_strCmdId;
    std::vector<std::pair<std::string, std::string>> m_vecParams;
};

namespace pbase {

// Escapes every byte but digits, ASCII letters, '-', '.' and '_' as %XX (upper-case hex).
std::string UrlEscape(const std::string& strIn);
// '+' becomes a blank, '%' with two hex digits that byte; the result ends at the first NUL.
std::string UrlUnescape(const std::string& strIn);

}  // namespace pbase
