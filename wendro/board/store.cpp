/*
 * Keeps a board as a file of JSON lines, one change per line, and rebuilds the board by replaying
 * them from the top. Loading, applying a new change in memory and checking a compaction share one
 * replay, so the same rules judge a line wherever it comes from. Changes reach the disk by
 * appending, or by replacing the whole file when lines past the retention time are folded into a
 * snapshot. The functions that append or rewrite take no lock themselves, so a writer has to hold
 * the project's exclusive lock from its load to its write; open_board_locked does its own locking.
 */
#include "wendro/board/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::codec {

// One flat record serves every kind of change. Only the time, the author and the kind are required
// of each line; the other keys stay out of the file when unset, and after_read checks those that
// the kind needs.
template <>
struct Record<board::BoardChange> {
  using C = board::BoardChange;
  static constexpr std::string_view display = "BoardChange";
  static constexpr auto fields = std::tuple{
      required("at", &C::at),
      required("by", &C::by),
      required("change", &C::change),
      optional("entry", &C::entry).omit_when_none(),
      optional("id", &C::id).omit_when_none(),
      optional("revision", &C::revision).omit_when_none(),
      optional("title", &C::title).omit_when_none(),
      optional("content", &C::content).omit_when_none(),
      optional("status", &C::status).omit_when_none(),
      optional("current", &C::current).omit_when_none(),
      optional("ids", &C::ids).omit_when_none(),
      optional("next_id", &C::next_id).omit_when_none(),
      optional("entries", &C::entries).omit_when_none(),
      optional("removed", &C::removed).omit_when_none(),
      optional("cleared", &C::cleared).omit_when_none(),
  };

  // Each kind requires its own keys; a snapshot's keys all have defaults.
  static ReadResult<void> after_read(C& c) {
    using K = board::ChangeKind;
    // replay_rule dereferences these optionals without testing them, so this check is what makes a
    // parsed line fit for replay. A change built in memory does not pass through here; whoever
    // builds it has to fill in the same fields.
    auto need = [](bool present, std::string_view key) -> ReadResult<void> {
      if (!present) return read_fail(msg::missing_field(key));
      return {};
    };
    switch (c.change) {
      case K::posted: return need(c.entry.has_value(), "entry");
      case K::updated:
        if (auto r = need(c.id.has_value(), "id"); !r) return r;
        return need(c.revision.has_value(), "revision");
      case K::refused:
        if (auto r = need(c.id.has_value(), "id"); !r) return r;
        if (auto r = need(c.revision.has_value(), "revision"); !r) return r;
        return need(c.current.has_value(), "current");
      case K::removed:
      case K::cleared:
      case K::restored:
      case K::erased: return need(c.ids.has_value(), "ids");
      case K::snapshot:
        // The defaults are filled in so that replay finds every snapshot field set. A next_id of 0
        // does no harm there, because replay raises it past each id that the snapshot holds.
        if (!c.next_id) c.next_id = 0;
        if (!c.entries) c.entries.emplace();
        if (!c.removed) c.removed.emplace();
        if (!c.cleared) c.cleared = false;
        return {};
    }
    return {};
  }
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::board::BoardChange)

