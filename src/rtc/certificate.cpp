/*
 * Builds the DTLS identity. Generate makes a P-256 key and then a version-3 certificate with a
 * random serial, back-dated validity, and a subject and issuer that are both CN=tarnix; it signs
 * the certificate with that same key using SHA-256. GeneratedCertificate then owns the key and the
 * certificate and works out the fingerprint once, at construction. The OpenSSL objects sit in
 * unique_ptrs with custom deleters, so every early return frees whatever was built so far.
 * OpenSslError turns the first queued OpenSSL error into message text.
 */
#include "rtc/certificate.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace tarnix::rtc {

namespace {

// The peer checks our fingerprint, not a chain, so the validity only has to
// cover the session; a day of back-dating tolerates skewed clocks.
constexpr long kValidSeconds = 30L * 24 * 3600;
// 30 days is 2,592,000 seconds after now, and notBefore is 86,400 seconds before now.
constexpr long kBackdateSeconds = 24L * 3600;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

Error OpenSslError(std::string_view what) {
  // The oldest queued error is named and the rest are cleared, so later failures don't report
  // stale entries. With an empty queue the message is just `what`.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("{}", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

class GeneratedCertificate final : public Certificate {
 public:
  GeneratedCertificate(PkeyPtr key, X509Ptr x509)
      : key_(std::move(key)),
        x509_(std::move(x509)),
        fingerprint_(CertificateFingerprint(x509_.get())) {}

  EVP_PKEY* key() const override { return key_.get(); }
  X509* x509() const override { return x509_.get(); }
  std::string Fingerprint() const override { return fingerprint_; }

 private:
  PkeyPtr key_;
  X509Ptr x509_;
  std::string fingerprint_;
};

Error SetRandomSerial(X509* x509) {
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  // 63 random bits, top bit clear: a positive INTEGER of at most 8 bytes.
  if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509))) {
    return OpenSslError("making the certificate serial");
  }
  return {};
}

Error SetName(X509* x509) {
  X509_NAME* name = X509_get_subject_name(x509);
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("tarnix"), -1, -1, 0) ||
      !X509_set_issuer_name(x509, name)) {
    return OpenSslError("naming the certificate");
  }
  return {};
}

}  // namespace

std::string CertificateFingerprint(X509* x509) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!X509_digest(x509, EVP_sha256(), digest, &size)) return {};
  std::string out = "sha-256 ";
  // Each byte becomes two upper-case hex digits joined by colons: the 32 bytes of SHA-256 give 95
  // characters after "sha-256 ".
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

Result<std::shared_ptr<Certificate>> Certificate::Generate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("generating the P-256 key");

  X509Ptr x509(X509_new());
  if (!x509) return OpenSslError("allocating the certificate");
  // X.509 versions count from zero, so 2 means version 3.
  if (!X509_set_version(x509.get(), 2)) return OpenSslError("setting the certificate version");
  if (Error err = SetRandomSerial(x509.get())) return err;
  // Both times are offsets from the current time.
  if (!X509_gmtime_adj(X509_getm_notBefore(x509.get()), -kBackdateSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(x509.get()), kValidSeconds)) {
    return OpenSslError("setting the certificate validity");
  }
  if (Error err = SetName(x509.get())) return err;
  if (!X509_set_pubkey(x509.get(), key.get())) return OpenSslError("setting the certificate key");
  // The certificate is signed with the same key whose public half was just set, which makes it
  // self-signed.
  if (!X509_sign(x509.get(), key.get(), EVP_sha256()))
    return OpenSslError("signing the certificate");

  return std::shared_ptr<Certificate>(
      std::make_shared<GeneratedCertificate>(std::move(key), std::move(x509)));
}

}  // namespace tarnix::rtc
