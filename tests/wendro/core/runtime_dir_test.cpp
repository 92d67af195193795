/*
 * Checks the private folder, path and lock helpers of `runtime`, and the line protocol of
 * `inference`, against real files and sockets. The folder tests steer the result through
 * environment variables held by a `ScopedEnv` and a fresh `TempDir`, so no state passes between
 * tests. The line tests put writer and reader on the two ends of a `SocketPair`, using a thread
 * where a write might wait for its reader. Failures are told apart by message text or by the kind
 * that `io_failure` finds in the error.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/harness.hpp"
#include "wendro/core/inference_line.hpp"
#include "wendro/core/runtime_dir.hpp"

namespace wendro {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(RuntimeDir, PrivateFolderIsMadeThenCheckedNeverRepaired) {
  TempDir tmp;
  ScopedEnv env({{"XDG_RUNTIME_DIR", tmp.path().string()}});
  auto folder = runtime::ensure_temp_dir();
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(*folder, tmp.path() / "wendro");
  struct stat st{};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries: 040700 & 0777 is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(folder->c_str(), 0755);
  auto open_to_others = runtime::ensure_temp_dir();
  ASSERT_FALSE(open_to_others);
  EXPECT_NE(open_to_others.error().to_string().find("can be read by other users"), std::string::npos);
  ::stat(folder->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "a refused folder is left as it is";

  fs::remove_all(*folder);
  // The link's target gets mode 0700, so the refusal below can come only from the link itself, not
  // from the permissions already tested above.
  fs::create_directory(tmp.path() / "elsewhere");
  ::chmod((tmp.path() / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(tmp.path() / "elsewhere", *folder);
  auto link = runtime::ensure_temp_dir();
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().to_string().find("is not a folder"), std::string::npos);
}

TEST(RuntimeDir, FallsBackToAPerUserFolderInTmpdir) {
  TempDir tmp;
  ScopedEnv env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}});
  auto folder = runtime::ensure_temp_dir();
  ASSERT_TRUE(folder) << folder.error().to_string();
  // The user id keeps users who share one TMPDIR apart: id 1000 gets `wendro-1000`.
  EXPECT_EQ(*folder, tmp.path() / ("wendro-" + std::to_string(::getuid())));
}

TEST(RuntimeDir, ReplaceExtension) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  // Only what follows the last dot is replaced, so `a.b.c` becomes `a.b.lock`. A leading dot
  // starts a name, not an extension, and `..` has none, so both gain `.lock` at the end.
  for (const Case& c : {Case{"/t/embed-abc.json", "lock", "/t/embed-abc.lock"},
                        Case{"/t/embed-abc.json", "1234.tmp", "/t/embed-abc.1234.tmp"},
                        Case{"/t/a.b.c", "lock", "/t/a.b.lock"},
                        Case{"/t/.hidden", "lock", "/t/.hidden.lock"},
                        Case{"/t/plain", "lock", "/t/plain.lock"},
                        Case{"/t/..", "lock", "/t/...lock"}}) {
    EXPECT_EQ(runtime::replace_extension(c.path, c.extension).string(), c.expected) << c.path;
  }
}

TEST(RuntimeDir, OwnerLockExcludesOtherHoldersUntilClosed) {
  TempDir tmp;
  const fs::path endpoint = tmp.path() / "embed-x.json";
  auto held = runtime::acquire_owner_lock(endpoint);
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(held->path(), tmp.path() / "embed-x.lock");
  EXPECT_FALSE(fs::exists(endpoint));
  // Being locked out is no error: the call succeeds with an empty optional. Both attempts come
  // from one process, so a plain per-process `fcntl` record lock would not pass here.
  auto probe = runtime::try_owner_lock(endpoint);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->has_value());
  { auto release = std::move(*held); }
  // The block above moved the lock into a local that died at its brace, so the lock is free
  // although `held` is still in scope.
  auto again = runtime::try_owner_lock(endpoint);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());

  // The parent folder is not created, and the error names the lock's path rather than the
  // endpoint's.
  auto missing = runtime::acquire_owner_lock(tmp.path() / "no" / "such.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "failed to open " + (tmp.path() / "no" / "such.lock").string());
}

// Owns both descriptors; -1 marks an end already closed, so the destructor cannot close a number
// that has since been reused.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // Gives the reader on `b` an end of stream, after whatever bytes were already sent.
  void close_a() {
    ::close(a);
    a = -1;
  }
};

TEST(InferenceLine, WriterRefusesAMessageOverTheLimitBeforeWritingAnything) {
  SocketPair pair;
  // The limit counts the newline the writer adds: limit - 1 bytes just fit, and one more is
  // refused.
  std::string big(inference::kLineLimit - 1, 'x');
  std::string received;
  // Reads while the main thread writes, since a blocking write of a long line can stall once the
  // socket's buffer is full.
  std::thread reader([&] {
    inference::LineReader r(pair.b);
    auto line = r.read_line();
    if (line && *line) received = **line;
  });
  ASSERT_TRUE(inference::write_inference_line(pair.a, big));
  reader.join();
  EXPECT_EQ(received.size(), inference::kLineLimit);

  auto refused = inference::write_inference_line(pair.a, big + "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "local inference service message exceeds byte limit");
}

TEST(InferenceLine, ReaderLimitsEndsAndDeadline) {
  {
    SocketPair pair;
    std::thread writer([&] {
      std::string over(inference::kLineLimit + 1, 'x');
      (void)inference::write_inference_line(pair.a, "{\"a\":1}");
      ::send(pair.a, over.data(), over.size(), MSG_NOSIGNAL);
    });
    inference::LineReader r(pair.b);
    auto first = r.read_line();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "{\"a\":1}\n");
    // The same reader must go on here, as it may already have buffered bytes that followed the
    // first newline.
    auto second = r.read_line();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "local inference service line exceeds byte limit");
    pair.close_a();
    writer.join();
  }
  {
    SocketPair pair;
    ::send(pair.a, "{\"a\":", 5, MSG_NOSIGNAL);
    pair.close_a();
    inference::LineReader r(pair.b);
    auto partial = r.read_line();
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().to_string(), "local inference service line is incomplete");
    ASSERT_NE(inference::io_failure(partial.error()), nullptr);
    EXPECT_EQ(inference::io_failure(partial.error())->kind, inference::IoFailure::Kind::unexpected_eof);
  }
  {
    SocketPair pair;
    ::send(pair.a, "1\n", 2, MSG_NOSIGNAL);
    pair.close_a();
    inference::LineReader r(pair.b);
    auto line = r.read_line();
    ASSERT_TRUE(line && *line);
    auto end = r.read_line();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value()) << "an end between lines is no error";
  }
  {
    SocketPair pair;
    ::send(pair.a, "\xff\n", 2, MSG_NOSIGNAL);
    // The byte 0xff occurs in no UTF-8 text; the line is complete, so its content alone makes it
    // fail.
    inference::LineReader r(pair.b);
    auto bad = r.read_line();
    ASSERT_FALSE(bad);
    EXPECT_EQ(inference::io_failure(bad.error())->kind, inference::IoFailure::Kind::invalid_data);
  }
  {
    SocketPair pair;
    inference::LineReader r(pair.b);
    // The other end stays open and silent, so only the deadline, a point in time and not a
    // duration, can end this read.
    auto late = r.read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(late);
    EXPECT_EQ(inference::io_failure(late.error())->kind, inference::IoFailure::Kind::timed_out);
  }
}

// `ok_line` inserts its argument as it stands, so that must already be JSON, with empty text
// becoming null; `err_line` takes plain text and escapes it.
TEST(InferenceLine, ResultWrapper) {
  EXPECT_EQ(inference::ok_line(""), "{\"Ok\":null}");
  EXPECT_EQ(inference::ok_line("{\"op\":\"stopping\"}"), "{\"Ok\":{\"op\":\"stopping\"}}");
  EXPECT_EQ(inference::err_line("bad \"x\"\n"), "{\"Err\":\"bad \\\"x\\\"\\n\"}");
}

}  // namespace
}  // namespace wendro
