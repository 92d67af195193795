/*
 * Checks how work for the decision model is cut into chunks, sent, halved when too large, answered
 * and booked. A builder turns each piece, a range of items within one chunk, into a request; the
 * fake service answers, and the tests then compare the returned pieces, the requests the fake
 * received, the captured stderr and the session's accounting. The accounting tests open a scope on
 * a fresh session id before asking and settle that id afterwards, so the counts belong to that run
 * alone. The later tests reach the same splitting through its two callers, gate evidence packed by
 * lines and judge items packed by count and tokens.
 */
#include <gtest/gtest.h>

#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/session/context.hpp"
#include "wendro/supervisor/chunks.hpp"
#include "wendro/supervisor/judge.hpp"

namespace wendro::supervisor {
namespace {

using namespace accounting;
using namespace test;

// Each test gets its own fixture object and so its own service, which is why a test may change
// service.config or queue replies without touching the next one. The log configuration is
// different: it belongs to the thread and would outlive the test, so TearDown clears it, also
// after a failed ASSERT.
class ChunkedBatches : public ::testing::Test {
 protected:
  void SetUp() override { RowRecorder::enable(); }
  void TearDown() override { config::install_thread_config(std::nullopt); }
  DecisionService service;
};

// Items of a chosen token weight: a piece's state is the sum of its items'.
PieceBuilder weighted(const std::vector<std::vector<std::uint64_t>>& chunks) {
  // The lambda holds its own copy of the weights, so the builder stays valid when it was made from
  // a temporary, as in weighted({{10}}). It is called again for each half of a split piece and
  // sums just that half: items 2 to 5 of five 6000s give 18000. Sums below 3 are raised to 3.
  return [chunks](const PieceRange& piece) {
    std::uint64_t tokens = 0;
    for (std::size_t i = piece.begin; i < piece.end; ++i) tokens += chunks[piece.chunk][i];
    PieceRequest request{state_of(std::max<std::uint64_t>(tokens, 3)), {}};
    request.questions.emplace("q", ev::EvaluationQuestion::predicate("Is it relevant?"));
    return request;
  };
}

// Gives the asker the number of items per chunk. The weights themselves reach it through the
// builder's requests, so a piece's size in tokens is known once its request is built.
std::vector<std::size_t> sizes_of(const std::vector<std::vector<std::uint64_t>>& chunks) {
  std::vector<std::size_t> sizes;
  for (const auto& chunk : chunks) sizes.push_back(chunk.size());
  return sizes;
}

// Chunk 0 weighs 5 * 6000 = 30000 tokens, too much for one request. Half of five items is 2, which
// gives the ranges [0, 2) with 12000 and [2, 5) with 18000, and both fit. Chunk 1 goes out whole.
TEST_F(ChunkedBatches, ATooLargePieceIsHalvedUntilItFits) {
  config::LoadedConfig debug;
  debug.log_level = config::LogLevel::debug;
  config::install_thread_config(debug);
  const std::vector<std::vector<std::uint64_t>> chunks = {{6000, 6000, 6000, 6000, 6000}, {10}};
  const std::string id = fresh_session_id("split");
  session::SessionIdScope scope(id);
  ::testing::internal::CaptureStderr();
  auto answered = ask_decision_model_in_chunks(service.config, DecisionAsker::condense, sizes_of(chunks), weighted(chunks));
  // The capture is ended before the first ASSERT, because a failing ASSERT leaves the test at once
  // and stderr would stay redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered.has_value());
  ASSERT_EQ(answered->size(), 3u);
  EXPECT_EQ((*answered)[0].piece, (PieceRange{0, 0, 2}));
  EXPECT_EQ((*answered)[1].piece, (PieceRange{0, 2, 5}));
  EXPECT_EQ((*answered)[2].piece, (PieceRange{1, 0, 1}));
  EXPECT_NE(err.find("\tevaluate condense split 5 items after: state too large"), std::string::npos) << err;
  // Three requests for three answered pieces: the 30000-token piece was turned down before
  // sending, so it costs neither a request nor a booked call.
  EXPECT_EQ(service.fake.request_count(), 3u);
  EXPECT_EQ(settle(id).accounting.kinds.at(CallPurpose::evaluate).calls, 3u);
}

// A piece of one item cannot be halved, so the 30000-token chunk has no answer, and one missing
// answer makes the whole result nullopt. The failure is booked once under the asker's mechanic.
TEST_F(ChunkedBatches, ASingleItemTooLargeFailsTheWholeRun) {
  const std::vector<std::vector<std::uint64_t>> chunks = {{10}, {30000}, {10}};
  const std::string id = fresh_session_id("single");
  session::SessionIdScope scope(id);
  EXPECT_EQ(ask_decision_model_in_chunks(service.config, DecisionAsker::gate, sizes_of(chunks), weighted(chunks)),
            std::nullopt);
  auto books = settle(id).accounting;
  EXPECT_EQ(outcome_count(books, Mechanic::gate, MechanicOutcome::decision_unavailable), 1u);
  // The answered chunks stay booked as successful calls.
  EXPECT_EQ(books.kinds.at(CallPurpose::evaluate).calls, 2u);
}

TEST_F(ChunkedBatches, TheFirstFailedChunkInOrderIsRecorded) {
  // Chunk 1 fails on its state, chunk 2 on its question: chunk 1's words win.
  auto build = [](const PieceRange& piece) {
    // Chunk 0 keeps the empty state and short question and succeeds. The other two each go over
    // the limit in a different part of the request, so the logged reason shows which chunk was
    // reported.
    PieceRequest request{nlohmann::json::object(), {}};
    request.questions.emplace("q", ev::EvaluationQuestion::predicate("Relevant?"));
    if (piece.chunk == 1) request.state = state_of(30000);
    if (piece.chunk == 2) request.questions["q"] = question_of(40000);
    return request;
  };
  config::LoadedConfig debug;
  debug.log_level = config::LogLevel::debug;
  config::install_thread_config(debug);
  const std::string id = fresh_session_id("order");
  session::SessionIdScope scope(id);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ask_decision_model_in_chunks(service.config, DecisionAsker::plan, {1, 1, 1}, build), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\tevaluate plan unavailable: state too large"), std::string::npos) << err;
  // Chunk 2's reason must not appear at all: a run logs and books one failure, however many chunks
  // failed.
  EXPECT_EQ(err.find("question context"), std::string::npos) << err;
  auto rows = RowRecorder::for_session(id);
  ASSERT_EQ(rows.size(), 2u);  // chunk 0's call, one unavailable
  EXPECT_EQ(std::get<OutcomeRecord>(rows.back()).outcome, MechanicOutcome::decision_unavailable);
  EXPECT_EQ(outcome_count(settle(id).accounting, Mechanic::plan, MechanicOutcome::decision_unavailable), 1u);
}

// The failing chunk comes first and six small ones follow. All six still reach the service and are
// booked as calls, so a failure does not cut the run short although the result is already lost.
TEST_F(ChunkedBatches, EveryChunkIsAskedAlsoAfterAFailure) {
  std::vector<std::vector<std::uint64_t>> chunks = {{30000}, {10}, {10}, {10}, {10}, {10}, {10}};
  const std::string id = fresh_session_id("stop");
  session::SessionIdScope scope(id);
  EXPECT_EQ(ask_decision_model_in_chunks(service.config, DecisionAsker::gate, sizes_of(chunks), weighted(chunks)),
            std::nullopt);
  EXPECT_EQ(service.fake.request_count(), 6u);
  auto books = settle(id).accounting;
  EXPECT_EQ(books.kinds.at(CallPurpose::evaluate).calls, 6u);
  EXPECT_EQ(outcome_count(books, Mechanic::gate, MechanicOutcome::decision_unavailable), 1u);
}

TEST_F(ChunkedBatches, EmptyAndDisabledRuns) {
  {
    const std::string id = fresh_session_id("empty");
    session::SessionIdScope scope(id);
    // With no chunks the builder is never called, so weighted({}) having no weights to index does
    // no harm. The result is an empty list, which callers must tell apart from nullopt, the sign
    // of a failed or disabled run.
    auto answered = ask_decision_model_in_chunks(service.config, DecisionAsker::gate, {}, weighted({}));
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->empty());
    // The interval was opened and closed: the asker's entry exists.
    EXPECT_TRUE(settle(id).accounting.seams.contains(DecisionAsker::gate));
  }
  {
    service.config.decision.compaction = false;
    const std::string id = fresh_session_id("off");
    session::SessionIdScope scope(id);
    EXPECT_EQ(ask_decision_model_in_chunks(service.config, DecisionAsker::compression, {1}, weighted({{10}})),
              std::nullopt);
    // A switched-off asker leaves the accounting untouched. This differs from a failed run, which
    // also returns nullopt but books decision_unavailable.
    EXPECT_EQ(settle(id).accounting, SupervisorAccounting::fresh());
  }
  EXPECT_EQ(service.fake.request_count(), 0u);
}

// The base state's own "evidence" member is replaced by the packed lines, while its other members
// go along unchanged. Empty evidence forms no chunk: the result is an empty list and the request
// count stays at 1.
TEST_F(ChunkedBatches, GateEvidenceIsPackedByLinesWithinTheBudget) {
  DecisionQuestions questions;
  questions.emplace("refuted", ev::EvaluationQuestion::predicate("Is the finding refuted?"));
  {
    auto answered = ask_gate_decision_questions(service.config, {{"evidence", "old"}, {"finding", "x"}}, "a\nb\nc", questions);
    ASSERT_TRUE(answered.has_value());
    ASSERT_EQ(answered->size(), 1u);
    auto requests = service.fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].json["state"]["evidence"], "a\nb\nc");
    EXPECT_EQ(requests[0].json["state"]["finding"], "x");
  }
  {
    auto answered = ask_gate_decision_questions(service.config, nlohmann::json::object(), "", questions);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->empty());
    EXPECT_EQ(service.fake.request_count(), 1u);
  }
  {
    // A budget of about one line: three lines go out as three requests.
    const std::uint64_t line = count_tokens_digits_apart(compact_state_text(nlohmann::json(std::string(40, '5') + "\n")));
    nlohmann::json base = {{"finding", state_of(3)}};
    const std::uint64_t used = count_tokens_digits_apart(compact_state_text(base));
    // Sizes the finding so that about one and a half lines of budget remain. With used = 10 and
    // line = 20 the finding gets 3 + 23734 - 20 - 10 = 23707 tokens, which leaves 30: one line
    // fits, two do not. The 3 puts back the tokens of the small finding already counted in used.
    // The two asserts below check this before the split is tested.
    base["finding"] = state_of(3 + (24'000 - 256 - used) - line - line / 2);
    ASSERT_GE(chunk_token_budget(base), line);
    ASSERT_LT(chunk_token_budget(base), 2 * line);
    const std::string evidence = std::string(40, '5') + "\n" + std::string(40, '5') + "\n" + std::string(40, '5') + "\n";
    auto answered = ask_gate_decision_questions(service.config, base, evidence, questions);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->size(), 3u);
    EXPECT_EQ(service.fake.request_count(), 4u);
  }
}

