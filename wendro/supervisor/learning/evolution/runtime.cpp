#include "wendro/supervisor/learning/evolution/runtime.hpp"

#include <map>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "wendro/config/guardrail_rules.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/guardrails.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/prompt_escape.hpp"

namespace wendro::evolution {

namespace fs = std::filesystem;

namespace {

// The process-wide tables keyed by session id, each behind its own
// read-write lock; never two of them taken at once.
template <typename V>
struct SessionMap {
  std::shared_mutex mutex;
  std::unordered_map<std::string, V> entries;

  void put(const std::string& id, V value) {
    std::unique_lock guard(mutex);
    entries.insert_or_assign(id, std::move(value));
  }
  void erase(const std::string& id) {
    std::unique_lock guard(mutex);
    entries.erase(id);
  }
  std::optional<V> take(const std::string& id) {
    std::unique_lock guard(mutex);
    auto found = entries.find(id);
    if (found == entries.end()) return std::nullopt;
    V value = std::move(found->second);
    entries.erase(found);
    return value;
  }
  std::optional<V> copy(const std::string& id) {
    std::shared_lock guard(mutex);
    auto found = entries.find(id);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
};

SessionMap<std::map<std::string, SessionSkill>>& skills_table() {
  static auto* table = new SessionMap<std::map<std::string, SessionSkill>>();
  return *table;
}
SessionMap<record::TeamSession>& team_table() {
  static auto* table = new SessionMap<record::TeamSession>();
  return *table;
}
SessionMap<std::vector<record::GuidanceBinding>>& guidance_table() {
  static auto* table = new SessionMap<std::vector<record::GuidanceBinding>>();
  return *table;
}

void debug_line(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

template <typename Unit>
void mark_generated(std::vector<Unit>& units, const EvolutionRecord& record, bool shadow,
                    const fs::path& folder) {
  for (Unit& unit : units) {
    unit.generated = config::GeneratedBy{record.id, shadow};
    if constexpr (requires { unit.declared_in; }) unit.declared_in = folder;
  }
}

template <typename Unit>
void append_units(std::vector<Unit>& to, std::vector<Unit>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The session's guardrails without the generated units of an earlier start,
// with the new generated units added.
void install_generated_units(const std::string& session_id, config::GuardrailSet generated) {
  auto current = session::lookup_session_guardrails(session_id);
  config::GuardrailSet kept;
  if (current) {
    auto own = [](const auto& unit) { return !unit.generated.has_value(); };
    std::copy_if(current->pipes.begin(), current->pipes.end(), std::back_inserter(kept.pipes), own);
    std::copy_if(current->guards.begin(), current->guards.end(), std::back_inserter(kept.guards), own);
    std::copy_if(current->hooks.begin(), current->hooks.end(), std::back_inserter(kept.hooks), own);
    std::copy_if(current->validators.begin(), current->validators.end(), std::back_inserter(kept.validators), own);
    const bool had_generated = kept.pipes.size() != current->pipes.size() ||
                               kept.guards.size() != current->guards.size() ||
                               kept.hooks.size() != current->hooks.size() ||
                               kept.validators.size() != current->validators.size();
    if (!had_generated && generated.pipes.empty() && generated.guards.empty() && generated.hooks.empty() &&
        generated.validators.empty())
      return;
    session::forget_session_guardrails(session_id);
    (void)session::load_session_guardrails(session_id, std::move(kept));
  } else if (generated.pipes.empty() && generated.guards.empty() && generated.hooks.empty() &&
             generated.validators.empty()) {
    return;
  }
  (void)session::load_session_guardrails(session_id, std::move(generated));
}

bool holds_user_pipe(const std::string& session_id) {
  auto current = session::lookup_session_guardrails(session_id);
  if (!current) return false;
  return std::any_of(current->pipes.begin(), current->pipes.end(),
                     [](const config::PipeUnit& pipe) { return !pipe.generated.has_value(); });
}

// Unicode white space (the White_Space property).
bool is_unicode_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t count_non_space(std::string_view text) {
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_unicode_space(c)) ++count;
  }
  return count;
}

// The length in bytes of the tag name that starts at `from`: letters and
// digits of any script, '_' and '-'.
std::size_t tag_name_length(std::string_view text, std::size_t from) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(from);
  while (i < length) {
    std::int32_t next = i;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !(u_isalnum(c) || c == '_' || c == '-')) break;
    i = next;
  }
  return static_cast<std::size_t>(i) - from;
}

// The markers of secrets a generated text must never carry, compared with
// the text's ASCII letters upper-cased.
bool holds_secret_marker(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view marker : {"-----BEGIN PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----",
                                  "AWS_SECRET_ACCESS_KEY=", "ANTHROPIC_API_KEY=", "OPENAI_API_KEY="})
    if (upper.find(marker) != std::string::npos) return true;
  return false;
}

