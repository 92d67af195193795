#pragma once
// Cuts a Markdown text into chunks by its headings, and builds the converted
// form of a text document (title, hash, chunks).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/fetch/page.hpp"

namespace wendro::fetch {

struct ConvertedDocument {
  std::string title;
  std::string text;
  std::string content_hash;
  std::vector<Chunk> chunks;
};

// The level (1 to 6) when the line is a Markdown heading.
std::optional<int> is_markdown_heading(std::string_view line);
// The heading's text: marks removed, links replaced by their text, trimmed.
std::string heading_text(std::string_view line);
// What follows the first blank line ("\n\n"), or the whole text.
std::string_view chunk_body(std::string_view text);

std::vector<Chunk> chunk_markdown(std::string_view title, std::string_view text);
ConvertedDocument build_text_document(std::string text);

}  // namespace wendro::fetch
