#include "libs/base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

namespace qor::encoding {

namespace {

// A multiple of both 3 and 4, so that chunks of input and text line up
// with whole Base64 groups.
constexpr size_t kChunk = 3 * 4 * 1024;

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error InvalidHexByte(unsigned char c) {
  char buf[48];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", c, c);
  } else {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", c);
  }
  return Error::New(buf);
}

// OpenSSL's Base64 decoders are lenient (they skip blanks and line breaks,
// and take padding where the standard form has none), while the texts that
// we decode must be exactly the standard form: this finds the first position
// that breaks it, or npos. The returned count of "=" lets the caller drop
// the bytes that OpenSSL decodes from the padding.
size_t FirstNonStandardBase64(std::string_view text, size_t* padding) {
  *padding = 0;
  for (size_t group = 0; group < text.size(); group += 4) {
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = group + k;
      if (at >= text.size()) return at;  // a truncated group
      const char c = text[at];
      if (c != '=') {
        if (kBase64Alphabet.find(c) == std::string_view::npos) return at;
        continue;
      }
      // "=" only fills the last one or two places of the final group.
      if (k < 2) return at;
      const size_t pad = 4 - k;
      for (size_t p = 0; p < pad; ++p) {
        if (at + p >= text.size() || text[at + p] != '=') return at + p;
      }
      if (at + pad != text.size()) return at + pad;
      *padding = pad;
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string HexEncode(std::string_view data) {
  if (data.empty()) return {};
  // OpenSSL writes upper-case digits and a terminating NUL.
  std::string out(data.size() * 2 + 1, '\0');
  size_t written = 0;
  if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &written, Bytes(data), data.size(), '\0') != 1) return {};
  out.resize(data.size() * 2);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  for (unsigned char c : text) {
    if (OPENSSL_hexchar2int(c) < 0) return {{}, InvalidHexByte(c)};
  }
  if (text.size() % 2 != 0) return {{}, Error::New("odd length hex string")};
  if (text.empty()) return {};
  // OpenSSL reads a NUL-terminated text; the check above keeps NULs out.
  const std::string terminated(text);
  std::string out(text.size() / 2, '\0');
  size_t written = 0;
  if (OPENSSL_hexstr2buf_ex(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, terminated.c_str(),
                            '\0') != 1 ||
      written != out.size()) {
    return {{}, Error::New("invalid hex string")};
  }
  return {std::move(out), {}};
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // OpenSSL counts in int: whole groups of three bytes at a time encode
  // to the same text as the whole input.
  unsigned char buf[kChunk / 3 * 4 + 1];
  for (size_t at = 0; at < data.size(); at += kChunk) {
    const std::string_view part = data.substr(at, kChunk);
    const int n = EVP_EncodeBlock(buf, Bytes(part), static_cast<int>(part.size()));
    out.append(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  size_t padding = 0;
  if (size_t bad = FirstNonStandardBase64(text, &padding); bad != std::string_view::npos) {
    return {{}, Error::New("illegal base64 data at input byte " + std::to_string(bad))};
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned char buf[kChunk / 4 * 3];
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const std::string_view part = text.substr(at, kChunk);
    const int n = EVP_DecodeBlock(buf, Bytes(part), static_cast<int>(part.size()));
    if (n < 0 || static_cast<size_t>(n) != part.size() / 4 * 3) {
      return {{}, Error::New("illegal base64 data at input byte " + std::to_string(at))};
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  // OpenSSL decodes the padding as zero bytes.
  out.resize(out.size() - padding);
  return {std::move(out), {}};
}

}  // namespace qor::encoding
