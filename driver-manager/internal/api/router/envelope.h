#pragma once

// The wrapper of every answer of the local API except "/me", 204 answers and
// the not-found answer: {"data": ..., "error": "..."}.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace qor::api {

struct EnvelopeResponse {
  // The payload; null when there is none.
  nlohmann::ordered_json Data = nullptr;
  // Left out of the JSON when empty.
  std::string Error;

  nlohmann::ordered_json ToJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["data"] = Data;
    if (!Error.empty()) j["error"] = Error;
    return j;
  }
};

inline EnvelopeResponse ErrorEnvelope(std::string text) { return EnvelopeResponse{nullptr, std::move(text)}; }
inline EnvelopeResponse DataEnvelope(nlohmann::ordered_json data) { return EnvelopeResponse{std::move(data), {}}; }

}  // namespace qor::api
