// The real binary: `wendro update` and the daily check of `serve --stdio`
// against a loopback release service. The build's release key is not ours,
// so these runs can only refuse or report.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "tests/support/stdio_server.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro::update {
namespace {

namespace fs = std::filesystem;
using wendro::testing::Sandbox;

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits, then pads
// what is left. 64 bytes make 21 full groups and one spare byte, so 88 characters ending in "==";
// 63 bytes make 84 characters without padding.
std::string base64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i, rather than subtracting from the unsigned size, keeps inputs shorter than two
  // bytes from wrapping around.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from turning negative, which would set the higher bits and
    // push the table index out of range.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (bytes.size() - i == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    // The single byte fills the first digit and two bits of the second; the other four bits are
    // zero.
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// A release service whose answers the test sets.
struct Service {
  wendro::testing::HttpFake fake;
  std::mutex mutex;
  int manifest_status = 200;
  std::string manifest = R"({"version":"9.0.0","released":"2026-12-01","targets":{}})";
  // This is valid base64 of the right length for a signature, so with the defaults the check gets
  // as far as comparing it with the release key.
  std::string signature = base64(std::string(64, 'x'));
  Service() {
    fake.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      if (manifest_status != 200) res.status = manifest_status;
      else res.set_content(manifest, "application/json");
    });
    fake.server().Get("/latest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(signature, "text/plain");
    });
    fake.start();
  }
  // The handlers use the mutex and strings, which are destroyed before `fake`, so it has to stop
  // first.
  ~Service() { fake.stop(); }
  // The fake serves from its own threads from the start: change its answers
  // only under the mutex its handlers read them under.
  void change(const std::function<void(Service&)>& edit) {
    // The lock is held while `edit` runs, so an edit that calls change() again would deadlock.
    std::lock_guard lock(mutex);
    edit(*this);
  }
  int manifest_requests() const {
    int n = 0;
    // The exact comparison leaves out requests for the .sig file.
    for (auto& r : fake.requests()) n += r.path == "/latest.json";
    return n;
  }
};

bool staging_beside_binary() {
  for (auto& e : fs::directory_iterator(wendro::testing::wendro_binary().parent_path()))
    if (e.path().filename().string().starts_with(".wendro-update-")) return true;
  return false;
}

// A fraction has three, six or nine digits or is absent. regex_match needs the whole text to fit,
// so extra text or a line end fails.
const std::regex kRecord(R"(\{"checked_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z"\})");

