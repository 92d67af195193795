/*
 * Reduces the state of a folder to one 64-bit number, so that two moments can be compared. Inside
 * git, one run finds the top folder while another lists the dirty files; each listed file gets a
 * digest, and the map of path to digest is hashed. Without such a snapshot a bounded walk hashes
 * names, sizes and modification times instead. The final check takes an unknown fingerprint as a
 * possible change, so a failure here leads to more verification, not less.
 */
#include "wendro/session/workdir_fingerprint.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>

#include <fmt/format.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/result.hpp"
#include "wendro/core/siphash.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {

namespace fs = std::filesystem;

namespace {

void debug_line(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += utf8::debug_quoted(args[i]);
  }
  return out + "]";
}

// Nanoseconds since the epoch as one number: 2 s and 5 ns give 2000000005. It only feeds a hash,
// so a wrapped value for a time before 1970 does no harm.
std::uint64_t modification_time(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

// ---------------------------------------------------------------------------
// The git snapshot

constexpr std::uint64_t kMaxReadFile = 1u << 20;
constexpr std::uint64_t kMaxReadFiles = 512;
constexpr std::uint64_t kReadBudget = 16u << 20;

// Shared by all files of one snapshot, so it bounds the reading of the whole snapshot: sixteen
// files of 1 MiB use up the budget, and a further non-empty file is judged by its metadata.
struct ReadAllowance {
  std::uint64_t files_read = 0;
  std::uint64_t budget = kReadBudget;
};

// The size limit is given again although the caller has checked it, since the file may have grown
// after its lstat. None sends the caller to the metadata digest.
std::optional<std::string> read_whole(const fs::path& path) {
  auto content = files::read_file(path, {.follow_links = false, .max_size = kMaxReadFile});
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The digest of one listed file: its content when it is small enough and the
// allowance lasts, else its size and modification time; nothing at all when
// it has no metadata (deleted, for instance).
std::uint64_t file_digest(const fs::path& path, ReadAllowance& allowance) {
  siphash::Hasher13 hasher;
  struct stat st {};
  // A listed file that is gone gets the digest of empty input. Its path stays in the snapshot, so
  // a deletion still differs from a clean file.
  if (::lstat(path.c_str(), &st) != 0) return hasher.finish();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // lstat describes a symbolic link itself, so links, like other non-regular entries, are never
  // read here and fall through to size and time.
  const bool readable = S_ISREG(st.st_mode) && size <= kMaxReadFile &&
                        allowance.files_read < kMaxReadFiles && allowance.budget >= size;
  if (readable) {
    if (auto content = read_whole(path)) {
      ++allowance.files_read;
      // The file may have grown between lstat and the read; taking at most what is left keeps the
      // unsigned budget from wrapping round to a huge value.
      allowance.budget -= std::min<std::uint64_t>(allowance.budget, content->size());
      hasher.write_u64(size);
      hasher.write_bytes(*content);
      return hasher.finish();
    }
  }
  hasher.write_u64(size);
  hasher.write_u64(modification_time(st));
  return hasher.finish();
}

// ---------------------------------------------------------------------------
// The walk outside git

std::optional<std::uint64_t> walk_fingerprint(const fs::path& root) {
  siphash::Hasher13 hasher;
  std::vector<fs::path> stack{root};
  std::uint64_t count = 0;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An unreadable folder adds its path to the hash and the walk goes on, so one closed folder
    // doesn't cost the whole fingerprint.
    if (ec) {
      debug_line(fmt::format("workdir fingerprint: read_dir {}: {}", path_text(folder), errno_text(ec.value())));
      hasher.write_text(path_text(folder));
      continue;
    }
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    // A directory is listed in no particular order. Without the sort an unchanged tree could hash
    // differently from one walk to the next.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const fs::path& entry : entries) {
      // The count runs over all folders together: entry 4096 is still hashed, entry 4097 gives up
      // the walk with no fingerprint rather than one of a partial tree.
      if (++count > kWalkEntryLimit) {
        debug_line(fmt::format("workdir fingerprint: tree exceeds {} entries", kWalkEntryLimit));
        return std::nullopt;
      }
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) continue;
      const fs::path relative = entry.lexically_relative(root);
      const bool below = !relative.empty() && *relative.begin() != "..";
      hasher.write_text(path_text(below ? relative : entry));
      // A folder counts by its name alone and is queued for its own listing. Since lstat doesn't
      // follow links, a link to a folder lands in the other branch, and a cycle of links can't
      // trap the walk.
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry);
      } else {
        hasher.write_u64(static_cast<std::uint64_t>(st.st_size));
        hasher.write_u64(modification_time(st));
      }
    }
  }
  return hasher.finish();
}

}  // namespace

// "XY path" records separated by NUL; a rename or copy is followed by a
// record holding its origin.
std::vector<PorcelainEntry> read_porcelain_z(std::string_view listing) {
  std::vector<PorcelainEntry> entries;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view record = listing.substr(at, end - at);
    at = end + 1;
    // Two status columns, a space and at least one path byte make four; anything shorter holds no
    // path.
    if (record.size() <= 3) continue;
    entries.push_back({std::string(record.substr(0, 2)), std::string(record.substr(3))});
    const char x = record[0];
    // For "R  new", NUL, "old", NUL, the entry is "R " with "new", and "old" is stepped over. Read
    // as a record of its own, the origin would lose its first three bytes and pass for another
    // file.
    if (x == 'R' || x == 'C') {  // the origin follows; the entry is the new path
      end = listing.find('\0', at);
      at = end == std::string_view::npos ? listing.size() : end + 1;
    }
  }
  return entries;
}

