// Extraction of arbitrary archives, in memory: whatever the bytes, the
// extraction ends (with or without an error), every folder and file it makes
// lies under its destination, no file holds more than the archive declared
// in total, and a folder and a file never take the same place.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "driver-manager/pkg/unzip/unzip.h"

namespace {

constexpr const char* kDest = "/dest";
constexpr std::uint64_t kMaxTotal = 64u << 20;  // bombs are refused, not written

void Check(bool rule) {
  if (!rule) std::abort();
}

bool Under(const std::string& path) {
  const std::string root = kDest;
  return path == root || (path.size() > root.size() + 1 && path.starts_with(root + "/"));
}

// A file system of names and sizes, with the refusals of a real one: a file
// cannot be made where a folder is, nor a folder where a file is.
class MemorySink final : public qor::unzip::Sink {
 public:
  std::uint64_t Available() override { return kMaxTotal; }
  qor::Error MakeFolders(const std::string& path) override {
    Check(Under(path));
    for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
      if (files_.contains(p)) return qor::Error::New("not a directory");
      folders_.insert(p);
      if (p == kDest) break;
    }
    return {};
  }
  qor::Error Create(const std::string& path, unsigned perm) override {
    Check(Under(path) && path != kDest && perm <= 0777);
    Check(folders_.contains(path.substr(0, path.rfind('/'))));
    if (folders_.contains(path)) return qor::Error::New("is a directory");
    current_ = &files_[path];
    *current_ = 0;
    return {};
  }
  qor::Error Write(const char*, std::size_t size) override {
    Check(current_ != nullptr);
    *current_ += size;
    total_ += size;
    Check(total_ <= kMaxTotal);
    return {};
  }
  qor::Error Finish() override {
    Check(current_ != nullptr);
    current_ = nullptr;
    return {};
  }

 private:
  std::set<std::string> folders_;
  std::map<std::string, std::uint64_t> files_;
  std::uint64_t* current_ = nullptr;
  // Over every file, rewritten ones included: what went through the sink.
  std::uint64_t total_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySink sink;
  qor::unzip::Options options;
  options.MaxTotalSize = kMaxTotal;
  // Failing is a fine outcome for most inputs; only what was made matters.
  (void)qor::unzip::UnzipBufferToSink(std::string_view(reinterpret_cast<const char*>(data), size), kDest, sink,
                                      options);  // any verdict is fine for a fuzz input; a crash is not
  return 0;
}
