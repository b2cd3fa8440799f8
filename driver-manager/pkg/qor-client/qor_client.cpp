/*
 * Sends HTTP requests through libcurl for the service client and for plain streaming downloads.
 * QorClient's public calls and GetStream fill a detail::Request, with headers checked and
 * canonicalized by BuildHeaders and the payload encoded by EncodePayload. Perform then validates
 * the method and address, configures one easy handle and runs it. The callbacks OnHeader, OnBody
 * and OnProgress share a Transfer record with Perform: they fill the Response and set flags that
 * Perform reads afterwards to choose the error. A client's Share object lets its concurrent calls
 * reuse TLS sessions and name look-ups, and GlobalInit runs before any libcurl use, from both
 * Share and Perform.
 */
#include "driver-manager/pkg/qor-client/qor_client.h"

#include <curl/curl.h>
#include <signal.h>

#include <array>
#include <cstring>
#include <mutex>

namespace qor::qor_client {

const Error ErrBodyTooLarge = Error::New("answer body too large");
const Error ErrAborted = Error::New("transfer stopped by the receiver");
const Error ErrStopped = Error::New("the call was stopped");
const Error ErrTransport = Error::New("no answer from the service");
const Error ErrUnavailable = Error::New("the service cannot serve now");

// Example: 503 and 408 give true, while 404 and 200 give false. The range test covers every 5xx.
bool IsUnavailableStatus(long status) { return (status >= 500 && status <= 599) || status == 408 || status == 429; }

// The text is returned as given in both branches; only the kept cause differs.
Error StatusError(std::string text, long status) {
  if (IsUnavailableStatus(status)) return Error::WrapText(std::move(text), ErrUnavailable);
  return Error::New(std::move(text));
}

// Err::Is looks through the chain, so a wrapped transport or unavailable error still counts as
// transient.
bool IsTransient(const Error& err) { return err.Is(ErrTransport) || err.Is(ErrUnavailable); }

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // std::strchr also finds the terminating NUL when c is 0, so the extra test keeps a zero byte
  // from passing as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// An empty name or method is never a token, so BuildHeaders and Perform refuse it.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Values travel on one line: a line break would let a value start a header
// (or a request) of its own.
bool IsValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// There is no escaping: the result only goes into error texts, as in invalid method "GE T".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// "GET" -> "Get", as transport errors name the method.
std::string MethodTitle(std::string_view method) {
  std::string out;
  // Only ASCII letters change and other bytes are copied, so "m-search" becomes "M-search".
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // Names that are not tokens, the empty one included, come back as given. BuildHeaders refuses
  // such names before they could be sent.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next character is upper-cased only right after a '-'. Example: in "x1-2y", 'x' becomes
    // 'X', '1' clears the flag, '-' sets it, '2' is no letter and clears it again, so 'y' stays
    // lower: "X1-2y".
    upper = c == '-';
  }
  return out;
}

namespace detail {

// A libcurl share object through which the easy handles of one client reuse
// TLS sessions and name look-ups, also from several threads. Connections are
// not shared: libcurl does not support one connection cache used by
// concurrent threads; a resumed TLS session keeps a new connection cheap.
class Share {
 public:
  // GlobalInit comes first because libcurl needs its global set-up before curl_share_init. If the
  // share cannot be created, sh_ stays null and Perform runs calls without it, since it checks
  // get().
  Share() {
    GlobalInit();
    sh_ = curl_share_init();
    if (!sh_) return;
    // The lock callbacks receive this object back as userptr, so each Share locks only its own
    // mutexes.
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    // Only TLS sessions and DNS entries are shared, and each kind is guarded by its own mutex in
    // mu_.
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() {
    if (sh_) curl_share_cleanup(sh_);
  }
  // Not copyable, because the registered callbacks hold this object's address.
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return sh_; }

