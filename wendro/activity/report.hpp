#pragma once
// The statistics as a text report for people: shortened numbers, tables
// aligned by visible characters, paragraphs wrapped before they are painted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/activity/stats.hpp"

namespace wendro::activity {

std::string shorten_count(std::uint64_t count);            // 1234 -> 1.2K
std::string format_money(double dollars);                  // $1.23, $0.0042, <$0.0001
std::string format_optional_count(std::optional<std::uint64_t> count);  // digits or "-"
std::string shorten_duration(std::uint64_t ms);            // 850ms, 1.5s, 12m, 2.3h

// One line per header line and row, each ending with a line break; the
// first column is left-aligned, the others right-aligned.
std::string render_table(bool color, const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows);

struct TableCell {
  std::string plain;    // for the width
  std::string painted;  // for the output
};
std::string render_table_line(const std::vector<std::size_t>& widths, const std::vector<TableCell>& cells);

enum class SegmentStyle { plain, green, red, yellow };
struct StyledSegment {
  std::string text;
  SegmentStyle style = SegmentStyle::plain;
};

inline constexpr std::size_t kParagraphWidth = 64;

// The words of the segments in lines of at most 64 characters, painted.
std::vector<std::string> wrap_styled_paragraph(const std::vector<StyledSegment>& segments, bool color);

std::string render_result_line(bool color, std::size_t width, const MechanicResults& row);

// The whole report for `days` asked-for days; ends with a line break.
std::string render_stats_report(const ActivityStats& stats, std::uint32_t days, bool color);

}  // namespace wendro::activity
