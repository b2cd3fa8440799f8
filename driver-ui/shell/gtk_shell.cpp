#include "driver-ui/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>

#include "driver-ui/shell/page_server.h"
#include "driver-ui/shell/shell_log.h"
#include "libs/base/thread_annotations.h"

namespace qor::shell {

namespace {

// How much larger than usual the desktop draws text (GDK_DPI_SCALE, a large
// font setting): the page's text grows by it, its layout does not.
double TextScale() {
  double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  if (dpi <= 0) {
    gint xft = 0;
    g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xft, nullptr);
    if (xft > 0) dpi = xft / 1024.0;
  }
  if (dpi <= 0) return 1.0;
  // Beyond three times, the window would leave most screens.
  return std::clamp(dpi / 96.0, 1.0, 3.0);
}

using json = nlohmann::ordered_json;

// A message from the page is a small JSON object; anything larger is not
// ours.
constexpr std::size_t kMaxMessage = 1 << 20;
// Calls running at once; beyond this a page is refused rather than given a
// task per call without end.
constexpr std::size_t kMaxCalls = 64;

bool EnvOn(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions o) : opts_(o) {}
  ~GtkShell() override;

  Error Run(const Options& o) override;
  void Quit() override;
  void Minimize() override;
  void Show() override;
  void SetClipboard(const std::string& text) override;
  void Emit(const std::string& name, const json& data) override;

 private:
  struct CallTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Runs `f` on the window's thread (at once when already there). Tasks
  // left when the window is gone do nothing.
  void onMain(std::function<void(GtkShell&)> f);
  // Calls a function of the injected script with text arguments.
  void callPage(const char* body, std::initializer_list<std::pair<const char*, GVariant*>> args);
  void answer(std::uint64_t generation, double id, bool ok, const std::string& valueJson);
  void onMessage(const std::string& text);
  // Runs `f` on a task of its own; false when too many are running.
  bool startTask(std::function<void()> f) QOR_EXCLUDES(callsMu_);
  void joinTasks() QOR_EXCLUDES(callsMu_);

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer);
  static gboolean OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnDraw(GtkWidget*, cairo_t*, gpointer self);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer self);

  const GtkShellOptions opts_;

  // Window state: touched on the window's thread only.
  const Options* o_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // A page generation per committed load: an answer to a call of an older
  // page is never delivered (the new page would stop responding).
  std::uint64_t generation_ = 0;
  bool loadFinished_ = false;
  bool paintReported_ = false;

  std::atomic<bool> quitRequested_{false};

  qor::Mutex callsMu_;
  std::list<CallTask> calls_ QOR_GUARDED_BY(callsMu_);
};

GtkShell::~GtkShell() {
  // Calls still running end once the manager has stopped the engine; they
  // must be over before the objects they use go away.
  joinTasks();
  // Release what the tasks left for the window's thread.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_object_unref(context_);
}

void GtkShell::onMain(std::function<void(GtkShell&)> f) {
  auto* task = new std::function<void()>([this, f = std::move(f)] { f(*this); });
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkShell::callPage(const char* body, std::initializer_list<std::pair<const char*, GVariant*>> args) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [name, value] : args) g_variant_dict_insert_value(&dict, name, value);
  GVariant* arguments = g_variant_dict_end(&dict);
  if (!view_) {
    g_variant_unref(g_variant_ref_sink(arguments));
    return;
  }
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // A page that is loading has no handlers yet: what it misses, the
        // page-ready hook sends again.
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      nullptr);
}

void GtkShell::Emit(const std::string& name, const json& data) {
  std::string text = Dump(data);
  onMain([name, text](GtkShell& s) {
    s.callPage("if (window.__qorShell) window.__qorShell.emit(name, JSON.parse(data));",
               {{"name", g_variant_new_string(name.c_str())}, {"data", g_variant_new_string(text.c_str())}});
  });
}

