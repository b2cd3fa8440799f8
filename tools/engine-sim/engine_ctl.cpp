// qor-engine-ctl: drives the simulated engine through its control socket.
//
//   qor-engine-ctl [--base <folder> | --socket <path>] <command> [argument]
//
// Commands: insert cpx|cv, remove cpx|cv, ask-pin, offline, online,
// shutdown, status, help. Exit status 0 when the engine answered "ok", 1 when
// it refused or could not be reached, 2 on a usage error.

#include <cstdio>
#include <string>

#include "tools/engine-sim/control.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qor-engine-ctl [--base <folder> | --socket <path>] <command> [argument]\n"
               "commands: insert cpx|cv, remove cpx|cv, ask-pin, offline, online, shutdown, status, help\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = ".";
  std::string socket;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--base" || a == "--socket") && i + 1 < argc) {
      (a == "--base" ? base : socket) = argv[++i];
    } else if (a.rfind("--base=", 0) == 0) {
      base = a.substr(7);
    } else if (a.rfind("--socket=", 0) == 0) {
      socket = a.substr(9);
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      if (!command.empty()) command += ' ';
      command += a;
    }
  }
  if (command.empty()) return Usage();
  if (socket.empty()) socket = qor::engine_sim::InBaseFolder(base, qor::engine_sim::kControlSocketName);
  auto [reply, err] = qor::engine_sim::SendControlCommand(socket, command);
  if (!err.empty()) {
    std::fprintf(stderr, "qor-engine-ctl: %s\n", err.c_str());
    return 1;
  }
  std::printf("%s\n", reply.c_str());
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
