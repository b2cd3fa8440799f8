#include "driver-ui/diagnostic_log.h"

#include "libs/base/fs.h"
#include "libs/logfile/rotating_file.h"

namespace qor::ui {

namespace pe = qor::processor_events;

namespace {

// Usage tokens and carrier codes are secrets wherever an engine event
// carries them.
void MaskEngineArgs(nlohmann::ordered_json& j) {
  if (!j.is_object()) return;
  auto args = j.find("args");
  if (args == j.end() || !args->is_object()) return;
  for (const char* key : {"usage_token", "carrier_code"}) {
    auto it = args->find(key);
    if (it != args->end()) *it = kMasked;
  }
}

// Texts from the engine or the service may hold invalid UTF-8: it is
// replaced, never thrown.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string EngineEventLine(const pe::Event& e) {
  auto j = pe::ToJson(e);
  MaskEngineArgs(j);
  return "QOR Proc Event [" + pe::CodeString(e.Code) + "]: " + Dump(j);
}

std::string ManagerEventLine(const events::ManagerEvent& e) {
  auto j = e.ToJson();
  if (auto c = j.find("content"); c != j.end()) {
    // The pairing code of a pairing request.
    if (c->is_object() && c->contains("pc")) (*c)["pc"] = kMasked;
    MaskEngineArgs(*c);
  }
  return "QOR Manager Event [" + events::ManagerEventTypeString(e.Type) + "]: " + Dump(j);
}

void DiagnosticLog::Configure(bool enabled, bool debug, std::shared_ptr<config::Config> cfg) {
  cfg_ = std::move(cfg);
  debug_ = debug;
  logsEnabled_ = enabled;
}

void DiagnosticLog::setUp() {
  logfile::RotatingFileOptions o;
  std::string name = "driver.log";
  std::int64_t sizeMb = 50, backups = 3, ageDays = 28;
  bool compress = false;
  std::string base;
  if (cfg_) {
    base = cfg_->GetBasePath();
    name = cfg_->GetSectionKey("interface", "logs_file").MustString(name);
    if (name.empty()) name = "driver.log";
    sizeMb = cfg_->GetSectionKey("interface", "logs_max_size_mb").MustInt(sizeMb);
    backups = cfg_->GetSectionKey("interface", "logs_max_backup").MustInt(backups);
    ageDays = cfg_->GetSectionKey("interface", "logs_max_age_days").MustInt(ageDays);
    compress = cfg_->GetSectionKey("interface", "logs_compress").MustBool(compress);
  }
  // The path join keeps a name with folders, even an absolute one, under
  // the base folder.
  o.Path = fs::Join({base, name});
  // Out-of-range sizes fall back to the default rather than overflow.
  o.MaxBytes = sizeMb > 0 && sizeMb < (std::int64_t{1} << 40) ? sizeMb * 1024 * 1024 : 0;
  o.MaxBackups = backups > 0 && backups < 1'000'000 ? static_cast<int>(backups) : 0;
  o.MaxAgeDays = ageDays > 0 && ageDays < 1'000'000 ? static_cast<int>(ageDays) : 0;
  o.Compress = compress;
  log::SetOutput(std::make_shared<logfile::RotatingFile>(std::move(o)));
  if (debug_.load()) log::SetShortFile(true);
  logsConfigured_ = true;
}

void DiagnosticLog::writeLog(std::string_view text, log::Location loc) {
  if (!logsEnabled_.load()) return;
  if (!logsConfigured_.load()) setUp();
  log::Output(loc, text);
}

void DiagnosticLog::logManagerEvent(const events::ManagerEvent& e) { writeLog(ManagerEventLine(e)); }

void DiagnosticLog::logEngineEvent(const pe::Event& e) { writeLog(EngineEventLine(e)); }

}  // namespace qor::ui