process::Command git_command(const fs::path& folder, const std::vector<std::string>& args, std::stop_token cancel) {
  process::Command command;
  command.argv = {"git", "-c", "core.fsmonitor=false", "--literal-pathspecs", "-C", folder.string()};
  // The caller's arguments come last because git accepts its global options only before the
  // subcommand.
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env_overrides.emplace("GIT_OPTIONAL_LOCKS", std::string("0"));
  command.stdin_null = true;
  command.timeout = kGitTimeLimit;
  command.stop = std::move(cancel);
  return command;
}

namespace {

// A finished git run's standard output when it exited with 0; none, with its
// debug line, otherwise.
std::optional<std::string> git_output(const Result<process::Outcome>& outcome, const std::vector<std::string>& args) {
  if (!outcome) {
    debug_line(fmt::format("workdir fingerprint: git spawn failed: {}", outcome.error().root()));
    return std::nullopt;
  }
  if (!outcome->success()) {
    // The exit code is shown only when git ended by itself: code 128 logs as rc=Some(128), a run
    // that was killed, timed out or cancelled as rc=None.
    const bool exited = outcome->signal == 0 && !outcome->timed_out && !outcome->cancelled;
    const std::string rc = exited ? fmt::format("Some({})", outcome->exit_code) : "None";
    debug_line(fmt::format("workdir fingerprint: git {} rc={}: {}", quoted_list(args), rc, utf8::trim_space(outcome->err)));
    return std::nullopt;
  }
  return utf8::lossy(outcome->out);
}

}  // namespace

std::optional<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args) {
  return git_output(process::run(git_command(folder, args)), args);
}

std::optional<GitTreeFingerprint> fingerprint_git_tree(const fs::path& folder) {
  // The listing needs nothing of the top folder's lookup, so the two git runs
  // go side by side and the snapshot waits for the slower one, not for both
  // in turn (or in turn after all when no thread can be started). The
  // listing is read only when the lookup succeeded; a lookup that fails
  // stops it.
  const std::vector<std::string> top_args{"rev-parse", "--show-toplevel"};
  // With -uall git names each file in an untracked folder. It would otherwise list just the
  // folder, whose own size and time needn't change when a file inside is edited.
  const std::vector<std::string> listing_args{"status", "--porcelain=v1", "-z", "-uall"};
  std::stop_source drop_listing;
  // The lambda holds references to locals, so the future must stay declared after them: it is
  // destroyed first, and its destructor waits for a started thread. A deferred run starts at
  // get(), or not at all after the early return.
  auto listing_run = std::async(std::launch::async | std::launch::deferred, [&] {
    return process::run(git_command(folder, listing_args, drop_listing.get_token()));
  });
  auto top = run_git(folder, top_args);
  if (!top) {
    // Must come before the return, where the future's destructor would otherwise wait for the full
    // status run.
    drop_listing.request_stop();
    return std::nullopt;
  }
  while (!top->empty() && top->back() == '\n') top->pop_back();
  const auto listing = git_output(listing_run.get(), listing_args);
  if (!listing) return std::nullopt;
  GitTreeFingerprint snapshot;
  ReadAllowance allowance;
  const fs::path top_folder(*top);
  for (const PorcelainEntry& entry : read_porcelain_z(*listing)) {
    // Git gives these paths relative to the top folder, not to the folder asked about: with top /r
    // and folder /r/a, the entry "a/x" is /r/a/x.
    const fs::path path = top_folder / entry.path;
    snapshot[path_text(path)] = file_digest(path, allowance);
  }
  return snapshot;
}

std::optional<GitTreeFingerprint> workdir_fingerprint() { return fingerprint_git_tree(resolve_base_workdir()); }

std::optional<std::uint64_t> fingerprint_folder(const fs::path& folder) {
  return fingerprint_folder(folder, fingerprint_git_tree(folder));
}

std::optional<std::uint64_t> fingerprint_folder(const fs::path& folder,
                                                const std::optional<GitTreeFingerprint>& snapshot) {
  // A clean tree has a snapshot too, an empty one, and hashes just the count 0; only a missing
  // snapshot leads to the walk. The map is sorted by path, so git's listing order has no
  // influence.
  if (snapshot) {
    siphash::Hasher13 hasher;
    hasher.write_u64(snapshot->size());
    for (const auto& [path, digest] : *snapshot) {
      hasher.write_text(path);
      hasher.write_u64(digest);
    }
    return hasher.finish();
  }
  return walk_fingerprint(folder);
}

std::optional<std::uint64_t> parse_fingerprint(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "42x" stops early and 18446744073709551616 is out of range, so
  // both give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> fingerprint_workdir(std::optional<std::string_view> given) {
  // A given text that doesn't parse gives none; the folder is not fingerprinted in its place.
  if (given) return parse_fingerprint(*given);
  return fingerprint_folder(resolve_base_workdir());
}

bool needs_verification(const record::Detectors& detectors, std::optional<std::uint64_t> fp_now) {
  // Both fingerprints must be known to count as equal. With a dirty agent, 42 against 42 needs no
  // verification, while an unknown value on either side does.
  const bool known_equal = fp_now && detectors.verified_fp && *fp_now == *detectors.verified_fp;
  const bool answer = detectors.agent_dirty && !known_equal;
  // Checked before the text is built, since debug_line would check only afterwards.
  if (config::debug_log_enabled()) {
    const auto shown = [](std::optional<std::uint64_t> fp) { return fp ? fmt::format("Some({})", *fp) : std::string("None"); };
    log::write(log::Level::debug, fmt::format("needs_verification: fp_now={} verified_fp={} agent_dirty={} -> {}",
                                              shown(fp_now), shown(detectors.verified_fp), detectors.agent_dirty, answer));
  }
  return answer;
}

}  // namespace wendro::session
