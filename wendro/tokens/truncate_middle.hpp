#pragma once
// Fitting a text into a token budget by cutting out its middle: the head and
// the tail stay, and a marker text stands where the middle was.
#include <cstdint>
#include <string>
#include <string_view>

namespace wendro::tokens {

// The marker of texts cut for the condenser's budget, also used by the hook
// dispatcher and the completion gate for the texts they pass on.
inline constexpr std::string_view kCondenserBudgetMarker =
    "\n[\u2026 middle omitted for condenser budget \u2026]\n";

// `text` unchanged when it counts at most `budget` tokens. Otherwise a head of
// half the budget left after the marker, the marker, and the longest tail
// that keeps the whole within the budget (the tail's budget shrinks one token
// at a time until it fits; with no room left for a tail, head and marker are
// returned as they are). A budget of at most the marker's tokens plus 2 gives
// a plain cut of the beginning without the marker. Cuts fall on character
// boundaries. The tail is searched only in the last max(n, 512) x 128 bytes.
std::string truncate_middle_to_tokens(std::string_view text, std::uint64_t budget, std::string_view marker);

}  // namespace wendro::tokens
