// The Markdown chunker: sections by headings outside code fences, long
// sections cut into overlapping pieces that end at sentence ends.
#include "wendro/fetch/chunker.hpp"

#include <re2/re2.h>

#include "wendro/core/utf8.hpp"

namespace wendro::fetch {

namespace {

constexpr std::size_t kMinimumSection = 50;
constexpr std::size_t kBodyLimit = 1200;
constexpr std::size_t kSentenceSearch = 100;
// The overlap and the sentence search together must stay well below kBodyLimit. A cut lies at most
// about 100 bytes before the limit and the next piece starts 300 before the cut, so each step
// gains about 800 bytes. Without that gain the split would not end.
constexpr std::size_t kOverlap = 300;
constexpr std::size_t kParentLimit = 4800;
constexpr std::size_t kTitleLimit = 100;

// Matches [text](target) and [text][reference], capturing the text. The pattern is compiled once,
// on first use.
const RE2& link_pattern() {
  static const RE2 pattern(R"(\[([^\]]*)\](?:\[[^\]]*\]|\([^)]*\)))");
  return pattern;
}

// Calls `step` with each line, split at "\n", one trailing "\r" removed;
// an empty text has none. `step` returns false to stop.
template <typename Step>
void for_each_line(std::string_view text, Step&& step) {
  // A final "\n" does not add an empty line: "a\n\nb\n" gives "a", "" and "b".
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!step(line)) return;
    if (end == std::string_view::npos) return;
    at = end + 1;
  }
}

bool is_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || !utf8::is_continuation(static_cast<unsigned char>(text[at]));
}
// Moves only to the left, so a cut never grows past its limit and never falls inside a UTF-8
// sequence.
std::size_t back_to_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && !is_boundary(text, at)) --at;
  return at;
}

// False at the end of the text. `at` must be the start of a character, which holds for the callers
// because they ask right after an ASCII mark.
bool space_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  return utf8::is_space(utf8::decode(text, at).scalar);
}

std::optional<Chunk> make_section_chunk(std::string_view title, const std::vector<std::string>& stack,
                                        std::string_view buffer) {
  const std::string_view trimmed = utf8::trim_space(buffer);
  // Counted in bytes after trimming, and the heading line is part of the buffer. A shorter section
  // is dropped, not joined to its neighbour.
  if (trimmed.size() < kMinimumSection) return std::nullopt;
  Chunk chunk;
  // The content opens with a path such as "Guide > Setup > Linux", then a blank line. chunk_body
  // and split_long_chunk find the body by that first blank line.
  chunk.content.assign(title);
  for (const auto& heading : stack) {
    chunk.content += " > ";
    chunk.content += heading;
  }
  chunk.content += "\n\n";
  chunk.content += trimmed;
  chunk.section_path = stack;
  return chunk;
}

void split_long_chunk(Chunk chunk, std::vector<Chunk>& out) {
  // The views below point into chunk.content, so the chunk must not be moved while the loop still
  // cuts pieces from it.
  const std::string_view content = chunk.content;
  const std::string_view body = chunk_body(content);
  if (body.size() <= kBodyLimit) {
    out.push_back(std::move(chunk));
    return;
  }
  const std::size_t separator = content.find("\n\n");
  const std::string_view header = separator == std::string_view::npos ? std::string_view() : content.substr(0, separator);
  // Taken once from the front of the whole section, path line included, and shared by its pieces.
  // A section that fits in one piece gets no parent here.
  const std::string parent(utf8::prefix_within(content, kParentLimit));
  std::size_t q = 0;
  while (true) {
    // A body of 2500 ASCII bytes without sentence ends gives the pieces 0 to 1200, 900 to 2100 and
    // 1800 to 2500.
    std::size_t s = back_to_boundary(body, std::min(q + kBodyLimit, body.size()));
    if (s < body.size()) {
      const std::size_t from = s > kSentenceSearch ? back_to_boundary(body, s - kSentenceSearch) : 0;
      for (std::size_t i = s; i > from; --i) {
        const char c = body[i - 1];
        // White space must follow the mark, so "3.14" is not cut. The search runs backwards from
        // the limit and takes the last sentence end in the window; without one the cut stays at
        // the limit.
        if ((c == '.' || c == '!' || c == '?') && space_at(body, i)) {
          s = i;
          break;
        }
      }
    }
    // Guards progress: a piece holds at least one whole character.
    if (s <= q) {
      s = q + 1;
      while (!is_boundary(body, s)) ++s;
    }
    Chunk piece;
    piece.content.reserve(header.size() + 2 + (s - q));
    piece.content.append(header).append("\n\n").append(body.substr(q, s - q));
    piece.parent_content = parent;
    piece.section_path = chunk.section_path;
    out.push_back(std::move(piece));
    if (s >= body.size()) break;
    q = back_to_boundary(body, s > kOverlap ? s - kOverlap : 0);
  }
}

}  // namespace

