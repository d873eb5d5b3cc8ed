// The test certificate authority, checked by openssl itself: what it signs
// chains to its CA file, names what was asked for, and an expired
// certificate fails the check that a current one passes.

#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_addresses.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;
using Validity = TestCertificateAuthority::Validity;

constexpr const char* kOpenssl = "/usr/bin/openssl";

struct CertificateCase {
  const char* name;
  Validity validity;
  bool verifies;
  const char* message;  // in what openssl verify says
};

class TestCaCertificate : public ::testing::TestWithParam<CertificateCase> {};

TEST_P(TestCaCertificate, ChecksAgainstTheCaFileAsItsValiditySays) {
  const CertificateCase& c = GetParam();
  TestCertificateAuthority ca;
  const IssuedCertificate cert = ca.issue("site", {"site.test", "www.site.test"}, {kCertificateSubjectHost}, c.validity);

  // -x509_strict also holds the CA certificate to the rules a browser
  // applies (basicConstraints and keyUsage among them).
  const ChildResult verify =
      run_child({kOpenssl, "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", ca.ca_file(),
                 cert.cert_file},
                30s);
  EXPECT_EQ(verify.exit_code == 0, c.verifies) << verify.out << verify.err;
  EXPECT_NE((verify.out + verify.err).find(c.message), std::string::npos) << verify.out << verify.err;

  const ChildResult names =
      run_child({kOpenssl, "x509", "-in", cert.cert_file, "-noout", "-ext", "subjectAltName"}, 30s);
  ASSERT_EQ(names.exit_code, 0) << names.err;
  EXPECT_NE(names.out.find(std::string("DNS:site.test, DNS:www.site.test, IP Address:") + kCertificateSubjectHost),
            std::string::npos)
      << names.out;

  // The key is the certificate's.
  const ChildResult from_cert = run_child({kOpenssl, "x509", "-in", cert.cert_file, "-noout", "-pubkey"}, 30s);
  const ChildResult from_key = run_child({kOpenssl, "pkey", "-in", cert.key_file, "-pubout"}, 30s);
  ASSERT_EQ(from_cert.exit_code, 0) << from_cert.err;
  ASSERT_EQ(from_key.exit_code, 0) << from_key.err;
  EXPECT_EQ(from_cert.out, from_key.out);
}

INSTANTIATE_TEST_SUITE_P(Validities, TestCaCertificate,
                         ::testing::Values(CertificateCase{"Current", Validity::current, true, ": OK"},
                                           CertificateCase{"Expired", Validity::expired, false, "certificate has expired"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovarin::test
