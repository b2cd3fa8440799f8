// qorproc (simulated): the engine executable of the out-of-process mode,
// over the same engine core as the engine library.
//
//   qorproc --name=qorproc --token=<token> [--path=<folder>]
//
// Connects to <folder>/<name>.sock, presents the token, then takes one
// engine event per application frame and sends the engine's events back the
// same way. Ends when the program closes the connection, or on SIGINT or
// SIGTERM. Exit status 0 after a normal end, 1 when the program could not
// be reached or refused the token, 2 on a usage error.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/ipc/ipc.h"
#include "tools/engine-sim/engine.h"

namespace {

struct Args {
  std::string name = "qorproc";
  std::string token;
  std::string path;
  bool token_given = false;
};

int Usage() {
  std::fprintf(stderr, "usage: qorproc --name=<name> --token=<token> [--path=<folder>]\n");
  return 2;
}

// Accepts "--key=value" and "--key value".
bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    auto take = [&](std::string_view key) {
      if (arg.substr(0, key.size()) != key) return false;
      std::string_view rest = arg.substr(key.size());
      if (rest.empty() && i + 1 < argc) {
        value = argv[++i];
        return true;
      }
      if (rest.empty() || rest[0] != '=') return false;
      value = std::string(rest.substr(1));
      return true;
    };
    if (take("--name")) {
      a.name = value;
    } else if (take("--token")) {
      a.token = value;
      a.token_given = true;
    } else if (take("--path")) {
      a.path = value;
    } else {
      return false;
    }
  }
  return a.token_given;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, args)) return Usage();

  // Taken by the watcher below rather than ending the process mid-frame.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string socket = qor::ipc::SocketPath(args.path, args.name);
  auto [fd, dialErr] = qor::ipc::Dial(socket);
  if (dialErr) {
    std::fprintf(stderr, "qorproc: %s\n", dialErr.Text().c_str());
    return 1;
  }
  if (qor::Error err = qor::ipc::Authenticate(fd, args.token)) {
    std::fprintf(stderr, "qorproc: %s\n", err.Text().c_str());
    ::close(fd);
    return 1;
  }

  qor::engine_sim::Engine engine;

  // The engine's events, one frame each, until it is terminated.
  std::thread out([&engine, fd = fd] {
    std::vector<char> buf;
    for (;;) {
      int32_t size = 0;
      if (engine.GetNextEventOut(&size) != 0 || size <= 0) return;  // terminated
      buf.resize(static_cast<size_t>(size));
      if (engine.GetNextEventOutData(buf.data()) != 0) continue;
      if (qor::ipc::WriteFrame(fd, qor::ipc::Type::APP_MSG, std::string_view(buf.data(), buf.size()))) {
        ::shutdown(fd, SHUT_RDWR);  // the program is gone: the reading loop ends too
        return;
      }
    }
  });
  // A signal closes the connection, which ends the reading loop below.
  std::thread watcher([&signals, fd = fd] {
    int signo = 0;
    (void)sigwait(&signals, &signo);
    ::shutdown(fd, SHUT_RDWR);
  });

  for (;;) {
    qor::ipc::FrameRead r = qor::ipc::ReadFrame(fd);
    if (r.err) {
      if (!r.eof) std::fprintf(stderr, "qorproc: connection ended: %s\n", r.err.Text().c_str());
      break;
    }
    if (r.frame.Type != qor::ipc::Type::APP_MSG) continue;
    if (engine.SendNewEventIn(r.frame.Data) == qor::engine_sim::kResultBadInput) {
      std::fprintf(stderr, "qorproc: undecodable event received\n");
    }
  }

  (void)engine.Terminate();
  out.join();
  // Wakes the watcher when no signal came.
  ::kill(::getpid(), SIGTERM);
  watcher.join();
  ::close(fd);
  return 0;
}
