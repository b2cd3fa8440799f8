#include "driver-ui/shell/shell.h"

#include <algorithm>
#include <cctype>

namespace qor::shell {

namespace {
constexpr std::size_t kMaxPageLogLine = 4096;

std::string ArgError(std::string_view method, std::size_t i, std::string_view kind) {
  return "argument " + std::to_string(i + 1) + " of " + std::string(method) + " must be " + std::string(kind);
}
}  // namespace

Result<std::string> TextArg(const nlohmann::ordered_json& args, std::size_t i, std::string_view method) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) {
    return {{}, Error::New(ArgError(method, i, "a text"))};
  }
  return {args[i].get<std::string>(), {}};
}

Result<bool> BoolArg(const nlohmann::ordered_json& args, std::size_t i, std::string_view method) {
  if (!args.is_array() || i >= args.size() || !args[i].is_boolean()) {
    return {false, Error::New(ArgError(method, i, "a boolean"))};
  }
  return {args[i].get<bool>(), {}};
}

std::string MimeType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::vector<std::pair<std::string, std::string>> PageHeaders(std::string_view path) {
  return {
      {"Content-Type", MimeType(path)},
      // The files are in the binary: nothing is gained by caching them,
      // and a new release must never show an old page.
      {"Cache-Control", "no-store"},
      // The type above is the one meant; no guessing from the content.
      {"X-Content-Type-Options", "nosniff"},
  };
}

std::string PageFilePath(std::string_view requestPath) {
  std::string out;
  std::size_t i = 0;
  while (i <= requestPath.size()) {
    std::size_t end = requestPath.find('/', i);
    if (end == std::string_view::npos) end = requestPath.size();
    std::string_view part = requestPath.substr(i, end - i);
    if (part == "..") return {};
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = end + 1;
  }
  if (out.empty() || requestPath.ends_with("/")) out += out.empty() ? "index.html" : "/index.html";
  return out;
}

std::string PageLogLine(std::string_view text) {
  std::string out = "[UI][Page] ";
  const std::size_t n = std::min(text.size(), kMaxPageLogLine);
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  if (text.size() > n) out += " ...";
  return out;
}

}  // namespace qor::shell
