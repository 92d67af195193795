// The whole update run against a loopback release service: a throwaway key,
// a program file in a temp folder, archives built in memory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "tests/wendro/update/release_fixture.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/update/run.hpp"

namespace wendro::update {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveMember;
using testing::TestKey;
using Kind = ArchiveMember::Kind;

// A release service that serves one signed manifest and one archive.
struct Release {
  TestKey key;
  wendro::testing::HttpFake server;
  wendro::testing::TempDir root;
  std::string manifest;
  std::string signature;
  std::string archive;
  std::string archive_path = "/download/wendro.tar.gz";
  int manifest_status = 200;

  Release() {
    server.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // An error status goes out without a body, while the signature handler keeps answering as
      // before.
      if (manifest_status != 200) res.status = manifest_status;
      else res.set_content(manifest, "application/json");
    });
    server.server().Get("/latest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(signature, "text/plain");
    });
    server.server().Get(R"(/download/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/octet-stream");
    });
    server.start();
    fs::create_directories(root / "bin");
    wendro::testing::write_text(program(), "old program");
  }

  // The handlers hold `this`, and the strings they read are destroyed before `server` is, so
  // serving has to end here first.
  ~Release() { server.stop(); }

  fs::path program() const { return root / "bin" / "wendro"; }

  // Publishes `content` as version 0.12.0; `sha` replaces the digest.
  void publish(const std::string& content, std::optional<std::string> sha = std::nullopt,
               std::optional<std::string> url = std::nullopt) {
    // The handlers read these fields without a lock, so publish before the run sends its first
    // request.
    archive = content;
    manifest = R"({"version":"0.12.0","released":"2026-12-01","targets":{"x86_64-unknown-linux-gnu":{"url":")" +
               url.value_or(server.url() + archive_path) + R"(","sha256":")" + sha.value_or(sha256::hex_digest(content)) +
               "\"}}}";
    // The signature covers the exact manifest bytes, so a later edit of `manifest` needs a new
    // one. The line end is part of the served text, and the run has to accept it.
    signature = key.sign(manifest) + "\n";
  }

  UpdateContext context() const {
    UpdateContext c;
    c.base_url = server.url();
    std::copy(std::begin(key.pk), std::end(key.pk), c.release_key.begin());
    c.current_version = "0.11.0";
    c.target = std::string(kBuildTarget);
    c.program_path = program();
    return c;
  }

  // Looks only at the direct entries of bin, because staging happens beside the program.
  bool staging_left() const {
    for (auto& e : fs::directory_iterator(root / "bin"))
      if (e.path().filename().string().starts_with(".wendro-update-")) return true;
    return false;
  }
  int archive_requests() const {
    int n = 0;
    for (auto& r : server.requests()) n += r.path.starts_with("/download/");
    return n;
  }
};

// A run that succeeds gives "(outcome)", which matches none of the expected messages, so an
// unwanted success shows up as a readable mismatch.
std::string failure(const Result<UpdateOutcome>& r) { return r ? "(outcome)" : r.error().to_string(); }

TEST(UpdateSteps, InstallsAGoodArchiveAndKeepsTheOldProgramBeside) {
  // Each format gets a fresh Release, since an install replaces the program and leaves a .old
  // copy. README comes ahead of the program in the archive, so the run has to pick its member by
  // name.
  for (bool zip : {false, true}) {
    Release release;
    // Set this before publish(), which writes the path into the manifest url.
    if (zip) release.archive_path = "/download/wendro.zip";
    release.publish(testing::make_archive({{"README", "hello"}, {"wendro", "new program"}}, zip));
    auto outcome = run_update_steps(release.context());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(describe_update_outcome(*outcome),
              "Wendro 0.12.0 is installed. Running sessions keep 0.11.0 until the server restarts.");
    EXPECT_EQ(wendro::testing::read_text(release.program()), "new program");
    EXPECT_EQ(wendro::testing::read_text(release.program().string() + ".old"), "old program");
    struct stat st {};
    ASSERT_EQ(::stat(release.program().c_str(), &st), 0);
    // make_archive stores its members as 0644, so the 0755 must come from the run itself. The mask
    // drops the file type but keeps the setuid, setgid and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(release.staging_left());
    // The version in this header is the context's current_version, not the one just installed.
    for (auto& r : release.server.requests()) EXPECT_EQ(r.header("User-Agent"), "wendro/0.11.0");
  }
}

