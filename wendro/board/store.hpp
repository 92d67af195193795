#pragma once
// The board store: the one place that touches board files. A board file is a
// JSON Lines history of changes; the store replays it under the project's
// lock file, appends new lines, and folds lines older than thirty days into a
// snapshot at the top of the file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/board/records.hpp"

namespace wendro::board {

enum class ChangeKind { posted, updated, refused, removed, cleared, restored, snapshot, erased };

// One line of a board file. Which of the optional members a line carries
// depends on its kind; the writer leaves out those it does not carry.
struct BoardChange {
  Time at{};
  Author by;
  ChangeKind change = ChangeKind::posted;
  std::optional<BoardEntry> entry;                  // posted
  std::optional<std::uint64_t> id;                  // updated, refused
  std::optional<std::uint64_t> revision;            // updated, refused
  std::optional<std::string> title;                 // updated
  std::optional<std::string> content;               // updated
  std::optional<EntryStatus> status;                // updated
  std::optional<std::uint64_t> current;             // refused
  std::optional<std::vector<std::uint64_t>> ids;    // removed, cleared, restored, erased
  std::optional<std::uint64_t> next_id;             // snapshot
  std::optional<std::vector<BoardEntry>> entries;   // snapshot
  std::optional<std::vector<RemovedEntry>> removed; // snapshot
  std::optional<bool> cleared;                      // snapshot
  bool operator==(const BoardChange&) const = default;
};

struct RemovedRecord {
  BoardEntry entry;
  Author removed_by;
  Time removed_at{};
  bool by_clear = false;
};

struct BoardState {
  std::vector<BoardChange> changes;
  std::optional<std::pair<Time, Author>> last_change;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, BoardEntry> entries;
  std::map<std::uint64_t, RemovedRecord> removed;
  bool cleared = false;

  bool exists() const { return !entries.empty() || !removed.empty(); }
};

// `<data>/boards/<project>/<board>.jsonl` after both names passed their checks.
Result<fs::path> board_file_path(std::string_view project, std::string_view board);

// An exclusive lock on the project's lock file, creating the project folder
// and the lock file when missing; released when the handle is destroyed.
Result<LockHandle> lock_board_file(std::string_view project);

// The board for reading, under the shared lock; none when there is no board.
Result<std::optional<BoardState>> open_board_locked(std::string_view project, std::string_view board, Time now);

// Replays a board file; none when the file does not exist. Takes no lock.
Result<std::optional<BoardState>> load_board_file(const fs::path& path);
// Like load_board_file, compacting the file first when that is due. The caller
// holds the exclusive lock.
Result<std::optional<BoardState>> rewrite_board_file(const fs::path& path, Time now);

// Builds a line from the body, replays it into the state and adds it to
// `changes`; the error is the replay rule's text.
Status apply_board_change(BoardState& state, Time at, const Author& by, BoardChange body);

Status append_board_changes(const fs::path& path, const std::vector<BoardChange>& changes);
Status write_board_file(const fs::path& path, const std::vector<BoardChange>& changes);
Result<BoardState> replay_board_changes(const std::vector<BoardChange>& changes);
bool board_needs_compaction(const std::vector<BoardChange>& changes, Time now);
std::optional<BoardChange> prune_board_change(const BoardChange& change, const std::set<std::uint64_t>& ids);
RemovedEntry make_removed_entry(const RemovedRecord& record);
Result<std::string> serialize_board_changes(const std::vector<BoardChange>& changes);

// Reads one line of a board file.
Result<BoardChange> parse_board_line(std::string_view line);

}  // namespace wendro::board

namespace wendro::codec {
template <>
struct Enum<board::ChangeKind> {
  static constexpr std::array<std::string_view, 8> names{"posted",   "updated",  "refused",  "removed",
                                                         "cleared", "restored", "snapshot", "erased"};
};
}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::board::BoardChange);
