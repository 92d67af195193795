#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/file_kinds.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/held_temp.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/result.hpp"

namespace wendro {
namespace {

using testing::place_every_kind;
using testing::TempDir;
using testing::within_two_seconds;
namespace fs = std::filesystem;

TEST(Error, ChainsOutermostFirst) {
  Error e = Error("root").context("cause").context("outer");
  EXPECT_EQ(e.to_string(), "outer: cause: root");
  EXPECT_EQ(e.outermost(), "outer");
  EXPECT_EQ(e.root(), "root");
  Result<int> r = fail("low");
  auto wrapped = with_context(std::move(r), "high");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().to_string(), "high: low");
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
}

struct Kind : ErrorDetail {
  explicit Kind(int v) : value(v) {}
  int value;
};
struct Other : ErrorDetail {};

TEST(Error, DetailsFollowTheirMessageThroughContextAndCauses) {
  Error inner = Error("timed out").with_detail(Kind(7));
  Error outer = Error("send failed").caused_by(inner).context("call failed");
  EXPECT_EQ(outer.to_string(), "call failed: send failed: timed out");
  EXPECT_EQ(outer.detail<Kind>(), nullptr);  // only the outermost message is asked
  ASSERT_NE(outer.find_detail<Kind>(), nullptr);
  EXPECT_EQ(outer.find_detail<Kind>()->value, 7);
  EXPECT_EQ(outer.find_detail<Other>(), nullptr);
  Error copy = outer;  // copies share the detail
  EXPECT_EQ(copy.find_detail<Kind>(), outer.find_detail<Kind>());
  Error replaced = std::move(copy).with_detail(Other());
  EXPECT_NE(replaced.detail<Other>(), nullptr);
  EXPECT_EQ(Error().with_detail(Kind(1)).chain().size(), 1u);
  EXPECT_EQ(Error("a"), Error("a"));
}

struct Texty : ErrorDetail {
  explicit Texty(std::string t) : text(std::move(t)) {}
  std::string text;
  std::shared_ptr<const ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const override {
    return std::make_shared<const Texty>(rewrite(text));
  }
};

TEST(Error, RewriteTextsReachesEveryMessageAndDetail) {
  Error error = Error("key sk-1 refused").with_detail(Texty("sk-1"));
  error = std::move(error).caused_by(Error("root sk-1").with_detail(Kind(3))).context("outer sk-1");
  auto scrub = [](std::string_view text) {
    std::string out(text);
    for (size_t at; (at = out.find("sk-1")) != std::string::npos;) out.replace(at, 4, "[x]");
    return out;
  };
  Error clean = error.rewrite_texts(scrub);
  EXPECT_EQ(clean.to_string(), "outer [x]: key [x] refused: root [x]");
  EXPECT_EQ(clean.find_detail<Texty>()->text, "[x]");
  EXPECT_EQ(clean.find_detail<Kind>()->value, 3);  // text-free details are kept
  EXPECT_EQ(error.find_detail<Texty>()->text, "sk-1");  // the original is untouched
}

// Whatever stands in a file's place, a read ends at once, and only a regular
// file (or a link to one) is read.
TEST(ReadFile, ReadsOnlyRegularFilesAndNeverWaits) {
  TempDir dir;
  place_every_kind(dir.path(), ".json", "{}", "/dev/zero");
  struct Case {
    const char* name;
    std::string outcome;  // the bytes, or "!" and the error
    bool nothing = false;  // the error says that nothing is there
  };
  const Case cases[] = {
      {"file.json", "{}"},
      {"linked.json", "{}"},
      {"pipe.json", "!not a regular file"},  // before the link to /dev/zero, which a faulty read never ends
      {"device.json", "!not a regular file"},
      {"folder.json", "!Is a directory (os error 21)"},
      {"absent.json", "!No such file or directory (os error 2)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = within_two_seconds([path = dir / c.name] {
      auto read = files::read_file(path);
      return read ? std::pair{*read, false}
                  : std::pair{"!" + read.error().to_string(), files::names_nothing(read.error())};
    });
    ASSERT_TRUE(outcome);
    auto [text, nothing] = *outcome;
    EXPECT_EQ(text, c.outcome);
    EXPECT_EQ(nothing, c.nothing);
  }
  // A caller may refuse links and bound what is read.
  auto bounded = files::read_file(dir / "file.json", {.limit = 1});
  ASSERT_TRUE(bounded);
  EXPECT_EQ(*bounded, "{");
  auto linked = files::read_file(dir / "linked.json", {.follow_links = false});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), errno_text(ELOOP));
  // The descriptor for a streaming reader reads like the whole file.
  auto opened = files::open_regular_file(dir / "linked.json");
  ASSERT_TRUE(opened);
  char bytes[4] = {};
  EXPECT_EQ(::read(opened->get(), bytes, sizeof bytes), 2);
  EXPECT_FALSE(files::open_regular_file(dir / "pipe.json"));
}

