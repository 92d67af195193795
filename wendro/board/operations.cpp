/*
 * Posts, updates, removes, clears, restores and reads the entries of a project's boards. A change
 * takes the lock, loads the board's state, applies `BoardChange` records to it in memory and then
 * appends just the new ones to the board's file. `LockedBoard` carries the lock through those
 * steps, so it has to live until the append is done. The reading functions go through
 * `open_board_locked` instead and append nothing themselves. Failed checks return before the
 * append, except that an update with an outdated revision is itself recorded as refused.
 */
#include "wendro/board/operations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "wendro/board/store.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::board {

namespace {

// Any failure of `stat` counts as no file, not just a missing one. The answer is taken without the
// lock, so callers look at the state again once they hold it.
bool board_file_present(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The board to change: its path, the held exclusive lock and the loaded
// state (empty when the file does not exist yet).
struct LockedBoard {
  fs::path path;
  // Moves along with the state, so the lock stays held from the load until the caller's
  // `LockedBoard` goes out of scope, after `append_new`.
  LockHandle lock;
  BoardState state;
};

// Locks first and reads second: a state read before the lock could miss changes appended by the
// previous holder, and ids or revisions worked out from it would clash. The lock is asked for by
// project alone, not by board.
Result<LockedBoard> load_for_change(std::string_view project, const fs::path& path, Time now) {
  auto lock = lock_board_file(project);
  if (!lock) return fail(std::move(lock.error()));
  auto loaded = rewrite_board_file(path, now);
  if (!loaded) return fail(std::move(loaded.error()));
  // The outer result tells of failure, the inner optional of a missing file. The empty state given
  // for the latter is what lets a first post start a board; callers that need an existing board
  // test `exists()`.
  return LockedBoard{path, std::move(*lock), *loaded ? std::move(**loaded) : BoardState{}};
}

// The board for update, remove and restore: it must exist.
Result<LockedBoard> existing_for_change(std::string_view project, std::string_view board, Time now) {
  auto path = board_file_path(project, board);
  if (!path) return fail(std::move(path.error()));
  // Answers an unknown name before waiting for the lock.
  if (!board_file_present(*path)) return fail(no_board_message(board));
  auto locked = load_for_change(project, *path, now);
  if (!locked) return locked;
  // Looks again under the lock, since the file may have gone after the first look, or may hold no
  // board.
  if (!locked->state.exists()) return fail(no_board_message(board));
  return locked;
}

// Appends what this call added to the state's changes, from `first` on.
Status append_new(const LockedBoard& locked, std::size_t first) {
  // `first` is the number of changes before the call added its own. With 12 loaded and 2 applied,
  // `first` is 12 and the changes at 12 and 13 are written; the loaded ones are in the file
  // already and would otherwise be doubled. With none applied the list is empty.
  std::vector<BoardChange> added(locked.state.changes.begin() + static_cast<std::ptrdiff_t>(first),
                                 locked.state.changes.end());
  return append_board_changes(locked.path, added);
}

// The board's name is checked first, so its message is the one given when both names are bad.
Status check_names(std::string_view project, std::string_view board) {
  if (auto r = check_board_name(board); !r) return r;
  return check_project_name(project);
}

}  // namespace

std::string no_board_message(std::string_view board) {
  return fmt::format(
      "No board `{}` in this project. Check the name against the list of boards, or post to it to start it.", board);
}

Result<std::vector<BoardEntry>> post_board_entries(std::string_view project, std::string_view board, Time now,
                                                   const std::vector<NewBoardEntry>& entries, const Author& author) {
  auto path = board_file_path(project, board);
  if (!path) return fail(std::move(path.error()));
  auto locked = load_for_change(project, *path, now);
  if (!locked) return fail(std::move(locked.error()));
  const std::size_t first = locked->state.changes.size();
  std::vector<BoardEntry> posted;
  // Every entry is decided in memory first: when one cannot be posted,
  // nothing is written, so a retry of the call never posts an entry twice.
  for (const auto& wanted : entries) {
    BoardEntry entry;
    // A `next_id` of 0 is read as no id given yet and becomes 1, so no entry is posted as #0. The
    // value is read afresh in each round, so `apply_board_change` must move it on before the next
    // entry is built.
    entry.id = locked->state.next_id == 0 ? 1 : locked->state.next_id;
    entry.kind = wanted.kind;
    entry.status = EntryStatus::open;
    entry.title = wanted.title;
    entry.content = wanted.content;
    entry.posted_by = author;
    entry.updated_by = author;
    entry.created = now;
    entry.updated = now;
    entry.revision = 1;
    BoardChange body;
    body.change = ChangeKind::posted;
    // Copied rather than moved, because the same entry is handed back in `posted` below.
    body.entry = entry;
    if (auto r = apply_board_change(locked->state, now, author, std::move(body)); !r) return fail(std::move(r.error()));
    posted.push_back(std::move(entry));
  }
  if (auto r = append_new(*locked, first); !r) return fail(std::move(r.error()));
  return posted;
}

// Changes an entry only if the caller names the revision it is at now, so two callers working from
// the same copy cannot overwrite each other unseen. The wanted fields are checked before the lock
// is taken, so bad input costs no wait and leaves no trace in the file.
Result<BoardEntry> update_board_entry(std::string_view project, std::string_view board, const Author& author,
                                      std::uint64_t id, std::uint64_t revision, const EntryUpdate& wanted) {
  const Time now = now_time();
  if (auto r = check_names(project, board); !r) return fail(std::move(r.error()));
  if (!wanted.title && !wanted.content && !wanted.status)
    return fail("update: give at least one of title, content or status to change.");
  EntryUpdate update;
  update.status = wanted.status;
  if (wanted.title) {
    auto title = check_entry_title("title", *wanted.title);
    if (!title) return fail(std::move(title.error()));
    // Keeps the text that the check returned, not the caller's own, so what is stored is what
    // passed.
    update.title = std::move(*title);
  }
  if (wanted.content) {
    auto content = check_entry_content("content", *wanted.content);
    if (!content) return fail(std::move(content.error()));
    update.content = std::move(*content);
  }
  auto locked = existing_for_change(project, board, now);
  if (!locked) return fail(std::move(locked.error()));
  auto& state = locked->state;
  const std::size_t first = state.changes.size();
  auto it = state.entries.find(id);
  if (it == state.entries.end())
    return fail(fmt::format("#{} is not on `{}`; it may have been removed. List the board to see what is there.", id,
                            board));
  const BoardEntry& entry = it->second;
  // A caller who read revision 3 after which someone else brought the entry to 4 is refused here,
  // as 3 is not 4. A number above the current one is refused as well.
  if (entry.revision != revision) {
    // Built before the refusal is applied, because `entry` refers into the state that
    // `apply_board_change` is about to work on.
    std::string conflict = fmt::format(
        "#{} on `{}` changed since revision {}: it is at revision {}, changed by {} {}. Show it again, then update "
        "with revision {} if your change still applies.",
        id, board, revision, entry.revision, author_text(entry.updated_by), relative_age_text(now, entry.updated),
        entry.revision);
    // The refusal goes into the board's changes with both revisions, the one asked for and the
    // current one. If it cannot be applied or written, the caller gets that error in place of the
    // conflict message.
    BoardChange body;
    body.change = ChangeKind::refused;
    body.id = id;
    body.revision = revision;
    body.current = entry.revision;
    if (auto r = apply_board_change(state, now, author, std::move(body)); !r) return fail(std::move(r.error()));
    if (auto r = append_new(*locked, first); !r) return fail(std::move(r.error()));
    return fail(std::move(conflict));
  }
  // One more than the largest value would wrap to 0 and make the revision go backwards.
  if (entry.revision == std::numeric_limits<std::uint64_t>::max())
    return fail(fmt::format("#{} on `{}` is at revision {}, the last there can be, and cannot change any more. Post "
                            "a new entry in its place.",
                            id, board, entry.revision));
  BoardChange body;
  body.change = ChangeKind::updated;
  body.id = id;
  body.revision = entry.revision + 1;
  body.title = update.title;
  body.content = update.content;
  body.status = update.status;
  if (auto r = apply_board_change(state, now, author, std::move(body)); !r) return fail(std::move(r.error()));
  // Read back from the state after the change, so the caller sees the entry as applied, with the
  // new revision to use for its next update. It is returned only once the append has succeeded.
  BoardEntry result = state.entries.at(id);
  if (auto r = append_new(*locked, first); !r) return fail(std::move(r.error()));
  return result;
}

Result<RemoveOutcome> remove_board_entries(std::string_view project, std::string_view board, const Author& author,
                                           const std::vector<std::uint64_t>& ids) {
  const Time now = now_time();
  if (auto r = check_names(project, board); !r) return fail(std::move(r.error()));
  // Counts the ids as given, before repeats are dropped, so naming one id twice uses up two places
  // of the 20.
  if (auto r = check_entry_count("ids", "remove", ids.size(), 20, "Remove the rest"); !r)
    return fail(std::move(r.error()));
  auto wanted = dedupe_entry_ids(ids);
  auto locked = existing_for_change(project, board, now);
  if (!locked) return fail(std::move(locked.error()));
  auto& state = locked->state;
  const std::size_t first = state.changes.size();
  RemoveOutcome outcome;
  // Sorts the ids instead of failing on the first unknown one. With #4 on the board and #2 removed
  // earlier, the ids 4, 2 and 9 give removed 4, already removed 2 and missing 9, and #4 is still
  // taken off.
  for (auto id : wanted) {
    if (state.entries.count(id))
      outcome.removed.push_back(id);
    else if (state.removed.count(id))
      outcome.already_removed.push_back(id);
    else
      outcome.missing.push_back(id);
  }
  // Only ids found on the board go into the change. When there are none, no change is made and
  // `append_new` gets an empty list.
  if (!outcome.removed.empty()) {
    BoardChange body;
    body.change = ChangeKind::removed;
    body.ids = outcome.removed;
    if (auto r = apply_board_change(state, now, author, std::move(body)); !r) return fail(std::move(r.error()));
  }
  if (auto r = append_new(*locked, first); !r) return fail(std::move(r.error()));
  return outcome;
}

// Having no board is an outcome of its own here, not an error, both when the file is missing and
// when the loaded state holds no board.
ClearOutcome clear_board(std::string_view project, std::string_view board, const Author& author) {
  const Time now = now_time();
  auto path = board_file_path(project, board);
  if (!path) return std::move(path.error());
  if (!board_file_present(*path)) return ClearNoBoard{};
  auto locked = load_for_change(project, *path, now);
  if (!locked) return std::move(locked.error());
  auto& state = locked->state;
  if (!state.exists()) return ClearNoBoard{};
  const std::size_t first = state.changes.size();
  BoardChange body;
  body.change = ChangeKind::cleared;
  // The list is created even for a board without entries, so the change then carries an empty list
  // rather than none, and the `push_back` below has a list to add to.
  body.ids.emplace();
  for (const auto& [id, entry] : state.entries) body.ids->push_back(id);
  // Taken now because `body` is moved away by the next step.
  const std::uint64_t count = body.ids->size();
  if (auto r = apply_board_change(state, now, author, std::move(body)); !r) return std::move(r.error());
  if (auto r = append_new(*locked, first); !r) return std::move(r.error());
  return Cleared{count};
}

// Restores all the ids or none: with #3 removed and #5 still on the board, asking for both fails
// naming #5, and #3 stays removed.
Result<std::vector<BoardEntry>> restore_board_entries(std::string_view project, std::string_view board,
                                                      const Author& author, const std::vector<std::uint64_t>& ids) {
  const Time now = now_time();
  if (auto r = check_names(project, board); !r) return fail(std::move(r.error()));
  if (ids.empty()) return fail("ids: give at least one to restore.");
  auto wanted = dedupe_entry_ids(ids);
  auto locked = existing_for_change(project, board, now);
  if (!locked) return fail(std::move(locked.error()));
  auto& state = locked->state;
  const std::size_t first = state.changes.size();
  std::vector<std::uint64_t> not_removed;
  for (auto id : wanted)
    if (!state.removed.count(id)) not_removed.push_back(id);
  if (!not_removed.empty())
    return fail(fmt::format("{} not among the removed entries of `{}`, so there is nothing to restore. Check the ids "
                            "against the removed entries.",
                            format_entry_ids(not_removed), board));
  BoardChange body;
  body.change = ChangeKind::restored;
  // Copied, since `wanted` is needed again to collect the restored entries.
  body.ids = wanted;
  if (auto r = apply_board_change(state, now, author, std::move(body)); !r) return fail(std::move(r.error()));
  std::vector<BoardEntry> restored;
  // `at` throws for an id that is not on the board, so this relies on the applied change having
  // put each one back.
  for (auto id : wanted) restored.push_back(state.entries.at(id));
  if (auto r = append_new(*locked, first); !r) return fail(std::move(r.error()));
  return restored;
}

// Tells three cases apart: an error, an empty optional when there is no board, and an empty list
// for a board without entries.
Result<std::optional<std::vector<BoardEntry>>> read_board_entries(std::string_view project, std::string_view board) {
  auto loaded = open_board_locked(project, board, now_time());
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return std::optional<std::vector<BoardEntry>>{};
  std::vector<BoardEntry> entries;
  for (auto& [id, entry] : (*loaded)->entries) entries.push_back(std::move(entry));
  return std::optional<std::vector<BoardEntry>>{std::move(entries)};
}

Result<std::vector<BoardSummary>> list_project_boards(std::string_view project) {
  auto folder = project_boards_dir(project);
  if (!folder) return fail(std::move(folder.error()));
  const Time now = now_time();
  std::vector<BoardSummary> summaries;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) {
    // A project without a boards folder simply has no boards, so the list is empty instead of an
    // error.
    if (ec == std::errc::no_such_file_or_directory) return summaries;
    return fail(Error(ec.message()).context(fmt::format("read {}", folder->string())));
  }
  std::vector<std::string> names;
  // A failing `increment` sets `ec` and turns the iterator into the end iterator, so the loop
  // stops by itself and the error is picked up after it. A partly read folder is thus never passed
  // off as the full list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!utf8::valid(file) || !file.ends_with(".jsonl")) continue;
    // Drops the 6 characters of ".jsonl": "plans.jsonl" becomes "plans".
    std::string name = file.substr(0, file.size() - 6);
    if (!check_board_name(name)) continue;
    std::error_code type_ec;
    // `is_regular_file` follows links, so a link to a plain file needs the second test to be left
    // out. The separate `type_ec` keeps a failed look at one file from counting as a failed walk;
    // that file is just skipped.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return fail(Error(ec.message()).context(fmt::format("read {}", folder->string())));
  for (const auto& name : names) {
    BoardSummary summary;
    summary.name = name;
    auto loaded = open_board_locked(project, name, now);
    // A board that cannot be opened stays in the list with its error text, so one damaged file
    // does not hide the others.
    if (!loaded) {
      summary.unreadable = loaded.error().to_string();
      summaries.push_back(std::move(summary));
      continue;
    }
    if (!*loaded) continue;
    const BoardState& state = **loaded;
    summary.entries = state.entries.size();
    for (const auto& [id, entry] : state.entries) {
      // Only open entries are split by kind; taken and done ones are counted together. A taken
      // task adds to `taken` and not to `open_tasks`.
      if (entry.status == EntryStatus::open) {
        if (entry.kind == EntryKind::task) ++summary.open_tasks;
        if (entry.kind == EntryKind::question) ++summary.open_questions;
        if (entry.kind == EntryKind::note) ++summary.open_notes;
      }
      if (entry.status == EntryStatus::taken) ++summary.taken;
      if (entry.status == EntryStatus::done) ++summary.done;
    }
    summary.removed = state.removed.size();
    summary.cleared = state.cleared;
    if (state.last_change) {
      summary.updated = state.last_change->first;
      summary.updated_by = state.last_change->second;
    }
    summaries.push_back(std::move(summary));
  }
  // Newest change first, then the boards without a time, such as unreadable ones. Boards last
  // changed at 10:00, at 12:00 and at no known time come out as 12:00, 10:00, none. Names settle
  // ties, because a folder walk has no set order.
  std::stable_sort(summaries.begin(), summaries.end(), [](const BoardSummary& a, const BoardSummary& b) {
    if (a.updated.has_value() != b.updated.has_value()) return a.updated.has_value();
    if (a.updated && *a.updated != *b.updated) return *a.updated > *b.updated;
    return a.name < b.name;
  });
  return summaries;
}

