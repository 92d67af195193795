/*
 * Turns per-chunk verdicts on a tool output into the text that replaces it. select_kept_lines
 * gathers line ranges from the verdicts, from log lines and from a truncation notice, and makes
 * excerpts of over-long lines; render_condensed_output then swaps the excerpts in, joins the kept
 * lines with omission markers and appends a trailer pointing to the full output. Line numbers
 * count from 1 in ranges, excerpts and markers, while the vector of lines is indexed from 0, hence
 * the recurring minus one. A result without a replacement text means there is nothing to put in
 * the output's place.
 */
#include "wendro/supervisor/condense/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/log_lines.hpp"
#include "wendro/tokens/token_counter.hpp"
#include "wendro/tokens/truncate_middle.hpp"

namespace wendro::supervisor::condense {

namespace {

constexpr std::string_view kMcpTruncated = "\xe2\x9a\xa0\xef\xb8\x8f MCP RESPONSE TRUNCATED";
constexpr std::string_view kBanner = "\xf0\x9f\x93\x8e CONDENSED by supervisor";
constexpr std::string_view kRule = "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
                                   "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";

// Lines of up to 512 bytes skip the token count, since a token takes at least one byte and such a
// line cannot pass 512 tokens.
constexpr std::size_t kLongLineBytes = 513;
constexpr std::uint64_t kLongLineTokens = 512;
constexpr std::uint64_t kContextTokens = 96;
// Together with kContextTokens this makes 96 + 416 = 512, so an excerpt split in two has the same
// budget as one cut as a whole.
constexpr std::uint64_t kMessageTokens = 416;
constexpr std::size_t kShortLine = 97;

std::string line_marker(std::uint64_t number) {
  return fmt::format(" [\xe2\x80\xa6 middle of line {} omitted; see full output \xe2\x80\xa6] ", number);
}

std::string omission_marker(std::uint64_t first, std::uint64_t last) {
  return fmt::format("[... {} lines omitted: lines {}-{} of the full output file]", last - first + 1, first, last);
}

// Longer than `bytes` bytes and counting more than `tokens` tokens (the byte
// test spares the count on short lines).
bool render_longer_than(std::string_view line, std::size_t bytes, std::uint64_t tokens) {
  return line.size() > bytes && tokens::count_tokens(line) > tokens;
}

// The message is taken to be the tail of the line, so the text before it is found by length alone.
// When that prefix is long, prefix and message are cut separately, which keeps a long prefix from
// using up the message's share; otherwise the line is cut once around its middle.
std::string excerpt_of_line(std::string_view line, std::uint64_t number, std::optional<std::string_view> message) {
  const std::string marker = line_marker(number);
  if (message) {
    const std::string_view before = line.substr(0, line.size() - message->size());
    if (render_longer_than(before, kContextTokens, kContextTokens))
      return tokens::truncate_middle_to_tokens(before, kContextTokens, marker) +
             tokens::truncate_middle_to_tokens(*message, kMessageTokens, marker);
  }
  return tokens::truncate_middle_to_tokens(line, kLongLineTokens, marker);
}

}  // namespace

// The three passes may add the same line repeatedly and in any order; the merge at the end settles
// that. Each excerpt's line also lies in a kept range, so excerpts never come without ranges.
KeptLines select_kept_lines(const std::vector<std::string_view>& lines, const std::vector<ChunkRecord>& chunks,
                            const std::vector<ChunkVerdict>& verdicts) {
  KeptLines kept;
  const std::size_t n = std::min(chunks.size(), verdicts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ChunkRecord& chunk = chunks[i];
    const ChunkVerdict verdict = verdicts[i];
    // A chunk next to one that was not dropped is kept as context. With verdicts drop, drop, keep,
    // drop, drop, chunks 1 to 3 are kept and chunks 0 and 4 are not.
    const bool neighbour = (i > 0 && verdicts[i - 1] != ChunkVerdict::drop) ||
                           (i + 1 < n && verdicts[i + 1] != ChunkVerdict::drop);
    if (verdict != ChunkVerdict::drop || neighbour) kept.ranges.emplace_back(chunk.first_line, chunk.last_line);
    // Excerpts are for chunks of a single line; a line judged worth keeping stays whole whatever
    // its length.
    if (verdict == ChunkVerdict::keep || chunk.first_line != chunk.last_line) continue;
    if (chunk.first_line == 0 || chunk.first_line > lines.size()) continue;
    const std::string_view line = lines[chunk.first_line - 1];
    if (line.size() < kLongLineBytes || tokens::count_tokens(line) <= kLongLineTokens) continue;
    const auto message = classify_log_line(line);
    // A dropped line without kept neighbours still gets an excerpt when it is a log line, because
    // the next pass keeps that line by itself and would otherwise show it in full.
    if (verdict == ChunkVerdict::diagnostic || neighbour || message)
      kept.excerpts.emplace_back(chunk.first_line, excerpt_of_line(line, chunk.first_line, message));
  }

  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!classify_log_line(lines[k])) continue;
    const std::size_t from = k >= 2 ? k - 2 : 0;
    const std::size_t to = std::min(lines.size() - 1, k + 2);
    for (std::size_t j = from; j <= to; ++j) {
      if (j != k && render_longer_than(lines[j], kContextTokens, kContextTokens)) continue;
      kept.ranges.emplace_back(j + 1, j + 1);
    }
  }

  // From the first truncation notice to the end everything is kept, so the notice and what follows
  // it reach the reader.
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (utf8::trim_space_start(lines[k]).substr(0, kMcpTruncated.size()) == kMcpTruncated) {
      kept.ranges.emplace_back(k + 1, lines.size());
      break;
    }
  }
  kept.ranges = merge_line_ranges(std::move(kept.ranges));
  return kept;
}

