// The working folder's fingerprint: the git snapshot, the bounded walk
// outside git, the given-text reading, run_git's safe form, and the gate's
// needs_verification.
#include "wendro/session/workdir_fingerprint.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "tests/support/harness.hpp"
#include "wendro/config/snapshots.hpp"
#include "tests/support/children.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/siphash.hpp"

namespace wendro::session {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Changes only the modification time, so contents and size stay as they were. Callers pass 50
// seconds or more, which sets the new time well apart from the one the file's creation left, even
// on a file system with coarse timestamps.
void set_mtime(const fs::path& path, std::chrono::seconds ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
}

// Debug logging on the calling thread for one scope.
struct DebugLogging {
  DebugLogging() {
    config::LoadedConfig debug;
    debug.log_level = config::LogLevel::debug;
    config::install_thread_config(debug);
  }
  // Installs no config rather than the one in force before, so scopes of this type don't nest:
  // when an inner one ends, debug logging ends for the outer one too.
  ~DebugLogging() { config::install_thread_config(std::nullopt); }
};

// A throw-away repository with one committed file; git sees no user or
// system configuration.
class GitRepo : public ::testing::Test {
 protected:
  // The variables come before the first git call, so that each child inherits them. With no user
  // configuration left to read, the commit needs an identity from the repository's own config.
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_ / "xdg").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    git({"init", "-q"});
    git({"config", "user.email", "t@example.invalid"});
    git({"config", "user.name", "t"});
    write_text(repo_ / "tracked.txt", "one\n");
    git({"add", "tracked.txt"});
    git({"commit", "-q", "-m", "first"});
  }

  // Prepends the program and folder, so {"init", "-q"} runs as git -C <repo> init -q. A failed
  // ASSERT_TRUE returns from this helper alone: a test body calling it goes on, while a failure
  // during SetUp keeps the body from running.
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo_.path().string()});
    auto r = testing::run_command({.argv = args});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().to_string());
  }

  TempDir home_;
  TempDir repo_;
  // Declared last and so destroyed first, while home_ still holds the folder that HOME names.
  ScopedEnv env_{};
};

TEST(WorkdirFingerprint, GivenTextsAreUnsigned64BitDecimals) {
  // The two long values straddle the limit: 2^64 - 1 is accepted, and one more gives nullopt
  // rather than wrapping to 0. The whole text has to parse, so "12a" doesn't yield 12, and a
  // single leading plus is the one sign allowed.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"123456789012345678901", std::nullopt},  // 21 digits
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fingerprint_workdir(text), expected) << text;
}

TEST(WorkdirFingerprint, NeedsVerificationOnlyForADirtyAgentWithoutAKnownEqualFingerprint) {
  struct Case {
    bool dirty;
    std::optional<std::uint64_t> verified, now;
    bool expected;
  };
  // A clean agent needs no verification even when the fingerprints differ (1 and 2). The last row
  // guards against a plain comparison of the optionals: two empty ones compare equal, yet two
  // unknown fingerprints must not count as verified.
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, false}, {false, 1, 2, false}, {true, 7, 7, false},
      {true, 7, 8, true},   {true, std::nullopt, 7, true},    {true, 7, std::nullopt, true},
      {true, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    record::Detectors detectors;
    detectors.agent_dirty = c.dirty;
    detectors.verified_fp = c.verified;
    EXPECT_EQ(needs_verification(detectors, c.now), c.expected) << c.dirty << " " << c.verified.value_or(0);
  }

  DebugLogging debug;
  record::Detectors dirty;
  dirty.agent_dirty = true;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(needs_verification(dirty, 42));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("needs_verification: fp_now=Some(42) verified_fp=None agent_dirty=true -> true"), std::string::npos)
      << err;
}

TEST(WorkdirFingerprint, TheWalkStopsAbove4096Entries) {
  TempDir dir;
  // 4,094 files, a folder and one file in it: 4,096 entries in all.
  for (int i = 0; i < 4094; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / "a");
  EXPECT_TRUE(fingerprint_folder(dir.path()).has_value());

  // Entry 4,097. The top folder itself holds just 4,095, so the limit has to count over the whole
  // tree, not folder by folder.
  std::ofstream(dir / "sub" / "b");
  DebugLogging debug;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fingerprint_folder(dir.path()), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("workdir fingerprint: tree exceeds 4096 entries"), std::string::npos) << err;
}

