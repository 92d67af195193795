#pragma once
// Fuzzy matching for the picker: the query's characters must occur in the
// text in order, without regard to case; matches at word starts, after
// separators, at case changes and in runs score higher.
#include <optional>
#include <string>
#include <string_view>

namespace lumolib::terminal {

// Nothing when the query does not match; an empty query matches with 0.
std::optional<int> fuzzy_score(std::u32string_view query, std::string_view text);

}  // namespace lumolib::terminal