class JudgeRequests : public ChunkedBatches {};

hooks::JudgeItem item(std::string id, nlohmann::json data) { return {std::move(id), codec::JsonValue(std::move(data))}; }

// 200 items make 96 + 96 + 8. Question keys start again at u0 in each request, so an answer has to
// be mapped back to its item through its own chunk; t199, the last item of the last chunk, shows
// that this works.
TEST_F(JudgeRequests, ItemsGoInChunksOfNinetySix) {
  std::vector<hooks::JudgeItem> items;
  for (int i = 0; i < 200; ++i) items.push_back(item("t" + std::to_string(i), {{"n", "x"}}));
  const std::string id = fresh_session_id("judge");
  session::SessionIdScope scope(id);
  auto judgements = answer_judge_request({{"task", "fix"}}, "skills", "Is skill {slot} ({id}) needed?", items,
                                         service.config, DecisionAsker::skills);
  EXPECT_EQ(judgements.size(), 200u);
  EXPECT_DOUBLE_EQ(judgements.at("t199"), 0.9);
  auto requests = service.fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // A multiset compares the sizes without regard to the order in which the requests reached the
  // service.
  std::multiset<std::size_t> counts;
  for (const auto& r : requests) {
    counts.insert(r.json["questions"].size());
    EXPECT_TRUE(r.json["questions"].contains("u0"));
    EXPECT_EQ(r.json["state"]["task"], "fix");
    EXPECT_EQ(r.json["state"]["skills"].size(), r.json["questions"].size());
  }
  EXPECT_EQ(counts, (std::multiset<std::size_t>{8, 96, 96}));
  EXPECT_EQ(settle(id).accounting.seams.at(DecisionAsker::skills).calls, 3u);
}

