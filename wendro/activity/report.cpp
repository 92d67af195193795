/*
 * Renders activity statistics as a text report for a terminal. render_stats_report appends the
 * sections to one string in reading order: period, summary, condensing, three tables and the
 * results per mechanic. The small formatters turn numbers into short texts, which the table and
 * summary code then lays out and paints. Widths are measured on unpainted text and colour is added
 * afterwards, so that escape codes do not disturb the alignment. The `color` flag is handed down
 * to paint_text, and no state is kept between calls.
 */
#include "wendro/activity/report.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::activity {

namespace {

using terminal::paint_text;

// Below 100 to one decimal, from 100 on to a whole number; halves away from zero.
double round_short(double v) { return v < 100 ? std::round(v * 10) / 10 : std::round(v); }

// The shortest decimal form that reads back as the same number, without
// exponent and without a trailing ".0".
std::string short_number(double v) {
  // The largest finite double has 309 digits before the point in fixed form, so the buffer is long
  // enough and the error code needs no check.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// Counts Unicode scalars and not bytes, so an accented letter stored in two bytes still takes one
// column.
std::size_t text_width(std::string_view text) { return utf8::count_scalars(text); }

// Whether a cell reads as a zero amount: 0, 0.0000, $0.00.
bool zero_cell(std::string_view cell) {
  while (cell.starts_with('$')) cell.remove_prefix(1);
  if (cell.empty()) return false;
  // Starts at a non-zero value so that a cell that is not a number cannot pass for zero.
  double value = 1;
  auto res = std::from_chars(cell.data(), cell.data() + cell.size(), value);
  // The whole cell must be a number: "0.0000" counts as zero, "0ms" does not, because parsing
  // stops before the unit.
  return res.ec == std::errc() && res.ptr == cell.data() + cell.size() && value == 0;
}

// An empty code means no painting; wrap_styled_paragraph tests for it.
std::string_view segment_code(SegmentStyle style) {
  switch (style) {
    case SegmentStyle::green: return terminal::kGreen;
    case SegmentStyle::red: return terminal::kRed;
    case SegmentStyle::yellow: return terminal::kYellow;
    case SegmentStyle::plain: break;
  }
  return {};
}

// A name from the store, safe to print into a terminal.
std::string shown(std::string_view name) { return utf8::replace_controls(name); }

// Fixed at four decimals and without a currency sign. A cost of 0.00004 becomes "0.0000", which
// render_table then dims like a true zero.
std::string four(double amount) { return fmt::format("{:.4f}", amount); }

void heading(std::string& out, bool color, std::string_view text) {
  out += '\n';
  out += paint_text(color, terminal::kBold, text);
  out += '\n';
}

// `rest` follows the colon directly, so callers start it with a space.
void summary_line(std::string& out, bool color, std::string_view label, std::string_view rest) {
  out += "  ";
  out += paint_text(color, terminal::kCyan, fmt::format("{}:", label));
  out += rest;
  out += '\n';
}

// A count painted only when it is not zero.
std::string count_painted(bool color, std::string_view style, std::uint64_t n) {
  return n == 0 ? std::to_string(n) : paint_text(color, style, std::to_string(n));
}

// Each optional part that is unset drops its line, so the summary shows just what was recorded.
// Sessions have no unset state, and there a zero drops the line.
void write_summary(std::string& out, bool color, const StatsSummary& s) {
  heading(out, color, "Summary");
  if (s.sessions != 0) summary_line(out, color, "sessions", " " + shorten_count(s.sessions));
  if (s.spent) {
    summary_line(out, color, "spent by Wendro",
                 fmt::format(" {} model calls, {} tokens in, {} tokens out, ${}", shorten_count(s.spent->calls),
                             shorten_count(s.spent->tokens_in), shorten_count(s.spent->tokens_out),
                             four(s.spent->cost)));
  }
  if (s.compactions) {
    const auto& c = *s.compactions;
    summary_line(out, color, "compaction notifications", fmt::format(" {} before, {} completed", c.before, c.completed));
    if (c.with_open_task != 0 || c.without_open_task != 0)
      summary_line(out, color, "completions with recorded plan context",
                   fmt::format(" {} with an open task, {} without", c.with_open_task, c.without_open_task));
    if (c.results_deprioritized != 0)
      summary_line(out, color, "tool results marked lower priority for compaction",
                   fmt::format(" {}", c.results_deprioritized));
  }
  if (s.plan_changes) {
    const auto& p = *s.plan_changes;
    summary_line(out, color, "plan changes",
                 fmt::format(" {} started, {} advanced, {} revised, {} finished", p.started, p.advanced, p.revised,
                             p.finished));
  }
  if (s.completion_checks) {
    const auto& c = *s.completion_checks;
    std::string tail;
    // sent_back is known to be non-zero here and is painted directly; `fixed` may still be 0 and
    // goes through count_painted.
    if (c.sent_back != 0)
      tail = fmt::format(", {} sent back, {} fixed after a send-back",
                         paint_text(color, terminal::kRed, std::to_string(c.sent_back)),
                         count_painted(color, terminal::kGreen, c.fixed));
    summary_line(out, color, "completion checks",
                 fmt::format(" {} run, {} passed, {} failed{}", c.run, count_painted(color, terminal::kGreen, c.passed),
                             count_painted(color, terminal::kRed, c.failed), tail));
  }
  if (s.lessons)
    summary_line(out, color, "lessons",
                 fmt::format(" {} saved, {} recalled, {} used", s.lessons->saved, s.lessons->recalled,
                             s.lessons->used));
  if (s.tool_calls_stopped) summary_line(out, color, "tool calls stopped", fmt::format(" {}", *s.tool_calls_stopped));
  // Whether the count is set decides if the line appears, not its value. The singular is used for
  // exactly 1.
  if (s.events_unchecked)
    summary_line(out, color, "answered without the model's check",
                 fmt::format(" {} {} (their tool calls were allowed unchecked)",
                             paint_text(color, terminal::kYellow, std::to_string(*s.events_unchecked)),
                             *s.events_unchecked == 1 ? "event" : "events"));
  if (s.events_partly_checked)
    summary_line(out, color, "partly checked",
                 fmt::format(" {} {} (a tool call too long or nested too deep to show the model whole was allowed "
                             "on the part it saw)",
                             paint_text(color, terminal::kYellow, std::to_string(*s.events_partly_checked)),
                             *s.events_partly_checked == 1 ? "event" : "events"));
}

// Picks one of three wordings by what is known: a gain or loss when saving, cost and profit are
// all set; the saving alone when cost or profit is missing; the tokens alone when there is no
// saving. wrap_styled_paragraph puts one space between segments, so punctuation has to sit in the
// same segment as the word it follows.
std::vector<StyledSegment> condensing_paragraph(const Condensing& c, const std::vector<SavingsRow>& savings) {
  std::string tokens = fmt::format("{} tokens out of your agents' context ({} long {})", shorten_count(c.tokens_saved),
                                   shorten_count(c.results_condensed), c.results_condensed == 1 ? "result" : "results");
  bool some_priced = false, some_unpriced = false;
  // The conditional yields one of the two flags as an lvalue, and the assignment sets that one.
  for (const auto& row : savings) (row.saved ? some_priced : some_unpriced) = true;
  // The note is needed only for a mix: with all rows priced nothing is left out of the figure.
  std::string price_note = some_priced && some_unpriced ? " Models without a known price are left out of that figure." : "";
  using S = SegmentStyle;
  if (c.saved && c.cost && c.profit) {
    // Breaking even counts as a gain. A loss is negated before formatting because format_money
    // shows anything below zero as "$0.00": a profit of -0.25 reads "Loss: $0.25."
    bool gain = *c.profit >= 0;
    return {
        gain ? StyledSegment{fmt::format("Gain: {}.", format_money(*c.profit)), S::green}
             : StyledSegment{fmt::format("Loss: {}.", format_money(-*c.profit)), S::red},
        {"It saved about", S::plain},
        {format_money(*c.saved), S::green},
        {fmt::format("by keeping {}, {} cost {} to run.{}", tokens, gain ? "and" : "but", format_money(*c.cost),
                     price_note),
         S::plain},
    };
  }
  if (c.saved) {
    std::string together = c.evaluate_spend ? fmt::format(" ({} together)", format_money(*c.evaluate_spend)) : "";
    return {
        {"Saved about", S::plain},
        {format_money(*c.saved), S::green},
        {fmt::format("by keeping {}.", tokens), S::plain},
        {"Its cost is not known:", S::yellow},
        {fmt::format("the server that ran these sessions logged it with the other checks{}. Restart the server to log "
                     "it apart.{}",
                     together, price_note),
         S::plain},
    };
  }
  // The leading space belongs to the optional sentence, so leaving it out leaves no double space
  // behind.
  std::string cost = c.cost ? fmt::format(" Shortening them cost {}.", format_money(*c.cost)) : "";
  return {
      {fmt::format("Kept {}.", tokens), S::plain},
      {"Their worth is not shown:", S::yellow},
      {fmt::format("Wendro has no price for the agent's model.{}", cost), S::plain},
  };
}

// Writes the paragraph, the savings table and a dimmed note on how the saving is worked out.
void write_condensing(std::string& out, bool color, const Condensing& c, const std::vector<SavingsRow>& savings) {
  heading(out, color, "Condensing");
  for (const auto& line : wrap_styled_paragraph(condensing_paragraph(c, savings), color)) out += "  " + line + "\n";
  out += '\n';
  std::set<std::string> clients;
  // The cost column appears only if every row has a cost, so a partly filled column is never
  // shown. With no rows this stays true and the table is just its header line.
  bool all_costed = true;
  for (const auto& row : savings) {
    clients.insert(row.client);
    all_costed = all_costed && row.condensing_cost.has_value();
  }
  // With a single client the column would repeat one name in every row, so it needs at least two
  // distinct ones.
  bool client_column = clients.size() >= 2;
  std::vector<std::string> headers;
  if (client_column) headers.push_back("client");
  for (const char* h : {"agent model", "results", "tokens", "saved"}) headers.push_back(h);
  if (all_costed) headers.push_back("cost");
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : savings) {
    // Cells are matched to headers by position, so they must be pushed under the same conditions
    // and in the same order as the headers above.
    std::vector<std::string> cells;
    if (client_column) cells.push_back(shown(row.client));
    cells.push_back(row.model ? shown(*row.model) : "unknown");
    cells.push_back(shorten_count(row.results_condensed));
    cells.push_back(shorten_count(row.tokens_saved));
    cells.push_back(row.saved ? format_money(*row.saved) : "-");
    if (all_costed) cells.push_back(row.condensing_cost ? format_money(*row.condensing_cost) : "-");
    rows.push_back(std::move(cells));
  }
  std::string table = render_table(color, headers, rows);
  // Indents the finished table line by line. render_table_line ends each line with a line feed, so
  // the search always finds one and `end` is a valid position.
  for (std::size_t start = 0; start < table.size();) {
    std::size_t end = table.find('\n', start);
    out += "  ";
    out.append(table, start, end - start + 1);
    start = end + 1;
  }
  out += '\n';
  std::vector<StyledSegment> note{{"Saved: the tokens at the agent model's input price, plus an estimate for the later "
                                   "requests that no longer carried them, at its cache price.",
                                   SegmentStyle::plain}};
  // Wrapped without colour and then painted a line at a time, which keeps the indent outside the
  // dim style.
  for (const auto& line : wrap_styled_paragraph(note, false))
    out += "  " + paint_text(color, terminal::kDim, line) + "\n";
}

}  // namespace

