/*
 * Turns a session's evolution records into the registration the agent's plugin receives. Each
 * record gets a mode from its match with the session id; skills become folder entries, and
 * guardrail files are checked, split into units by section and stamped with the record's id and a
 * mode. The units of all records are then merged and written out as one TOML text, while the
 * guards' messages are kept in the session under the same ids. One failing record does not stop
 * the others. A refresh looks up the records in scope again and goes through the same
 * registration.
 */
#include "wendro/handlers/register.hpp"

#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "wendro/config/folders.hpp"
#include "wendro/config/guardrail_rules.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/siphash.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/evolution/runtime.hpp"
#include "wendro/toml/document.hpp"
#include "wendro/toml/write.hpp"

namespace wendro::handlers {

namespace {

constexpr std::array<std::string_view, 4> kGuardrailSections = {"pipe", "guard", "hook", "validator"};

void report_unregistered(const EvolutionRecord& record, const Error& error) {
  log::failure(fmt::format("generated artifact '{}' not registered: {}", record.id, error.to_string()));
}

Result<std::string> read_artifact_text(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) return fail(Error(fmt::format("could not read {}", path.string())).caused_by(text.error()));
  return text;
}

using UnitSections = std::map<std::string, std::vector<toml::SortedTable>>;

// The units of one guardrail record, by section; an error when the file
// cannot be read or checked.
Result<UnitSections> guardrail_units(const EvolutionRecord& record, std::string_view mode) {
  auto path = artifact_file_path(record);
  if (!path) return fail(path.error());
  auto text = read_artifact_text(*path);
  if (!text) return fail(text.error());
  // The checked result is dropped: this call serves to reject a bad file, and the units below come
  // from the raw document, so their entries are carried over as written. It has to come first
  // because the parse after it moves the text away.
  if (auto checked = config::parse_guardrail_file(*text); !checked) return fail(checked.error());
  auto document = toml::Document::parse(std::move(*text));
  if (!document) return fail(document.error());
  UnitSections sections;
  for (std::string_view section : kGuardrailSections) {
    const toml::Value* array = document->root().find(section);
    if (array == nullptr || array->kind != toml::Kind::array) continue;
    std::vector<toml::SortedTable> units;
    for (const toml::Value& item : array->items)
      if (item.kind == toml::Kind::table) units.push_back(toml::sorted_entries(item));
    // Guard ids must differ within a record because they are the keys of the session's guard
    // messages. Two guards of record "r7" become "r7#1" and "r7#2"; a lone guard stays "r7".
    const bool numbered = section == "guard" && units.size() >= 2;
    const std::string unit_mode = section == "guard" ? std::string(mode) : "observe";
    for (std::size_t k = 0; k < units.size(); ++k) {
      // Overwrites an id or mode written in the file itself, so a generated file cannot choose its
      // own mode.
      units[k].insert_or_assign("id",
                                toml::string_value(numbered ? fmt::format("{}#{}", record.id, k + 1) : record.id));
      units[k].insert_or_assign("mode", toml::string_value(unit_mode));
    }
    sections.emplace(section, std::move(units));
  }
  return sections;
}

}  // namespace

bool behaviour_applies_in_session(const EvolutionRecord& record, std::string_view session_id) {
  return evolution::message_matches_key(record, session_id);
}

hooks::SkillRegistration register_generated_behaviours(session::LiveSession& session,
                                                       const std::vector<EvolutionRecord>& records) {
  // Collected apart and moved into the session at the end, so messages of records that are no
  // longer passed in disappear.
  std::map<std::string, std::string> guard_messages;
  hooks::SkillRegistration registration;
  UnitSections rules;
  for (const EvolutionRecord& record : records) {
    const std::string mode = behaviour_applies_in_session(record, session.id) ? "apply" : "observe";
    // Guidance has no unit to register; the session start hands it over through the guidance
    // bindings.
    if (record.kind == ArtifactKind::guidance) continue;
    if (record.kind == ArtifactKind::skill) {
      auto folder = evolution_record_directory(record.id);
      if (!folder) continue;
      registration.skill_dirs.push_back(hooks::SkillDir{record.id, folder->string(), mode});
      continue;
    }
    auto sections = guardrail_units(record, mode);
    if (!sections) {
      report_unregistered(record, sections.error());
      continue;
    }
    // The messages must be read before the loop below moves the units out. The `at("id")` lookup
    // cannot fail, since every unit was given an id.
    if (auto guards = sections->find("guard"); guards != sections->end()) {
      for (const toml::SortedTable& unit : guards->second) {
        auto message = unit.find("message");
        if (message != unit.end() && message->second.kind == toml::Kind::string)
          guard_messages.insert_or_assign(unit.at("id").string, message->second.string);
      }
    }
    // Units of the same section from different records end up in one list, in record order.
    for (auto& [name, units] : *sections) {
      auto& list = rules[name];
      std::move(units.begin(), units.end(), std::back_inserter(list));
    }
  }
  if (!rules.empty()) registration.rules = toml::write_table_arrays(rules);
  session.data.guard_messages = std::move(guard_messages);
  return registration;
}

Result<std::optional<hooks::SkillRegistration>> refresh_behaviour_registration(session::LiveSession& session,
                                                                              bool enabled) {
  // An empty optional means nothing was rebuilt, which differs from a registration without
  // entries.
  if (!enabled) return std::optional<hooks::SkillRegistration>();
  const std::string role = session.role_name.empty() ? session.data.info.role : session.role_name;
  auto records = evolution::session_records_in_scope(session::session_project_name(session), role, session.data.team);
  if (!records) return fail(records.error());
  return std::optional<hooks::SkillRegistration>(register_generated_behaviours(session, *records));
}

}  // namespace wendro::handlers
