// The carry-over of the sibling agent's settings and the helpers that read
// its files; the model summary of `configure`.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/show.hpp"
#include "wendro/config/template.hpp"

namespace wendro::config {
namespace {

// Checks how settings of the sibling agent end up in wendro's own template, and how the helpers
// find tables and read files that may not be there. The carry-over works on text: it takes a
// parsed source and the template and returns the template with values exchanged, nothing, or an
// error. The last test captures what the model summary prints for keys set in the environment.
toml::Document parse(const std::string& text) { return *toml::Document::parse(text); }

TEST(CarryOver, ReplacesOnlyMatchingKeysOfTheSameKind) {
  const std::string t(default_config_template());
  // Tables under `supervisor` map to the template's top-level tables, while `[decision]` keeps its
  // place. The float `max_tokens` and the integer `similarity` have the wrong kind and are not
  // converted, not even 0 to 0.0.
  auto source = parse(
      "[supervisor.model]\nname = \"openai:gpt-5\"\nmax_tokens = 10.5\nunknown = 1\n"
      "[supervisor.learning.evolution]\nnoise_margin = 0.2\nmin_samples = 3\n"
      "[supervisor.authorizer]\nsimilarity = 0\n"
      "[decision]\nmodel = \"ollama:m\"\nrecall = false\ncompaction = false\n");
  std::vector<std::string> dropped;
  auto carried = carry_over_settings(source.root(), t, &dropped);
  ASSERT_TRUE(carried) << carried.error().to_string();
  // What was left out for its kind is said; keys wendro has not, and those
  // never carried, are not.
  EXPECT_EQ(dropped, (std::vector<std::string>{
                         "`model.max_tokens` is a float in sentrel's settings and an integer in wendro's",
                         "`authorizer.similarity` is an integer in sentrel's settings and a float in wendro's"}));
  ASSERT_TRUE(*carried);
  // The expected text is the template itself plus a first line, so any change to its comments,
  // order or spacing would fail the comparison.
  std::string expected = "# Settings carried over from sentrel on first run.\n" + t;
  // Each search takes the first match, so the pair for the decision model includes its table
  // header to pin the right key. If the template loses one of these texts, `replace` throws
  // instead of passing silently.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"name = \"stavrin:auto\"", "name = \"openai:gpt-5\""},
           {"noise_margin = 0.15", "noise_margin = 0.2"},
           {"min_samples = 10", "min_samples = 3"},
           {"[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:m\""},
           {"compaction = true", "compaction = false"}})
    expected.replace(expected.find(from), from.size(), to);
  EXPECT_EQ(**carried, expected);

  auto nothing = carry_over_settings(parse("[supervisor]\nx = 1\n").root(), t);
  ASSERT_TRUE(nothing);
  // Success with nothing inside: there was no setting to carry, which is different from the error
  // below.
  EXPECT_FALSE(*nothing);

  // The result is checked as a whole configuration, so one bad value refuses the entire
  // carry-over.
  auto refused = carry_over_settings(parse("[supervisor.model]\nname = \"nobody:x\"\n").root(), t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "the carried settings do not make a valid configuration");
}

TEST(SiblingFiles, TablesAtPathsAndOptionalReads) {
  auto doc = parse("[model]\nname = \"x\"\n[a.b]\nc = 1\n[[list]]\nk = 1\n");
  std::vector<std::string_view> names{"model", "name"};
  // The path exists but ends at a string, and only a table counts.
  EXPECT_EQ(table_at_path(doc.root(), names), nullptr);
  std::vector<std::string_view> ab{"a", "b"};
  ASSERT_NE(table_at_path(doc.root(), ab), nullptr);
  EXPECT_NE(table_at_path(doc.root(), ab)->find("c"), nullptr);
  std::vector<std::string_view> list{"list"};
  // An array of tables is not a table either, and an empty path gives null rather than the root.
  EXPECT_EQ(table_at_path(doc.root(), list), nullptr);
  EXPECT_EQ(table_at_path(doc.root(), {}), nullptr);

  testing::TempDir dir;
  // A folder in place of the file reads as no table, like a missing file.
  EXPECT_FALSE(read_optional_toml_table(dir.path()));
  EXPECT_FALSE(read_optional_toml_table(dir / "missing.toml"));
  testing::write_text(dir / "bad.toml", "key =\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_optional_toml_table(dir / "bad.toml"));
  std::string err = ::testing::internal::GetCapturedStderr();
  // A broken file is skipped with a warning that names it, and the caller sees the same empty
  // result as for a missing one.
  EXPECT_EQ(err.rfind("wendro: " + (dir / "bad.toml").string() + " was skipped: ", 0), 0u) << err;
  EXPECT_EQ(err.find("key ="), std::string::npos) << "the reader's message never quotes the line";
}

TEST(ModelSummary, KeysMissingAndClosingLines) {
  ::setenv("WENDRO_DATA_DIR", "/tmp/wendro-summary-test", 1);
  ::setenv("STAVRIN_API_KEY", "v", 1);
  ::unsetenv("CLOUDFLARE_ACCOUNT_ID");
  ::setenv("CLOUDFLARE_API_KEY", "v", 1);
  ::testing::internal::CaptureStdout();
  // This provider needs two variables and only one is set, so both are listed and the hint about
  // missing keys follows.
  ASSERT_TRUE(print_model_summary("/c/config.toml", "stavrin:auto", "cloudflare:reroziva/jev", false, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "main model: stavrin:auto\n  STAVRIN_API_KEY: set\ndecision model: cloudflare:reroziva/jev\n"
            "  CLOUDFLARE_API_KEY: set\n  CLOUDFLARE_ACCOUNT_ID: not set\n"
            "Set missing keys in the environment or in /tmp/wendro-summary-test/config/.env.\n"
            "Change later: `wendro configure` for the two models, or edit /c/config.toml for every other setting.\n");
  ::testing::internal::CaptureStdout();
  // With the fourth argument true, the note about a running server comes before the closing line.
  // No key is reported missing here, so the hint must be absent.
  ASSERT_TRUE(print_model_summary("/c/config.toml", "chatgpt:x", "nobody:y", true, false));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Set missing keys"), std::string::npos);
  EXPECT_NE(out.find("\nA server that is already running keeps the models it started with until it is started "
                     "again.\nChange later: "),
            std::string::npos)
      << out;
  ::unsetenv("STAVRIN_API_KEY");
  ::unsetenv("CLOUDFLARE_API_KEY");
  ::unsetenv("WENDRO_DATA_DIR");
}

}  // namespace
}  // namespace wendro::config