 private:
  // The access kind that libcurl passes is ignored, so every lock is exclusive.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Share*>(userptr)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Share*>(userptr)->mu_[Index(data)].unlock();
  }
  // A data kind at or past kLocks falls back to mutex 0 instead of indexing past the array.
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  // There is one mutex per curl_lock_data value below CURL_LOCK_DATA_LAST, so Index maps each kind
  // straight to its own slot.
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::array<std::mutex, kLocks> mu_;
};

void GlobalInit() {
  // std::call_once runs the set-up once per process, even when the first calls come from several
  // threads at once.
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Transfers run with CURLOPT_NOSIGNAL (they run on many threads), so a
    // peer that closes its end must not kill the process through SIGPIPE.
    struct sigaction old {};
    // Only a default disposition is replaced, so a SIGPIPE handler or ignore that the program set
    // itself stays in place.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

Result<Headers> BuildHeaders(const std::optional<Headers>& headers, const std::string& userAgent) {
  Headers out;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // The first bad header ends the build with an empty header set, so nothing partial is sent.
      if (!IsToken(name)) return {{}, Error::New("invalid header field name " + Quote(name))};
      if (!IsValidHeaderValue(value)) return {{}, Error::New("invalid header field value for " + Quote(name))};
      // Two spellings of one name collapse to one canonical entry. Because std::map sorts upper
      // case first, from "X-ID" and "x-id" the value of "x-id" is kept.
      out[CanonicalHeaderKey(name)] = value;
    }
  }
  // This is set after the caller's headers, so any Content-Type a caller gave is replaced.
  out["Content-Type"] = "application/json";
  // An empty agent leaves a caller's User-Agent in place, while a non-empty one replaces it.
  if (!userAgent.empty()) {
    if (!IsValidHeaderValue(userAgent)) return {{}, Error::New("invalid header field value for \"User-Agent\"")};
    out["User-Agent"] = userAgent;
  }
  return {std::move(out), {}};
}

Result<std::optional<std::string>> EncodePayload(const std::optional<nlohmann::ordered_json>& payload) {
  // No payload means no body at all, not an empty one; Perform then picks the method's body-less
  // form.
  if (!payload) return {std::nullopt, {}};
  // Dump's error is returned unchanged, so nothing is sent.
  auto [text, err] = Dump(*payload);
  if (err) return {std::nullopt, err};
  return {std::optional<std::string>(std::move(text)), {}};
}

namespace {

// Holds the state that Perform and its libcurl callbacks share through the user pointer. The three
// flags record why a callback ended the transfer, since libcurl itself reports only a generic
// write or abort error.
struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  bool tooLarge = false;
  bool aborted = false;
  bool stopped = false;
};

// The libcurl results that mean the service gave no (whole) answer: the
// connection or its TLS handshake failed, timed out or was cut. The rest
// are faults of the request or of this side (an address that does not
// parse, a client certificate that cannot be used, a callback's stop).
bool IsTransportCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    // A server certificate that does not verify may be a proxy or portal in
    // the way for a while; trying again later costs little.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_HTTP2_STREAM:
    case CURLE_AGAIN:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Called for every header line, status lines included, of each answer the transfer sees. It must
// return len, or libcurl treats the header as failed.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after an interim one or a redirect) starts afresh.
    t->resp->Header.clear();
    t->resp->StatusCode = 0;
    // The status is parsed from the first space on. Example: in "HTTP/1.1 200 OK" the space is at
    // 8, the digits 2, 0, 0 give 200, and the following space stops the loop. The code < 1000
    // bound stops a long run of digits before it can overflow.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->resp->StatusCode = code;
    }
    return len;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, and lines with an empty
  // name are skipped.
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name = CanonicalHeaderKey(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // A repeated header is joined with ", ": two lines "Vary: a" and "Vary: b" give "a, b".
  auto [it, inserted] = t->resp->Header.try_emplace(name, value);
  if (!inserted) {
    it->second += ", ";
    it->second += value;
  }
  return len;
}

