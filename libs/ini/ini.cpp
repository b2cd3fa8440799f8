#include "libs/ini/ini.h"

#include <algorithm>
#include <cstdio>

#include "libs/base/fs.h"
#include "libs/ini/text.h"

namespace qor::ini {

namespace {

// Expansion stops at this size: a value that refers to itself (directly or
// through a cycle) more than once would otherwise double at every round.
// Configuration values are paths, addresses and tokens; 16 KiB leaves them
// ample room while keeping a doubling value from costing megabytes of
// copies at every read. A value without references is never cut.
constexpr size_t kMaxExpandedSize = size_t{16} << 10;
constexpr int kDepthValues = 99;
// And once this much text has been built for one read: values that refer
// to each other in a cycle would otherwise be rebuilt whole at each of the
// rounds without growing.
constexpr size_t kMaxExpansionWork = 4 * kMaxExpandedSize;

// `s` with every `from` replaced by `to`; false when the result would be
// longer than `limit` (it is then not built further).
bool ReplaceAll(std::string_view s, std::string_view from, std::string_view to, size_t limit, std::string& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    if (out.size() + (pos - start) + to.size() > limit) return false;
    out.append(s, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  if (out.size() + (s.size() - start) > limit) return false;
  out.append(s, start, std::string_view::npos);
  return true;
}

// Leftmost match of %\(([^)]+)\)s; returns the whole match or "".
std::string_view FindReference(std::string_view s) {
  // Every opening before a ')' ends its name at that same ')': it is looked
  // for once for all of them, so a value full of openings costs one pass,
  // not one pass per opening.
  size_t close = std::string_view::npos;
  bool found = false;
  for (size_t start = s.find("%("); start != std::string_view::npos; start = s.find("%(", start + 1)) {
    if (!found || close < start + 2) {
      close = s.find(')', start + 2);
      found = true;
    }
    if (close == std::string_view::npos) return {};
    if (close > start + 2 && close + 1 < s.size() && s[close + 1] == 's') {
      return s.substr(start, close + 2 - start);
    }
  }
  return {};
}

}  // namespace

const Error& ErrDelimiterNotFound() {
  static const Error e = Error::New("key-value delimiter not found");
  return e;
}

const Error& ErrEmptyKeyName() {
  static const Error e = Error::New("empty key name");
  return e;
}

// ---------------------------------------------------------------- File

File::File(LoadOptions opts) : options_(std::move(opts)) {
  if (options_.KeyValueDelimiters.empty()) options_.KeyValueDelimiters = "=:";
  if (options_.KeyValueDelimiterOnWrite.empty()) options_.KeyValueDelimiterOnWrite = "=";
  if (options_.ChildSectionDelimiter.empty()) options_.ChildSectionDelimiter = ".";
}

File::~File() = default;

std::shared_ptr<File> Empty() {
  auto f = std::make_shared<File>(LoadOptions{});
  (void)f->Section(kDefaultSection);
  return f;
}

Result<ini::Section*> File::NewSection(std::string_view name) {
  if (name.empty()) return {nullptr, Error::New("empty section name")};
  qor::WriterLock lock(lock_);
  auto it = sections_.find(name);
  if (it != sections_.end()) return {it->second.get(), {}};
  section_list_.emplace_back(name);
  auto sec = std::make_unique<ini::Section>(this, std::string(name));
  ini::Section* p = sec.get();
  sections_.emplace(std::string(name), std::move(sec));
  return {p, {}};
}

Result<ini::Section*> File::GetSection(std::string_view name) const {
  if (name.empty()) name = kDefaultSection;
  qor::ReaderLock lock(lock_);
  auto it = sections_.find(name);
  if (it == sections_.end()) {
    return {nullptr, Error::New("section " + Quote(name) + " does not exist")};
  }
  return {it->second.get(), {}};
}

bool File::HasSection(std::string_view name) const {
  if (name.empty()) name = kDefaultSection;
  qor::ReaderLock lock(lock_);
  return sections_.find(name) != sections_.end();
}

ini::Section& File::Section(std::string_view name) {
  if (name.empty()) name = kDefaultSection;
  auto [sec, err] = GetSection(name);
  if (sec) return *sec;
  // NewSection hands back the existing section when another thread created
  // it in between; it cannot fail on a non-empty name.
  return *NewSection(name).value();
}

std::vector<std::string> File::SectionStrings() const {
  qor::ReaderLock lock(lock_);
  return section_list_;
}

// ---------------------------------------------------------------- Section

Section::Section(File* f, std::string name) : f_(f), name_(std::move(name)) {}
Section::~Section() = default;

Result<ini::Key*> Section::NewKey(std::string_view name, std::string value) {
  if (name.empty()) return {nullptr, Error::New("error creating new key: empty key name")};
  qor::WriterLock lock(f_->lock_);
  auto it = keys_.find(name);
  if (it != keys_.end()) {
    it->second->SetValue(std::move(value));
    return {it->second.get(), {}};
  }
  key_list_.emplace_back(name);
  auto key = std::make_unique<ini::Key>(this, std::string(name), std::move(value));
  ini::Key* p = key.get();
  keys_.emplace(std::string(name), std::move(key));
  return {p, {}};
}

Result<ini::Key*> Section::GetKey(std::string_view name) {
  {
    qor::ReaderLock lock(f_->lock_);
    auto it = keys_.find(name);
    if (it != keys_.end()) return {it->second.get(), {}};
  }
  // A key missing from "a.b.c" is looked for in "a.b", then "a": the first
  // parent section that exists answers (with its own parents behind it).
  const std::string& delim = f_->options_.ChildSectionDelimiter;
  std::string_view sname = name_;
  for (;;) {
    size_t i = sname.rfind(delim);
    if (i == std::string_view::npos) break;
    sname = sname.substr(0, i);
    auto [parent, err] = f_->GetSection(sname);
    if (err) continue;
    return parent->GetKey(name);
  }
  return {nullptr,
          Error::New("error when getting key of section " + Quote(name_) + ": key " + Quote(name) + " not exists")};
}

ini::Key& Section::Key(std::string_view name) {
  if (name.empty()) {
    qor::WriterLock lock(f_->lock_);
    if (!unnamed_) unnamed_ = std::make_unique<ini::Key>(this, std::string(), std::string());
    return *unnamed_;
  }
  auto [key, err] = GetKey(name);
  if (key) return *key;
  qor::WriterLock lock(f_->lock_);
  // Another thread may have created it since the lookup: keep its value
  // (possibly a default already written back) instead of emptying it.
  auto it = keys_.find(name);
  if (it != keys_.end()) return *it->second;
  key_list_.emplace_back(name);
  auto created = std::make_unique<ini::Key>(this, std::string(name), std::string());
  ini::Key* p = created.get();
  keys_.emplace(std::string(name), std::move(created));
  return *p;
}

bool Section::HasKey(std::string_view name) const {
  qor::ReaderLock lock(f_->lock_);
  return keys_.find(name) != keys_.end();
}

std::vector<std::string> Section::KeyStrings() const {
  qor::ReaderLock lock(f_->lock_);
  return key_list_;
}

std::string Section::Comment() const {
  qor::ReaderLock lock(f_->lock_);
  return comment_;
}

void Section::SetComment(std::string comment) {
  qor::WriterLock lock(f_->lock_);
  comment_ = std::move(comment);
}

// ---------------------------------------------------------------- Key

Key::Key(ini::Section* s, std::string name, std::string value)
    : s_(s), name_(std::move(name)), value_(std::move(value)) {}

std::string Key::Value() const {
  qor::MutexLock lock(mu_);
  return value_;
}

void Key::SetValue(std::string value) {
  qor::MutexLock lock(mu_);
  value_ = std::move(value);
}

std::string Key::Comment() const {
  qor::MutexLock lock(mu_);
  return comment_;
}

void Key::SetComment(std::string comment) {
  qor::MutexLock lock(mu_);
  comment_ = std::move(comment);
}

std::string Key::transformValue(std::string val) const {
  if (val.find('%') == std::string::npos) return val;
  size_t built = 0;
  // The two buffers take turns, so a value that grows at every round is
  // not allocated anew at each.
  std::string next;
  for (int i = 0; i < kDepthValues; ++i) {
    std::string_view match = FindReference(val);
    if (match.empty()) break;
    std::string ref(match);
    std::string_view name = std::string_view(ref).substr(2, ref.size() - 4);

    // The own section first (with its parents); the key itself or nothing
    // there sends the lookup to "DEFAULT".
    auto [nk, err] = s_->GetKey(name);
    if (err || nk == this) {
      nk = s_->f_->Section("").GetKey(name).value_or(nullptr);
      if (nk == nullptr) break;
    }
    std::string replacement = nk->Value();
    if (!ReplaceAll(val, ref, replacement, kMaxExpandedSize, next)) break;
    built += next.size();
    if (built > kMaxExpansionWork) break;
    val.swap(next);
  }
  return val;
}

std::string Key::String() const { return transformValue(Value()); }

Result<bool> Key::Bool() const { return ParseBool(String()); }
Result<int64_t> Key::Int() const { return ParseInt(String()); }
Result<std::chrono::nanoseconds> Key::Duration() const { return ParseDuration(String()); }

std::string Key::MustString(std::string_view def) {
  std::string val = String();
  if (val.empty()) {
    SetValue(std::string(def));
    return std::string(def);
  }
  return val;
}

bool Key::MustBool(std::optional<bool> def) {
  auto [v, err] = Bool();
  if (err && def) {
    SetValue(*def ? "true" : "false");
    return *def;
  }
  return err ? false : v;
}

int64_t Key::MustInt(std::optional<int64_t> def) {
  auto [v, err] = Int();
  if (err && def) {
    SetValue(std::to_string(*def));
    return *def;
  }
  return err ? 0 : v;
}

std::chrono::nanoseconds Key::MustDuration(std::optional<std::chrono::nanoseconds> def) {
  auto [v, err] = Duration();
  if (err && def) {
    SetValue(FormatDuration(*def));
    return *def;
  }
  return err ? std::chrono::nanoseconds(0) : v;
}

}  // namespace qor::ini