// A behaviour received from a team passes the checks of a generated one
// before anything of it loads: its artifact reads, holds no secret marker,
// cites no session evidence, and a guardrail file parses.
bool team_artifact_admitted(const EvolutionRecord& record) {
  auto path = artifact_file_path(record);
  if (!path) {
    log::failure(fmt::format("generated artifact '{}' path failed: {}", record.id, path.error().to_string()));
    return false;
  }
  auto text = files::read_file(*path);
  if (!text) {
    log::failure(fmt::format("generated artifact '{}' could not be read: {}", record.id, text.error().to_string()));
    return false;
  }
  std::string_view refusal;
  if (holds_secret_marker(*text)) {
    refusal = "it holds a secret marker";
  } else if ((record.kind == ArtifactKind::skill || record.kind == ArtifactKind::guidance) &&
             text->find("session://") != std::string::npos) {
    refusal = "generated skill body cites session evidence handles";
  }
  if (!refusal.empty()) {
    log::failure(fmt::format("team artifact '{}' refused: {}", record.id, refusal));
    return false;
  }
  return true;
}

}  // namespace

void record_session_artifact_event(const std::string& session_id, const std::string& artifact_id, Arm arm) {
  session::book_session_exposure(session_id, arm == Arm::treatment, artifact_id);
}

void clear_session_evolution(const std::string& session_id) {
  skills_table().erase(session_id);
  guidance_table().erase(session_id);
}

void forget_session_evolution(const std::string& session_id) {
  clear_session_evolution(session_id);
  team_table().erase(session_id);
}

Result<std::vector<EvolutionRecord>> session_records_in_scope(std::string_view project, std::string_view role,
                                                              const std::optional<record::TeamSession>& team) {
  auto records = evolution_records_in_scope(project, role, team);
  if (!records) return fail(records.error());
  std::erase_if(*records, [](const EvolutionRecord& r) { return r.origin && !team_artifact_admitted(r); });
  return records;
}

