#pragma once

#include <string>
#include <string_view>

// Text helpers shared by the parser and the conversions. White space is
// Unicode white space in UTF-8, as the file format has always treated it.
namespace qor::ini::text {

std::string_view TrimLeft(std::string_view s);
std::string_view TrimRight(std::string_view s);
inline std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// A line of the file as an error shows it: printable text as it is, the
// line's own end ("\n" or "\r\n") kept, and every other byte (control characters, bytes that
// are not UTF-8, C1 controls and bidirectional overrides, which would act
// on a terminal) as \xNN. A binary file then reads as escapes, not as
// bytes thrown at the terminal.
std::string Shown(std::string_view line);

}  // namespace qor::ini::text
