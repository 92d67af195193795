#pragma once
// A text shown to the completion verifier, with the byte ranges in it where
// the output of each recorded action stands.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wendro::supervisor::gate {

// [start, end) byte offsets into ShownText::text.
using ByteRange = std::pair<std::size_t, std::size_t>;

struct ShownText {
  std::string text;
  // Action number → where its output shows, in the order the ranges were added.
  std::map<std::uint64_t, std::vector<ByteRange>> ranges;
  // The text shows at least one output excerpt of an unknown action.
  bool unattributed_excerpt = false;
  bool operator==(const ShownText&) const = default;
};

}  // namespace wendro::supervisor::gate
