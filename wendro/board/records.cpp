/*
 * Turns board records into stored text and display lines, and decides which names, titles and
 * contents are accepted. The record tables give the keys under which authors and entries are
 * stored, and times pass through format_time and parse_time on their way out and in. The checks
 * return either success or an error whose text starts with the field concerned; those for titles
 * and contents hand back the trimmed text. A project's folder path is built only after the project
 * name has passed its check. The lock file in that folder is opened here, but the store takes the
 * actual lock on it.
 */
#include "wendro/board/records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "wendro/config/folders.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::codec {

template <>
struct Record<board::Author> {
  static constexpr std::string_view display = "Author";
  static constexpr auto fields = std::tuple{
      defaulted("role", &board::Author::role),
      defaulted("client", &board::Author::client),
  };
};

template <>
struct Record<board::BoardEntry> {
  static constexpr std::string_view display = "BoardEntry";
  static board::BoardEntry default_instance() { return {}; }
  static constexpr auto fields = std::tuple{
      defaulted("id", &board::BoardEntry::id),
      defaulted("kind", &board::BoardEntry::kind),
      defaulted("status", &board::BoardEntry::status),
      defaulted("title", &board::BoardEntry::title),
      defaulted("content", &board::BoardEntry::content),
      defaulted("posted_by", &board::BoardEntry::posted_by),
      defaulted("taken_by", &board::BoardEntry::taken_by),
      defaulted("updated_by", &board::BoardEntry::updated_by),
      defaulted("created", &board::BoardEntry::created),
      defaulted("updated", &board::BoardEntry::updated),
      defaulted("revision", &board::BoardEntry::revision),
  };
};

// erase_at is derived data: the store works it out from removed_at when it writes a snapshot, and
// replaying a snapshot does not look at it. Changing it in a file therefore does not change how
// long an entry stays restorable.
template <>
struct Record<board::RemovedEntry> {
  static constexpr std::string_view display = "RemovedEntry";
  static constexpr auto fields = std::tuple{
      required("entry", &board::RemovedEntry::entry),
      required("removed_at", &board::RemovedEntry::removed_at),
      required("removed_by", &board::RemovedEntry::removed_by),
      required("by_clear", &board::RemovedEntry::by_clear),
      defaulted("erase_at", &board::RemovedEntry::erase_at),
  };
};

// Reads a string first and then parses it, so a value of the wrong JSON type and a string that is
// no date fail separately. `out` is assigned only once both steps have succeeded.
ReadResult<void> Codec<board::Time>::read(Source& src, board::Time& out) {
  std::string text;
  if (auto r = Codec<std::string>::read(src, text); !r) return r;
  auto at = board::parse_time(text);
  if (!at) return read_fail(msg::invalid_value(msg::found_string(text), expecting));
  out = *at;
  return {};
}

void Codec<board::Time>::write(Writer& w, const board::Time& value) { w.string(board::format_time(value)); }

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::board::Author)
WENDRO_RECORD_CODEC_DEFINE(wendro::board::BoardEntry)
WENDRO_RECORD_CODEC_DEFINE(wendro::board::RemovedEntry)