void GtkShell::answer(std::uint64_t generation, double id, bool ok, const std::string& valueJson) {
  onMain([generation, id, ok, valueJson](GtkShell& s) {
    if (generation != s.generation_) return;
    s.callPage("if (window.__qorShell) window.__qorShell.resolve(id, !!ok, JSON.parse(value));",
               {{"id", g_variant_new_double(id)},
                {"ok", g_variant_new_int32(ok ? 1 : 0)},
                {"value", g_variant_new_string(valueJson.c_str())}});
  });
}

bool GtkShell::startTask(std::function<void()> f) {
  qor::MutexLock lock(callsMu_);
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  if (calls_.size() >= kMaxCalls) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  calls_.push_back({std::thread([f = std::move(f), done] {
                      f();
                      done->store(true);
                    }),
                    done});
  return true;
}

void GtkShell::joinTasks() {
  std::list<CallTask> calls;
  {
    qor::MutexLock lock(callsMu_);
    calls.swap(calls_);
  }
  for (auto& c : calls) c.thread.join();
}

void GtkShell::onMessage(const std::string& text) {
  // Only the embedded page may call the application.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || std::strncmp(uri, "app:", 4) != 0) return;
  if (text.size() > kMaxMessage) {
    QOR_SHELL_LOG("[UI][Shell] Message from the page refused : too large");
    return;
  }
  json m = json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("kind") || !m["kind"].is_string()) {
    QOR_SHELL_LOG("[UI][Shell] Message from the page refused : not a message");
    return;
  }
  const std::string kind = m["kind"].get<std::string>();
  if (kind == "log") {
    if (m.contains("text") && m["text"].is_string()) QOR_SHELL_LOG(PageLogLine(m["text"].get<std::string>()));
    return;
  }
  if (kind == "ready") {
    if (o_->OnDomReady && !startTask([this, hook = o_->OnDomReady] { hook(*this); })) {
      QOR_SHELL_LOG("[UI][Shell] Page ready refused : too many calls in progress");
    }
    return;
  }
  if (kind != "call" || !m.contains("id") || !m["id"].is_number() || !m.contains("method") ||
      !m["method"].is_string()) {
    QOR_SHELL_LOG("[UI][Shell] Message from the page refused : not a call");
    return;
  }
  const double id = m["id"].get<double>();
  const std::string method = m["method"].get<std::string>();
  json args = m.contains("args") ? m["args"] : json::array();
  const std::uint64_t generation = generation_;
  auto bound = o_->Bound.find(method);
  if (bound == o_->Bound.end()) {
    answer(generation, id, false, Dump("no method " + method));
    return;
  }
  bool started = startTask([this, generation, id, f = bound->second, args = std::move(args)] {
    auto [value, err] = f(args);
    if (err) {
      answer(generation, id, false, Dump(err.Text()));
    } else {
      answer(generation, id, true, Dump(value));
    }
  });
  if (!started) answer(generation, id, false, Dump("too many calls in progress"));
}

void GtkShell::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(r);
  char* text = value ? jsc_value_to_json(value, 0) : nullptr;
  if (!text) return;
  std::string message(text);
  g_free(text);
  static_cast<GtkShell*>(self)->onMessage(message);
}

void GtkShell::OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (ev == WEBKIT_LOAD_COMMITTED) ++s->generation_;
  if (ev == WEBKIT_LOAD_FINISHED) s->loadFinished_ = true;
}

gboolean GtkShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window shows the embedded page and nothing else: other content
  // would reach the application's methods.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && std::strncmp(uri, "app:", 4) == 0) {
    return FALSE;
  }
  QOR_SHELL_LOG("[UI][Shell] Navigation refused :", uri ? uri : "");
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean GtkShell::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  QOR_SHELL_LOG("[UI][Shell] Page process ended (", static_cast<int>(reason), "), reloading the page");
  webkit_web_view_load_uri(view, kPageUri);
  return TRUE;
}