std::optional<int> is_markdown_heading(std::string_view line) {
  const std::string_view rest = utf8::trim_space_start(line);
  std::size_t level = 0;
  while (level < rest.size() && rest[level] == '#') ++level;
  if (level == 0 || level > 6) return std::nullopt;
  // "# Title" and a bare "#" are headings, "#Title" is not.
  if (level < rest.size() && !space_at(rest, level)) return std::nullopt;
  return static_cast<int>(level);
}

std::string heading_text(std::string_view line) {
  std::string_view rest = utf8::trim_space_start(line);
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  std::string text(utf8::trim_space(rest));
  // "## [Setup](a.md) guide" becomes "Setup guide". The second trim removes white space that came
  // out of a link's text.
  RE2::GlobalReplace(&text, link_pattern(), R"(\1)");
  return std::string(utf8::trim_space(text));
}

std::string_view chunk_body(std::string_view text) {
  const std::size_t at = text.find("\n\n");
  return at == std::string_view::npos ? text : text.substr(at + 2);
}

std::vector<Chunk> chunk_markdown(std::string_view title, std::string_view text) {
  std::vector<Chunk> sections;
  std::string buffer;
  std::vector<std::string> stack;
  std::string_view fence;  // the marker of the open code fence; empty outside one
  for_each_line(text, [&](std::string_view line) {
    const std::string_view start = utf8::trim_space_start(line);
    std::string_view marker;
    if (start.starts_with("```")) {
      marker = "```";
    } else if (start.starts_with("~~~")) {
      marker = "~~~";
    }
    bool fence_line = false;
    if (!marker.empty()) {
      if (fence.empty()) {
        fence = marker;
        // Only the kind of marker that opened the fence closes it, so a "~~~" line inside a "```"
        // block is plain content.
        fence_line = true;
      } else if (fence == marker) {
        fence = {};
        fence_line = true;
      }
    }
    if (fence.empty() && !fence_line) {
      if (auto level = is_markdown_heading(line)) {
        if (!utf8::is_blank(buffer)) {
          // Must run before the stack changes, because the buffered text belongs to the headings
          // above this one.
          if (auto chunk = make_section_chunk(title, stack, buffer)) sections.push_back(std::move(*chunk));
        }
        buffer.clear();
        // Keeps only the levels above the new heading: with A > B > C open, "## D" leaves A and
        // then gives A > D.
        if (stack.size() > static_cast<std::size_t>(*level - 1)) stack.resize(static_cast<std::size_t>(*level - 1));
        stack.push_back(heading_text(line));
      }
    }
    // Heading and fence lines are kept too, so a section's body starts with its own heading.
    buffer.append(line).push_back('\n');
    return true;
  });
  // The last section has no heading after it to close it.
  if (!utf8::is_blank(buffer)) {
    if (auto chunk = make_section_chunk(title, stack, buffer)) sections.push_back(std::move(*chunk));
  }
  std::vector<Chunk> out;
  out.reserve(sections.size());
  for (auto& chunk : sections) split_long_chunk(std::move(chunk), out);
  return out;
}

ConvertedDocument build_text_document(std::string text) {
  std::optional<std::string> title;
  std::optional<std::string> first_line;
  for_each_line(text, [&](std::string_view line) {
    // Remembered as the title for a text in which no heading has any words.
    if (!first_line && !utf8::is_blank(line)) first_line = std::string(utf8::trim_space(line));
    if (!is_markdown_heading(line)) return true;
    std::string heading = heading_text(line);
    if (heading.empty()) return true;
    title = std::move(heading);
    return false;
  });
  if (!title) title = std::move(first_line);
  ConvertedDocument doc;
  doc.title = title ? std::string(utf8::first_scalars(*title, kTitleLimit)) : std::string("Untitled");
  // The hash and the chunks are made from the full text, so both must come before it is moved into
  // the document.
  doc.content_hash = hash_sha256_hex(text);
  doc.chunks = chunk_markdown(doc.title, text);
  doc.text = std::move(text);
  return doc;
}

}  // namespace wendro::fetch
