#pragma once
// The verifier's findings held against the recorded evidence: where a
// hand-back excerpt stands, which parts of an answer are only worth a note to
// the user, which findings the evidence confirms, and whether dropped
// findings deserve one request to quote the user's words.
#include <string>
#include <vector>

#include "wendro/supervisor/gate/run_input.hpp"
#include "wendro/supervisor/gate/shown_text.hpp"
#include "wendro/supervisor/gate_answer/answer.hpp"
#include "wendro/supervisor/gate_answer/verdict.hpp"

namespace wendro::supervisor::gate {

void attribute_gap_sources(std::vector<gate_answer::AnswerGap>& gaps, const VerifierRunInput& input,
                           const ShownText& readback);
std::vector<std::string> collect_advisory_notes(const gate_answer::VerifierAnswer& answer,
                                                const gate_answer::UnseenOutputs& unseen);
gate_answer::GateVerdict confirm_findings(gate_answer::GateVerdict verdict, const gate_answer::VerifierAnswer& answer,
                                          const VerifierRunInput& input, std::vector<std::string>& notes);
bool needs_quote_repair(const gate_answer::VerifierAnswer& answer, const VerifierRunInput& input);

}  // namespace wendro::supervisor::gate