TEST(UpdateSteps, EndsEarlyWithoutDownloading) {
  Release release;
  release.publish(testing::make_archive({{"wendro", "new"}}));
  auto context = release.context();
  // This equals the published version, so there is nothing newer to fetch.
  context.current_version = "0.12.0";
  auto up = run_update_steps(context);
  ASSERT_TRUE(up);
  EXPECT_EQ(describe_update_outcome(*up), "Wendro 0.12.0 is the newest release.");

  context = release.context();
  // Nothing exists at this path, so the Homebrew outcome has to follow from the path itself,
  // although 0.12.0 is on offer to a 0.11.0 program.
  context.program_path = release.root / "P" / "Cellar" / "wendro" / "0.11.0" / "bin" / "wendro";
  auto brew = run_update_steps(context);
  ASSERT_TRUE(brew);
  EXPECT_TRUE(std::holds_alternative<Homebrew>(*brew));
  EXPECT_EQ(release.archive_requests(), 0);

  // No staging folder can be made beside the program.
  context = release.context();
  // The folder is missing rather than read-only: that stops root too, which permission bits would
  // not.
  context.program_path = release.root / "gone" / "wendro";
  auto unwritable = run_update_steps(context);
  ASSERT_TRUE(unwritable) << unwritable.error().to_string();
  EXPECT_EQ(describe_update_outcome(*unwritable),
            "Wendro 0.12.0 is out, but " + (release.root / "gone").string() +
                " is not writable. Run `wendro update` again as a user who may write there.");
  EXPECT_EQ(release.archive_requests(), 0);
}