// Items 0 and 1 share the id "same", so their answers fall on one map entry, which ends up with
// u1's 0.8 and not u0's 0.1. The refusal for u2 leaves "other" out of the map instead of giving it
// a number. The subject's own "tools" text gives way to the list of item data.
TEST_F(JudgeRequests, AnswersByItemIdRefusalsAndRepeats) {
  service.fake.push({.body = nlohmann::json{{"model", "mercury-decide"},
                                            {"answers",
                                             {{"u0", {{"type", "noul"}, {"noul", 0.1}}},
                                              {"u1", {{"type", "noul"}, {"noul", 0.8}}},
                                              {"u2", {{"type", "refusal"}}}}},
                                            {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}
                                 .dump()});
  auto judgements = answer_judge_request({{"tools", "old"}}, "tools", "Keep {id}?",
                                         {item("same", 1), item("same", 2), item("other", 3)}, service.config,
                                         DecisionAsker::compression);
  EXPECT_EQ(judgements, (std::map<std::string, double>{{"same", 0.8}}));
  auto requests = service.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json["state"]["tools"], (nlohmann::json{1, 2, 3}));
  EXPECT_EQ(requests[0].json["questions"]["u2"]["instructions"], "Keep other?");
}

TEST_F(JudgeRequests, SubjectAndBudgetEdges) {
  {
    const std::string id = fresh_session_id("subject");
    session::SessionIdScope scope(id);
    // A subject that is not an object has no place for the item list, so nothing is sent: the
    // result is empty and one unavailable decision is booked. An empty item list also returns an
    // empty map without a request.
    EXPECT_TRUE(answer_judge_request("text", "taps", "q", {item("a", 1)}, service.config, DecisionAsker::taps).empty());
    EXPECT_EQ(outcome_count(settle(id).accounting, Mechanic::taps, MechanicOutcome::decision_unavailable), 1u);
  }
  EXPECT_TRUE(answer_judge_request(nlohmann::json::object(), "taps", "q", {}, service.config, DecisionAsker::taps).empty());
  EXPECT_EQ(service.fake.request_count(), 0u);
  {
    // A subject that leaves no budget: every item forms a chunk of its own.
    nlohmann::json subject = {{"context", state_of(23'800)}};
    auto judgements = answer_judge_request(subject, "items", "q {slot}", {item("a", 1), item("b", 2), item("c", 3)},
                                           service.config, DecisionAsker::capabilities);
    EXPECT_EQ(judgements.size(), 3u);
    EXPECT_EQ(service.fake.request_count(), 3u);
  }
}

// The order matters when an id itself contains a placeholder: the id "{slot}" is put in after the
// slots were filled and therefore stays as it is.
TEST(JudgeQuestion, SlotIsReplacedBeforeId) {
  EXPECT_EQ(judge_question_text("{slot}: is {id} ok at {slot}?", 2, "p-7"), "2: is p-7 ok at 2?");
  EXPECT_EQ(judge_question_text("{id}", 0, "{slot}"), "{slot}");
}

}  // namespace
}  // namespace wendro::supervisor