std::vector<EvolutionRecord> start_session_evolution(const SessionFacts& session) {
  if (session.team) {
    team_table().put(session.id, *session.team);
  } else {
    team_table().erase(session.id);
  }
  if (!session.evolution_enabled) {
    clear_session_evolution(session.id);
    return {};
  }
  auto records = session_records_in_scope(session.project, session.role, session.team);
  if (!records) {
    log::failure(
        fmt::format("evolution registry unavailable; generated behavior disabled: {}", records.error().to_string()));
    clear_session_evolution(session.id);
    return {};
  }

  std::map<std::string, SessionSkill> skills;
  for (const EvolutionRecord& record : *records) {
    if (record.kind != ArtifactKind::skill) continue;
    auto folder = evolution_record_directory(record.id);
    if (!folder) continue;  // a skill without a folder is left out silently
    skills.insert_or_assign(record.name,
                            SessionSkill{record.name, record.id, *folder, !message_matches_key(record, session.id)});
  }
  skills_table().put(session.id, std::move(skills));

  const bool user_pipe = holds_user_pipe(session.id);
  config::GuardrailSet generated;
  for (const EvolutionRecord& record : *records) {
    if (record.kind == ArtifactKind::skill || record.kind == ArtifactKind::guidance) continue;
    if (record.kind == ArtifactKind::pipe && user_pipe) {
      debug_line(fmt::format("generated pipe '{}' disabled because a user-authored pipe is active", record.id));
      continue;
    }
    auto path = artifact_file_path(record);
    if (!path) {
      log::failure(fmt::format("generated artifact '{}' path failed: {}", record.id, path.error().to_string()));
      continue;
    }
    auto text = files::read_file(*path);
    if (!text) {
      log::failure(fmt::format("generated artifact '{}' could not be read: {}", record.id, text.error().to_string()));
      continue;
    }
    auto parsed = config::parse_guardrail_file(*text);
    if (!parsed) {
      log::failure(
          fmt::format("generated artifact '{}' failed native parsing: {}", record.id, parsed.error().to_string()));
      continue;
    }
    const bool shadow = !message_matches_key(record, session.id);
    const fs::path folder = path->parent_path();
    mark_generated(parsed->pipes, record, shadow, folder);
    mark_generated(parsed->guards, record, shadow, folder);
    mark_generated(parsed->hooks, record, shadow, folder);
    mark_generated(parsed->validators, record, shadow, folder);
    append_units(generated.pipes, parsed->pipes);
    append_units(generated.guards, parsed->guards);
    append_units(generated.hooks, parsed->hooks);
    append_units(generated.validators, parsed->validators);
  }
  install_generated_units(session.id, std::move(generated));
  return std::move(*records);
}

std::vector<EvolutionRecord> start_session_evolution(session::LiveSession& session,
                                                     const config::LoadedConfig& config) {
  session.setup_pending = false;
  SessionFacts facts;
  facts.id = session.id;
  facts.role = session.role_name.empty() ? session.data.info.role : session.role_name;
  facts.project = session::session_project_name(session);
  facts.team = session.data.team;
  auto snapshot = config::session_config(session.id);
  facts.evolution_enabled = snapshot ? snapshot->learning.evolution.enabled : config.learning.evolution.enabled;
  return start_session_evolution(facts);
}

std::vector<SessionSkill> session_generated_skills(const std::string& session_id) {
  std::vector<SessionSkill> out;
  if (auto skills = skills_table().copy(session_id))
    for (auto& [name, skill] : *skills) out.push_back(std::move(skill));
  return out;
}

std::vector<SessionSkill> session_generated_skills() {
  auto id = session::current_session_id();
  if (!id) return {};
  return session_generated_skills(*id);
}

std::optional<record::TeamSession> session_team(const std::string& session_id) {
  return team_table().copy(session_id);
}

void record_generated_rule_matches(const std::string& session_id, const std::vector<hooks::RuleMatch>& matches) {
  for (const hooks::RuleMatch& match : matches) {
    const std::string id = strip_numeric_hash_suffix(match.id);
    if (match.outcome == hooks::RuleOutcome::observed) {
      record_shadow_match(id);
      continue;
    }
    auto found = find_evolution_record(id);
    if (!found) {
      log::failure(fmt::format("evolution registry unavailable for rule match: {}", found.error().to_string()));
      continue;
    }
    if (!*found) {
      debug_line(fmt::format("rule match for unknown evolution record '{}'", id));
      continue;
    }
    record_session_artifact_event(session_id, id, Arm::treatment);
  }
}

std::optional<record::GuidanceBinding> guidance_binding_of(const EvolutionRecord& record,
                                                           const std::string& session_id) {
  auto path = artifact_file_path(record);
  if (!path) {
    log::failure(fmt::format("generated artifact '{}' path failed: {}", record.id, path.error().to_string()));
    return std::nullopt;
  }
  return record::GuidanceBinding{record.id, !message_matches_key(record, session_id), *path};
}