// Only a 2xx answer goes to the sink. Any other status, or a call without a sink, is collected in
// Body up to MaxBodyBytes. StatusCode is the one OnHeader parsed for the current answer.
size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  long status = t->resp->StatusCode;
  if (t->req->sink && status >= 200 && status <= 299) {
    bool more = false;
    try {
      // Exceptions are caught because they must not unwind through libcurl's C frames, and a
      // throwing sink counts as a request to stop.
      more = (*t->req->sink)(data, len);
    } catch (...) {
      more = false;
    }
    if (!more) {
      t->aborted = true;
      // This return makes curl_easy_perform fail, and Perform then reads aborted to report
      // ErrAborted.
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  const size_t max = t->req->options->MaxBodyBytes;
  // The check is written as a subtraction so the sum cannot overflow. With max 1000, a body of 800
  // plus a 200-byte piece passes (800 > 800 is false) and reaches exactly 1000, but one more byte
  // fails.
  if (len > max || t->resp->Body.size() > max - len) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp->Body.append(data, len);
  return len;
}

// Called about once a second or more often, also while connecting: ends
// the transfer on a stop request, and gives the sink its empty piece while
// the transfer waits (see BodySink).
int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  // The stop is checked first, so it wins over a sink that would continue.
  if (t->req->options->Stop.stop_requested()) {
    t->stopped = true;
    return 1;
  }
  if (!t->req->sink) return 0;
  bool more = false;
  try {
    // The empty piece lets the sink stop a transfer even while no data arrives.
    more = (*t->req->sink)("", 0);
  } catch (...) {
    more = false;
  }
  // A nonzero return aborts the transfer, and the flag tells Perform which error to give.
  if (more) return 0;
  t->aborted = true;
  return 1;
}

// Deleters for std::unique_ptr, so every early return in Perform and CheckUrl frees the libcurl
// objects.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Refuses what could not be a request of ours before anything is sent, and
// gives the address's scheme ("http" or "https").
Result<std::string> CheckUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return {{}, Error::New("parse " + Quote(url) + ": out of memory")};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return {{}, Error::New("parse " + Quote(url) + ": " + curl_url_strerror(rc))};
  char* scheme = nullptr;
  // libcurl allocates the scheme string, so it is freed right after being copied into s.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    return {{}, Error::New("parse " + Quote(url) + ": missing protocol scheme")};
  }
  std::string s(scheme);
  curl_free(scheme);
  // Only http and https pass, the same set Perform gives CURLOPT_PROTOCOLS_STR.
  if (s != "http" && s != "https") return {{}, Error::New("unsupported protocol scheme " + Quote(s))};
  return {std::move(s), {}};
}

const std::string& DefaultUserAgent() {
  // Built once from the running libcurl's version and set by Perform as the default agent. A
  // User-Agent in the header list overrides it.
  static const std::string ua = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return ua;
}

}  // namespace

