// Extraction of arbitrary archives into a temporary folder: whatever the
// bytes, the extraction ends (with or without an error) and writes nothing
// beside its destination.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver-manager/pkg/unzip/unzip.h"
#include "libs/base/fs.h"

namespace {

// One folder for the whole run, removed at its end: "a.zip" and "dest"
// only.
struct Workspace {
  Workspace() {
    root = (std::filesystem::temp_directory_path() / "qor-unzip-fuzz-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
  }
  ~Workspace() { (void)qor::fs::RemoveAll(root); }  // nothing to do about a leftover at exit
  std::string root;
};

const std::string& Root() {
  static const Workspace w;
  return w.root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = Root() + "/a.zip";
  const std::string dest = Root() + "/dest";
  // A plain write: the archive need not survive a crash, and the speed of
  // each run is what makes the fuzzer useful.
  std::FILE* f = std::fopen(archive.c_str(), "wb");
  if (qor::fs::RemoveAll(dest) || f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::abort();  // the fuzzer's own set-up, not the input, failed
  }
  qor::unzip::Options options;
  options.MaxTotalSize = 64u << 20;  // bombs are refused, not written
  // Failing is a fine outcome for most inputs; only what is left matters.
  (void)qor::unzip::UnzipFileToDest(archive, dest, options);
  for (const auto& e : std::filesystem::directory_iterator(Root())) {
    const std::string name = e.path().filename().string();
    if (name != "a.zip" && name != "dest") std::abort();
  }
  return 0;
}
