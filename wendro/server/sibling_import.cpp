/*
 * Brings the lessons of a sibling data folder into this one, once: a marker file in the target
 * ends later attempts before anything is read. The lesson files are copied first, then the records
 * of the sibling's registry are merged under a lock, and the marker is written last. A failure
 * before the marker leaves the import to be tried again at the next start, which is sound because
 * files and records already here are passed over.
 */
#include "wendro/server/sibling_import.hpp"

#include <algorithm>
#include <system_error>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::server {

namespace fs = std::filesystem;

namespace {

// Whether anything stands at the path (a link counts, whatever it points at).
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Error system_error_in(std::string message, const std::error_code& ec) {
  return Error(std::move(message)).caused_by(ec.message());
}

bool closed(const evolution::EvolutionRecord& record) {
  return record.state == evolution::ArtifactState::rejected || record.state == evolution::ArtifactState::retired;
}

// A record of theirs that ours already holds: the same id, or the same name
// and scope while neither of the two is rejected or retired.
bool already_held(const evolution::EvolutionRecord& theirs, const std::vector<evolution::EvolutionRecord>& ours) {
  return std::any_of(ours.begin(), ours.end(), [&](const evolution::EvolutionRecord& mine) {
    // The same id counts whatever the states. By name and scope, a rejected record of ours does
    // not keep out a live one of theirs that has another id.
    if (mine.id == theirs.id) return true;
    return mine.name == theirs.name && mine.scope.project == theirs.scope.project &&
           mine.scope.domain == theirs.scope.domain && !closed(mine) && !closed(theirs);
  });
}

// Appends their records that ours lacks, under the registry lock; saves
// only when something was added.
Status merge_sibling_registry(const evolution::Registry& theirs) {
  auto path = evolution::evolution_registry_path();
  if (!path) return fail(path.error());
  auto lock = evolution::lock_evolution_registry(*path);
  if (!lock) return fail(lock.error());
  // Read only once the lock is held, so that the save below does not write back a list that
  // another holder of the lock has changed since.
  auto ours = evolution::read_evolution_registry_file(*path);
  if (!ours) return fail(ours.error());
  bool added = false;
  for (const evolution::EvolutionRecord& record : theirs.records) {
    // The list grows as the loop runs, so two records of theirs with one id add only the first.
    if (already_held(record, ours->records)) continue;
    ours->records.push_back(record);
    added = true;
  }
  if (added) return evolution::save_evolution_registry(*path, *ours);
  return {};
}

}  // namespace

// Gives the number of files newly copied, those of subfolders included; files passed over are not
// counted.
Result<std::uint64_t> copy_lesson_tree(const fs::path& source, const fs::path& target, const fs::path& skip) {
  if (auto made = files::create_dirs(target); !made)
    return fail(Error("Failed to create " + target.string()).caused_by(made.error()));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(system_error_in("Failed to read " + source.string(), ec));
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ec.message()));
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // The entry's own type, not that of what it points at: a link is neither followed into a
    // folder nor copied.
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) return fail(Error(ec.message()));
    if (type == fs::file_type::directory) {
      auto copied = copy_lesson_tree(from, to, skip);
      if (!copied) return copied;
      count += *copied;
      continue;
    }
    // `skip` is the sibling's registry, which is merged by record instead. A file already at the
    // target stays as it is.
    if (type != fs::file_type::regular || from == skip || entry_exists(to)) continue;
    // Copied beside its final name, as `a.importing` for `a.md`, and renamed when complete: a
    // half-written copy under the final name would be passed over by the next attempt.
    fs::path staging = to;
    staging.replace_extension("importing");
    // A staging file left by an earlier failed start is replaced, never written through.
    fs::remove(staging, ec);
    if (ec) return fail(system_error_in("Failed to copy " + from.string(), ec));
    // The copy is this user's alone, whatever the sibling's file allowed.
    if (auto copied = files::copy_file_as_new(from, staging); !copied)
      return fail(Error("Failed to copy " + from.string()).caused_by(copied.error()));
    fs::rename(staging, to, ec);
    if (ec) {
      // Kept apart because the removal overwrites `ec`.
      const std::error_code cause = ec;
      fs::remove(staging, ec);
      return fail(system_error_in("Failed to move " + staging.string() + " into place", cause));
    }
    ++count;
  }
  return count;
}

// No value means that no import was made; zero means that one was made and copied no new file.
// After a failure at the fourth of five files, the next start reports two.
Result<std::optional<std::uint64_t>> import_sentrel_lessons() {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  const fs::path target = *data / "learning";
  const fs::path marker = target / kSiblingImportMarker;
  std::error_code ec;
  if (fs::status(marker, ec).type() != fs::file_type::not_found && !ec) return std::optional<std::uint64_t>();
  const std::optional<fs::path> sibling = config::sentrel_data_dir();
  if (!sibling) return std::optional<std::uint64_t>();
  const fs::path source = *sibling / "learning";
  // No marker is written here, so a sibling folder that appears later is still imported.
  if (!fs::is_directory(source, ec)) return std::optional<std::uint64_t>();

  const fs::path sibling_registry = source / ".evolution" / "registry.json";
  auto count = copy_lesson_tree(source, target, sibling_registry);
  if (!count) return fail(count.error());
  auto theirs = evolution::read_evolution_registry_file(sibling_registry);
  if (!theirs) return fail(theirs.error());
  if (auto merged = merge_sibling_registry(*theirs); !merged) return fail(merged.error());

  if (auto written = files::write_file_atomic(marker, ""); !written)
    return fail(Error("Failed to write " + marker.string()).caused_by(written.error()));
  return std::optional<std::uint64_t>(*count);
}

}  // namespace wendro::server
