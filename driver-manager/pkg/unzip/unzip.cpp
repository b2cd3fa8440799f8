#include "driver-manager/pkg/unzip/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "libs/base/fs.h"

namespace qor::unzip {

namespace {

// Entries are copied through one buffer of this size, so memory stays flat
// whatever the size of the release.
constexpr size_t kChunkSize = 64 * 1024;

// MS-DOS attribute bits kept in the low byte of the external attributes.
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosDirectory = 0x10;

Error ZipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error err = Error::New(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return err;
}

Error ZipError(zip_error_t* ze) { return Error::New(zip_error_strerror(ze)); }

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryData = std::unique_ptr<zip_file_t, EntryCloser>;

struct EntryInfo {
  bool dir = false;
  bool symlink = false;
  mode_t perm = 0666;
};

// What the archive says about an entry: whether it is a folder and which
// permission bits its file gets. Only the rwx bits are taken: set-id and
// sticky bits coming from a downloaded archive are not applied.
EntryInfo Describe(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryInfo info;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        const mode_t mode = static_cast<mode_t>(attr >> 16);
        // Some writers mark entries as Unix without recording a mode; such a
        // file would come out with no access at all, so it keeps the default.
        if (mode != 0) {
          info.dir = S_ISDIR(mode);
          info.symlink = S_ISLNK(mode);
          info.perm = mode & 0777;
        }
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        info.dir = (attr & kDosDirectory) != 0;
        info.perm = (attr & kDosReadOnly) ? 0444 : 0666;
        break;
      default:
        break;
    }
  }
  if (!name.empty() && name.back() == '/') info.dir = true;
  return info;
}

