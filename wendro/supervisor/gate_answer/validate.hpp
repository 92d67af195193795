#pragma once
// The answer contract: every evidence shape once, every numbered condition
// once with a known status (and a known basis when unmatched). Turns an answer
// into the run's verdict, and words the notes that ask for a repaired answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "wendro/supervisor/gate_answer/verdict.hpp"

namespace wendro::supervisor::gate_answer {

GateVerdict validate_verifier_answer(const VerifierAnswer& answer, std::uint64_t condition_count,
                                     const UnseenOutputs& unseen, bool hand_back,
                                     AdvisoryNotes advisory_notes = nullptr);

// Appended to the user message of the pass it repairs.
std::string format_repair_note(std::uint64_t condition_count, bool hand_back);

extern const std::string_view kCitationViolationNote;

}  // namespace wendro::supervisor::gate_answer
