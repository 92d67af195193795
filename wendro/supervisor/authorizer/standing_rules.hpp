#pragma once
// The standing-rules model pass: one update of a rule set (the static rules of
// the role texts, or the session rules of the user's messages) from a window
// of instruction sources, checked strictly against those sources and asked
// once more with the problem found.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"

namespace wendro::config {
struct LoadedConfig;
}

namespace wendro::supervisor::authorizer {

struct InstructionSource;

// The pass's exact system text (3,068 bytes); the standing-rules cache key is
// derived from it.
std::string_view standing_rules_system_text();

// One instruction line of a window: its id ("L1", ...), its source's id and
// its text.
struct InstructionLine {
  std::string id;
  std::string source_id;
  std::string text;
};

// A text cut into lines at line feeds, a carriage return before one dropped,
// no empty last line after a final line feed.
std::vector<std::string_view> split_source_lines(std::string_view text);

// The instruction lines of a window, numbered "L1", "L2", ... in source
// order, then line order.
std::vector<InstructionLine> collect_instruction_lines(const std::vector<InstructionSource>& sources);

// The input object of one request (without `previous_answer_problem`).
nlohmann::json standing_rules_input(const std::vector<record::StandingRule>& rules,
                                    const std::vector<InstructionSource>& sources,
                                    const std::vector<InstructionLine>& lines);

// Reads and checks one answer against the window: the new rule list, or the
// first problem found (which the pass sends back once as
// `previous_answer_problem`).
Result<std::vector<record::StandingRule>> apply_standing_rules_answer(const std::vector<record::StandingRule>& rules,
                                                                      const std::vector<InstructionSource>& sources,
                                                                      const std::vector<InstructionLine>& lines,
                                                                      std::string_view answer);

// The JSON Schema of the pass's answer for the given rules, sources and lines.
nlohmann::json standing_rules_answer_schema(const std::vector<record::StandingRule>& rules,
                                            const std::vector<InstructionSource>& sources,
                                            const std::vector<InstructionLine>& lines);

// The complete new rule list for one window, or the error of the pass.
// Its model calls are booked under the mechanic `authorize`.
Result<std::vector<record::StandingRule>> update_standing_rules(const config::LoadedConfig& config,
                                                                const std::vector<record::StandingRule>& rules,
                                                                const std::vector<InstructionSource>& sources);

}  // namespace wendro::supervisor::authorizer