void GtkShell::OnDestroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->window_ = nullptr;
  s->view_ = nullptr;
  if (s->loop_) g_main_loop_quit(s->loop_);
}

gboolean GtkShell::OnDraw(GtkWidget*, cairo_t*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->loadFinished_ && !s->paintReported_) {
    s->paintReported_ = true;
    WriteFirstPaintLine();
  }
  return FALSE;
}

void GtkShell::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "qor-driver-ui");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebView), self);
}

WebKitWebView* GtkShell::OnCreateWebView(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

Error GtkShell::Run(const Options& o) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    std::string where = x && *x ? std::string("DISPLAY=") + x
                        : wl && *wl ? std::string("WAYLAND_DISPLAY=") + wl
                                    : std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return Error::New("cannot open a display (" + where + ")");
  }
  o_ = &o;
  g_set_application_name(o.Title.c_str());

  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  RegisterPageScheme(context_);
  if (opts_.Automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = BridgeScript();
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  g_signal_connect(content, "script-message-received::qor", G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "qor");

  WebKitSettings* settings = webkit_settings_new();
  // Software rendering: a small static page, and about 50 MB and 0.1 s
  // less at start-up.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       opts_.Automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  if (opts_.ReportFirstPaint) g_signal_connect_after(view_, "draw", G_CALLBACK(OnDraw), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, o.Title.c_str());
  int width = o.Width;
  int height = o.Height;
  if (!o.Resizable) {
    // A fixed window grows with the text, so that larger text still fits.
    const double scale = TextScale();
    width = static_cast<int>(std::lround(o.Width * scale));
    height = static_cast<int>(std::lround(o.Height * scale));
  }
  gtk_window_set_default_size(win, width, height);
  // A window that cannot be resized takes its content's size.
  if (!o.Resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_set_resizable(win, o.Resizable ? TRUE : FALSE);
  gtk_window_set_decorated(win, o.Frameless ? FALSE : TRUE);
  gtk_window_set_keep_above(win, o.AlwaysOnTop ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  loop_ = g_main_loop_new(nullptr, FALSE);

  webkit_web_view_load_uri(view_, kPageUri);
  gtk_widget_show_all(window_);

  std::thread startup([this, &o] {
    if (o.OnStartup) o.OnStartup(*this);
  });
  if (!quitRequested_.load()) g_main_loop_run(loop_);
  if (window_) gtk_widget_destroy(window_);
  if (o.OnShutdown) o.OnShutdown(*this);
  startup.join();
  return {};
}

void GtkShell::Quit() {
  quitRequested_ = true;
  onMain([](GtkShell& s) {
    if (s.window_) {
      gtk_widget_destroy(s.window_);  // OnDestroy ends the loop
    } else if (s.loop_) {
      g_main_loop_quit(s.loop_);
    }
  });
}

void GtkShell::Minimize() {
  onMain([](GtkShell& s) {
    if (s.window_) gtk_window_iconify(GTK_WINDOW(s.window_));
  });
}

void GtkShell::Show() {
  onMain([](GtkShell& s) {
    if (!s.window_) return;
    gtk_window_deiconify(GTK_WINDOW(s.window_));
    gtk_window_present(GTK_WINDOW(s.window_));
  });
}

void GtkShell::SetClipboard(const std::string& text) {
  onMain([text](GtkShell& s) {
    if (!s.window_) return;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  });
}

}  // namespace

GtkShellOptions GtkShellOptionsFromEnvironment() {
  GtkShellOptions o;
#ifdef QOR_WINDOW_AUTOMATION
  o.Automation = EnvOn("QOR_AUTOMATION");
#endif
  o.ReportFirstPaint = EnvOn("QOR_REPORT_FIRST_PAINT");
  return o;
}

std::unique_ptr<Shell> NewGtkShell(GtkShellOptions o) { return std::make_unique<GtkShell>(o); }

}  // namespace qor::shell
