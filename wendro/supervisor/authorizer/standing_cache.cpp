/*
 * Keeps distilled static rule lists as JSON files, one per key, so that a list is made once and
 * then read by later callers. A lookup first reads the entry without a lock; on a miss it takes
 * the entry lock, reads again, and only then distils and saves. Two locks work together: the
 * folder lock is held briefly around taking entry locks, renames and pruning, while an entry lock
 * is held through the whole distillation. Trouble with the cache itself is logged and the caller
 * still gets distilled rules.
 */
#include "wendro/supervisor/authorizer/standing_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "wendro/codec/codec.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"

namespace wendro::supervisor::authorizer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCacheEntries = 128;
constexpr auto kBusyEntryPause = std::chrono::milliseconds(20);

// Swaps only the last extension, so "k.json" gives "k.lock" in the same folder; pruning relies on
// this mapping to get back from a lock file to its entry.
fs::path entry_lock_path(const fs::path& entry) {
  fs::path lock = entry;
  lock.replace_extension("lock");
  return lock;
}

Result<files::LockFile> take_folder_lock(const fs::path& folder) {
  // The bare name "lock" has no extension, so the prune's ".lock" branch never matches the folder
  // lock itself.
  const fs::path path = folder / "lock";
  auto lock = files::LockFile::acquire(path, files::LockFile::Wait::block);
  if (!lock) return fail(Error(fmt::format("failed to lock {}", path.string())).caused_by(lock.error()));
  return std::move(**lock);
}

// Opens the entry's lock file and tries to lock it: none when another holder has it.
Result<std::optional<files::LockFile>> try_entry_lock(const fs::path& entry) {
  const fs::path path = entry_lock_path(entry);
  auto lock = files::LockFile::acquire(path, files::LockFile::Wait::try_once);
  if (!lock) return fail(Error(fmt::format("open {}", path.string())).caused_by(lock.error()));
  return std::move(*lock);
}

// Key, process id and clock reading keep concurrent saves apart: key "ab" in process 41 at count
// 900 gives ".ab.41.900.tmp". The ".tmp" ending keeps an unfinished file from being counted as an
// entry.
fs::path temp_entry_path(const fs::path& folder, const std::string& key) {
  return folder / fmt::format(".{}.{}.{}.tmp", key, ::getpid(),
                              std::chrono::steady_clock::now().time_since_epoch().count());
}

// A file of the cache folder being written, held open (and so kept from
// another process's prune) until it is dropped; removed unless it was moved
// into place.
class TempEntry {
 public:
  TempEntry() = default;
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;
  // The body runs before fd_ is destroyed, so the file is unlinked while still held open.
  ~TempEntry() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status write(const fs::path& folder, const std::string& key, std::string_view bytes) {
    fs::path made;
    auto fd = files::create_held_temp([&] { return temp_entry_path(folder, key); }, made, O_NOFOLLOW);
    if (!fd)
      return fail(Error(fmt::format("create {}", made.string())).caused_by(files::failure_reason(fd.error())));
    fd_ = std::move(*fd);
    // The path is set only once creation has succeeded, so a failed create leaves the destructor
    // nothing to remove, while a failed write or flush still gets its file removed.
    path_ = std::move(made);
    Status written = files::write_all(fd_.get(), bytes);
    // Flushed before the caller renames it, so that a crash after the rename does not leave an
    // entry whose contents never reached the disk.
    if (written && ::fsync(fd_.get()) != 0)
      written = fail(Error(fmt::format("flush {}", path_.string())).caused_by(std::strerror(errno)));
    return written;
  }
  const fs::path& path() const { return path_; }
  void placed() { path_.clear(); }

 private:
  fs::path path_;
  files::UniqueFd fd_;
};

