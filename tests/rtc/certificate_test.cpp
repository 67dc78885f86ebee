/*
 * Checks a generated certificate: a P-256 EC key, self-signed and verifiable with the key it
 * holds, and valid from before now to about thirty days ahead. Its fingerprint must equal an
 * independent SHA-256 of its DER encoding, and two generations must differ in key, serial and
 * fingerprint.
 */
#include "rtc/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <regex>

#include "utils/tlsgene.h"

namespace tarnix::rtc {
namespace {

// Builds the expected fingerprint text. i2d_X509 allocates the DER buffer, which is freed right
// after, and the 32 digest bytes become uppercase hex pairs joined by colons; for example, bytes
// 0A 1B give "0A:1B" once pop_back drops the trailing colon.
std::string Sha256OfDer(X509* x509) {
  unsigned char* der = nullptr;
  int len = i2d_X509(x509, &der);
  unsigned char md[32];
  EVP_Digest(der, len, md, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned char b : md) hex += fmt::format("{:02X}:", b);
  hex.pop_back();
  return hex;
}

TEST(CertificateTest, SelfSignedP256WithMatchingFingerprint) {
  Result<std::shared_ptr<Certificate>> cert = utils::GenerateSelfSigned();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  X509* x509 = (*cert)->x509();

  EXPECT_TRUE(EVP_PKEY_is_a((*cert)->key(), "EC"));
  char group[64] = {};
  size_t group_len = 0;
  EVP_PKEY_get_group_name((*cert)->key(), group, sizeof group, &group_len);
  EXPECT_STREQ(group, "prime256v1");

  // Self-signed with its own key, which is the key we hold.
  EXPECT_EQ(X509_verify(x509, (*cert)->key()), 1);
  EXPECT_EQ(X509_check_private_key(x509, (*cert)->key()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x509), X509_get_issuer_name(x509)), 0);

  time_t now = time(nullptr);
  // The end of validity must fall between 29 and 31 days from now, so the check does not depend on
  // the exact second.
  time_t in_29_days = now + 29L * 24 * 3600, in_31_days = now + 31L * 24 * 3600;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x509), &now), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x509), &in_29_days), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(x509), &in_31_days), 0);

  EXPECT_EQ((*cert)->Fingerprint(), "sha-256 " + Sha256OfDer(x509));
  EXPECT_TRUE(std::regex_match((*cert)->Fingerprint(),
                               std::regex("sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}")));
}

TEST(CertificateTest, EachCertificateHasItsOwnKeyAndSerial) {
  auto a = Certificate::Generate(), b = Certificate::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->Fingerprint(), (*b)->Fingerprint());
  EXPECT_NE(EVP_PKEY_eq((*a)->key(), (*b)->key()), 1);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber((*a)->x509()), X509_get0_serialNumber((*b)->x509())),
      0);
}

}  // namespace
}  // namespace tarnix::rtc
