/*
 * Checks generated test certificates first by inspection and then in use. Certificates written to
 * disk are read back and parsed with OpenSSL, so the checks see what a client or server would
 * load. A second test feeds TestCa names it must refuse. The last one starts a real HTTPS server
 * per case and lets a client with one trusted CA file decide, which covers the chain, the host
 * name and the validity period together.
 */
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "support/https_test_server.h"
#include "support_tests/support_test_util.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lets unique_ptr release the certificate through OpenSSL, which allocated it, instead of with
// delete.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
std::unique_ptr<X509, X509Free> parseCert(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem must outlive the BIO. The parsed
  // certificate holds its own data and may outlive both. Text that does not parse gives an empty
  // pointer.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(cert);
}

// DNS names in certificate order, and just a count of the IP entries, as the tests only need to
// know that there are none.
struct Names {
  std::vector<std::string> dns;
  int ipCount = 0;
};
Names subjectAltNames(X509* cert) {
  Names out;
  // OpenSSL returns null when the extension is absent; the loop then does not run and the result
  // is empty. Otherwise the list belongs to the caller, hence the free below.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* text = name->d.dNSName;
      // ASN.1 strings carry their own length, so it is passed along instead of relying on a
      // terminating NUL.
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<std::size_t>(ASN1_STRING_length(text)));
    } else if (name->type == GEN_IPADD) {
      ++out.ipCount;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(TestCa, FilesHoldAServerCertificateForTheNamesOnly) {
  TempDir dir;
  // Both rounds write to the same directory, so the second must replace the first round's files;
  // the key type check below would notice a leftover.
  for (KeyType keyType : {KeyType::ecP256, KeyType::rsa2048}) {
    SCOPED_TRACE(keyType == KeyType::ecP256 ? "EC P-256" : "RSA 2048");
    auto files = makeTestCertificates(dir.path(), {"a.test", "b.test"}, {.keyType = keyType});
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(files->caFile, std::filesystem::path(dir.path()) / "ca.pem");
    EXPECT_EQ(files->certFile, std::filesystem::path(dir.path()) / "server.pem");
    EXPECT_EQ(files->keyFile, std::filesystem::path(dir.path()) / "server.key");

    auto ca = parseCert(readFile(files->caFile));
    auto leaf = parseCert(readFile(files->certFile));
    ASSERT_TRUE(ca && leaf);
    // Exactly 1 means a CA by its basic constraints. OpenSSL has other nonzero results for weaker
    // hints, so a plain truth test would accept too much.
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);
    // The issuer comes first. This compares names and key identifiers but does not verify the
    // signature; the handshake test does that.
    EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);

    Names names = subjectAltNames(leaf.get());
    EXPECT_EQ(names.dns, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(names.ipCount, 0);
    EXPECT_EQ(X509_check_host(leaf.get(), "b.test", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);

    // Valid since yesterday and for days to come, so skewed clocks do not matter.
    std::time_t halfDayAgo = std::time(nullptr) - 12 * 3600;
    std::time_t dayAhead = std::time(nullptr) + 24 * 3600;
    // X509_cmp_time returns 0 on error, so strict comparisons on both sides also catch a time that
    // cannot be read.
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(leaf.get()), &halfDayAgo), 0);
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(leaf.get()), &dayAhead), 0);

    // Borrowed from leaf and not to be freed, unlike priv below, which this test owns.
    EVP_PKEY* key = X509_get0_pubkey(leaf.get());
    EXPECT_EQ(EVP_PKEY_get_base_id(key), keyType == KeyType::ecP256 ? EVP_PKEY_EC : EVP_PKEY_RSA);
    std::string keyPem = readFile(files->keyFile);
    BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* priv = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(priv, nullptr);
    // An EXPECT and not an ASSERT, so that a mismatch still reaches the free.
    EXPECT_EQ(X509_check_private_key(leaf.get(), priv), 1);
    EVP_PKEY_free(priv);
  }
}

TEST(TestCa, RefusesWhatIsNotADnsName) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error().text();
  // One bad name spoils the whole list, as "::1" after a valid name shows. In the comma entry,
  // "DNS:" is OpenSSL's text syntax for a further name; it must be refused, not split in two.
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"127.0.0.1"}, {"a.test", "::1"}, {"a test"}, {"a.test,DNS:b.test"},
  };
  for (const auto& names : cases) {
    auto issued = ca->issue(names);
    // back() on an empty vector is undefined, hence the special text for the first case.
    ASSERT_FALSE(issued) << (names.empty() ? "(none)" : names.back());
    EXPECT_TRUE(is(issued.error(), errors::badDnsName)) << issued.error().text();
  }
  EXPECT_TRUE(ca->issue({"*.wild.test"}));
}

// A real handshake decides: the client trusts one CA file and asks for one name.
TEST(TestCa, ClientsAcceptOnlyTheRightCaNameAndTime) {
  TempDir dir;
  auto untrusted = makeUntrustedCa(dir.path());
  ASSERT_TRUE(untrusted) << untrusted.error().text();
  EXPECT_EQ(*untrusted, std::filesystem::path(dir.path()) / "untrusted-ca.pem");

  struct Case {
    const char* what;
    KeyType keyType;
    std::chrono::seconds notAfter;
    std::string host;
    bool trustUntrusted;
    bool accepted;
  };
  using Secs = std::chrono::seconds;
  const Case cases[] = {
      {"first name, EC", KeyType::ecP256, Secs(72h), "a.test", false, true},
      {"second name, RSA", KeyType::rsa2048, Secs(72h), "b.test", false, true},
      {"name not in the certificate", KeyType::ecP256, Secs(72h), "c.test", false, false},
      {"other CA trusted", KeyType::ecP256, Secs(72h), "a.test", true, false},
      {"expired", KeyType::ecP256, -Secs(1h), "a.test", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir certDir;
    // The start lies 48 hours back so that the expired case, which ended an hour ago, still has a
    // proper period of 47 hours.
    CertificateOptions options{
        .keyType = c.keyType, .notBefore = -Secs(48h), .notAfter = c.notAfter};
    auto files = makeTestCertificates(certDir.path(), {"a.test", "b.test"}, options);
    ASSERT_TRUE(files) << files.error().text();
    auto server = HttpsTestServer::start({.certFile = files->certFile, .keyFile = files->keyFile});
    ASSERT_TRUE(server) << server.error().text();
    (*server)->setRoutes({{.path = "/"}});

    auto client =
        tlsClient(c.host, (*server)->port(), c.trustUntrusted ? *untrusted : files->caFile);
    auto res = client->Get("/");
    if (c.accepted) {
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      // The route sets only a path, so 200 is the default status.
      EXPECT_EQ(res->status, 200);
    } else {
      ASSERT_FALSE(res);
      // The exact error matters: a refused connection or a timeout would also give no response,
      // but would prove nothing about the certificate.
      EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
    }
  }
}

}  // namespace
}  // namespace testsupport