TEST(UpdateSteps, RefusesWhatItMustNotInstall) {
  struct Case {
    std::string name;
    std::function<void(Release&)> setup;
    std::string message;  // with {base} for the release service
  };
  std::vector<Case> cases{
      {"upper-case digest",
       [](Release& r) {
         auto a = testing::make_archive({{"wendro", "new"}});
         std::string upper = sha256::hex_digest(a);
         // Only the letters a to f change, so the digest has the same value in another spelling.
         // The refusal shows that digests are compared character by character.
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         r.publish(a, upper);
       },
       "The download does not match the SHA-256 in the manifest (got {digest}, expected {DIGEST})"},
      {"archive off the service",
       [](Release& r) { r.publish(testing::make_archive({{"wendro", "new"}}), std::nullopt, "https://elsewhere/w.tar.gz"); },
       "The archive url https://elsewhere/w.tar.gz is not on {base}"},
      {"base without slash",
       [](Release& r) { r.publish(testing::make_archive({{"wendro", "new"}}), std::nullopt, r.server.url() + "0/w.tar.gz"); },
       "The archive url {base}0/w.tar.gz is not on {base}"},
      {"program in a subfolder",
       [](Release& r) { r.publish(testing::make_archive({{"sub/wendro", "new"}})); },
       "wendro is not in the archive {base}/download/wendro.tar.gz"},
      {"program is a folder",
       [](Release& r) { r.publish(testing::make_archive({{"wendro", "", Kind::folder}})); },
       "wendro is not in the archive {base}/download/wendro.tar.gz"},
      {"parent component",
       [](Release& r) { r.publish(testing::make_archive({{"../wendro", "new"}})); },
       "The archive entry ../wendro leads out of the extraction folder"},
      {"absolute path",
       [](Release& r) { r.publish(testing::make_archive({{"/tmp/wendro", "new"}})); },
       "The archive entry /tmp/wendro has an absolute path"},
      {"symbolic link",
       [](Release& r) { r.publish(testing::make_archive({{"wendro", "", Kind::symlink, "/bin/sh"}})); },
       "The archive entry wendro is a link"},
      {"device or pipe",
       [](Release& r) { r.publish(testing::make_archive({{"pipe", "", Kind::fifo}, {"wendro", "new"}})); },
       "The archive entry pipe is not a regular file or folder"},
      {"not an archive", [](Release& r) { r.publish("plain text, not gzip"); }, "The update archive could not be read"},
      {"missing manifest", [](Release& r) {
         // An empty archive is enough, because the run ends at the manifest.
         r.publish("");
         r.manifest_status = 404;
       },
       "{base}/latest.json answered 404 Not Found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    c.setup(release);
    auto result = run_update_steps(release.context());
    std::string expected = c.message;
    auto replace = [&](const std::string& from, const std::string& to) {
      // Each search starts again from the front, so the loop ends only because no replacement text
      // contains its own placeholder.
      for (size_t at; (at = expected.find(from)) != std::string::npos;) expected.replace(at, from.size(), to);
    };
    // The digest is taken from the bytes the service holds, so it can be worked out only after
    // setup. The search is case-sensitive, which keeps {digest} and {DIGEST} apart.
    std::string digest = sha256::hex_digest(release.archive), upper = digest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    replace("{base}", release.server.url());
    replace("{digest}", digest);
    replace("{DIGEST}", upper);
    // Only the beginning is compared, so a message may go on with further detail.
    EXPECT_TRUE(failure(result).starts_with(expected)) << failure(result);
    EXPECT_EQ(wendro::testing::read_text(release.program()), "old program");
    // Successful installs leave a .old copy, so its absence, with the old text still in place,
    // shows that the swap did not happen.
    EXPECT_FALSE(fs::exists(release.program().string() + ".old"));
    EXPECT_FALSE(release.staging_left());
  }
}

TEST(FetchReleaseFile, CapsTheBodyAtOneMebibyte) {
  wendro::testing::HttpFake server;
  server.server().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    // 1048576 is 1024 * 1024. A body of exactly this size must pass, and the next handler sends
    // one byte more.
    res.set_content(std::string(1048576, 'x'), "text/plain");
  });
  server.server().Get("/over", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1048577, 'x'), "text/plain");
  });
  // 599 has no registered reason phrase, so the error has to use its fallback text.
  server.server().Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
  server.start();
  // A failed fetch becomes an empty string here and shows up as size 0.
  EXPECT_EQ(fetch_release_file(server.url() + "/exact").value_or("").size(), 1048576u);
  auto over = fetch_release_file(server.url() + "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), server.url() + "/over is larger than 1048576 bytes");
  auto odd = fetch_release_file(server.url() + "/teapot");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), server.url() + "/teapot answered 599 <unknown status code>");
}

TEST(PrepareUpdate, FindsThisProgramAndDeletesItsOldCopy) {
  auto program = prepare_update();
  ASSERT_TRUE(program) << program.error().to_string();
  // The running program is the test binary, and canonical() resolves the /proc link to its real
  // path.
  EXPECT_EQ(*program, fs::canonical("/proc/self/exe"));
  // This writes beside the test binary, so its folder must be writable. The first call only
  // supplied the path; the second one has a copy to delete.
  wendro::testing::write_text(program->string() + ".old", "previous");
  ASSERT_TRUE(prepare_update());
  EXPECT_FALSE(fs::exists(program->string() + ".old"));
}

