// Synced rules into the evolution registry.
#include <set>

#include <fmt/format.h>

#include "wendro/core/files.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/screens.hpp"
#include "wendro/team/sync.hpp"

namespace wendro::team {

namespace fs = std::filesystem;
using evolution::EvolutionRecord;

namespace {

// Checks one rule before its names become paths. The id is used as a folder name, artifact_path
// and the script's name as file names, so each has to be a plain name. Record and script must also
// agree: a record naming "run.sh" passes only with a script of that file name, and a record naming
// none passes only without a script.
Status check_rule(std::string_view team, const SyncedRule& rule) {
  const EvolutionRecord& record = rule.record;
  if (auto ok = evolution::check_artifact_file_name(record.id); !ok) return ok;
  if (auto ok = evolution::check_artifact_file_name(record.artifact_path); !ok) return ok;
  const bool matches = rule.script ? record.script_path && *record.script_path == rule.script->file_name
                                   : !record.script_path.has_value();
  if (!matches)
    return fail(fmt::format("team `{}` sent rule '{}' with a script that is not the one it names", team, record.id));
  if (rule.script)
    if (auto ok = evolution::check_artifact_file_name(rule.script->file_name); !ok) return ok;
  return {};
}

// A record without an origin belongs to this install, so it never matches and a sync leaves it
// alone.
bool is_team_record_here(const EvolutionRecord& record, std::string_view team, std::string_view project,
                         std::string_view domain) {
  return record.origin && *record.origin == team && evolution::artifact_scope_matches(record.scope, project, domain);
}

}  // namespace

// Replaces the team's rules for one project and domain. With r1 and r2 held and r2 and r3 sent, r1
// loses its folder and record, r2 is written anew and r3 is added. An empty list removes the
// team's rules in that scope.
Status apply_synced_rules(std::string_view team, std::string_view project, std::string_view domain,
                          std::vector<SyncedRule> rules) {
  std::set<std::string, std::less<>> incoming;
  for (const SyncedRule& rule : rules) {
    if (auto ok = check_rule(team, rule); !ok) return ok;
    // Two rules of one id would write one folder twice and leave two records.
    if (!incoming.insert(rule.record.id).second)
      return fail(fmt::format("team `{}` sent rule '{}' twice", team, rule.record.id));
  }
  auto registry_path = evolution::evolution_registry_path();
  if (!registry_path) return fail(registry_path.error());
  auto folder = evolution::evolution_dir();
  if (!folder) return fail(folder.error());

  // The lock object lives until the function returns, so the read, the folder changes and the save
  // all happen under it.
  auto lock = evolution::lock_evolution_registry(*registry_path);
  if (!lock) return fail(lock.error());
  auto registry = evolution::read_evolution_registry_file(*registry_path);
  if (!registry) return fail(registry.error());

  // Checked before anything is deleted or written, so a clash of ids leaves both folders and
  // registry as they were.
  for (const EvolutionRecord& record : registry->records) {
    if (record.origin && *record.origin == team) continue;
    if (incoming.contains(record.id))
      return fail(fmt::format("team `{}` sent rule '{}', which this install already holds as its own or another team's",
                              team, record.id));
  }

  // Stale folders go before the registry is saved. If a removal fails, the saved registry still
  // lists the record, and the next sync tries again.
  for (const EvolutionRecord& record : registry->records) {
    if (!is_team_record_here(record, team, project, domain) || incoming.contains(record.id)) continue;
    // A registry changed by hand could name anything: only a plain name is
    // one folder directly inside the evolution folder.
    if (!evolution::check_artifact_file_name(record.id)) continue;
    const fs::path stale = *folder / record.id;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and is
    // removed; remove_all deletes the link, not its target.
    if (!fs::exists(fs::symlink_status(stale, ec))) continue;
    fs::remove_all(stale, ec);
    if (ec) return fail(Error(fmt::format("Failed to remove {}", stale.string())).caused_by(ec.message()));
  }

  std::vector<EvolutionRecord> kept;
  // The second test also drops this team's record of the same id from another project or domain,
  // so one id keeps one record.
  for (EvolutionRecord& record : registry->records)
    if (!is_team_record_here(record, team, project, domain) && !incoming.contains(record.id))
      kept.push_back(std::move(record));
  registry->records = std::move(kept);

  for (SyncedRule& rule : rules) {
    const fs::path artifact = *folder / rule.record.id / "artifact";
    if (auto made = files::create_dirs(artifact, 0700); !made) return fail(made.error());
    if (auto written = files::write_file_atomic(artifact / rule.record.artifact_path, rule.native); !written)
      return written;
    if (rule.script)
      if (auto written = files::write_file_atomic(artifact / rule.script->file_name, rule.script->content); !written)
        return written;
    // The origin is set here whatever the server sent; the next sync knows the team's own records
    // by it.
    rule.record.origin = std::string(team);
    registry->records.push_back(std::move(rule.record));
  }
  return evolution::save_evolution_registry(*registry_path, *registry);
}

}  // namespace wendro::team
