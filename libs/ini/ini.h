#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"

// The INI reader of the configuration file.
//
// A document is loaded once and then only grows: looking a section or a key
// up creates it when it is missing, and the Must* readers write their default
// back into a key whose value is missing or does not convert, so that every
// later reader (and every %(name)s reference) sees the same value. Nothing is
// ever written to disk.
//
// Every lookup and creation is safe from any number of threads: the section
// and key tables sit under the document's read-write lock, a key's raw value
// under the key's own mutex. Section and Key objects never move once created,
// so references stay valid as long as the File lives.
namespace qor::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

// Load switches. Only the behaviour with every field at its zero value is
// provided; LoadSources refuses a switch it does not implement instead of
// silently reading the file another way. The delimiter texts may be set.
struct LoadOptions {
  bool Loose = false;
  bool Insensitive = false;
  bool InsensitiveSections = false;
  bool InsensitiveKeys = false;
  bool IgnoreContinuation = false;
  bool IgnoreInlineComment = false;
  bool SkipUnrecognizableLines = false;
  bool ShortCircuit = false;
  bool AllowBooleanKeys = false;
  bool AllowShadows = false;
  bool AllowNestedValues = false;
  bool AllowPythonMultilineValues = false;
  bool SpaceBeforeInlineComment = false;
  bool UnescapeValueDoubleQuotes = false;
  bool UnescapeValueCommentSymbols = false;
  bool PreserveSurroundedQuote = false;
  bool AllowNonUniqueSections = false;
  bool AllowDuplicateShadowValues = false;
  std::vector<std::string> UnparseableSections;
  std::string KeyValueDelimiters;        // "" means "=:"
  std::string KeyValueDelimiterOnWrite;  // "" means "="
  std::string ChildSectionDelimiter;     // "" means "."
  std::function<void(std::string_view)> DebugFunc;
  int ReaderBufferSize = 0;
};

using Source = std::variant<std::string /*file path*/, std::vector<uint8_t> /*bytes*/>;

class File;
class Section;
class Key;

// Causes kept by the two key-line errors, for err.Is().
const Error& ErrDelimiterNotFound();
const Error& ErrEmptyKeyName();

// The largest file LoadSources reads. A configuration is a few kilobytes;
// the cap keeps a wrong file (a device, a log) from filling the memory.
inline constexpr std::size_t kMaxFileSize = 1u << 20;

// Loads one document. A path is read whole, if it is a regular file of at
// most kMaxFileSize bytes (an open, read or size failure comes back as it
// is); the first parse error ends the load and no File is returned.
Result<std::shared_ptr<File>> LoadSources(const LoadOptions& opts, const Source& source);

// A document with only the "DEFAULT" section, for readers that must work
// before (or without) a loaded file.
std::shared_ptr<File> Empty();

class File {
 public:
  explicit File(LoadOptions opts);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The section of that name ("" means "DEFAULT"), created empty when missing.
  ini::Section& Section(std::string_view name);
  // The section of that name, or "section %q does not exist".
  Result<ini::Section*> GetSection(std::string_view name) const;
  bool HasSection(std::string_view name) const;
  // Section names in order of first appearance or creation.
  std::vector<std::string> SectionStrings() const;

  const LoadOptions& Options() const { return options_; }

 private:
  friend class ini::Section;
  friend class ini::Key;
  friend class Parser;

  Result<ini::Section*> NewSection(std::string_view name);

  LoadOptions options_;
  // Guards the section table here and the key tables of every section.
  mutable qor::SharedMutex lock_;
  std::vector<std::string> section_list_ QOR_GUARDED_BY(lock_);
  std::map<std::string, std::unique_ptr<ini::Section>, std::less<>> sections_ QOR_GUARDED_BY(lock_);
};

class Section {
 public:
  Section(File* f, std::string name);
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  ~Section();

  const std::string& Name() const { return name_; }
  // The key found by GetKey, or a new key with an empty value in this
  // section. An empty name gives a key of this section that no lookup finds.
  ini::Key& Key(std::string_view name);
  // The key of that name here, else in the parent sections ("a.b" for
  // "a.b.c"), else "error when getting key of section %q: key %q not exists".
  Result<ini::Key*> GetKey(std::string_view name);
  // Only this section, no parent lookup.
  bool HasKey(std::string_view name) const;
  // Key names in order of first appearance or creation.
  std::vector<std::string> KeyStrings() const;
  std::string Comment() const;

 private:
  friend class File;
  friend class ini::Key;
  friend class Parser;

  // Creates the key, or replaces the value of the existing one (a repeated
  // key in the file: the last value wins, the first position stays).
  Result<ini::Key*> NewKey(std::string_view name, std::string value);
  void SetComment(std::string comment);

  File* const f_;
  const std::string name_;
  // Under the document's lock.
  std::string comment_ QOR_GUARDED_BY(f_->lock_);  // set while loading only
  std::vector<std::string> key_list_ QOR_GUARDED_BY(f_->lock_);
  std::map<std::string, std::unique_ptr<ini::Key>, std::less<>> keys_ QOR_GUARDED_BY(f_->lock_);
  std::unique_ptr<ini::Key> unnamed_ QOR_GUARDED_BY(f_->lock_);  // what Key("") hands out
};

class Key {
 public:
  Key(ini::Section* s, std::string name, std::string value);
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const std::string& Name() const { return name_; }
  // The raw value as parsed (or as written back by a default).
  std::string Value() const;
  // The value with %(name)s references expanded.
  std::string String() const;
  Result<bool> Bool() const;
  Result<int64_t> Int() const;
  Result<std::chrono::nanoseconds> Duration() const;

  // The expanded value if not empty, else `def`, which the key then holds.
  std::string MustString(std::string_view def);
  // The converted value; when the conversion fails and a default is given,
  // the default, which the key then holds in text form. Without a default a
  // failed conversion gives the zero value.
  bool MustBool(std::optional<bool> def = std::nullopt);
  int64_t MustInt(std::optional<int64_t> def = std::nullopt);
  std::chrono::nanoseconds MustDuration(std::optional<std::chrono::nanoseconds> def = std::nullopt);

  std::string Comment() const;

 private:
  friend class ini::Section;
  friend class Parser;

  void SetValue(std::string value);
  void SetComment(std::string comment);
  std::string transformValue(std::string val) const;

  ini::Section* s_;
  std::string name_;
  mutable qor::Mutex mu_;
  std::string value_ QOR_GUARDED_BY(mu_);
  std::string comment_ QOR_GUARDED_BY(mu_);
};

// Conversions behind Key::Bool, Key::Int and Key::Duration, usable on any text.
Result<bool> ParseBool(std::string_view s);
// Signed 64-bit integer with base prefixes (0x, 0o, 0b, leading 0; either
// case) and underscores between digits.
Result<int64_t> ParseInt(std::string_view s);
// Signed sequence of decimal numbers with optional fractions and units
// (ns, us, µs, ms, s, m, h); "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The text form written back by MustDuration ("360h0m0s", "500ms", "0s", "1.5µs").
std::string FormatDuration(std::chrono::nanoseconds d);
// A double-quoted text with escapes, as shown in error messages.
std::string Quote(std::string_view s);

}  // namespace qor::ini
