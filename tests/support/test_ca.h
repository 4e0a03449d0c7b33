// A certificate authority made at test time, and server certificates signed by it.
//
// Certificates name hosts by DNS name only, never by IP address: Wine's Schannel matches a
// certificate by DNS name and ignores IP address SANs, so clients reach a test server by a
// name (e.g. "svc.test") that they resolve to 127.0.0.1 themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

enum class KeyType { ecP256, rsa2048 };

// Key and validity of a certificate. The validity is relative to now; the default window
// starts yesterday (clock skew between test processes does not matter) and lasts a few days.
// A window that ended before now gives an expired certificate.
struct CertificateOptions {
  KeyType keyType = KeyType::ecP256;
  std::chrono::seconds notBefore = -std::chrono::hours(24);
  std::chrono::seconds notAfter = std::chrono::hours(72);
};

// A certificate and its private key, both PEM.
struct IssuedCertificate {
  std::string certPem;
  std::string keyPem;
};

// The files a TLS test server and its clients use.
struct TestCertificateFiles {
  std::filesystem::path caFile;    // ca.pem: the CA certificate clients trust
  std::filesystem::path certFile;  // server.pem: the server certificate
  std::filesystem::path keyFile;   // server.key: its private key
};

namespace errors {
inline const base::Error badDnsName = base::Error::make("not a DNS name for a test certificate");
inline const base::Error openssl = base::Error::make("openssl failed");
inline const base::Error fileWrite = base::Error::make("could not write certificate file");
}  // namespace errors

class TestCa {
 public:
  // A fresh self-signed CA with its own key.
  static base::Result<TestCa> create(const CertificateOptions& options = {},
                                     const std::string& commonName = "FerroWind Test CA");

  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  const std::string& certPem() const;

  // A server certificate for the DNS names (the first one is also the subject CN), signed by
  // this CA. Fails with errors::badDnsName for an empty list, an empty name or an IP address.
  base::Result<IssuedCertificate> issue(const std::vector<std::string>& dnsNames,
                                        const CertificateOptions& options = {}) const;

  // Writes ca.pem, server.pem and server.key (a new certificate for dnsNames) into dir, which
  // is created when missing.
  base::Result<TestCertificateFiles> writeFiles(const std::filesystem::path& dir,
                                                const std::vector<std::string>& dnsNames,
                                                const CertificateOptions& options = {}) const;

 private:
  struct State;
  explicit TestCa(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A fresh CA and a server certificate for dnsNames, written into dir (see TestCa::writeFiles).
base::Result<TestCertificateFiles> makeTestCertificates(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& dnsNames,
                                                        const CertificateOptions& options = {});

// Another fresh CA, unrelated to every other, written as dir/fileName: a client that trusts only
// this one must reject the test servers' certificates.
base::Result<std::filesystem::path> makeUntrustedCa(
    const std::filesystem::path& dir, const std::string& fileName = "untrusted-ca.pem");

// Writes text to path, replacing it (temporary file in the same folder, then rename).
base::Error writeFileAtomically(const std::filesystem::path& path, const std::string& text);

}  // namespace testsupport
