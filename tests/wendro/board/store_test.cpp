// The board store and the board operations against real files in a private
// data folder.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.hpp"
#include "wendro/board/operations.hpp"
#include "wendro/board/store.hpp"

// While set, the named step of replacing a file fails with EIO, as on a
// disk that fails: "mkostemp" (making the temporary file), "fchmod" (giving
// the written copy its mode), "fsync" or "rename".
std::string g_failing_call;

namespace {
// RTLD_NEXT finds the next definition of the name after this program's own, which is the C
// library's. Without it the wrappers below would call themselves. F has to spell the exact
// signature, since the cast checks nothing.
template <typename F>
F real_call(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
// Sets errno before reporting the refusal, because the caller of a failed system call reads its
// reason there; EIO becomes "Input/output error (os error 5)" in the messages.
bool refused(const char* name) {
  if (g_failing_call != name) return false;
  errno = EIO;
  return true;
}
}  // namespace

// Takes the place of the C library's function for the code under test by having the same name and
// C linkage. The real function is looked up once, on the first call that is let through.
extern "C" int mkostemp(char* name, int flags) {
  if (refused("mkostemp")) return -1;
  static const auto real = real_call<int (*)(char*, int)>("mkostemp");
  return real(name, flags);
}
// __THROW repeats the exception specification of the C library's own declaration, so that both
// agree, as the language requires. fsync and write are declared without it.
extern "C" int fchmod(int fd, mode_t mode) __THROW {
  if (refused("fchmod")) return -1;
  static const auto real = real_call<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}
extern "C" int fsync(int fd) {
  if (refused("fsync")) return -1;
  static const auto real = real_call<int (*)(int)>("fsync");
  return real(fd);
}
// While g_write_error is set, the next write to a descriptor takes at most
// g_write_room bytes and every write after it fails with g_write_error: a
// disk that fills up, or a file that reaches its size limit, mid-append.
int g_write_error = 0;
std::size_t g_write_room = 0;
// The failure is not tied to one descriptor: it hits writes to other descriptors as well. A test
// therefore sets it just around the call it examines.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = real_call<ssize_t (*)(int, const void*, size_t)>("write");
  if (g_write_error == 0) return real(fd, data, size);
  if (g_write_room == 0) {
    errno = g_write_error;
    return -1;
  }
  // A short count is a success to the caller, which has to write the rest in a second call. That
  // call then fails, with the first part already in the file.
  const ssize_t n = real(fd, data, std::min(size, g_write_room));
  g_write_room = 0;
  return n;
}
extern "C" int rename(const char* from, const char* to) __THROW {
  if (refused("rename")) return -1;
  static const auto real = real_call<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

namespace wendro::board {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

const Author kAgent{"dev", "cli"};
const Author kOther{"qa", "web"};

// Gives each test a data folder of its own. post() goes through the real operation, while line(),
// posted() and with_ids() build file text by hand, for states the operations would not write, such
// as old dates or lines in a broken order.
class BoardStore : public ::testing::Test {
 protected:
  // Declared before env, whose initializer needs its path. Members are destroyed in reverse order,
  // so env goes first and the folder after it.
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  fs::path folder() const { return temp / "data" / "boards" / "proj"; }
  fs::path file(const std::string& board) const { return folder() / (board + ".jsonl"); }

  // A failed post is recorded and an empty list returned. ASSERT macros cannot be used here,
  // because they return without a value and this method has one to return.
  std::vector<BoardEntry> post(const std::string& board, std::vector<std::string> titles, Time now = now_time()) {
    std::vector<NewBoardEntry> entries;
    for (auto& t : titles) entries.push_back({EntryKind::task, t, ""});
    auto posted = post_board_entries("proj", board, now, entries, kAgent);
    EXPECT_TRUE(posted) << posted.error().to_string();
    return posted ? *posted : std::vector<BoardEntry>{};
  }
  // Text after the last line feed counts as a line too, so a torn or unterminated end shows up in
  // the count. Empty lines are kept.
  std::vector<std::string> lines(const std::string& board) const {
    std::vector<std::string> out;
    std::string text = read_text(file(board)), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) out.push_back(line);
    return out;
  }
  // A line as a writer would write it.
  static std::string line(Time at, const Author& by, BoardChange body) {
    body.at = at;
    body.by = by;
    return *codec::to_json_text(body) + "\n";
  }
  static BoardChange posted(std::uint64_t id, Time at) {
    BoardChange c;
    c.change = ChangeKind::posted;
    c.entry = BoardEntry{id, EntryKind::task, EntryStatus::open, "t", "", kAgent, std::nullopt, kAgent, at, at, 1};
    return c;
  }
  static BoardChange with_ids(ChangeKind kind, std::vector<std::uint64_t> ids) {
    BoardChange c;
    c.change = kind;
    c.ids = std::move(ids);
    return c;
  }
};

// A whole-file rewrite that fails names the step that failed, leaves the
// board as it was and no copy beside it.
TEST_F(BoardStore, AFailedRewriteNamesItsStep) {
  post("b1", {"one"});
  const std::string before = read_text(file("b1"));
  auto loaded = load_board_file(file("b1"));
  ASSERT_TRUE(loaded && *loaded);
  const struct {
    const char* call;
    std::string text;
  } cases[] = {
      {"mkostemp", "create a temporary file in " + folder().string()},
      {"fchmod", "write the copy of " + file("b1").string()},
      {"fsync", "sync the copy of " + file("b1").string()},
      {"rename", "replace the board file " + file("b1").string()},
  };
  for (const auto& c : cases) {
    g_failing_call = c.call;
    // The changes just loaded are written back unchanged, so a rewrite that succeeds has to
    // produce the same bytes, as the last lines of the test show.
    auto written = write_board_file(file("b1"), (*loaded)->changes);
    // Cleared before the assertions: a failed ASSERT leaves the test at once, and the variable is
    // global, so later tests would fail as well.
    g_failing_call.clear();
    ASSERT_FALSE(written) << c.call;
    EXPECT_EQ(written.error().to_string(), c.text + ": Input/output error (os error 5)") << c.call;
    EXPECT_EQ(read_text(file("b1")), before) << c.call;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".lock", "b1.jsonl"})) << c.call;
  }
  EXPECT_TRUE(write_board_file(file("b1"), (*loaded)->changes));
  EXPECT_EQ(read_text(file("b1")), before);
}

