/*
 * Turns evolution records into JSON text and back, and supplies the small helpers that stamp,
 * match and summarise them. The field tables below drive both directions: the read functions hand
 * text to the codec, which fills a record through these tables, and the writer walks the same
 * tables to give compact text. The pretty form is made from that compact text by a separate
 * re-indenting pass, so it carries the same data. The summary view is built by hand and does not
 * follow the tables, so a new field appears there only if it is added there too.
 */
#include "wendro/supervisor/learning/evolution/record.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "wendro/memory/clock.hpp"

namespace wendro::codec {

// A history entry has no optional parts: all three keys must be present when a record is read
// back.
template <>
struct Record<evolution::HistoryEvent> {
  static constexpr std::string_view display = "HistoryEvent";
  static constexpr auto fields = std::tuple{
      required("at", &evolution::HistoryEvent::at),
      required("event", &evolution::HistoryEvent::event),
      required("detail", &evolution::HistoryEvent::detail),
  };
};

template <>
struct Record<evolution::ReplayCase> {
  static constexpr std::string_view display = "ReplayCase";
  static constexpr auto fields = std::tuple{
      required("label", &evolution::ReplayCase::label),
      required("input", &evolution::ReplayCase::input),
      required("expected_match", &evolution::ReplayCase::expected_match),
      required("boundary", &evolution::ReplayCase::boundary),
  };
};

template <>
struct Record<evolution::ArtifactScope> {
  static constexpr std::string_view display = "ArtifactScope";
  // Both parts are defaulted, so an empty object reads as a scope that fits any project and any
  // domain.
  static constexpr auto fields = std::tuple{
      defaulted("project", &evolution::ArtifactScope::project),
      defaulted("domain", &evolution::ArtifactScope::domain),
  };
};

template <>
struct Record<evolution::EvolutionRecord> {
  using T = evolution::EvolutionRecord;
  static constexpr std::string_view display = "EvolutionRecord";
  // Records can also be read from a positional array, so the order of this list is part of the
  // format: moving or inserting an entry shifts the meaning of the values after it. The defaulted
  // entries let a text without those keys still be read, with the counters then starting from
  // their defaults. A new statistic should be added the same way, or records already on disk would
  // no longer load.
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("id", &T::id),
      required("name", &T::name),
      required("description", &T::description),
      required("kind", &T::kind),
      required("scope", &T::scope),
      required("state", &T::state),
      required("effect", &T::effect),
      required("explicit_authorization", &T::explicit_authorization),
      required("source_memory_ids", &T::source_memory_ids),
      required("evidence", &T::evidence),
      defaulted("replay_cases", &T::replay_cases),
      required("artifact_version", &T::artifact_version),
      optional("parent_version", &T::parent_version),
      required("superseded_ids", &T::superseded_ids),
      required("generator_model", &T::generator_model),
      required("verifier_model", &T::verifier_model),
      required("artifact_path", &T::artifact_path),
      optional("script_path", &T::script_path),
      required("shadow_matches", &T::shadow_matches),
      required("trial_uses", &T::trial_uses),
      defaulted("trial_attempts", &T::trial_attempts),
      required("successes", &T::successes),
      required("failures", &T::failures),
      required("false_triggers", &T::false_triggers),
      defaulted("control_successes", &T::control_successes),
      defaulted("control_failures", &T::control_failures),
      defaulted("control_calls", &T::control_calls),
      defaulted("treatment_calls", &T::treatment_calls),
      defaulted("control_log_calls", &T::control_log_calls),
      defaulted("control_log_calls_sq", &T::control_log_calls_sq),
      defaulted("treatment_log_calls", &T::treatment_log_calls),
      defaulted("treatment_log_calls_sq", &T::treatment_log_calls_sq),
      defaulted("measure", &T::measure),
      defaulted("control_score", &T::control_score),
      defaulted("treatment_score", &T::treatment_score),
      required("created", &T::created),
      required("updated", &T::updated),
      optional("promoted", &T::promoted),
      optional("last_used", &T::last_used),
      optional("retired", &T::retired),
      required("history", &T::history),
      defaulted("origin", &T::origin).omit_when_none(),
  };
};

}  // namespace wendro::codec

// These lines need the Record specialisations above to be complete, and they stand outside the
// namespaces because they take fully qualified names. Each one pairs with a WENDRO_RECORD_CODEC
// line in the header.
WENDRO_RECORD_CODEC_DEFINE(wendro::evolution::HistoryEvent)
WENDRO_RECORD_CODEC_DEFINE(wendro::evolution::ReplayCase)
WENDRO_RECORD_CODEC_DEFINE(wendro::evolution::ArtifactScope)
WENDRO_RECORD_CODEC_DEFINE(wendro::evolution::EvolutionRecord)

