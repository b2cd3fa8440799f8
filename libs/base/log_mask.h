#pragma once

#include <string>
#include <string_view>

// Secrets never reach a log line in clear. Every line of the standard log
// passes through MaskSecrets on its way out, whoever wrote it: the event
// lines of the diagnostic log, the page's own lines (which carry the page's
// state as JSON), the engine link's debug lines, and any other.
namespace qor::log {

// What replaces a secret value.
inline constexpr std::string_view kMask = "********";

// The text with the value of every secret replaced by kMask:
//   - the values named usage_token, carrier_code, pin_code and pairing_code,
//     in JSON ("usage_token":"v", also inside JSON carried as a JSON string,
//     \"usage_token\":\"v\") and in key:value or key=value form;
//   - the value of "pc" (a pairing request), in JSON only;
//   - the body of a PEM private key block (-----BEGIN ... PRIVATE KEY-----),
//     up to its end line, or to the end of the text when it has none.
// Empty values, null, true and false are left as they are. A value whose end
// cannot be told is masked to the end of the text: more is hidden rather
// than less.
std::string MaskSecrets(std::string_view text);

}  // namespace qor::log
