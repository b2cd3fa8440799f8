#include "tools/engine-sim/engine.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/encoding.h"
#include "tools/engine-sim/sim_ini.h"

namespace qor::engine_sim {

namespace pe = processor_events;
using pe::Event;

namespace {

constexpr const char* kSimSection = "qorproc-sim";
constexpr size_t kMaxQueuedEvents = 10000;

Event E(pe::Code code, std::string msg = "") { return Event{code, std::move(msg), nullptr}; }

// A usage token: 16 bytes from the system's strong random source, in hex.
std::string NewToken() {
  char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return {};
  return encoding::HexEncode(std::string_view(bytes, sizeof bytes));
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

const char* YesNo(bool b) { return b ? "true" : "false"; }

}  // namespace

Settings ParseSettings(std::string_view ini_text) {
  SimIni ini = SimIni::Parse(ini_text);
  Settings s;
  s.carrier_code = ini.String(kSimSection, "carrier_code", s.carrier_code);
  s.init_error = ini.String(kSimSection, "init_error", "");
  s.init_error_message = ini.String(kSimSection, "init_error_message", s.init_error_message);
  s.init_delay = std::chrono::milliseconds(ini.Int(kSimSection, "init_delay_ms", 0));
  s.answer_delay = std::chrono::milliseconds(ini.Int(kSimSection, "answer_delay_ms", 0));
  s.offline = ini.Bool(kSimSection, "offline", s.offline);
  s.retry_seconds = ini.Int(kSimSection, "retry_seconds", s.retry_seconds);
  if (s.retry_seconds < 1) s.retry_seconds = 1;
  s.cpx_inserted = ini.Bool(kSimSection, "cpx_inserted", s.cpx_inserted);
  s.cv_inserted = ini.Bool(kSimSection, "cv_inserted", s.cv_inserted);
  s.cpx_serial_number = ini.String(kSimSection, "cpx_serial_number", s.cpx_serial_number);
  s.cv_serial_number = ini.String(kSimSection, "cv_serial_number", s.cv_serial_number);
  s.ask_carrier_code_on_insert = ini.Bool(kSimSection, "ask_carrier_code_on_insert", s.ask_carrier_code_on_insert);
  s.control_socket = ini.Bool(kSimSection, "control_socket", s.control_socket);
  s.fsv_version = ini.String(kSimSection, "fsv_version", s.fsv_version);
  s.send_logs_to_events = ini.Bool("qorproc", "send_logs_to_events", false);
  return s;
}

Engine::Engine() = default;

Engine::~Engine() { stopTasks(); }

void Engine::Reset() {
  stopTasks();
  {
    std::lock_guard lock(timer_mu_);
    timer_stop_ = false;
  }
  std::lock_guard lock(mu_);
  out_.clear();
  staged_.reset();
  terminated_ = false;
  shut_down_ = false;
  terminating_sent_ = false;
  settings_ = Settings{};
  base_path_.clear();
  initialized_ = false;
  ++init_generation_;
  connecting_ = false;
  connected_ = false;
  online_ = true;
  ++connect_generation_;
  cpx_ = Card{};
  cv_ = Card{};
  awaiting_carrier_code_ = false;
  versions_.clear();
}

void Engine::pushLocked(Event e) {
  if (terminated_ || shut_down_ || out_.size() >= kMaxQueuedEvents) return;
  out_.push_back(pe::Encode(e));
  out_cv_.notify_all();
}

void Engine::logLocked(pe::Code level, std::string line) {
  if (settings_.send_logs_to_events) pushLocked(E(level, "[qorproc-sim] " + line));
}

void Engine::pushStateLocked() {
  if (!initialized_) return;
  Event e = E(pe::RES__SV_STATE);
  e.SetBoolArg("cpx__detected", cpx_.inserted);
  e.SetBoolArg("cpx__pin_logged", cpx_.inserted && cpx_.pin_logged);
  e.SetStringArg("cpx__serial_number", cpx_.inserted ? settings_.cpx_serial_number : "");
  e.SetBoolArg("cv__detected", cv_.inserted);
  e.SetStringArg("cv__serial_number", cv_.inserted ? settings_.cv_serial_number : "");
  pushLocked(std::move(e));
}

void Engine::askCarrierCodeLocked() {
  awaiting_carrier_code_ = true;
  logLocked(pe::LOG__INFO, "carrier code requested");
  pushLocked(E(pe::REQ__ASK_CARRIER_CODE));
}

bool Engine::carrierCodeMatchesLocked(const std::string& given) const {
  const std::string& want = settings_.carrier_code;
  if (given.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ want[i]);
  return diff == 0;
}

uint16_t Engine::Init(const std::string& base_path, const std::string& config_name, bool config_err) {
  std::string file = !config_name.empty() && config_name.front() == '/' ? config_name : InBaseFolder(base_path, config_name);
  std::string text;
  std::string read_error;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    } else {
      read_error = std::strerror(errno);
    }
  }
  Settings s = ParseSettings(text);
  uint64_t generation = 0;
  const std::string folder = base_path.empty() ? "." : base_path;
  {
    std::lock_guard lock(mu_);
    if (terminated_) return kResultTerminated;
    bool first = base_path_.empty();
    settings_ = s;
    base_path_ = folder;
    if (first) {
      cpx_.inserted = s.cpx_inserted;
      cv_.inserted = s.cv_inserted;
      online_ = !s.offline;
    }
    generation = ++init_generation_;
    if (!read_error.empty() && config_err) {
      initialized_ = false;
      pushLocked(E(pe::ERR__CONFIG_INIT, "unable to read configuration file " + file + " : " + read_error));
      return 0;
    }
    logLocked(pe::LOG__INFO, "initialising");
  }
  if (s.control_socket) {
    std::lock_guard lock(control_mu_);
    if (!control_.Running()) {
      std::string path = InBaseFolder(folder, kControlSocketName);
      std::string why = control_.Start(path, [this](const std::string& line) { return Control(line); });
      std::lock_guard l(mu_);
      if (why.empty()) {
        control_path_ = path;
      } else {
        logLocked(pe::LOG__WARN, "control socket not available: " + why);
      }
    }
  }
  after(s.init_delay, [this, generation] { finishInit(generation); });
  return 0;
}

