#pragma once
// Page search: the chunks of stored pages ranked by meaning and by words,
// fused, and cut to readable passages.
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/fetch/page.hpp"

namespace wendro::fetch {

struct PagePassage {
  std::string source;
  std::string title;
  std::vector<std::string> section_path;
  std::string text;
  float score = 0;
};

inline constexpr float kSemanticThreshold = 0.63f;
inline constexpr std::size_t kPassageWindow = 1500;

// One vector per text, in order: each text's pieces embedded in batches of
// 64 and merged; a text without pieces gets a zero vector.
Result<std::vector<std::vector<float>>> embed_chunk_texts(const std::vector<std::string>& texts);

// Gives the page one vector per chunk from the pinned model revision,
// saving it when they had to be computed.
Status ensure_page_vectors(Page& page);

Result<std::vector<PagePassage>> search_page_passages(const std::vector<const Page*>& pages, std::string_view query,
                                                      std::size_t limit);

// The window of at most 1,500 characters of the passage source around the
// chunk's body.
std::string passage_text(std::string_view passage_source, std::string_view chunk_content);

}  // namespace wendro::fetch