namespace wendro::board {

namespace {

// The highest 64-bit value, which serves as the limit for ids and for revisions: adding one to it
// would wrap round to 0.
constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();

std::string system_error(int err) { return std::strerror(err); }

// Raises next_id past `id`; an id at the top of the range leaves no room.
Status raise_next_id(BoardState& state, std::uint64_t id, std::string_view verb) {
  if (id == kLastId) return fail(fmt::format("{} #{}, and no id can follow it", verb, id));
  // The maximum keeps next_id from falling: with next_id at 8, #3 leaves it at 8 and #10 raises it
  // to 11.
  state.next_id = std::max(state.next_id, id + 1);
  return {};
}

// Moves the listed entries from the board to the removed ones, stamped with the line's author and
// time. An id listed twice fails at its second turn, as the entry is gone by then. The ids before
// a failure have already been moved, so a state whose replay failed should be dropped.
Status take_off(BoardState& state, const BoardChange& line, bool by_clear) {
  for (auto id : *line.ids) {
    auto it = state.entries.find(id);
    if (it == state.entries.end()) return fail(fmt::format("removes #{}, which is not on the board", id));
    state.removed[id] = RemovedRecord{std::move(it->second), line.by, line.at, by_clear};
    state.entries.erase(it);
  }
  return {};
}

// Applies one change to the entries, the removed entries, next_id and the cleared flag. The
// history and the last change are left to replay_line.
Status replay_rule(BoardState& state, const BoardChange& line) {
  switch (line.change) {
    case ChangeKind::posted: {
      const BoardEntry& entry = *line.entry;
      // Removed ids count as taken too: a restore would otherwise bring an entry back over the new
      // one with the same id.
      if (state.entries.count(entry.id) || state.removed.count(entry.id))
        return fail(fmt::format("posts #{}, which is on the board already", entry.id));
      if (auto r = raise_next_id(state, entry.id, "posts"); !r) return r;
      state.entries[entry.id] = entry;
      state.cleared = false;
      return {};
    }
    case ChangeKind::updated: {
      auto it = state.entries.find(*line.id);
      if (it == state.entries.end()) return fail(fmt::format("updates #{}, which is not on the board", *line.id));
      BoardEntry& entry = it->second;
      if (line.title) entry.title = *line.title;
      if (line.content) entry.content = *line.content;
      if (line.status) {
        entry.status = *line.status;
        // The taker follows the status: opening an entry again clears it, taking it records the
        // author of this line, and marking it done keeps whoever had taken it.
        if (*line.status == EntryStatus::open) entry.taken_by.reset();
        if (*line.status == EntryStatus::taken) entry.taken_by = line.by;
      }
      // The revision is copied from the line and not compared with the entry's present one.
      entry.revision = *line.revision;
      entry.updated = line.at;
      entry.updated_by = line.by;
      return {};
    }
    // A refused update stays in the history but leaves the board as it was.
    case ChangeKind::refused: return {};
    case ChangeKind::removed: return take_off(state, line, false);
    case ChangeKind::cleared: {
      if (auto r = take_off(state, line, true); !r) return r;
      // The flag is set only if the clear left nothing behind; a line that lists some of the
      // entries leaves it false. Posting or restoring an entry resets it.
      state.cleared = state.entries.empty();
      return {};
    }
    case ChangeKind::restored: {
      for (auto id : *line.ids) {
        auto it = state.removed.find(id);
        if (it == state.removed.end()) return fail(fmt::format("restores #{}, which was not removed", id));
        BoardEntry entry = std::move(it->second.entry);
        // A restore line carries no revision, so the new one is worked out here: an entry removed
        // at revision 4 comes back at 5. At the top of the range that step would wrap round, so
        // the line is refused.
        if (entry.revision == kLastId)
          return fail(fmt::format("restores #{}, whose revision {} cannot rise", id, entry.revision));
        entry.revision += 1;
        entry.updated = line.at;
        entry.updated_by = line.by;
        state.removed.erase(it);
        state.entries[id] = std::move(entry);
      }
      state.cleared = false;
      return {};
    }
    case ChangeKind::snapshot: {
      // This works because replay_line adds a line to the history only after this function
      // accepted it; while the first line is replayed, the history is still empty.
      if (!state.changes.empty()) return fail("is a snapshot, and only the first line of a board file can be one");
      for (const auto& entry : *line.entries) {
        if (auto r = raise_next_id(state, entry.id, "holds"); !r) return r;
        state.entries[entry.id] = entry;
      }
      for (const auto& gone : *line.removed) {
        if (auto r = raise_next_id(state, gone.entry.id, "holds"); !r) return r;
        state.removed[gone.entry.id] = RemovedRecord{gone.entry, gone.removed_by, gone.removed_at, gone.by_clear};
      }
      // The stored next_id can lie above the ids held, because the entries with the highest ids
      // may have been erased. A snapshot that holds only #2 but says 9 continues at 9.
      state.next_id = std::max(state.next_id, *line.next_id);
      state.cleared = *line.cleared;
      return {};
    }
    case ChangeKind::erased: {
      for (auto id : *line.ids) {
        // An entry has to be removed before it can be erased, but an id that is unknown here
        // passes. next_id rises past it in either case, so that an erased id is not given out
        // again.
        if (state.entries.count(id)) return fail(fmt::format("erases #{}, which is on the board", id));
        state.removed.erase(id);
        if (auto r = raise_next_id(state, id, "erases"); !r) return r;
      }
      return {};
    }
  }
  return {};
}

// Has to run after replay_rule, since for a snapshot it reads the entries just loaded. A
// snapshot's own time and author are those of the compaction, which is no change to the board, so
// the newest change found among its entries and removals is used instead; an empty snapshot has
// none.
void set_last_change(BoardState& state, const BoardChange& line) {
  if (line.change == ChangeKind::refused) return;
  if (line.change != ChangeKind::snapshot) {
    state.last_change = std::make_pair(line.at, line.by);
    return;
  }
  std::optional<std::pair<Time, Author>> newest;
  auto consider = [&](Time at, const Author& by) {
    // With equal times the one seen later wins, and removals are looked at after entries, so a
    // removal beats an update of the same instant.
    if (!newest || at >= newest->first) newest = std::make_pair(at, by);
  };
  for (const auto& [id, entry] : state.entries) consider(entry.updated, entry.updated_by);
  for (const auto& [id, gone] : state.removed) consider(gone.removed_at, gone.removed_by);
  state.last_change = std::move(newest);
}

// The line is moved into the history last: both steps before it still read the line, and the
// snapshot rule depends on the history not yet holding it.
Status replay_line(BoardState& state, BoardChange line) {
  if (auto r = replay_rule(state, line); !r) return r;
  set_last_change(state, line);
  state.changes.push_back(std::move(line));
  return {};
}

// Only ENOENT counts as missing. A file that cannot be looked up for another reason, such as a
// folder without access, has to surface as an error and not as a board that does not exist.
bool is_missing(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether a last line without its line feed is a line of its own (cut by
// hand, or by an editor) rather than what an append that failed part-way
// left: only the latter is no whole JSON value.
bool is_whole_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Reads the line as JSON of whatever shape, not as a board change. A complete line that is no
  // valid change is thus kept, and the loader reports it by number instead of dropping it.
  return utf8::valid(line) && codec::read_json<codec::Skipped>(line).has_value();
}

// Says once per process for each file and length that a torn last line was
// left out.
void report_torn_line(const fs::path& path, std::size_t length) {
  static auto* mutex = new std::mutex;  // never destroyed: readers may run at exit
  static auto* told = new std::set<std::pair<std::string, std::size_t>>;
  {
    std::lock_guard lock(*mutex);
    // The set is locked only for the lookup; the message is logged after the lock is released.
    if (!told->emplace(path.string(), length).second) return;
  }
  log::failure(fmt::format("the board file {} ends in a line that an append did not finish; the line is "
                           "left out, and the next change to the board cuts it off",
                           path.string()));
}

// Waits until the lock is free and starts again when a signal interrupts the wait. The lock lasts
// until the handle's descriptor is closed; the path serves only the error text.
Status take_lock(const LockHandle& handle, const fs::path& lock_path, int operation) {
  while (::flock(handle.fd(), operation) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    return fail(Error(system_error(err)).context(fmt::format("lock {}", lock_path.string())));
  }
  return {};
}

}  // namespace

Result<BoardChange> parse_board_line(std::string_view line) { return codec::read_json<BoardChange>(line); }

Result<fs::path> board_file_path(std::string_view project, std::string_view board) {
  if (auto r = check_board_name(board); !r) return fail(std::move(r.error()));
  auto folder = project_boards_dir(project);
  if (!folder) return fail(std::move(folder.error()));
  return *folder / (std::string(board) + ".jsonl");
}

// Takes the exclusive lock that covers all boards of the project, making the folder first because
// the lock file lives in it. The lock is on a file of its own, as a rewrite replaces the board
// file and a lock on the old one would no longer keep out those who open the new one. Keep the
// returned handle for as long as the lock is needed.
Result<LockHandle> lock_board_file(std::string_view project) {
  auto folder = project_boards_dir(project);
  if (!folder) return fail(std::move(folder.error()));
  if (auto r = files::create_dirs(*folder); !r)
    return fail(std::move(r.error()).context(fmt::format("create {}", folder->string())));
  auto handle = open_project_lock(*folder, true);
  if (!handle) return fail(std::move(handle.error()));
  // The inner optional is set here, because "none" is only returned when the file may not be
  // created.
  LockHandle lock = std::move(**handle);
  if (auto r = take_lock(lock, *folder / ".lock", LOCK_EX); !r) return fail(std::move(r.error()));
  return lock;
}

Result<std::optional<BoardState>> load_board_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) {
    // A board that has no file is "none" and not an error; other read failures are passed on.
    if (is_missing(path)) return std::optional<BoardState>{};
    return fail(std::move(text.error()).context(fmt::format("read the board file {}", path.string())));
  }
  std::string_view rest = *text;
  // A last line that an append left torn (a full disk, a size limit, a
  // crash) is left out: it must not make the lines before it unreadable.
  if (!rest.empty() && rest.back() != '\n') {
    const auto cut = rest.rfind('\n');
    // For "A\nB" the last line starts at 2. Without a line feed in the file it starts at 0, so if
    // that one line is torn, nothing is left and an empty state results.
    const std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
    if (!is_whole_line(rest.substr(start))) {
      rest = rest.substr(0, start);
      report_torn_line(path, text->size());
    }
  }
  // Checked only after the torn line is gone, because an append can stop in the middle of a
  // multi-byte character and that must not spoil the lines before it.
  if (!utf8::valid(rest))
    return fail(Error("stream did not contain valid UTF-8")
                    .context(fmt::format("read the board file {}", path.string())));
  BoardState state;
  std::size_t number = 0;
  while (!rest.empty()) {
    ++number;
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto change = parse_board_line(line);
    if (!change)
      return fail(std::move(change.error())
                      .context(fmt::format("the board file {} line {} cannot be read; fix or delete it",
                                           path.string(), number)));
    if (auto r = replay_line(state, std::move(*change)); !r)
      return fail(std::move(r.error())
                      .context(fmt::format("the board file {} line {} does not fit the lines before it; fix or "
                                           "delete it",
                                           path.string(), number)));
  }
  return std::optional<BoardState>{std::move(state)};
}

