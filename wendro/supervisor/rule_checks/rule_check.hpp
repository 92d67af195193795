#pragma once
// A user rule's program check: the record the generator stores for one rule,
// its file under the data folder and the loading of it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"

namespace wendro::supervisor::rule_checks {

enum class RuleCheckState { live, rejected, not_checkable };
enum class CheckReads { command, write, final_message };

// The name log lines give a state: `Live`, `Rejected`, `NotCheckable`.
std::string_view state_log_name(RuleCheckState state);

struct Check {
  CheckReads reads = CheckReads::command;
  std::optional<std::string> matches;
  std::optional<std::string> unless;
  std::optional<std::uint64_t> max_lines;
  std::string message;
  bool operator==(const Check&) const = default;
};

struct Example {
  CheckReads action = CheckReads::command;
  std::string text;
  bool breaks = false;
  bool operator==(const Example&) const = default;
};

struct RuleCheck {
  std::string rule;
  RuleCheckState state = RuleCheckState::live;
  std::optional<Check> check;
  std::string covers;
  std::vector<Example> examples;
  std::string proof;
  std::string created;
  bool operator==(const RuleCheck&) const = default;
};

// SHA-256 of the rule text without its leading and trailing Unicode white
// space, as 64 lower-case hexadecimal digits.
std::string rule_text_digest(std::string_view rule);

// `learning/.rule-checks/<digest>.json` in the data folder; the folder is
// created when missing.
Result<std::filesystem::path> rule_check_path(std::string_view rule);

// Reads a check file's text strictly (duplicate keys, wrong types, unknown
// enumeration values and trailing data refused; depth 128).
Result<RuleCheck> parse_rule_check(std::string_view text);

// The rule's stored check, or none. A missing or unreadable file is none,
// silently; a damaged one prints one bright-red line and is none.
std::optional<RuleCheck> load_rule_check(std::string_view rule);

// The file text the generator writes: two-space indentation, keys in order,
// no line feed after the closing brace; empty when it cannot be written.
std::string format_rule_check(const RuleCheck& check);

}  // namespace wendro::supervisor::rule_checks

namespace wendro::codec {
template <>
struct Enum<supervisor::rule_checks::RuleCheckState> {
  static constexpr std::array<std::string_view, 3> names{"live", "rejected", "not_checkable"};
};
template <>
struct Enum<supervisor::rule_checks::CheckReads> {
  static constexpr std::array<std::string_view, 3> names{"command", "write", "final_message"};
};
}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::supervisor::rule_checks::Check);
WENDRO_RECORD_CODEC(wendro::supervisor::rule_checks::Example);
WENDRO_RECORD_CODEC(wendro::supervisor::rule_checks::RuleCheck);
