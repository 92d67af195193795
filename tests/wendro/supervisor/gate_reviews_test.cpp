// The decision model's second look at a verifier answer: refuted findings,
// reviewed conditions and cases, and the answer-only evidence rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/supervisor/gate/reviews.hpp"

namespace wendro::supervisor::gate {
namespace {

namespace ga = gate_answer;
using json = nlohmann::json;
using Texts = std::vector<std::string>;

// One decisions reply: a yes/no answer per key.
testing::DecisionsReply noul_reply(const std::map<std::string, double>& answers) {
  // Starting from an explicit object keeps `answers` a JSON object even when the map is empty; a
  // default json value would be dumped as null.
  json out = json::object();
  for (const auto& [key, p] : answers) out[key] = {{"type", "noul"}, {"noul", p}};
  // In a braced list, nlohmann::json turns pairs that start with a string into an object, so this
  // body is an object and not an array of arrays.
  return {.body = json{{"model", "mercury-decide"}, {"answers", out}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}
                      .dump()};
}

// Keys have the form "f<slot>.<question>" with slots counted from zero, five per finding: three
// findings give fifteen answers, from "f0.action" to "f2.contradicts".
std::map<std::string, double> refutation_answers(std::size_t findings, double p) {
  std::map<std::string, double> out;
  for (std::size_t slot = 0; slot < findings; ++slot) {
    for (const char* name : {"action", "hunk", "check", "request", "contradicts"}) {
      out["f" + std::to_string(slot) + "." + name] = p;
    }
  }
  return out;
}

TEST(GateRefutation, AClearYesRefutesOnlyItsFinding) {
  // The two rows bracket the cut-off: 0.8 refutes and 0.79 does not.
  struct Case {
    double p;
    ga::GateVerdict verdict;
    Texts notes;
  };
  const Texts findings{"first gap", "second gap", "third gap"};
  const Case cases[] = {
      {0.8, ga::VerdictGaps{{"first gap", "third gap"}}, {"refuted by second verifier: second gap"}},
      {0.79, ga::VerdictGaps{findings}, {}},  // doubt is not refutation
  };
  for (const auto& c : cases) {
    test::DecisionService service;
    auto answers = refutation_answers(3, 0.1);
    // Only one of the second finding's five answers is raised, so a single clear yes is enough to
    // refute, and its neighbours must stay in the verdict in their original order.
    answers["f1.hunk"] = c.p;
    service.fake.push(noul_reply(answers));
    ga::GateVerdict verdict = ga::VerdictGaps{findings};
    Texts notes;
    Outcomes outcomes;
    refute_findings(service.config, verdict, ga::VerifierAnswer{}, {}, "evidence line", notes, outcomes);
    EXPECT_EQ(verdict, c.verdict) << c.p;
    EXPECT_EQ(notes, c.notes) << c.p;
    // `applied` is recorded whenever the reply could be used, even if nothing was refuted;
    // `refuted_gaps` follows it only when a finding was dropped. The comparison is sensitive to
    // that order.
    Outcomes expected{{record::MechanicOutcome::applied, 1}};
    if (!c.notes.empty()) expected.emplace_back(record::MechanicOutcome::refuted_gaps, 1);
    EXPECT_EQ(outcomes, expected);
  }
}

TEST(GateRefutation, EveryFindingRefutedPassesAndAnObservedOutputIsNotAskedForItsAction) {
  test::DecisionService service;  // the fake says yes (0.9) to every question
  ga::VerifierAnswer answer;
  // This condition rests on recorded output 4, and its number 2 selects "tests pass" from the
  // checklist.
  answer.conditions.push_back({2, "unmatched", "\"exit code 1\"", "recorded_output", "output:4", Texts{}});
  const Texts checklist{"builds", "tests pass"};
  // The first finding repeats that requirement and quote, which ties it to the condition. "other"
  // matches no condition and so is asked the full set of questions.
  ga::GateVerdict verdict = ga::VerdictGaps{{"Requirement: tests pass. Observation: \"exit code 1\"", "other"}};
  Texts notes;
  Outcomes outcomes;
  refute_findings(service.config, verdict, answer, checklist, "evidence line", notes, outcomes);
  // When the last finding is refuted the verdict turns into a pass, not into a gaps verdict with
  // an empty list.
  EXPECT_EQ(verdict, ga::GateVerdict{ga::VerdictPass{}});
  EXPECT_EQ(notes.size(), 2u);
  const auto requests = service.fake.requests();
  // Both findings share one request; their questions are told apart by the f0 and f1 prefixes.
  ASSERT_EQ(requests.size(), 1u);
  const json& questions = requests[0].json["questions"];
  EXPECT_FALSE(questions.contains("f0.action")) << questions.dump();
  EXPECT_TRUE(questions.contains("f0.hunk"));
  EXPECT_TRUE(questions.contains("f1.action"));
}

TEST(GateRefutation, NoDecisionModelKeepsEveryFinding) {
  config::ConfigFile config;  // no decision model
  ga::GateVerdict verdict = ga::VerdictGaps{{"a gap"}};
  Texts notes;
  Outcomes outcomes;
  refute_findings(config, verdict, ga::VerifierAnswer{}, {}, "evidence", notes, outcomes);
  EXPECT_EQ(verdict, ga::GateVerdict{ga::VerdictGaps{{"a gap"}}});
  // Without a decision model the step is skipped, so not even `applied` is recorded and the
  // verdict stays as it was passed in.
  EXPECT_TRUE(outcomes.empty());
}

// A pass whose only condition is unknown, with one named case.
struct ReviewFixture {
  VerifierRunInput input;
  ga::VerifierAnswer answer;
  ga::QuoteCorpora corpora;
  ReviewFixture() {
    input.blocks.original_request = "reject empty files";
    input.blocks.checklist = {"empty input is rejected"};
    answer.conditions.push_back({1, "unknown", "not shown", "", "", Texts{"an empty file"}});
  }
};

TEST(GateConditionReview, OpenCasesStayUnsettled) {
  // Replies are used up in order, one per request. A second reply appears only where clearing the
  // case leads to a question about the whole condition.
  struct Case {
    std::vector<std::map<std::string, double>> replies;
    ga::GateVerdict verdict;
  };
  // The two expected items differ in what is left open: `open` still lists its case, while `asked`
  // has no cases and its last flag set, because the condition as a whole was not settled.
  ga::ConditionReviewItem open{"empty input is rejected", "not shown", {"an empty file"}, {}, 1};
  ga::ConditionReviewItem asked{"empty input is rejected", "not shown", {}, {}, 1, false, false, true};
  // An "exercised" answer of 0.5 is enough, while 0.1 for a case and 0.2 for a condition are not.
  // In the first row the open case ends the review, so the condition question is not sent.
  const Case cases[] = {
      // requested and not exercised: the case stays open
      {{{{"u0.requested", 0.9}, {"u0.exercised", 0.1}}}, ga::VerdictUnsettled{{open}}},
      // not requested: cleared, and the unknown condition is asked about as a whole
      {{{{"u0.requested", 0.1}, {"u0.exercised", 0.1}}, {{"c0.exercised", 0.2}}}, ga::VerdictUnsettled{{asked}}},
      // exercised: cleared; the condition question settles it
      {{{{"u0.requested", 0.9}, {"u0.exercised", 0.5}}, {{"c0.exercised", 0.5}}}, ga::VerdictPass{}},
  };
  for (const auto& c : cases) {
    test::DecisionService service;
    for (const auto& reply : c.replies) service.fake.push(noul_reply(reply));
    ReviewFixture f;
    ga::GateVerdict verdict = ga::VerdictPass{};
    Texts notes;
    Outcomes outcomes;
    review_conditions(service.config, verdict, f.answer, f.input, f.corpora, {}, "evidence", notes, outcomes);
    EXPECT_EQ(verdict, c.verdict);
    // Each request adds one outcome, so the sizes also show that no further question was asked.
    EXPECT_EQ(outcomes.size(), c.replies.size());
  }
}

TEST(GateConditionReview, PinnedCasesHandBacksAndUnknownShapes) {
  // The service is shared by the three blocks below, so its request count runs on from one block
  // to the next.
  test::DecisionService service;
  {
    // A pinned list that is present but empty clears every case: the
    // condition alone is asked about.
    ReviewFixture f;
    // emplace() makes the list present with no entries. That differs from leaving it unset, where
    // the answer's own case "an empty file" would be asked about under the u0 keys.
    f.input.ledger.pinned_cases.emplace();
    service.fake.push(noul_reply({{"c0.exercised", 0.9}}));
    ga::GateVerdict verdict = ga::VerdictPass{};
    Texts notes;
    Outcomes outcomes;
    review_conditions(service.config, verdict, f.answer, f.input, f.corpora, {}, "evidence", notes, outcomes);
    EXPECT_EQ(verdict, ga::GateVerdict{ga::VerdictPass{}});
    ASSERT_EQ(service.fake.request_count(), 1u);
    EXPECT_TRUE(service.fake.requests()[0].json["questions"].contains("c0.exercised"));
  }
  {
    // In hand-back mode nothing is asked; a matched condition without a
    // citable observation still gets its note.
    ReviewFixture f;
    // The answer cites output:1, but the fixture's ledger and retained outputs are empty, so
    // nothing backs the quote.
    f.answer.conditions[0] = {1, "matched", "\"it was rejected\"", "", "output:1", Texts{}};
    ga::GateVerdict verdict = ga::VerdictPass{};
    Texts notes;
    Outcomes outcomes;
    review_conditions(service.config, verdict, f.answer, f.input, f.corpora, {.hand_back = true}, "e", notes, outcomes);
    EXPECT_EQ(verdict, ga::GateVerdict{ga::VerdictPass{}});
    EXPECT_EQ(notes, Texts{"condition 1 matched without a citable observation: \"it was rejected\""});
    // The one request counted here is from the block above; this review added none.
    EXPECT_EQ(service.fake.request_count(), 1u);
  }
  {
    // An unknown evidence shape and nothing else open: unsettled, no items.
    ReviewFixture f;
    // With the conditions removed, the unknown shape is the sole reason not to pass. It carries no
    // review item, hence the empty unsettled verdict.
    f.answer.conditions.clear();
    f.answer.shapes.push_back({"circular", "unknown", "r", "", ""});
    ga::GateVerdict verdict = ga::VerdictPass{};
    Texts notes;
    Outcomes outcomes;
    review_conditions(service.config, verdict, f.answer, f.input, f.corpora, {}, "e", notes, outcomes);
    EXPECT_EQ(verdict, ga::GateVerdict{ga::VerdictUnsettled{}});
  }
}

TEST(GateAnswerEvidence, GroundedReplies) {
  // `selected` says whether the verifier picked supporting excerpts; `grounded` is the expected
  // result.
  struct Case {
    std::map<std::string, double> answers;
    bool selected;
    bool grounded;
  };
  // Without a selection, "empirical" has to be low: 0.1 passes and 0.2 fails. With one, a high
  // "empirical" is acceptable if "target" and "effect" both reach 0.5; 0.4 is too low. "declines"
  // at 0.5 fails, and a missing "empirical" answer counts against the reply.
  const Case cases[] = {
      {{{"empirical", 0.1}, {"declines", 0.1}}, false, true},
      {{{"empirical", 0.2}, {"declines", 0.1}}, false, false},
      {{{"empirical", 0.1}, {"declines", 0.5}}, false, false},
      {{{"empirical", 0.9}, {"declines", 0.1}, {"target", 0.5}, {"effect", 0.5}}, true, true},
      {{{"empirical", 0.9}, {"declines", 0.1}, {"target", 0.5}, {"effect", 0.4}}, true, false},
      {{{"declines", 0.1}}, true, false},
  };
  for (const auto& c : cases) {
    AnswerMap answers;
    for (const auto& [key, p] : c.answers) answers.emplace(key, lumolib::evaluation::Answer::make_noul(p));
    EXPECT_EQ(answer_is_grounded(answers, c.selected), c.grounded) << json(c.answers).dump();
  }
}

TEST(GateAnswerEvidence, SelectionsAreReadStrictly) {
  // Repeated keys are tolerated when the reader does not use them, such as x and y here. Repeating
  // "witnesses" or "quote" is rejected below, since it would be unclear which value counts.
  EXPECT_EQ(read_verifier_selection(R"({"witnesses":[{"source":"user","quote":"q","x":1,"x":2}],"y":2,"y":3})")->size(),
            1u);
  // The positional form drops the key names: the outer array holds exactly one witness list, whose
  // entries are [source, quote] pairs. That is why "[[],[]]" is refused below.
  EXPECT_EQ(read_verifier_selection(R"([[["output:3","a quote"]]])")->at(0).source, "output:3");
  // An empty selection is a valid result of size zero and must stay distinct from a failed read,
  // which tests as false.
  EXPECT_EQ(read_verifier_selection(R"({"witnesses":[]})")->size(), 0u);
  for (const char* bad : {R"({"other":[]})", R"({"witnesses":{}})", R"([[],[]])", R"({"witnesses":[{"source":"u"}]})",
                          R"({"witnesses":[["u"]]})", R"({"witnesses":[{"source":1,"quote":"q"}]})",
                          R"({"witnesses":[],"witnesses":[]})",
                          R"({"witnesses":[{"source":"user","quote":"q","quote":"r"}]})"}) {
    EXPECT_FALSE(read_verifier_selection(bad)) << bad;
  }
}

TEST(GateAnswerEvidence, OriginalSourcesKeepTheNewestOutputsWithinTheBudget) {
  VerifierRunInput input;
  input.blocks.original_request = "how does it work?";
  input.blocks.session_rules = {"be brief"};
  for (std::uint64_t n : {1, 2}) {
    record::LedgerEntry entry;
    entry.last_sequence = n;
    input.ledger.entries.push_back(entry);
  }
  // Output 2 is 20,000 characters long, with the letters changing at 8,000 so that head and tail
  // can be recognised.
  input.grounds = {{1, "older output"}, {2, std::string(8'000, 'h') + std::string(12'000, 't')}};
  const OriginalSources sources = build_original_sources(input);
  // The user request and the session rule come first, then the two pieces of the newest output.
  // Output 1 is left out although it has only 12 characters, because the newer output is served
  // first.
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0], (std::pair<std::string, std::string>{"user", "how does it work?"}));
  EXPECT_EQ(sources[1].first, "session_rule:0");
  EXPECT_EQ(sources[2].first, "output:2:head");
  // The head takes 12,000 characters (8,000 h and 4,000 t) and the tail the last 6,000, so 2,000
  // from the middle are dropped.
  EXPECT_EQ(sources[2].second.size(), 12'000u);
  EXPECT_EQ(sources[3].first, "output:2:tail");
  EXPECT_EQ(sources[3].second, std::string(6'000, 't'));
}

}  // namespace
}  // namespace wendro::supervisor::gate
