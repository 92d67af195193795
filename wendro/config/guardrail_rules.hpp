#pragma once
// Guardrail rule files (guardrail.toml): pipes, guards, hooks and validators,
// the capability-match notation and its test against a tool call.
//
// Parsing is pure: it reads no file and keeps no state. Two slots of a unit
// stay empty after parsing and are filled by whoever keeps the set: the
// generated-behaviour tag and, for pipes, hooks and validators, the resolved
// script location.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"

namespace re2 {
class RE2;
}

namespace wendro::config {

// A compiled regular expression (linear-time dialect), shared and immutable,
// so units copy cheaply and threads may search with it at once.
using CompiledRegex = std::shared_ptr<const re2::RE2>;

// Compiles `pattern` with default options; the error is the compiler's message.
Result<CompiledRegex> compile_regex(std::string_view pattern);
// An unanchored search of `text`.
bool regex_search(const re2::RE2& regex, std::string_view text);

// `capability`, `capability(regex)` or `capability(arg=regex)`.
struct CapabilityMatch {
  std::string capability;
  std::optional<std::string> arg;
  CompiledRegex pattern;  // null: the text had no parentheses

  // Whether a call of `tool` with `input` is named by this match.
  bool matches(const std::optional<std::string>& tool, const nlohmann::json& input) const;
};

Result<CapabilityMatch> parse_capability_match(std::string_view text);

enum class PipeWhen { first, any };
enum class HookOn { success, error, any };

// Set on the units of a generated behaviour's artifact.
struct GeneratedBy {
  std::string name;
  bool shadow = false;  // the behaviour only observes in this session
};

// Where the program file of a pipe, hook or validator was found.
struct ScriptLocation {
  enum class State {
    unresolved,     // as parsed
    joined,         // resolved, but the path could not be made canonical
    canonical,      // resolved, with the canonical form
  };
  State state = State::unresolved;
  std::filesystem::path path;                   // the joined path
  std::shared_ptr<const std::string> canonical;  // canonical state only
};

struct PipeUnit {
  std::string name;
  std::string command;
  std::vector<std::string> roles;
  PipeWhen when = PipeWhen::any;
  CompiledRegex match;
  std::optional<GeneratedBy> generated;
  ScriptLocation resolved_script;
  // The folder of the file that declared the unit, when it was read from a
  // file; a relative `command` resolves inside it and nowhere else.
  std::optional<std::filesystem::path> declared_in;
};

struct GuardUnit {
  CapabilityMatch match;
  std::vector<std::string> has;
  std::vector<CapabilityMatch> when_present;
  std::vector<CapabilityMatch> when_absent;
  std::string message;
  std::optional<GeneratedBy> generated;
};

struct HookUnit {
  std::string script;
  std::optional<CapabilityMatch> match;
  CompiledRegex result;
  HookOn on = HookOn::any;
  std::optional<GeneratedBy> generated;
  ScriptLocation resolved_script;
  std::optional<std::filesystem::path> declared_in;
};

struct ValidatorUnit {
  std::string name;
  std::vector<CapabilityMatch> when_present;
  std::vector<CapabilityMatch> when_absent;
  std::vector<std::string> roles;
  std::string script;
  CompiledRegex match;
  std::optional<GeneratedBy> generated;
  ScriptLocation resolved_script;
  std::optional<std::filesystem::path> declared_in;
};

struct GuardrailSet {
  std::vector<PipeUnit> pipes;
  std::vector<GuardUnit> guards;
  std::vector<HookUnit> hooks;
  std::vector<ValidatorUnit> validators;
};

// Parses the whole text of a guardrail file; the first failure is the result.
Result<GuardrailSet> parse_guardrail_file(std::string_view text);

// Reads and parses the guardrail file at `path`, and marks every pipe, hook
// and validator as declared in the file's folder.
Result<GuardrailSet> read_guardrail_file(const std::filesystem::path& path);

}  // namespace wendro::config