// Divides by 1000 until the rounded value is below 1000: 1234 gives "1.2K". After "T" there is no
// further suffix, so larger counts simply get more digits.
std::string shorten_count(std::uint64_t count) {
  double v = static_cast<double>(count);
  std::string_view suffix;
  for (std::string_view next : {"K", "M", "B", "T"}) {
    // Tests the rounded value, since that is what gets printed. 999960 becomes 999.96, which
    // rounds to 1000, so it moves on to "1M" and does not read "1000K".
    if (round_short(v) < 1000) break;
    v /= 1000;
    suffix = next;
  }
  return short_number(round_short(v)) + std::string(suffix);
}

std::string format_money(double x) {
  if (x >= 0.01) return fmt::format("${:.2f}", x);
  if (x >= 0.0001) return fmt::format("${:.4f}", x);
  if (x > 0) return "<$0.0001";
  return "$0.00";
}

// Keeps "no value" apart from a measured 0; render_table dims both.
std::string format_optional_count(std::optional<std::uint64_t> count) {
  return count ? std::to_string(*count) : std::string("-");
}

// Like shorten_count, it picks the unit by the rounded value: 59960 ms is 59.96 s, which rounds to
// 60, so it reads "1m" and not "60s". Hours are the largest unit.
std::string shorten_duration(std::uint64_t ms) {
  // Zero has no unit, so that zero_cell recognises it in a table.
  if (ms == 0) return "0";
  double v = static_cast<double>(ms);
  std::string_view unit = "ms";
  if (round_short(v) >= 1000) {
    v /= 1000;
    unit = "s";
    if (round_short(v) >= 60) {
      v /= 60;
      unit = "m";
      if (round_short(v) >= 60) {
        v /= 60;
        unit = "h";
      }
    }
  }
  return short_number(round_short(v)) + std::string(unit);
}

