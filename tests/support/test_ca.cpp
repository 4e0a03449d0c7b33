/*
 * Makes throwaway certificate authorities and server certificates with OpenSSL and writes them as
 * PEM files. create and issue follow the same path: generate a key, fill in a certificate, add the
 * extensions, sign, convert to PEM. The signature covers everything set before it, so signing has
 * to come after the last change. The CA's key and certificate stay in State for later issue calls,
 * while a server key leaves as PEM text. OpenSSL objects are held by owning pointers, and failures
 * come back as errors carrying OpenSSL's own messages.
 */
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace testsupport {
namespace {

// These deleters let unique_ptr call the matching OpenSSL free function, so the early error
// returns below leak nothing.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;

// The OpenSSL error queue as one error (and the queue emptied).
base::Error opensslError(const std::string& what) {
  std::string text = what;
  // Appends up to 16 queued messages, the first after a colon and the rest after semicolons, as in
  // "making a serial: first; second". What remains is then dropped, so it cannot show up in the
  // report of a later failure.
  for (int i = 0; i < 16; ++i) {
    unsigned long code = ERR_get_error();
    if (code == 0) break;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += i == 0 ? ": " : "; ";
    text += buf;
  }
  ERR_clear_error();
  return base::wrapError(text, errors::openssl);
}

base::Result<KeyPtr> generateKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) return base::fail(opensslError("generating a key"));
  return KeyPtr(key);
}

bool isIpAddress(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results; only the verdict is used,
  // not the bytes.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

base::Error checkDnsNames(const std::vector<std::string>& names) {
  if (names.empty()) return base::wrapError("no names", errors::badDnsName);
  for (const std::string& name : names) {
    bool charsOk = !name.empty() && name.size() <= 253;
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '*';
      charsOk = charsOk && ok;
    }
    if (!charsOk || isIpAddress(name)) {
      return base::wrapError("\"" + name + "\"", errors::badDnsName);
    }
  }
  return {};
}

// Builds an extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. Values that depend on a certificate, such as "hash" and "keyid:always", are
// worked out from the issuer and subject in ctx.
base::Error addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return opensslError(std::string("making extension ") + OBJ_nid2sn(nid));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) return opensslError("adding an extension");
  return {};
}

// Builds the list from objects instead of a configuration string, so names are taken as plain
// bytes and never parsed. Ownership moves inward step by step: text to entry, entry to list, and
// each error path frees just what has not been handed on yet.
base::Error addDnsNames(X509* cert, const std::vector<std::string>& names) {
  NamesPtr list(GENERAL_NAMES_new());
  if (!list) return opensslError("allocating names");
  for (const std::string& name : names) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      // Freeing null does nothing, so this covers a failed allocation as well as a failed copy.
      ASN1_IA5STRING_free(text);
      return opensslError("encoding a name");
    }
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) {
      ASN1_IA5STRING_free(text);
      return opensslError("allocating a name");
    }
    // The entry owns the text from here on; freeing both after a failed push would free the text
    // twice.
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(list.get(), entry) == 0) {
      GENERAL_NAME_free(entry);
      return opensslError("listing a name");
    }
  }
  // Encodes the list into the certificate, and the list itself is still freed by its owner. The 0
  // marks the extension as not critical, and X509V3_ADD_DEFAULT fails if the certificate already
  // has one of this kind.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return opensslError("adding subjectAltName");
  }
  return {};
}