TEST_F(BoardStore, ReadingANewProjectCreatesNothing) {
  // A board that does not exist is a success without a value, distinct from an error: the outer
  // result holds, the inner one is empty.
  auto read = read_board_entries("proj", "b1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(list_project_boards("proj")->empty());
}

TEST_F(BoardStore, PostWritesOneCompactLinePerEntryAndNumbersFromOne) {
  auto entries = post("b1", {"one", "two", "three"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 1u);
  EXPECT_EQ(entries[2].id, 3u);
  EXPECT_TRUE(fs::exists(folder() / ".lock"));
  EXPECT_EQ(fs::file_size(folder() / ".lock"), 0u);
  auto text = lines("b1");
  ASSERT_EQ(text.size(), 3u);
  EXPECT_TRUE(text[0].starts_with(R"({"at":")")) << text[0];
  EXPECT_NE(text[0].find(R"(,"by":{"role":"dev","client":"cli"},"change":"posted","entry":{"id":1,"kind":"task",)"),
            std::string::npos)
      << text[0];
  EXPECT_EQ(read_text(file("b1")).back(), '\n');
  auto read = read_board_entries("proj", "b1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), 3u);
}

TEST_F(BoardStore, UnreadableLinesAndBrokenRulesNameTheLine) {
  const Time t = parse_time("2026-01-01T00:00:00Z").value();
  // message is only a part of the expected error. In the case that removes {1, 1}, the first 1
  // takes the entry off the board and the second finds it gone, so a repeated id within one line
  // is an error. The largest id is refused because the next one, 18446744073709551615 + 1, would
  // wrap to 0.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF" + line(t, kAgent, posted(1, t)), "line 1 cannot be read; fix or delete it"},
      {line(t, kAgent, posted(1, t)) + "\n", "line 2 cannot be read; fix or delete it"},
      {R"({"at":"2026-01-01T00:00:00Z","by":{},"change":"moved","ids":[]})", "line 1 cannot be read"},
      {R"({"at":"2026-01-01T00:00:00Z","by":{},"change":"updated","id":1})", "missing field `revision`"},
      {line(t, kAgent, posted(1, t)) + line(t, kAgent, posted(1, t)),
       "line 2 does not fit the lines before it; fix or delete it: posts #1, which is on the board already"},
      {line(t, kAgent, with_ids(ChangeKind::removed, {1})), "removes #1, which is not on the board"},
      {line(t, kAgent, posted(1, t)) + line(t, kAgent, with_ids(ChangeKind::removed, {1, 1})),
       "removes #1, which is not on the board"},
      {line(t, kAgent, with_ids(ChangeKind::restored, {4})), "restores #4, which was not removed"},
      {line(t, kAgent, posted(1, t)) + line(t, kAgent, with_ids(ChangeKind::erased, {1})),
       "erases #1, which is on the board"},
      {line(t, kAgent, with_ids(ChangeKind::erased, {})) + line(t, kAgent, BoardChange{.change = ChangeKind::snapshot,
                                                                                       .next_id = 0,
                                                                                       .entries = {{}},
                                                                                       .removed = {{}},
                                                                                       .cleared = false}),
       "is a snapshot, and only the first line of a board file can be one"},
      // Ids and revisions at the top of the range: nothing wraps to 0.
      {line(t, kAgent, posted(std::numeric_limits<std::uint64_t>::max(), t)),
       "line 1 does not fit the lines before it; fix or delete it: posts #18446744073709551615, and no id can "
       "follow it"},
      {line(t, kAgent, with_ids(ChangeKind::erased, {std::numeric_limits<std::uint64_t>::max()})),
       "does not fit the lines before it"},
  };
  for (const auto& c : cases) {
    write_text(file("b1"), c.text);
    auto read = read_board_entries("proj", "b1");
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().to_string().find(c.message), std::string::npos) << read.error().to_string();
    EXPECT_TRUE(read.error().to_string().starts_with("the board file " + file("b1").string() + " line "));
  }
  // The other boards of the project still list; the broken one says why.
  post("b2", {"fine"});
  auto list = list_project_boards("proj");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "b2");
  EXPECT_EQ((*list)[1].name, "b1");
  EXPECT_TRUE((*list)[1].unreadable);
}

TEST_F(BoardStore, AWriteAfterALastLineWithoutLineFeedStandsOnItsOwnLine) {
  const Time t = now_time();
  std::string first = line(t, kAgent, posted(1, t));
  first.pop_back();
  write_text(file("b1"), first);
  ASSERT_TRUE(read_board_entries("proj", "b1").value());
  post("b1", {"second"});
  auto read = read_board_entries("proj", "b1");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ((*read)->size(), 2u);
}

// An append that fails part-way (a full disk, the size limit, a failing
// disk) is cut back: the board reads as before and takes the next post.
TEST_F(BoardStore, AFailedAppendIsCutBack) {
  // room is how much of the line gets into the file before the error: 2590 bytes leave its
  // beginning, 1 leaves a single byte, 0 leaves nothing to cut back.
  const struct {
    int error;
    std::size_t room;
    const char* text;
  } cases[] = {
      {ENOSPC, 2590, "No space left on device (os error 28)"},
      {EFBIG, 1, "File too large (os error 27)"},
      {EIO, 0, "Input/output error (os error 5)"},
  };
  post("b1", {"one", "two"});
  std::size_t posted = 2;
  for (const auto& c : cases) {
    const std::string before = read_text(file("b1"));
    std::vector<NewBoardEntry> entries{{EntryKind::note, "long", std::string(6000, 'x')}};
    g_write_error = c.error;
    g_write_room = c.room;
    auto failed = post_board_entries("proj", "b1", now_time(), entries, kAgent);
    g_write_error = 0;
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().to_string(), "append to the board file " + file("b1").string() + ": " + c.text);
    EXPECT_EQ(read_text(file("b1")), before) << c.text;
    // A leftover fragment would join this line and make the board unreadable. Three rounds bring
    // the entries from 2 to 5, as no failed post is counted.
    post("b1", {"after"});
    ++posted;
    auto read = read_board_entries("proj", "b1");
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().to_string());
    EXPECT_EQ((*read)->size(), posted) << c.text;
  }
}

