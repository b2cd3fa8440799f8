// The public certificate API: "/v0/public/csr/device/sign" and
// "/v0/public/csr/device/renew", the checks of what a device sends, and the
// certificates the service issues.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "tools/remote-sim/proofs.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/remote-sim/remote_sim_internal.h"

namespace qor::remote_sim {

namespace {

constexpr std::string_view kDeviceDnsSuffix = ".device.qor";

bool IsDecimal(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "/public/csr/device/sign" and "/public/csr/device/renew" bodies.
struct CsrBody {
  std::string deviceType;  // sign only
  std::string certificate;
  int64_t timestamp = 0;
  std::string salt;
  std::string signature;
  std::string prevSerial;     // renew only
  std::string prevSignature;  // renew only
};

Error ReadCsrBody(const json& o, bool renewal, CsrBody& b) {
  Error err;
  if (!renewal && !err) err = ReadText(o, "device_type", b.deviceType);
  if (!err) err = ReadText(o, "certificate", b.certificate);
  if (!err) err = ReadInt(o, "timestamp", b.timestamp);
  if (!err) err = ReadText(o, "salt", b.salt);
  if (!err) err = ReadText(o, "signature", b.signature);
  if (renewal && !err) err = ReadText(o, "prev_cert_sn", b.prevSerial);
  if (renewal && !err) err = ReadText(o, "prev_cert_signature", b.prevSignature);
  return err;
}

}  // namespace

bool RemoteSim::checkAndRememberSignature(const std::string& signature, int64_t timestamp) {
  std::lock_guard lock(mu_);
  int64_t now = NowSeconds();
  int64_t skew = options_.MaxClockSkew.count();
  for (auto it = seenSignatures_.begin(); it != seenSignatures_.end();) {
    it = it->second < now - 2 * skew ? seenSignatures_.erase(it) : std::next(it);
  }
  return seenSignatures_.emplace(Lower(signature), timestamp).second;
}

Result<RemoteSim::Issue> RemoteSim::issueFor(EVP_PKEY* key,
                                             const std::vector<std::pair<std::string, std::string>>& subject,
                                             const std::string& commonName, std::vector<std::string> dnsNames,
                                             std::vector<std::string> ipAddresses, std::chrono::seconds validity) {
  testing::CertOptions o;
  o.CommonName = commonName;
  o.Subject = subject;
  if (dnsNames.empty()) dnsNames.push_back(commonName + std::string(kDeviceDnsSuffix));
  o.DnsNames = std::move(dnsNames);
  o.IpAddresses = std::move(ipAddresses);
  o.ClientAuth = true;
  auto now = std::chrono::system_clock::now();
  o.NotBefore = now - std::chrono::minutes(5);
  o.NotAfter = now + validity;
  o.SerialDecimal = testing::RandomSerialDecimal();
  auto [pem, err] = ca_.IssueForKey(key, o);
  if (err) return {{}, err};
  if (Error e = fs::WriteFileAtomic(fs::Join({options_.StateDir, "issued", o.SerialDecimal + ".pem"}), pem, 0644)) {
    return {{}, e};
  }
  QLOG("[RemoteSim] Issued certificate", o.SerialDecimal, "for device", commonName, "valid for",
       std::to_string(validity.count()) + "s");
  return {Issue{pem, o.SerialDecimal}, {}};
}

Result<testing::PemPair> RemoteSim::IssueDeviceCertificate(const std::string& deviceId,
                                                           std::chrono::seconds validity) {
  auto [keyPem, kerr] = testing::GenerateKeyPem(testing::KeyKind::kRsa2048);
  if (kerr) return {{}, kerr};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                 BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return {{}, Error::New("generated key does not read back")};
  std::vector<std::pair<std::string, std::string>> subject = {
      {"C", "FR"}, {"ST", "Val-Serein"}, {"L", "Mont-Ardel"}, {"O", "Tarvel"}, {"OU", "Nimbra"}, {"CN", deviceId}};
  auto [issued, err] = issueFor(key.get(), subject, deviceId, {}, {"127.0.0.1", "::1"}, validity);
  if (err) return {{}, err};
  return {testing::PemPair{issued.certPem + ca_.CertPem(), keyPem}, {}};
}

bool Handlers::checkTime(int64_t timestamp, httplib::Response& res) {
  int64_t skew = sim.options_.MaxClockSkew.count();
  int64_t now = NowSeconds();
  if (timestamp < now - skew || timestamp > now + skew) {
    Text(res, 400, "timestamp outside the accepted window");
    return false;
  }
  return true;
}

std::optional<CertificateRequest> Handlers::csr(const std::string& pem, httplib::Response& res) {
  auto [parsed, err] = ReadCertificateRequest(pem);
  if (err) {
    Text(res, 400, "invalid certificate request: " + err.Text());
    return std::nullopt;
  }
  if (parsed.CommonName.empty()) {
    Text(res, 400, "certificate request without common name");
    return std::nullopt;
  }
  if (EVP_PKEY_get_base_id(parsed.Key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(parsed.Key.get()) < 2048) {
    Text(res, 400, "certificate request key must be RSA of 2048 bits or more");
    return std::nullopt;
  }
  return parsed;
}

bool Handlers::checkRequestSignature(const std::string& deviceId, const std::string& salt, int64_t timestamp,
                                     const std::string& signature, httplib::Response& res) {
  if (salt.size() != kSaltLength || salt.find_first_not_of(kSaltAlphabet) != std::string::npos) {
    Text(res, 400, "invalid salt");
    return false;
  }
  if (!RequestSignatureMatches(deviceId, salt, timestamp, signature)) {
    Text(res, 403, "request signature does not match");
    return false;
  }
  if (!sim.checkAndRememberSignature(signature, timestamp)) {
    Text(res, 403, "request signature already used");
    return false;
  }
  return true;
}

void Handlers::issueAnswer(const CertificateRequest& req, httplib::Response& res) {
  std::vector<std::pair<std::string, std::string>> subject;
  for (const auto& a : req.Subject) subject.emplace_back(a.Type, a.Value);
  auto [issued, err] = sim.issueFor(req.Key.get(), subject, req.CommonName, req.DNSNames, req.IPAddresses,
                                    sim.options_.CertValidity);
  if (err) {
    Text(res, 500, "unable to issue the certificate: " + err.Text());
    return;
  }
  res.status = 200;
  res.set_content(issued.certPem + sim.ca_.CertPem(), "application/x-pem-file");
}

void Handlers::sign(const httplib::Request& req, httplib::Response& res) {
  auto b = body<CsrBody>(req, res, [](const json& j, CsrBody& out) { return ReadCsrBody(j, false, out); });
  if (!b) return;
  if (b->deviceType.empty()) return Text(res, 400, "device type is required");
  if (!checkTime(b->timestamp, res)) return;
  auto parsed = csr(b->certificate, res);
  if (!parsed) return;
  if (!checkRequestSignature(parsed->CommonName, b->salt, b->timestamp, b->signature, res)) return;
  issueAnswer(*parsed, res);
}

void Handlers::renew(const httplib::Request& req, httplib::Response& res) {
  auto b = body<CsrBody>(req, res, [](const json& j, CsrBody& out) { return ReadCsrBody(j, true, out); });
  if (!b) return;
  if (!checkTime(b->timestamp, res)) return;
  // The serial number names a file: only digits reach the file system.
  if (!IsDecimal(b->prevSerial)) return Text(res, 400, "invalid previous certificate serial number");
  auto [prevPem, rerr] = fs::ReadFile(fs::Join({sim.options_.StateDir, "issued", b->prevSerial + ".pem"}));
  if (rerr) return Text(res, 403, "unknown previous certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(prevPem.data(), static_cast<int>(prevPem.size())),
                                                 BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> prev(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                                                   X509_free);
  if (!prev) return Text(res, 500, "stored certificate does not read");
  auto parsed = csr(b->certificate, res);
  if (!parsed) return;
  if (parsed->CommonName != CommonNameOf(prev.get())) {
    return Text(res, 403, "certificate request does not name the device of the previous certificate");
  }
  if (Error e = VerifyPreviousKeySignature(b->signature, b->prevSignature, X509_get0_pubkey(prev.get()))) {
    return Text(res, 403, e.Text());
  }
  if (!checkRequestSignature(parsed->CommonName, b->salt, b->timestamp, b->signature, res)) return;
  issueAnswer(*parsed, res);
}

}  // namespace qor::remote_sim