namespace wendro::board {

namespace {

// A name as a refusal quotes it: escaped as for a debugging print, single
// quotes included.
std::string debug_escaped(std::string_view text) {
  // The quoted form has a quote at each end; the first and last characters are cut off because the
  // messages put their own backticks around the name. The name it's comes out as it\'s.
  std::string quoted = utf8::debug_quoted(text);
  std::string out;
  for (char c : std::string_view(quoted).substr(1, quoted.size() - 2)) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The cast fixes the precision at nanoseconds, whatever tick the platform's system clock has.
Time now_time() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_time(Time at) {
  using namespace std::chrono;
  // floor rounds towards the past, where a plain cast would round towards zero. One second before
  // 1970 gives the day 1969-12-31 and a rest of 86399 seconds, that is 23:59:59, instead of a
  // negative time of day.
  auto day = floor<days>(at);
  year_month_day ymd{day};
  auto rest = at - day;
  auto secs = duration_cast<seconds>(rest);
  auto nanos = (rest - secs).count();
  hh_mm_ss<seconds> tod{secs};
  int y = static_cast<int>(ymd.year());
  std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
  // Picks the shortest of the three fraction lengths that loses nothing, so a formatted time reads
  // back as the same instant. 500'000'000 ns gives .500, 1'500'000 ns gives .001500 and 1'500 ns
  // gives .000001500; a whole second has no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

std::optional<Time> parse_time(std::string_view text) {
  auto instant = rfc3339::parse_instant(text);
  if (!instant) return std::nullopt;
  // The largest whole number of seconds that fits 64-bit nanoseconds is 9'223'372'036. One less is
  // allowed, so that adding up to 999'999'999 ns below cannot overflow. Dates outside roughly 1677
  // to 2262 are therefore refused even when they are well-formed.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (instant->seconds > kMaxSeconds || instant->seconds < -kMaxSeconds) return std::nullopt;
  return Time{std::chrono::seconds{instant->seconds} + std::chrono::nanoseconds{instant->nanos}};
}

Status check_board_name(std::string_view name) {
  auto refuse = [&] {
    return fail(fmt::format("board: `{}` is not a board name. A name is 1 to {} letters, digits, `-`, `_` or `.` and "
                            "does not start with a dot, for example `release-0.6`.",
                            debug_escaped(name), 40));
  };
  // The length is counted in characters for valid UTF-8 and in bytes otherwise. The test for zero
  // has to come before name.front(), which is undefined on an empty name. As the loop admits ASCII
  // only, an accepted name has as many bytes as characters.
  std::uint64_t count = utf8::valid(name) ? utf8::count_scalars(name) : name.size();
  if (count == 0 || count > 40 || name.front() == '.') return refuse();
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return refuse();
  }
  return {};
}

Status check_project_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set of characters searched for; built from the bare
  // literal, the view would end before it and a name containing NUL would pass.
  bool bad = name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) !=
                                                              std::string_view::npos;
  if (bad)
    return fail(fmt::format("project: `{}` is not a project name. It is the base name of a working directory: not "
                            "empty, not `.` or `..`, and without `/`, `\\` or NUL.",
                            debug_escaped(name)));
  return {};
}

Result<fs::path> boards_root_dir() {
  auto data = config::data_dir();
  if (!data) return fail(std::move(data.error()));
  return *data / "boards";
}

// The check comes before the join because the name becomes one path component: `..` or a name with
// a slash would lead out of the boards folder.
Result<fs::path> project_boards_dir(std::string_view project) {
  if (auto ok = check_project_name(project); !ok) return fail(std::move(ok.error()));
  auto root = boards_root_dir();
  if (!root) return fail(std::move(root.error()));
  return *root / fs::path(std::string(project));
}

// Closes the descriptor held so far, which also gives up a lock taken through it, and leaves the
// other handle empty so that the descriptor is not closed twice. Without the self-assignment test
// the handle would close its own descriptor and lose it.
LockHandle& LockHandle::operator=(LockHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor is also what releases a flock taken on it, so the handle's lifetime is
// the lock's lifetime.
LockHandle::~LockHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<LockHandle>> open_project_lock(const fs::path& folder, bool create) {
  fs::path path = folder / ".lock";
  // O_NONBLOCK: a named pipe in the lock's place must not stall the open.
  int flags = O_CLOEXEC | O_NONBLOCK | (create ? (O_RDWR | O_CREAT) : O_RDONLY);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    // errno is copied at once, since building the message can overwrite it. A missing file counts
    // as "none" only without `create`; with it, ENOENT means that the folder is missing and is an
    // error, so whoever creates the lock file has to make the folder first.
    int err = errno;
    if (!create && err == ENOENT) return std::optional<LockHandle>{};
    return fail(Error(std::strerror(err)).context(fmt::format("open {}", path.string())));
  }
  return std::optional<LockHandle>{LockHandle(fd)};
}

std::string format_entry_ids(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("#{}", ids[i]);
  }
  return out;
}

// Searches the kept ids for each new one, which is quadratic and meant for short lists. #3, #7, #3
// becomes #3, #7.
std::vector<std::uint64_t> dedupe_entry_ids(const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint64_t> kept;
  for (auto id : ids)
    if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
  return kept;
}

Status check_entry_count(std::string_view field, std::string_view action, std::size_t count, std::size_t maximum,
                         std::string_view rest) {
  // The maximum itself still passes: with a maximum of 20, 20 items are accepted and 21 refused.
  if (count == 0) return fail(fmt::format("{}: give at least one to {}.", field, action));
  if (count > maximum)
    return fail(fmt::format("{}: at most {} in one {} and this call has {}. {} in another call.", field, maximum,
                            action, count, rest));
  return {};
}

