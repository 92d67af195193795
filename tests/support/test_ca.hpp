#pragma once
// TLS for the loopback fakes: a certificate authority of the test's own and
// a certificate it signed for the loopback names (localhost, 127.0.0.1), as
// PEM files in a folder of the test's. Nothing trusts the authority but a
// child of `trusting_test_ca`, whose mount namespace shows it alone in place
// of the system's trusted roots: the machine's own store is never touched.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "tests/support/mount_namespace.hpp"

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

// `body` run in a child whose mount namespace of its own shows `ca` alone as
// the system's bundle of trusted roots, so that its clients (and the
// programs it starts) trust the test's servers and no other; what it
// reports, or why the kernel refused the namespace or the mount.
ChildRun trusting_test_ca(const TestCa& ca,
                          const std::function<std::optional<std::string>(std::vector<std::string>&)>& body);

}  // namespace wendro::testing
