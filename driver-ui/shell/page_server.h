#pragma once

#include <string>

#include <webkit2/webkit2.h>

// The page carried inside the binary, served to WebKitGTK under its own
// scheme (no network port): shared by the window and by the bare window of
// the start-up benchmark.
namespace qor::shell {

inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageUri = "app://qor/index.html";

// Registers the scheme on `context` (secure and CORS-enabled, so that the
// page's module scripts load as from any origin of their own).
void RegisterPageScheme(WebKitWebContext* context);

// The shell's injected script (window.qor).
std::string BridgeScript();

// Writes "first-paint <ns since the epoch>" on standard error: the mark the
// start-up benchmark reads, from the window and from its yardstick alike.
void WriteFirstPaintLine();

}  // namespace qor::shell
