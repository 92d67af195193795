#pragma once
// The recorded outputs as the verifier sees them: the readback block with
// the retained outputs it asked for, and, for every recorded action, how much
// of its output is visible in this pass. Outputs it could not see are the
// unseen outputs that make a finding advisory rather than an accusation.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/supervisor/gate/run_input.hpp"
#include "wendro/supervisor/gate/shown_text.hpp"
#include "wendro/supervisor/gate_answer/verdict.hpp"

namespace wendro::supervisor::gate {

// (action number, status text)
using VisibilityList = std::vector<std::pair<std::uint64_t, std::string>>;

struct OutputVisibility {
  VisibilityList list;
  gate_answer::UnseenOutputs unseen;
};

ShownText render_readback_evidence(const record::EvidenceLedger& ledger,
                                   const std::vector<record::NumberedText>& grounds,
                                   const std::vector<std::uint64_t>& requested);
OutputVisibility classify_output_visibility(const VerifierRunInput& input, const ShownText& readback);
std::string render_output_visibility(const VisibilityList& list);

}  // namespace wendro::supervisor::gate