// True when `path` (clean) is `root` (clean) or lies under it.
bool Within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  // The working folder: joined names lose the "./" prefix.
  if (root == ".") return !fs::IsAbs(path) && path != ".." && !path.starts_with("../");
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// `path` (clean, Within `root`) relative to `root`.
std::string Relative(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  if (root == ".") return path;
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FromErrno("write", "", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Files in the destination folder: the program's own sink.
class FileSink final : public Sink {
 public:
  explicit FileSink(std::string root) : root_(std::move(root)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  uint64_t Available() override {
    struct statvfs vfs{};
    // Unknown free space leaves the check to the cap alone.
    if (::statvfs(root_.c_str(), &vfs) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  Error MakeFolders(const std::string& path) override { return fs::MkdirAll(path, 0777); }
  Error Create(const std::string& path, unsigned perm) override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd_ < 0) return FromErrno("open", path, errno);
    return {};
  }
  Error Write(const char* data, size_t size) override { return WriteAll(fd_, data, size); }
  // Closing is where a late write error shows.
  Error Finish() override {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return FromErrno("close", "", errno);
    return {};
  }

 private:
  const std::string root_;
  int fd_ = -1;
};

// Copies the entry's data until its end, which is where the CRC-32 is
// checked, then finishes the file so that a late write error is seen too.
// The data may not go beyond the size the archive declares: the total
// checked before the extraction holds only if every entry keeps to it.
Error CopyEntry(zip_file_t* zf, Sink& out, std::vector<char>& buf, zip_uint64_t declared) {
  zip_uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return ZipError(zip_file_get_error(zf));
    if (n == 0) break;
    auto len = static_cast<zip_uint64_t>(n);
    const bool overrun = len > declared - written;
    if (overrun) len = declared - written;
    if (auto err = out.Write(buf.data(), static_cast<size_t>(len))) return err;
    written += len;
    if (overrun) {
      return Error::WrapText("more data than the declared " + std::to_string(declared) + " bytes", ErrEntryOverrun);
    }
  }
  return out.Finish();
}

}  // namespace

const Error ErrOutsideDest = Error::New("the entry would land outside the destination folder");
const Error ErrEntryOverrun = Error::New("the entry holds more data than declared");
const Error ErrTooLarge = Error::New("the archive unpacks to too much data");
const Error ErrDestItself = Error::New("the entry names the destination folder itself");

namespace {

// The entries' declared sizes added up, refused beyond the cap or the free
// space of `dest`, so that nothing is written for an archive that could
// never fit.
Error CheckTotal(zip_t* za, zip_int64_t count, const std::string& dest, Sink& sink, uint64_t max) {
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return ZipError(zip_get_error(za));
    if (!(st.valid & ZIP_STAT_SIZE)) return Error::New("entry #" + std::to_string(i) + " has no declared size");
    total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
  }
  if (max != 0 && total > max) {
    return Error::WrapText("the archive would unpack to " + std::to_string(total) + " bytes, more than the limit of " +
                               std::to_string(max),
                           ErrTooLarge);
  }
  const uint64_t avail = sink.Available();
  if (total > avail) {
    return Error::WrapText("the archive would unpack to " + std::to_string(total) + " bytes, more than the " +
                               std::to_string(avail) + " bytes free in [" + dest + "]",
                           ErrTooLarge);
  }
  return {};
}

// Unpacks the open archive `za` (named `label` in errors) under `dest`
// through `sink`.
Error Extract(zip_t* za, const std::string& label, const std::string& dest, Sink& sink, const Options& options) {
  if (auto err = sink.MakeFolders(dest)) {
    return Error::Wrap("unable to create dest directory [" + dest + "] : ", err);
  }
  const std::string root = fs::Clean(dest);

  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (auto err = CheckTotal(za, count, root, sink, options.MaxTotalSize)) {
    return Error::Wrap("unable to unpack [" + label + "] : ", err);
  }
  std::vector<char> buf(kChunkSize);
  std::string madeParent;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Raw bytes, as the archive stores them: names are not re-encoded.
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      return Error::Wrap("unable to open file in zip [#" + std::to_string(i) + "] : ", ZipError(zip_get_error(za)));
    }
    const std::string name(raw);
    const std::string path = fs::Join({root, name});
    if (!Within(root, path)) return Error::Wrap("illegal file path in zip [" + name + "] : ", ErrOutsideDest);

    const EntryInfo info = Describe(za, index, name);
    if (info.dir) continue;
    // A file cannot take the destination folder's own place ("", "a/..");
    // its parent would be the folder above the destination.
    if (path == root) return Error::Wrap("illegal file path in zip [" + name + "] : ", ErrDestItself);

    // Archives list the files of a folder together: the folder made for the
    // previous file is not looked up again (a file entry cannot replace it).
    const std::string parent = fs::Dir(path);
    if (parent != madeParent) {
      if (auto err = sink.MakeFolders(parent)) {
        return Error::Wrap("unable to create parent directories [" + parent + "] : ", err);
      }
      madeParent = parent;
    }

    if (auto err = sink.Create(path, info.perm)) {
      return Error::Wrap("unable to create the empty file for the element [" + path + "] : ", err);
    }

    EntryData zf(zip_fopen_index(za, index, 0));
    if (!zf) return Error::Wrap("unable to open file in zip [" + name + "] : ", ZipError(zip_get_error(za)));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) {
      return Error::Wrap("unable to open file in zip [" + name + "] : ", ZipError(zip_get_error(za)));
    }

    if (options.Written) options.Written->push_back({Relative(root, path), info.symlink});
    if (auto err = CopyEntry(zf.get(), sink, buf, st.size)) {
      return Error::Wrap("unable to copy data for [" + name + "] : ", err);
    }
  }
  return {};
}

}  // namespace

Error UnzipFileToDest(const std::string& archivePath, const std::string& dest, const Options& options) {
  int code = 0;
  Archive za(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
  if (!za) return Error::Wrap("unable to open zip file [" + archivePath + "] : ", ZipError(code));
  if (auto err = fs::MkdirAll(dest, 0755)) {
    return Error::Wrap("unable to create dest directory [" + dest + "] : ", err);
  }
  FileSink sink(fs::Clean(dest));
  return Extract(za.get(), archivePath, dest, sink, options);
}

Error UnzipBufferToSink(std::string_view archive, const std::string& dest, Sink& sink, const Options& options) {
  const std::string label = "in memory";
  zip_error_t ze;
  zip_error_init(&ze);
  // The source reads the caller's bytes where they are.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  if (src == nullptr) {
    Error err = ZipError(&ze);
    zip_error_fini(&ze);
    return Error::Wrap("unable to open zip file [" + label + "] : ", err);
  }
  Archive za(zip_open_from_source(src, ZIP_RDONLY, &ze));
  if (!za) {
    zip_source_free(src);
    Error err = ZipError(&ze);
    zip_error_fini(&ze);
    return Error::Wrap("unable to open zip file [" + label + "] : ", err);
  }
  zip_error_fini(&ze);
  return Extract(za.get(), label, dest, sink, options);
}

}  // namespace qor::unzip
