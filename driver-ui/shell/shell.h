#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"

// The desktop web-view shell: a window showing the embedded page, three
// hooks of the application, the methods the page may call, and named events
// sent to the page. The page sees only the small script the shell injects:
//
//   window.qor.call(name, ...args) -> Promise   a bound method
//   window.qor.on(name, handler)                 page events ("event", "versions")
//   window.qor.log(text)                         a line in the standard log
//
// Implementations: the GTK/WebKitGTK window, and a headless one for
// machines without a display and for tests.
namespace qor::shell {

class Shell;

// A method the page may call: its arguments as the page passed them (a JSON
// array) in; a JSON result (null for none) or an error, which rejects the
// page's promise, out. It runs on a task of the shell's, never on the
// window's own thread, so it may wait; several may run at once.
using BoundMethod = std::function<Result<nlohmann::ordered_json>(const nlohmann::ordered_json& args)>;

// A hook receives the shell, the handle every window, clipboard and event
// operation needs.
using Hook = std::function<void(Shell& ctx)>;

struct Options {
  std::string Title;
  int Width = 800;
  int Height = 600;
  bool Resizable = true;
  bool Frameless = false;
  bool AlwaysOnTop = false;
  // Called once, on a task of its own, while the window loads the page.
  Hook OnStartup;
  // Called each time a page has loaded and listens (its first window.qor.on).
  Hook OnDomReady;
  // Called once when the window is closing.
  Hook OnShutdown;
  std::map<std::string, BoundMethod> Bound;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Opens the window and returns when it has been closed or Quit was
  // called, after the start-up hook has returned. An error when the shell
  // cannot start (no display to open); no hook has run then.
  virtual Error Run(const Options& o) = 0;
  // Closes the window and makes Run return. From any thread.
  virtual void Quit() = 0;

  // Window actions, from any thread.
  virtual void Minimize() = 0;
  virtual void Show() = 0;
  virtual void SetClipboard(const std::string& text) = 0;

  // Sends the page event `name` with `data` as its one argument. Never
  // blocks; events reach the page in the order they were emitted. Events
  // emitted before the page listens are lost.
  virtual void Emit(const std::string& name, const nlohmann::ordered_json& data) = 0;
};

// Arguments of a bound call, read with a clear error for the page when the
// call does not match the method.
Result<std::string> TextArg(const nlohmann::ordered_json& args, std::size_t i, std::string_view method);
Result<bool> BoolArg(const nlohmann::ordered_json& args, std::size_t i, std::string_view method);

// How the page files are served: the content type by file name
// ("application/octet-stream" for an unknown one), and the headers that go
// with every file.
std::string MimeType(std::string_view path);
std::vector<std::pair<std::string, std::string>> PageHeaders(std::string_view path);
// The page file a request path names, relative to the page folder ("/" is
// "index.html"); empty for a path that leaves the folder or is not clean.
std::string PageFilePath(std::string_view requestPath);

// What window.qor.log writes: one line, at most a few kilobytes, so that a
// page cannot forge or flood log lines.
std::string PageLogLine(std::string_view text);

}  // namespace qor::shell
