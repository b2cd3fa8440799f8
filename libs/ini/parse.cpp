#include <string>
#include <string_view>

#include "libs/base/fs.h"
#include "libs/ini/ini.h"
#include "libs/ini/text.h"

namespace qor::ini {

namespace {

// Finds the first "#" or ";" (the inline comment); npos when none.
size_t CommentStart(std::string_view s) { return s.find_first_of("#;"); }

bool HasSurroundedQuote(std::string_view in, char quote) {
  return in.size() >= 2 && in.front() == quote && in.back() == quote &&
         in.substr(1).find(quote) == in.size() - 2;
}

Error UnsupportedOption(const LoadOptions& o) {
  const std::pair<bool, const char*> switches[] = {
      {o.Loose, "Loose"},
      {o.Insensitive, "Insensitive"},
      {o.InsensitiveSections, "InsensitiveSections"},
      {o.InsensitiveKeys, "InsensitiveKeys"},
      {o.IgnoreContinuation, "IgnoreContinuation"},
      {o.IgnoreInlineComment, "IgnoreInlineComment"},
      {o.SkipUnrecognizableLines, "SkipUnrecognizableLines"},
      {o.ShortCircuit, "ShortCircuit"},
      {o.AllowBooleanKeys, "AllowBooleanKeys"},
      {o.AllowShadows, "AllowShadows"},
      {o.AllowNestedValues, "AllowNestedValues"},
      {o.AllowPythonMultilineValues, "AllowPythonMultilineValues"},
      {o.SpaceBeforeInlineComment, "SpaceBeforeInlineComment"},
      {o.UnescapeValueDoubleQuotes, "UnescapeValueDoubleQuotes"},
      {o.UnescapeValueCommentSymbols, "UnescapeValueCommentSymbols"},
      {o.PreserveSurroundedQuote, "PreserveSurroundedQuote"},
      {o.AllowNonUniqueSections, "AllowNonUniqueSections"},
      {o.AllowDuplicateShadowValues, "AllowDuplicateShadowValues"},
      {!o.UnparseableSections.empty(), "UnparseableSections"},
  };
  for (const auto& [on, name] : switches) {
    if (on) return Error::New(std::string("unsupported load option: ") + name);
  }
  return {};
}

}  // namespace

// One pass over one source. Lines end at a line feed and keep it; the last
// line may lack one. Comments gather in `comment_` until the next section
// header or key takes them.
class Parser {
 public:
  Parser(File& f, std::string_view data) : f_(f), data_(data) {}

  Error Parse() {
    SkipBOM();
    // Only an empty name fails.
    ini::Section* section = f_.NewSection(kDefaultSection).value();

    while (!eof_) {
      std::string_view line = text::TrimLeft(ReadLine());
      if (line.empty()) continue;

      if (line.front() == '#' || line.front() == ';') {
        comment_.append(line);
        continue;
      }

      if (line.front() == '[') {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos) {
          return Error::New("unclosed section: " + text::Shown(line));
        }
        auto [sec, err] = f_.NewSection(line.substr(1, close - 1));
        if (err) return err;
        section = sec;
        std::string_view rest = line.substr(close + 1);
        if (size_t c = CommentStart(rest); c != std::string_view::npos) comment_.append(rest.substr(c));
        section->SetComment(std::string(text::Trim(comment_)));
        comment_.clear();
        count_ = 1;
        continue;
      }

      auto [kname, offset, kerr] = ReadKeyName(line);
      if (kerr) return kerr;
      if (kname == "-") {
        kname = "#" + std::to_string(count_);
        ++count_;
      }

      auto [value, verr] = ReadValue(line.substr(offset));
      if (verr) return verr;

      auto [key, nerr] = section->NewKey(kname, std::move(value));
      if (nerr) return nerr;
      key->SetComment(std::string(text::Trim(comment_)));
      comment_.clear();
    }
    return {};
  }

 private:
  struct KeyName {
    std::string name;
    size_t offset = 0;  // where the value starts, just after the delimiter
    Error err;
  };

  void SkipBOM() {
    auto b = [&](size_t i) { return static_cast<unsigned char>(data_[i]); };
    if (data_.size() >= 2 && ((b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE))) {
      pos_ = 2;
    } else if (data_.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
      pos_ = 3;
    }
  }

