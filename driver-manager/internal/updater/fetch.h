#pragma once

// Bringing a release onto the disk: its archive is downloaded (over the
// release's own address, or through the remote service behind mutual TLS),
// checked against the release's digest as the bytes arrive, bounded in
// size, and unpacked into a folder of the updater's work folder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver-manager/internal/updater/release_source.h"
#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/qor-client/qor_client.h"
#include "driver-manager/pkg/qor-client/records.h"
#include "driver-manager/pkg/unzip/unzip.h"
#include "libs/base/error.h"

namespace qor::updater {

// The digest check of a downloaded archive. Method names are compared
// without regard to case or "-" ("sha256", "SHA-512"); the expected digest
// is hexadecimal in either case.
class Digest {
 public:
  // Fails for an empty or unsupported method.
  static Result<std::shared_ptr<Digest>> New(std::string_view method);
  virtual ~Digest() = default;
  virtual void Update(const char* data, size_t n) = 0;
  // Lower-case hexadecimal digest of everything given.
  virtual std::string HexFinal() = 0;
};

// The cause kept in the error of a release that was not installed because
// the updater is stopping.
extern const Error ErrStopped;

// Default of "max_unpacked_size_mb" (section "updater"): the most that one
// release may unpack to, and the largest archive downloaded.
inline constexpr int64_t kDefaultMaxUnpackedMb = 1024;

// "max_unpacked_size_mb" in bytes; the default for a value out of range.
uint64_t MaxUnpackedSize(config::Config& cfg);

struct FetchOptions {
  // The service, for releases downloaded behind mutual TLS.
  ReleaseSource* source = nullptr;
  // Transport and user agent of the plain GET of release addresses.
  qor_client::TransportOptions transport;
  std::string userAgent;
  // Largest archive accepted, and most that it may unpack to.
  uint64_t cap = static_cast<uint64_t>(kDefaultMaxUnpackedMb) << 20;
  // Looked at as data arrives, and while the transfer waits: true stops the
  // transfer and the fetch fails with ErrStopped.
  std::function<bool()> stopping;
};

// Downloads the archive of `r` beside `folder` (as folder + ".zip", removed
// however it ends), checks its digest, and unpacks it into `folder`, which
// it creates (0700). `written` lists what was unpacked. A release whose
// digest method is unknown or whose digest is empty is not downloaded.
Error FetchRelease(const std::string& folder, const qor_client::Release& r, const FetchOptions& options,
                   std::vector<unzip::WrittenFile>& written);

}  // namespace qor::updater
