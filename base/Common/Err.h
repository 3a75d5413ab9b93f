// The base library's one exception type: a code name, a message and extra data.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace pbase {

// Code names carried by Err.
inline constexpr const char* Err_Ok = "Err_Ok";
inline constexpr const char* Err_Unknow = "Err_Unknow";
inline constexpr const char* Err_File_NPath = "Err_File_NPath";
inline constexpr const char* Err_File_NoExist = "Err_File_NoExist";
inline constexpr const char* Err_Meta_Invalid = "Err_Meta_Invalid";
inline constexpr const char* Err_Meta_NoExist = "Err_Meta_NoExist";
inline constexpr const char* Err_TUPLE_CHECK = "Err_TUPLE_CHECK";
inline constexpr const char* Err_MERGE_STORE_TOO_SMALL = "Err_MERGE_STORE_TOO_SMALL";

class Err : public std::exception {
public:
    // The no-error-yet state: code "Err_Ok", message "Ok", empty what().
    Err();
    // what() is "Ok" for "Err_Ok", else "Error code: <code>, Msg: <message>\n".
    Err(const std::string& code, const std::string& message, const nlohmann::json& extra = nullptr);
    Err(const Err& other);
    Err& operator=(const Err& other);
    ~Err() override;

    const char* what() const noexcept override;

    std::string code;
    std::string message;  // always valid UTF-8
    nlohmann::json extra;

private:
    std::string m_what;
};

}  // namespace pbase
