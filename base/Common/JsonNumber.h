#pragma once
// Numbers of server replies and node records. The JSON library reads a boolean as 0 or 1 without
// complaint; here anything that is not a JSON number (a boolean, a text, null, an array, an
// object) throws nlohmann::json::type_error 302 ("type must be number, but is <type>"). A number
// is converted to the wanted width as the library does (a floating value is truncated).

#include <string>

#include <nlohmann/json.hpp>

namespace pbase {

namespace json_number_detail {
[[noreturn]] void ThrowNotANumber(const nlohmann::json& v, const char* szKey);
}  // namespace json_number_detail

// The value as the number type T (szKey only names it in the error text).
template <typename T>
T JsonNumber(const nlohmann::json& v, const char* szKey = "") {
    if (!v.is_number()) {
        json_number_detail::ThrowNotANumber(v, szKey);
    }
    return v.get<T>();
}

// The member szKey of an object (a missing member is the library's out_of_range 403).
template <typename T>
T JsonNumberAt(const nlohmann::json& j, const char* szKey) {
    return JsonNumber<T>(j.at(szKey), szKey);
}

// The decimal text of a number (ids the server sends as numbers).
std::string JsonNumberText(const nlohmann::json& v, const char* szKey = "");

}  // namespace pbase
