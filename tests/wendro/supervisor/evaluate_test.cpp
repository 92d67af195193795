/*
 * Runs the decision layer against a local fake service and checks what is asked, what comes back
 * and what gets booked. A test opens a session scope under a new id, asks through
 * `run_decision_evaluation` or one of the `ask_decision_model` calls, then reads the rows or
 * settled accounting kept under that id. The fake serves queued replies first and its default
 * answer after that, so a reply must be pushed before the call it is meant for. Timing tests rely
 * on real clocks and delays. The last two tests cover request checks and token counting without
 * the fake.
 */
#include <gtest/gtest.h>

#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/record/record_file.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/evaluate.hpp"

namespace wendro::supervisor {
namespace {

using namespace std::chrono_literals;
using namespace accounting;
using namespace test;
using wendro::testing::DecisionsReply;

// One question of each kind, so a reply has to match two answer shapes at once. The keys `holds`
// and `which` are what the replies and assertions below refer to.
DecisionQuestions two_questions() {
  DecisionQuestions questions;
  questions.emplace("holds", ev::EvaluationQuestion::predicate("Does the veto stand?"));
  questions.emplace("which", ev::EvaluationQuestion::choice("Which one?", {{"keep", std::nullopt}, {"drop", std::nullopt}}));
  return questions;
}

class DecisionLayer : public ::testing::Test {
 protected:
  // Recording has to be on before a test makes its call, since the tests read rows back by session
  // id.
  void SetUp() override { RowRecorder::enable(); }
  // Drops the thread configuration a test may have installed, so its log level does not carry over
  // into the next test on this thread.
  void TearDown() override { config::install_thread_config(std::nullopt); }
  // GoogleTest builds a new fixture for each test, so the request count and the reply queue start
  // afresh, and changes to `service.config` stay within one test.
  DecisionService service;
};

TEST_F(DecisionLayer, QuestionsReachTheServiceAndTheCallLandsInTheSavedRecord) {
  const std::string id = fresh_session_id("decision");
  auto collector = std::make_shared<session::CollectorContext>();
  std::optional<DecisionAnswers> answers;
  {
    // The call has to run inside these scopes: they tie it to the session id and to the collector
    // that is read below. The block ends them before the live record is attached.
    session::SessionIdScope scope(id);
    AccountingSessionScope accounting(id);
    session::CollectorScope in(collector);
    answers = ask_decision_model(service.config, DecisionAsker::authorizer, nlohmann::json{{"rule", "no rm"}},
                                 two_questions());
  }
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(answers->at("holds").kind, ev::Answer::Kind::Noul);
  EXPECT_DOUBLE_EQ(answers->at("holds").noul, 0.9);
  EXPECT_EQ(answers->at("which").kind, ev::Answer::Kind::Choice);

  auto requests = service.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json["state"], (nlohmann::json{{"rule", "no rm"}}));
  // The configured name is `inception:mercury-decide`; the part before the colon selects the
  // provider and is not sent.
  EXPECT_EQ(requests[0].json["model"], "mercury-decide");
  // A predicate question travels as type `noul`, the same kind its answer is read back as.
  EXPECT_EQ(requests[0].json["questions"]["holds"]["type"], "noul");

  // The answer's usage entry, labelled with the asking mechanic.
  auto usage = collector->answer->usage();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].label, "authorize");
  EXPECT_EQ(usage[0].input_tokens, 1000u);
  EXPECT_NEAR(usage[0].cost, 1000 * 0.02 / 1e6, 1e-15);

  // Settled into the live record and written with it.
  auto live = session::attach_session_state(id, "main", nullptr);
  // Brings what was booked under this id into `live`; the book and cost checks below, and the
  // serialized record, depend on this step coming first.
  take_session_accounting(live);
  const auto& books = live.data.info.supervisor_accounting;
  EXPECT_EQ(books.kinds.at(CallPurpose::evaluate).calls, 1u);
  EXPECT_EQ(books.seams.at(DecisionAsker::authorizer).calls, 1u);
  EXPECT_EQ(books.seams.at(DecisionAsker::authorizer).output_tokens, 20u);
  // The session total equals the cost of this one call: 1000 input tokens * 0.02 / 1e6 = 2e-5. The
  // 20 output tokens add nothing to it.
  EXPECT_NEAR(live.data.info.total_cost, 2e-5, 1e-15);
  std::string text;
  ASSERT_TRUE(record::serialize_record_file(live.data, text));
  auto saved = nlohmann::json::parse(text);
  const auto& written = saved["info"]["supervisor_accounting"];
  EXPECT_EQ(written["kinds"]["evaluate"]["calls"], 1);
  EXPECT_EQ(written["seams"]["authorizer"]["input_tokens"], 1000);
}

