// One plain HTTP request of the local API and the reply being built for it.
//
// The message service hands every request to the local API through this interface, so the API's
// handlers compile without the websocket server's headers. Header names are compared without
// regard to case; an absent header reads as the empty text. Nothing is sent until the handler
// returns: the reply is written whole by the message service.
#pragma once

#include <string>
#include <utility>
#include <vector>

class CHttpExchange {
public:
    virtual ~CHttpExchange() = default;

    // "http://<host>[:<port>]<target>": the port is left out when it is 80.
    virtual std::string GetUri() const = 0;
    // Path and query as sent ("/who?x=1").
    virtual std::string GetTarget() const = 0;
    virtual std::string GetMethod() const = 0;
    virtual std::string GetHeader(const std::string& strName) const = 0;
    // Every request header, sorted by name without regard to case.
    virtual std::vector<std::pair<std::string, std::string>> GetHeaders() const = 0;
    virtual std::string GetBody() const = 0;

    virtual void SetStatus(int nStatus) = 0;
    // Adds a value to a header (a header given twice holds both values).
    virtual void AppendHeader(const std::string& strName, const std::string& strValue) = 0;
    // Sets a header, replacing the value it had (also a default of the server).
    virtual void ReplaceHeader(const std::string& strName, const std::string& strValue) = 0;
    virtual void SetBody(const std::string& strBody) = 0;
};