// A certificate for `key` with the common fields set; the issuer is `issuer` or, when null,
// the certificate itself.
base::Result<CertPtr> newCertificate(EVP_PKEY* key, const std::string& commonName,
                                     const CertificateOptions& options, X509* issuer) {
  // The result has no extensions and no signature yet; the caller adds both, in that order.
  CertPtr cert(X509_new());
  if (!cert) return base::fail(opensslError("allocating a certificate"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return base::fail(opensslError("setting the version"));
  }

  // A random positive 64-bit serial, so certificates from different runs never collide.
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::fail(opensslError("making a serial"));
  }

  // Both limits are offsets in seconds from now, and negative ones lie in the past: a notAfter of
  // -3600 makes a certificate that expired an hour ago.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.notBefore.count()) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.notAfter.count()) == nullptr) {
    return base::fail(opensslError("setting the validity"));
  }

  // This points into the certificate, so the entries added below change it directly and the
  // pointer must not be freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
  // The first -1 has OpenSSL measure the string, the second appends the entry. OpenSSL limits a
  // common name to 64 characters, so issuing fails here when the first DNS name is longer,
  // although checkDnsNames admits 253.
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("FerroWind Tests"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1) {
    return base::fail(opensslError("setting the subject"));
  }
  // A self-signed certificate copies its own subject as issuer, so the subject must be complete by
  // now.
  X509_NAME* issuerName = issuer != nullptr ? X509_get_subject_name(issuer) : subject;
  if (X509_set_issuer_name(cert.get(), issuerName) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return base::fail(opensslError("setting issuer and key"));
  }
  return cert;
}

base::Result<std::string> certToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return base::fail(opensslError("writing a certificate"));
  }
  char* data = nullptr;
  // data points into the memory BIO, which is freed on return, so the bytes are copied into the
  // string by length.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

base::Result<std::string> keyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase given, the key is written unencrypted, and a server can load
  // it without a prompt.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail(opensslError("writing a key"));
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Defined only here, which is why the constructor, the moves and the destructor are also defined
// in this file: unique_ptr needs the complete type to delete it.
struct TestCa::State {
  KeyPtr key;
  CertPtr cert;
  std::string certPem;
};

TestCa::TestCa(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from TestCa has a null state_, so it may only be destroyed or assigned to.
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

const std::string& TestCa::certPem() const {
  return state_->certPem;
}

// The null issuer makes newCertificate name the certificate as its own issuer, and it is then
// signed with its own key.
base::Result<TestCa> TestCa::create(const CertificateOptions& options,
                                    const std::string& commonName) {
  auto key = generateKey(options.keyType);
  if (!key) return base::fail(key.error());
  auto cert = newCertificate(key->get(), commonName, options, nullptr);
  if (!cert) return base::fail(cert.error());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate here, so both key identifiers describe the one
  // key.
  X509V3_set_ctx(&ctx, cert->get(), cert->get(), nullptr, nullptr, 0);
  // The order matters: the authority identifier is taken from the issuer's subject identifier, and
  // as the issuer is this same certificate, that one has to be added first.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (base::Error err = addExtension(cert->get(), &ctx, nid, value)) return base::fail(err);
  }
  // X509_sign returns the signature's size, not 1, so only 0 means failure.
  if (X509_sign(cert->get(), key->get(), EVP_sha256()) == 0) {
    return base::fail(opensslError("signing the CA certificate"));
  }
  auto pem = certToPem(cert->get());
  if (!pem) return base::fail(pem.error());

  auto state = std::make_unique<State>();
  state->key = std::move(*key);
  state->cert = std::move(*cert);
  state->certPem = std::move(*pem);
  return TestCa(std::move(state));
}