TEST(WorkdirFingerprint, TheWalkSeesTouchesResizesAndRenamesButNotReads) {
  TempDir dir;
  write_text(dir / "a.txt", "alpha");
  write_text(dir / "nested" / "b.txt", "beta");
  set_mtime(dir / "a.txt", std::chrono::seconds(100));
  const auto base = fingerprint_folder(dir.path());
  ASSERT_TRUE(base);

  testing::read_text(dir / "a.txt");
  testing::read_text(dir / "nested" / "b.txt");
  EXPECT_EQ(fingerprint_folder(dir.path()), base) << "reading changed it";

  // From here each result is compared with the one just before it, so every kind of change has to
  // show by itself.
  set_mtime(dir / "a.txt", std::chrono::seconds(50));
  const auto touched = fingerprint_folder(dir.path());
  EXPECT_NE(touched, base);

  // Grows the file from the 4 bytes of "beta" to 10.
  fs::resize_file(dir / "nested" / "b.txt", 10);
  const auto resized = fingerprint_folder(dir.path());
  EXPECT_NE(resized, touched);

  // A rename keeps the file's own size and modification time, so a digest of files' sizes and
  // times without their names would miss it.
  fs::rename(dir / "nested" / "b.txt", dir / "nested" / "c.txt");
  EXPECT_NE(fingerprint_folder(dir.path()), resized);
}

TEST_F(GitRepo, ACleanTreeIsTheDigestOfTheCountZeroUntilGitReportsAChange) {
  siphash::Hasher13 zero;
  zero.write_u64(0);
  // A clean repository gives an empty snapshot, which is distinct from the nullopt returned
  // outside git.
  EXPECT_EQ(fingerprint_git_tree(repo_.path()), GitTreeFingerprint{});
  EXPECT_EQ(fingerprint_folder(repo_.path()), zero.finish());
  testing::read_text(repo_ / "tracked.txt");
  EXPECT_EQ(fingerprint_folder(repo_.path()), zero.finish());

  // The new text is as long as the old one, 4 bytes, so the size gives no hint of the change.
  write_text(repo_ / "tracked.txt", "two\n");
  const auto changed = fingerprint_folder(repo_.path());
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, zero.finish());
  write_text(repo_ / "sub" / "new.txt", "untracked");
  EXPECT_NE(fingerprint_folder(repo_.path()), changed);
}

TEST_F(GitRepo, SnapshotValuesFollowContentOrForLargeFilesTheirTime) {
  // Snapshot keys are absolute paths with symbolic links resolved; a temporary folder reached
  // through a link would otherwise give keys that aren't found.
  const fs::path top = fs::canonical(repo_.path());
  write_text(repo_ / "small.txt", "abc");
  const std::string big(2u << 20, 'x');
  write_text(repo_ / "big.bin", big);
  const auto first = fingerprint_git_tree(repo_.path());
  ASSERT_TRUE(first);
  // The two untracked files; the unchanged tracked.txt has no entry.
  ASSERT_EQ(first->size(), 2u);
  const std::string small_key = (top / "small.txt").string(), big_key = (top / "big.bin").string();

  set_mtime(repo_ / "small.txt", std::chrono::seconds(300));
  set_mtime(repo_ / "big.bin", std::chrono::seconds(300));
  const auto touched = fingerprint_git_tree(repo_.path());
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->at(small_key), first->at(small_key)) << "same content, new time";
  EXPECT_NE(touched->at(big_key), first->at(big_key)) << "a large file is known by its time";

  // Same length, one letter different: the value has to come from the content.
  write_text(repo_ / "small.txt", "abd");
  EXPECT_NE(fingerprint_git_tree(repo_.path())->at(small_key), first->at(small_key));
}