// A file longer than its reader takes is refused, by the length it claims
// before any byte is read (a sparse file may claim any), or once more bytes
// arrive than it claimed; a bound that cuts the read refuses nothing.
TEST(ReadFile, RefusesAFileLongerThanItsBoundWithoutReadingIt) {
  TempDir dir;
  testing::write_text(dir / "five.json", "12345");
  {
    std::ofstream sparse(dir / "sparse.json");
  }
  fs::resize_file(dir / "sparse.json", std::uintmax_t{64} << 30);  // 64 GiB of nothing
  struct Case {
    const char* name;
    files::ReadOptions options;
    std::string outcome;  // the bytes, or "!" and the error
  };
  const Case cases[] = {
      {"five.json", {.max_size = 5}, "12345"},
      {"five.json", {.max_size = 4}, "!the file is larger than 4 bytes"},
      {"five.json", {.limit = 2, .max_size = 4}, "12"},
      {"five.json", {.limit = 5, .max_size = 5}, "12345"},
      {"sparse.json", {}, "!the file is larger than " + std::to_string(files::kDefaultReadLimit) + " bytes"},
      {"sparse.json", {.max_size = files::kSettingsFileLimit}, "!the file is larger than 1048576 bytes"},
      {"sparse.json", {.limit = 3}, std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " up to " + std::to_string(c.options.max_size));
    auto outcome = within_two_seconds([path = dir / c.name, options = c.options] {
      auto read = files::read_file(path, options);
      return read ? std::pair{*read, false} : std::pair{"!" + read.error().to_string(), files::is_too_large(read.error())};
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, c.outcome);
    EXPECT_EQ(outcome->second, c.outcome.starts_with("!"));
  }
  // A file within its bound costs its own length once, not twice.
  fs::resize_file(dir / "sparse.json", std::uintmax_t{8} << 20);
  auto whole = files::read_file(dir / "sparse.json");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), std::size_t{8} << 20);
  EXPECT_LT(whole->capacity(), whole->size() + (std::size_t{1} << 16));
  // The refusal is in this program's words, not the system's.
  auto refused = files::read_file(dir / "five.json", {.max_size = 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(files::failure_reason(refused.error()), "the file is larger than 1 bytes");
}

// A file that a library opens by name is looked at first: a regular file or
// nothing passes, and a named pipe is refused without being opened.
TEST(CheckRegularOrAbsent, PassesFilesAndNothingAndRefusesTheRest) {
  TempDir dir;
  place_every_kind(dir.path(), ".db", "", "/dev/null");
  struct Case {
    const char* name;
    bool follow_links;
    std::string outcome;  // "" when it passes, else the error
  };
  const Case cases[] = {
      {"file.db", true, ""},
      {"linked.db", true, ""},
      {"absent.db", true, ""},
      {"linked.db", false, ""},  // the opener refuses the link itself
      {"device.db", false, ""},
      {"pipe.db", true, "not a regular file"},
      {"device.db", true, "not a regular file"},
      {"folder.db", true, "Is a directory (os error 21)"},
      {"file.db/inside", true, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow_links ? "" : " without links"));
    auto checked = files::check_regular_or_absent(dir / c.name, c.follow_links);
    EXPECT_EQ(checked ? "" : checked.error().to_string(), c.outcome);
  }
}