// Replays a list of changes without touching a file. The compaction uses it to get the state at
// the fold point and to test its result.
Result<BoardState> replay_board_changes(const std::vector<BoardChange>& changes) {
  BoardState state;
  for (const auto& change : changes)
    if (auto r = replay_line(state, change); !r) return fail(std::move(r.error()));
  return state;
}

// Stamps the change and replays it on the state in memory; the file is not written, which is the
// task of append_board_changes. A change that breaks a rule is refused here, before it can reach
// the file.
Status apply_board_change(BoardState& state, Time at, const Author& by, BoardChange body) {
  body.at = at;
  body.by = by;
  return replay_line(state, std::move(body));
}

bool board_needs_compaction(const std::vector<BoardChange>& changes, Time now) {
  // A leading snapshot is passed over because it bears the time of the last compaction. Only the
  // first line after it is looked at: if that is 31 days old the file is due, if 29 it is not, and
  // a file with nothing but a snapshot never is.
  std::size_t first = !changes.empty() && changes.front().change == ChangeKind::snapshot ? 1 : 0;
  if (first >= changes.size()) return false;
  return changes[first].at < now - kRetention;
}

// Strips the given ids from a change that outlives them, and gives none when nothing of the change
// is left. Otherwise a kept line could name an entry that the rewritten file no longer holds, and
// replay would fail on it.
std::optional<BoardChange> prune_board_change(const BoardChange& change, const std::set<std::uint64_t>& ids) {
  BoardChange copy = change;
  auto drop_ids = [&] {
    std::erase_if(*copy.ids, [&](std::uint64_t id) { return ids.count(id) > 0; });
  };
  switch (change.change) {
    case ChangeKind::posted:
      if (ids.count(change.entry->id)) return std::nullopt;
      return copy;
    case ChangeKind::updated:
    case ChangeKind::refused:
      if (ids.count(*change.id)) return std::nullopt;
      return copy;
    case ChangeKind::removed:
    case ChangeKind::restored:
      drop_ids();
      // Only a line that pruning emptied is dropped; one whose list was empty from the start
      // stays.
      if (copy.ids->empty() && !change.ids->empty()) return std::nullopt;
      return copy;
    // Kept even with an empty list, since replaying it can still set the cleared flag.
    case ChangeKind::cleared: drop_ids(); return copy;
    case ChangeKind::snapshot:
      std::erase_if(*copy.entries, [&](const BoardEntry& e) { return ids.count(e.id) > 0; });
      std::erase_if(*copy.removed, [&](const RemovedEntry& e) { return ids.count(e.entry.id) > 0; });
      return copy;
    // Needs no pruning, as replay accepts the erasure of unknown ids and the line still holds
    // next_id above them.
    case ChangeKind::erased: return copy;
  }
  return copy;
}

