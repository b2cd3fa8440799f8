#include "tools/test-support/https_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

#include "libs/base/test_support.h"

namespace qor::testing {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Every certificate of a PEM text, in order.
std::vector<std::shared_ptr<X509>> ReadCerts(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> out;
  BioPtr b = MemBio(pem);
  if (!b) return out;
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(x, X509_free);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

bool SetUp(SSL_CTX& ctx, const HttpsServerOptions& o) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  // Resumed sessions of clients that present certificates need a context
  // id; without one OpenSSL ends the handshake with an internal error.
  static const unsigned char kSessionContext[] = "qor-test";
  SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
  auto chain = ReadCerts(o.Identity.CertPem);
  if (chain.empty()) return false;
  if (SSL_CTX_use_certificate(&ctx, chain[0].get()) != 1) return false;
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(&ctx, chain[i].get()) != 1) return false;
  }
  BioPtr kb = MemBio(o.Identity.KeyPem);
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return false;
  int ok = SSL_CTX_use_PrivateKey(&ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(&ctx) != 1) return false;
  if (!o.ClientCaPem.empty()) {
    auto cas = ReadCerts(o.ClientCaPem);
    if (cas.empty()) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
    for (const auto& ca : cas) {
      if (X509_STORE_add_cert(store, ca.get()) != 1) return false;
      if (SSL_CTX_add_client_CA(&ctx, ca.get()) != 1) return false;
    }
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | (o.RequireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<httplib::SSLServer>> NewSslServer(const HttpsServerOptions& options) {
  auto server = std::make_unique<httplib::SSLServer>([options](SSL_CTX& ctx) { return SetUp(ctx, options); });
  if (!server->is_valid()) {
    ERR_clear_error();
    return {nullptr, Error::New("unable to set up the TLS server (certificate, key or client authorities)")};
  }
  server->set_payload_max_length(options.PayloadMaxLength);
  // Headers and body go out in two writes; without this the body waits for
  // the client's delayed acknowledgement (40 ms per answer).
  server->set_tcp_nodelay(true);
  return {std::move(server), {}};
}

std::shared_ptr<X509> VerifiedPeerCertificate(const httplib::Request& req) {
  if (!req.ssl) return nullptr;
  if (SSL_get_verify_result(req.ssl) != X509_V_OK) return nullptr;
  X509* peer = SSL_get0_peer_certificate(req.ssl);
  if (!peer) return nullptr;
  X509_up_ref(peer);
  return std::shared_ptr<X509>(peer, X509_free);
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const HttpsServerOptions& options,
                                                        const std::function<void(httplib::Server&)>& routes) {
  auto [server, err] = NewSslServer(options);
  if (err) return {nullptr, err};
  if (routes) routes(*server);
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->host_ = options.Host;
  if (options.Port == 0) {
    s->port_ = server->bind_to_any_port(options.Host);
    if (s->port_ <= 0) return {nullptr, Error::New("unable to listen on " + options.Host)};
  } else {
    if (!server->bind_to_port(options.Host, options.Port)) {
      return {nullptr, Error::New("unable to listen on " + options.Host + ":" + std::to_string(options.Port))};
    }
    s->port_ = options.Port;
  }
  s->server_ = std::move(server);
  httplib::SSLServer* raw = s->server_.get();
  s->thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only acts on a running server: wait (bounded) until it runs. The
  // library tells no one when its accept loop starts, so this looks.
  if (!PollUntil([raw] { return raw->is_running(); }, std::chrono::seconds(10))) {
    s->Stop();
    return {nullptr, Error::New("the server did not start")};
  }
  return {std::move(s), {}};
}

std::string HttpsServer::Url() const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "https://" + host + ":" + std::to_string(port_);
}

void HttpsServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

HttpsServer::~HttpsServer() { Stop(); }

}  // namespace qor::testing
