#pragma once
// The choice of the document units that bear on the current work, their
// rendering as `<doc_section>` blocks and the four budgets they must fit.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/session/inject_state.hpp"

namespace wendro::inject {

// A path the work touches and the reason to show with it.
struct InjectTarget {
  std::string path;
  std::string reason;
};

// How well a unit's pattern fits a target; lower is better.
enum class MatchKind { exact = 0, glob = 1, folder = 2, scope = 3 };

std::optional<MatchKind> pattern_match_kind(std::string_view target, std::string_view pattern,
                                            const std::optional<std::string>& scope_glob);

// The headings without a final "part N of M" label, and that label.
std::pair<std::vector<std::string>, std::optional<std::string>> split_part_label(
    const std::vector<std::string>& headings);

// escape_prompt_text, then '"' as "&quot;".
std::string escape_attribute(std::string_view text);

// Picks, renders and books the units for one answer; one block per unit, in
// the order chosen. Books them as live and as injected in this turn.
std::vector<std::string> select_inject_units(session::InjectState& state, record::SavedInject& saved,
                                             const std::vector<InjectTarget>& targets,
                                             const config::InjectConfig& budgets);

}  // namespace wendro::inject
