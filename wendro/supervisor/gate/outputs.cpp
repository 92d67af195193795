#include "wendro/supervisor/gate/outputs.hpp"

namespace wendro::supervisor::gate {

void record_call_output(record::EvidenceLedger&, std::optional<std::uint64_t>, std::string_view, std::string_view) {}
void record_ground_output(record::EvidenceLedger&, std::uint64_t, std::string_view) {}
void clear_passed_tree_on_failure(record::TurnState&, bool, std::string_view) {}
void record_turn_outcomes_for_gate(session::LiveSession&, const std::vector<hooks::BackgroundOutput>&) {}

}  // namespace wendro::supervisor::gate