// A last line that a crash left torn is left out with one line on standard
// error; the next post cuts it off and stands on a line of its own. A torn
// line with lines after it is still an error.
TEST_F(BoardStore, ATornLastLineIsLeftOutAndCutOffByTheNextPost) {
  post("b1", {"one", "two"});
  const std::string whole = read_text(file("b1"));
  std::string torn = line(now_time(), kAgent, posted(3, now_time()));
  // The searched text has 9 characters, so adding 10 keeps the opening quote and the one-letter
  // title "t". The added byte starts a two-byte character whose second byte is missing.
  torn = torn.substr(0, torn.find("\"title\":\"") + 10) + "\xC3";  // cut inside a character
  write_text(file("b1"), whole + torn);

  ::testing::internal::CaptureStderr();
  auto read = read_board_entries("proj", "b1");
  auto again = read_board_entries("proj", "b1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read && *read) << read.error().to_string();
  EXPECT_EQ((*read)->size(), 2u);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(file("b1").string()), std::string::npos) << err;

  post("b1", {"three"});
  EXPECT_TRUE(read_text(file("b1")).starts_with(whole));
  // Three lines: the two whole ones and the new one. The torn text is neither kept nor joined to
  // the new line.
  EXPECT_EQ(lines("b1").size(), 3u);
  read = read_board_entries("proj", "b1");
  ASSERT_TRUE(read && *read) << read.error().to_string();
  EXPECT_EQ((*read)->size(), 3u);

  // Without the stray byte the line is valid text but still cut JSON. What makes it an error now
  // is the line that follows it.
  torn.pop_back();
  write_text(file("b1"), whole + torn + "\n" + line(now_time(), kAgent, posted(9, now_time())));
  read = read_board_entries("proj", "b1");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().to_string().find("line 3 cannot be read; fix or delete it"), std::string::npos)
      << read.error().to_string();
}