// Gives either every entry asked for or an error that accounts for each id it could not show. With
// #1 on the board and #2 removed, asking for both fails with the note on #2, and #1 is not
// returned.
Result<std::vector<BoardEntry>> show_board_entries(std::string_view project, std::string_view board,
                                                   const std::vector<std::uint64_t>& ids) {
  if (auto r = check_names(project, board); !r) return fail(std::move(r.error()));
  if (auto r = check_entry_count("ids", "show", ids.size(), 5, "Show the rest"); !r)
    return fail(std::move(r.error()));
  const Time now = now_time();
  auto loaded = open_board_locked(project, board, now);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail(no_board_message(board));
  const BoardState& state = **loaded;
  std::vector<BoardEntry> found;
  std::vector<std::string> notes;
  std::vector<std::uint64_t> missing;
  for (auto id : dedupe_entry_ids(ids)) {
    if (auto it = state.entries.find(id); it != state.entries.end()) {
      found.push_back(it->second);
    } else if (auto gone = state.removed.find(id); gone != state.removed.end()) {
      notes.push_back(fmt::format("#{} was removed from `{}` by {} {}.", id, board,
                                  author_text(gone->second.removed_by),
                                  relative_age_text(now, gone->second.removed_at)));
    } else {
      missing.push_back(id);
    }
  }
  // Missing ids share one sentence, while each removed entry has its own, since who removed it and
  // when differ.
  if (!missing.empty())
    notes.push_back(fmt::format("{} not on `{}`; they may have been removed. List the board to see what is there.",
                                format_entry_ids(missing), board));
  if (!notes.empty()) return fail(fmt::format("{}", fmt::join(notes, " ")));
  return found;
}

}  // namespace wendro::board
