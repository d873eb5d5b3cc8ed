#pragma once
// A certificate authority of a test's own, for TLS servers whose certificates
// must be checked the way a real site's are: a CA certificate that a fetch is
// told to trust (ca_file()), and server certificates it signs on request, for
// the names and addresses a test chooses, currently valid or long expired.
// Everything is made with /usr/bin/openssl in a temporary directory of the
// authority's own, removed with it; keys are EC P-256, quick to make.
//
//   tovarin::test::TestCertificateAuthority ca;
//   const auto site = ca.issue("site", {"site.test"}, {kTlsSessionsHost});
//   tovarin::test::NginxServer nginx(root.path(), kTlsSessionsHost,
//                                    {.tls_cert_file = site.cert_file, .tls_key_file = site.key_file});
//   tovarin::PageFetcher fetcher({.ca_file = ca.ca_file()});
//
// Contract:
// - The constructor makes the CA's key and its self-signed certificate
//   (basicConstraints CA:TRUE, critical; keyUsage keyCertSign and cRLSign,
//   critical; valid for ten years from now); it throws std::runtime_error,
//   with openssl's message, when openssl fails.
// - issue() makes a new key and a certificate signed by the CA with subject
//   CN=`name` and the given DNS names and IP addresses as its
//   subjectAltName, for server authentication. Validity::current: valid
//   from a day ago for 30 days; Validity::expired: valid only on
//   1 January 2020 (UTC), so every check finds it expired. `name` (letters,
//   digits, '.', '-' and '_') names the files; issuing a name again replaces
//   them. Throws std::invalid_argument for a name, DNS name or address
//   holding other characters, std::runtime_error when openssl fails. Safe to
//   call from several threads.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tovarin::test {

// The PEM files of a certificate the CA made: the certificate alone (no chain)
// and its unencrypted private key.
struct IssuedCertificate {
  std::string cert_file;
  std::string key_file;
};

class TestCertificateAuthority {
 public:
  enum class Validity { current, expired };

  TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate (PEM): the one file a client must trust.
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }

  IssuedCertificate issue(const std::string& name, const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses, Validity validity = Validity::current);

 private:
  TempDir dir_;
  std::mutex mutex_;  // openssl ca keeps one database of what it signed
};

}  // namespace tovarin::test
