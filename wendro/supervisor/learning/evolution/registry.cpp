/*
 * Keeps all evolution records in one registry.json under the data folder and answers which of them
 * are in force for a session, role or team. Reading parses the file and lifts older schemas to the
 * current one in memory; a missing file gives an empty registry. A change to one record takes the
 * lock, reads the file afresh, edits the record, replaces the file and then refreshes the
 * per-record copies, which are never read back here. Plain lookups take no lock and work on a
 * snapshot, so a decision made from one has to be checked again inside the locked update. Event
 * counters live apart from this, in process memory only.
 */
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/local_decisions.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "wendro/config/backup.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/load.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/siphash.hpp"
#include "wendro/session/context.hpp"
#include "wendro/supervisor/learning/evolution/runtime.hpp"

namespace wendro::codec {

// A file without schema_version is taken to be at the current schema, so no migration runs on it.
// The plus sign turns the lambda into a plain function pointer.
template <>
struct Record<evolution::Registry> {
  static constexpr std::string_view display = "Registry";
  static constexpr auto fields = std::tuple{
      defaulted("schema_version", &evolution::Registry::schema_version,
                +[] { return evolution::kRegistrySchema; }),
      defaulted("records", &evolution::Registry::records),
  };
};

}  // namespace wendro::codec

namespace wendro::evolution {

namespace fs = std::filesystem;

namespace {

// These texts become the detail of the last history entry, so they are also what the record's JSON
// summary shows as its reason.
constexpr std::string_view kStepADetail = "promotion test replaced (registry schema 2); re-entering shadow";
constexpr std::string_view kStepBTrialDetail = "trial restarted because sessions are now counted once";
constexpr std::string_view kStepBActiveDetail =
    "promoted while trials counted turns; re-entering shadow for a trial that counts sessions once";

// Clears the control side of the comparison only. The treatment counts and shadow_matches stay.
void zero_control_arm(EvolutionRecord& r) {
  r.control_successes = 0;
  r.control_failures = 0;
  r.control_calls = 0;
  r.control_log_calls = 0;
  r.control_log_calls_sq = 0;
  r.control_score = 0;
}

// Clears both arms together, since a comparison of one fresh arm with one old arm would mean
// nothing. shadow_matches and false_triggers are kept.
void zero_trial_statistics(EvolutionRecord& r) {
  r.trial_uses = 0;
  r.trial_attempts = 0;
  r.successes = 0;
  r.failures = 0;
  r.treatment_calls = 0;
  r.treatment_log_calls = 0;
  r.treatment_log_calls_sq = 0;
  r.treatment_score = 0;
  zero_control_arm(r);
}

// The measure is unset along with the counts, so that the next trial can choose verdict or graded
// anew rather than inherit a choice made for counts that are gone. The updated stamp is not
// touched; only the history entry shows the date.
void back_to_shadow(EvolutionRecord& r, std::string_view detail) {
  r.state = ArtifactState::shadow;
  r.promoted.reset();
  r.measure.reset();
  zero_trial_statistics(r);
  append_history_event(r, "revalidate", detail);
}

// Schema 1 to 2: the promotion test was replaced.
void migrate_step_a(Registry& registry) {
  // Only the records are marked as schema 2 here. The registry's own number is left for step B,
  // which has to run afterwards.
  for (EvolutionRecord& r : registry.records) {
    if (r.state == ArtifactState::trial || r.state == ArtifactState::active) back_to_shadow(r, kStepADetail);
    r.schema_version = 2;
  }
}

// Schema 2 to 3: trials count each session once.
void migrate_step_b(Registry& registry) {
  for (EvolutionRecord& r : registry.records) {
    // After step A no record is in trial or active, so a schema 1 record that was active gets a
    // single "revalidate" entry and passes here as shadow. The trial and active cases are for
    // files that start at schema 2.
    switch (r.state) {
      case ArtifactState::shadow: zero_control_arm(r); break;
      case ArtifactState::trial:
        // The record stays in trial and simply counts from zero, whereas an active one has to go
        // back through shadow.
        zero_trial_statistics(r);
        r.measure.reset();
        append_history_event(r, "trial_restarted", kStepBTrialDetail);
        break;
      case ArtifactState::active: back_to_shadow(r, kStepBActiveDetail); break;
      // Candidate, rejected and retired records keep their statistics and get only the new schema
      // number.
      default: break;
    }
    r.schema_version = kRegistrySchema;
  }
  registry.schema_version = kRegistrySchema;
}

// Makes the missing parent folders first, then replaces the file in one step. Readers such as
// load_evolution_registry take no lock and depend on seeing either the whole old text or the whole
// new one.
Status write_atomically(const fs::path& path, std::string_view bytes) {
  if (auto made = files::create_dirs(path.parent_path()); !made) return fail(std::move(made.error()));
  if (auto written = files::write_file_atomic(path, bytes); !written)
    return fail(Error(fmt::format("failed to replace configuration at {}", path.string())).caused_by(written.error()));
  return {};
}

// The folder with its missing parents; "could not create <folder>" else.
Status make_folder(const fs::path& folder) {
  if (auto made = files::create_dirs(folder); !made)
    return fail(Error(fmt::format("could not create {}", folder.string())).caused_by(made.error()));
  return {};
}

}  // namespace

// Guards the places where an id or artifact name from a record is joined to a path. "my-skill.v2"
// passes; "", "..", "a/b", "a\b" and "C:x" do not. Without it a name could lead out of the
// evolution folder, or replace the folder entirely when joined as an absolute path.
bool is_plain_path_component(std::string_view value) {
  return !value.empty() && value != "." && value != ".." && value.find_first_of("/\\:") == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

// Creates the folder as a side effect, so even a pure lookup through the functions below can fail
// when the folder cannot be made.
Result<fs::path> evolution_dir() {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  fs::path folder = *data / "learning" / ".evolution";
  if (auto made = make_folder(folder); !made) return fail(made.error());
  return folder;
}

Result<fs::path> evolution_registry_path() {
  auto folder = evolution_dir();
  if (!folder) return folder;
  return *folder / "registry.json";
}

// Only the evolution folder itself is created; the record's own folder and its "artifact" folder
// may not exist yet.
Result<fs::path> evolution_record_directory(std::string_view id) {
  if (!is_plain_path_component(id))
    return fail(fmt::format("the record id `{}` is not one plain path component", id));
  auto folder = evolution_dir();
  if (!folder) return folder;
  return *folder / std::string(id) / "artifact";
}

// Both parts are checked: the file name here, the id in evolution_record_directory.
Result<fs::path> artifact_file_path(const EvolutionRecord& record) {
  if (!is_plain_path_component(record.artifact_path))
    return fail(fmt::format("the artifact path `{}` is not one plain path component", record.artifact_path));
  auto folder = evolution_record_directory(record.id);
  if (!folder) return folder;
  return *folder / record.artifact_path;
}

// The migration happens in memory. The file keeps its old schema until something saves the
// registry, and until then each read migrates again and dates the added history entries anew.
Result<Registry> parse_evolution_registry(std::string_view text, const fs::path& path) {
  auto parsed = codec::read_json<Registry>(text);
  if (!parsed)
    return fail(Error(fmt::format("invalid evolution registry {}", path.string())).caused_by(parsed.error()));
  Registry registry = std::move(*parsed);
  // The labels are literal numbers, so raising kRegistrySchema also needs a new case here and one
  // more step at the end of each older chain.
  switch (registry.schema_version) {
    case 3: break;
    case 2: migrate_step_b(registry); break;
    case 1:
      migrate_step_a(registry);
      migrate_step_b(registry);
      break;
    default:
      return fail(fmt::format("unsupported evolution registry schema {} (expected {})", registry.schema_version,
                              kRegistrySchema));
  }
  return registry;
}

Result<Registry> read_evolution_registry_file(const fs::path& path) {
  std::error_code ec;
  // A file that is surely absent is the normal first start. If the check itself fails, the code
  // goes on to the read so that the real error can be reported.
  if (!fs::exists(path, ec) && !ec) return Registry{};
  auto text = files::read_file(path);
  if (!text) {
    // The file may disappear between the check and the read; that counts as absent, too.
    if (!fs::exists(path, ec)) return Registry{};
    return fail(Error(fmt::format("could not read {}", path.string())).caused_by(text.error()));
  }
  return parse_evolution_registry(*text, path);
}

// Returns a snapshot that another process may outdate at once. Saving an edited snapshot could
// undo changes made in between, so single-record edits go through update_evolution_record.
Result<Registry> load_evolution_registry() {
  auto path = evolution_registry_path();
  if (!path) return fail(path.error());
  return read_evolution_registry_file(*path);
}

std::string registry_json_text(const Registry& registry) {
  std::string compact;
  (void)codec::write_json(compact, registry);
  return pretty_json_text(compact);
}

// Rewrites the copy of every record with a usable id, not just the changed one, and stops at the
// first failure. The copy of a record that has left the registry is not removed.
Status write_evolution_record_copies(const Registry& registry) {
  for (const EvolutionRecord& record : registry.records) {
    // An id that is not one plain component never becomes a path.
    if (!is_plain_path_component(record.id)) continue;
    auto folder = evolution_dir();
    if (!folder) return fail(folder.error());
    if (auto copied = write_atomically(*folder / record.id / "record.json", pretty_evolution_record(record));
        !copied)
      return copied;
  }
  return {};
}

// Takes no lock itself, so the caller should hold the one from lock_evolution_registry. An error
// may also come from the copies, after registry.json has already been replaced.
Status save_evolution_registry(const fs::path& path, const Registry& registry) {
  if (auto written = write_atomically(path, registry_json_text(registry)); !written) return written;
  return write_evolution_record_copies(registry);
}

// The parent folder is made before locking, so that the very first use, with no folder yet, can
// get as far as the lock.
Result<files::LockFile> lock_evolution_registry(const fs::path& registry_path, config::LockFailureNames names) {
  auto folder = config::config_path_parent(registry_path);
  if (!folder) return fail(folder.error());
  if (auto made = make_folder(*folder); !made) return fail(made.error());
  return config::lock_configuration(registry_path, names);
}

// There are three outcomes: an error, an empty optional when the callback returned false and
// nothing was written, or the record as saved. The callback runs under the lock and gets the
// registry that contains the very record it is editing, so it sees its own edits there.
Result<std::optional<EvolutionRecord>> update_evolution_record(
    std::string_view id, const std::function<bool(EvolutionRecord&, const Registry&)>& change,
    config::LockFailureNames names) {
  auto path = evolution_registry_path();
  if (!path) return fail(path.error());
  // The lock comes before the read and is held until return. Reading first would let two processes
  // start from the same text and the later write drop the earlier change.
  auto lock = lock_evolution_registry(*path, names);
  if (!lock) return fail(lock.error());
  auto registry = read_evolution_registry_file(*path);
  if (!registry) return fail(registry.error());
  auto found = std::find_if(registry->records.begin(), registry->records.end(),
                            [&](const EvolutionRecord& r) { return r.id == id; });
  if (found == registry->records.end()) return fail(fmt::format("evolution record '{}' not found", id));
  // Whatever the callback already altered is thrown away with the in-memory registry.
  if (!change(*found, *registry)) return std::optional<EvolutionRecord>();
  found->updated = now_text();
  // This has to be a copy: the registry is still to be written out, and moving the record here
  // would save an emptied one.
  EvolutionRecord changed = *found;
  if (auto written = write_atomically(*path, registry_json_text(*registry)); !written) return fail(written.error());
  // Once registry.json is replaced the change is made: the registry is the
  // truth, and the next save rewrites the copies.
  if (auto copies = write_evolution_record_copies(*registry); !copies)
    log::failure(fmt::format("evolution record copies not written: {}", copies.error().to_string()));
  return std::optional<EvolutionRecord>(std::move(changed));
}

// "coder:2" gives "coder". Without a colon, find returns npos and the whole role is kept.
std::string plain_role_name(std::string_view role) { return std::string(role.substr(0, role.find(':'))); }

// Maps a project text to one folder name: "a/b c" becomes "a~b_c". The mapping cannot be reversed,
// and "a b" and "a_b" give the same result.
std::string team_folder_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The unsigned value is needed because isalnum is undefined for negative char values, and the
    // bit tests below rely on it. In UTF-8 "é" is C3 A9: the lead byte C3 gives one underscore and
    // the continuation byte A9 gives nothing.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/') {
      out.push_back('~');
    } else if ((u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (u < 0x80 || (u & 0xC0) != 0x80) {
      out.push_back('_');  // one '_' per character, whatever its length
    }
  }
  return out;
}

// "fmt#12" gives "fmt", while "fmt#" and "fmt#1a" stay as they are. Only the last suffix goes, so
// "a#1#2" becomes "a#1".
std::string strip_numeric_hash_suffix(std::string_view name) {
  const auto hash = name.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == name.size()) return std::string(name);
  for (std::size_t i = hash + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return std::string(name);
  return std::string(name.substr(0, hash));
}

// Returns the shadow, trial and active records that fit. Approval and trial arm are not looked at
// here; message_matches_key decides those.
Result<std::vector<EvolutionRecord>> evolution_records_in_scope(std::string_view project, std::string_view role,
                                                                const std::optional<record::TeamSession>& team) {
  const std::string domain = plain_role_name(role);
  const std::string team_project = team ? team_folder_name(team->project) : std::string();
  auto registry = load_evolution_registry();
  if (!registry) return fail(registry.error());
  std::vector<EvolutionRecord> kept;
  for (EvolutionRecord& record : registry->records) {
    if (record.state != ArtifactState::shadow && record.state != ArtifactState::trial &&
        record.state != ArtifactState::active)
      continue;
    // A record without an origin is matched against the session's project. One with an origin
    // needs a team of exactly that name, and its scope is compared with the folder form of the
    // team's project; outside a team session it never fits.
    if (!record.origin) {
      if (!artifact_scope_matches(record.scope, project, domain)) continue;
    } else if (!team || team->name != *record.origin || !artifact_scope_matches(record.scope, team_project, domain)) {
      continue;
    }
    kept.push_back(std::move(record));
  }
  return kept;
}

// An unknown id is an empty optional and not an error, so callers can tell it from a registry that
// could not be read.
Result<std::optional<EvolutionRecord>> find_evolution_record(std::string_view id) {
  auto registry = load_evolution_registry();
  if (!registry) return fail(registry.error());
  for (EvolutionRecord& record : registry->records)
    if (record.id == id) return std::optional<EvolutionRecord>(std::move(record));
  return std::optional<EvolutionRecord>();
}

// Only a skill or guidance item with no origin, no script and an effect other than effectful does
// without approval. explicit_authorization plays no part in this.
bool needs_local_approval(const EvolutionRecord& record) {
  return record.origin.has_value() || record.effect == ArtifactEffect::effectful || record.script_path.has_value() ||
         (record.kind != ArtifactKind::skill && record.kind != ArtifactKind::guidance);
}

bool locally_approved(const EvolutionRecord& record) {
  return local_decision_of(record) == LocalDecision::approved;
}

// The arm follows from the hash alone, so nothing is stored and the same record and session get
// the same answer in each process. An even hash puts the record in force, an odd one makes the
// session a control. Changing the hash or the order of the two texts would move sessions to the
// other arm in mid-trial.
bool trial_arm_in_force(std::string_view record_id, std::string_view session_id) {
  siphash::Hasher13 hasher;
  hasher.write_text(record_id);
  hasher.write_text(session_id);
  return hasher.finish() % 2 == 0;
}

// Says whether the record is in force for the session. Approval comes first, so an unapproved
// record stays out even when active. An active record then applies to every session, a trial one
// only to sessions in its treatment arm.
bool message_matches_key(const EvolutionRecord& record, std::string_view session_id) {
  if (needs_local_approval(record) && !locally_approved(record)) return false;
  switch (record.state) {
    case ArtifactState::active: return true;
    case ArtifactState::trial: return trial_arm_in_force(record.id, session_id);
    default: return false;
  }
}

// True means the native behaviour should run. An unreadable registry or unknown id also gives
// true, so a failed lookup does not leave the caller with neither behaviour. No session is passed
// in, so a trial record gets the same answer in both arms.
bool native_behaviour_applies(std::string_view id, bool forced) {
  if (forced) return true;
  auto found = find_evolution_record(id);
  if (!found || !*found) return true;
  const EvolutionRecord& record = **found;
  if (record.state != ArtifactState::trial && record.state != ArtifactState::active) return true;
  return needs_local_approval(record) && !locally_approved(record);
}

void record_shadow_match(std::string_view id) {
  auto found = find_evolution_record(id);
  if (!found || !*found) return;
  // A first look without the lock, which spares records in other states the cost of a locked
  // rewrite. The state may change before the lock is held, so the callback tests it again.
  if ((*found)->state != ArtifactState::shadow && (*found)->state != ArtifactState::trial) return;
  auto updated = update_evolution_record(id, [](EvolutionRecord& record, const Registry&) {
    if (record.state == ArtifactState::shadow || record.state == ArtifactState::trial) {
      saturating_add(record.shadow_matches, 1);
      append_history_event(record, "shadow_match", "native trigger matched");
    }
    return true;
  });
  // Counted even if the update failed, whereas the session event below needs a saved update and a
  // current session.
  count_evolution_event("shadow_match");
  if (!updated) return;
  // The match is booked as control because the native trigger handled it and not the record. The
  // numeric suffix is cut from the id for this booking only.
  if (auto session = session::current_session_id())
    record_session_artifact_event(*session, strip_numeric_hash_suffix(id), Arm::control);
}

namespace {
// The transparent comparator lets a string_view be looked up without building a string.
struct EventCounts {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> counts;
};
// The table is never freed, so it can still be used while other static objects are being destroyed
// at exit.
EventCounts& event_counts() {
  static auto* counts = new EventCounts();
  return *counts;
}
}  // namespace

void count_evolution_event(std::string_view event) {
  EventCounts& table = event_counts();
  std::lock_guard lock(table.mutex);
  std::uint64_t& count = table.counts[std::string(event)];
  // Stops at the largest value rather than wrapping to zero.
  if (count != UINT64_MAX) ++count;
}

// An event not counted yet gives 0 and adds no entry.
std::uint64_t evolution_event_count(std::string_view event) {
  EventCounts& table = event_counts();
  std::lock_guard lock(table.mutex);
  auto found = table.counts.find(event);
  return found == table.counts.end() ? 0 : found->second;
}

// Finds the skills and guidance items whose opening tag appears in a user message and returns
// their ids in registry order. State is not considered, so a retired record can be listed.
std::vector<std::string> skills_named_in_user_messages(const Registry& registry,
                                                       const std::vector<record::Message>& messages) {
  std::vector<std::string> ids;
  for (const EvolutionRecord& record : registry.records) {
    std::string tag;
    if (record.kind == ArtifactKind::skill) {
      // The tag is left open after the name so that further attributes may follow. Skills are
      // found by name, so two records sharing one are both returned; guidance below is found by
      // its id and needs the full tag.
      tag = fmt::format("<skill name=\"{}\"", record.name);
    } else if (record.kind == ArtifactKind::guidance) {
      tag = fmt::format("<guidance id=\"{}\">", record.id);
    } else {
      continue;
    }
    const bool live = std::any_of(messages.begin(), messages.end(), [&](const record::Message& message) {
      return message.role == "user" && message.content.find(tag) != std::string::npos;
    });
    if (live) ids.push_back(record.id);
  }
  return ids;
}

}  // namespace wendro::evolution
