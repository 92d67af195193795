#include "tests/support/test_ca.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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

TrustingLauncher trusting_launcher(const TestCa& ca) {
  TrustingLauncher out;
  const auto unshare = program_on_path("unshare");
  if (!unshare) {
    out.refused = "no unshare program to make a mount namespace with";
    return out;
  }
  // A new process (posix_spawn and exec, never a fork of the test's threads).
  out.launcher = {unshare->string(), "--mount", "--propagation", "private"};
  if (::geteuid() != 0) out.launcher.push_back("--map-root-user");
  out.launcher.insert(out.launcher.end(),
                      {"--", "/bin/sh", "-c", std::string("mount --bind \"$0\" ") + kSystemCaBundle + " && exec \"$@\"",
                       ca.ca().string()});
  process::Command probe;
  probe.argv = out.launcher;
  probe.argv.push_back("/bin/true");
  probe.stdin_null = true;
  auto ran = run_command(probe);
  if (!ran || !ran->success())
    out.refused = "the kernel gives no mount namespace with the test's roots here: " +
                  (ran ? ran->err : ran.error().to_string());
  return out;
}

}  // namespace wendro::testing