TEST(UpdateCommand, DevelopmentBuildSaysSoAndRecordsNothing) {
  Sandbox sandbox;
  // WENDRO_UPDATE_TEST_URL is not set here, unlike in the tests below, and that is why the
  // development build declines.
  auto run = sandbox.run({"update"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "This is a development build; it does not update itself.\n");
  EXPECT_FALSE(fs::exists(sandbox.data() / "update-check.json"));
}

TEST(UpdateCommand, RefusesWhatTheReleaseKeyDidNotSignAndRecordsTheCheck) {
  const auto binary = wendro::testing::wendro_binary();
  // Taken once before the cases and compared after all of them, so a replacement of the binary by
  // any case would show.
  const auto before = sha256::hex_digest(wendro::testing::read_text(binary));
  struct Case {
    std::string name;
    std::function<void(Service&)> setup;
    std::string message;  // {base} is the service
  };
  // The first case keeps the defaults of Service. The 63-byte signature decodes well but is one
  // byte short, and the oversized manifest is one byte above the limit of 1048576.
  std::vector<Case> cases{
      {"not a signature", [](Service&) {}, "The manifest signature does not match the release key"},
      {"not base64", [](Service& s) { s.signature = "!!!"; }, "The manifest signature is not valid base64"},
      {"63 bytes", [](Service& s) { s.signature = base64(std::string(63, 'x')); },
       "The manifest signature has the wrong length"},
      {"no manifest", [](Service& s) { s.manifest_status = 404; }, "{base}/latest.json answered 404 Not Found"},
      {"manifest too large", [](Service& s) { s.manifest = std::string(1048577, ' '); },
       "{base}/latest.json is larger than 1048576 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    service.change(c.setup);
    Sandbox sandbox;
    auto options = sandbox.options();
    options.env["WENDRO_UPDATE_TEST_URL"] = service.fake.url();
    auto run = wendro::testing::run_wendro({"update"}, options);
    std::string message = c.message;
    // 6 is the length of "{base}", and one replacement is enough because no message holds it
    // twice.
    if (auto at = message.find("{base}"); at != std::string::npos) message.replace(at, 6, service.fake.url());
    EXPECT_EQ(run.status, 1);
    // Standard error must be exactly this line, so a warning about the record would fail the case
    // as well.
    EXPECT_EQ(run.err, "wendro: " + message + "\n");
    EXPECT_EQ(run.out, "");
    // A refused update still counts as a check, so the time is written in each case.
    auto record = wendro::testing::read_text(sandbox.data() / "update-check.json");
    EXPECT_TRUE(std::regex_match(record, kRecord)) << record;
    EXPECT_FALSE(staging_beside_binary());
  }
  EXPECT_EQ(sha256::hex_digest(wendro::testing::read_text(binary)), before);
}

TEST(UpdateCommand, TestHookOffLoopbackFailsBeforeAnyRequest) {
  Sandbox sandbox;
  auto options = sandbox.options();
  options.env["WENDRO_UPDATE_TEST_URL"] = "http://example.com";
  auto run = wendro::testing::run_wendro({"update"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "wendro: WENDRO_UPDATE_TEST_URL must be an http:// address on 127.0.0.1 or [::1]\n");
  // With no record written, the bad address must have ended the command before the point where a
  // check is noted.
  EXPECT_FALSE(fs::exists(sandbox.data() / "update-check.json"));
}

TEST(UpdateCommand, AnUnwritableRecordIsReportedBesideTheResult) {
  Service service;
  service.change([](Service& s) { s.manifest_status = 404; });
  Sandbox sandbox;
  // The folder takes the name of the record file, so writing the record must fail.
  fs::create_directories(sandbox.data() / "update-check.json");
  auto options = sandbox.options();
  options.env["WENDRO_UPDATE_TEST_URL"] = service.fake.url();
  // Output goes to the test and not to a terminal, so colour has to be forced for the escape
  // sequence, bright red, to appear.
  options.env["CLICOLOR_FORCE"] = "1";
  auto run = wendro::testing::run_wendro({"update"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("\x1b[91mCould not record the update check: Could not write the update check time: "),
            std::string::npos)
      << run.err;
  // The 404 must still be reported with status 1: failing to write the record adds a line and does
  // not replace the result.
  EXPECT_NE(run.err.find("wendro: " + service.fake.url() + "/latest.json answered 404 Not Found"), std::string::npos);
}

// `serve --stdio` with the hook, standard error in a file.
struct Served {
  Sandbox sandbox;
  Service service;
  fs::path err = sandbox.root / "serve.err";
  // Declared after the sandbox and the service, so it is destroyed before the folder and the
  // address it was started with.
  std::unique_ptr<wendro::testing::StdioServer> server;
  bool colour = false;
  // Separate from construction, so that a test can first edit the configuration, the answers and
  // `colour`; later changes to the options have no effect.
  void start() {
    auto options = sandbox.options();
    options.env["WENDRO_UPDATE_TEST_URL"] = service.fake.url();
    if (colour) options.env["CLICOLOR_FORCE"] = "1";
    server = std::make_unique<wendro::testing::StdioServer>(options, err);
  }
  bool fetched_within(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The count covers every request since the service started, so a fetch made before this call
      // also gives true at once.
      if (service.manifest_requests() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST(DailyUpdateCheck, RunsAtOnceWithoutARecordAndReportsAFailure) {
  Served served;
  served.sandbox.run({"config"});
  // With logging set to none, the failure must still reach standard error.
  wendro::testing::replace_in_config(served.sandbox, "log_level = \"info\"", "log_level = \"none\"");
  served.service.change([](Service& s) { s.manifest_status = 500; });
  served.colour = true;
  served.start();
  EXPECT_TRUE(served.fetched_within(std::chrono::seconds(5)));
  // The request is counted when it reaches the service, so the process needs a moment more to read
  // the answer and report it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A failed check must not change the exit status of the server.
  EXPECT_EQ(served.server->finish(), 0);
  auto err = wendro::testing::read_text(served.err);
  EXPECT_NE(err.find("\x1b[91mUpdate check failed: " + served.service.fake.url() +
                     "/latest.json answered 500 Internal Server Error"),
            std::string::npos)
      << err;
}

TEST(DailyUpdateCheck, WaitsAfterARecentCheckAndStaysOffWhenSwitchedOff) {
  Served recent;
  recent.sandbox.run({"config"});
  auto two_hours_ago = std::chrono::system_clock::now() - std::chrono::hours(2);
  std::time_t t = std::chrono::system_clock::to_time_t(two_hours_ago);
  char text[32];
  // The trailing Z promises UTC, hence gmtime. The text takes 20 characters and a NUL, which fits
  // in the 32.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  wendro::testing::write_text(recent.sandbox.data() / "update-check.json",
                              std::string(R"({"checked_at":")") + text + "\"}");
  // This sandbox gets no record, so a check would be due at once and only the switch holds it
  // back.
  Served off;
  off.sandbox.run({"config"});
  wendro::testing::replace_in_config(off.sandbox, "auto = true", "auto = false");
  recent.start();
  off.start();
  // A check that is due starts within seconds, while a record two hours old leaves about 22 hours
  // to wait. `off` is already running during these ten seconds, so its own wait can be short.
  EXPECT_FALSE(recent.fetched_within(std::chrono::seconds(10)));
  EXPECT_FALSE(off.fetched_within(std::chrono::seconds(1)));
  EXPECT_EQ(recent.server->finish(), 0);
  EXPECT_EQ(off.server->finish(), 0);
}

}  // namespace
}  // namespace wendro::update