  std::string_view ReadLine() {
    size_t nl = data_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      std::string_view rest = data_.substr(pos_);
      pos_ = data_.size();
      eof_ = true;
      return rest;
    }
    std::string_view line = data_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    return line;
  }

  KeyName ReadKeyName(std::string_view line) const {
    const std::string& delims = f_.options_.KeyValueDelimiters;
    std::string_view quote;
    if (line.front() == '"') {
      quote = (line.size() > 6 && line.starts_with(R"(""")")) ? R"(""")" : R"(")";
    } else if (line.front() == '`') {
      quote = "`";
    }

    if (!quote.empty()) {
      size_t start = quote.size();
      size_t pos = line.find(quote, start);
      if (pos == std::string_view::npos) {
        return {{}, 0, Error::New("missing closing key quote: " + text::Shown(line))};
      }
      size_t d = line.find_first_of(delims, pos + quote.size());
      if (d == std::string_view::npos) {
        return {{}, 0, Error::WrapText(ErrDelimiterNotFound().Text() + ": " + text::Shown(line), ErrDelimiterNotFound())};
      }
      return {std::string(text::Trim(line.substr(start, pos - start))), d + 1, {}};
    }

    size_t d = line.find_first_of(delims);
    if (d == std::string_view::npos) {
      return {{}, 0, Error::WrapText(ErrDelimiterNotFound().Text() + ": " + text::Shown(line), ErrDelimiterNotFound())};
    }
    if (d == 0) {
      return {{}, 0, Error::WrapText(ErrEmptyKeyName().Text() + ": " + text::Shown(line), ErrEmptyKeyName())};
    }
    return {std::string(text::Trim(line.substr(0, d))), d + 1, {}};
  }

  Result<std::string> ReadMultilines(std::string_view first, std::string val, std::string_view quote) {
    for (;;) {
      std::string_view next = ReadLine();
      size_t pos = next.rfind(quote);
      if (pos != std::string_view::npos) {
        val.append(next.substr(0, pos));
        std::string_view rest = next.substr(pos);
        if (size_t c = CommentStart(rest); c != std::string_view::npos) {
          comment_.append(text::Trim(rest.substr(c)));
        }
        return {std::move(val), {}};
      }
      val.append(next);
      if (eof_) {
        return {{}, Error::New("missing closing key quote from " + Quote(first) + " to " + Quote(next))};
      }
    }
  }

  std::string ReadContinuationLines(std::string val) {
    for (;;) {
      std::string_view next = text::Trim(ReadLine());
      if (next.empty()) break;
      val.append(next);
      if (val.back() != '\\') break;
      val.pop_back();
    }
    return val;
  }

  Result<std::string> ReadValue(std::string_view in) {
    std::string_view line = text::TrimLeft(in);
    if (line.empty()) return {};

    std::string_view quote;
    if (line.size() > 3 && line.starts_with(R"(""")")) {
      quote = R"(""")";
    } else if (line.front() == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      std::string_view after = line.substr(quote.size());
      size_t pos = after.rfind(quote);
      if (pos == std::string_view::npos) return ReadMultilines(line, std::string(after), quote);
      return {std::string(after.substr(0, pos)), {}};
    }

    line = text::Trim(line);
    if (line.back() == '\\') {
      line.remove_suffix(1);
      return {ReadContinuationLines(std::string(line)), {}};
    }

    if (size_t c = CommentStart(line); c != std::string_view::npos) {
      comment_.append(line.substr(c));
      line = text::Trim(line.substr(0, c));
    }

    if (HasSurroundedQuote(line, '\'') || HasSurroundedQuote(line, '"')) {
      line = line.substr(1, line.size() - 2);
    }
    return {std::string(line), {}};
  }

  File& f_;
  std::string_view data_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string comment_;
  int count_ = 1;
};

Result<std::shared_ptr<File>> LoadSources(const LoadOptions& opts, const Source& source) {
  if (auto err = UnsupportedOption(opts)) return {nullptr, err};
  std::string data;
  if (const auto* path = std::get_if<std::string>(&source)) {
    auto [content, err] = fs::ReadFile(*path, kMaxFileSize);
    if (err) return {nullptr, err};
    data = std::move(content);
  } else {
    const auto& bytes = std::get<std::vector<uint8_t>>(source);
    data.assign(bytes.begin(), bytes.end());
  }
  auto f = std::make_shared<File>(opts);
  Parser p(*f, data);
  if (auto err = p.Parse()) return {nullptr, err};
  return {std::move(f), {}};
}

}  // namespace qor::ini
