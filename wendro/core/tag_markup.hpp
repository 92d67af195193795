#pragma once
// Reading the tagged blocks that models write: an opening tag with attributes
// written as name="value", a body and a closing tag. Model output is not
// well-formed markup: a value may hold quotes, ">" and other tags, so where an
// opening tag ends and where a value ends are decided by what follows a quote.
#include <cstddef>
#include <optional>
#include <string_view>

namespace wendro::tag_markup {

// `tag` starts at the "<" of an opening tag; the position of the ">" that
// closes that opening tag, skipping any ">" inside attribute values.
std::optional<std::size_t> find_tag_end(std::string_view tag);

// `value` starts right after `="`; the position (within `value`) of the quote
// that closes it: one followed, after optional white space, by the end of the
// text, by ">", or by a name directly followed by `="` (the next attribute).
std::optional<std::size_t> find_attribute_value_end(std::string_view value);

}  // namespace wendro::tag_markup
