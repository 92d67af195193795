// Where a finding's quoted words stand: sources lists resolved against the
// ledger, the retained outputs and the ground truth; the request's words; the
// one output an excerpt belongs to.
#include <gtest/gtest.h>

#include "wendro/supervisor/gate/citations.hpp"
#include "wendro/supervisor/gate/readback.hpp"

namespace wendro::supervisor::gate {
namespace {

namespace ga = gate_answer;

record::LedgerEntry entry(std::uint64_t n, std::string tool, std::string args, bool mutation = false) {
  record::LedgerEntry e;
  e.last_sequence = n;
  e.tool = std::move(tool);
  e.args = std::move(args);
  e.mutation = mutation;
  e.bytes = 10;
  return e;
}

// Actions 2 and 3 ran tests, 5 edited a file and printed its own line.
VerifierRunInput citation_input() {
  // Ledger rows and grounds stand in the same order, and later tests reach them by position: index
  // 1 is action 3, index 2 action 5, index 3 action 6. A row put in the middle shifts what those
  // tests check.
  VerifierRunInput in;
  in.blocks.original_request = "make sure the parser rejects empty input files";
  in.blocks.standing_instructions = "always keep the changelog updated";
  in.blocks.final_message = "Done: the parser now rejects empty input files.";
  in.ledger.entries = {entry(2, "Bash", "cargo test"), entry(3, "Bash", "cargo test --all"),
                       entry(5, "Edit", "src/parse.rs", true), entry(6, "Bash", "cargo test --all")};
  in.grounds = {{2, "running 4 tests\ntest parse_empty ... FAILED"},
                {3, "error: empty input accepted by parser"},
                {5, "edited src/parse.rs: reject empty input"},
                {6, "test result: ok. 4 passed; 0 failed"}};
  // Text from the recent-commands heading on cannot be cited as ground_truth, so one phrase stands
  // before the heading and one after it to tell the two parts apart.
  in.ground_truth.text = std::string("diff --git a/src/parse.rs\n+    return Err(EmptyInput);\n\n") +
                         std::string(kRecentCommandsHeading) + "\n$ cargo test\nonly in the command tails here";
  return in;
}

TEST(GateCitations, ReferencesResolveAgainstTheLedger) {
  VerifierRunInput in = citation_input();
  struct Case {
    std::string sources;
    std::string form;
    bool holds;
  };
  // A number may carry a leading plus, but a minus, a blank or trailing letters spoil the
  // reference. Names are trimmed, then matched with their case. In a list, one source that holds
  // the words is enough: final_message lacks "4 passed; 0 failed", output:6 has it.
  const Case cases[] = {
      {"output:3", "empty input accepted by parser", false},    // recorded before the change at 5
      {"output:5", "edited src/parse.rs: reject", true},        // the change's own output
      {"output:+5", "edited src/parse.rs: reject", true},
      {"output:-5", "edited src/parse.rs: reject", false},
      {"output: 5", "edited src/parse.rs: reject", false},
      {"output:5a", "edited src/parse.rs: reject", false},
      {"output:9", "edited src/parse.rs: reject", false},       // no entry
      {" ground_truth ", "return Err(EmptyInput);", true},
      {"Ground_truth", "return Err(EmptyInput);", false},
      {"ground_truth", "only in the command tails here", false},  // tails are cited as output:N
      {"omitted:6", "4 passed; 0 failed", false},
      {"absent_action", "4 passed; 0 failed", false},
      {"final_message, output:6", "4 passed; 0 failed", true},
      {"", "4 passed; 0 failed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cited_sources_contain(in, c.sources, {c.form}), c.holds) << c.sources << " / " << c.form;
  }
}

TEST(GateCitations, ARepeatedCallSupersedesTheOlderOutput) {
  VerifierRunInput in = citation_input();
  // The edit at action 5 would by itself make output 3 stale. With its row gone, the repeat at
  // action 6 is the one reason left to reject it.
  in.ledger.entries.erase(in.ledger.entries.begin() + 2);  // no change recorded
  // Action 6 repeated action 3 exactly: 3 is no longer citable.
  EXPECT_FALSE(cited_sources_contain(in, "output:3", {"empty input accepted by parser"}));
  // Arguments cut short are never known to be the same call.
  in.ledger.entries[1].args = "cargo test --al\u2026";
  // Index 2 is action 6 now that a row was erased. Both argument strings are equal, so it is the
  // ellipsis at their end that keeps them from counting as a repeat.
  in.ledger.entries[2].args = "cargo test --al\u2026";
  EXPECT_TRUE(cited_sources_contain(in, "output:3", {"empty input accepted by parser"}));
}

TEST(GateCitations, GapsAreBackedAndQuoteTheRequest) {
  VerifierRunInput in = citation_input();
  // A gap's detail is either free text, whose quoted spans are looked up, or a pair of excerpts.
  // The two lambdas build one form each, because the forms follow different citation rules below.
  auto text_gap = [](std::string text, std::string sources) {
    return ga::AnswerGap{"rerun", std::move(sources), ga::GapDetail{std::move(text)}};
  };
  auto excerpt_gap = [](std::string request, std::string observation, std::string sources) {
    return ga::AnswerGap{"rerun", std::move(sources), ga::GapDetail{ga::SourceExcerpts{request, observation}}};
  };
  // The first span stands in output 6 and the second in the original request, neither in both. One
  // span found is therefore enough for either check, and the same text passes the two.
  const std::string quoted = "\"4 passed; 0 failed\" yet \"the parser rejects empty input\"";
  EXPECT_TRUE(gap_backed_by_sources(text_gap(quoted, "output:6"), in));
  EXPECT_TRUE(gap_backed_by_sources(text_gap(quoted, "output:2, ground_truth, output:6"), in));
  EXPECT_FALSE(gap_backed_by_sources(text_gap(quoted, "omitted:6"), in));
  EXPECT_FALSE(gap_backed_by_sources(text_gap(quoted, "absent_action"), in));
  EXPECT_TRUE(gap_quotes_request(text_gap(quoted, "output:6"), in));
  EXPECT_TRUE(gap_backed_by_sources(text_gap("\"now rejects empty input files\"", "final_message"), in));

  // An excerpt pair must name exactly one place.
  EXPECT_TRUE(gap_backed_by_sources(excerpt_gap("x", "4 passed; 0 failed", "output:6"), in));
  EXPECT_FALSE(gap_backed_by_sources(excerpt_gap("x", "4 passed; 0 failed", "output:6,ground_truth"), in));
  EXPECT_TRUE(gap_backed_by_sources(excerpt_gap("x", "now rejects empty input", "final_message"), in));
  // A pair's source is compared as written: the leading blank that a sources list would have
  // trimmed makes the name unknown.
  EXPECT_FALSE(gap_backed_by_sources(excerpt_gap("x", "now rejects empty input", " final_message"), in));
  EXPECT_FALSE(gap_backed_by_sources(excerpt_gap("x", "0 failed", "output:6"), in));  // under 12 characters
  // The doubled blank still matches the single one in the request. The observation and the empty
  // sources have no bearing on this check.
  EXPECT_TRUE(gap_quotes_request(excerpt_gap("rejects  empty input files", "-", ""), in));
}

TEST(GateCitations, StandingInstructionsAreNotTheRequestOnAHandBack) {
  VerifierRunInput in = citation_input();
  const std::string text = "\"keep the changelog updated\"";
  EXPECT_TRUE(quotes_in_request_words(in, text));
  // Once the turn stops to ask for input, the standing instructions drop out of the request's
  // words, and the original request says nothing of a changelog.
  in.blocks.stop_status = record::ProgressState::need_input;
  EXPECT_FALSE(quotes_in_request_words(in, text));
  // What the user said counts as request words; what the assistant said does not, though both sit
  // in the same list.
  in.blocks.resolution_evidence = {{"earlier turn", "keep the changelog updated", record::Speaker::User},
                                   {"reply", "the parser accepts blanks", record::Speaker::Assistant}};
  EXPECT_TRUE(quotes_in_request_words(in, text));
  EXPECT_FALSE(quotes_in_request_words(in, "\"the parser accepts blanks\""));
}

TEST(GateCitations, ExcerptsAreAttributedToTheOutputThatShowsThem) {
  VerifierRunInput in = citation_input();
  // Action 7 lands at index 4 of the grounds, the index used below. It gets a ledger row too,
  // since a number without an entry cannot be cited.
  in.grounds.push_back({7, "if a < b then fail"});
  in.ledger.entries.push_back(entry(7, "Bash", "check"));
  const ShownText readback = render_readback_evidence(in.ledger, in.grounds, {7, 6});
  EXPECT_TRUE(shown_output_contains(readback, 7, "if a < b then fail"));  // shown escaped
  EXPECT_EQ(attribute_excerpt_to_output(readback, "if a < b then fail", in, in.grounds[4]), "output:7");
  EXPECT_EQ(attribute_excerpt_to_output(readback, "4 passed; 0 failed", in, in.grounds[3]), "output:6");
  // Index 2 is action 5, which lacks these words. The result is empty rather than output:6,
  // because the call tests the ground it is given and does not look for another.
  EXPECT_EQ(attribute_excerpt_to_output(readback, "4 passed; 0 failed", in, in.grounds[2]), std::nullopt);
  EXPECT_TRUE(cut_view_contains("4 passed; 0 failed", in, in.grounds[3]));
  EXPECT_FALSE(cut_view_contains("empty input accepted by parser", in, in.grounds[1]));  // stale output 3
}

}  // namespace
}  // namespace wendro::supervisor::gate
