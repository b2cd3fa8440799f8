#pragma once

#include <string_view>

// Text helpers shared by the parser and the conversions. White space is
// Unicode white space in UTF-8, as the file format has always treated it.
namespace qor::ini::text {

std::string_view TrimLeft(std::string_view s);
std::string_view TrimRight(std::string_view s);
inline std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

}  // namespace qor::ini::text