TEST_F(BoardStore, ReplayRulesForUpdatesRemovalsClearsAndRestores) {
  post("b1", {"one", "two"});
  // The argument after the id is the revision the caller last saw; it has to match the entry's
  // current one, and a successful update adds 1. Here 1 becomes 2, then 3 and 4 in the next two
  // updates.
  auto taken = update_board_entry("proj", "b1", kOther, 1, 1, {.status = EntryStatus::taken});
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(taken->taken_by, kOther);
  EXPECT_EQ(taken->revision, 2u);
  // Finishing keeps who took the entry, though another author finishes it. Reopening below clears
  // it.
  auto done = update_board_entry("proj", "b1", kAgent, 1, 2, {.status = EntryStatus::done});
  EXPECT_EQ(done->taken_by, kOther);
  auto open = update_board_entry("proj", "b1", kAgent, 1, 3, {.title = " one ", .status = EntryStatus::open});
  EXPECT_FALSE(open->taken_by);
  EXPECT_EQ(open->title, "one");
  EXPECT_EQ(open->revision, 4u);

  // A stale revision is refused, recorded, and names who changed the entry.
  auto stale = update_board_entry("proj", "b1", kOther, 1, 1, {.content = "x"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(),
            "#1 on `b1` changed since revision 1: it is at revision 4, changed by dev (cli) just now. Show it again, "
            "then update with revision 4 if your change still applies.");
  // The refusal adds a line with the revision asked for and the current one, while the entry
  // itself stays at revision 4.
  EXPECT_NE(lines("b1").back().find(R"("change":"refused","id":1,"revision":1,"current":4)"), std::string::npos);

  EXPECT_EQ(update_board_entry("proj", "b1", kAgent, 1, 4, {}).error().to_string(),
            "update: give at least one of title, content or status to change.");
  EXPECT_EQ(update_board_entry("proj", "b1", kAgent, 9, 1, {.content = ""}).error().to_string(),
            "#9 is not on `b1`; it may have been removed. List the board to see what is there.");
  EXPECT_EQ(update_board_entry("proj", "nope", kAgent, 1, 1, {.content = ""}).error().to_string(),
            "No board `nope` in this project. Check the name against the list of boards, or post to it to start it.");

  ASSERT_TRUE(remove_board_entries("proj", "b1", kAgent, {2}));
  // One call is split into three groups: 1 is removed now, 2 went in the call before, 99 is not
  // known. The repeated 1 counts once, and the line written names only 1.
  auto removed = remove_board_entries("proj", "b1", kAgent, {1, 2, 99, 1});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->removed, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(removed->already_removed, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(removed->missing, (std::vector<std::uint64_t>{99}));
  EXPECT_NE(lines("b1").back().find(R"("change":"removed","ids":[1])"), std::string::npos);

  auto shown = show_board_entries("proj", "b1", {2, 77});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().to_string(),
            "#2 was removed from `b1` by dev (cli) just now. #77 not on `b1`; they may have been removed. List the "
            "board to see what is there.");

  // The board exists but has no entries left, so clearing it succeeds with a count of 0. A name
  // without a board gives ClearNoBoard and leaves no file.
  auto cleared = clear_board("proj", "b1", kAgent);
  ASSERT_TRUE(std::holds_alternative<Cleared>(cleared));
  EXPECT_EQ(std::get<Cleared>(cleared).count, 0u);
  EXPECT_TRUE(std::holds_alternative<ClearNoBoard>(clear_board("proj", "never", kAgent)));
  EXPECT_FALSE(fs::exists(file("never")));

  EXPECT_EQ(restore_board_entries("proj", "b1", kAgent, {1, 5}).error().to_string(),
            "#5 not among the removed entries of `b1`, so there is nothing to restore. Check the ids against the "
            "removed entries.");
  // The result follows the order of the request without the repeat, so 2 comes first. Restoring
  // counts as a change: entry 1 goes from revision 4 to 5, while its removal left the revision
  // alone.
  auto restored = restore_board_entries("proj", "b1", kOther, {2, 1, 2});
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->size(), 2u);
  EXPECT_EQ((*restored)[0].id, 2u);
  EXPECT_EQ((*restored)[1].revision, 5u);
  EXPECT_EQ((*restored)[1].updated_by, kOther);
  auto list = list_project_boards("proj");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].cleared);
  EXPECT_EQ((*list)[0].open_tasks, 2u);
}