TEST(UpdateTestUrl, AcceptsOnlyLoopbackHttp) {
  struct Case {
    std::string value;
    std::optional<std::string> url;  // none: refused
  };
  std::vector<Case> cases{
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:9/base/", "http://[::1]:9/base"},
      {"https://127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1.evil.example", std::nullopt},
      {"http://127.0.0.1@evil.example", std::nullopt},
      {"http://localhost:80", std::nullopt},
      {"http://10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    wendro::testing::ScopedEnv env{{"WENDRO_UPDATE_TEST_URL", c.value}};
    auto url = update_test_url();
    if (!c.url) {
      // This tests the outer result, so a refused value must be an error and not just an empty
      // optional.
      EXPECT_FALSE(url) << c.value;
    } else {
      // The url is an optional inside a result, and both must hold a value before ** can reach the
      // string.
      ASSERT_TRUE(url && *url) << c.value;
      EXPECT_EQ(**url, *c.url);
    }
  }
}

TEST(UpdateCheckRecord, WritesTheExactFormByReplacement) {
  using namespace std::chrono;
  // The cast goes to the clock's own tick, so the one-nanosecond case below needs a system_clock
  // that counts nanoseconds.
  auto at = [](int64_t ns) { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))); };
  // The LL suffix keeps the product in 64 bits: about 1.74e18, below the limit of about 9.22e18.
  const int64_t base = 1741064767LL * 1000000000;  // 2025-03-04T05:06:07Z
  EXPECT_EQ(format_checked_at(at(base)), "2025-03-04T05:06:07Z");
  // The fraction takes the fewest groups of three digits that lose nothing: half a second gives
  // .500, 1000 ns gives .000001 and 1 ns needs all nine. A whole second has no fraction at all.
  EXPECT_EQ(format_checked_at(at(base + 500000000)), "2025-03-04T05:06:07.500Z");
  EXPECT_EQ(format_checked_at(at(base + 1000)), "2025-03-04T05:06:07.000001Z");
  EXPECT_EQ(format_checked_at(at(base + 1)), "2025-03-04T05:06:07.000000001Z");

  wendro::testing::TempDir data;
  ASSERT_TRUE(write_update_check_record(data.path(), at(base + 123000000)));
  // The whole file is compared, so even a line end after the closing brace would fail.
  EXPECT_EQ(wendro::testing::read_text(data / "update-check.json"), R"({"checked_at":"2025-03-04T05:06:07.123Z"})");
  auto back = last_update_check_record(data.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->checked_at, "2025-03-04T05:06:07.123Z");

  // A folder in the file's place: the outcome stands, one line says why.
  wendro::testing::TempDir blocked;
  // A file cannot take the place of a folder, so the write fails whatever rights the user has.
  fs::create_directories(blocked / "update-check.json");
  auto written = write_update_check_record(blocked.path(), at(base));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().to_string().starts_with("Could not write the update check time: "));
  // record_update_check is given no folder, so the variable has to lead it to the blocked one.
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", blocked.path().string()}};
  ::testing::internal::CaptureStderr();
  auto kept = record_update_check(UpdateOutcome(UpToDate{"0.11.0"}));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The outcome passed in comes back unchanged although the write failed; the failure goes to
  // standard error only.
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*kept));
  EXPECT_NE(err.find("Could not record the update check: Could not write the update check time: "), std::string::npos)
      << err;
}

TEST(DailyCheck, FirstWaitFollowsTheLastCheck) {
  using namespace std::chrono;
  // One fixed time serves both arguments in each call, so the waits can be compared exactly.
  auto now = system_clock::now();
  EXPECT_EQ(first_update_wait(std::nullopt, now), seconds(0));
  // The wait is 24 hours less the age of the last check, kept between 0 and 24 hours. After 2
  // hours 22 remain, and after 72 the difference is negative and becomes 0. A record 7 days in the
  // future would give 8 days and is cut to 86400 seconds.
  EXPECT_EQ(first_update_wait(now - hours(2), now), hours(22));
  EXPECT_EQ(first_update_wait(now - hours(72), now), seconds(0));
  EXPECT_EQ(first_update_wait(now + hours(24 * 7), now), seconds(86400));
}

}  // namespace
}  // namespace wendro::update