TEST_F(DecisionLayer, SizeLimitsRefuseBeforeSending) {
  struct Case {
    std::uint64_t state;
    std::vector<std::uint64_t> questions;
    std::optional<std::string> refusal;
  };
  // Cases come in pairs, one exactly at a limit and one a token above it. The three questions sum
  // to 21,727 + 21,000 + 11,000 = 53,727. With 21,728 the total is 64,001, while that largest
  // question with the state also makes 10,273 + 21,728 = 32,001. Both limits are then exceeded,
  // and the expected message fixes that the whole request is reported ahead of the single
  // question.
  const Case cases[] = {
      {24'000, {100}, std::nullopt},
      {24'001, {100}, "state too large"},
      {10'000, {21'727, 21'000, 11'000}, std::nullopt},  // 10,273 + 53,727 = 64,000
      {10'000, {21'728, 21'000, 11'000}, "request too large"},
      {10'000, {21'727}, std::nullopt},                  // 10,273 + 21,727 = 32,000
      {10'000, {21'728}, "question context too large"},
  };
  // Counts accepted cases only. Comparing it with the fake's count after each case shows that a
  // refused one sent nothing.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    DecisionQuestions questions;
    for (std::size_t i = 0; i < c.questions.size(); ++i) questions.emplace("q" + std::to_string(i), question_of(c.questions[i]));
    // A new id per case keeps the rows of earlier cases out of the check for an empty record.
    const std::string id = fresh_session_id("limits");
    session::SessionIdScope scope(id);
    auto result = run_decision_evaluation(service.config, DecisionAsker::gate, state_of(c.state), questions);
    if (c.refusal) {
      ASSERT_FALSE(result.has_value()) << *c.refusal;
      EXPECT_EQ(result.error(), (DecisionFailure{true, *c.refusal}));
      // A refusal for size leaves no call row, unlike a request that was sent and failed.
      EXPECT_TRUE(RowRecorder::for_session(id).empty());
    } else {
      EXPECT_TRUE(result.has_value()) << c.state;
      ++sent;
    }
    EXPECT_EQ(service.fake.request_count(), sent);
  }
}

TEST_F(DecisionLayer, ErrorsMapToFailureKinds) {
  struct Case {
    DecisionsReply reply;
    FailureKind kind;
    bool too_large;
  };
  // Status 400 maps to two kinds: the message with `max_tokens_exceeded` counts as too large,
  // another message as a plain failure. A 200 whose body cannot be parsed is still a failed call.
  const Case cases[] = {
      {{.status = 400, .body = R"({"error":{"message":"max_tokens_exceeded: 70000"}})"}, FailureKind::request_too_large, true},
      {{.status = 400, .body = R"({"error":{"message":"bad field"}})"}, FailureKind::failure, false},
      {{.status = 401, .body = R"({"error":{"message":"no"}})"}, FailureKind::auth, false},
      {{.status = 429, .body = R"({"error":{"message":"slow"}})"}, FailureKind::rate_limit, false},
      {{.status = 503, .body = R"({"error":{"message":"down"}})"}, FailureKind::provider_error, false},
      {{.status = 200, .body = "not json"}, FailureKind::unreadable_answer, false},
  };
  for (const Case& c : cases) {
    service.fake.push(c.reply);
    const std::string id = fresh_session_id("errors");
    session::SessionIdScope scope(id);
    auto result = run_decision_evaluation(service.config, DecisionAsker::condense, nlohmann::json::object(), two_questions());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().too_large, c.too_large) << result.error().message;
    auto rows = RowRecorder::for_session(id);
    ASSERT_EQ(rows.size(), 1u) << result.error().message;
    const auto& row = std::get<CallRecord>(rows[0]);
    EXPECT_TRUE(row.failed);
    EXPECT_EQ(row.failure, c.kind) << result.error().message;
    EXPECT_EQ(row.label, "condense");
    EXPECT_EQ(row.model, "inception:mercury-decide");
  }
  EXPECT_EQ(service.fake.request_count(), std::size(cases));  // an early error sends no second request
}

