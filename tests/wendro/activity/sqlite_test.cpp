// The SQLite wrapper's opens: whatever stands where a database or a file
// beside it is looked for, an open ends at once.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/file_kinds.hpp"
#include "tests/support/harness.hpp"
#include "wendro/activity/sqlite.hpp"

namespace wendro::activity {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A database that is a named pipe, a device or a folder, or whose journal,
// write-ahead log or shared-memory file is a named pipe, is refused without
// waiting, read-only or not; a regular file or nothing opens as before.
TEST(SqliteOpen, RefusesWhatIsNoFileWithoutWaiting) {
  TempDir dir;
  testing::place_every_kind(dir.path(), ".sqlite", "", "/dev/zero");
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    testing::write_text(dir / (std::string("beside") + suffix + ".sqlite"), "");
    ASSERT_EQ(::mkfifo((dir / (std::string("beside") + suffix + ".sqlite" + suffix)).c_str(), 0600), 0);
  }
  struct Case {
    std::string name;
    std::string outcome;  // "" when it opens, else the error
  };
  const std::string pipe = "not a regular file";
  const Case cases[] = {
      {"file.sqlite", ""},
      {"linked.sqlite", ""},
      {"pipe.sqlite", pipe},
      {"device.sqlite", pipe},
      {"folder.sqlite", "Is a directory (os error 21)"},
      {"beside-journal.sqlite", (dir / "beside-journal.sqlite-journal").string() + ": " + pipe},
      {"beside-wal.sqlite", (dir / "beside-wal.sqlite-wal").string() + ": " + pipe},
      {"beside-shm.sqlite", (dir / "beside-shm.sqlite-shm").string() + ": " + pipe},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    SCOPED_TRACE(c.name);
    auto outcome = testing::within_two_seconds([path] {
      auto read_only = Connection::open_with_flags(path, SQLITE_OPEN_READONLY);
      auto writing = Connection::open(path);
      return std::pair{read_only ? "" : read_only.error().to_string(), writing ? "" : writing.error().to_string()};
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, c.outcome);
    EXPECT_EQ(outcome->second, c.outcome.empty() ? "" : "Failed to open " + path + ": " + c.outcome);
  }
  EXPECT_EQ(fs::status(dir / "pipe.sqlite").type(), fs::file_type::fifo);
  // Nothing at the path: a writing open creates the database, memory needs no file.
  EXPECT_TRUE(Connection::open((dir / "new.sqlite").string()));
  EXPECT_TRUE(fs::is_regular_file(dir / "new.sqlite"));
  EXPECT_TRUE(Connection::open(":memory:"));
}

}  // namespace
}  // namespace wendro::activity
