#pragma once

#include <nlohmann/json.hpp>

// What the page's tests are fed, written by the program's own code: the
// event type and engine code tables, and the "event" payloads that the page
// bridge sends in chosen runs of the device (each bus event folded into the
// page state record by getEvent, each payload built by EventPayload, with
// the shared state as the components leave it at that point). The page's
// tests read the committed copy; a test here fails when that copy no longer
// matches what this code writes.
namespace qor::ui {

// {"tables": {"event_types": {name: number}, "codes": {name: number}},
//  "scenarios": {name: {"about": text, "steps": [{"event": name,
//  "at": milliseconds since the epoch, "payload": {...}}]}}}
nlohmann::ordered_json PageFixtures();

}  // namespace qor::ui
