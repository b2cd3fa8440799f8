#pragma once

// A real HTTPS server (cpp-httplib) for tests and simulators, on a loopback
// address and a port of its choice, served from a task of its own.

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "libs/base/error.h"
#include "tools/test-support/test_ca.h"

namespace qor::testing {

struct HttpsServerOptions {
  PemPair Identity;          // server certificate (chain) and key
  std::string ClientCaPem;   // authorities of client certificates; empty: none asked
  bool RequireClientCert = false;  // refuse the handshake without one
  std::string Host = "127.0.0.1";
  int Port = 0;                    // 0: a free port
  size_t PayloadMaxLength = 1 << 20;
};

// An SSLServer configured with the options' identity and client authorities
// (TLS 1.2 at least). Not started.
Result<std::unique_ptr<httplib::SSLServer>> NewSslServer(const HttpsServerOptions& options);

// The client certificate that the peer of `req` presented and that passed
// verification; null when there is none.
std::shared_ptr<X509> VerifiedPeerCertificate(const httplib::Request& req);

class HttpsServer {
 public:
  // Builds the server, lets `routes` register its handlers, binds and starts
  // serving on a task of its own.
  static Result<std::unique_ptr<HttpsServer>> Start(const HttpsServerOptions& options,
                                                    const std::function<void(httplib::Server&)>& routes);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // "https://127.0.0.1:PORT" (IPv6 hosts in brackets).
  std::string Url() const;
  httplib::Server& Server() { return *server_; }
  // Stops serving and waits for the serving task; idempotent.
  void Stop();

 private:
  HttpsServer() = default;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
};

}  // namespace qor::testing