void Engine::finishInit(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (terminated_ || generation != init_generation_) return;
  if (!settings_.init_error.empty()) {
    initialized_ = false;
    pe::Code code = pe::ERR__CONFIG_INIT;
    if (settings_.init_error == "svcards") code = pe::ERR__SVCARDS_INIT;
    if (settings_.init_error == "client") code = pe::ERR__CLIENT_INIT;
    logLocked(pe::LOG__ERROR, "initialisation failed");
    pushLocked(E(code, settings_.init_error_message));
    return;
  }
  initialized_ = true;
  pushLocked(E(pe::OK__INITIALIZED));
  logLocked(pe::LOG__INFO, "initialised");
  if (cpx_.inserted && !cpx_.pin_logged && settings_.ask_carrier_code_on_insert) askCarrierCodeLocked();
}

uint16_t Engine::SetExternalVersions(std::string_view versions_json) {
  std::map<std::string, std::string> parsed;
  {
    nlohmann::json j = nlohmann::json::parse(versions_json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return kResultBadInput;
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) return kResultBadInput;
      parsed[k] = v.get<std::string>();
    }
  }
  std::lock_guard lock(mu_);
  if (terminated_) return kResultTerminated;
  versions_ = std::move(parsed);
  return 0;
}

void Engine::attemptConnectLocked() {
  if (!connecting_ || connected_) return;
  if (online_) {
    connected_ = true;
    logLocked(pe::LOG__INFO, "connected");
    pushLocked(E(pe::OK__CONNECTED));
    return;
  }
  Event e = E(pe::ERR__CONNECT, "remote service unreachable");
  e.SetIntArg("conn_next_try", settings_.retry_seconds);
  pushLocked(std::move(e));
  scheduleRetryLocked();
}

void Engine::scheduleRetryLocked() {
  uint64_t generation = connect_generation_;
  after(std::chrono::seconds(settings_.retry_seconds), [this, generation] {
    std::lock_guard lock(mu_);
    if (terminated_ || generation != connect_generation_) return;
    attemptConnectLocked();
  });
}

uint16_t Engine::ConnectAndListen() {
  std::lock_guard lock(mu_);
  if (terminated_) return kResultTerminated;
  if (!initialized_) {
    pushLocked(E(pe::ERR__CONNECT, "engine is not initialized"));
    pushLocked(E(pe::ERR__CONNECT_AND_LISTEN_END));
    return 0;
  }
  if (connecting_) {
    logLocked(pe::LOG__WARN, "already connecting");
    return 0;
  }
  connecting_ = true;
  ++connect_generation_;
  logLocked(pe::LOG__INFO, "connecting");
  attemptConnectLocked();
  return 0;
}

