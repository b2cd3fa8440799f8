#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver-manager/internal/processor-api/processor_api.h"
#include "driver-manager/internal/processor-api/processor_loader.h"

namespace qor::processor_api {

namespace {

Error ResultError(const char* format_prefix, int64_t rc) {
  return Error::New(std::string(format_prefix) + std::to_string(rc));
}

}  // namespace

const Error& ErrEngineGone() {
  static const Error err = Error::New("engine gone");
  return err;
}

std::pair<std::unique_ptr<ProcessorApiUnix>, bool> NewProcessorApi(const std::string& path) {
  bool loaded = PROCESSOR_LoadLibrary(path.c_str());
  return {std::make_unique<ProcessorApiUnix>(), loaded};
}

void ProcessorApiUnix::ConnectAndListen() { (void)PROCESSOR_ConnectAndListen(); }

Error ProcessorApiUnix::InitLibrary(const std::string& base_path, const std::string& config_name,
                                    bool config_err) {
  const int64_t rc = PROCESSOR_Init(base_path.c_str(), config_name.c_str(), config_err);
  // An engine that refuses to initialise sends no outcome, so its code is
  // the outcome. The loader's own results (no library, no such entry
  // point) stay unreported: an engine without PROCESSOR_Init may still
  // report its initialisation by itself.
  if (rc > 0) return ResultError("[Processor][Init][ERROR] : ", rc);
  return {};
}

Error ProcessorApiUnix::SendNewEventIn(const Event& event) {
  std::string json = processor_events::Encode(event);
  int64_t rc = PROCESSOR_SendNewEventIn(json.c_str());
  if (rc != 0) return ResultError("[Processor][NewEventIn][ERROR] : ", rc);
  return {};
}

NextEvent ProcessorApiUnix::GetNextEventOut() {
  NextEvent out;
  int32_t size = 0;
  int64_t rc = PROCESSOR_GetNextEventOut(&size);
  if (rc != 0) {
    out.err = ResultError("[Processor][GetNextEventOut][ERROR] : ", rc);
    return out;
  }
  if (size <= 0) return out;
  if (size > kMaxEventSize) {
    // The engine hands its events over in order and this one cannot be
    // taken, so nothing behind it ever will be either.
    out.err = Error::WrapText("[Processor][GetNextEventOut][ERROR] : announced event size " + std::to_string(size) +
                                  " exceeds the limit of " + std::to_string(kMaxEventSize) + " bytes",
                              ErrEngineGone());
    return out;
  }
  // Exactly the announced size: the engine writes that many bytes and no
  // terminator.
  std::vector<char> buffer(static_cast<size_t>(size));
  rc = PROCESSOR_GetNextEventOutData(buffer.data());
  out.taken = true;
  if (rc != 0) {
    out.err = ResultError("[Processor][GetNextEventOut][ERROR] : ", rc);
    return out;
  }
  // The JSON reader stops at a NUL byte as if the text ended there, so a
  // terminator or anything after one inside the announced size would slip
  // through; a JSON text never holds a raw NUL.
  std::string_view text(buffer.data(), buffer.size());
  if (text.find('\0') != std::string_view::npos) {
    out.err = Error::New("[Processor][GetNextEventOut][ERROR] : undecodable event : NUL byte inside the event data");
    return out;
  }
  auto decoded = processor_events::Decode(text);
  if (decoded.err) {
    out.err = Error::New("[Processor][GetNextEventOut][ERROR] : undecodable event : " + decoded.err.Text());
    return out;
  }
  out.event = std::move(decoded.value);
  return out;
}

Error ProcessorApiUnix::SetExternalVersions(const Versions& versions) {
  if (versions.empty()) return {};
  std::string json;
  try {
    // A map gives an object whose members are sorted, each a string.
    json = nlohmann::json(versions).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return FromException("unable to encode versions : ", e);
  }
  int64_t rc = PROCESSOR_SetExternalVersions(json.c_str());
  if (rc != 0) return Error::New("unable to set versions : return code " + std::to_string(rc));
  return {};
}

void ProcessorApiUnix::Terminate() { (void)PROCESSOR_CloseLibrary(); }

bool ProcessorApiUnix::IsLoaded() const { return PROCESSOR_IS_LOADED(); }

}  // namespace qor::processor_api