Result<std::string> check_entry_title(std::string_view field, std::string_view title) {
  std::string_view trimmed = utf8::trim_space(title);
  if (trimmed.empty()) return fail(fmt::format("{}: the title is required. Give the entry a one-line title.", field));
  // Length is measured after trimming and in characters rather than bytes, so surrounding blanks
  // do not count and 120 accented letters fit.
  auto length = utf8::count_scalars(trimmed);
  if (length > kTitleLimit)
    return fail(fmt::format("{}: at most {} characters and this one has {}. Keep the title to one line and put the "
                            "rest in content.",
                            field, kTitleLimit, length));
  return std::string(trimmed);
}

// Unlike a title, content may be empty or nothing but blanks; it then comes back as an empty
// string.
Result<std::string> check_entry_content(std::string_view field, std::string_view content) {
  std::string_view trimmed = utf8::trim_space(content);
  auto length = utf8::count_scalars(trimmed);
  if (length > kContentLimit)
    return fail(fmt::format("{}: at most {} characters and this one has {}. Post a summary, and write the full text "
                            "to a file and give its path.",
                            field, kContentLimit, length));
  return std::string(trimmed);
}

std::string author_text(const Author& author) { return fmt::format("{} ({})", author.role, author.client); }

std::string relative_age_text(Time now, Time then) {
  // A `then` that lies after `now`, as after a clock was set back, gives a negative number and
  // reads "just now". The divisions round down: 7199 seconds is "1h ago".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (secs < 60) return "just now";
  if (secs < 3600) return fmt::format("{}m ago", secs / 60);
  if (secs < 86400) return fmt::format("{}h ago", secs / 3600);
  return fmt::format("{}d ago", secs / 86400);
}

std::string single_line_preview(std::string_view text) {
  std::string joined;
  std::size_t at = 0;
  bool pending_space = false;
  while (at < text.size()) {
    auto d = utf8::decode(text, at);
    if (d.valid && utf8::is_space(d.scalar)) {
      // A space is only noted here and written once a visible character follows. A run of blanks
      // or line breaks thus becomes one space, and those at the start and end vanish: " a \n b "
      // gives "a b".
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined += ' ';
      pending_space = false;
      joined.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  // Text of exactly 200 characters stays whole; from 201 on, the first 200 are kept and the
  // ellipsis is added to them.
  if (utf8::count_scalars(joined) <= 200) return joined;
  std::string cut(utf8::first_scalars(joined, 200));
  cut += "\u2026";
  return cut;
}

std::string_view entry_kind_json(EntryKind kind) { return codec::enum_name(kind); }
std::string_view entry_status_json(EntryStatus status) { return codec::enum_name(status); }

std::string render_board_overview(const BoardSummary& s, Time now, bool detailed) {
  // An unreadable board has no counts worth showing, so its error takes the place of the rest of
  // the line.
  if (s.unreadable) return fmt::format("- `{}`: cannot be read: {}", s.name, *s.unreadable);
  std::vector<std::string> parts;
  // Counts of zero are left out. Two open tasks and one done entry read "3 entries: 2 open tasks,
  // 1 done" in the detailed form and "2 open tasks" in the brief one.
  auto add = [&](std::uint64_t n, std::string_view one, std::string_view many) {
    if (n > 0) parts.push_back(fmt::format("{} {}", n, n == 1 ? one : many));
  };
  add(s.open_tasks, "open task", "open tasks");
  add(s.open_questions, "open question", "open questions");
  if (detailed) add(s.open_notes, "open note", "open notes");
  add(s.taken, "taken", "taken");
  if (detailed) add(s.done, "done", "done");
  std::string line = fmt::format("- `{}`: ", s.name);
  if (detailed) {
    line += fmt::format("{} {}", s.entries, s.entries == 1 ? "entry" : "entries");
    if (!parts.empty()) line += ": ";
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) line += ", ";
    line += parts[i];
  }
  if (s.updated && s.updated_by)
    line += fmt::format("; changed {} by {}", relative_age_text(now, *s.updated), author_text(*s.updated_by));
  return line;
}

}  // namespace wendro::board