TEST_F(DecisionLayer, AnswersMustFitTheirQuestions) {
  // Wraps the answers in an otherwise complete reply, so that acceptance depends on the answers
  // alone.
  auto body = [](nlohmann::json answers) {
    return nlohmann::json{{"model", "mercury-decide"}, {"answers", answers}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}.dump();
  };
  const nlohmann::json noul = {{"type", "noul"}, {"noul", 0.5}};
  const nlohmann::json choice = {{"type", "choice"}, {"choice", "keep"}, {"probabilities", {{"keep", 1.0}}}, {"confidence", 1.0}};
  const nlohmann::json refusal = {{"type", "refusal"}};
  struct Case {
    nlohmann::json answers;
    bool valid;
  };
  // A refusal fits either question type. An answer of the other question's type, or no answer for
  // `which`, makes the whole response invalid, even though `holds` may be answered properly.
  const Case cases[] = {
      {{{"holds", noul}, {"which", choice}}, true},
      {{{"holds", refusal}, {"which", refusal}}, true},
      {{{"holds", choice}, {"which", choice}}, false},
      {{{"holds", noul}, {"which", noul}}, false},
      {{{"holds", noul}}, false},
  };
  for (const Case& c : cases) {
    service.fake.push({.body = body(c.answers)});
    const std::string id = fresh_session_id("fit");
    session::SessionIdScope scope(id);
    auto result = run_decision_evaluation(service.config, DecisionAsker::plan, nlohmann::json::object(), two_questions());
    EXPECT_EQ(result.has_value(), c.valid) << c.answers.dump();
    if (!c.valid) {
      EXPECT_EQ(result.error(), (DecisionFailure{false, "invalid response"}));
    }
    // Answered either way: the call stays booked as a success.
    EXPECT_EQ(settle(id).accounting.kinds.at(CallPurpose::evaluate).calls, 1u);
  }
}

TEST_F(DecisionLayer, DisabledAskersAskNothing) {
  // Each flag switches off one asker: `recall` its namesake, `compaction` the `compression` asker.
  service.config.decision.recall = false;
  service.config.decision.compaction = false;
  for (DecisionAsker asker : {DecisionAsker::recall, DecisionAsker::compression}) {
    const std::string id = fresh_session_id("disabled");
    session::SessionIdScope scope(id);
    EXPECT_EQ(ask_decision_model(service.config, asker, nlohmann::json::object(), two_questions()), std::nullopt);
    // Books equal to fresh ones mean that a disabled asker is not even counted as
    // `decision_unavailable`.
    EXPECT_EQ(settle(id).accounting, SupervisorAccounting::fresh());
  }
  // An empty model name turns off `gate` too, which the two flags above do not cover.
  service.config.decision.model.clear();
  EXPECT_EQ(ask_decision_model(service.config, DecisionAsker::gate, nlohmann::json::object(), two_questions()), std::nullopt);
  EXPECT_EQ(service.fake.request_count(), 0u);
}

TEST_F(DecisionLayer, UnavailableAnswersAreCountedAndLoggedOnlyAtDebug) {
  for (auto level : {config::LogLevel::info, config::LogLevel::debug}) {
    config::LoadedConfig thread_config;
    thread_config.log_level = level;
    config::install_thread_config(thread_config);
    // Pushed in each round, because a queued reply serves one request; the second round would
    // otherwise get the default answer.
    service.fake.push({.status = 500, .body = R"({"error":{"message":"boom"}})"});
    const std::string id = fresh_session_id("unavailable");
    session::SessionIdScope scope(id);
    ::testing::internal::CaptureStderr();
    auto answers = ask_decision_model(service.config, DecisionAsker::authorizer, nlohmann::json::object(), two_questions());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers, std::nullopt);
    if (level == config::LogLevel::debug) {
      EXPECT_NE(err.find("\tevaluate authorizer unavailable: inception API error (500): boom"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("evaluate"), std::string::npos) << err;
    }
    // The outcome is counted at both levels; the log level affects only the line on standard
    // error.
    EXPECT_EQ(outcome_count(settle(id).accounting, Mechanic::authorize, MechanicOutcome::decision_unavailable), 1u);
  }
}

// Timing: the hedge after one second, and the five-second deadline. The
// bounds are loose on purpose: the slow first request would answer at 4.5 s,
// which leaves the hedge's own request (slow in a sanitized build) room below
// the 4 s bound.
TEST_F(DecisionLayer, ASlowFirstRequestIsHedgedAndTheFasterAnswerWins) {
  // Only the first request is slow. The hedge finds the queue empty and gets the default reply
  // without this delay.
  service.fake.push({.delay = 4500ms});
  const std::string id = fresh_session_id("hedge");
  session::SessionIdScope scope(id);
  const auto start = std::chrono::steady_clock::now();
  auto result = ask_decision_model_timed(service.config, DecisionAsker::gate, nlohmann::json::object(), two_questions());
  const double took = seconds_since(start);
  ASSERT_TRUE(result.has_value());
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 4.0);  // not waiting for the slow first request
  EXPECT_EQ(service.fake.request_count(), 2u);
  auto books = settle(id).accounting;
  EXPECT_EQ(outcome_count(books, Mechanic::gate, MechanicOutcome::hedged), 1u);
  // Two requests went out, but one call is booked. The time the caller spent waiting goes under
  // the `gate` purpose instead of `evaluate`.
  EXPECT_EQ(books.kinds.at(CallPurpose::evaluate).calls, 1u);
  EXPECT_EQ(books.seams.at(DecisionAsker::gate).calls, 1u);
  EXPECT_GE(books.kinds.at(CallPurpose::gate).blocking_wall_time_ms, 900u);
  // The abandoned first request runs on a counted thread: the exit flush
  // stops it and waits for it.
  detached_threads::stop_all();
  EXPECT_EQ(detached_threads::running(), 0u);
}