// Checks that need no network come first (method, address, stop), so a refused request sends
// nothing. After that, one easy handle is configured, run to completion and freed. The Transfer
// and Response live in this frame for the callbacks to use.
Result<Response> Perform(const Request& req) {
  GlobalInit();
  // An empty method means GET.
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return {{}, Error::New("invalid method " + Quote(method))};
  auto [scheme, urlErr] = CheckUrl(req.url);
  if (urlErr) return {{}, urlErr};
  // A static default keeps the options pointer valid for the callbacks when the caller passed
  // none.
  static const TransportOptions kDefaults;
  const TransportOptions& opt = req.options ? *req.options : kDefaults;
  // The copy carries the resolved options, so the callbacks read them through effective without a
  // null check.
  Request effective = req;
  effective.options = &opt;
  // A stop that is already requested fails the call before any handle or connection exists.
  if (opt.Stop.stop_requested()) {
    return {{}, Error::Wrap(MethodTitle(method) + " " + Quote(req.url) + ": ", ErrStopped)};
  }

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return {{}, Error::New("unable to create an http client")};
  CURL* c = h.get();

  // The header names that the transport writes itself are not taken from
  // callers, as a request could otherwise announce a body it does not have.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  // curl_slist_append returns the list head, or null while leaving the old list intact. The head
  // is released before reset because reset with the same pointer would free the list still in use.
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    // Names are compared in canonical form, which BuildHeaders guarantees.
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer" || name == "Host") continue;
    // "Name;" is libcurl's form for sending a header with an empty value; "Name:" would remove the
    // header instead.
    ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before bodies.
  if (!req.headers.count("Expect")) ok = ok && add("Expect:");
  // Once ok is false, && skips every further append, so a single failed append fails the whole
  // call.
  if (!ok) return {{}, Error::New("unable to build the request headers")};

  // libcurl writes its detailed message here. If the buffer stays empty, only the code's generic
  // text is available.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response resp;
  Transfer t{&effective, &resp, false, false, false};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Time-outs must not use signals because calls run on many threads; GlobalInit deals with
  // SIGPIPE for the same reason.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // This limits the first request to http and https, not only the redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, DefaultUserAgent().c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are turned on only when something reads them: a sink or a stop token that can
  // fire.
  if (req.sink || opt.Stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  if (req.body) {
    // POSTFIELDS does not copy the data, and req.body stays alive until curl_easy_perform returns.
    // The explicit size sends binary bodies with zero bytes whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // Any other method with a body, such as PUT, keeps the POST body set-up but sends its own
    // verb.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // HEAD asks for the headers only, with no body.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // A POST without a payload sends an empty body with a zero length.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // TLS 1.2 or newer is required, and both the peer certificate and the host name are verified.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.CaFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, opt.CaFile.c_str());
    // Clearing CAPATH makes the given file the only trust source, so the system's certificate
    // directory is not consulted.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // With CURL_BLOB_COPY, libcurl copies the PEM data at setopt time.
  curl_blob cert{}, key{};
  if (!req.clientCertPem.empty()) {
    cert = {const_cast<char*>(req.clientCertPem.data()), req.clientCertPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!req.clientKeyPem.empty()) {
    key = {const_cast<char*>(req.clientKeyPem.data()), req.clientKeyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // An empty proxy string makes libcurl use no proxy at all, including one from the environment
  // variables.
  if (req.noProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (req.http11) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (req.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // An address given as https stays https: a redirect to plain http would
    // hand the transfer to anyone on the way.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  }
  // The share is used only when it was created; a client whose share failed still works without
  // one.
  if (req.share && req.share->get()) curl_easy_setopt(c, CURLOPT_SHARE, req.share->get());

  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.ConnectTimeout.count()));
  // A transfer ends when its rate stays below LowSpeedLimit bytes per second for LowSpeedTime.
  // With the defaults, that is under 1 byte/s for 60 s.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, opt.LowSpeedLimit);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.LowSpeedTime.count()));

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string prefix = MethodTitle(method) + " " + Quote(req.url) + ": ";
    // The flags are checked before libcurl's code, because a callback's stop shows up only as a
    // generic write or abort error.
    if (t.tooLarge) {
      return {{}, Error::WrapText(prefix + ErrBodyTooLarge.Text() + " (more than " +
                                      std::to_string(opt.MaxBodyBytes) + " bytes)",
                                  ErrBodyTooLarge)};
    }
    if (t.stopped) return {{}, Error::Wrap(prefix, ErrStopped)};
    if (t.aborted) return {{}, Error::Wrap(prefix, ErrAborted)};
    // The error buffer is preferred because it holds details that the generic code text lacks.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Only transport codes carry ErrTransport, which lets IsTransient tell outages from faults of
    // the request.
    if (IsTransportCode(rc)) return {{}, Error::WrapText(prefix + detail, ErrTransport)};
    return {{}, Error::New(prefix + detail)};
  }
  long code = 0;
  // Any HTTP status counts as success. libcurl's final code replaces the one parsed from the
  // headers when it is nonzero.
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) resp.StatusCode = code;
  return {std::move(resp), {}};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// QorClient

QorClient::QorClient(std::string baseUri, std::string bearer, std::string userAgent, TransportOptions options)
    : baseUri(std::move(baseUri)),
      bearer(std::move(bearer)),
      userAgent(std::move(userAgent)),
      options(std::move(options)),
      // Made here rather than at the first call, so that copies made before
      // any call and calls from several threads share one cache safely.
      client(std::make_shared<detail::Share>()) {}

// Encoding and header errors return before a request exists, so nothing is sent. The URL is
// baseUri plus path as given, so a base ending in "/" gives "//".
Result<Response> QorClient::call(std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::ordered_json>& payload,
                                 const std::optional<Headers>& headers, const BodySink* sink) {
  auto [body, err] = detail::EncodePayload(payload);
  if (err) return {{}, err};
  auto [hdrs, herr] = detail::BuildHeaders(headers, userAgent);
  if (herr) return {{}, herr};
  detail::Request req;
  req.method = std::string(method);
  req.url = baseUri + std::string(path);
  req.body = std::move(body);
  req.headers = std::move(hdrs);
  req.options = &options;
  // Every call of this client, and of its copies, uses the same share object.
  req.share = client.get();
  req.sink = sink;
  return detail::Perform(req);
}

Result<Response> QorClient::Call(std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::ordered_json>& payload,
                                 const std::optional<Headers>& headers) {
  return call(method, path, payload, headers, nullptr);
}

Result<Response> QorClient::CallBearer(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::ordered_json>& payload,
                                       const std::optional<Headers>& headers) {
  Headers h = headers ? *headers : Headers{};
  // Remove any spelling of the name first, so the bearer is the one value.
  for (auto it = h.begin(); it != h.end();) {
    // Comparing canonical forms catches every spelling: "AUTHORIZATION" becomes "Authorization"
    // and is erased.
    it = CanonicalHeaderKey(it->first) == "Authorization" ? h.erase(it) : std::next(it);
  }
  // The bearer is set after the sweep, so it is the only Authorization header.
  h["Authorization"] = "Bearer " + bearer;
  return call(method, path, payload, h, nullptr);
}

Result<Response> QorClient::CallStream(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::ordered_json>& payload,
                                       const std::optional<Headers>& headers, const BodySink& sink) {
  return call(method, path, payload, headers, &sink);
}

Result<Response> CallPublicCsrDeviceSign(QorClient& client, const PublicCsrDeviceSign& body) {
  return client.Call("POST", "/public/csr/device/sign", ToJson(body));
}

Result<Response> CallPublicCsrDeviceRenew(QorClient& client, const PublicCsrDeviceRenew& body) {
  return client.Call("POST", "/public/csr/device/renew", ToJson(body));
}

Result<Response> GetStream(const std::string& url, const BodySink& sink, const TransportOptions& options,
                           const std::string& userAgent) {
  detail::Request req;
  req.method = "GET";
  req.url = url;
  // Without an agent, no header list is built and libcurl's default agent is sent.
  if (!userAgent.empty()) {
    auto [hdrs, err] = detail::BuildHeaders(std::nullopt, userAgent);
    if (err) return {{}, err};
    // A GET has no body, so the JSON Content-Type that BuildHeaders always adds is dropped.
    hdrs.erase("Content-Type");
    req.headers = std::move(hdrs);
  }
  req.options = &options;
  // This download uses no share, no client certificate and the environment's proxy. Redirects are
  // allowed, but only to https when the start is https.
  req.followRedirects = true;
  req.sink = &sink;
  return detail::Perform(req);
}

}  // namespace qor::qor_client