uint16_t Engine::SendNewEventIn(std::string_view event_json) {
  auto decoded = pe::Decode(event_json);
  if (decoded.err) {
    std::lock_guard lock(mu_);
    logLocked(pe::LOG__ERROR, "undecodable event received");
    return kResultBadInput;
  }
  const Event& in = decoded.value;

  // The two requests of the process mode stand for the library calls.
  if (in.Code == pe::REQ__INIT) {
    auto cfg_err = in.GetBoolArg("config_err");
    return Init(in.GetStringArg("path").value, in.GetStringArg("config").value, cfg_err.present ? cfg_err.value : true);
  }
  if (in.Code == pe::REQ__CONNECT_AND_LISTEN) return ConnectAndListen();

  std::lock_guard lock(mu_);
  if (terminated_) return kResultTerminated;
  switch (in.Code) {
    case pe::REQ__SV_STATE:
    case pe::REQ__USAGE_TOKEN:
      if (settings_.answer_delay.count() > 0) {
        // The engine's answers come in their own time; one that comes after
        // the engine was told to end is dropped like every other event. The
        // log line tells tests that the request is inside the engine.
        logLocked(pe::LOG__INFO, pe::CodeString(in.Code) + " answered in " +
                                     std::to_string(settings_.answer_delay.count()) + " ms");
        after(settings_.answer_delay, [this, in] {
          std::lock_guard lock(mu_);
          answerLocked(in);
        });
      } else {
        answerLocked(in);
      }
      break;
    case pe::RES__CARRIER_CODE: {
      auto code = in.GetStringArg("carrier_code");
      if (!cpx_.inserted) {
        pushLocked(E(pe::ERR__CARRIER_CODE_INVALID, "no professional card"));
      } else if (!code.present || !carrierCodeMatchesLocked(code.value)) {
        logLocked(pe::LOG__WARN, "carrier code refused");
        // The refused code answered the request, and the card still wants
        // its code: ask again, before the verdict. A page shows the refusal
        // as a change from the request, so every wrong code in a row gets
        // its message, not only the first.
        if (awaiting_carrier_code_) askCarrierCodeLocked();
        pushLocked(E(pe::ERR__CARRIER_CODE_INVALID, "invalid carrier code"));
      } else {
        cpx_.pin_logged = true;
        awaiting_carrier_code_ = false;
        logLocked(pe::LOG__INFO, "carrier code accepted");
        pushLocked(E(pe::OK__CARRIER_CODE_ISVALID));
      }
      break;
    }
    case pe::RES__ASK_CARRIER_CODE_CANCEL:
      awaiting_carrier_code_ = false;
      logLocked(pe::LOG__INFO, "carrier code request cancelled");
      break;
    case pe::REQ__DISCONNECT:
      if (!connecting_) {
        pushLocked(E(pe::ERR__NOT_CONNECTING));
      } else {
        bool was_connected = connected_;
        connecting_ = false;
        connected_ = false;
        ++connect_generation_;
        logLocked(pe::LOG__INFO, "disconnected");
        pushLocked(E(was_connected ? pe::RES__DISCONNECTED : pe::ERR__NOT_CONNECTED));
        pushLocked(E(pe::ERR__CONNECT_AND_LISTEN_END));
      }
      break;
    case pe::REQ__VERSIONS: {
      auto all = versions_;
      all["fsv"] = settings_.fsv_version;
      Event out = E(pe::RES__VERSIONS);
      out.SetMapStringArg("versions", all);
      pushLocked(std::move(out));
      break;
    }
    case pe::RES__TERMINATED:
      if (terminating_sent_) shut_down_ = true;
      break;
    default:
      logLocked(pe::LOG__WARN, "unsupported event " + pe::CodeString(in.Code));
      break;
  }
  return 0;
}

void Engine::answerLocked(const Event& in) {
  if (terminated_) return;
  switch (in.Code) {
    case pe::REQ__SV_STATE:
      if (!initialized_) {
        pushLocked(E(pe::ERR__SV_STATE_DATA, "engine is not initialized"));
      } else {
        pushStateLocked();
      }
      break;
    case pe::REQ__USAGE_TOKEN: {
      auto code = in.GetStringArg("carrier_code");
      const char* why = nullptr;
      if (!initialized_) {
        why = "engine is not initialized";
      } else if (!connected_) {
        why = "engine is not connected";
      } else if (!cpx_.inserted) {
        why = "no professional card";
      } else if (!code.present || code.value.empty()) {
        why = "missing carrier code";
      } else if (!carrierCodeMatchesLocked(code.value)) {
        why = "invalid carrier code";
      }
      if (why != nullptr) {
        logLocked(pe::LOG__WARN, std::string("usage token refused: ") + why);
        pushLocked(E(pe::ERR__USAGE_TOKEN, why));
        break;
      }
      std::string token = NewToken();
      if (token.empty()) {
        pushLocked(E(pe::ERR__USAGE_TOKEN, "random source unavailable"));
        break;
      }
      cpx_.pin_logged = true;
      Event out = E(pe::RES__USAGE_TOKEN);
      out.SetStringArg("usage_token", token);
      logLocked(pe::LOG__INFO, "usage token issued");
      pushLocked(std::move(out));
      break;
    }
    default:
      break;
  }
}