TEST_F(DecisionLayer, AFastAnswerIsNotHedged) {
  const std::string id = fresh_session_id("fast");
  session::SessionIdScope scope(id);
  ASSERT_TRUE(run_decision_evaluation(service.config, DecisionAsker::gate, nlohmann::json::object(), two_questions()));
  EXPECT_EQ(service.fake.request_count(), 1u);
  EXPECT_EQ(outcome_count(settle(id).accounting, Mechanic::gate, MechanicOutcome::hedged), 0u);
}

TEST_F(DecisionLayer, AFailedFirstRequestWaitsForTheSecond) {
  // The first request fails at about 2 s, after the hedge left at about 1 s. The hedge answers at
  // about 3 s, within the deadline, so the failure must not end the wait. An error that arrives
  // before the hedge ends the evaluation at once, as `ErrorsMapToFailureKinds` shows.
  service.fake.push({.status = 500, .body = R"({"error":{"message":"late"}})", .delay = 2s});
  service.fake.push({.delay = 2s});
  const std::string id = fresh_session_id("second");
  session::SessionIdScope scope(id);
  auto result = run_decision_evaluation(service.config, DecisionAsker::gate, nlohmann::json::object(), two_questions());
  EXPECT_TRUE(result.has_value());
  auto rows = RowRecorder::for_session(id);
  ASSERT_EQ(rows.size(), 2u);  // hedged, then the one successful call
  EXPECT_FALSE(std::get<CallRecord>(rows[1]).failed);
}

TEST_F(DecisionLayer, NothingIsWaitedForPastTheDeadline) {
  // Set as the default instead of pushed, so that the first request and its hedge are both slower
  // than the deadline.
  service.fake.set_default_delay(20s);
  const std::string id = fresh_session_id("deadline");
  session::SessionIdScope scope(id);
  const auto start = std::chrono::steady_clock::now();
  auto result = ask_decision_model_timed(service.config, DecisionAsker::distill, nlohmann::json::object(), two_questions());
  const double took = seconds_since(start);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (DecisionFailure{false, "timeout"}));
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 6.5);
  EXPECT_EQ(service.fake.request_count(), 2u);
  auto rows = RowRecorder::for_session(id);
  ASSERT_EQ(rows.size(), 3u);  // hedged, the failed call, unavailable
  const auto& call = std::get<CallRecord>(rows[1]);
  EXPECT_EQ(call.failure, FailureKind::timeout);
  // The recorded time covers the whole wait from the first request; measured from the hedge it
  // would be about 4000 ms.
  EXPECT_GE(call.ms, 4900u);
  EXPECT_LT(call.ms, 6500u);
  EXPECT_EQ(call.label, "distill");
}

TEST(DecisionRequest, ModelMustMatchTheDecisionModel) {
  ev::EvaluationRequest request;
  request.model = "other";
  // The request's model is compared with the configured name before anything is sent, and the
  // error quotes both.
  auto result = evaluate_decision_request("inception:mercury-decide", std::move(request));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "invalid evaluation request: request model 'other' does not match 'inception:mercury-decide'");
  auto unknown = evaluate_decision_request("nowhere:x", ev::EvaluationRequest{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ev::EvaluationError::Kind::UnsupportedProvider);
}

TEST(TokenEstimate, DigitsCountOneEach) {
  EXPECT_EQ(count_tokens_digits_apart(""), 0u);
  EXPECT_EQ(count_tokens_digits_apart("12345"), 5u);
  // Eight digits count one each, and the two dashes are added at their own estimate. One token per
  // digit is what lets `state_of` and `question_of` reach an exact size by repeating a digit.
  EXPECT_EQ(count_tokens_digits_apart("2024-01-01"), 8u + 2 * count_tokens_digits_apart("-"));
  EXPECT_EQ(count_tokens_digits_apart(compact_state_text(nlohmann::json(12345))), 5u);
}

}  // namespace
}  // namespace wendro::supervisor