// erase_at is thirty days after the removal: an entry removed on 1 March at noon gets 31 March at
// noon, in UTC.
RemovedEntry make_removed_entry(const RemovedRecord& record) {
  return RemovedEntry{record.entry, record.removed_at, record.removed_by, record.by_clear,
                      record.removed_at + kRetention};
}

Result<std::string> serialize_board_changes(const std::vector<BoardChange>& changes) {
  std::string text;
  for (const auto& change : changes) {
    if (auto r = codec::write_json(text, change); !r)
      return fail(std::move(r.error()).context("serialize a board change"));
    text += '\n';
  }
  return text;
}

// Puts the given changes in place of the whole file. They are serialized before the disk is
// touched, so a change that cannot be written as JSON leaves the old file as it was.
Status write_board_file(const fs::path& path, const std::vector<BoardChange>& changes) {
  if (!path.has_parent_path()) return fail(fmt::format("the board file {} has no folder", path.string()));
  auto text = serialize_board_changes(changes);
  if (!text) return fail(std::move(text.error()));
  // The temporary file begins with a dot and ends in ".tmp", so no reader
  // takes it for a board.
  if (auto r = files::write_file_atomic(path, *text); !r) {
    using Step = files::AtomicWriteFailure::Step;
    const auto* failure = r.error().find_detail<files::AtomicWriteFailure>();
    // Without details of the failed step, the message falls back to the general "replace the board
    // file".
    const Step step = failure ? failure->step : Step::rename;
    const std::string what = step == Step::create  ? fmt::format("create a temporary file in {}", path.parent_path().string())
                             : step == Step::write ? fmt::format("write the copy of {}", path.string())
                             : step == Step::sync  ? fmt::format("sync the copy of {}", path.string())
                                                   : fmt::format("replace the board file {}", path.string());
    return fail(std::move(r.error()).context(what));
  }
  return {};
}