// Keeps at most 128 entries, oldest deleted first, sparing entries in use;
// removes lock files whose entry is gone. Runs under the folder lock.
Status prune_cache_folder(const fs::path& folder) {
  struct Noted {
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Noted> entries;
  std::error_code ec;
  // The names are gathered before anything is deleted, because whether a directory iterator sees
  // changes made during the walk is unspecified.
  std::vector<fs::path> listed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) listed.push_back(it->path());
  if (ec) return fail(Error(fmt::format("list {}", folder.string())).caused_by(ec.message()));
  for (const fs::path& path : listed) {
    if (path.extension() == ".json") {
      // Age is the time of writing: the read path here does not update it, so an entry that is
      // often read is still pruned by when it was made.
      const auto written = fs::last_write_time(path, ec);
      if (ec) return fail(Error(fmt::format("stat {}", path.string())).caused_by(ec.message()));
      entries.push_back({written, path});
    } else if (files::is_numbered_temp_name(path.filename().string())) {
      files::remove_unheld_temp(path);  // a save that a killed process left
    } else if (path.extension() == ".lock") {
      auto lock = files::LockFile::acquire(path, files::LockFile::Wait::try_once);
      if (!lock) return fail(Error(fmt::format("open {}", path.string())).caused_by(lock.error()));
      // A held lock with no entry beside it is the normal state while a list is being distilled,
      // so the file must stay.
      if (!*lock) continue;
      fs::path entry = path;
      entry.replace_extension("json");
      const bool has_entry = fs::exists(entry, ec);
      if (ec) return fail(Error(fmt::format("stat {}", entry.string())).caused_by(ec.message()));
      // fs::remove returns false without an error when the file is already gone; only a real error
      // ends the prune.
      if (!has_entry && !fs::remove(path, ec) && ec)
        return fail(Error(fmt::format("remove {}", path.string())).caused_by(ec.message()));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Noted& a, const Noted& b) {
    // Equal times fall back to the path, which keeps the order strict and repeatable.
    return a.written != b.written ? a.written < b.written : a.path < b.path;
  });
  // With 130 entries the excess is 2; at 128 or fewer it is 0, and the comparison keeps the
  // unsigned subtraction from wrapping.
  std::size_t excess = entries.size() > kMaxCacheEntries ? entries.size() - kMaxCacheEntries : 0;
  for (const Noted& entry : entries) {
    if (excess == 0) break;
    auto lock = try_entry_lock(entry.path);
    if (!lock) return fail(lock.error());
    // The excess is not reduced here, so a newer idle entry goes instead, and the folder can stay
    // above the limit when too many are in use.
    if (!*lock) continue;  // in use
    if (!fs::remove(entry.path, ec) && ec)
      return fail(Error(fmt::format("remove {}", entry.path.string())).caused_by(ec.message()));
    // The lock file can be unlinked because entry locks are taken under the folder lock, held
    // here. Otherwise one process could hold the unlinked file while another locked a new one of
    // the same name.
    const fs::path lock_path = entry_lock_path(entry.path);
    if (!fs::remove(lock_path, ec) && ec)
      return fail(Error(fmt::format("remove {}", lock_path.string())).caused_by(ec.message()));
    --excess;
  }
  return {};
}

// Writes the entry and moves it into place under the folder lock, releasing
// the entry lock there, then prunes. The entry lock goes on every way out.
Status save_cache_entry(const fs::path& folder, const std::string& key, const fs::path& entry,
                        std::optional<files::LockFile>& entry_lock, const StandingRuleList& rules) {
  // Written before the folder lock is taken, so that serializing and flushing do not hold up other
  // keys.
  TempEntry temp;
  if (auto written = temp.write(folder, key, write_standing_rules_json(rules)); !written) return written;
  auto folder_lock = take_folder_lock(folder);
  if (!folder_lock) return fail(folder_lock.error());
  std::error_code ec;
  // Both names lie in the same folder, so the rename replaces the entry in one step and readers
  // without a lock see either the old file or the whole new one.
  fs::rename(temp.path(), entry, ec);
  if (ec) return fail(Error(fmt::format("rename {}", entry.string())).caused_by(ec.message()));
  temp.placed();
  // Released only after the rename, so the next holder finds the entry when it reads again, and
  // before the prune, which tries entry locks itself.
  entry_lock.reset();
  return prune_cache_folder(folder);
}

}  // namespace

Result<fs::path> standing_rules_cache_folder() {
  auto cache = config::cache_dir();
  if (!cache) return fail(cache.error());
  const fs::path folder = *cache / "standing-rules";
  if (auto made = files::create_dirs(folder); !made)
    return fail(Error(fmt::format("create {}", folder.string())).caused_by(made.error()));
  return folder;
}

std::string write_standing_rules_json(const StandingRuleList& rules) {
  std::string out;
  (void)codec::write_json(out, rules);
  return out;
}

