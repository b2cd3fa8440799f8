#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The command line of the desktop application, in the usual single-dash
// syntax: "-name=value", "-name value", "--name", a boolean alone means true,
// "--" or the first non-flag argument ends the flags.
namespace qor::ui {

struct Flags {
  bool fucp = false;              // use the working folder as base folder
  bool minimize = false;          // initial minimise setting
  bool headless = false;          // no window: for machines without a display
  int64_t ppid = 0;               // previous process, recorded only
  std::string config = "driver.ini";  // configuration file name in the base folder
  std::vector<std::string> args;  // what follows the flags
};

struct FlagParse {
  enum Status { kOk, kHelp, kError };
  Status status = kOk;
  Flags flags;
  // For kHelp and kError: what goes to standard error (the problem, then the usage).
  std::string output;
  // The process's exit status for kHelp (0) and kError (2).
  int ExitCode() const { return status == kError ? 2 : 0; }
};

// Parses the arguments after the program name.
FlagParse ParseFlags(const std::vector<std::string>& args);

// "Usage of qor-driver-ui:" and each flag with its help text and default.
std::string Usage();

}  // namespace qor::ui