// A log appended where it lies is opened as a file is read: at once, and
// only when it is a regular file (a named pipe with no reader would stall a
// writing open, and with one it would take the lines and never keep them).
TEST(OpenToWrite, AppendsOnlyToRegularFilesAndNeverWaits) {
  TempDir dir;
  place_every_kind(dir.path(), ".jsonl", "a\n", "/dev/null");
  struct Case {
    const char* name;
    int flags;
    std::string outcome;  // "" when the line went in, else "!" and the error
  };
  const Case cases[] = {
      {"file.jsonl", O_WRONLY | O_APPEND, ""},
      {"linked.jsonl", O_RDWR | O_APPEND, ""},
      {"new.jsonl", O_WRONLY | O_APPEND | O_CREAT, ""},
      {"pipe.jsonl", O_WRONLY | O_APPEND | O_CREAT, "!not a regular file"},
      {"pipe.jsonl", O_RDWR | O_APPEND | O_CREAT, "!not a regular file"},
      {"device.jsonl", O_WRONLY | O_APPEND | O_CREAT, "!not a regular file"},
      {"folder.jsonl", O_WRONLY | O_APPEND, "!Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ((c.flags & O_RDWR) ? " read-write" : ""));
    auto outcome = within_two_seconds([path = dir / c.name, flags = c.flags]() -> std::string {
      auto fd = files::open_regular_file_to_write(path, flags, 0640);
      if (!fd) return "!" + fd.error().to_string();
      auto written = files::write_all(fd->get(), "b\n");
      return written ? "" : "!" + written.error().to_string();
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.outcome);
  }
  EXPECT_EQ(testing::read_text(dir / "file.jsonl"), "a\nb\nb\n");
  EXPECT_EQ(testing::read_text(dir / "new.jsonl"), "b\n");
  EXPECT_EQ(fs::status(dir / "new.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(dir / "pipe.jsonl").type(), fs::file_type::fifo);
  // The system's own words, for callers that print them without a number.
  auto refused = files::open_regular_file_to_write(dir / "folder.jsonl", O_WRONLY);
  ASSERT_FALSE(refused);
  EXPECT_EQ(files::failure_reason(refused.error()), "Is a directory");
  auto pipe = files::open_regular_file_to_write(dir / "pipe.jsonl", O_WRONLY);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(files::failure_reason(pipe.error()), "not a regular file");
}

TEST(AtomicWrite, ReplacesContentKeepsModeAndLeavesNoTemp) {
  TempDir dir;
  fs::path target = dir / "a.json";
  ASSERT_TRUE(files::write_file_atomic(target, "one"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(files::write_file_atomic(target, "two"));
  EXPECT_EQ(testing::read_text(target), "two");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailureLeavesOldContentAndNoTemp) {
  TempDir dir;
  fs::path target = dir / "sub";
  fs::create_directories(target / "x");  // a non-empty folder cannot be renamed over
  auto s = files::write_file_atomic(target, "data");
  EXPECT_FALSE(s);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A save removes the temporary files of its own file that killed writers
// left, and only those: one that a writer holds stays, so does one that
// changed within the hour (an earlier release held none of its own), and so
// does every other name, another program's or another file's. Those of
// another file go at that file's first save.
TEST(AtomicWrite, ASaveRemovesTheDeadTempsOfItsOwnFileOnly) {
  TempDir dir;
  using testing::kYoungTempAge;
  const testing::TempFileCase cases[] = {
      {".a.json.tmpAbC123", false, true},
      {".a.json.tmpHeLd12", true, false},
      {".a.json.tmpYoUng1", false, false, kYoungTempAge},
      {".notes.txt.tmpAbCdEf", false, false},
      {".notes.txt.newAbCdEf", false, false},
      {".b.json.tmpAbC123", false, false},
      {".a.json.tmpAbC12", false, false},
      {"a.json.tmpAbC123", false, false},
      {".tmpAbC123", false, false},
      {".a.json.tmpAb_123", false, false},
      {"b.json", false, false},
  };
  std::vector<files::UniqueFd> writers;
  for (const auto& c : cases)
    writers.push_back(testing::write_temp_file(dir / c.name, "partial", c.held, c.age));
  fs::create_directory(dir / ".a.json.tmpFolder");
  testing::write_temp_file(dir / ".b.json.newXyZ789", "partial", false);
  ASSERT_TRUE(files::write_file_atomic(dir / "a.json", "new"));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / ".a.json.tmpFolder"));
  EXPECT_EQ(testing::read_text(dir / "a.json"), "new");

  ASSERT_TRUE(files::create_file_exclusive(dir / "b.json", "x").has_value());
  EXPECT_FALSE(fs::exists(dir / ".b.json.newXyZ789"));
  ASSERT_TRUE(files::write_file_atomic(dir / "b.json", "new"));
  EXPECT_FALSE(fs::exists(dir / ".b.json.tmpAbC123"));
  EXPECT_TRUE(fs::exists(dir / ".notes.txt.tmpAbCdEf"));
}

TEST(CreateExclusive, NeverReplacesAnExistingFile) {
  TempDir dir;
  fs::path target = dir / "config.toml";
  auto first = files::create_file_exclusive(target, "first");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = files::create_file_exclusive(target, "second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(testing::read_text(target), "first");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(LockFile, ExcludesSecondHolderUntilReleased) {
  TempDir dir;
  fs::path lock_path = dir / ".x.lock";
  auto first = files::LockFile::acquire(lock_path);
  ASSERT_TRUE(first && first->has_value());
  auto second = files::LockFile::acquire(lock_path, files::LockFile::Wait::try_once);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = files::LockFile::acquire(lock_path, files::LockFile::Wait::try_once);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST(Process, PipesInputAndOutputWithoutDeadlock) {
  // More than a pipe buffer in both directions at once.
  std::string big(1 << 20, 'x');
  process::Command c{.argv = {"sh", "-c", "cat; echo done >&2"}, .stdin_data = big};
  auto r = process::run(c);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->err, "done\n");
}

TEST(Process, InputFromDevNullWhenAsked) {
  process::Command c{.argv = {"sh", "-c", "readlink /proc/self/fd/0"}, .stdin_null = true};
  auto r = process::run(c);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, "/dev/null\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  fs::path marker = dir / "marker";
  process::Command c;
  c.argv = {"sh", "-c", "(sleep 2; touch " + marker.string() + ") & sleep 30"};
  c.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = process::run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(marker)) << "the grandchild outlived the time limit";
}

TEST(Process, ExitCodeEnvironmentAndMissingProgram) {
  process::Command c{.argv = {"sh", "-c", "printf %s \"$FOO\"; exit 3"}};
  c.env_overrides["FOO"] = "bar";
  auto r = process::run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "bar");
  auto missing = process::run({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Could not start /nonexistent/program: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace wendro