// Aligns the first column left and the others right. `plain` is measured and `painted` is printed,
// so both must show the same characters.
std::string render_table_line(const std::vector<std::size_t>& widths, const std::vector<TableCell>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::size_t width = text_width(cells[i].plain);
    // The comparison comes before the subtraction because the sizes are unsigned and would wrap
    // for a cell wider than its column. A cell beyond the known widths gets no fill.
    std::string fill(i < widths.size() && widths[i] > width ? widths[i] - width : 0, ' ');
    if (i > 0) line += "  ";
    if (i == 0) {
      line += cells[i].painted + fill;
    } else {
      line += fill + cells[i].painted;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  line += '\n';
  return line;
}

// Goes over the rows twice, first for the column widths and then for the output, as no line can be
// aligned before the widest cell is known. Columns are coloured by header text, so renaming
// "saved" or "errors" also removes their colour.
std::string render_table(bool color, const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(text_width(h));
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], text_width(row[i]));
  std::vector<TableCell> cells;
  for (const auto& h : headers) cells.push_back({h, paint_text(color, terminal::kDim, h)});
  std::string out = render_table_line(widths, cells);
  for (const auto& row : rows) {
    cells.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string& cell = row[i];
      std::string_view header = i < headers.size() ? std::string_view(headers[i]) : std::string_view();
      std::string painted;
      // The first column holds names, so a row named "0" is not dimmed as a zero amount.
      if (i == 0) {
        painted = cell;
      } else if (cell == "-" || zero_cell(cell)) {
        painted = paint_text(color, terminal::kDim, cell);
      } else if (header == "saved") {
        painted = paint_text(color, terminal::kGreen, cell);
      } else if (header == "errors") {
        painted = paint_text(color, terminal::kRed, cell);
      } else {
        painted = cell;
      }
      cells.push_back({cell, std::move(painted)});
    }
    out += render_table_line(widths, cells);
  }
  return out;
}