Status append_board_changes(const fs::path& path, const std::vector<BoardChange>& changes) {
  // Returns before the open, which would otherwise create an empty board file.
  if (changes.empty()) return {};
  auto text = serialize_board_changes(changes);
  if (!text) return fail(std::move(text.error()));
  // Read access is needed along with append, because the present last line has to be examined
  // before new ones follow it.
  auto opened = files::open_regular_file_to_write(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!opened)
    return fail(Error(files::failure_reason(opened.error()))
                    .context(fmt::format("open the board file {}", path.string())));
  // The caller holds the project's lock, so the append may be cut back when
  // it fails. A last line without its line feed must not run into the lines
  // written now: one cut by hand is ended, one torn by a failed append is
  // cut off.
  auto written = files::append_lines(opened->get(), *text, is_whole_line);
  opened->reset();
  if (!written)
    return fail(std::move(written.error()).context(fmt::format("append to the board file {}", path.string())));
  return {};
}

Result<std::optional<BoardState>> rewrite_board_file(const fs::path& path, Time now) {
  auto loaded = load_board_file(path);
  if (!loaded || !*loaded) return loaded;
  BoardState& whole = **loaded;
  // Asked again on the fresh load, because another process may have compacted the file before this
  // one got the lock.
  if (!board_needs_compaction(whole.changes, now)) return loaded;
  const Time cutoff = now - kRetention;
  const auto& lines = whole.changes;
  std::size_t fold = !lines.empty() && lines.front().change == ChangeKind::snapshot ? 1 : 0;
  while (fold < lines.size() && lines[fold].at < cutoff) ++fold;
  std::vector<BoardChange> folded(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(fold));
  // The snapshot has to show the board at the fold point and not as it is now: the kept lines are
  // replayed on top of it, and a post of an entry that the snapshot already held would fail.
  auto at_fold = replay_board_changes(folded);
  if (!at_fold)
    return fail(std::move(at_fold.error()).context(fmt::format("compact the board file {}", path.string())));
  // Chosen from the final state, so an entry removed 40 days ago and restored 5 days ago is not
  // among them.
  std::set<std::uint64_t> erase;
  for (const auto& [id, gone] : whole.removed)
    if (gone.removed_at < cutoff) erase.insert(id);

  BoardChange snapshot;
  snapshot.at = now;
  snapshot.by = Author{"wendro", "compaction"};
  snapshot.change = ChangeKind::snapshot;
  // The whole board's next id as well: a line carried over may name an id
  // above the fold point's (a clock that stepped back), and no id may be
  // given twice.
  snapshot.next_id = std::max(at_fold->next_id, whole.next_id);
  snapshot.entries.emplace();
  snapshot.removed.emplace();
  for (const auto& [id, entry] : at_fold->entries)
    if (!erase.count(id)) snapshot.entries->push_back(entry);
  // Old removals that were restored later stay in the snapshot; without them the kept restore line
  // would have nothing to bring back.
  for (const auto& [id, gone] : at_fold->removed)
    if (!erase.count(id)) snapshot.removed->push_back(make_removed_entry(gone));
  snapshot.cleared = at_fold->cleared;

  std::vector<BoardChange> rewritten{std::move(snapshot)};
  for (std::size_t i = fold; i < lines.size(); ++i)
    if (auto kept = prune_board_change(lines[i], erase)) rewritten.push_back(std::move(*kept));
  // The new list is replayed before it replaces the file, so that one which could not be loaded
  // again does not overwrite a readable board.
  if (auto check = replay_board_changes(rewritten); !check)
    return fail(std::move(check.error()).context(fmt::format("compact the board file {}", path.string())));
  if (auto r = write_board_file(path, rewritten); !r)
    return fail(std::move(r.error()).context(fmt::format("compact the board file {}", path.string())));
  return load_board_file(path);
}