TEST_F(BoardStore, AnEntryAtTheLastRevisionIsNotUpdated) {
  const Time t = now_time();
  BoardChange top = posted(1, t);
  top.entry->revision = std::numeric_limits<std::uint64_t>::max();
  write_text(file("b1"), line(t, kAgent, top));
  // The revision matches, so this is not a stale update. It is refused because adding 1 would wrap
  // to 0, and no line is written, not even a refusal.
  auto update = update_board_entry("proj", "b1", kAgent, 1, std::numeric_limits<std::uint64_t>::max(),
                                   {.content = "x"});
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().to_string().find("cannot change any more"), std::string::npos);
  EXPECT_EQ(lines("b1").size(), 1u);
}

TEST_F(BoardStore, APostThatCannotPlaceEveryEntryWritesNothing) {
  // Room for one more id only: the second entry of the call fails, and the
  // first must not be written either, so a retry posts nothing twice.
  const Time t = now_time();
  // The largest id is not given out, so a next_id one below it leaves exactly one id.
  BoardChange snap{.change = ChangeKind::snapshot,
                   .next_id = std::numeric_limits<std::uint64_t>::max() - 1,
                   .entries = {{}},
                   .removed = {{}},
                   .cleared = false};
  write_text(file("b1"), line(t, kAgent, snap) + line(t, kAgent, posted(1, t)));
  const std::string before = read_text(file("b1"));
  auto both = post_board_entries("proj", "b1", t, {{EntryKind::note, "x", ""}, {EntryKind::note, "y", ""}}, kAgent);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "posts #18446744073709551615, and no id can follow it");
  EXPECT_EQ(read_text(file("b1")), before);
  auto one = post_board_entries("proj", "b1", t, {{EntryKind::note, "x", ""}}, kAgent);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].id, std::numeric_limits<std::uint64_t>::max() - 1);
}

