#pragma once
// A long recorded output cut to a head and a tail, with the lines of the cut
// middle that report a result (errors, failures, test summaries) kept between.
#include <string>
#include <string_view>

#include "wendro/supervisor/log_lines.hpp"

namespace wendro::supervisor::gate_answer {

// 1 when a line is a test runner's summary that reports failures.
using TestSummaryMatcher = int (*)(std::string_view line);

std::string cut_output_view(std::string_view output,
                            TestSummaryMatcher match_test_summary = &test_summary_reports_failures);
std::string failure_lines_summary(std::string_view text,
                                  TestSummaryMatcher match_test_summary = &test_summary_reports_failures);
bool is_failure_marker_line(std::string_view line);

}  // namespace wendro::supervisor::gate_answer
