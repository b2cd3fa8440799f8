#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace qor::fs {

// Lexical clean: repeated "/" collapsed, "." parts dropped, ".." removes the
// part before it (and is dropped at the root), no trailing "/"; "" gives ".".
std::string Clean(std::string_view path);
// Non-empty parts joined with "/", then cleaned; all parts empty gives "".
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(const std::vector<std::string>& parts);
bool IsAbs(std::string_view path);
std::string Dir(std::string_view path);   // like dirname, cleaned; "." when none
std::string Base(std::string_view path);  // last element; "." for ""; "/" for "/"

// Replaces (or creates) `path` so that a crash leaves either the old or the
// new content: the data goes to a temporary file in the same folder, is
// flushed to disk and renamed over the target, with permission bits `mode`.
// With `no_replace` an existing target is left alone and an error is
// returned instead. The temporary file (".<name>.tmp-XXXXXX") is locked
// (flock) while it is written, so that RemoveStaleTempFiles can tell a
// write in flight from the leftover of a process that was killed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool no_replace = false);

// True for a name that WriteFileAtomic gives its temporary files:
// "." + a file name + ".tmp-" + six letters or digits.
bool IsAtomicWriteTemp(std::string_view name);

// Removes from `dir` (not from its subfolders) the temporary files that
// WriteFileAtomic left behind: a regular file of this user with such a
// name, that no writer holds locked and that has not changed for `minAge`.
// A file of another process's write in flight is locked, or younger than
// that, and stays.
struct TempSweep {
  std::vector<std::string> Removed;  // full paths
  std::vector<Error> Failures;       // the folder or a file that could not be handled
};
TempSweep RemoveStaleTempFiles(const std::string& dir, std::chrono::seconds minAge);

// Moves a file (or folder) that cannot be used out of the way, to
// "<path>.unreadable", or "<path>.unreadable-N" with the first N free, so
// that a new one can take its place while the old one stays for a look.
// Returns the name it now has.
Result<std::string> KeepUnreadable(const std::string& path);

// Reads a whole regular file. Anything else (a FIFO, a device, a folder) is
// refused without blocking on it, and a file larger than `max_size` bytes is
// refused without reading it all, so that a file placed by someone else can
// neither hang nor exhaust the process.
inline constexpr std::size_t kDefaultMaxReadSize = 64u << 20;
Result<std::string> ReadFile(const std::string& path, std::size_t max_size = kDefaultMaxReadSize);

// A name beside `path` that nothing uses yet (".<name>.old-<hex>"), to keep
// a file or folder aside while its replacement moves in.
std::string AsideName(const std::string& path);

// mkdir -p with the given bits (reduced by the umask).
Error MkdirAll(const std::string& path, mode_t mode);
// rm -rf; a missing path is not an error.
Error RemoveAll(const std::string& path);

}  // namespace qor::fs
