#pragma once
// Work boards: the records that board files hold, the rules for board and
// project names, where a project's boards lie, and the short texts every
// front end shows for boards and entries.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"

namespace wendro::board {

namespace fs = std::filesystem;

// An instant in UTC with nanosecond precision.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Thirty days: how long a removed entry stays restorable, and the age of the
// oldest change line that a compaction leaves in place.
inline constexpr std::chrono::seconds kRetention{2'592'000};

Time now_time();
// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z".
std::string format_time(Time at);
// Any RFC 3339 date and time with any UTC offset, in UTC; none otherwise.
std::optional<Time> parse_time(std::string_view text);

enum class EntryKind { task, note, question };
enum class EntryStatus { open, taken, done };

struct Author {
  std::string role;
  std::string client;
  bool operator==(const Author&) const = default;
};

struct BoardEntry {
  std::uint64_t id = 0;
  EntryKind kind = EntryKind::note;
  EntryStatus status = EntryStatus::open;
  std::string title;
  std::string content;
  Author posted_by;
  std::optional<Author> taken_by;
  Author updated_by;
  Time created{};
  Time updated{};
  std::uint64_t revision = 0;
  bool operator==(const BoardEntry&) const = default;
};

struct RemovedEntry {
  BoardEntry entry;
  Time removed_at{};
  Author removed_by;
  bool by_clear = false;
  Time erase_at{};
  bool operator==(const RemovedEntry&) const = default;
};

// Board and project names. Both errors carry the texts the agent sees.
Status check_board_name(std::string_view name);
Status check_project_name(std::string_view name);

// `<data>/boards`; the board root itself is not created.
Result<fs::path> boards_root_dir();
// `<data>/boards/<project>` after the project name passed its check.
Result<fs::path> project_boards_dir(std::string_view project);

// An open descriptor (O_CLOEXEC) on `<folder>/.lock`, closed when destroyed.
class LockHandle {
 public:
  LockHandle() = default;
  explicit LockHandle(int fd) : fd_(fd) {}
  LockHandle(LockHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockHandle& operator=(LockHandle&& other) noexcept;
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;
  ~LockHandle();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the project's lock file; none when it does not exist and `create` is
// false. The file is never truncated, read or written.
Result<std::optional<LockHandle>> open_project_lock(const fs::path& folder, bool create);

// "#3, #7, #12".
std::string format_entry_ids(const std::vector<std::uint64_t>& ids);
// The ids without repeats, in the order of their first occurrence.
std::vector<std::uint64_t> dedupe_entry_ids(const std::vector<std::uint64_t>& ids);

Status check_entry_count(std::string_view field, std::string_view action, std::size_t count, std::size_t maximum,
                         std::string_view rest);
Result<std::string> check_entry_title(std::string_view field, std::string_view title);
Result<std::string> check_entry_content(std::string_view field, std::string_view content);

inline constexpr std::size_t kTitleLimit = 120;
inline constexpr std::size_t kContentLimit = 8000;

// ---- texts ----

// "{role} ({client})".
std::string author_text(const Author& author);
// "just now", "{n}m ago", "{n}h ago", "{n}d ago".
std::string relative_age_text(Time now, Time then);
// The text on one line, at most 200 characters and an ellipsis.
std::string single_line_preview(std::string_view text);
std::string_view entry_kind_json(EntryKind kind);
std::string_view entry_status_json(EntryStatus status);

struct BoardSummary {
  std::string name;
  std::uint64_t entries = 0;
  std::uint64_t open_tasks = 0;
  std::uint64_t open_questions = 0;
  std::uint64_t open_notes = 0;
  std::uint64_t taken = 0;
  std::uint64_t done = 0;
  std::uint64_t removed = 0;
  bool cleared = false;
  std::optional<Time> updated;
  std::optional<Author> updated_by;
  std::optional<std::string> unreadable;
};

// One line of a board list: the detailed form (entry count, notes, done) or
// the brief one.
std::string render_board_overview(const BoardSummary& summary, Time now, bool detailed);

}  // namespace wendro::board

namespace wendro::codec {
template <>
struct Codec<board::Time> {
  static constexpr std::string_view expecting = "an RFC 3339 date and time";
  static ReadResult<void> read(Source& src, board::Time& out);
  static void write(Writer& w, const board::Time& value);
};
template <>
struct Enum<board::EntryKind> {
  static constexpr std::array<std::string_view, 3> names{"task", "note", "question"};
};
template <>
struct Enum<board::EntryStatus> {
  static constexpr std::array<std::string_view, 3> names{"open", "taken", "done"};
};
}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::board::Author);
WENDRO_RECORD_CODEC(wendro::board::BoardEntry);
WENDRO_RECORD_CODEC(wendro::board::RemovedEntry);
