// Rule checks: the strict reading of a check file and the meaning of a
// check on one text.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/core/background_jobs.hpp"
#include "wendro/supervisor/rule_checks/compiled_check.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"
#include "wendro/supervisor/rule_checks/trigger.hpp"

namespace wendro::supervisor::rule_checks {
namespace {

using wendro::testing::ScopedEnv;
using wendro::testing::TempDir;

// The text of `check_part` lands right after the closing quote of the state, so it must be empty
// or begin with a comma. With state "live" and an empty part the object runs
// `"state":"live","examples":[...]` and has no `check` key at all, which is a different input from
// `"check":null`.
std::string rule_check_file(const std::string& state, const std::string& check_part) {
  return R"({"rule":"r","state":")" + state + R"(")" + check_part +
         R"(,"examples":[{"action":"command","text":"t","breaks":true}],"proof":"p","created":"c"})";
}

TEST(RuleCheckFile, ReadsStrictly) {
  const std::string command_check = R"(,"check":{"reads":"command","matches":"x","message":"m"})";
  struct Case {
    std::string text;
    bool loads;
  };
  // A line limit must be a whole number from zero up: 0 loads, -1 and 1.5 do not. State names are
  // case-sensitive, and `covers` may be left out but not be null, while `check` may be either. The
  // array form gives its seven values in the order of the members of RuleCheck.
  const Case cases[] = {
      {rule_check_file("live", command_check), true},
      {rule_check_file("live", R"(,"check":null)"), true},
      {rule_check_file("rejected", ""), true},
      {rule_check_file("not_checkable", R"(,"covers":"part","version":3)"), true},
      {rule_check_file("live", R"(,"covers":null)"), false},
      {rule_check_file("Live", ""), false},
      {rule_check_file("live", R"(,"check":{"reads":"final_message","max_lines":0,"message":"m"})"), true},
      {rule_check_file("live", R"(,"check":{"reads":"final_message","max_lines":-1,"message":"m"})"), false},
      {rule_check_file("live", R"(,"check":{"reads":"final_message","max_lines":1.5,"message":"m"})"), false},
      {rule_check_file("live", R"(,"check":{"reads":"stdout","message":"m"})"), false},
      {rule_check_file("live", R"(,"state":"live")"), false},  // a key given twice
      {rule_check_file("live", "") + "x", false},
      {R"(["r","live",null,"",[],"p","c"])", true},  // the array form
      {"", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  // The text is streamed into the failure message because one assertion serves the whole table and
  // the row would otherwise be unknown.
  for (const Case& c : cases) EXPECT_EQ(parse_rule_check(c.text).has_value(), c.loads) << c.text;

  // Keys left out get defaults: no check, and an empty `covers` rather than an absent one.
  auto plain = parse_rule_check(rule_check_file("live", ""));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->check);
  EXPECT_EQ(plain->covers, "");
  EXPECT_NE(parse_rule_check("").error().to_string().find("EOF"), std::string::npos);
}

TEST(RuleCheckFile, OneFilePerTrimmedRuleAndWrittenAsItIsRead) {
  // Trimming also covers the no-break space U+00A0, so both spellings share one digest, while a
  // change of letter case gives another.
  EXPECT_EQ(rule_text_digest("No pushes "), rule_text_digest("\u00a0No pushes"));
  EXPECT_NE(rule_text_digest("No pushes"), rule_text_digest("no pushes"));
  // The two comparisons above would hold for many digest functions. This fixed value pins the
  // algorithm and its lowercase hex form, so a change that gives existing rules other digests
  // fails here.
  EXPECT_EQ(rule_text_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempDir dir;
  // The data directory has to be redirected before the first load or path lookup, so that the test
  // reads and writes inside its temporary directory.
  ScopedEnv env({{"WENDRO_DATA_DIR", (dir / "data").string()}});
  EXPECT_FALSE(load_rule_check("Keep it short"));
  auto path = rule_check_path("Keep it short");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), dir / "data" / "learning" / ".rule-checks");

  RuleCheck check{"Keep it short", RuleCheckState::live,
                  Check{CheckReads::final_message, std::nullopt, std::nullopt, 3, "Use three lines."},
                  "", {{CheckReads::final_message, "a", false}}, "proof", "2025-03-14T10:00:00Z"};
  // Absent optionals are written as explicit nulls, on lines indented by two spaces.
  const std::string text = format_rule_check(check);
  EXPECT_NE(text.find("\n  \"state\": \"live\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"matches\": null"), std::string::npos) << text;
  wendro::testing::write_text(*path, text);
  // The trailing spaces are trimmed, so the same file is found. Comparing the whole struct shows
  // that each field survives writing and reading.
  EXPECT_EQ(load_rule_check("Keep it short  "), check);
  // A damaged file gives the caller the same empty result as a missing one.
  wendro::testing::write_text(*path, "{");
  EXPECT_FALSE(load_rule_check("Keep it short"));
}

Check rule_check_of(CheckReads reads, std::optional<std::string> matches, std::optional<std::string> unless = {},
                    std::optional<std::uint64_t> max_lines = {}) {
  return Check{reads, std::move(matches), std::move(unless), max_lines, "m"};
}

TEST(RuleCheckMatching, DecidesOneText) {
  const auto command = CheckReads::command;
  const auto write = CheckReads::write;
  const auto final = CheckReads::final_message;
  struct Case {
    Check check;
    std::string text;
    bool breaks;
  };
  const Case cases[] = {
      {rule_check_of(command, R"(git\s+push)", R"(--dry-run)"), "git push origin main", true},
      {rule_check_of(command, R"(git\s+push)", R"(--dry-run)"), "git push --dry-run origin main", false},
      {rule_check_of(command, "^rm"), "ls\nrm -rf x", false},  // ^ is the start of the whole text
      {rule_check_of(command, "(?m)^rm"), "ls\nrm -rf x", true},
      {rule_check_of(command, "Main"), "git push main", false},  // case-sensitive
      {rule_check_of(write, R"(^secrets/)"), "secrets/key.pem", true},
      {rule_check_of(final, std::nullopt, {}, 3), "a\n\nb\n\nc", false},
      {rule_check_of(final, std::nullopt, {}, 3), "a\r\nb\nc\nd\n", true},
      {rule_check_of(final, std::nullopt, {}, 3), " \n\t\n", false},
      {rule_check_of(final, std::nullopt, {}, 0), "x", true},
      {rule_check_of(final, "TODO", {}, 5), "one TODO", true},
      {rule_check_of(write, std::nullopt, {}, 0), "a\nb", false},  // a line limit on a path never compiles
      {rule_check_of(command, ""), "anything", false},
      {rule_check_of(command, std::nullopt, "x"), "x", false},
      {rule_check_of(command, "(unclosed"), "(unclosed", false},
      {rule_check_of(command, "(?=look)"), "look", false},
      {rule_check_of(command, "((((a{1000}){1000}){1000}){1000})"), "a", false},  // beyond the memory limit
  };
  // The result is a plain bool, so a check that cannot run looks here like one that did not match.
  // The next test tells the two apart through the compile error.
  for (const Case& c : cases)
    EXPECT_EQ(check_call_against_rules(c.check, c.text), c.breaks) << c.check.matches.value_or("") << " / " << c.text;
}

TEST(RuleCheckMatching, NamesWhyACheckCannotRun) {
  auto bad = compile_rule_check(rule_check_of(CheckReads::command, "(x"));
  ASSERT_FALSE(bad);
  // The front of the chain is the outermost message, which quotes the pattern; the engine's reason
  // comes after it, and to_string joins them with a colon.
  EXPECT_EQ(bad.error().chain().front(), "invalid expression `(x`");
  EXPECT_EQ(compile_rule_check(rule_check_of(CheckReads::write, "x", {}, 2)).error().to_string(),
            "a line limit applies to the final message only");
  EXPECT_EQ(compile_rule_check(rule_check_of(CheckReads::command, std::nullopt)).error().to_string(),
            "the check has nothing to decide with: it needs `matches`, or `max_lines` for the final message");
  EXPECT_TRUE(compile_rule_check(rule_check_of(CheckReads::final_message, std::nullopt, {}, 2)));
  // A pattern beyond the memory limit fails with the engine's own reason.
  EXPECT_EQ(compile_rule_check(rule_check_of(CheckReads::command, R"((\pL{200}){5})")).error().to_string(),
            "invalid expression `(\\pL{200}){5}`: pattern too large - compile failed");
}

}  // namespace
}  // namespace wendro::supervisor::rule_checks