TEST_F(BoardStore, CompactionFoldsOldLinesAndErasesOldRemovals) {
  // Compaction measures against the retention time: old is one second past it, edge exactly at it,
  // recent inside it.
  const Time now = now_time();
  const Time old = now - kRetention - 1s;
  const Time edge = now - kRetention;
  const Time recent = now - 29 * 24h;
  // Entry 1 removed long ago (erased), 2 removed recently (kept), 3 posted
  // before the cutoff and still there; a "removed" line naming only 1 goes.
  write_text(file("b1"), line(old, kAgent, posted(1, old)) + line(old, kAgent, posted(2, old)) +
                             line(old, kAgent, posted(3, old)) + line(old, kAgent, with_ids(ChangeKind::removed, {1})) +
                             line(recent, kOther, with_ids(ChangeKind::removed, {2})));
  // Reading is what triggers the compaction here; nothing else touches the file before its lines
  // are counted.
  auto read = read_board_entries("proj", "b1");
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ((*read)->size(), 1u);
  auto text = lines("b1");
  // Four old lines become one snapshot and the recent removal stays a line of its own. Entry 2 is
  // therefore still listed in the snapshot and goes off the board when the next line is replayed.
  ASSERT_EQ(text.size(), 2u);
  EXPECT_NE(text[0].find(R"("by":{"role":"wendro","client":"compaction"},"change":"snapshot","next_id":4,"entries":[{"id":2,)"),
            std::string::npos)
      << text[0];
  // The removed list is empty because entry 1 is erased for good, yet next_id stays 4, so its
  // number is not used again.
  EXPECT_NE(text[0].find(R"("removed":[],"cleared":false})"), std::string::npos) << text[0];
  EXPECT_NE(text[1].find(R"("change":"removed","ids":[2])"), std::string::npos);
  EXPECT_EQ(post("b1", {"next"})[0].id, 4u);

  // Exactly thirty days old is not due yet.
  write_text(file("b2"), line(edge + 1s, kAgent, posted(1, edge + 1s)));
  EXPECT_FALSE(board_needs_compaction(load_board_file(file("b2"))->value().changes, now));
  EXPECT_TRUE(board_needs_compaction(load_board_file(file("b2"))->value().changes, now + 2s));
}

TEST_F(BoardStore, CompactionNeverGivesAnIdTwiceWhenTheClockSteppedBack) {
  const Time now = now_time();
  const Time old = now - kRetention - 10s;
  // Entry 5 was posted with a clock ahead of the later line's; the fold
  // point sees entries 1..2 only, the whole board goes up to 5.
  write_text(file("b1"), line(old, kAgent, posted(1, old)) + line(now - 1h, kAgent, posted(5, now - 1h)) +
                             line(old, kAgent, posted(2, old)));
  // A snapshot that counted only entries 1 and 2 would give out 3 next and later reach 5 a second
  // time; the next id has to follow 5, the highest on the whole board.
  auto read = read_board_entries("proj", "b1");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(post("b1", {"after"})[0].id, 6u);
}

TEST_F(BoardStore, ThreadsPostingAtOnceGetDistinctIds) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) post("b1", {"a", "b"});
    });
  for (auto& th : threads) th.join();
  auto read = read_board_entries("proj", "b1");
  ASSERT_TRUE(read && *read);
  // 4 threads times 10 posts of 2 entries make 80. With the last id also 80, no id was skipped,
  // and an id given twice would fail in replay as already on the board.
  ASSERT_EQ((*read)->size(), 80u);
  EXPECT_EQ((*read)->back().id, 80u);
}

TEST_F(BoardStore, AWriterWaitsForTheProjectLock) {
  post("b1", {"first"});
  // Holds the lock of the whole project, so the writer has to wait although it posts to another
  // board.
  auto held = lock_board_file("proj");
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    post("other", {"x"});
    done = true;
  });
  // The pause gives the writer time to get past a lock that does not hold. A slow start cannot
  // fail the check, since done is false until the post returns.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  // An empty handle replaces the held one, which gives up the lock. It has to happen before
  // join(), or the writer would wait for the lock and the test for the writer.
  held = LockHandle{};
  writer.join();
  EXPECT_TRUE(done);
}

TEST_F(BoardStore, ListingSkipsWhatIsNotABoard) {
  post("notes", {"n"});
  write_text(folder() / "notes.jsonl.lock", "");
  write_text(folder() / "x.txt", "");
  write_text(folder() / ".hidden.jsonl", "");
  fs::create_directories(folder() / "old.jsonl");
  auto list = list_project_boards("proj");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "notes");
}

}  // namespace
}  // namespace wendro::board