TEST_F(GitRepo, AfterFiveHundredTwelveReadsFilesAreKnownByTheirTime) {
  const fs::path top = fs::canonical(repo_.path());
  // Padding to three digits makes name order equal number order, so f000 is the first file read
  // and f512 the 513th. Unpadded, f10 would sort before f2.
  const auto name = [](int i) { return fmt::format("f{:03}", i); };
  for (int i = 0; i < 513; ++i) write_text(repo_ / name(i), "same");
  const auto first = fingerprint_git_tree(repo_.path());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 513u);
  set_mtime(repo_ / name(0), std::chrono::seconds(400));
  set_mtime(repo_ / name(512), std::chrono::seconds(400));
  const auto touched = fingerprint_git_tree(repo_.path());
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->at((top / name(0)).string()), first->at((top / name(0)).string())) << "read by content";
  EXPECT_NE(touched->at((top / name(512)).string()), first->at((top / name(512)).string())) << "the 513th";
}

// A tracked file replaced by a named pipe is listed as changed; it is known
// by its time, and taking the snapshot does not wait on the pipe.
TEST_F(GitRepo, AFileReplacedByANamedPipeIsKnownByItsTime) {
  fs::remove(repo_ / "tracked.txt");
  ASSERT_EQ(::mkfifo((repo_ / "tracked.txt").c_str(), 0600), 0);
  // On a thread of its own, so that a snapshot that waits fails the test
  // rather than holding it.
  auto taken = std::make_shared<std::promise<decltype(fingerprint_git_tree(repo_.path()))>>();
  // Opening a pipe for reading can block until a writer comes. The thread is detached because
  // joining it would block too, and it shares the promise and copies the path because it may
  // outlive the test body.
  std::thread([taken, repo = repo_.path()] { taken->set_value(fingerprint_git_tree(repo)); }).detach();
  auto snapshot = taken->get_future();
  // The fatal check leaves the test before get(), which would wait without limit.
  ASSERT_EQ(snapshot.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto first = snapshot.get();
  ASSERT_TRUE(first);
  const std::string key = (fs::canonical(repo_.path()) / "tracked.txt").string();
  ASSERT_EQ(first->count(key), 1u);
  set_mtime(repo_ / "tracked.txt", std::chrono::seconds(300));
  // Called directly on the test's thread, since the first snapshot has shown that it returns.
  EXPECT_NE(fingerprint_git_tree(repo_.path())->at(key), first->at(key));
}

TEST_F(GitRepo, ARenameIsKeyedByItsNewPath) {
  git({"mv", "tracked.txt", "moved name.txt"});
  const auto snapshot = fingerprint_git_tree(repo_.path());
  ASSERT_TRUE(snapshot);
  const fs::path top = fs::canonical(repo_.path());
  // One entry for the rename: the old path gets none. The space in the new name checks that the
  // key is the plain path, without the quotes git can put around such names.
  EXPECT_EQ(snapshot->size(), 1u);
  EXPECT_EQ(snapshot->count((top / "moved name.txt").string()), 1u);
}

TEST(WorkdirFingerprint, OutsideGitTheSnapshotIsNoneAndTheFailureADebugLine) {
  // Has to lie outside any repository, since git also searches the parent folders for one.
  TempDir dir;
  DebugLogging debug;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fingerprint_git_tree(dir.path()), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("workdir fingerprint: git [\"rev-parse\", \"--show-toplevel\"] rc=Some(128): fatal: "),
            std::string::npos)
      << err;
}

// A repository may name a program to run as its file-system monitor; the
// supervisor's git runs must never start it.
TEST_F(GitRepo, RunGitNeverRunsTheRepositorysMonitorProgram) {
  // Kept in the home folder, so that creating the marker doesn't itself change the repository's
  // status.
  const fs::path marker = home_ / "monitor-ran";
  const fs::path script = home_ / "monitor.sh";
  // Leaves the marker as proof that it ran, then fails, upon which git checks the files itself.
  write_text(script, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(script, fs::perms::owner_all);
  git({"config", "core.fsmonitor", script.string()});
  write_text(repo_ / "tracked.txt", "changed\n");

  git({"status", "--porcelain"});  // the fixture is real: a plain status runs it
  ASSERT_TRUE(fs::exists(marker));
  // Without this the marker left by the plain status would fail the last check.
  fs::remove(marker);

  // Both calls must succeed as well: a git run that failed early would leave no marker either and
  // prove nothing.
  EXPECT_TRUE(fingerprint_folder(repo_.path()).has_value());
  EXPECT_TRUE(run_git(repo_.path(), {"status"}).has_value());
  EXPECT_FALSE(fs::exists(marker)) << "the monitor program ran";
}

}  // namespace
}  // namespace wendro::session