namespace wendro::evolution {

// The four name functions share the texts of the Enum tables in record.hpp, which are the same
// texts the JSON carries. Those tables list names in enumerator order, so a new enumerator needs
// its name at the same position.
std::string_view kind_name(ArtifactKind kind) { return codec::enum_name(kind); }
std::string_view state_name(ArtifactState state) { return codec::enum_name(state); }
std::string_view effect_name(ArtifactEffect effect) { return codec::enum_name(effect); }
std::string_view measure_name(TrialMeasure measure) { return codec::enum_name(measure); }

// This is wall-clock time and can step backwards when the system clock is set, so the order of
// history entries is given by their position and not by their stamps.
std::string now_text() { return memory::format_created(std::chrono::system_clock::now()); }

void append_history_event(EvolutionRecord& record, std::string_view event, std::string_view detail) {
  // All three members are strings, so a swapped order here would still compile. The updated stamp
  // of the record is left to the caller.
  record.history.push_back(HistoryEvent{now_text(), std::string(event), std::string(detail)});
}

// A present but empty project is not the same as an absent one: it fits only an empty project
// text. With project "p" and no domain, the scope fits ("p", "coder") and ("p", "tester") but not
// ("q", "coder").
bool artifact_scope_matches(const ArtifactScope& scope, std::string_view project, std::string_view domain) {
  return (!scope.project || *scope.project == project) && (!scope.domain || *scope.domain == domain);
}

// Both keys are written in every case, with null for an absent part, so a reader can tell "fits
// anything" from an empty text.
nlohmann::json serialize_artifact_scope(const ArtifactScope& scope) {
  nlohmann::json out = nlohmann::json::object();
  out["project"] = scope.project ? nlohmann::json(*scope.project) : nlohmann::json(nullptr);
  out["domain"] = scope.domain ? nlohmann::json(*scope.domain) : nlohmann::json(nullptr);
  return out;
}

nlohmann::json evolution_record_json_value(const EvolutionRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["description"] = record.description;
  out["kind"] = std::string(kind_name(record.kind));
  out["state"] = std::string(state_name(record.state));
  out["scope"] = serialize_artifact_scope(record.scope);
  out["effect"] = std::string(effect_name(record.effect));
  out["authorized"] = record.explicit_authorization;
  out["artifact_version"] = record.artifact_version;
  out["shadow_matches"] = record.shadow_matches;
  out["trial_uses"] = record.trial_uses;
  out["successes"] = record.successes;
  out["failures"] = record.failures;
  out["false_triggers"] = record.false_triggers;
  out["control_successes"] = record.control_successes;
  out["control_failures"] = record.control_failures;
  // The measure stays null until a trial verdict has fixed it.
  out["measure"] = record.measure ? nlohmann::json(std::string(measure_name(*record.measure))) : nlohmann::json(nullptr);
  // The reason is the detail of the newest history entry, whatever its event was, so each
  // append_history_event call changes what this summary shows.
  out["reason"] = record.history.empty() ? nlohmann::json(nullptr) : nlohmann::json(record.history.back().detail);
  // Only the number of replay cases goes out, not their contents.
  out["replay_cases"] = record.replay_cases.size();
  out["created"] = record.created;
  out["updated"] = record.updated;
  return out;
}

Result<EvolutionRecord> read_evolution_record(std::string_view text) {
  return codec::read_json<EvolutionRecord>(text);
}

Result<std::vector<EvolutionRecord>> read_evolution_records(std::string_view text) {
  return codec::read_json<std::vector<EvolutionRecord>>(text);
}

std::string write_evolution_record(const EvolutionRecord& record) {
  std::string out;
  (void)codec::write_json(out, record);
  return out;
}

std::string pretty_evolution_record(const EvolutionRecord& record) {
  return pretty_json_text(write_evolution_record(record));
}

// Works in one pass over the characters, without parsing. The input must be compact, valid JSON:
// blanks outside strings would be copied through, and an unmatched closer would take the depth
// below zero and ask for an enormous indentation. For example {"a":[],"b":1} becomes an opening
// brace, the lines "a": [], and "b": 1 indented by two spaces, and a closing brace.
std::string pretty_json_text(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied together with it, so an escaped quote does not
      // end the string and an escaped backslash does not hide the real closing quote.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        const char closer = c == '{' ? '}' : ']';
        // An empty container is written whole and its closer skipped. Otherwise the closer would
        // be met later and lower a depth that was never raised.
        if (i + 1 < compact.size() && compact[i + 1] == closer) {
          out.push_back(c);
          out.push_back(closer);
          ++i;
          break;
        }
        out.push_back(c);
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        // The depth drops before the line break, so the closer lines up with the line that opened
        // it.
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace wendro::evolution