uint16_t Engine::GetNextEventOut(int32_t* size) {
  if (size == nullptr) return kResultBadInput;
  std::unique_lock lock(mu_);
  out_cv_.wait(lock, [&] { return terminated_ || staged_.has_value() || !out_.empty(); });
  if (terminated_) {
    *size = 0;
    return 0;
  }
  if (!staged_) {
    staged_ = std::move(out_.front());
    out_.pop_front();
  }
  *size = static_cast<int32_t>(staged_->size());
  return 0;
}

uint16_t Engine::GetNextEventOutData(char* buffer) {
  if (buffer == nullptr) return kResultBadInput;
  std::lock_guard lock(mu_);
  if (!staged_) return kResultNoEventStaged;
  std::memcpy(buffer, staged_->data(), staged_->size());
  staged_.reset();
  return 0;
}

uint16_t Engine::Terminate() {
  {
    std::lock_guard lock(mu_);
    terminated_ = true;
    out_cv_.notify_all();
  }
  stopTasks();
  return 0;
}

std::string Engine::ControlSocketPath() const {
  std::lock_guard lock(control_mu_);
  return control_path_;
}

void Engine::stopTasks() {
  {
    std::lock_guard lock(timer_mu_);
    timer_stop_ = true;
    timer_cv_.notify_all();
  }
  if (timer_.joinable()) timer_.join();
  {
    std::lock_guard lock(timer_mu_);
    timers_.clear();
  }
  std::lock_guard lock(control_mu_);
  control_.Stop();
  control_path_.clear();
}

void Engine::after(std::chrono::milliseconds d, std::function<void()> fn) {
  std::lock_guard lock(timer_mu_);
  if (timer_stop_) return;
  if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
  timers_.emplace(std::chrono::steady_clock::now() + d, std::move(fn));
  timer_cv_.notify_all();
}

void Engine::timerLoop() {
  std::unique_lock lock(timer_mu_);
  for (;;) {
    if (timer_stop_) return;
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    auto fn = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

std::string Engine::Control(std::string_view line) {
  auto words = Words(line);
  if (words.empty()) return "error empty command";
  const std::string& cmd = words[0];
  std::lock_guard lock(mu_);
  if (terminated_) return "error engine terminated";
  if ((cmd == "insert" || cmd == "remove") && words.size() == 2 && (words[1] == "cpx" || words[1] == "cv")) {
    bool insert = cmd == "insert";
    Card& card = words[1] == "cpx" ? cpx_ : cv_;
    if (card.inserted == insert) return "ok";
    card.inserted = insert;
    card.pin_logged = false;
    if (words[1] == "cpx" && !insert) awaiting_carrier_code_ = false;
    logLocked(pe::LOG__INFO, "card " + words[1] + (insert ? " inserted" : " removed"));
    pushStateLocked();
    if (insert && words[1] == "cpx" && initialized_ && settings_.ask_carrier_code_on_insert) askCarrierCodeLocked();
    return "ok";
  }
  if (cmd == "ask-pin" && words.size() == 1) {
    if (!cpx_.inserted) return "error no professional card inserted";
    askCarrierCodeLocked();
    return "ok";
  }
  if (cmd == "offline" && words.size() == 1) {
    online_ = false;
    if (connected_) {
      connected_ = false;
      ++connect_generation_;
      Event e = E(pe::ERR__DICONNECTED, "connection lost");
      e.SetIntArg("conn_next_try", settings_.retry_seconds);
      pushLocked(std::move(e));
      scheduleRetryLocked();
    }
    return "ok";
  }
  if (cmd == "online" && words.size() == 1) {
    online_ = true;
    if (connecting_ && !connected_) {
      ++connect_generation_;
      attemptConnectLocked();
    }
    return "ok";
  }
  if (cmd == "shutdown" && words.size() == 1) {
    terminating_sent_ = true;
    pushLocked(E(pe::REQ__TERMINATING));
    return "ok";
  }
  if (cmd == "status" && words.size() == 1) {
    std::string s = "ok";
    s += std::string(" initialized=") + YesNo(initialized_);
    s += std::string(" connecting=") + YesNo(connecting_);
    s += std::string(" connected=") + YesNo(connected_);
    s += std::string(" online=") + YesNo(online_);
    s += std::string(" cpx=") + (cpx_.inserted ? "inserted" : "absent");
    s += std::string(" pin_logged=") + YesNo(cpx_.inserted && cpx_.pin_logged);
    s += std::string(" cv=") + (cv_.inserted ? "inserted" : "absent");
    s += std::string(" asking_carrier_code=") + YesNo(awaiting_carrier_code_);
    return s;
  }
  if (cmd == "help") return "ok commands: insert cpx|cv, remove cpx|cv, ask-pin, offline, online, shutdown, status";
  return "error unknown command (try help)";
}

}  // namespace qor::engine_sim
