#pragma once
// What the front ends do with boards: post, update, remove, clear and restore
// entries, and read one board, a project's list of boards, or chosen entries.
// Every call loads the board afresh under the project's lock file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wendro/board/records.hpp"

namespace wendro::board {

struct NewBoardEntry {
  EntryKind kind = EntryKind::note;
  std::string title;    // trimmed and checked by the caller
  std::string content;  // trimmed and checked by the caller; may be empty
};

struct RemoveOutcome {
  std::vector<std::uint64_t> removed;
  std::vector<std::uint64_t> missing;
  std::vector<std::uint64_t> already_removed;
};

struct ClearNoBoard {};
struct Cleared {
  std::uint64_t count = 0;
};
using ClearOutcome = std::variant<ClearNoBoard, Cleared, Error>;

struct EntryUpdate {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<EntryStatus> status;
};

// The "No board" message of the operations that need an existing board.
std::string no_board_message(std::string_view board);

Result<std::vector<BoardEntry>> post_board_entries(std::string_view project, std::string_view board, Time now,
                                                   const std::vector<NewBoardEntry>& entries, const Author& author);
Result<BoardEntry> update_board_entry(std::string_view project, std::string_view board, const Author& author,
                                      std::uint64_t id, std::uint64_t revision, const EntryUpdate& update);
Result<RemoveOutcome> remove_board_entries(std::string_view project, std::string_view board, const Author& author,
                                           const std::vector<std::uint64_t>& ids);
ClearOutcome clear_board(std::string_view project, std::string_view board, const Author& author);
Result<std::vector<BoardEntry>> restore_board_entries(std::string_view project, std::string_view board,
                                                      const Author& author, const std::vector<std::uint64_t>& ids);

Result<std::optional<std::vector<BoardEntry>>> read_board_entries(std::string_view project, std::string_view board);
Result<std::vector<BoardSummary>> list_project_boards(std::string_view project);
Result<std::vector<BoardEntry>> show_board_entries(std::string_view project, std::string_view board,
                                                   const std::vector<std::uint64_t>& ids);

}  // namespace wendro::board
