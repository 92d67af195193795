/*
 * Gathers what can be observed about a task into one text: the changes, the recorded command
 * outputs and the git status, in that order. `changed_files_since` picks the files,
 * `assemble_diff_text` fits their diffs into a budget, and `build_ground_truth` joins everything
 * and notes which bytes came from which recorded action. Those byte ranges hold because text is
 * only appended after they are noted, and the final cut is made before they are trimmed to it.
 * Limits count bytes, and cuts go through the UTF-8 prefix helper.
 */
#include "wendro/supervisor/gate/ground_truth.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/workdir_fingerprint.hpp"
#include "wendro/supervisor/gate/diff.hpp"

namespace wendro::supervisor::gate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kContentLines = 80;
constexpr std::uint64_t kContentReadBytes = 1u << 20;
constexpr std::size_t kStatusLines = 40;
// Must equal the byte length of `kResultHeading`, newline included; change both together, or the
// noted ranges start at the wrong byte.
constexpr std::size_t kResultHeadingBytes = 48;  // "(lines of the cut output that report a result:)\n"
constexpr std::string_view kResultHeading = "(lines of the cut output that report a result:)\n";
constexpr std::string_view kTruthEllipsis = "\xe2\x80\xa6";
constexpr std::string_view kStatusLegend =
    "Working-tree status, all files (informational \xe2\x80\x94 may include pre-existing or build files).\n"
    "Porcelain legend: two status columns, then the path. Column 1 = STAGED (index) state, column 2 = UNSTAGED "
    "(worktree) state: `M ` staged-modified, ` M` unstaged-modified, `MM` both, `??` untracked. Do not call a file "
    "unstaged unless column 2 says so.\n";

// The canonical form of a path, or the path itself when it has none.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Compares whole path components, so /a/bc is not within /a/b although the strings share a prefix.
// A path is within itself. The comparison is purely textual, so both sides must be canonical
// already.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto it = inner.begin();
  for (const auto& part : outer) {
    // A trailing slash yields an empty last component, which would match nothing.
    if (part.empty()) continue;
    if (it == inner.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// Whether a changed file's content may be shown: it resolves (links
// followed) to a place inside the working folder, and neither its listed
// name nor the file it resolves to is a file of secrets.
bool content_may_be_shown(const fs::path& file, const fs::path& workdir, std::string_view listed) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  // The folder is resolved as well; if it were reached through a link, the resolved file would not
  // compare as inside it.
  const fs::path root = fs::canonical(workdir, ec);
  if (ec || !is_within(real, root)) return false;
  return !session::is_secret_file_name(listed) && !session::is_secret_file_name(real.native());
}

// The first lines of a file read as UTF-8 (at most 1 MiB of it), or none
// when it cannot be read or is not UTF-8.
std::optional<std::string> first_lines(const fs::path& file) {
  // One byte more than the limit is requested, to tell a file of exactly the limit from a longer
  // one.
  auto read = files::read_file(file, {.limit = kContentReadBytes + 1});
  if (!read) return std::nullopt;
  std::string& content = *read;
  if (content.size() > kContentReadBytes) {
    // Cut at the limit: a sequence the cut splits does not make it invalid.
    content.resize(kContentReadBytes);
    const std::size_t valid = utf8::valid_prefix(content);
    // A UTF-8 sequence has at most 4 bytes, so the cut can leave at most 3 bytes of a split one. A
    // longer invalid tail means the content was bad before the cut.
    if (content.size() - valid > 3) return std::nullopt;
    content.resize(valid);
  } else if (!utf8::valid(content)) {
    return std::nullopt;
  }
  std::string out;
  std::size_t at = 0;
  for (std::size_t line = 0; line < kContentLines && at < content.size(); ++line) {
    std::size_t end = content.find('\n', at);
    const std::size_t next = end == std::string::npos ? content.size() : end + 1;
    if (end == std::string::npos) end = content.size();
    std::string_view text(content.data() + at, end - at);
    // Drops the carriage return only where a newline follows; one at the very end of the content
    // stays.
    if (end < content.size() && text.ends_with('\r')) text.remove_suffix(1);
    out += text;
    out += '\n';
    at = next;
  }
  // An empty file gives an empty string, not none, so the caller still prints its heading.
  return out;
}

// The status listing as "XY path" lines.
std::vector<std::string> status_lines(std::string_view listing) {
  std::vector<std::string> lines;
  for (const session::PorcelainEntry& entry : session::read_porcelain_z(listing))
    lines.push_back(entry.status + ' ' + entry.path);
  return lines;
}

// Half-open byte range in the assembled text; `action` is empty when the command carries no
// sequence number.
struct NotedRange {
  std::optional<std::uint64_t> action;
  std::size_t start = 0;
  std::size_t end = 0;
};

}  // namespace

