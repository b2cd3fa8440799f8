#include "tools/test-support/engine_release.h"

#include <zip.h>

#include "libs/base/fs.h"

namespace qor::testing {

namespace {
constexpr const char* kManifest = R"({"releases": [{
  "component_id": "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "component_name": "qorproc",
  "component_path": "qorproc", "release_id": "0c7d8e9f-1a2b-4c3d-9e4f-5a6b7c8d9e0f",
  "release_version": "sim-1", "file": "qorproc.zip"}]})";
}  // namespace

Error WriteEngineRelease(const std::string& releasesDir, const std::string& engineLib,
                         const std::string& engineExe) {
  if (Error err = fs::MkdirAll(releasesDir, 0700)) return err;
  const std::string zipPath = fs::Join({releasesDir, "qorproc.zip"});
  int zerr = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!z) return Error::New("zip_open " + zipPath + " failed");
  const struct {
    const std::string& file;
    const char* name;
  } entries[] = {{engineLib, "qorproc.so"}, {engineExe, "qorproc"}};
  for (const auto& e : entries) {
    if (e.file.empty()) continue;
    zip_source_t* src = zip_source_file(z, e.file.c_str(), 0, -1);
    const zip_int64_t idx = src ? zip_file_add(z, e.name, src, ZIP_FL_OVERWRITE) : -1;
    // The updater keeps the permission bits of the entries: the engine
    // executable must stay executable.
    if (idx < 0 || zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                    static_cast<zip_uint32_t>(0100755) << 16) != 0) {
      if (src && idx < 0) zip_source_free(src);
      zip_discard(z);
      return Error::New("cannot add " + e.file + " to " + zipPath);
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    return Error::New("zip_close " + zipPath + " failed");
  }
  return fs::WriteFileAtomic(fs::Join({releasesDir, "manifest.json"}), kManifest, 0600);
}

}  // namespace qor::testing
