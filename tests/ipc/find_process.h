#pragma once

#include <string>
#include <vector>

namespace qor::ipc_test {

// The id of a process that has `arg` as one of its command-line arguments
// (and, when given, `cwd` as its working folder), or -1. Tests name a folder
// of their own in one or the other, so the match is theirs.
int ProcessWithArgument(const std::string& arg, const std::string& cwd = "");

// The children of `parent` whose state is `state` ('Z' for the zombies: ended
// and not reaped), or all of its children with state 0.
std::vector<int> ChildrenOf(int parent, char state = 0);

}  // namespace qor::ipc_test
