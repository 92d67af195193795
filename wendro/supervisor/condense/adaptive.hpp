#pragma once
// The condense threshold of each session, learned from what its condensing
// passes saved: a pass that saves much lowers it, one that saves little
// raises it, always between half and twice the configured value. The store
// lives in memory only, one entry per session.
#include <cstdint>
#include <string>

namespace wendro::supervisor::condense {

// base x 2^(1 - 2 ratio), the multiplier kept within [0.5, 2], rounded, and
// the result kept within [base - base / 2, 2 base].
std::uint64_t adaptive_threshold_value(std::uint64_t base, double ratio);

// The current session's threshold for `base`; `base` outside a session.
std::uint64_t current_adaptive_threshold(std::uint64_t base);
// Moves the session's ratio a tenth of the way back to 0.5.
std::uint64_t reprobe_adaptive_threshold(std::uint64_t base, bool adaptive);
// Moves the ratio a quarter of the way to the share `saved / total` of a pass.
std::uint64_t record_realized_savings(std::uint64_t base, std::uint64_t total, std::uint64_t saved);

// The session's entry is dropped (its session ended or was replaced).
void forget_adaptive_threshold(const std::string& session_id);

}  // namespace wendro::supervisor::condense
