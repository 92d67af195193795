#pragma once
// TLS for the loopback fakes: a certificate authority of the test's own and
// a certificate it signed for the loopback names (localhost, 127.0.0.1), as
// PEM files in a folder of the test's. Nothing trusts the authority but a
// client told to (the HTTP client's `ca_file`, the WebSocket transport's
// `extra_ca_pem`) and a program started by `trusting_launcher`, whose mount
// namespace shows it alone in place of the system's trusted roots: the
// machine's own store is never touched.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"

namespace wendro::testing {

class TestCa {
 public:
  // Made with the openssl tool; a failure fails the calling test.
  TestCa();
  fs::path ca() const { return dir_ / "ca.pem"; }
  fs::path cert() const { return dir_ / "cert.pem"; }
  fs::path key() const { return dir_ / "key.pem"; }
  std::string ca_pem() const { return read_text(ca()); }
  // The server's certificate and key, for an https:// fake.
  TlsFiles server() const { return {cert().string(), key().string()}; }

 private:
  TempDir dir_;
};

// The bundle of trusted roots that libcurl reads, and OpenSSL's default
// file links to.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// A launcher (RunOptions::launcher) that starts a program in a mount
// namespace of its own (inside a user namespace of its own where the test is
// not root) whose bundle of trusted roots holds `ca` alone; or why the kernel
// gives no such namespace here, for the test to skip.
struct TrustingLauncher {
  std::vector<std::string> launcher;
  std::optional<std::string> refused;
};
TrustingLauncher trusting_launcher(const TestCa& ca);

}  // namespace wendro::testing
