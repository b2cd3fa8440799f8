// Download, digest check and unpacking of a release archive (see fetch.h).

#include "driver-manager/internal/updater/fetch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"

namespace qor::updater {

namespace {

std::string lowerNoDash(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

class EvpDigest final : public Digest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~EvpDigest() override { EVP_MD_CTX_free(ctx_); }
  bool ok() const { return ctx_ != nullptr; }
  void Update(const char* data, size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
  std::string HexFinal() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
    return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Closes the file descriptor and removes the archive however the download ends.
class ArchiveFile {
 public:
  explicit ArchiveFile(std::string path) : path_(std::move(path)) {}
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
    if (auto err = fs::RemoveAll(path_)) QLOG("[Updater] unable to remove the archive :", err);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Error Create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ < 0 ? FromErrno("open", path_, errno) : Error();
  }
  Error Write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return FromErrno("write", path_, errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  Error Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc != 0 ? FromErrno("close", path_, errno) : Error();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

const Error ErrStopped = Error::New("the update was stopped");

Result<std::shared_ptr<Digest>> Digest::New(std::string_view method) {
  if (method.empty()) return {nullptr, Error::New("the release hash method is empty")};
  const std::string name = lowerNoDash(method);
  const EVP_MD* md = nullptr;
  if (name == "sha256") {
    md = EVP_sha256();
  } else if (name == "sha512") {
    md = EVP_sha512();
  } else {
    return {nullptr, Error::New("unsupported release hash method [" + std::string(method) + "]")};
  }
  auto d = std::make_shared<EvpDigest>(md);
  if (!d->ok()) return {nullptr, Error::New("unable to set up the release hash [" + std::string(method) + "]")};
  return {d, {}};
}

uint64_t MaxUnpackedSize(config::Config& cfg) {
  int64_t mb = cfg.GetSectionKey("updater", "max_unpacked_size_mb").MustInt(kDefaultMaxUnpackedMb);
  if (mb <= 0 || mb > (INT64_MAX >> 20)) mb = kDefaultMaxUnpackedMb;
  return static_cast<uint64_t>(mb) << 20;
}

Error FetchRelease(const std::string& folder, const qor_client::Release& r, const FetchOptions& options,
                   std::vector<unzip::WrittenFile>& written) {
  auto stopped = [&options] { return options.stopping && options.stopping(); };
  // The digest is known before the download, so a release that cannot be
  // checked is not fetched at all; the check itself runs on the bytes as
  // they go to disk.
  auto made = Digest::New(r.ReleaseHashMethod);
  if (made.err) return made.err;
  std::shared_ptr<Digest> digest = made.value();
  if (r.ReleaseHash.empty()) return Error::New("the release hash is empty");

  ArchiveFile archive(folder + ".zip");
  // Leftovers of an earlier attempt are cleared as far as possible; what
  // stays makes the creation of the archive or the unpacking fail with its
  // own error, so these results are not needed.
  (void)fs::RemoveAll(archive.path());  // a failure shows as the archive's own creation error
  (void)::rmdir(folder.c_str());  // a folder left behind makes the unpacking fail with its error
  // The folder becomes the component's folder: the engine and its socket
  // live there, the user's alone.
  (void)fs::MkdirAll(folder, 0700);  // failure shows as the archive's creation error
  if (auto err = archive.Create()) return Error::Wrap("unable to create the archive file : ", err);

  // The archive is bounded by the same generous cap as what it unpacks to.
  const uint64_t cap = options.cap;
  uint64_t received = 0;
  Error writeErr;
  auto sink = [&](const char* data, size_t n) {
    // Empty pieces come while the transfer waits: the moment to give up a
    // transfer that sends nothing, or next to nothing, at shutdown.
    if (stopped()) return false;
    if (n == 0) return true;
    if (writeErr) return false;
    received += n;
    if (received > cap) {
      writeErr = Error::WrapText("the archive is larger than the limit of " + std::to_string(cap) + " bytes",
                                 unzip::ErrTooLarge);
      return false;
    }
    writeErr = archive.Write(data, n);
    if (writeErr) return false;
    digest->Update(data, n);
    return true;
  };

  Error fetchErr;
  if (!r.ReleaseDownloadMtls && r.ReleaseUri && !r.ReleaseUri->empty()) {
    auto [resp, err] = qor_client::GetStream(*r.ReleaseUri, sink, options.transport, options.userAgent);
    fetchErr = err;
    // The body counts whatever the status; a non-2xx one was kept in memory.
    if (!err && !resp.Body.empty()) sink(resp.Body.data(), resp.Body.size());
  } else if (options.source == nullptr) {
    fetchErr = Error::New("no source for releases downloaded through the remote service");
  } else {
    fetchErr = options.source->GetReleaseContentThroughMTLS(r.ReleaseId.String(), sink);
  }
  if (stopped()) return ErrStopped;
  if (writeErr) return Error::Wrap("unable to save the archive : ", writeErr);
  if (fetchErr) return fetchErr;
  if (auto err = archive.Close()) return Error::Wrap("unable to save the archive : ", err);

  const std::string got = digest->HexFinal();
  std::string want = r.ReleaseHash;
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want != got) {
    return Error::New("invalid release hash : expected [" + r.ReleaseHash + "] got [" + got + "] (" +
                      r.ReleaseHashMethod + ")");
  }
  return unzip::UnzipFileToDest(archive.path(), folder, unzip::Options{cap, &written});
}

}  // namespace qor::updater
