#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace qor::unzip {

// The cause kept in the error returned for an entry that would land outside
// the destination folder ("../x", "a/../../x").
extern const Error ErrOutsideDest;

// The cause kept when an entry holds more data than the archive declares
// for it: its file stops at the declared size and the extraction fails.
extern const Error ErrEntryOverrun;
// The cause kept for a file entry whose path is the destination folder
// itself ("", ".", "a/..").
extern const Error ErrDestItself;
// The cause kept when the entries together declare more than
// Options::MaxTotalSize, or more than the destination's free space.
extern const Error ErrTooLarge;

// A file that the extraction wrote.
struct WrittenFile {
  std::string name;      // cleaned, relative to the destination
  bool symlink = false;  // recorded as a symbolic link (written as its target text)
};

struct Options {
  // Largest sum of the entries' declared sizes; 0: no cap. The sum is also
  // checked against the destination's free space, before anything is
  // written.
  uint64_t MaxTotalSize = 0;
  // When set, receives every file written, in order.
  std::vector<WrittenFile>* Written = nullptr;
};

// Unpacks the zip archive at `archivePath` into `dest` (created with its
// missing ancestors). Entries are handled in central-directory order; an
// entry that would land outside `dest` stops the extraction. Folders are
// only created as parents of files, symbolic links become regular files
// holding the link's target text, and each entry's CRC-32 is checked once its
// data has been read to the end. No entry writes more than its declared
// size. On the first failure the files of earlier entries stay in place;
// the caller removes `dest`.
Error UnzipFileToDest(const std::string& archivePath, const std::string& dest, const Options& options = {});

// Where an extraction puts what it unpacks. UnzipFileToDest writes files;
// another sink can keep them elsewhere, so that archives can be checked
// without touching the disk. Paths are clean and lie under the destination.
class Sink {
 public:
  virtual ~Sink() = default;
  // Bytes that may still be written (checked against the declared total).
  virtual uint64_t Available() = 0;
  // The folder and its missing ancestors; fails where a file stands.
  virtual Error MakeFolders(const std::string& path) = 0;
  // Starts the file at `path` with these permission bits, empty; fails
  // where a folder stands. Write and Finish apply to the file last started.
  virtual Error Create(const std::string& path, unsigned perm) = 0;
  virtual Error Write(const char* data, std::size_t size) = 0;
  virtual Error Finish() = 0;
};

// The same extraction as UnzipFileToDest, from an archive held in memory
// into `sink`, under the destination name `dest`.
Error UnzipBufferToSink(std::string_view archive, const std::string& dest, Sink& sink, const Options& options = {});

}  // namespace qor::unzip
