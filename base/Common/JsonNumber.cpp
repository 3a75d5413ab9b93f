/*
 * Builds the error for a JSON value of the wrong type, naming its key when there is one, and turns
 * numbers into decimal text.
 */
#include "base/Common/JsonNumber.h"

#include <cstdint>

namespace pbase {

namespace json_number_detail {

void ThrowNotANumber(const nlohmann::json& v, const char* szKey) {
    std::string strKey = szKey != nullptr && *szKey != '\0' ? std::string(" (key \"") + szKey + "\")" : std::string();
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name() + strKey,
                                             &v);
}

}  // namespace json_number_detail

std::string JsonNumberText(const nlohmann::json& v, const char* szKey) {
    // Unsigned values go first, since 18446744073709551615 would not fit int64_t; 3.7 takes the
    // other path and gives "3".
    if (v.is_number_unsigned()) {
        return std::to_string(v.get<uint64_t>());
    }
    return std::to_string(JsonNumber<int64_t>(v, szKey));
}

}  // namespace pbase