std::vector<record::GuidanceBinding> guidance_bindings_of(const std::vector<EvolutionRecord>& records,
                                                          const std::string& session_id) {
  std::vector<record::GuidanceBinding> out;
  for (const EvolutionRecord& record : records)
    if (record.kind == ArtifactKind::guidance)
      if (auto binding = guidance_binding_of(record, session_id)) out.push_back(std::move(*binding));
  return out;
}

void store_session_guidance(const std::string& session_id, std::vector<record::GuidanceBinding> bindings) {
  guidance_table().put(session_id, std::move(bindings));
}

std::optional<std::string> render_learned_guidance(const std::string& session_id,
                                                   const std::vector<record::Message>& messages,
                                                   std::vector<ShownGuidance>* shown_out) {
  const std::vector<record::GuidanceBinding> bindings = guidance_table().take(session_id).value_or(
      std::vector<record::GuidanceBinding>{});
  std::vector<std::string> entries;
  std::vector<std::string> shown;
  std::vector<std::optional<std::string>> shown_origins;
  for (const record::GuidanceBinding& binding : bindings) {
    bool in_force = !binding.shadow;
    std::optional<std::string> origin;
    if (in_force) {
      auto found = find_evolution_record(binding.id);
      in_force = found && *found &&
                 ((*found)->state == ArtifactState::trial || (*found)->state == ArtifactState::active) &&
                 message_matches_key(**found, session_id);
      if (in_force) origin = (*found)->origin;
    }
    if (!in_force) {
      record_shadow_match(binding.id);
      continue;
    }
    const std::string marker = fmt::format("<guidance id=\"{}\">", binding.id);
    if (std::any_of(messages.begin(), messages.end(),
                    [&](const record::Message& m) { return m.content.find(marker) != std::string::npos; }))
      continue;
    auto text = files::read_file(binding.path);
    if (!text) {
      log::failure(fmt::format("generated guidance '{}' could not be read: {}", binding.id, text.error().to_string()));
      continue;
    }
    const std::string_view body = *text;
    const std::size_t first = body.find_first_not_of(" \t\r\n\f\v");
    const std::string_view trimmed =
        first == std::string_view::npos ? std::string_view() : body.substr(first, body.find_last_not_of(" \t\r\n\f\v") + 1 - first);
    entries.push_back(fmt::format("{}\n{}\n</guidance>", marker, supervisor::escape_prompt_text(trimmed)));
    shown.push_back(binding.id);
    shown_origins.push_back(std::move(origin));
  }
  if (entries.empty()) return std::nullopt;
  std::string block =
      "<learned-guidance>\nRules learned from verified work in this scope. Follow them unless the request says "
      "otherwise.\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) block.push_back('\n');
    block += entries[i];
  }
  block += "\n</learned-guidance>";
  for (const std::string& id : shown) record_session_artifact_event(session_id, id, Arm::treatment);
  if (shown_out)
    for (std::size_t i = 0; i < shown.size(); ++i) shown_out->push_back({shown[i], std::move(shown_origins[i])});
  return block;
}

std::optional<std::string> strip_runtime_blocks(std::string_view text) {
  if (session::is_injected_message_text(text)) return std::nullopt;
  std::string out;
  if (text.find('<') == std::string_view::npos) {
    out = std::string(text);
  } else {
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t open = text.find('<', at);
      if (open == std::string_view::npos) {
        out.append(text.substr(at));
        break;
      }
      const std::size_t name_length = tag_name_length(text, open + 1);
      if (name_length > 0) {
        const std::string closing = fmt::format("</{}>", text.substr(open + 1, name_length));
        const std::size_t close = text.find(closing, open + 1);
        if (close != std::string_view::npos) {
          out.append(text.substr(at, open - at));
          at = close + closing.size();
          continue;
        }
      }
      out.append(text.substr(at, open + 1 - at));
      at = open + 1;
    }
  }
  if (count_non_space(out) < 8) return std::nullopt;
  return out;
}

}  // namespace wendro::evolution