// Starts from the paths the ledger recorded and adds files whose stamp is new or different,
// provided their modification time fits a recorded call. Without both stamp maps there is nothing
// to compare and the ledger's list stands alone.
std::vector<std::string> changed_files_since(const record::EvidenceLedger& ledger,
                                             const std::optional<record::StampMap>& start_tree,
                                             const std::optional<record::StampMap>& current,
                                             const fs::path& workdir) {
  std::vector<std::string> changed = ledger.mutated_paths;
  if (!start_tree || !current) return changed;
  std::vector<fs::path> known;
  known.reserve(ledger.mutated_paths.size());
  // Resolved so that a path the ledger already lists is recognised under its canonical name and
  // not added twice.
  for (const std::string& path : ledger.mutated_paths) known.push_back(canonical_or_self(workdir / path));
  for (const auto& [path, value] : *current) {
    if (auto before = start_tree->find(path); before != start_tree->end() && before->second == value) continue;
    const fs::path listed(path);
    if (std::find(known.begin(), known.end(), listed) != known.end()) continue;
    struct stat st {};
    // These cases skip the time test: the file cannot be looked up, its time lies before 1970 and
    // would turn huge as an unsigned number, or work also happens outside calls.
    bool add = ::stat(listed.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0 || ledger.works_outside_calls;
    if (!add) {
      const auto t = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
      // Allows two seconds of slack at the start of a call. For a finished call of 100 to 110,
      // modification times 98 to 110 match; for a running one noted at 100, anything from 98 on.
      add = std::any_of(ledger.calls_running.begin(), ledger.calls_running.end(),
                        [t](const auto& running) { return running.second <= t + 2; }) ||
            std::any_of(ledger.calls_ran.begin(), ledger.calls_ran.end(),
                        [t](const record::Interval& ran) { return ran.first <= t + 2 && ran.second >= t; });
    }
    if (add) changed.push_back(path);
  }
  return changed;
}

std::vector<std::string> changed_files_since(const record::EvidenceLedger& ledger,
                                             const std::optional<record::StampMap>& start_tree,
                                             const std::optional<record::StampMap>* current) {
  // Returns before a fingerprint is taken. Further down, a null `current` means take one now,
  // while a pointer to an empty optional means there is none, which leaves the ledger's list.
  if (!start_tree) return ledger.mutated_paths;
  if (current) return changed_files_since(ledger, start_tree, *current, session::resolve_workdir());
  return changed_files_since(ledger, start_tree, session::workdir_fingerprint(), session::resolve_workdir());
}

std::string assemble_diff_text(std::vector<FileDiff> diffs, std::uint64_t budget) {
  std::uint64_t total = 0;
  for (const FileDiff& diff : diffs) total += diff.text.size();
  std::string out;
  if (total <= budget) {
    out.reserve(total);
    for (const FileDiff& diff : diffs) out += diff.text;
    return out;
  }
  // No division by zero: an empty list has total 0 and returned above. With budget 100 and diffs
  // of 20 and 150 bytes, the share is 50: the first stays whole, the second is cut to at most 50
  // bytes, and its notice comes on top.
  const std::uint64_t share = budget / diffs.size();
  for (const FileDiff& diff : diffs) {
    if (diff.text.size() > share) {
      out += utf8::prefix_within(diff.text, share);
      out += fmt::format("\n(diff of {} truncated to fit)\n", diff.path);
    } else {
      out += diff.text;
    }
  }
  return out;
}

ShownText build_ground_truth(const record::EvidenceLedger& ledger, const std::vector<std::string>& changed_files,
                             const std::set<std::string>& diff_paths, std::string diff_text,
                             std::uint64_t changes_limit, std::uint64_t total_limit, const fs::path& workdir,
                             std::stop_token cancel) {
  ShownText shown;
  std::string& text = shown.text;

  if (!changed_files.empty()) {
    if (!diff_text.empty()) {
      text += "Working-tree diff of files changed this task (vs HEAD):\n";
      text += diff_text;
      if (text.back() != '\n') text += '\n';
    }
    for (const std::string& path : changed_files) {
      // Tested before each file, so the last one may run past the limit; the cut after the loop
      // trims it.
      if (text.size() > changes_limit) break;
      if (diff_paths.contains(path)) continue;
      const fs::path file = workdir / path;
      struct stat st {};
      // `stat` follows links, so a link whose target is gone is reported as missing too.
      if (::stat(file.c_str(), &st) != 0) {
        text += fmt::format("MISSING: {} \xe2\x80\x94 mutated this task but does not exist now (deleted or never written)\n",
                            path);
        continue;
      }
      if (!content_may_be_shown(file, workdir, path)) {
        text += fmt::format("Current content of {} not shown (outside the working folder, or a file of secrets)\n", path);
        continue;
      }
      if (auto lines = first_lines(file)) {
        text += fmt::format("Current content of {} (not in diff: ignored or outside the repository; first {} lines):\n",
                            path, kContentLines);
        text += *lines;
      }
    }
    if (text.size() > changes_limit) {
      text.resize(utf8::prefix_within(text, changes_limit).size());
      text += "\n(changes truncated to fit)\n";
    }
  }

  // Noted only after the changes section has had its own cut, so that cut cannot shift an offset.
  std::vector<NotedRange> noted;
  if (!ledger.recent_commands.empty()) {
    text += "Recent commands run (runtime-recorded output tails, oldest first):\n";
    for (const record::CommandOutput& command : ledger.recent_commands) {
      if (command.sequence) text += fmt::format("Action #{} (output:{}):\n", *command.sequence, *command.sequence);
      text += "$ ";
      text += command.command;
      text += '\n';
      const std::string& output = command.output_tail;
      if (output.empty()) {
        text += '\n';
        continue;
      }
      // A result heading or a leading ellipsis is kept out of the noted range. The ellipsis is
      // skipped only in outputs of more than 2,000 characters; in a shorter one it counts as
      // output.
      std::size_t skip = 0;
      if (output.starts_with(kResultHeading)) {
        skip = kResultHeadingBytes;
      } else if (output.starts_with(kTruthEllipsis) && utf8::count_scalars(output) > 2'000) {
        skip = kTruthEllipsis.size();
      }
      // Must come before the append, since `text.size()` is still the offset where the output will
      // begin.
      noted.push_back({command.sequence, text.size() + skip, text.size() + output.size()});
      text += output;
      if (output.back() != '\n') text += '\n';
    }
  }

  // Status is an addition to other evidence: with no text so far, on cancellation or when git
  // fails, it is left out. `-z` keeps paths unquoted, and `-uall` lists the files inside untracked
  // folders one by one.
  if (!text.empty() && !cancel.stop_requested()) {
    if (auto status = run_gate_git(workdir, {"status", "--porcelain=v1", "-z", "-uall"}, cancel);
        status && status->exit_code == 0) {
      const std::vector<std::string> lines = status_lines(status->out);
      std::string listing;
      for (std::size_t i = 0; i < lines.size() && i < kStatusLines; ++i) {
        listing += lines[i];
        listing += '\n';
      }
      if (lines.size() > kStatusLines) listing += fmt::format("(+{} more entries)\n", lines.size() - kStatusLines);
      if (!listing.empty()) {
        text += kStatusLegend;
        text += listing;
      }
    }
  }

  bool cut = false;
  if (text.size() > total_limit) {
    text.resize(utf8::prefix_within(text, total_limit).size());
    cut = true;
  }
  for (NotedRange& range : noted) {
    // With the text cut to 1,000 bytes, a range of 900 to 1,200 becomes 900 to 1,000, and one
    // starting at 1,050 is dropped. So is an output that held nothing but its result heading.
    range.end = std::min(range.end, text.size());
    if (range.start >= range.end) continue;
    if (range.action) {
      shown.ranges[*range.action].emplace_back(range.start, range.end);
    } else {
      shown.unattributed_excerpt = true;
    }
  }
  // Appended after the ranges are trimmed, so no range can take in the notice.
  if (cut) text += "\n(ground truth truncated)\n";
  return shown;
}

}  // namespace wendro::supervisor::gate
