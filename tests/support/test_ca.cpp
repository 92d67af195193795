#include "tests/support/test_ca.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tests/support/children.hpp"

namespace wendro::testing {

namespace {

void openssl(const std::vector<std::string>& args) {
  process::Command command;
  command.argv = {"openssl"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.stdin_null = true;
  auto ran = run_command(command);
  if (!ran || !ran->success())
    ADD_FAILURE() << "openssl " << args.at(0) << " failed: " << (ran ? ran->err : ran.error().to_string());
}

}  // namespace

TestCa::TestCa() {
  const std::string folder = dir_.path().string();
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), key.begin(), key.end());
  ca.insert(ca.end(), {"-subj", "/CN=wendro test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-days", "2", "-keyout",
                       folder + "/ca-key.pem", "-out", folder + "/ca.pem"});
  openssl(ca);
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), key.begin(), key.end());
  request.insert(request.end(), {"-subj", "/CN=localhost", "-keyout", folder + "/key.pem", "-out",
                                 folder + "/request.pem"});
  openssl(request);
  write_text(dir_ / "server.ext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", folder + "/request.pem", "-CA", folder + "/ca.pem", "-CAkey",
           folder + "/ca-key.pem", "-CAcreateserial", "-days", "2", "-extfile", folder + "/server.ext", "-out",
           folder + "/cert.pem"});
}

ChildRun trusting_test_ca(const TestCa& ca,
                          const std::function<std::optional<std::string>(std::vector<std::string>&)>& body) {
  return in_mount_namespace([&](std::vector<std::string>& lines) -> std::optional<std::string> {
    if (auto why = mount_or_why("", ca.ca().string(), kSystemCaBundle, "", MS_BIND)) return why;
    return body(lines);
  });
}

}  // namespace wendro::testing
