/*
 * Finds where an opening tag and its attribute values end by testing what follows each quote.
 * find_tag_end hops over one value after another with find_attribute_value_end until a > has no
 * value opening before it.
 */
#include "wendro/core/tag_markup.hpp"

#include "wendro/core/utf8.hpp"

namespace wendro::tag_markup {
namespace {

bool is_markup_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool quote_closes_value(std::string_view rest) {
  rest = utf8::trim_space_start(rest);
  if (rest.empty() || rest.front() == '>') return true;
  std::size_t i = 0;
  while (i < rest.size() && is_markup_name_char(rest[i])) ++i;
  // A bare word after the quote does not close the value; the word must be an attribute name with
  // its =" attached.
  return i > 0 && rest.substr(i).starts_with("=\"");
}

}  // namespace

std::optional<std::size_t> find_attribute_value_end(std::string_view value) {
  for (std::size_t q = value.find('"'); q != std::string_view::npos; q = value.find('"', q + 1)) {
    if (quote_closes_value(value.substr(q + 1))) return q;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_tag_end(std::string_view tag) {
  std::size_t search = 0;
  while (true) {
    const std::size_t gt = tag.find('>', search);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t eq = tag.substr(search, gt - search).find("=\"");
    if (eq == std::string_view::npos) return gt;
    // Given x="1>2"> the first > is at 4, but the value starts at 3 and closes at 6, so the search
    // resumes at 7 and finds the real end.
    const std::size_t value_start = search + eq + 2;
    const auto close = find_attribute_value_end(tag.substr(value_start));
    if (!close) return std::nullopt;
    search = value_start + *close + 1;
  }
}

}  // namespace wendro::tag_markup
