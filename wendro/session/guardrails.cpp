/*
 * Loading runs in two phases: script paths are resolved against the file system without a lock,
 * then the surviving units are appended to a copy of the session's set under the table's exclusive
 * lock. Lookups take that lock shared and hand out a counted pointer, which keeps a set alive
 * after it is replaced or forgotten. A relative path is judged twice, first on its text and then
 * with its links followed, and a refused unit does not stop the rest.
 */
#include "wendro/session/guardrails.hpp"

#include <shared_mutex>
#include <unordered_map>

#include "wendro/core/log.hpp"

namespace wendro::session {

namespace fs = std::filesystem;

namespace {

using SetHandle = std::shared_ptr<const SessionGuardrails>;

struct GuardrailTable {
  std::shared_mutex lock;
  std::unique_ptr<std::unordered_map<std::string, SetHandle>> entries;  // created on first addition
};

GuardrailTable& guardrail_table() {
  static GuardrailTable table;
  return table;
}

std::string ticked(std::string_view text) { return "`" + std::string(text) + "`"; }

// Whether `path` is `folder` or lies below it (both normal and absolute).
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  // Compares whole components, not characters: /rules/ab is not within /rules/a, because the part
  // ab differs from a.
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing empty part of "dir/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Resolves one unit's location in place; an error when it is refused.
Status resolve_unit(std::string_view kind, std::string_view label, std::string_view field, std::string_view file,
                    const std::optional<fs::path>& declared_in, config::ScriptLocation& location) {
  // A unit copied from another session's set arrives resolved and keeps its location, which
  // matters because a child's check loads the owner's units again.
  if (location.state != config::ScriptLocation::State::unresolved) return {};
  auto resolved = resolve_script_location(file, declared_in);
  if (!resolved) {
    std::string unit = "guardrail " + std::string(kind);
    if (!label.empty()) unit += " " + ticked(label);
    return fail(std::move(resolved.error()).context(unit + " refused: " + std::string(field) + " " + ticked(file)));
  }
  location = std::move(*resolved);
  return {};
}

template <typename Unit>
void resolve_all(std::vector<Unit>& units, std::string_view kind, std::string_view field,
                 const std::string& session_id, std::vector<Error>& refusals) {
  std::vector<Unit> kept;
  kept.reserve(units.size());
  for (auto& unit : units) {
    std::string_view label;
    std::string_view file;
    // A type with a command member must be matched first: it has a name as well and would
    // otherwise fall into the script branch. The last branch serves a type without a name, whose
    // error then carries no label.
    if constexpr (requires { unit.command; }) {
      label = unit.name;
      file = unit.command;
    } else if constexpr (requires { unit.name; }) {
      label = unit.name;
      file = unit.script;
    } else {
      file = unit.script;
    }
    if (auto ok = resolve_unit(kind, label, field, file, unit.declared_in, unit.resolved_script); !ok) {
      Error error = std::move(ok.error());
      log::failure("could not load a guardrail unit for session " + session_id + ": " + error.to_string());
      refusals.push_back(std::move(error));
      continue;
    }
    // label and file are views into the unit, so it may be moved only after resolve_unit is done
    // with them.
    kept.push_back(std::move(unit));
  }
  units = std::move(kept);
}

template <typename Unit>
void append(std::vector<Unit>& to, const std::vector<Unit>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Result<config::ScriptLocation> resolve_script_location(std::string_view file,
                                                       const std::optional<fs::path>& declared_in) {
  const fs::path written{std::string(file)};
  config::ScriptLocation location;
  std::error_code ec;
  if (written.is_absolute()) {
    location.path = written;
  } else {
    if (!declared_in) return fail("a relative path needs the folder of its guardrail file, and the unit names none");
    const fs::path folder = declared_in->lexically_normal();
    location.path = *declared_in / written;
    // ".." that climbs out, checked on the text so that a missing file is
    // judged too.
    const fs::path inside = location.path.lexically_normal().lexically_relative(folder);
    // For the folder /g, ../x becomes /x, whose relative form ../x begins with .. and is refused,
    // while sub/../run.sh reduces to run.sh and passes. An empty result means no relative form
    // exists.
    if (inside.empty() || *inside.begin() == "..") return fail("it leads outside " + folder.string());
    // Links: the part of the path that exists, with its links followed, must
    // stay within the folder as the file system sees it.
    const fs::path real_folder = fs::weakly_canonical(folder, ec);
    if (ec) return fail(Error("could not check it against " + folder.string()).caused_by(ec.message()));
    const fs::path real_path = fs::weakly_canonical(location.path, ec);
    if (ec) return fail(Error("could not check it against " + folder.string()).caused_by(ec.message()));
    // With a link /g/out that points to /srv, out/x passes the text test but turns into /srv/x
    // here and is refused.
    if (!lies_within(real_path, real_folder)) return fail("it leads outside " + folder.string());
  }
  const fs::path canonical = fs::canonical(location.path, ec);
  if (ec) {
    // canonical needs an existing file; a missing one is no refusal, and the joined path is kept
    // with this state instead.
    location.state = config::ScriptLocation::State::joined;
  } else {
    location.state = config::ScriptLocation::State::canonical;
    location.canonical = std::make_shared<const std::string>(canonical.string());
  }
  return location;
}

std::shared_ptr<const SessionGuardrails> new_session_guardrails() { return std::make_shared<const SessionGuardrails>(); }

std::shared_ptr<const SessionGuardrails> lookup_session_guardrails(const std::string& session_id) {
  auto& table = guardrail_table();
  std::shared_lock guard(table.lock);
  if (!table.entries) return nullptr;
  auto it = table.entries->find(session_id);
  return it == table.entries->end() ? nullptr : it->second;
}

std::vector<Error> load_session_guardrails(const std::string& session_id, SessionGuardrails units) {
  // Path resolution touches the file system: it runs before the lock.
  std::vector<Error> refusals;
  resolve_all(units.pipes, "pipe", "command", session_id, refusals);
  resolve_all(units.hooks, "hook", "script", session_id, refusals);
  resolve_all(units.validators, "validator", "script", session_id, refusals);

  auto& table = guardrail_table();
  SetHandle replaced;  // released after the lock
  std::unique_lock guard(table.lock);
  if (!table.entries) table.entries = std::make_unique<std::unordered_map<std::string, SetHandle>>();
  auto [it, inserted] = table.entries->try_emplace(session_id, nullptr);
  if (inserted) it->second = new_session_guardrails();
  // Copied under the exclusive lock, so two loads for one session cannot drop each other's units.
  // Nothing removes duplicates: loading the same 2 guards twice leaves 4.
  auto next = std::make_shared<SessionGuardrails>(*it->second);
  append(next->pipes, units.pipes);
  append(next->guards, units.guards);
  append(next->hooks, units.hooks);
  append(next->validators, units.validators);
  replaced = std::exchange(it->second, std::move(next));
  return refusals;
}

void forget_session_guardrails(const std::string& session_id) {
  auto& table = guardrail_table();
  SetHandle removed;  // the set itself goes when its last holder drops it
  std::unique_lock guard(table.lock);
  if (!table.entries) return;
  if (auto it = table.entries->find(session_id); it != table.entries->end()) {
    // Moved out before the erase and released after the unlock, since removed is declared ahead of
    // guard, so freeing a large set does not hold up other sessions.
    removed = std::move(it->second);
    table.entries->erase(it);
  }
}

}  // namespace wendro::session
