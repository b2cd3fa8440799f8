#pragma once

// Hexadecimal and Base64, the one copy for the whole code base, on top of
// OpenSSL's encoders. Bytes travel as std::string (like fs::ReadFile).

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace qor::encoding {

// Lower-case hexadecimal, two digits a byte.
std::string HexEncode(std::string_view data);
// Upper- and lower-case digits. The first byte that is not a digit is named
// ("invalid byte: U+0067 'g'"); a text of whole digits with an odd length
// fails with "odd length hex string".
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with "=" padding, no line breaks.
std::string Base64Encode(std::string_view data);
// The same form, strictly: no blanks or line breaks, padding only at the end
// of the last group and complete. Fails with
// "illegal base64 data at input byte N", N the first offending position.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qor::encoding