Result<std::optional<StandingRuleList>> read_standing_rules_entry(const fs::path& path,
                                                                   const std::vector<InstructionSource>& static_sources) {
  const std::string context = fmt::format("read standing rules from {}", path.string());
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::optional<StandingRuleList>{};
  auto text = files::read_file(path);
  if (!text) {
    // The file may have been pruned between the first check and the read; that counts as a miss,
    // not as an error.
    if (!fs::exists(path, ec) && !ec) return std::optional<StandingRuleList>{};
    return fail(Error(context).caused_by(text.error()));
  }
  auto rules = codec::read_json<StandingRuleList>(*text);
  if (!rules) return fail(Error(context).caused_by(rules.error()));
  // One rule whose quote is not grounded in its source rejects the whole entry.
  for (const record::StandingRule& rule : *rules)
    if (!quote_grounded(static_sources, rule.source_id, rule.quote))
      return fail(Error(context).caused_by(fmt::format("a static rule quotes words {} does not say", rule.source_id)));
  // A stored empty array comes back as a filled optional holding an empty list, so "no rules" is a
  // cache hit and is not distilled again.
  return std::optional<StandingRuleList>(std::move(*rules));
}

Result<StandingRuleList> cached_static_rules_in(const fs::path& folder, const std::string& key,
                                                const std::vector<InstructionSource>& static_sources,
                                                const std::function<Result<StandingRuleList>()>& distill) {
  if (auto made = files::create_dirs(folder); !made) {
    log::failure(fmt::format("could not open standing rules cache: {}",
                             Error(fmt::format("create {}", folder.string())).caused_by(made.error()).to_string()));
    return distill();
  }
  const fs::path entry = folder / (key + ".json");
  // An error is passed over silently at this point, since the read under the entry lock meets it
  // again and logs it.
  if (auto quick = read_standing_rules_entry(entry, static_sources); quick && *quick) return std::move(**quick);

  std::optional<files::LockFile> entry_lock;
  while (!entry_lock) {
    Result<std::optional<files::LockFile>> attempt = [&]() -> Result<std::optional<files::LockFile>> {
      auto folder_lock = take_folder_lock(folder);
      if (!folder_lock) return fail(folder_lock.error());
      // This must not wait: the holder needs the folder lock to save and release its entry, so
      // blocking here with the folder lock held would deadlock both.
      return try_entry_lock(entry);
    }();  // the folder lock is released here, before any pause
    if (!attempt) {
      log::failure(fmt::format("could not lock standing rules cache for {}: {}", entry.string(),
                               attempt.error().to_string()));
      return distill();
    }
    if (*attempt) {
      entry_lock = std::move(*attempt);
    } else {
      std::this_thread::sleep_for(kBusyEntryPause);  // another session or process is making the entry
    }
  }

  // A previous holder may have saved the entry while this caller waited, in which case distilling
  // again would be wasted work.
  auto again = read_standing_rules_entry(entry, static_sources);
  if (again && *again) return std::move(**again);
  if (!again) log::failure(fmt::format("could not read standing rules: {}", again.error().to_string()));

  // Runs with the entry lock held but not the folder lock, so other keys can go on meanwhile. If
  // it fails, nothing is saved and the lock goes on return, leaving the next waiter to try for
  // itself.
  auto rules = distill();
  if (!rules) return rules;
  // An unreadable entry found above is replaced by this save. A failure, even one from pruning
  // after the entry is in place, does not cost the caller the rules.
  if (auto saved = save_cache_entry(folder, key, entry, entry_lock, *rules); !saved)
    log::failure(fmt::format("could not save standing rules cache entry {}: {}", entry.string(),
                             saved.error().to_string()));
  return rules;
}

Result<StandingRuleList> cached_static_rules(const std::string& key,
                                             const std::vector<InstructionSource>& static_sources,
                                             const std::function<Result<StandingRuleList>()>& distill) {
  auto folder = standing_rules_cache_folder();
  if (!folder) {
    log::failure(fmt::format("could not open standing rules cache: {}", folder.error().to_string()));
    return distill();
  }
  return cached_static_rules_in(*folder, key, static_sources, distill);
}

}  // namespace wendro::supervisor::authorizer