base::Result<IssuedCertificate> TestCa::issue(const std::vector<std::string>& dnsNames,
                                              const CertificateOptions& options) const {
  // Has to come first: it guarantees that the list has a front() to use as the common name.
  if (base::Error err = checkDnsNames(dnsNames)) return base::fail(err);
  auto key = generateKey(options.keyType);
  if (!key) return base::fail(key.error());
  auto cert = newCertificate(key->get(), dnsNames.front(), options, state_->cert.get());
  if (!cert) return base::fail(cert.error());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Now the CA is the issuer and the new certificate the subject, so "keyid:always" copies the
  // CA's identifier and "hash" is computed from the new key.
  X509V3_set_ctx(&ctx, state_->cert.get(), cert->get(), nullptr, nullptr, 0);
  // An RSA key can also encrypt a session key in the older TLS key exchange, which keyEncipherment
  // permits; a P-256 key only signs.
  const char* usage = options.keyType == KeyType::rsa2048
                          ? "critical,digitalSignature,keyEncipherment"
                          : "critical,digitalSignature";
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"}, std::pair{NID_key_usage, usage},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (base::Error err = addExtension(cert->get(), &ctx, nid, value)) return base::fail(err);
  }
  // Every name goes in, the first included, because clients match the host against subjectAltName
  // and not against the common name.
  if (base::Error err = addDnsNames(cert->get(), dnsNames)) return base::fail(err);
  // Signed with the CA's key; the new key is only certified by it.
  if (X509_sign(cert->get(), state_->key.get(), EVP_sha256()) == 0) {
    return base::fail(opensslError("signing the server certificate"));
  }

  auto certPem = certToPem(cert->get());
  if (!certPem) return base::fail(certPem.error());
  auto keyPem = keyToPem(key->get());
  if (!keyPem) return base::fail(keyPem.error());
  // The key object is freed on return, so this PEM text is the only copy of the private key.
  return IssuedCertificate{std::move(*certPem), std::move(*keyPem)};
}

base::Result<TestCertificateFiles> TestCa::writeFiles(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& dnsNames,
                                                      const CertificateOptions& options) const {
  // Issued before the directory is touched, so refused names leave nothing on disk.
  auto issued = issue(dnsNames, options);
  if (!issued) return base::fail(issued.error());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::wrapError(dir.string() + ": " + ec.message(), errors::fileWrite));

  TestCertificateFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // All three writes are attempted even if one fails, and the failures are reported together. An
  // error can therefore leave some of the files in place.
  base::Error err = base::joinErrors({writeFileAtomically(files.caFile, state_->certPem),
                                      writeFileAtomically(files.certFile, issued->certPem),
                                      writeFileAtomically(files.keyFile, issued->keyPem)});
  if (err) return base::fail(err);
  return files;
}

base::Result<TestCertificateFiles> makeTestCertificates(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& dnsNames,
                                                        const CertificateOptions& options) {
  // The copy keeps the leaf's key type and start time. The end is counted from now at the
  // earliest: a leaf with notAfter -3600 gets a CA valid for another 86400 seconds, one with 3600
  // a CA valid for 90000.
  CertificateOptions caOptions = options;
  // The CA outlives its leaf by a day, so an expired-leaf test fails on the leaf only.
  caOptions.notAfter = std::max(options.notAfter, std::chrono::seconds(0)) + std::chrono::hours(24);
  auto ca = TestCa::create(caOptions);
  if (!ca) return base::fail(ca.error());
  return ca->writeFiles(dir, dnsNames, options);
}

base::Result<std::filesystem::path> makeUntrustedCa(const std::filesystem::path& dir,
                                                    const std::string& fileName) {
  // Nothing is issued from this CA and its key is dropped on return, so its file serves as a trust
  // root that vouches for no server certificate.
  auto ca = TestCa::create({}, "FerroWind Untrusted Test CA");
  if (!ca) return base::fail(ca.error());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::wrapError(dir.string() + ": " + ec.message(), errors::fileWrite));
  std::filesystem::path path = dir / fileName;
  if (base::Error err = writeFileAtomically(path, ca->certPem())) return base::fail(err);
  return path;
}

// Writes ca.pem as ca.pem.tmp and then renames it, so a reader sees the old file or the whole new
// one. The temporary file sits in the same directory because a rename cannot cross file systems.
base::Error writeFileAtomically(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes may reach the disk only now; without the flush a full disk would show up
    // after the check. The inner scope then closes the file before the rename.
    out.flush();
    if (!out) return base::wrapError(temp.string(), errors::fileWrite);
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return base::wrapError(path.string() + ": " + ec.message(), errors::fileWrite);
  return {};
}

}  // namespace testsupport
