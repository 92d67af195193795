// Recognisers for single lines of tool output: error lines and test summaries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wendro/supervisor/gate_answer/cut_view.hpp"
#include "wendro/supervisor/log_lines.hpp"

namespace wendro::supervisor {
namespace {

TEST(LogLines, TestSummaries) {
  struct Case {
    std::string line;
    std::optional<bool> verdict;
  };
  const Case cases[] = {
      {"test result: ok. 5 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s", false},
      {"test result: FAILED. 4 passed; 1 failed; 0 ignored", true},
      {"Tests:       1 failed, 5 passed, 6 total", true},
      {"Tests:       6 passed, 6 total", std::nullopt},
      {"===== 2 failed, 3 passed in 0.12s =====", true},
      {"===== 3 passed in 0.12s =====", std::nullopt},
      {"== 0 errors, 4 tests ==  ", false},
      {"failed 2 tests", std::nullopt},         // a word before its count must be bounded
      {"failures: 3", true},                    // ... unless a colon joins them
      {"Failed=0 | passed=7", false},           // separators and ASCII case
      {"3 passed, 2 failed", true},             // a failure later in the list still counts
      {"0 failed, 2 errors, 1 banana", true},   // any non-zero failure decides at once
      {"1 banana, 2 failed", std::nullopt},     // an unknown word ends the reading
      {"3 FILTERED OUT, 0 errored", false},
      {"2 failed.", true},
      {"2 failedx", std::nullopt},
      {"2 passed3 failed", std::nullopt},
      {"", std::nullopt},
      {"Tests: some red", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_test_summary(c.line), c.verdict) << c.line;
  EXPECT_EQ(test_summary_reports_failures("3 passed, 2 failed"), 1);
  EXPECT_EQ(test_summary_reports_failures("3 passed, 0 failed"), 0);
}

TEST(LogLines, ClassifiedLines) {
  struct Case {
    std::string line;
    std::optional<std::string> message;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"test result: ok. 5 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s", none},
      {"test result: FAILED. 4 passed; 1 failed; 0 ignored", "test result: FAILED. 4 passed; 1 failed; 0 ignored"},
      {"Tests:       1 failed, 5 passed, 6 total", "Tests:       1 failed, 5 passed, 6 total"},
      // Timestamps
      {"12:30:45.123 ERROR db: connection refused", "ERROR db: connection refused"},
      {"[2024-05-01 12:30:45,120] WARNING disk almost full", none},
      {"[2024-05-01 12:30:45,120] ERROR disk full", "ERROR disk full"},
      {"2024-05-01T12:30:45Z fatal: bad object", "fatal: bad object"},
      {"2024-05-01T12:30:45.120+02:00 error: x", "error: x"},
      {"10:00:00 FAILED to start", "FAILED to start"},
      {"10:00:00 failed to start", none},
      {"10:00:00 Failed: to start", "Failed: to start"},
      {"12:30:45", none},
      {"12:30:45   ", none},
      {"12:30:45. ERROR x", none},
      // Not a timestamp (no such day, no such hour): the level word is not first.
      {"2024-02-30 12:00:00 ERROR bad day", none},
      {"25:00:00 ERROR x", none},
      {"2024-02-28 12:00:00 ERROR good day", "ERROR good day"},
      {"", none},
      {"   ", none},
      // Shells and make
      {"bash: foo: command not found", "bash: foo: command not found"},
      {"sh: 1: foo: not found", "sh: 1: foo: not found"},
      {"bash: foo: command not found\u00A0", "bash: foo: command not found\u00A0"},
      {"bash: foo: command not found, try bar", none},
      {"zsh: command not found: foo", "zsh: command not found: foo"},
      {"make[2]: *** [all] Error 2", "make[2]: *** [all] Error 2"},
      // Failure texts
      {"TypeError: x is undefined", "TypeError: x is undefined"},
      {"app.db.ConnectionException: gone", "app.db.ConnectionException: gone"},
      {"error[E0425]: cannot find value", "error[E0425]: cannot find value"},
      {"Traceback (most recent call last):", "Traceback (most recent call last):"},
      {"ERROR in ./src/index.js", "ERROR in ./src/index.js"},
      {"Error in ./src/index.js", none},
      {"test tests::it_works ... FAILED", "test tests::it_works ... FAILED"},
      {"test tests::it_works ... ok", none},
      {"panicked at src/x.rs:3:5", none},
      {"no matches found", none},
      {"exit code 0", none},
      {"exit code: 2", "exit code: 2"},
      {"Exit Code=137", "Exit Code=137"},
      {"exit code -1", "exit code -1"},
      {"exit code\t3", "exit code\t3"},
      {"exit code 99999999999", none},
      {"exit code", none},
      {"src/main.c:42: error: expected ;", "error: expected ;"},
      {"src/main.c:42:7: error: expected ;", "error: expected ;"},
      {"src/main.c:42:7: note: declared here", none},
      {"Command 'npm test' failed with exit code 1", "failed with exit code 1"},
      {"Command 'npm test' finished", none},
      {"Step 'build' error: disk full", "error: disk full"},
      // Markers and level words
      {"\u2717 should add", "\u2717 should add"},
      {"--- FAIL: TestX (0.00s)", "--- FAIL: TestX (0.00s)"},
      {"FAIL", "FAIL"},
      {"INFO: all good", none},
      {"[ERROR] boom", "[ERROR] boom"},
      {"  fatal: not a repository", "fatal: not a repository"},
  };
  for (const auto& c : cases) {
    const auto got = classify_log_line(c.line);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : none, c.message) << c.line;
    // A message is always a suffix of the line itself.
    if (got) {
      EXPECT_EQ(got->data() + got->size(), c.line.data() + c.line.size()) << c.line;
    }
  }
}

TEST(LogLines, ColourEscapes) {
  const std::string red_error = "\x1B[31merror\x1B[0m: boom";
  const auto whole = classify_log_line(red_error);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, red_error);
  EXPECT_EQ(whole->data(), red_error.data());

  const std::string timed = "\x1B[2m12:00:01\x1B[0m \x1B[31mERROR\x1B[0m failed";
  const auto message = classify_log_line(timed);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "\x1B[31mERROR\x1B[0m failed");

  EXPECT_FALSE(classify_log_line("\x1B[32mok\x1B[0m all good"));
  EXPECT_FALSE(classify_log_line("\x1B["));
}

TEST(LogLines, FailureKeywords) {
  for (const char* word : {"error", "failed", "panic", "Exception", "TRACEBACK", "panicked at", "exit code"}) {
    EXPECT_TRUE(is_failure_keyword(word)) << word;
  }
  for (const char* word : {"error:", "errors", "fail", "", "panic:"}) EXPECT_FALSE(is_failure_keyword(word)) << word;
  EXPECT_TRUE(match_failure_text("failed with it", true));
  EXPECT_FALSE(match_failure_text("failed with it", false));
  EXPECT_TRUE(match_failure_text("FAILED with it", false));
  EXPECT_FALSE(match_failure_text("failedly", true));
}

TEST(LogLines, CutViewKeepsFailingSummaries) {
  // The gate's cut view reads test summaries with the real recogniser by default.
  EXPECT_NE(gate_answer::failure_lines_summary("  test result: FAILED. 1 passed; 2 ignored\n").find("test result"),
            std::string::npos);
  EXPECT_TRUE(gate_answer::failure_lines_summary("  Tests: 6 ignored\n").empty());
}

}  // namespace
}  // namespace wendro::supervisor
