#include "tests/support/test_ca.h"

#include <time.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "tests/support/child_process.h"

namespace tovarin::test {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr std::chrono::seconds kOpensslTimeout{30};

// The dates of an expired certificate: one day, long past.
constexpr const char* kExpiredStart = "20200101000000Z";
constexpr const char* kExpiredEnd = "20200102000000Z";

// Runs openssl with `arguments`; throws std::runtime_error with its message
// when it fails.
void run_openssl(const std::vector<std::string>& arguments, const std::string& what) {
  std::vector<std::string> argv = {kOpenssl};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ChildResult result = run_child(argv, std::chrono::milliseconds(kOpensslTimeout));
  if (result.exit_code != 0) {
    throw std::runtime_error("openssl could not " + what + " (" + result.how_it_ended() + "): " + result.err);
  }
}

// `when` as openssl ca takes a date: YYYYMMDDHHMMSSZ, in UTC.
std::string generalized_time(std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  return text;
}

// Whether every character of `text` is one of `allowed` or an ASCII letter
// or digit; names go into file names and openssl's configuration, where
// anything else could change their meaning.
bool plain(std::string_view text, std::string_view allowed) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The configuration of both `openssl req` (the CA's own certificate, the
// requests) and `openssl ca` (signing them), so that nothing of the system's
// openssl.cnf comes in.
std::string configuration(const std::filesystem::path& dir) {
  return "[req]\n"
         "distinguished_name = subject\n"
         "x509_extensions = ca_certificate\n"
         "[subject]\n"
         "[ca_certificate]\n"
         "basicConstraints = critical, CA:TRUE\n"
         "keyUsage = critical, keyCertSign, cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid:always\n"
         "[ca]\n"
         "default_ca = test_ca\n"
         "[test_ca]\n"
         "database = " + (dir / "index.txt").string() + "\n"
         "new_certs_dir = " + (dir / "signed").string() + "\n"
         "serial = " + (dir / "serial").string() + "\n"
         "default_md = sha256\n"
         "policy = any_subject\n"
         // The same name may be signed again (a current and an expired one).
         "unique_subject = no\n"
         "[any_subject]\n"
         "commonName = supplied\n";
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
  const std::filesystem::path dir = dir_.path();
  dir_.write("openssl.cnf", configuration(dir));
  dir_.write("index.txt", "");
  std::filesystem::create_directories(dir / "signed");
  run_openssl({"req", "-x509", "-config", (dir / "openssl.cnf").string(), "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "ca.key").string(), "-out", ca_file(),
               "-days", "3650", "-subj", "/CN=Tovarin Test CA"},
              "make the test CA");
}

IssuedCertificate TestCertificateAuthority::issue(const std::string& name, const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses, Validity validity) {
  if (!plain(name, "._-")) throw std::invalid_argument("not a plain certificate name: " + name);
  std::string alt_names;
  for (const std::string& dns : dns_names) {
    if (!plain(dns, ".-_*")) throw std::invalid_argument("not a plain DNS name: " + dns);
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : ip_addresses) {
    if (!plain(ip, ".:")) throw std::invalid_argument("not an IP address: " + ip);
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  }

  const std::filesystem::path dir = dir_.path();
  const std::string stem = (dir / name).string();
  IssuedCertificate made{stem + ".pem", stem + ".key"};
  std::string extensions =
      "[server]\n"
      "basicConstraints = critical, CA:FALSE\n"
      "keyUsage = critical, digitalSignature\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectKeyIdentifier = hash\n"
      "authorityKeyIdentifier = keyid\n";
  if (!alt_names.empty()) extensions += "subjectAltName = " + alt_names + "\n";

  // OpenSSL 3.0's `x509 -req` sets no dates but "now + days"; `openssl ca`
  // takes both ends of the validity, in the past as well.
  std::string start = kExpiredStart;
  std::string end = kExpiredEnd;
  if (validity == Validity::current) {
    const auto now = std::chrono::system_clock::now();
    start = generalized_time(now - std::chrono::hours(24));
    end = generalized_time(now + std::chrono::hours(24 * 30));
  }

  std::lock_guard lock(mutex_);
  dir_.write(name + ".ext", extensions);
  run_openssl({"req", "-new", "-config", (dir / "openssl.cnf").string(), "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key_file, "-out", stem + ".csr", "-subj",
               "/CN=" + name},
              "make the request for " + name);
  run_openssl({"ca", "-batch", "-notext", "-config", (dir / "openssl.cnf").string(), "-cert", ca_file(), "-keyfile",
               (dir / "ca.key").string(), "-in", stem + ".csr", "-out", made.cert_file, "-rand_serial",
               "-startdate", start, "-enddate", end, "-extfile", stem + ".ext", "-extensions", "server"},
              "sign the certificate for " + name);
  return made;
}

}  // namespace tovarin::test
