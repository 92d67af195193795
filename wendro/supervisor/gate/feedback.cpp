#include "wendro/supervisor/gate/feedback.hpp"

namespace wendro::supervisor::gate {

std::string gate_feedback_block(const std::vector<std::string>&) { return {}; }
std::optional<std::string> unsettled_note(const gate_answer::GateVerdict&, std::uint64_t, bool,
                                          record::EvidenceLedger&) {
  return std::nullopt;
}
void send_gate_note(const session::LiveSession&, hooks::HookAnswer&, std::string) {}
std::string dashed_list(std::string_view heading, const std::vector<std::string>&) { return std::string(heading); }
std::vector<std::string> uncovered_case_lines(const std::vector<CasePair>&) { return {}; }
std::vector<CasePair> collect_condition_cases(const std::vector<gate_answer::ConditionReviewItem>&, CaseForm) {
  return {};
}
bool same_normalized_texts(const std::vector<std::string>&, const std::vector<std::string>&) { return false; }
bool same_case_pairs(const std::vector<CasePair>&, const std::vector<CasePair>&) { return false; }
std::optional<std::string> handoff_text(const std::optional<record::SelfReportHandoff>&) { return std::nullopt; }
std::optional<std::string> first_present_text(std::optional<std::string> first,
                                              const std::optional<std::string>& second) {
  return first ? first : second;
}
GateCounters gate_counters() { return {}; }
void count_gate_run() {}
void count_gate_pass() {}
void count_gate_fail() {}
void count_gate_stall() {}

}  // namespace wendro::supervisor::gate
