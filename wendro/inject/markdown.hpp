#pragma once
// The CommonMark parser as document injection needs it: the top-level blocks
// of a document with their byte ranges, and the walk of the elements that can
// hold a reference to another document, with byte offsets into the source.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::inject::markdown {

// A byte range of the source, [start, end).
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
};

// One element at the top level of a document.
struct TopBlock {
  Range range;
  int heading_level = 0;     // 1 to 6 for a heading, else 0
  std::string heading_text;  // its text and code pieces, without markup
};

// The top-level blocks in document order; `tables` reads pipe tables.
std::vector<TopBlock> top_level_blocks(std::string_view text, bool tables);

// One step of the walk over a document read without extensions.
struct Step {
  enum class Kind {
    quote_block_start,  // a paragraph or heading that can hold a quote
    item_start,         // a list item
    quote_block_end,    // the end of either
    list_start,         // range.start: where the list begins
    code_block,         // a whole code block (nothing inside is text)
    link_start,         // text: the destination; range.start: the link
    link_end,
    text,   // text: the words; range: the source of the text on its line
    code,   // text: an inline code span's content; range.start: the span
  };
  Kind kind;
  Range range;
  std::string text;
};

std::vector<Step> reference_walk(std::string_view text);

}  // namespace wendro::inject::markdown
