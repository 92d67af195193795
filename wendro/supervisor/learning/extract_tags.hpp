#pragma once
// Reading the extraction model's tagged answer and the small list helpers of
// an extraction run: attribute values, `L` and `M` references, comma lists,
// the title made from a rule, and the order existing lessons are offered in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/memory/lesson.hpp"

namespace wendro::supervisor::learning {

// The raw value of `name="..."` in an attribute text (first plain match).
std::optional<std::string_view> attribute_value(std::string_view attributes, std::string_view name);
// The `supersedes` value read as "L<n>": index n-1 into `count` lessons.
std::optional<std::size_t> lesson_reference_index(std::string_view attributes, std::size_t count);
// One `L` reference item read the same way.
std::optional<std::size_t> lesson_reference_item(std::string_view item, std::size_t count);
// One `evidence` item read as "M<n>", 1 <= n <= message_count.
std::optional<std::uint64_t> message_reference(std::string_view item, std::size_t message_count);
// Split at "," with each item trimmed; empty items kept.
std::vector<std::string> comma_items(std::string_view value);
// Split at ",", trimmed, empty ones dropped, at most ten.
std::vector<std::string> tag_list(std::string_view value);
// Split at ",", trimmed, empty ones dropped (no limit).
std::vector<std::string> tag_items(std::string_view value);
std::string title_from_rule(std::string_view rule);
std::vector<memory::Lesson> lessons_of_type(const std::vector<memory::Lesson>& lessons, std::string_view memory_type);
// True when `a` goes before `b`: importance highest first, `created` latest
// first, then content ascending.
bool existing_lesson_order(const memory::Lesson& a, const memory::Lesson& b);

// One tagged block of an answer.
struct TaggedBlock {
  std::string attributes;
  std::string body;  // trimmed
};
// The blocks "<tag ...>body</tag>" in order; a block without its closing tag
// or tag end ends the scan; empty bodies are skipped.
std::vector<TaggedBlock> scan_tagged_blocks(std::string_view answer, std::string_view tag);
// Whether the answer holds "<decision>LEARN</decision>".
bool answer_decides_learn(std::string_view answer);

// True when the text, ASCII letters upper-cased, holds a private-key begin
// line or an assignment of a well-known API secret.
bool contains_secret_marker(std::string_view text);

}  // namespace wendro::supervisor::learning
