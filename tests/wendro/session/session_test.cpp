/*
 * Checks how session state moves between the live table, its locked handles and the JSON records
 * on disk. An id is checked first, opening then loads or creates a state in a table, a guard gives
 * access to that state, and a save replaces the record through a temporary file. The sweep and the
 * final flush work on the same tables and records, so many tests hold a handle or a guard on
 * purpose to see whether a session in use is left alone. The file tests point the data folder at a
 * temporary directory through the environment, which has to happen before a record is touched.
 * Live session counts and save failure reports are kept process-wide, so tests compare against a
 * starting count or use distinct causes.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/held_temp.hpp"
#include "tests/wendro/session/table_fill.hpp"
#include "wendro/core/files.hpp"
#include "wendro/server/sync.hpp"
#include "wendro/session/session.hpp"

namespace wendro::session {
namespace {

using wendro::testing::ScopedEnv;
using wendro::testing::TempDir;
using wendro::testing::read_text;
using wendro::testing::write_text;

class SessionFiles : public ::testing::Test {
 protected:
  TempDir temp;
  // Declared after temp because its initializer uses the temporary path; members are built in the
  // order of their declaration.
  ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  fs::path sessions() const { return temp / "data" / "sessions"; }
  fs::path record(const std::string& id) const { return sessions() / (id + ".json"); }

  // The names are sorted because a directory iterator gives them in no fixed order, and the tests
  // compare whole lists.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(sessions())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Only the permission bits are kept, so the result compares directly with values such as 0600. If
// stat fails, the zeroed struct gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

record::Usage usage(std::string label) {
  record::Usage u;
  u.label = std::move(label);
  u.calls = 1;
  return u;
}

TEST(SessionId, AcceptsOrRefusesWithItsReason) {
  const std::string path = "it must not be empty or contain '/', '\\' or '..'";
  const std::string control = "it must not contain control characters";
  const std::string length = "it must not be longer than 200 bytes";
  struct Case {
    std::string id;
    std::string reason;  // empty: accepted
  };
  // The table also fixes which reason wins when several apply: 300 slashes are refused for the
  // path rule and 201 tabs for the control rule, although both are too long. Length counts bytes,
  // with 200 accepted and 201 refused. "a\xC2\x85" ends in the UTF-8 form of U+0085, a control
  // character, while the two bytes of "\xC3\xA9" are an ordinary letter. The id with a zero byte
  // needs its explicit length of 3, or it would end at "a".
  const std::vector<Case> cases = {
      {"", path},       {"a/b", path},      {"a\\b", path},   {"..", path},
      {"a..b", path},   {"x..", path},      {"a.b", ""},       {".x", ""},
      {"x.", ""},       {"a b", ""},        {"a:b", ""},       {"s\xC3\xA9", ""},
      {std::string("a\0b", 3), control},   {"a\nb", control}, {"a\x7f", control},
      {"a\xC2\x85", control},              {std::string(200, 'x'), ""},
      {std::string(201, 'x'), length},       {std::string(300, '/'), path},
      {std::string(201, '\t'), control},
  };
  for (const auto& c : cases) {
    auto result = check_session_id(c.id);
    if (c.reason.empty()) {
      EXPECT_TRUE(result) << quote_session_id(c.id);
    } else {
      ASSERT_FALSE(result) << quote_session_id(c.id);
      EXPECT_EQ(result.error().to_string(), "invalid session id " + quote_session_id(c.id) + ": " + c.reason);
    }
  }
}

TEST(SessionId, RefusalQuotesTheId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", R"("a/b")"},
      {"a\"/", R"("a\"/")"},
      {std::string("\t\r\n\0/", 5), R"("\t\r\n\0/")"},
      {"\x01/", R"("\u{1}/")"},
  };
  for (const auto& [id, shown] : cases) {
    auto result = check_session_id(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "invalid session id " + shown + ": it must not be empty or contain '/', '\\' or '..'");
  }
}

TEST_F(SessionFiles, SavedRecordComesBackAfterRestart) {
  {
    // This table, its handle and its guard end with the block, so the second table below has no
    // live entry to reuse and must read the record from disk.
    SessionTable table;
    auto handle = *open_live_session(table, "s1", "model-a");
    SessionGuard guard(handle);
    auto& s = guard.state();
    s.data.info.role = "builder";
    s.data.workdir = "/w";
    s.data.resolutions.push_back({.text = "do it", .joining = true});
    // Pending usage and pending notices part ways on a save: the usage is written to the record
    // and comes back, the notice is lost with the process state.
    s.pending->add({.usage = {usage("u1"), usage("u2")}});
    s.pending->push_notice("not saved");
    ASSERT_TRUE(save_session_record(s));
  }
  EXPECT_EQ(mode_of(temp / "data"), 0700u);
  EXPECT_EQ(mode_of(sessions()), 0700u);
  EXPECT_EQ(mode_of(record("s1")), 0600u);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"s1.json"});

  SessionTable table;
  auto handle = *open_live_session(table, "s1", "model-b");
  SessionGuard guard(handle);
  auto& s = guard.state();
  EXPECT_EQ(s.data.info.name, "s1");
  // The record keeps the model the session was created with, while model_name follows the caller
  // that opened it this time.
  EXPECT_EQ(s.data.info.model, "model-a");
  EXPECT_EQ(s.model_name, "model-b");
  EXPECT_EQ(s.role_name, "builder");
  EXPECT_EQ(s.data.workdir, "/w");
  ASSERT_EQ(s.data.resolutions.size(), 1u);
  // A state loaded from a record still has its setup pending; one created because the record was
  // unreadable does not, as UnreadableRecordIsKeptAsideAndReported checks.
  EXPECT_TRUE(s.setup_pending);
  // Loading moves the saved usage out of the record's data into the pending box. Left in both
  // places, it could be counted twice.
  EXPECT_TRUE(s.data.pending_usage.empty());
  auto parts = s.pending->take();
  EXPECT_EQ(parts.usage, (std::vector<record::Usage>{usage("u1"), usage("u2")}));
  EXPECT_TRUE(parts.notices.empty());
}

TEST_F(SessionFiles, LoadEdges) {
  // A missing record is a success that holds no state, not an error. The attempt to load still
  // creates the sessions folder.
  EXPECT_FALSE(load_session_record("none", "m").value());
  EXPECT_TRUE(fs::is_directory(sessions()));

  // An empty object is a valid record. The id comes from the argument, but the name stays empty
  // and the creation time 0; neither is filled in as it would be for a new session.
  write_text(record("empty"), "{}");
  auto empty = load_session_record("empty", "m");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->id, "empty");
  EXPECT_EQ((*empty)->data.info.name, "");
  EXPECT_EQ((*empty)->data.info.created_at, 0u);

  write_text(record("trail"), "{} x");
  auto trail = load_session_record("trail", "m");
  ASSERT_FALSE(trail);
  // The column counts from one: in "{} x" the object takes columns 1 and 2, the space 3, and the
  // stray x is at 4. The same reason is also attached as a typed detail, so that a caller can tell
  // an unreadable record from other failures.
  EXPECT_EQ(trail.error().to_string(), "Failed to parse " + record("trail").string() + ": trailing characters at line 1 column 4");
  ASSERT_NE(trail.error().find_detail<UnreadableRecord>(), nullptr);
  EXPECT_EQ(trail.error().find_detail<UnreadableRecord>()->reason, "trailing characters at line 1 column 4");

  // A true gate_deferred inside "turn" wins over the false open_user_request beside it.
  write_text(record("deferred"), R"({"turn":{"gate_deferred":true},"open_user_request":false})");
  auto deferred = load_session_record("deferred", "m");
  ASSERT_TRUE(deferred && *deferred);
  EXPECT_EQ((*deferred)->data.open_user_request, std::optional<bool>(true));
}

TEST_F(SessionFiles, UnreadableRecordIsKeptAsideAndReported) {
  write_text(record("bad"), "{\"info\":");
  SessionTable table;
  ::testing::internal::CaptureStderr();
  auto handle = *open_live_session(table, "bad", "m");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The text {"info": is 8 bytes long and ends where a value should start, hence column 8.
  const std::string failed = "Failed to parse " + record("bad").string() + ": EOF while parsing a value at line 1 column 8";
  EXPECT_EQ(err, "session bad gets a new record: " + failed + "\n");

  auto names = folder_names();
  ASSERT_EQ(names.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix. What follows the prefix differs from run to run.
  EXPECT_EQ(names[0].rfind("bad.json.unreadable-", 0), 0u);
  EXPECT_EQ(read_text(sessions() / names[0]), "{\"info\":");

  SessionGuard guard(handle);
  auto parts = guard.state().pending->take();
  ASSERT_EQ(parts.notices.size(), 1u);
  EXPECT_EQ(parts.notices[0],
            "Wendro could not read its saved record of this session and started a new one: " + failed +
                ". The unreadable record was kept as " + (sessions() / names[0]).string() + ".");
  EXPECT_FALSE(guard.state().setup_pending);
  ASSERT_TRUE(save_session_record(guard.state()));
  // Saving the new session writes its own record and leaves the one set aside unchanged.
  EXPECT_EQ(read_text(sessions() / names[0]), "{\"info\":");
}

TEST_F(SessionFiles, OpeningFollowsTheEventsRules) {
  SessionTable table;
  // An ending event never creates a session.
  auto none = open_live_session(table, "gone", "m", {.may_create = false});
  // Finding nothing to open is a success with a null handle, so a caller must check the pointer as
  // well as the result before it builds a guard.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(table.size(), 0u);

  // A session first met mid-way asks for its history; a fresh start replaces
  // the live entry without reading the record.
  auto first = *open_live_session(table, "mid", "m", {.wants_history = true});
  { SessionGuard guard(first); EXPECT_TRUE(guard.state().history_wanted); ASSERT_TRUE(save_session_record(guard.state())); }
  // The text is not valid JSON, so reading it would leave a notice for the session. Finding no
  // notice afterwards shows that the fresh start did not load the record.
  write_text(record("mid"), "not json");
  auto again = *open_live_session(table, "mid", "m", {.begins_anew = true});
  EXPECT_NE(again, first);
  { SessionGuard guard(again); EXPECT_FALSE(guard.state().history_wanted); EXPECT_TRUE(guard.state().pending->take().notices.empty()); }

  // A record that cannot be read (not one that cannot be parsed) fails.
  fs::create_directories(record("dir"));
  auto failed = open_live_session(table, "dir", "m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind("Failed to read " + record("dir").string(), 0), 0u) << failed.error().to_string();
}

// A session that begins anew writes its first record where an unreadable
// one lies: that one goes aside first, and a second one in the same second
// does not replace the first. A live session's own record is left alone.
TEST_F(SessionFiles, AFreshStartKeepsAnUnreadableRecordAside) {
  SessionTable table;
  ::testing::internal::CaptureStderr();
  for (const std::string garbage : {"garbage", "more garbage"}) {
    // In the second round this overwrites the good record that the first round saved, so the fresh
    // start meets an unreadable file again although the table already has a live "u1".
    write_text(record("u1"), garbage);
    auto handle = *open_live_session(table, "u1", "m", {.begins_anew = true});
    SessionGuard guard(handle);
    // A fresh start reports the old record on stderr only; the session itself gets no notice,
    // unlike an ordinary open that fails to parse.
    EXPECT_TRUE(guard.state().pending->take().notices.empty());
    ASSERT_TRUE(save_session_record(guard.state()));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto names = folder_names();
  // One current record and two set aside. Two files here would mean that the second unreadable
  // record had replaced the first.
  ASSERT_EQ(names.size(), 3u) << err;
  EXPECT_EQ(names[0], "u1.json");
  std::vector<std::string> kept;
  // The loop starts at 1 because "u1.json" is a prefix of the other two names and so sorts before
  // them.
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_EQ(names[i].rfind("u1.json.unreadable-", 0), 0u) << names[i];
    kept.push_back(read_text(sessions() / names[i]));
    EXPECT_NE(err.find("session u1 begins anew; its unreadable record was kept as " + (sessions() / names[i]).string() +
                       ": Failed to parse " + record("u1").string() + ": expected value at line 1 column 1\n"),
              std::string::npos)
        << err;
  }
  // The order of the two names need not follow the order in which they were set aside, so the
  // contents are sorted before the comparison.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"garbage", "more garbage"}));

  // Cleared again: the record is the live session's own, readable one.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open_live_session(table, "u1", "m", {.begins_anew = true}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(folder_names().size(), 3u);
}

// A failed save names the folder or file it could not write and the
// system's reason, once for each cause, until a save there works again.
TEST_F(SessionFiles, AFailedSaveNamesWhatFailedOncePerCause) {
  struct Case {
    std::string name;
    std::function<void()> break_it, mend_it;
    std::string message;  // the failure's outer text
  };
  const fs::path folder = sessions();
  // The first two cases fail while the temporary file is created: a plain file sits where the
  // folder should be, or the folder allows no new entries. The third gets further and fails at the
  // rename, because a file cannot replace a directory. Each mend_it undoes its break_it so that a
  // save can work again.
  const std::vector<Case> cases = {
      {"not a folder", [&] { fs::remove_all(folder); write_text(folder, "x"); }, [&] { fs::remove(folder); },
       "Failed to create a temporary session file in " + folder.string() + ": Not a directory (os error 20)"},
      {"not writable", [&] { fs::create_directories(folder); fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec); },
       [&] { fs::permissions(folder, fs::perms::owner_all); },
       "Failed to create a temporary session file in " + folder.string() + ": Permission denied (os error 13)"},
      {"a folder in the record's place", [&] { fs::remove(record("a")); fs::create_directories(record("a")); },
       [&] { fs::remove(record("a")); },
       "Failed to move the session file to " + record("a").string() + ": Is a directory (os error 21)"},
  };
  const std::string later = " (further saves that fail this way are not reported until a save there succeeds)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "not writable" && ::geteuid() == 0) continue;  // root writes anyway
    fs::remove_all(temp / "data");
    SessionTable table;
    auto a = *open_live_session(table, "a", "m");
    auto b = *open_live_session(table, "b", "m");
    c.break_it();
    ::testing::internal::CaptureStderr();
    // Two rounds over two sessions give up to four failures but one line. In the first two cases
    // session b fails for the same cause and stays silent. In the third, b saves well between the
    // two failures of a, and a is still not reported again, so a success elsewhere in the folder
    // does not reset the report for a's record.
    for (int round = 0; round < 2; ++round) {
      for (const auto& handle : {a, b}) {
        SessionGuard guard(handle);
        if (auto saved = save_session_record(guard.state()); !saved) report_save_failure(guard.state().id, saved.error());
      }
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "could not save session a: " + c.message + later);
    // Once a save there works, the cause is said again when it comes back.
    c.mend_it();
    { SessionGuard guard(a); ASSERT_TRUE(save_session_record(guard.state())); }
    // The same break is reported again only because the successful save just before cleared the
    // memory of it. Without that save the second capture would be empty.
    c.break_it();
    ::testing::internal::CaptureStderr();
    { SessionGuard guard(a); report_save_failure("a", save_session_record(guard.state()).error()); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "could not save session a: " + c.message + later);
    c.mend_it();
  }
}

// What cannot be saved when serving ends is written beside its record, or
// in the data folder when the sessions folder takes no file; the line says
// where, and how to put it back, or names every place tried.
TEST_F(SessionFiles, FlushWritesARecordItCannotSaveBesideIt) {
  const fs::path data = temp / "data";
  struct Case {
    std::string name;
    std::function<void()> break_it;
    fs::path folder;  // where the record goes instead; empty: nowhere
  };
  // The places are tried in order: beside the record, then in the data folder. A directory in the
  // record's place blocks only the rename, so the sessions folder still takes the file. A plain
  // file at sessions() leaves the data folder, and a plain file at the data path blocks both.
  const std::vector<Case> cases = {
      {"a folder in the record's place", [&] { fs::create_directories(record("s")); }, sessions()},
      {"sessions not a folder", [&] { fs::remove_all(sessions()); write_text(sessions(), "x"); }, data},
      {"the data folder not a folder", [&] { fs::remove_all(data); write_text(data, "x"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This also removes the plain file that an earlier case left at the data path, which would
    // otherwise block the folders created below.
    fs::remove_all(data);
    auto services = std::make_shared<SessionServices>();
    auto handle = services->sessions.insert_live_session(attach_session_state("s", "m", nullptr), false);
    { SessionGuard guard(handle); guard.state().data.goal = "keep me"; }
    // Dropping the handle leaves the table as the only holder, so the flush can take the session.
    handle.reset();
    // The folders must exist before break_it runs, since the second case writes its plain file
    // inside the data folder.
    fs::create_directories(sessions());
    c.break_it();
    ::testing::internal::CaptureStderr();
    flush_live_sessions(*services);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("could not save session s: ", 0), 0u) << err;
    // Writing the record elsewhere does not count as a save: the session stays in the table
    // instead of being released.
    EXPECT_TRUE(services->sessions.is_session_live("s"));
    if (c.folder.empty()) {
      const std::string cause = ": Not a directory (os error 20)";
      // With nowhere left to write, the line names both attempts in the order they were made and
      // says that the changes are lost.
      EXPECT_TRUE(err.ends_with("; nor could it be written beside (Failed to create a temporary session file in " +
                                sessions().string() + cause + "; Failed to create a temporary session file in " +
                                data.string() + cause + "), so what changed since its last save is lost\n"))
          << err;
      continue;
    }
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(c.folder))
      if (entry.path().filename().string().starts_with("s.json.unsaved-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u) << err;
    EXPECT_NE(err.find("; its record was written to " + kept[0].string() + " instead (to put it back: while no server "
                       "runs for the session, copy it over " + record("s").string() + ", then resume the session)\n"),
              std::string::npos)
        << err;
    // The file beside holds the state at the time of the flush. The goal was set in memory and had
    // not been saved before, so it can come from nowhere else.
    EXPECT_NE(read_text(kept[0]).find("\"goal\":\"keep me\""), std::string::npos);
  }
  fs::remove_all(data);
}

TEST_F(SessionFiles, SaveFailuresLeaveTheOldRecord) {
  SessionTable table;
  auto handle = *open_live_session(table, "s", "m");
  SessionGuard guard(handle);
  ASSERT_TRUE(save_session_record(guard.state()));
  const std::string before = read_text(record("s"));
  // A folder in the record's place makes the rename fail.
  fs::remove(record("s"));
  fs::create_directory(record("s"));
  guard.state().data.workdir = "/changed";
  auto saved = save_session_record(guard.state());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().outermost(), "Failed to move the session file to " + record("s").string());
  // The one name left is the directory put there above, so the failed save has removed its
  // temporary file.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"s.json"});

  fs::remove(record("s"));
  fs::remove_all(sessions());
  ASSERT_TRUE(save_session_record(guard.state()));  // the folder comes back
  EXPECT_NE(read_text(record("s")), before);
}

// A save must be all or nothing for anyone who reads the record, even if the process dies in the
// middle. A child saves two known versions in turn until it is killed at a random moment, and the
// record must then equal one of the two in full.
TEST_F(SessionFiles, KilledSaverLeavesOldOrNewRecord) {
  SessionTable table;
  auto handle = *open_live_session(table, "crash", "m");
  SessionGuard guard(handle);
  auto& s = guard.state();
  std::vector<std::string> contents;
  for (int version = 0; version < 2; ++version) {
    // A large value gives each save enough to write that a kill can land inside it. The two
    // versions have the same length and differ in their letter, so a mix of both would match
    // neither.
    s.data.workdir = std::string(200000, static_cast<char>('a' + version));
    ASSERT_TRUE(save_session_record(s));
    contents.push_back(read_text(record("crash")));
  }
  std::mt19937 random(42);
  for (int round = 0; round < 40; ++round) {
    // The child gets a copy of the whole process, including the guard already held on the session,
    // so it can go on saving through s without opening anything.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setpgid(0, 0);
      for (int i = 0;; ++i) {
        s.data.workdir = std::string(200000, static_cast<char>('a' + i % 2));
        // _exit skips destructors and exit handlers, which in the child would act on copies of
        // objects that belong to the parent's test run.
        if (!save_session_record(s)) ::_exit(1);
      }
    }
    ::setpgid(child, child);
    testing::watch_child(child);  // it saves until killed
    // The delay is between 0 and 19999 microseconds, so that kills fall at different points of a
    // save. The fixed seed repeats the same delays on each run.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    const int status = testing::stop_child(child, SIGKILL);
    // The child has no normal way out except _exit(1) after a failed save. An exit that was not
    // caused by a signal therefore means that saving broke, not that the kill came.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed on its own";
    const std::string now = read_text(record("crash"));
    // Comparing inside one condition keeps the two long strings out of a failure message; the size
    // is enough to spot a cut-off record.
    ASSERT_TRUE(now == contents[0] || now == contents[1]) << "round " << round << " size " << now.size();
    // A temporary file of the killed saver may stay; it is never a record,
    // and the sweep knows it by its name.
    for (auto& e : fs::directory_iterator(sessions())) {
      if (e.path().filename() != "crash.json") {
        EXPECT_TRUE(is_save_temp_name(e.path().filename().string())) << e.path();
        fs::remove(e.path());
      }
    }
  }
}

TEST(SessionTableOps, InsertReplaceAndRelease) {
  SessionTable table;
  // The counter is shared by the whole process, so the checks below are relative to its value at
  // the start.
  const auto base = live_session_count.load();
  auto first = table.insert_live_session(attach_session_state("a", "m", nullptr), false);
  auto other = attach_session_state("a", "m", nullptr);
  other.data.workdir = "dropped";
  // Without the replace flag the existing entry wins: the caller gets the first handle back, and
  // the state passed in, with its "dropped" folder, is thrown away.
  EXPECT_EQ(table.insert_live_session(std::move(other), false), first);
  EXPECT_EQ(first->state.data.workdir, "");
  EXPECT_EQ(live_session_count.load(), base + 1);

  // With the flag the entry is exchanged. The count stays at base + 1 because one entry leaves as
  // another arrives, though the first handle is still held here.
  auto second = table.insert_live_session(attach_session_state("a", "m", nullptr), true);
  EXPECT_NE(second, first);
  EXPECT_EQ(table.get_live_session("a"), second);
  EXPECT_EQ(live_session_count.load(), base + 1);
  // An old handle no longer releases the entry.
  EXPECT_FALSE(table.release_live_session("a", first));

  int cleared = 0;
  auto extra = second;
  // The extra holder makes this release fail, and a failed release does not run the callback. That
  // is why cleared is 1, not 2, after the second try.
  EXPECT_FALSE(table.release_live_session("a", second, [&](const std::string&) { ++cleared; }));
  extra.reset();
  EXPECT_TRUE(table.release_live_session("a", second, [&](const std::string&) { ++cleared; }));
  EXPECT_EQ(cleared, 1);
  EXPECT_FALSE(table.is_session_live("a"));
  EXPECT_EQ(live_session_count.load(), base);

  {
    // Destroying a table gives back the count of the sessions still in it, without a release for
    // each.
    SessionTable gone;
    gone.insert_live_session(attach_session_state("x", "m", nullptr), false);
    EXPECT_EQ(live_session_count.load(), base + 1);
  }
  EXPECT_EQ(live_session_count.load(), base);
}

TEST(SessionTableOps, FreshStateAndPendingAnswer) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto s = attach_session_state("id-1", "m", nullptr);
  EXPECT_EQ(s.data.info.name, "id-1");
  // The clock may pass to the next second between the reading above and the creation of the state,
  // so a difference of one is allowed.
  EXPECT_NEAR(static_cast<double>(s.data.info.created_at), static_cast<double>(now), 1.0);
  EXPECT_EQ(s.data.info.main_cost, std::optional<double>(0.0));
  EXPECT_TRUE(s.data.resolutions.empty());

  PendingAnswer box;
  box.add({.plan_change = record::PlanAction{.kind = record::PlanAction::Kind::finish}, .notices = {"n1"}});
  // Lists and single values merge differently: notices are appended in order, giving n1, n2, n3,
  // while the later plan change replaces the earlier, so advance wins over finish.
  box.add({.plan_change = record::PlanAction{.kind = record::PlanAction::Kind::advance}, .notices = {"n2", "n3"}, .notes = {"x"}});
  auto parts = box.take();
  EXPECT_EQ(parts.notices, (std::vector<std::string>{"n1", "n2", "n3"}));
  ASSERT_TRUE(parts.plan_change);
  EXPECT_EQ(parts.plan_change->kind, record::PlanAction::Kind::advance);
  // Taking empties the box, so the same notices are not delivered twice.
  EXPECT_TRUE(box.take().notices.empty());
}

TEST(SessionTableOps, KeptPromptOutsideTheMessagesGivesNone) {
  auto s = attach_session_state("k", "m", nullptr);
  s.data.messages.resize(2);
  s.data.resolutions.push_back({.text = "t", .joining = true});
  // There are two messages, so 0 and 1 are valid. The index 2 is the first one past the end and,
  // like 99, must give null rather than a pointer outside the vector.
  for (std::uint64_t index : {0ull, 1ull, 2ull, 99ull}) {
    s.data.kept_prompt = index;
    EXPECT_EQ(open_request_message(s) != nullptr, index < 2) << index;
  }
  // The index 0 is valid again here, so the null result comes from the last resolution no longer
  // joining.
  s.data.resolutions.back().joining = false;
  s.data.kept_prompt = 0;
  EXPECT_EQ(open_request_message(s), nullptr);
}

TEST(SessionContext, ScopesNestAndRestore) {
  EXPECT_FALSE(current_session_id());
  push_supervisor_notice("nowhere");  // no collector: nothing happens
  auto collector = std::make_shared<CollectorContext>();
  {
    CollectorScope events(collector);
    SessionIdScope outer("parent");
    {
      SessionIdScope inner("child");
      ParentSessionScope parent("parent");
      // The inner scopes hide the outer id until their block ends, after which "parent" is current
      // again and the parent id is unset.
      EXPECT_EQ(current_session_id(), "child");
      EXPECT_EQ(current_parent_session_id(), "parent");
      push_supervisor_notice("hello");
      // The current id belongs to the thread that set it. A new thread starts without one, so work
      // handed to another thread must set up its own scope.
      std::thread([] { EXPECT_FALSE(current_session_id()); }).join();
    }
    EXPECT_EQ(current_session_id(), "parent");
    EXPECT_FALSE(current_parent_session_id());
  }
  EXPECT_FALSE(current_session_id());
  // The notice pushed before the collector existed was dropped, and the one from inside both
  // scopes arrived.
  EXPECT_EQ(collector->answer->take().notices, std::vector<std::string>{"hello"});
}

// Many threads send events for a few sessions the way the hook server does
// (request order, claim, table, session lock, save), while the sweep reads
// the records: the events of one session never overlap, no save is lost and
// no reader sees a partial record.
TEST_F(SessionFiles, ConcurrentEventsKeepOrderAndSaves) {
  constexpr int kThreads = 32, kSessions = 8, kEvents = 25;
  auto services = std::make_shared<SessionServices>();
  server::RequestOrderRegistry order;
  std::vector<std::atomic<int>> inside(kSessions);
  std::atomic<bool> overlapped{false}, failed{false}, done{false};
  ::testing::internal::CaptureStderr();
  std::thread sweeper([&] {
    while (!done) run_sweep_pass(services, std::chrono::system_clock::now());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int e = 0; e < kEvents; ++e) {
        // The threads start at different sessions and move on by one each event: thread 3 at event
        // 7 gets (3 + 7) % 8 = 2. Over the whole run each of the 8 sessions receives 100 events.
        const int n = (t + e) % kSessions;
        const std::string id = "session-" + std::to_string(n);
        auto turn = order.register_request(id);
        // Waiting for the earlier request comes before the claim and the open. Events of one
        // session therefore reach the table one at a time and in the order they were registered.
        turn->wait_previous();
        auto claim = services->claims->claim(id);
        auto handle = *open_live_session(services->sessions, id, "m");
        {
          SessionGuard guard(handle);
          // fetch_add returns the value from before the addition, so anything but 0 means that
          // another thread was already working on this session.
          if (inside[n].fetch_add(1) != 0) overlapped = true;
          // This plain addition is not atomic. It relies on the session lock, and an overlap or a
          // lost save would show as a total that is too low.
          guard.state().data.idle_extracted_messages += 1;
          std::this_thread::yield();
          if (!save_session_record(guard.state())) failed = true;
          inside[n].fetch_sub(1);
          // Offer it back now and then, so that later events load the record.
          if (e % 5 == 0) services->sessions.release_live_session(id, handle);
        }
        // The turn is released after the guard's block has ended, so the next event finds the
        // session saved and unlocked.
        turn->release();
      }
    });
  }
  for (auto& th : threads) th.join();
  // The flag is set only after the workers have ended, so the sweep keeps reading records during
  // the whole run.
  done = true;
  sweeper.join();
  // The sweep prints a line for a record it cannot parse, so silence here means that it did not
  // meet a partial one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(failed);
  std::uint64_t total = 0;
  for (int n = 0; n < kSessions; ++n) {
    auto loaded = load_session_record("session-" + std::to_string(n), "m");
    ASSERT_TRUE(loaded && *loaded);
    total += (*loaded)->data.idle_extracted_messages;
  }
  // 32 threads with 25 events each make 800 additions. The sum is read from the records, so it
  // covers the saves and not just the state in memory.
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kEvents));
  for (const auto& name : folder_names()) EXPECT_EQ(name.rfind(".tmp", 0), std::string::npos) << name;
}

TEST_F(SessionFiles, ClaimsNewestWins) {
  auto claims = std::make_shared<ClaimTable>();
  {
    auto older = claims->claim("a");
    // try_claim gives way to a claim that is already held, while claim takes it over and says so
    // through replaced().
    EXPECT_FALSE(claims->try_claim("a"));
    {
      auto newer = claims->claim("a");
      EXPECT_TRUE(newer.replaced());
    }
    EXPECT_FALSE(claims->holds("a"));  // the newest claim's release ends the entry
  }
  EXPECT_TRUE(claims->try_claim("a"));
}

// Moves the modification time into the past, which is how these tests make a record look expired
// or idle without waiting.
void set_age(const fs::path& p, std::chrono::seconds age) {
  const auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(p, when);
}

TEST_F(SessionFiles, SweepDeletesExpiredEndsIdleAndLeavesOthers) {
  auto services = std::make_shared<SessionServices>();
  // With these limits "old" at 8 days is past the 7 days of retention, and "idle" at 31 minutes is
  // past the 30 minutes that end a live session.
  services->settings = {.idle_extract_minutes = 30, .retention_days = 7, .learning_enabled = true, .model_name = "m"};
  std::vector<std::string> cleared;
  services->hooks.clear_watched_resources = [&](const std::string& id) { cleared.push_back(id); };
  auto save_fresh = [&](const std::string& id) {
    auto s = attach_session_state(id, "m", nullptr);
    ASSERT_TRUE(save_session_record(s));
  };
  save_fresh("old");
  set_age(record("old"), std::chrono::hours(24 * 8));
  save_fresh("idle");
  auto idle = services->sessions.insert_live_session(*load_session_record("idle", "m").value(), false);
  // Letting go of the handle leaves the table as the only holder, so the sweep may end this
  // session; the handle of "busy" is kept.
  idle.reset();
  set_age(record("idle"), std::chrono::minutes(31));
  save_fresh("busy");
  auto busy = services->sessions.insert_live_session(*load_session_record("busy", "m").value(), false);
  // At 9 days this record is past retention as well. It stays because the session is live and in
  // use.
  set_age(record("busy"), std::chrono::hours(24 * 9));
  save_fresh("recent");
  // "a..b" is not a valid session id, so the file is no record to the sweep and stays despite its
  // age of 30 days.
  write_text(sessions() / "a..b.json", "{}");
  set_age(sessions() / "a..b.json", std::chrono::hours(24 * 30));
  write_text(sessions() / "notes.txt", "x");
  fs::create_directory(sessions() / "dir.json");
  // The parser expects an object and meets the integer 1 as the second character, hence column 2
  // in the message. An unreadable record is reported but not deleted.
  write_text(record("broken"), "[1");

  test::fill_every_session_table("idle");
  // The sweep runs on this same thread, so it has to pass over a locked session. Waiting for the
  // lock would never end.
  SessionGuard hold(busy);  // an event is working on it
  ::testing::internal::CaptureStderr();
  run_sweep_pass(services, std::chrono::system_clock::now());
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "could not read session broken: Failed to parse " + record("broken").string() +
                     ": invalid type: integer `1`, expected struct SessionInfo at line 1 column 2\n");
  EXPECT_EQ(folder_names(),
            (std::vector<std::string>{"a..b.json", "broken.json", "busy.json", "dir.json", "idle.json", "notes.txt",
                                      "recent.json"}));
  EXPECT_FALSE(services->sessions.is_session_live("idle"));
  // Ending "idle" clears its tables but leaves its record on disk. "old" was not live, so its
  // deletion does not reach this hook.
  EXPECT_EQ(cleared, std::vector<std::string>{"idle"});
  test::expect_no_table_holds("idle");
  EXPECT_TRUE(services->sessions.is_session_live("busy"));
}

TEST_F(SessionFiles, SweepWithZeroRetentionDeletesFinishedRecords) {
  auto services = std::make_shared<SessionServices>();
  // Zero retention does not mean "keep forever": a record expires at once, and only the background
  // work reported by the hook spares "working".
  services->settings = {.idle_extract_minutes = 30, .retention_days = 0, .learning_enabled = true, .model_name = "m"};
  services->hooks.has_no_background_work = [](const std::string& id) { return id != "working"; };
  for (std::string id : {"done", "working"}) {
    auto s = attach_session_state(id, "m", nullptr);
    ASSERT_TRUE(save_session_record(s));
  }
  std::stop_source stopped;
  stopped.request_stop();
  // The stop was requested before the pass began, so both records must survive it, although the
  // next pass deletes "done".
  run_sweep_pass(services, std::chrono::system_clock::now(), stopped.get_token());  // cancelled: touches nothing
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"done.json", "working.json"}));
  run_sweep_pass(services, std::chrono::system_clock::now());
  EXPECT_EQ(folder_names(), std::vector<std::string>{"working.json"});
}

TEST_F(SessionFiles, SweepRemovesOnlyStaleTemporaryFilesOfSaves) {
  auto services = std::make_shared<SessionServices>();
  services->settings = {.idle_extract_minutes = 0, .retention_days = 7, .learning_enabled = true, .model_name = "m"};
  auto s = attach_session_state("kept", "m", nullptr);
  ASSERT_TRUE(save_session_record(s));
  const auto stale = std::chrono::hours(3);
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool held;
    bool removed;
  };
  // A file goes only if it passes every test: its name is ".tmp" and exactly six letters or
  // digits, it is old enough, and no writer holds it. The names with five or seven characters, an
  // underscore, or text before or after the pattern each miss the name rule by one detail.
  const std::vector<Entry> entries = {
      {".tmpAbC123", stale, false, true},
      {".tmpyy8yy8", std::chrono::seconds(5), false, false},  // perhaps a save of an earlier release
      {".tmpzz9zz9", stale, true, false},                    // a save is still writing it, however old
      {".tmpab_123", stale, false, false},                   // not a name the saver makes
      {".tmpabcdefg", stale, false, false},
      {".tmpabcde", stale, false, false},
      {"x.tmpabcdef", stale, false, false},
      {".tmpAbC123.json", stale, false, false},
      {".config.toml.tmpAbC123", stale, false, false},
  };
  // The descriptors stay open until the test ends, so the held file is still held while the sweep
  // runs.
  std::vector<files::UniqueFd> writers;
  for (const auto& e : entries) {
    writers.push_back(wendro::testing::write_temp_file(sessions() / e.name, "partial", e.held));
    set_age(sessions() / e.name, e.age);
  }
  // "folder" and "linkto" both have six letters, so these two names do match the pattern. They
  // stay because they are not regular files.
  fs::create_directory(sessions() / ".tmpfolder");
  set_age(sessions() / ".tmpfolder", stale);
  fs::create_symlink(record("kept"), sessions() / ".tmplinkto");
  // Setting the time follows a link to its target, so the link looks stale too. The record itself
  // is 3 hours old, well inside the 7 days of retention.
  set_age(record("kept"), stale);

  run_sweep_pass(services, std::chrono::system_clock::now());
  for (const auto& e : entries) EXPECT_EQ(fs::exists(sessions() / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(sessions() / ".tmpfolder"));
  EXPECT_TRUE(fs::is_symlink(sessions() / ".tmplinkto"));
  EXPECT_TRUE(fs::exists(record("kept")));
}

TEST_F(SessionFiles, FlushWaitsForSessionsTheSweepIsEnding) {
  auto services = std::make_shared<SessionServices>();
  services->settings = {.idle_extract_minutes = 30, .retention_days = 7, .learning_enabled = true, .model_name = "m"};
  // The promise holds the ender back until the flush asks for all background work to end.
  // set_value throws on a second call, so the flush may call that hook only once.
  std::promise<void> work_done;
  std::shared_future<void> done = work_done.get_future().share();
  std::atomic<int> closings{0};
  std::atomic<bool> ender_saved{false};
  auto& hooks = services->hooks;
  // Saying that lessons are still needed makes the sweep load the idle session and start an ender
  // for it, which then blocks in the next hook.
  hooks.needs_lesson_extraction = [](const LiveSession&, bool) { return true; };
  hooks.wait_for_background_work = [done](const std::string&) { done.wait(); };
  hooks.wait_for_all_background_work = [&] { work_done.set_value(); };
  hooks.run_closing_steps = [&](LiveSession&) {
    ++closings;
    // A flush that did not wait for the ender would return during this pause, and the check of
    // ender_saved below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the ender is slow
  };
  hooks.finish_compaction_step = [&](LiveSession& state) {
    auto saved = save_session_record(state);
    ender_saved = static_cast<bool>(saved);
    return saved;
  };
  auto idle = attach_session_state("idle", "m", nullptr);
  ASSERT_TRUE(save_session_record(idle));
  set_age(record("idle"), std::chrono::minutes(31));

  run_sweep_pass(services, std::chrono::system_clock::now());  // loads it and leaves an ender waiting
  EXPECT_TRUE(services->sessions.is_session_live("idle"));
  flush_live_sessions(*services);
  // The ender ended the session before the flush returned, and nothing of the
  // sweep can save after it.
  EXPECT_TRUE(ender_saved);
  // A count of one shows that the flush left the session to the ender and did not run the closing
  // steps a second time.
  EXPECT_EQ(closings, 1);
  EXPECT_FALSE(services->sessions.is_session_live("idle"));
  // After the flush the group takes no more work, so a late sweep cannot start an ender whose save
  // would come after the end.
  EXPECT_FALSE(services->enders.spawn([] {}));
}

TEST_F(SessionFiles, SweepFirstPassRunsAtOnce) {
  auto services = std::make_shared<SessionServices>();
  services->settings.retention_days = 1;
  auto s = attach_session_state("stale", "m", nullptr);
  ASSERT_TRUE(save_session_record(s));
  set_age(record("stale"), std::chrono::hours(48));
  {
    // With an hour between passes, only a first pass that runs at once can delete the record
    // within the 5 seconds the loop waits (500 times 10 milliseconds).
    auto sweep = spawn_session_sweep(services, std::chrono::seconds(3600));
    for (int i = 0; i < 500 && fs::exists(record("stale")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }  // destroying the thread cancels the sweep
  EXPECT_FALSE(fs::exists(record("stale")));
}

TEST_F(SessionFiles, FlushSavesAndReleasesIdleSessions) {
  auto services = std::make_shared<SessionServices>();
  std::vector<std::string> closed;
  services->hooks.run_closing_steps = [&](LiveSession& s) {
    // The closing steps run with the session's id as the current one; "?" in the list would mean
    // that the flush had not set it.
    closed.push_back(current_session_id().value_or("?"));
    s.data.goal = "closed";
  };
  auto a = services->sessions.insert_live_session(attach_session_state("a", "m", nullptr), false);
  auto b = services->sessions.insert_live_session(attach_session_state("b", "m", nullptr), false);
  a.reset();
  // The flush runs on this thread while the lock is held, so it must pass over b instead of
  // waiting. As b was never saved, it has no record afterwards.
  SessionGuard hold(b);
  flush_live_sessions(*services);
  EXPECT_EQ(closed, std::vector<std::string>{"a"});
  EXPECT_FALSE(services->sessions.is_session_live("a"));
  EXPECT_TRUE(services->sessions.is_session_live("b"));
  // The goal set by the closing steps is in the record, so the save comes after them.
  EXPECT_EQ((*load_session_record("a", "m").value()).data.goal, std::optional<std::string>("closed"));
  EXPECT_FALSE(fs::exists(record("b")));
}

// At the end, a record that the last save wrote and that the closing steps
// left as it was is not written again; every other one is: changed by the
// closing steps or since its save, never saved, removed, or saved by another
// process meanwhile.
TEST_F(SessionFiles, FlushWritesOnlyRecordsNotSavedAsTheyAre) {
  auto services = std::make_shared<SessionServices>();
  services->hooks.run_closing_steps = [](LiveSession& s) {
    if (s.id == "closed") s.data.goal = "closed";
  };
  struct Case {
    std::string id;
    bool saved_first;
    std::function<void(LiveSession&)> after_save;
    bool written;
  };
  // The last column says whether the flush must write the record. Only "unchanged" is left alone:
  // its state is what the last save wrote, and the file on disk is still the one from that save.
  const std::vector<Case> cases = {
      {"unchanged", true, {}, false},
      {"closed", true, {}, true},
      {"changed", true, [](LiveSession& s) { s.data.goal = "later"; }, true},
      {"never", false, {}, true},
      {"removed", true, [&](LiveSession&) { fs::remove(record("removed")); }, true},
      {"in place", true, [&](LiveSession&) {
         // Rewritten where it lies, same length, its time put back (as
         // `touch -r` or a sync tool does): the same file, other bytes.
         const fs::path path = record("in place");
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         std::string text = read_text(path);
         const auto at = text.find("\"first\"");
         ASSERT_NE(at, std::string::npos);
         // Both strings are 7 bytes long, so the file keeps its size.
         text.replace(at, 7, "\"FIRST\"");
         files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
         // Writing into the open file keeps its inode, and futimens then restores its times.
         // Inode, size and modification time all match the last save, so a check of those three
         // alone would miss the change.
         ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd.get(), times), 0);
       }, true},
      {"other", true, [&](LiveSession& s) {
         // Another process saves the same state (a new file under the name).
         LiveSession copy = attach_session_state("other", "m", nullptr);
         copy.data = s.data;
         ASSERT_TRUE(save_session_record(copy));
       }, true},
  };
  std::map<std::string, ino_t> before;
  for (const Case& c : cases) {
    auto handle = services->sessions.insert_live_session(attach_session_state(c.id, "m", nullptr), false);
    SessionGuard guard(handle);
    guard.state().data.goal = "first";
    if (c.saved_first) {
      ASSERT_TRUE(save_session_record(guard.state()));
    }
    if (c.after_save) c.after_save(guard.state());
    struct stat st {};
    // A save moves a new file into place, so a changed inode number shows that the record was
    // written. A record that does not exist counts as 0, which makes "never" and "removed" appear
    // as written once a file is there.
    before[c.id] = ::stat(record(c.id).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  flush_live_sessions(*services);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    struct stat st {};
    ASSERT_EQ(::stat(record(c.id).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino != before[c.id], c.written);
    EXPECT_FALSE(services->sessions.is_session_live(c.id));
    // For "in place" the expected goal is "first", not "FIRST": the state in memory wins over the
    // bytes changed on disk.
    const std::string goal = c.id == "closed" ? "closed" : c.id == "changed" ? "later" : "first";
    EXPECT_EQ((*load_session_record(c.id, "m").value()).data.goal, std::optional<std::string>(goal));
  }
}

TEST_F(SessionFiles, DeleteReportsOnlyRealFailures) {
  ::testing::internal::CaptureStderr();
  // Deleting a record that does not exist leaves nothing to report, so the one line expected below
  // comes from the invalid id.
  delete_session_record("missing");
  delete_session_record("a/b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "could not delete session a/b: invalid session id \"a/b\": it must not be empty or contain '/', '\\' or "
            "'..'\n");
}

}  // namespace
}  // namespace wendro::session
