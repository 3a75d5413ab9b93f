/*
 * Builds the what() text once, at construction, and copies it along with the public fields.
 */
#include "base/Common/Err.h"

#include "base/Common/Common.h"

namespace pbase {

Err::Err() : code(Err_Ok), message("Ok"), extra(nullptr) {}

Err::Err(const std::string& code_, const std::string& message_, const nlohmann::json& extra_)
    : code(code_), message(ToValidUtf8(message_)), extra(extra_) {
    if (code == Err_Ok) {
        m_what = "Ok";
    } else {
        // Stored so that what() can return a pointer without allocating. The pointer is good while
        // the object lives unmodified, and later changes to `code` or `message` do not show in it.
        m_what = "Error code: " + code + ", Msg: " + message + "\n";
    }
}

Err::Err(const Err& other)
    : std::exception(other), code(other.code), message(other.message), extra(other.extra), m_what(other.m_what) {}

Err& Err::operator=(const Err& other) {
    if (this != &other) {
        std::exception::operator=(other);
        code = other.code;
        message = other.message;
        extra = other.extra;
        m_what = other.m_what;
    }
    return *this;
}

Err::~Err() = default;

const char* Err::what() const noexcept { return m_what.c_str(); }

}  // namespace pbase