namespace wendro::supervisor::rule_checks {
namespace {

// Each rule is looked at once per process: a damaged file is reported at the
// first look only, the same rule twice in one list is looked at once, and a
// failed generation is retried only once its time has come.
TEST(RuleCheckTrigger, LooksAtEachRuleOncePerProcess) {
  TempDir dir;
  ScopedEnv env({{"WENDRO_DATA_DIR", (dir / "data").string()}});
  // What has been looked at is remembered for the whole process, so the rule text takes the
  // temporary directory's name to stay distinct from rules used by other tests.
  const std::string rule = "Trigger rule " + dir.path().filename().string();
  wendro::testing::write_text(*rule_check_path(rule), "{");
  auto state = session::attach_session_state("t1", "m", nullptr);
  config::LoadedConfig config;
  config.model.name = "nowhere:m";  // every generation job fails at once
  auto looks = [&](std::vector<std::string> rules) {
    ::testing::internal::CaptureStderr();
    start_rule_check_generation(state, config, std::move(rules));
    // Generation runs in the background under the session id "t1". Waiting for it before the
    // capture ends keeps its output inside this count and out of the next one.
    BackgroundJobs::instance().wait_until_idle("t1");
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t count = 0;
    for (std::size_t at = err.find("could not be read"); at != std::string::npos; at = err.find("could not be read", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(looks({rule, rule}), 1u);
  EXPECT_EQ(looks({rule}), 0u);  // the failed job's retry time has not come
  // Setting the retry time directly spares the test a real wait: ten minutes ahead the rule is
  // left alone, one second ago it is due, and the still damaged file is reported again.
  retry_rule_check_after(rule, std::chrono::steady_clock::now() + std::chrono::minutes(10));
  EXPECT_EQ(looks({rule}), 0u);
  retry_rule_check_after(rule, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(looks({rule}), 1u);
}

}  // namespace
}  // namespace wendro::supervisor::rule_checks
