#include "driver-ui/shell/page_server.h"

#include <libsoup/soup.h>
#include <time.h>
#include <unistd.h>

#include "driver-ui/shell/shell.h"

// The bundle generated from the page folder at build time.
extern "C" GResource* qor_page_get_resource(void);
extern "C" void qor_page_register_resource(void);

namespace qor::shell {

namespace {

GBytes* Lookup(const std::string& path) {
  // Registered on first use: the bundle is compiled in, not loaded.
  static const bool registered = [] {
    qor_page_register_resource();
    return true;
  }();
  (void)registered;
  return g_resource_lookup_data(qor_page_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

void Finish(WebKitURISchemeRequest* request, GBytes* body, int status, const char* reason,
            const std::string& file) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, MimeType(file).c_str());
  // fetch() sees only the headers set here, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : PageHeaders(file)) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void Serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string file = PageFilePath(path ? path : "/");
  GBytes* body = file.empty() ? nullptr : Lookup("/qor/page/" + file);
  if (!body) {
    GBytes* none = g_bytes_new_static("not found\n", 10);
    Finish(request, none, 404, "Not Found", "404.txt");
    g_bytes_unref(none);
    return;
  }
  Finish(request, body, 200, "OK", file);
  g_bytes_unref(body);
}

}  // namespace

void RegisterPageScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, Serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

std::string BridgeScript() {
  GBytes* bytes = Lookup("/qor/shell/bridge.js");
  if (!bytes) return {};
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

void WriteFirstPaintLine() {
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line =
      "first-paint " + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\n";
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;  // a benchmark mark that cannot be written is simply missing
}

}  // namespace qor::shell
