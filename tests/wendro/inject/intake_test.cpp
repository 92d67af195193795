// Document intake: which files reach the corpus, the missing set, and the
// live units kept true to the conversation after a reset of the messages.
#include <gtest/gtest.h>

#include "wendro/inject/intake.hpp"
#include "wendro/inject/select.hpp"

namespace wendro::inject {
namespace {

// Checks how files sent with an event end up in the corpus, in the missing set or nowhere, and how
// the record of live excerpts is corrected after the messages are reset.
// update_live_inject_units() does both: it takes the session state, the saved record, the config,
// the new files, a reset flag and the messages now in the conversation. The reset test first has
// to select units, because that fills the saved live set which the reset then prunes.
config::InjectConfig intake_config(bool enabled = true) {
  config::InjectConfig c;
  c.enabled = enabled;
  c.max_depth = 2;
  c.max_files = 200;
  c.max_file_bytes = 65536;
  c.max_unit_tokens = 600;
  c.max_units_per_injection = 3;
  c.max_tokens_per_injection = 1200;
  c.max_tokens_per_turn = 3000;
  c.max_live_tokens = 12000;
  return c;
}

// A file carries either its text or the reason it was skipped; all of them share the hash "h".
hooks::FileText file(std::string path, std::optional<std::string> text, std::optional<std::string> skipped = {}) {
  return {std::move(path), "h", std::move(text), std::move(skipped)};
}

TEST(InjectIntake, RefusedPaths) {
  // A .. component is refused even where the path would stay in the project, as in docs/../a.md,
  // and backslashes count as separators. Dots inside a name, as in ..a/b..md, are allowed, as is a
  // single . component. The .KEY case shows that the extension is matched without regard to case.
  const std::pair<std::string, bool> cases[] = {
      {"../x.md", true},       {"/etc/a.md", true},    {"\\srv\\a.md", true}, {"C:/a.md", true},
      {"a\\..\\..\\b.md", true}, {"docs/../a.md", true}, {".env.local", true},  {"secrets.md", true},
      {"id.pem", true},        {"keys\\api.KEY", true}, {"", true},          {"docs/./a.md", false},
      {"..a/b..md", false},    {"docs/AGENTS.md", false},
  };
  for (const auto& [path, refused] : cases) EXPECT_EQ(is_refused_document_path(path), refused) << path;
}

TEST(InjectIntake, FilesReachTheCorpus) {
  session::InjectState state;
  record::SavedInject saved;
  // Being listed here makes docs/AGENTS.md a loaded document; x/AGENTS.md is not listed and
  // becomes nested.
  saved.loaded = {"docs/AGENTS.md"};
  const auto config = intake_config();

  update_live_inject_units(state, saved, config, {}, false, {});
  EXPECT_FALSE(state.corpus);  // no files, no corpus

  update_live_inject_units(state, saved, intake_config(false), {file("x/AGENTS.md", "# A\n\nrules\n")}, false, {});
  EXPECT_FALSE(state.corpus);  // injection off

  update_live_inject_units(state, saved, config, {file("gone.md", std::nullopt, "missing")}, false, {});
  ASSERT_TRUE(state.corpus);
  EXPECT_EQ(state.corpus->missing, (std::set<std::string, std::less<>>{"gone.md"}));
  // The corpus is created on first need, with its limits taken from the config.
  EXPECT_EQ(state.corpus->max_file_bytes, 65536u);

  update_live_inject_units(state, saved, config,
                           {file("docs/AGENTS.md", "# A\n\nrules\n"), file("x/AGENTS.md", "# B\n\nmore\n"),
                            file("../y/AGENTS.md", "# C\n\nout\n"), file("z.md", std::nullopt, "unreadable")},
                           false, {});
  const auto& docs = state.corpus->documents;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs.at("docs/AGENTS.md").kind, session::DocKind::loaded);
  EXPECT_EQ(docs.at("x/AGENTS.md").kind, session::DocKind::nested);
  // Of the four files two are kept. An unreadable file does not count as missing, so the set still
  // holds only gone.md.
  EXPECT_EQ(state.corpus->missing.size(), 1u);
}

TEST(InjectIntake, MessagesResetKeepsOnlyUnitsStillInTheConversation) {
  session::InjectState state;
  record::SavedInject saved;
  const auto config = intake_config();
  update_live_inject_units(state, saved, config,
                           {file("a/AGENTS.md", "# A\n\nrules for a\n"), file("b/AGENTS.md", "# B\n\nrules for b\n")},
                           false, {});
  const auto blocks = select_inject_units(state, saved, {{"a/x", "r"}, {"b/x", "r"}}, config);
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(saved.live.size(), 2u);
  const std::string a_id = state.corpus->documents.at("a/AGENTS.md").unit_ids.at(0);
  // Taken before the reset, which changes saved.live.
  const std::uint64_t a_tokens = saved.live.at(a_id).tokens;
  state.read.insert("a/x");

  // Only a's block survived, escaped inside a summary.
  std::string escaped = blocks[0];
  // Each search starts again from the front; the loop ends because the replacement does not
  // contain the character searched for.
  for (std::size_t at; (at = escaped.find('<')) != std::string::npos;) escaped.replace(at, 1, "&lt;");
  for (std::size_t at; (at = escaped.find('"')) != std::string::npos;) escaped.replace(at, 1, "&quot;");
  ASSERT_NE(blocks[0].find(a_id), std::string::npos);
  const std::vector<record::Message> messages{{.role = "user", .content = "summary: " + escaped}};
  // With the reset flag set, a's excerpt is still recognised in its escaped form and stays live,
  // while b's is dropped.
  update_live_inject_units(state, saved, config, {}, true, messages);
  EXPECT_EQ(saved.live.size(), 1u);
  EXPECT_TRUE(saved.live.contains(a_id));
  // The turn's count is rebuilt from the surviving excerpt, without b's tokens, and the remembered
  // reads are forgotten.
  EXPECT_EQ(state.turn_tokens, a_tokens);
  EXPECT_TRUE(state.read.empty());
}

}  // namespace
}  // namespace wendro::inject
