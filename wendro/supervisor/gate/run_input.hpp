#pragma once
// What one verifier run is given: the fields its input blocks render, the
// turn's evidence ledger and retained outputs, and the ground truth with the
// places where recorded outputs show in it. The run owns copies, so a run
// started in the background outlives the turn end that started it.
#include <cstdint>
#include <vector>

#include "wendro/record/ledger.hpp"
#include "wendro/supervisor/gate/shown_text.hpp"
#include "wendro/supervisor/gate_answer/input_blocks.hpp"

namespace wendro::supervisor::gate {

struct VerifierRunInput {
  // `blocks.ground_truth` is the text of `ground_truth`.
  gate_answer::VerifierInput blocks;
  record::EvidenceLedger ledger;
  // The retained full outputs shown to the verifier: (action number, text).
  std::vector<record::NumberedText> grounds;
  ShownText ground_truth;
  bool answer_only = false;
};

// The agent handed the turn back to the user (blocked or need_input).
bool is_hand_back_stop(const gate_answer::VerifierInput& blocks);

// The sequence numbers of the retained outputs, in list order.
std::vector<std::uint64_t> grounds_sequences(const std::vector<record::NumberedText>& grounds);

}  // namespace wendro::supervisor::gate
