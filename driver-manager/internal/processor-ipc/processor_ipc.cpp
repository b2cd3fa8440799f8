#include "driver-manager/internal/processor-ipc/processor_ipc.h"

#include <algorithm>

#include "driver-manager/internal/randstring/randstring.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"

namespace qor::processor_ipc {

namespace pe = processor_events;

namespace {

constexpr std::size_t kTokenLength = 32;
constexpr std::size_t kQueueCapacity = 5;

// The link-level initialisation failures: the supervisor's three and the
// engine's identity failure.
constexpr pe::Code kInitFailureCodes[] = {pe::ERR__CONFIG_INIT, pe::ERR__SVCARDS_INIT, pe::ERR__CLIENT_INIT,
                                          pe::ERR__MTLS_INIT};

bool IsInitFailure(pe::Code c) {
  return std::find(std::begin(kInitFailureCodes), std::end(kInitFailureCodes), c) != std::end(kInitFailureCodes);
}

}  // namespace

std::vector<std::string> EngineArguments(const std::string& token, const std::string& folder) {
  std::vector<std::string> args = {"--name=qorproc", "--token=" + token};
  if (!folder.empty()) args.push_back("--path=" + folder);
  return args;
}

NewResult NewProcessorIpc(const std::string& server_name, const std::string& folder, const std::string& executable,
                          bool auto_start, Options options) {
  NewResult r;
  r.link.reset(new ProcessorIpc());
  ProcessorIpc& link = *r.link;

  auto [token, tokenErr] = randstring::RandomN(kTokenLength);
  if (tokenErr) {
    r.err = Error::Wrap("unable to generate authentication token : ", tokenErr);
    return r;
  }
  auto [server, serverErr] = ipc::NewServer(server_name, folder, token, kQueueCapacity, kQueueCapacity, options.server);
  if (serverErr) {
    // A server that could not start holds nothing worth keeping.
    r.err = Error::Wrap("unable to load ipc server : ", serverErr);
    return r;
  }
  link.ipcs = std::move(server);
  link.reader_ = std::thread([&link] { link.readIpcEvents(); });

  const std::vector<std::string> args = EngineArguments(token, folder);
  const std::string program = folder.empty() ? executable : fs::Join({folder, executable});
  if (auto_start) {
    auto [pid, startErr] = StartProcess(program, args);
    if (startErr) {
      link.setLoadErr(startErr);
    } else {
      link.engine_ = std::make_unique<ProcessWatcher>(pid, [&link](int status) {
        Error why = ExitError(status);
        QLOG("[MANAGER][PROCESSOR][IPC] qorproc process ended :", why ? why.Text() : "exit status 0");
        // An engine that has connected is followed through its connection.
        // One that ends before never will connect (only it knew the token);
        // one that ends with an error after a client was refused was most
        // likely refused itself.
        if (!link.loaded.load()) {
          link.setLoadErr(why && link.refused_.load() ? Error::New("client auth failed")
                          : why                      ? why
                                                     : Error::New("qorproc ended before connecting"));
        }
      });
    }
  } else {
    // The whole command line, token included: the token is made anew for
    // every link and kept nowhere else, so without it nobody could start
    // the engine by hand. The log is the owner's alone, as is the socket.
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    QLOG("[TMP][IPC][CMD] :", line);
  }

  // An engine started by hand comes when somebody starts it; one started
  // here has a limit, so that a process that hangs before connecting cannot
  // hold the load for good.
  const bool limited = auto_start && link.engine_ != nullptr;
  const auto until = std::chrono::steady_clock::now() + options.connect_timeout;
  std::stop_callback wake(options.stop, [&link] { link.notify(); });
  MutexLock lock(link.mu_);
  for (;;) {
    if (link.loaded.load()) {
      r.loaded = true;
      return r;
    }
    if (link.loadErr) {
      r.err = link.loadErr;
      return r;
    }
    if (options.stop.stop_requested()) {
      r.err = Error::New("qorproc loading stopped");
      return r;
    }
    if (!limited) {
      lock.Wait(link.changed_);
    } else if (!lock.WaitUntil(link.changed_, until) && !link.loaded.load() && !link.loadErr) {
      r.err = Error::New("qorproc did not connect within " + std::to_string(options.connect_timeout.count()) + "ms");
      return r;
    }
  }
}

ProcessorIpc::~ProcessorIpc() {
  stopListenIpcEvents.store(true);
  receivedChan.Close();
  if (ipcs) {
    ipcs->Close();
    // The reading task takes from the server's queue: it ends once that is
    // closed, and is joined before the server goes.
    ipcs->Received().Close();
  }
  if (reader_.joinable()) reader_.join();
  engine_.reset();
  ipcs.reset();
}

void ProcessorIpc::notify() {
  { MutexLock lock(mu_); }
  changed_.notify_all();
}

void ProcessorIpc::setLoadErr(Error err) {
  {
    MutexLock lock(mu_);
    loadErr = std::move(err);
  }
  changed_.notify_all();
}

Error ProcessorIpc::LoadError() const {
  MutexLock lock(mu_);
  return loadErr;
}

std::string ProcessorIpc::SocketPath() const { return ipcs ? ipcs->Path() : std::string(); }

// The reading task.
void ProcessorIpc::readIpcEvents() {
  while (!stopListenIpcEvents.load()) {
    auto m = ipcs->Received().Receive();
    if (!m) return;  // the link is going away
    switch (m->Type) {
      case ipc::Type::APP_MSG:
        onAppMessage(m->Data);
        break;
      case ipc::Type::STATUS_CHANGED:
        onStatus(*m);
        break;
      case ipc::Type::INTERNAL_ERROR:
      case ipc::Type::WRITE_ERROR:
      case ipc::Type::CONNECTION_ERROR: {
        // The listening task's error comes as the message's data.
        const std::string why = m->Err ? m->Err.Text() : m->Data;
        QLOG("[MANAGER][PROCESSOR][IPC][EVENT_IN][READ][ERROR] Type(" + ipc::TypeString(m->Type) + ") Message(" + why +
             ")");
        break;
      }
      default:
        break;
    }
  }
}

void ProcessorIpc::onAppMessage(const std::string& data) {
  auto decoded = pe::Decode(data);
  if (decoded.err) {
    QLOG("[MANAGER][PROCESSOR][IPC][EVENT_IN][READ][ERROR] Unable to unmarshal : ", decoded.err.Text());
    return;
  }
  const Event& e = decoded.value;
  QLOG("[MANAGER][PROCESSOR][IPC][EVENT_IN][READ][DEBUG] Event : ", pe::CodeString(e.Code), pe::MaskedText(e));
  if (IsInitFailure(e.Code)) {
    {
      MutexLock lock(mu_);
      initErr = Error::New(e.Message);
      hasInitErr_.store(true);
      initialized.store(false);
    }
    changed_.notify_all();
  } else if (e.Code == pe::OK__INITIALIZED) {
    initialized.store(true);
    notify();
  }
  // Every event reaches the relay, OK__INITIALIZED included. Refused only
  // once the link is terminated, when nobody takes events any more.
  (void)receivedChan.Send(Item{e, {}});  // refused only after Terminate: nobody is left to tell
}

void ProcessorIpc::onStatus(const ipc::Message& m) {
  switch (m.Status) {
    case ipc::Status::CONNECTED:
      loaded.store(true);
      notify();
      break;
    case ipc::Status::CLOSED:
    case ipc::Status::CLOSING:
    case ipc::Status::DISCONNECTED: {
      // A clean end of stream carries no error of its own: the status says
      // what happened.
      Error cause = m.Err ? m.Err : Error::New(ipc::StatusString(m.Status));
      Error err = Error::Wrap("qorproc disconnected or closed : ", cause);
      setLoadErr(err);
      // The relay hears of an engine that was there and is gone, in its
      // place among the engine's events, so that nothing waits for it any
      // more. Refused once terminated, when nobody takes events.
      if (loaded.load() && !terminated_.load()) {
        Item gone{{}, Error::WrapText(err.Text(), processor_api::ErrEngineGone())};
        (void)receivedChan.Send(std::move(gone));  // refused only after Terminate: nobody is left to tell
      }
      break;
    }
    case ipc::Status::AUTH_FAILED:
      // Any local program can connect and be refused: that must not keep
      // the engine, which may connect right after, from loading. The wait
      // goes on; an engine that ends after a refusal fails it (above).
      if (!refused_.exchange(true)) {
        QLOG("[MANAGER][PROCESSOR][IPC] a client was refused :", m.Err ? m.Err.Text() : "client auth failed");
      }
      break;
    default:
      break;
  }
}

Error ProcessorIpc::writeEngineEvent(const Event& e) {
  if (!ipcs) return Error::New("not connected");
  // Encoding cannot fail: texts that are not UTF-8 are replaced.
  return ipcs->Write(ipc::Type::APP_MSG, pe::Encode(e));
}

void ProcessorIpc::sendRequest(const Event& e, const char* step) {
  if (Error err = writeEngineEvent(e)) {
    QLOG(std::string("[MANAGER][PROCESSOR][MANAGER][PROCESSOR][IPC][") + step + "][ERR] IPC Writer : ", err);
  }
}

Error ProcessorIpc::InitLibrary(const std::string& base_path, const std::string& config_name, bool config_err) {
  Event e{pe::REQ__INIT, "", nullptr};
  e.SetStringArg("path", base_path);
  e.SetStringArg("config", config_name);
  e.SetBoolArg("config_err", config_err);
  if (Error err = writeEngineEvent(e)) {
    QLOG("[MANAGER][PROCESSOR][MANAGER][PROCESSOR][IPC][INIT][ERR] IPC Writer : ", err);
    // The engine was never asked, so it will never answer.
    return err;
  }
  // Woken by the reading task. An engine that is lost or a link that is
  // terminated will never answer: the wait ends then too.
  MutexLock lock(mu_);
  for (;;) {
    if (initialized.load() || hasInitErr_.load() || terminated_.load()) return {};
    const ipc::Status s = ipcs->GetStatus();
    if (s != ipc::Status::CONNECTED) return {};
    lock.Wait(changed_);
  }
}

void ProcessorIpc::ConnectAndListen() {
  sendRequest(Event{pe::REQ__CONNECT_AND_LISTEN, "", nullptr}, "CONNECT_AND_LISTEN");
}

Error ProcessorIpc::SendNewEventIn(const Event& event) {
  if (!(loaded.load() && initialized.load())) return Error::New("processor is not ready");
  return writeEngineEvent(event);
}

NextEvent ProcessorIpc::GetNextEventOut() {
  auto item = receivedChan.Receive();
  if (!item) return {{}, false, Error::New("qorproc link terminated")};
  if (item->lost) return {{}, false, item->lost};
  return {std::move(item->event), true, {}};
}

Error ProcessorIpc::SetExternalVersions(const Versions&) { return {}; }

void ProcessorIpc::Terminate() {
  terminated_.store(true);
  if (ipcs) ipcs->Close();
  // The relay may be waiting in GetNextEventOut: it must return so that the
  // supervisor can join it.
  receivedChan.Close();
  notify();
  // The closed connection ends an engine that still listens; one that is
  // stopped or hangs is ended here, and reaped.
  if (engine_ && !engine_->Stop()) {
    QLOG("[MANAGER][PROCESSOR][IPC] qorproc process", engine_->Pid(), "did not end after SIGKILL");
  }
}

}  // namespace qor::processor_ipc