// Reads a board under the shared lock and compacts its file when that is due. No lock is held any
// more on return, so the state is for reading; a writer has to take the exclusive lock and load
// again.
Result<std::optional<BoardState>> open_board_locked(std::string_view project, std::string_view board, Time now) {
  auto path = board_file_path(project, board);
  if (!path) return fail(std::move(path.error()));
  const fs::path folder = path->parent_path();
  const fs::path lock_path = folder / ".lock";

  // Opens the lock without creating it, so reading leaves no folder or lock file behind. The
  // handle closes on return. That matters further down: a shared lock still held on this
  // descriptor would block the exclusive one, even within the same process.
  auto read_shared = [&](bool& had_lock) -> Result<std::optional<BoardState>> {
    auto handle = open_project_lock(folder, false);
    if (!handle) return fail(std::move(handle.error()));
    had_lock = handle->has_value();
    if (had_lock)
      if (auto r = take_lock(**handle, lock_path, LOCK_SH); !r) return fail(std::move(r.error()));
    return load_board_file(*path);
  };

  bool had_lock = false;
  auto loaded = read_shared(had_lock);
  if (!had_lock && (!loaded || !is_missing(lock_path))) {
    // Read without a lock because there was none: a writer may have made the
    // lock file and been half-way through an append meanwhile. Read again
    // under the lock when there is one now.
    bool locked_now = false;
    auto again = read_shared(locked_now);
    if (locked_now || !again) loaded = std::move(again);
  }
  if (!loaded) return loaded;
  if (*loaded && board_needs_compaction((*loaded)->changes, now)) {
    auto lock = lock_board_file(project);
    if (!lock) return fail(std::move(lock.error()));
    // Loads the file again under the exclusive lock, so changes appended since the shared read are
    // included.
    loaded = rewrite_board_file(*path, now);
    if (!loaded) return loaded;
  }
  if (!*loaded || !(*loaded)->exists()) return std::optional<BoardState>{};
  return loaded;
}

}  // namespace wendro::board
