// A DTLS identity: an ECDSA P-256 key and a self-signed certificate.
#pragma once

#include <memory>
#include <string>

#include "utils/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tarnix::rtc {

class Certificate {
 public:
  // A new P-256 key from the system's secure random source and a
  // self-signed certificate for it.
  static Result<std::shared_ptr<Certificate>> Generate();
  virtual ~Certificate() = default;

  virtual EVP_PKEY* key() const = 0;
  virtual X509* x509() const = 0;
  // "sha-256 AB:CD:..." as in a=fingerprint.
  virtual std::string Fingerprint() const = 0;
};

// "sha-256 AB:CD:..." of any certificate (the SHA-256 of its DER form);
// empty when OpenSSL cannot digest it.
std::string CertificateFingerprint(X509* x509);

}  // namespace tarnix::rtc
