#pragma once

#include <string>

#include "libs/base/error.h"

namespace qor::unzip {

// The cause kept in the error returned for an entry that would land outside
// the destination folder ("../x", "a/../../x").
extern const Error ErrOutsideDest;

// Unpacks the zip archive at `archivePath` into `dest` (created with its
// missing ancestors). Entries are handled in central-directory order; an
// entry that would land outside `dest` stops the extraction. Folders are
// only created as parents of files, symbolic links become regular files
// holding the link's target text, and each entry's CRC-32 is checked once its
// data has been read to the end. On the first failure the files of earlier
// entries stay in place; the caller removes `dest`.
Error UnzipFileToDest(const std::string& archivePath, const std::string& dest);

}  // namespace qor::unzip
