#pragma once
// Recognisers for single lines of tool output, judged without a model:
// whether a line reports an error or a failure (and which part of it is the
// message), and what a test runner's summary line says. All functions are
// pure, take borrowed text and return slices of it; they never fail.
#include <array>
#include <optional>
#include <string_view>

namespace wendro::supervisor {

// Words and phrases that mark a failure. The order matters for the
// keyword-at-start rule of `match_failure_text`.
inline constexpr std::array<std::string_view, 14> FAILURE_KEYWORDS{
    "error:", "error[", "failed", "failure", "fatal", "panic:", "panicked at", "exception", "traceback", "not found",
    "no matches", "0 matches", "exit code", "assertion"};

// The error-message part of `line` (a suffix of it) when the line reports an
// error or a failure; colour escapes before the message are skipped, those
// inside it are kept.
std::optional<std::string_view> classify_log_line(std::string_view line);

// The same judgement on a line without colour escapes.
std::optional<std::string_view> error_message_of_line(std::string_view line);

// The test-summary verdict of a text, else the verdict of its level word
// (ERROR/FATAL true; INFO/WARN/WARNING/TRACE/DEBUG false).
std::optional<bool> line_verdict(std::string_view text);

// The verdict of a test runner's summary line: true when it reports
// failures, false when it explicitly reports none, absent otherwise.
std::optional<bool> match_test_summary(std::string_view line);

// 1 when `match_test_summary` says the line reports failures, else 0.
int test_summary_reports_failures(std::string_view line);

// Whether a word equals a failure keyword (without its trailing `[`/`:`),
// ASCII case-insensitively.
bool is_failure_keyword(std::string_view word);

// The text itself when it reads as a failure report, else absent. A strict
// caller accepts any keyword at the start followed by whitespace.
std::optional<std::string_view> match_failure_text(std::string_view text, bool strict);

}  // namespace wendro::supervisor