RenderedOutput render_condensed_output(std::string_view text, const std::vector<ChunkRecord>& chunks,
                                       const std::vector<ChunkVerdict>& verdicts, std::string_view tool,
                                       bool is_error) {
  std::vector<std::string_view> lines = output_lines(text);
  const std::uint64_t total = lines.size();
  KeptLines kept = select_kept_lines(lines, chunks, verdicts);
  // Owns the excerpt texts that the views in `lines` point to after the swap, so it must outlive
  // the last use of `lines`.
  std::map<std::uint64_t, std::string> excerpts(kept.excerpts.begin(), kept.excerpts.end());
  for (const auto& [number, excerpt] : excerpts) lines[number - 1] = excerpt;

  // The last non-blank line, when it is short.
  std::optional<std::uint64_t> last_number;
  for (std::uint64_t k = total; k > 0; --k) {
    if (!utf8::trim_space(lines[k - 1]).empty()) {
      const std::string_view line = lines[k - 1];
      if (line.size() < kShortLine || tokens::count_tokens(line) < kShortLine) last_number = k;
      break;
    }
  }
  const std::optional<std::string> placeholder = original_path_placeholder();

  if (!kept.ranges.empty()) {
    // The closing line joins the extract only when something else was kept; alone it does not
    // prevent an omission and is quoted in the notice instead.
    if (last_number) {
      kept.ranges.emplace_back(*last_number, *last_number);
      kept.ranges = merge_line_ranges(std::move(kept.ranges));
    }
    const bool whole = kept.ranges.size() == 1 && kept.ranges.front() == LineRange{1, total};
    RenderedOutput out{excerpts.empty() && whole ? "keep" : "extract", std::nullopt};
    std::vector<std::string> pieces;
    std::uint64_t next = 1;
    std::uint64_t shown = 0;
    // Relies on sorted, disjoint ranges. With 10 lines and ranges 3-5 and 8-8, markers cover 1-2,
    // 6-7 and 9-10, and `shown` ends at 4.
    for (const auto& [first, last] : kept.ranges) {
      if (first > next) pieces.push_back(omission_marker(next, first - 1));
      for (std::uint64_t k = first; k <= last && k <= total; ++k) pieces.emplace_back(lines[k - 1]);
      shown += std::min(last, total) - first + 1;
      next = last + 1;
    }
    if (next <= total) pieces.push_back(omission_marker(next, total));
    // With all lines shown unaltered there is nothing to replace, and without a path the trailer
    // could not say where the full text is.
    if ((excerpts.empty() && shown >= total) || !placeholder) return out;
    std::string body;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) body += '\n';
      body += pieces[i];
    }
    const std::string note = excerpts.empty()
                                 ? std::string("the kept lines are verbatim original text")
                                 : fmt::format("{} oversized line(s) shown as marked verbatim excerpts", excerpts.size());
    out.replacement = fmt::format(
        "{}\n\n{}\n{}: kept {} of {} original lines relevant to the current task \xe2\x80\x94 {}. Full original "
        "output, verbatim:\n  {}\nIf something you need was cut, read just that span of this file: each omission "
        "marker gives its line numbers there. Re-run the original tool only when its underlying state may have "
        "changed, not merely to recover omitted text.",
        body, kRule, kBanner, shown, total, note, *placeholder);
    return out;
  }

  RenderedOutput out{"omit", std::nullopt};
  // A failed call keeps the mode "omit" but gets no replacement, so the notice below can speak of
  // a successful result.
  if (is_error || !placeholder) return out;
  const std::string last_part =
      last_number ? fmt::format(" Its last line, verbatim:\n  {}\n", lines[*last_number - 1]) : std::string();
  out.replacement = fmt::format(
      "{0}: the complete {1}-line successful `{2}` result was moved out of view because no part of it was judged to "
      "advance the current task; the call itself succeeded and nothing was summarized or rewritten.{3} Full original "
      "output, verbatim:\n  {4}\nIf you need any of it, read lines 1-{1} of this file or just the span you need. "
      "Re-run the original tool only when its underlying state may have changed, not merely to recover moved text.",
      kBanner, total, tool, last_part, *placeholder);
  return out;
}

}  // namespace wendro::supervisor::condense
