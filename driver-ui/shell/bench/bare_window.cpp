// The yardstick of the start-up benchmark: a bare WebKitGTK window showing
// the same embedded page with the same settings, and nothing else (no
// application, no injected script). Writes "first-paint <ns>" on standard
// error at its first paint after the page has loaded, as the program does
// with QOR_REPORT_FIRST_PAINT=1.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "driver-ui/shell/page_server.h"

namespace {

bool g_loaded = false;
bool g_reported = false;

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_FINISHED) g_loaded = true;
}

gboolean OnDraw(GtkWidget*, cairo_t*, gpointer) {
  if (g_loaded && !g_reported) {
    g_reported = true;
    qor::shell::WriteFirstPaintLine();
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    const char msg[] = "bare-window: cannot open a display\n";
    ssize_t n = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)n;
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  qor::shell::RegisterPageScheme(context);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect_after(view, "draw", G_CALLBACK(OnDraw), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Qorvane (bare)");
  gtk_widget_set_size_request(GTK_WIDGET(view), 475, 230);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, qor::shell::kPageUri);
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(settings);
  g_object_unref(context);
  return 0;
}
