/*
 * Cuts one document into units. Markdown is divided at its headings, while other text forms one
 * section of paragraphs; short sections are folded into the next sibling, and long ones are
 * divided into parts. The steps pass byte ranges into the same `text` and make strings and line
 * numbers only at the end. A unit's id comes from its place in the document and its rev from its
 * content, so an edited section can keep its id and get a new rev.
 */
#include "wendro/inject/units.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/inject/markdown.hpp"
#include "wendro/inject/refs.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::inject {

namespace {

using markdown::Range;

struct Section {
  std::vector<std::string> headings;
  std::vector<Range> ranges;  // the heading block first when there is one
  // Counts the blocks that are not headings; a markdown section left at 0 is dropped.
  std::size_t content = 0;
};

struct Part {
  std::size_t start = 0;
  std::size_t end = 0;
  // Set only when the part was truncated: the last line its text reached before the cut.
  std::optional<std::uint64_t> whole_end_line;
};

bool is_markdown(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The comparison is case-sensitive, so `a.MD` is cut as plain text, as is a path without a dot.
  const std::string_view ext = path.substr(dot + 1);
  return ext == "md" || ext == "mdx" || ext == "markdown";
}

class Lines {
public:
  explicit Lines(std::string_view text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  std::uint64_t line_of(std::size_t offset) const {
    return static_cast<std::uint64_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

private:
  std::vector<std::size_t> starts_;
};

std::vector<Section> markdown_sections(std::string_view text) {
  std::vector<Section> sections(1);  // the preamble
  std::vector<std::pair<int, std::string>> stack;
  for (markdown::TopBlock& block : markdown::top_level_blocks(text, true)) {
    // A heading closes the open headings of its own level and deeper, so levels 1, 2, 2 named A,
    // B, C give the paths A, A > B and A > C.
    if (block.heading_level > 0) {
      while (!stack.empty() && stack.back().first >= block.heading_level) stack.pop_back();
      stack.emplace_back(block.heading_level, std::move(block.heading_text));
      Section section;
      for (const auto& entry : stack) section.headings.push_back(entry.second);
      section.ranges.push_back(block.range);
      sections.push_back(std::move(section));
    } else {
      sections.back().ranges.push_back(block.range);
      ++sections.back().content;
    }
  }
  // Removes an empty preamble and headings with nothing directly under them; such a heading lives
  // on in the paths of its subsections. The sections that stay have at least one range, which
  // fold_short_sections needs for front() and back().
  std::erase_if(sections, [](const Section& s) { return s.content == 0; });
  return sections;
}

bool is_blank_line(std::string_view line) { return utf8::is_blank(line); }

Section plain_section(std::string_view text) {
  constexpr std::size_t kNone = std::string_view::npos;
  Section section;
  std::size_t at = 0;
  std::size_t run_start = kNone;
  std::size_t run_end = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t content_end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (is_blank_line(text.substr(at, content_end - at))) {
      if (run_start != kNone) section.ranges.push_back({run_start, run_end});
      run_start = kNone;
    } else {
      // A run of lines that are not blank becomes one range, including its last newline, so parts
      // can later be divided only between paragraphs.
      if (run_start == kNone) run_start = at;
      run_end = line_end;
    }
    at = line_end;
  }
  if (run_start != kNone) section.ranges.push_back({run_start, run_end});
  section.content = section.ranges.size();
  return section;
}

std::vector<std::string> parent_path(const std::vector<std::string>& headings) {
  if (headings.empty()) return {};
  return {headings.begin(), headings.end() - 1};
}

std::uint64_t span_tokens(std::string_view text, std::size_t start, std::size_t end) {
  return tokens::count_tokens(text.substr(start, end - start));
}

std::vector<Section> fold_short_sections(std::string_view text, std::vector<Section> sections,
                                         std::uint64_t min_tokens) {
  std::vector<Section> out;
  std::optional<Section> held;
  for (Section& current : sections) {
    // A held short section joins the next one only if both have the same parent, and the merged
    // section takes the later one's headings. The preamble and a top-level heading both have an
    // empty parent path, so they can merge. If the result is still short it is held again; with no
    // sibling following, it goes out short.
    if (held && parent_path(held->headings) == parent_path(current.headings)) {
      std::vector<Range> ranges = std::move(held->ranges);
      ranges.insert(ranges.end(), current.ranges.begin(), current.ranges.end());
      current.ranges = std::move(ranges);
      current.content += held->content;
      held.reset();
    } else if (held) {
      out.push_back(std::move(*held));
      held.reset();
    }
    const std::uint64_t size = span_tokens(text, current.ranges.front().start, current.ranges.back().end);
    if (size >= min_tokens)
      out.push_back(std::move(current));
    else
      held = std::move(current);
  }
  if (held) out.push_back(std::move(*held));
  return out;
}

std::string_view trim_end(std::string_view s) { return utf8::trim_space_end(s); }

std::vector<Part> section_parts(std::string_view text, const Section& section, std::uint64_t max_tokens,
                                const Lines& lines) {
  std::vector<Part> parts;
  for (std::size_t i = 0; i < section.ranges.size(); ++i) {
    const Range& range = section.ranges[i];
    // The first block stays with its heading even when the two exceed the limit, so no part
    // consists of a heading alone; the loop below then truncates the part.
    const bool joins_heading = i == 1 && !section.headings.empty();
    if (i == 0) {
      parts.push_back({range.start, range.end, {}});
    } else if (joins_heading || span_tokens(text, parts.back().start, range.end) <= max_tokens) {
      parts.back().end = std::max(parts.back().end, range.end);
    } else {
      parts.push_back({range.start, range.end, {}});
    }
  }
  for (Part& part : parts) {
    const std::string_view whole = text.substr(part.start, part.end - part.start);
    if (tokens::count_tokens(whole) <= max_tokens) continue;
    // A part made of one oversized block cannot be divided further, so its tail is dropped and
    // does not move into the next part. The line where it would have ended is taken before `end`
    // is shortened.
    const std::string cut = tokens::truncate_to_tokens(whole, max_tokens);
    const std::string_view kept = trim_end(whole);
    part.whole_end_line = lines.line_of(part.start + (kept.empty() ? 0 : kept.size() - 1));
    part.end = part.start + cut.size();
  }
  return parts;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string short_sha256_hex(std::string_view text, std::size_t n) { return sha256::hex_digest(text).substr(0, n); }

std::vector<session::InjectUnit> build_document_units(std::string_view path, std::string_view text,
                                                      std::uint64_t max_unit_tokens,
                                                      std::uint64_t min_section_tokens) {
  std::vector<Section> sections;
  if (is_markdown(path)) {
    sections = markdown_sections(text);
  } else {
    Section plain = plain_section(text);
    if (!plain.ranges.empty()) sections.push_back(std::move(plain));
  }
  sections = fold_short_sections(text, std::move(sections), min_section_tokens);

  const Lines lines(text);
  std::vector<session::InjectUnit> units;
  std::map<std::string, std::uint64_t> repeats;
  for (const Section& section : sections) {
    const std::vector<Part> parts = section_parts(text, section, max_unit_tokens, lines);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const Part& part = parts[p];
      const std::size_t number = p + 1;
      session::InjectUnit unit;
      unit.path = std::string(path);
      unit.text = std::string(trim_end(text.substr(part.start, part.end - part.start)));
      unit.headings = section.headings;
      if (parts.size() >= 2) unit.headings.push_back(fmt::format("part {} of {}", number, parts.size()));
      // The key leaves out the "part N of M" label, so a change in the number of parts does not
      // alter the ids of the others. Repeats of the same headings and number are told apart by
      // order: the first gets no suffix, the second `#1`.
      const std::string key = join(section.headings, "\x01") + "\x01" + std::to_string(number);
      const std::uint64_t k = repeats[key]++;
      std::string id_text = fmt::format("{}\n{}\n{}", path, join(section.headings, "\n"), number);
      if (k >= 1) id_text += fmt::format("\n#{}", k);
      unit.id = short_sha256_hex(id_text, 12);
      unit.rev = short_sha256_hex(unit.text, 8);
      unit.mentions = extract_path_mentions(unit.text);
      unit.start_line = lines.line_of(part.start);
      // Measured on the trimmed text, so trailing blank lines do not count; an empty unit ends on
      // the line where it starts.
      unit.end_line = lines.line_of(part.start + (unit.text.empty() ? 0 : unit.text.size() - 1));
      unit.whole_end_line = part.whole_end_line;
      units.push_back(std::move(unit));
    }
  }
  return units;
}

}  // namespace wendro::inject
