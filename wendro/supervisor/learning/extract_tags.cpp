#include "wendro/supervisor/learning/extract_tags.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "wendro/core/tag_markup.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::learning {

namespace {

// An unsigned decimal with one optional leading "+"; nothing else.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view strip_leading_letter(std::string_view text, char upper) {
  const char lower = static_cast<char>(upper - 'A' + 'a');
  while (!text.empty() && (text.front() == upper || text.front() == lower)) text.remove_prefix(1);
  return text;
}

}  // namespace

std::optional<std::string_view> attribute_value(std::string_view attributes, std::string_view name) {
  std::string needle(name);
  needle += "=\"";
  const std::size_t at = attributes.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view value = attributes.substr(at + needle.size());
  const auto end = tag_markup::find_attribute_value_end(value);
  if (!end) return std::nullopt;
  return value.substr(0, *end);
}

std::optional<std::size_t> lesson_reference_item(std::string_view item, std::size_t count) {
  const auto n = parse_plain_unsigned(strip_leading_letter(utf8::trim_space(item), 'L'));
  if (!n || *n == 0 || *n > count) return std::nullopt;
  return static_cast<std::size_t>(*n - 1);
}

std::optional<std::size_t> lesson_reference_index(std::string_view attributes, std::size_t count) {
  const auto value = attribute_value(attributes, "supersedes");
  if (!value) return std::nullopt;
  return lesson_reference_item(*value, count);
}

std::optional<std::uint64_t> message_reference(std::string_view item, std::size_t message_count) {
  const auto n = parse_plain_unsigned(strip_leading_letter(utf8::trim_space(item), 'M'));
  if (!n || *n == 0 || *n > message_count) return std::nullopt;
  return n;
}

std::vector<std::string> comma_items(std::string_view value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
    items.emplace_back(utf8::trim_space(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<std::string> tag_items(std::string_view value) {
  std::vector<std::string> tags;
  for (auto& item : comma_items(value))
    if (!item.empty()) tags.push_back(std::move(item));
  return tags;
}

std::vector<std::string> tag_list(std::string_view value) {
  auto tags = tag_items(value);
  if (tags.size() > 10) tags.resize(10);
  return tags;
}

std::string title_from_rule(std::string_view rule) {
  if (rule.size() <= 80) return std::string(rule);
  std::string_view cut = utf8::prefix_within(rule, 80);
  const std::size_t blank = cut.rfind(' ');
  if (blank != std::string_view::npos) cut = cut.substr(0, blank);
  return std::string(cut) + "...";
}

std::vector<memory::Lesson> lessons_of_type(const std::vector<memory::Lesson>& lessons, std::string_view memory_type) {
  std::vector<memory::Lesson> out;
  for (const auto& lesson : lessons)
    if (lesson.memory_type == memory_type) out.push_back(lesson);
  return out;
}

bool existing_lesson_order(const memory::Lesson& a, const memory::Lesson& b) {
  if (!std::isnan(a.importance) && !std::isnan(b.importance) && a.importance != b.importance)
    return a.importance > b.importance;
  if (a.created != b.created) return a.created > b.created;
  return a.content < b.content;
}

std::vector<TaggedBlock> scan_tagged_blocks(std::string_view answer, std::string_view tag) {
  std::vector<TaggedBlock> blocks;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t from = 0;
  while (true) {
    const std::size_t start = answer.find(open, from);
    if (start == std::string_view::npos) break;
    const auto end = tag_markup::find_tag_end(answer.substr(start));
    if (!end) break;
    const std::size_t tag_end = start + *end;
    const std::size_t closing = answer.find(close, tag_end + 1);
    if (closing == std::string_view::npos) break;
    TaggedBlock block;
    block.attributes = std::string(answer.substr(start + open.size(), tag_end - start - open.size()));
    block.body = std::string(utf8::trim_space(answer.substr(tag_end + 1, closing - tag_end - 1)));
    if (!block.body.empty()) blocks.push_back(std::move(block));
    from = closing + close.size();
  }
  return blocks;
}

bool answer_decides_learn(std::string_view answer) {
  return answer.find("<decision>LEARN</decision>") != std::string_view::npos;
}

bool contains_secret_marker(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarkers{
      "-----BEGIN PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----", "AWS_SECRET_ACCESS_KEY=",
      "ANTHROPIC_API_KEY=", "OPENAI_API_KEY="};
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view marker) { return upper.find(marker) != std::string::npos; });
}

}  // namespace wendro::supervisor::learning