// Fills lines greedily, word by word, across segment borders. Each line keeps runs of text with
// the index of their segment, and painting waits until the breaks are fixed. White space in the
// input only separates words; its length and line feeds are not kept.
std::vector<std::string> wrap_styled_paragraph(const std::vector<StyledSegment>& segments, bool color) {
  struct Run {
    std::size_t segment;
    std::string text;
  };
  struct Line {
    std::size_t width = 0;
    std::vector<Run> runs;
  };
  std::vector<Line> lines;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    std::string_view text = segments[s].text;
    std::size_t i = 0;
    while (i < text.size()) {
      // Words are separated by runs of white space.
      while (i < text.size()) {
        // Steps by the decoded length, so a multi-byte character is never split.
        auto d = utf8::decode(text, i);
        if (!utf8::is_space(d.scalar)) break;
        i += d.length;
      }
      std::size_t start = i;
      while (i < text.size()) {
        auto d = utf8::decode(text, i);
        if (utf8::is_space(d.scalar)) break;
        i += d.length;
      }
      // Only white space was left at the end of the segment; without this check an empty word
      // would be added.
      if (start == i) break;
      std::string_view word = text.substr(start, i - start);
      std::size_t width = text_width(word);
      // The 1 is the space before the word: a line of width 5 and a word of 3 make 9. A word
      // longer than the limit is not cut but starts a line of its own.
      if (!lines.empty() && lines.back().width + 1 + width <= kParagraphWidth) {
        auto& line = lines.back();
        line.width += 1 + width;
        // A line is created with its first run, so `runs.back()` exists. Words of the same segment
        // join that run and are painted in one piece.
        if (line.runs.back().segment == s) {
          line.runs.back().text += ' ';
          line.runs.back().text += word;
        } else {
          line.runs.push_back({s, std::string(word)});
        }
      } else {
        lines.push_back({width, {{s, std::string(word)}}});
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string text;
    for (const auto& run : line.runs) {
      // The space between two runs is added outside the paint of either one.
      if (!text.empty()) text += ' ';
      auto code = segment_code(segments[run.segment].style);
      text += code.empty() ? run.text : paint_text(color, code, run.text);
    }
    out.push_back(std::move(text));
  }
  return out;
}

// `width` is the byte size of the longest shown mechanic name, as render_stats_report measures it;
// the fill here has to use the same measure.
std::string render_result_line(bool color, std::size_t width, const MechanicResults& row) {
  std::string outcomes;
  for (const auto& [name, count] : row.outcomes) {
    if (!outcomes.empty()) outcomes += ", ";
    std::string text = fmt::format("{} {}", shown(name), shorten_count(count));
    // The colour is chosen by the stored name, not by the text that shown() has made printable.
    if (name == "pass") {
      outcomes += paint_text(color, terminal::kGreen, text);
    } else if (name == "fail") {
      outcomes += paint_text(color, terminal::kRed, text);
    } else if (name == "stall" || name == "format_repair" || name == "quote_repair" || name == "unavailable" ||
               name == "decision_unavailable") {
      outcomes += paint_text(color, terminal::kYellow, text);
    } else {
      outcomes += text;
    }
  }
  std::string mechanic = shown(row.mechanic);
  std::string line = paint_text(color, terminal::kCyan, mechanic);
  // The fill is added after the painted name, and the test keeps the unsigned subtraction from
  // wrapping.
  if (width > mechanic.size()) line.append(width - mechanic.size(), ' ');
  line += "  ";
  line += outcomes;
  line += '\n';
  return line;
}

// Client, event and purpose tables are written even without rows, as a heading and a header line.
// `days` is used only in the wording of the period; it filters nothing here.
std::string render_stats_report(const ActivityStats& stats, std::uint32_t days, bool color) {
  std::string out;
  std::string period = stats.log_starts_later ? fmt::format("recording starts here; {} days were asked for", days)
                                              : fmt::format("last {} days", days);
  out += paint_text(color, terminal::kDim,
                    fmt::format("Activity from {} to {} ({}). Log: {}", stats.from, stats.to, period, shown(stats.log)));
  out += '\n';
  if (stats.samples_from) {
    out += paint_text(color, terminal::kDim,
                      fmt::format("Imported daily totals before {} have no latency samples.", *stats.samples_from));
    out += '\n';
  }
  write_summary(out, color, stats.summary);
  // `savings` is printed as part of this section, so it does not appear when there is no
  // condensing summary.
  if (stats.summary.condensing) write_condensing(out, color, *stats.summary.condensing, stats.savings);

  heading(out, color, "By client");
  std::vector<std::vector<std::string>> rows;
  // The order of the values must follow the header list below. The cost carries no dollar sign
  // because its header names the currency.
  for (const auto& r : stats.by_client)
    rows.push_back({shown(r.client), shorten_count(r.sessions), shorten_count(r.events), shorten_count(r.errors),
                    format_optional_count(r.median_ms), format_optional_count(r.p95_ms), shorten_count(r.calls),
                    shorten_count(r.tokens_in), shorten_count(r.tokens_out), four(r.cost)});
  out += render_table(color,
                      {"client", "sessions", "events", "errors", "median ms", "p95 ms", "model calls", "tokens in",
                       "tokens out", "cost USD"},
                      rows);

  heading(out, color, "By event");
  // The vector is shared by the three tables, and without clearing it the client rows would show
  // up again here.
  rows.clear();
  for (const auto& r : stats.by_event)
    rows.push_back({shown(r.event), shorten_count(r.count), shorten_count(r.errors), format_optional_count(r.median_ms),
                    format_optional_count(r.p95_ms)});
  out += render_table(color, {"event", "count", "errors", "median ms", "p95 ms"}, rows);

  heading(out, color, "By purpose of model call");
  rows.clear();
  for (const auto& r : stats.by_purpose)
    rows.push_back({shown(r.label), shorten_count(r.calls), shorten_count(r.tokens_in), shorten_count(r.tokens_out),
                    four(r.cost), shorten_duration(r.waited_ms)});
  out += render_table(color, {"purpose", "calls", "tokens in", "tokens out", "cost USD", "waited"}, rows);

  heading(out, color, "Results");
  std::size_t width = 0;
  // Measured on the shown form, since replacing control characters may change a name's length.
  for (const auto& r : stats.results) width = std::max(width, shown(r.mechanic).size());
  for (const auto& r : stats.results) out += render_result_line(color, width, r);
  return out;
}

}  // namespace wendro::activity
