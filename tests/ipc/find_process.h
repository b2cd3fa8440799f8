#pragma once

#include <string>

namespace qor::ipc_test {

// The id of a process that has `arg` as one of its command-line arguments
// (and, when given, `cwd` as its working folder), or -1. Tests name a folder
// of their own in one or the other, so the match is theirs.
int ProcessWithArgument(const std::string& arg, const std::string& cwd = "");

}  // namespace qor::ipc_test
