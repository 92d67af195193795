#pragma once
// The verifier's system prompt: fixed text chosen by the mode, the encoding and
// whether numbered evidence conditions were given. Everything that belongs to
// the turn goes into the user message instead.
#include <cstdint>
#include <string>

namespace wendro::supervisor::gate_answer {

std::string build_verifier_system_prompt(bool tags, std::uint64_t condition_count, bool hand_back);

}  // namespace wendro::supervisor::gate_answer
