// The supervisor's chat call: the request it sends, its refusals, the
// empty-answer attempts, and what it books.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include "tests/wendro/chat/scripted_provider.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::chat {
namespace {

using namespace std::chrono_literals;
using testing::Books;
using testing::Script;
using ::testing::HasSubstr;

// Runs complete_chat against a scripted provider. A test queues answers in script_ or changes its
// limits, makes the call, and then looks at the requests the script recorded and at the usage and
// failures in books_.
class CompleteChatTest : public ::testing::Test {
 protected:
  CompleteChatTest() {
    // The part before the colon picks the provider and the part after it is the model name sent:
    // requests carry "model-a", while the booked entries keep the full name.
    config_.model.name = "fake:model-a";
    config_.model.reasoning_effort = config::ReasoningEffort::high;
    config_.model.max_tokens = 900;
    // Two retries mean up to three attempts at an answer. The same number also goes out with the
    // request.
    config_.model.max_retries = 2;
    config_.model.retry_timeout = 7;
    config_.model.request_timeout_seconds = 60;
    config_.model.stream_timeout_seconds = 0;
  }

  Result<lumolib::llm::ProviderResponse> call(const std::optional<Json>& schema = std::nullopt,
                                              CompletionPurpose purpose = CompletionPurpose::plan,
                                              bool quick_retry = false) {
    return complete_chat("You check work.", "Is it done?", schema, config_, cancel_, quick_retry, purpose,
                         testing::scripted_services(script_, books_));
  }

  config::LoadedConfig config_;
  std::optional<std::stop_token> cancel_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Books> books_ = std::make_shared<Books>();
};

TEST_F(CompleteChatTest, SendsTwoPlainMessagesWithTheProfileSettings) {
  script_->answers.push_back(testing::answer("Yes."));
  config_.model_override.max_tokens = 1200;  // the override wins over [model]
  // Taken before the call, so that the messages' timestamps have a lower bound to be checked
  // against.
  const std::uint64_t before = lumolib::llm::unix_now();
  auto answer = call(Json{{"type", "object"}});
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "Yes.");

  ASSERT_EQ(script_->requests.size(), 1u);
  const auto& request = script_->requests[0];
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, "system");
  EXPECT_EQ(request.messages[0].content, "You check work.");
  EXPECT_EQ(request.messages[1].role, "user");
  EXPECT_EQ(request.messages[1].content, "Is it done?");
  for (const auto& message : request.messages) {
    // A bare message with the same role, content and time is compared as a whole, which would
    // catch another field set by mistake.
    lumolib::llm::Message bare;
    bare.role = message.role;
    bare.content = message.content;
    bare.timestamp = message.timestamp;
    EXPECT_EQ(message, bare);  // nothing else is set
    EXPECT_GE(message.timestamp, before);
  }
  EXPECT_EQ(request.model, "model-a");
  EXPECT_EQ(request.max_tokens, 1200u);
  EXPECT_EQ(request.max_retries, 2u);
  EXPECT_EQ(request.retry_base_delay, 7s);
  EXPECT_EQ(request.request_timeout, std::optional<lumolib::llm::Duration>(60s));
  EXPECT_FALSE(request.stream_timeout);  // 0 means none
  EXPECT_EQ(request.reasoning_effort, lumolib::llm::ReasoningEffort::High);
  EXPECT_EQ(request.extra_headers, (std::map<std::string, std::string>{{"X-Model-Purpose", "supervisor"}}));
  EXPECT_FALSE(request.tools);
  EXPECT_FALSE(request.session_id);
  ASSERT_TRUE(request.response_format);
  EXPECT_EQ(request.response_format->schema, Json({{"type", "object"}}));
  EXPECT_EQ(request.response_format->kind, lumolib::llm::ResponseFormat::Kind::MatchSchema);
  EXPECT_FALSE(request.chatgpt_websocket || request.stavrin_websocket);
}

TEST_F(CompleteChatTest, RequestTransportGoesOnlyToTheTwoProvidersThatHonourIt) {
  struct Case {
    std::string provider;
    config::RequestTransport transport;
    bool chatgpt;
    bool stavrin;
  };
  // Only the pairing of provider and websocket sets a flag: chatgpt over http gets none, and
  // openai gets none even when the profile asks for websocket.
  for (const Case& c : {Case{"chatgpt", config::RequestTransport::websocket, true, false},
                        Case{"chatgpt", config::RequestTransport::http, false, false},
                        Case{"stavrin", config::RequestTransport::websocket, false, true},
                        Case{"openai", config::RequestTransport::websocket, false, false}}) {
    std::vector<lumolib::llm::Message> messages(2);
    config::ModelProfile profile = config_.model;
    profile.request_transport = c.transport;
    std::optional<Json> schema;
    // Builds the request without a provider or a call, so the provider can be a plain name. The
    // structure holds pointers to messages, profile and schema, which have to live until the
    // function returns.
    auto request = build_chat_request({&messages, "m", c.provider, &profile, config::ReasoningEffort::low,
                                       std::string("sess-1"), std::nullopt, &schema});
    EXPECT_EQ(request.chatgpt_websocket, c.chatgpt) << c.provider;
    EXPECT_EQ(request.stavrin_websocket, c.stavrin) << c.provider;
    EXPECT_EQ(request.session_id, std::optional<std::string>("sess-1"));
    EXPECT_FALSE(request.response_format);
  }
}

TEST_F(CompleteChatTest, CarriesTheCurrentSessionAndTheCancelSignal) {
  // The source is shared by the whole process. It is taken away again right after the call, before
  // an ASSERT can leave the test, or later tests would see a session.
  config::set_session_id_source([] { return std::optional<std::string>("sess-42"); });
  std::stop_source source;
  cancel_ = source.get_token();
  script_->answers.push_back(testing::answer("ok"));
  auto answer = call();
  config::set_session_id_source(nullptr);
  ASSERT_TRUE(answer);
  const auto& request = script_->requests.at(0);
  EXPECT_EQ(request.session_id, std::optional<std::string>("sess-42"));
  ASSERT_TRUE(request.cancel_signal);
  // Stopped only after the call has ended: the request holds a token of the same source, not a
  // copy of its state at the time.
  source.request_stop();
  EXPECT_TRUE(request.cancel_signal->stop_requested());
}

TEST_F(CompleteChatTest, RefusesBeforeSendingAndBooksTheFailure) {
  // Cancelled before anything: the provider is not even resolved.
  std::stop_source stopped;
  stopped.request_stop();
  cancel_ = stopped.get_token();
  auto cancelled = call();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "Request cancelled before validation");
  EXPECT_EQ(script_->resolved, 0);
  // Without the reset the two calls below would stop at the cancel check and not reach their own
  // refusals.
  cancel_.reset();

  script_->structured = false;
  // An empty object still counts as a schema, so support for structured output is required; only
  // leaving the schema out asks for none.
  auto no_schema = call(Json::object());
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().to_string(),
            "Model 'fake:model-a' (provider 'fake') does not support structured output — a JSON schema cannot be "
            "enforced. Use a structured-output-capable model.");

  config_.model.name = "no-provider";
  auto malformed = call();
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().to_string(), "Invalid model format 'no-provider'");

  EXPECT_TRUE(script_->requests.empty());
  // Each refusal is booked as a failed call under the purpose's name, though nothing was sent. No
  // usage is booked, so nothing is flushed.
  ASSERT_EQ(books_->failed.size(), 3u);
  EXPECT_EQ(books_->failed[0].kind, FailureKind::cancelled);
  EXPECT_EQ(books_->failed[0].label, "plan");
  EXPECT_EQ(books_->failed[0].model, "fake:model-a");
  EXPECT_EQ(books_->failed[1].kind, FailureKind::unreadable_answer);  // "schema"
  EXPECT_TRUE(books_->booked.empty());
  EXPECT_EQ(books_->flushes, 0);
}

TEST_F(CompleteChatTest, AnEstimateAtTheLimitIsSentAndOneAboveIsRefused) {
  // The tools of the session are part of the estimate, so they have to be passed to
  // estimate_input_tokens below as well.
  books_->tools = {{"Bash", "Runs a command", Json{{"type", "object"}}}};
  // The same two texts that call() sends, so the estimate here equals the one complete_chat makes.
  std::vector<lumolib::llm::Message> messages(2);
  messages[0].role = "system";
  messages[0].content = "You check work.";
  messages[1].role = "user";
  messages[1].content = "Is it done?";
  const std::uint64_t estimate = estimate_input_tokens(messages, books_->tools);

  script_->max_input = estimate;
  script_->answers.push_back(testing::answer("ok"));
  EXPECT_TRUE(call());
  // One token less than the estimate is refused. The request count below stays at 1, so the
  // refusal comes before sending.
  script_->max_input = estimate - 1;
  auto refused = call();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Input size (" + std::to_string(estimate) + " tokens) exceeds provider limit (" +
                                             std::to_string(estimate - 1) + " tokens) for fake model-a");
  EXPECT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(books_->failed.at(0).kind, FailureKind::failure);
}

TEST(EstimateInputTokens, CountsRolesContentsAndToolsWithTheirOverheads) {
  using lumolib::llm::Message;
  EXPECT_EQ(estimate_input_tokens({}, {}), 0u);
  std::vector<Message> messages(2);
  messages[0].role = "system";
  messages[0].content = "hello world";  // 2 tokens
  messages[1].role = "user";            // empty content adds nothing
  // Per message: 1 token for the role, 3 of overhead and the content, so 6 and 4; the fixed 3 at
  // the end makes 13.
  EXPECT_EQ(estimate_input_tokens(messages, {}), (1 + 3 + 2) + (1 + 3) + 3u);

  std::vector<SessionTool> tools{{"zeta", "Runs it", Json{{"b", 1}, {"a", 2}}}};
  // A tool is counted as compact JSON with its keys sorted at both levels, so a schema given as b,
  // a is counted as a, b.
  const std::string tool_text = R"({"description":"Runs it","input_schema":{"a":2,"b":1},"name":"zeta"})";
  EXPECT_EQ(estimate_input_tokens(messages, tools),
            estimate_input_tokens(messages, {}) + tokens::count_tokens(tool_text) + 5 + 10);
}

TEST(SessionTools, TheProcessServicesListTheCurrentSessionsDeclaredTools) {
  const std::string id = "chat-session-tools";
  record::ToolInfo plain, reader;
  plain.name = "Bash";
  plain.server = "shellhost";
  plain.description = "Runs a command";
  plain.parameters = codec::JsonValue(Json{{"type", "object"}});
  reader.name = "Read";
  reader.read_only = true;
  session::set_session_tools(id, {plain, reader});
  install_chat_services({});  // the process's own services
  const auto list = [] { return chat_services()->list_session_tools(); };
  EXPECT_TRUE(list().empty());  // outside a session
  session::with_session_id(id, [&] {
    const auto tools = list();
    // Inside the lambda a failed ASSERT ends only the lambda, so the cleanup at the end still
    // runs.
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "Bash");
    EXPECT_EQ(tools[0].description, "Runs a command");
    EXPECT_EQ(tools[0].input_schema, (Json{{"type", "object"}}));
    // A tool not marked read-only gives no hint instead of false.
    EXPECT_EQ(tools[0].read_only_hint, std::nullopt);
    EXPECT_EQ(tools[1].read_only_hint, true);
  });
  session::clear_watched_resources(id);
}

TEST_F(CompleteChatTest, ZeroRetriesMakeOneAttemptAndAnEmptyAnswerFails) {
  config_.model.max_retries = 0;
  // White space alone counts as empty. The missing finish reason is what the message shows as
  // None.
  script_->answers.push_back(testing::answer("  \n\t ", std::nullopt));
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(),
            "Provider 'fake' returned an empty response (finish_reason=None, no content or tool calls) for model "
            "'model-a' after 1 attempt(s)");
  // The error also carries typed detail, so a caller can tell this failure apart without parsing
  // the text.
  const auto* detail = answer.error().detail<EmptyCompletionError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->attempts, 1u);
  EXPECT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(books_->failed.at(0).kind, FailureKind::failure);
}

TEST_F(CompleteChatTest, WhatCountsAsAnEmptyAnswer) {
  config_.model.max_retries = 0;
  auto with_call = testing::answer("");
  with_call.tool_calls = std::vector<lumolib::llm::LlmToolCall>{{"c1", "Bash", Json::object()}};
  auto with_output = testing::answer("");
  with_output.structured_output = Json{{"done", true}};
  // A list of calls with nothing in it does not make the answer usable; one call or a structured
  // output does, even with empty text.
  auto empty_calls = testing::answer(" ");
  empty_calls.tool_calls = std::vector<lumolib::llm::LlmToolCall>{};
  struct Case {
    lumolib::llm::ProviderResponse response;
    bool empty;
  };
  for (const Case& c : {Case{with_call, false}, Case{with_output, false}, Case{empty_calls, true},
                        Case{testing::answer("\u3000ok\u3000"), false}}) {
    script_->answers.push_back(c.response);
    auto answer = call();
    EXPECT_EQ(!answer, c.empty);
  }
}

TEST_F(CompleteChatTest, QuickRetryAllowsFiveAttemptsWithTheLibraryRetrySettings) {
  // Would allow ten attempts; quick_retry replaces both this and the 7 second delay.
  config_.model.max_retries = 9;
  auto started = std::chrono::steady_clock::now();
  // No answer is queued, and the script then gives empty ones, so the call uses up its attempts.
  auto answer = call(std::nullopt, CompletionPurpose::plan, true);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().to_string(), HasSubstr("after 5 attempt(s)"));
  ASSERT_EQ(script_->requests.size(), 5u);
  for (const auto& request : script_->requests) {
    EXPECT_EQ(request.max_retries, 4u);
    EXPECT_EQ(request.retry_base_delay, 1s);
  }
  // Five attempts have four pauses between them: 4 times 500 ms. Only the lower bound is checked,
  // since a slow machine may take longer.
  EXPECT_GE(elapsed, 2000ms);  // four pauses of 500 ms
}

TEST_F(CompleteChatTest, AnswersCutByTheOutputBudgetTurnReasoningOffExceptForTheGate) {
  using lumolib::llm::ReasoningEffort;
  // Finish reason "length" with no text means that the output budget ran out, here on reasoning.
  auto cut = testing::answer("", "length");
  cut.thinking = lumolib::llm::ThinkingBlock{"thinking hard", 0};
  for (CompletionPurpose purpose : {CompletionPurpose::plan, CompletionPurpose::gate}) {
    script_->requests.clear();
    script_->answers = {cut, cut, testing::answer("Done.")};
    auto answer = call(std::nullopt, purpose);
    ASSERT_TRUE(answer) << answer.error().to_string();
    ASSERT_EQ(script_->requests.size(), 3u);
    EXPECT_EQ(script_->requests[0].reasoning_effort, ReasoningEffort::High);
    // Asking again with reasoning off leaves the budget for the answer. The gate keeps its
    // configured effort on each attempt and just tries again.
    const ReasoningEffort later = purpose == CompletionPurpose::gate ? ReasoningEffort::High : ReasoningEffort::None;
    EXPECT_EQ(script_->requests[1].reasoning_effort, later);
    EXPECT_EQ(script_->requests[2].reasoning_effort, later);
  }
}

TEST_F(CompleteChatTest, TheLastAttemptCutByTheBudgetFailsWithThatFinishReason) {
  config_.model.max_retries = 1;
  // The two attempts end for different reasons. The message names the last one, and reasoning
  // stays on for the second because the first was not cut by the budget.
  script_->answers = {testing::answer("", "stop"), testing::answer("", "length")};
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(),
            "Provider 'fake' returned an empty response (finish_reason=Some(\"length\"), no content or tool calls) for "
            "model 'model-a' after 2 attempt(s)");
  EXPECT_EQ(script_->requests[1].reasoning_effort, lumolib::llm::ReasoningEffort::High);  // first was "stop"
}

TEST_F(CompleteChatTest, StructuredOutputCutByTheBudgetIsAskedAgainAndOtherFailuresEndTheCall) {
  using lumolib::llm::ProviderError;
  using lumolib::llm::StructuredOutputError;
  // The provider reports this cut as an error and not as an empty answer. It is still treated like
  // one: asked again, with reasoning off.
  auto budget = tl::unexpected(lumolib::llm::provider_failure(ProviderError::from(StructuredOutputError::parsing_failed(
      "provider 'fake' returned no parseable structured output (finish_reason=Some(\"length\"))"))));
  script_->answers = {budget, testing::answer("{\"ok\":true}")};
  auto retried = call(Json::object());
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(script_->requests.size(), 2u);
  EXPECT_EQ(script_->requests[1].reasoning_effort, lumolib::llm::ReasoningEffort::None);

  script_->requests.clear();
  // A 503 is passed on after one request, though two retries are configured; asking again here is
  // kept for missing answers.
  script_->answers = {tl::unexpected(lumolib::llm::provider_failure(ProviderError::api_error("fake", 503, "down")))};
  auto failed = call();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Provider API error: fake - 503: down");
  EXPECT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(books_->failed.back().kind, FailureKind::failure);  // the status is not next to a status word
}

TEST_F(CompleteChatTest, ACancelBetweenAttemptsStopsTheRetries) {
  std::stop_source source;
  cancel_ = source.get_token();
  // Raised while the first request is running. The empty answer that follows would be asked again,
  // but the cancel is seen first.
  script_->on_call = [&] { source.request_stop(); };
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Request cancelled during empty-completion retry");
  EXPECT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(books_->failed.at(0).kind, FailureKind::cancelled);
}

// A caller's deadline goes with each request, and an empty answer is not
// asked again when the pause before the next attempt would outlast it.
TEST_F(CompleteChatTest, ACallersDeadlineTravelsWithTheRequestAndBoundsTheRetries) {
  struct Case {
    std::optional<std::chrono::milliseconds> deadline_in;
    std::size_t attempts;
  };
  // The pause before the next attempt is 500 ms: a deadline in 200 ms does not leave room for it,
  // while 10 s has room for both pauses. With no deadline the three attempts of max_retries 2 run.
  for (const Case c : {Case{std::nullopt, 3}, Case{200ms, 1}, Case{10s, 3}}) {
    script_ = std::make_shared<Script>();
    books_ = std::make_shared<Books>();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (c.deadline_in) deadline = std::chrono::steady_clock::now() + *c.deadline_in;
    // Optional, so that the case without a deadline opens no scope. Both close at the end of each
    // round, the inner first, which leaves no deadline set after the loop.
    std::optional<CallDeadlineScope> bounded, nested;
    if (deadline) {
      bounded.emplace(deadline);
      nested.emplace(*deadline + std::chrono::hours(1));  // a later deadline inside keeps the earlier one
    }
    auto answer = call();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(),
              "Provider 'fake' returned an empty response (finish_reason=None, no content or tool calls) for model "
              "'model-a' after " + std::to_string(c.attempts) + " attempt(s)");
    ASSERT_EQ(script_->requests.size(), c.attempts);
    EXPECT_EQ(script_->requests[0].deadline, deadline);
  }
  EXPECT_FALSE(current_call_deadline());
}

TEST_F(CompleteChatTest, BooksASuccessfulCallUnderItsPurposeAndFlushes) {
  auto response = testing::answer("fine");
  response.exchange.usage.input_tokens = 120;
  response.exchange.usage.output_tokens = 30;
  response.exchange.usage.cost = 0.004;
  script_->answers.push_back(response);
  ASSERT_TRUE(call(std::nullopt, CompletionPurpose::evaluate));
  ASSERT_EQ(books_->booked.size(), 1u);
  EXPECT_EQ(books_->booked[0].purpose, CompletionPurpose::evaluate);
  EXPECT_EQ(books_->booked[0].label, "evaluate");
  EXPECT_EQ(books_->booked[0].model, "fake:model-a");
  EXPECT_EQ(books_->booked[0].usage, response.exchange.usage);
  EXPECT_EQ(books_->flushes, 1);
  EXPECT_TRUE(books_->failed.empty());
}

TEST_F(CompleteChatTest, CompleteToTextKeepsOnlyTheAnswerTextAndPassesErrorsOn) {
  auto response = testing::answer("  The brief.  ");
  response.exchange.usage.input_tokens = 40;
  script_->answers.push_back(response);
  TextRequest request{"You compact.", "{}", std::nullopt, CompletionPurpose::condense};
  // Takes no separate cancel argument: the request carries it, as the second half of the test
  // uses.
  auto text = complete_to_text(request, config_, testing::scripted_services(script_, books_));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "  The brief.  ");  // untouched: trimming is the caller's
  ASSERT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(script_->requests[0].messages.at(0).content, "You compact.");
  EXPECT_EQ(script_->requests[0].messages.at(1).content, "{}");
  ASSERT_EQ(books_->booked.size(), 1u);
  EXPECT_EQ(books_->booked[0].label, "condense");

  std::stop_source stopped;
  stopped.request_stop();
  request.cancel = stopped.get_token();
  auto cancelled = complete_to_text(request, config_, testing::scripted_services(script_, books_));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "Request cancelled before validation");
}

TEST_F(CompleteChatTest, WritesTheBudgetLinesAtTheConfiguredLevel) {
  // The log level comes from the config installed for the process, not from the one passed with
  // the call, so it has to be installed here and put back to none before the assertions.
  config::LoadedConfig logging;
  logging.log_level = config::LogLevel::debug;
  config::install_config(logging);
  config_.model.max_retries = 1;
  auto cut = testing::answer("", "length");
  // 2100 times `r` and three more characters make 2103, although the text has 2104 bytes. The line
  // shows the last 2000 characters: 1997 times `r` and those three.
  cut.thinking = lumolib::llm::ThinkingBlock{std::string(2100, 'r') + "\u00e9nd", 0};
  script_->answers = {cut, testing::answer("ok")};
  ::testing::internal::CaptureStderr();
  auto answer = call();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  logging.log_level = config::LogLevel::none;
  config::install_config(logging);
  ASSERT_TRUE(answer);
  EXPECT_THAT(lines, HasSubstr("Provider 'fake' spent the output budget on 2103 characters of reasoning, ending: " +
                               std::string(1997, 'r') + "\u00e9nd\n"));
  EXPECT_THAT(lines, HasSubstr("Provider 'fake' returned no usable answer (finish_reason=Some(\"length\"), attempt 1/2)"));
  EXPECT_THAT(lines, HasSubstr("Provider 'fake' returned nothing within the output budget (reasoning consumed it) — "
                               "retrying with reasoning off"));
}

// Reuses the fixture, so the same script and books serve a call that returns parsed JSON.
class AskModelForJsonTest : public CompleteChatTest {
 protected:
  Result<Json> ask(const std::optional<Json>& schema) {
    return ask_model_for_json("sys", "user", schema, config_, std::nullopt, false, CompletionPurpose::resolve,
                              testing::scripted_services(script_, books_));
  }
};

TEST_F(AskModelForJsonTest, SendsTheSchemaOnlyToStrictModelsAndPrefersStructuredOutput) {
  // The text holds other JSON with x = 1, so the result 2 can only come from the structured
  // output.
  auto structured = testing::answer("ignored {\"x\":1}");
  structured.structured_output = Json{{"x", 2}};
  script_->answers = {structured};
  auto strict = ask(Json{{"type", "object"}});
  ASSERT_TRUE(strict) << strict.error().to_string();
  EXPECT_EQ(*strict, Json({{"x", 2}}));
  EXPECT_TRUE(script_->requests.at(0).response_format);

  // For a model that is not strict the schema is held back, and the JSON is taken out of the
  // answer's text, here from a fenced block after a sentence.
  script_->strict = false;
  script_->structured = false;  // never asked, since no schema goes out
  script_->answers = {testing::answer("Here it is:\n```json\n{\"x\": 3}\n```")};
  auto lenient = ask(Json{{"type", "object"}});
  ASSERT_TRUE(lenient) << lenient.error().to_string();
  EXPECT_EQ(*lenient, Json({{"x", 3}}));
  EXPECT_FALSE(script_->requests.at(1).response_format);
}

TEST_F(AskModelForJsonTest, AnAnswerWithoutJsonIsRefused) {
  script_->strict = false;
  // Not empty, so the chat call succeeds and is booked. The refusal comes from the search for JSON
  // afterwards.
  script_->answers = {testing::answer("I could not decide.")};
  auto answer = ask(Json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "model 'fake:model-a' returned no JSON object (schema enforced: false)");
  EXPECT_EQ(books_->booked.size(), 1u);  // the call itself succeeded
  EXPECT_TRUE(books_->failed.empty());
}

TEST(ChatBooking, TheProcessWideServicesBookWithTheSupervisorsAccounting) {
  auto script = std::make_shared<Script>();
  auto response = testing::answer("noted");
  response.exchange.usage.input_tokens = 12;
  response.exchange.usage.output_tokens = 3;
  script->answers.push_back(response);
  ChatServices services;
  // Only the provider lookup is scripted; the Books made here are not looked at, so the usage has
  // to arrive through the default booking.
  services.resolve_provider = testing::scripted_services(script, std::make_shared<Books>()).resolve_provider;
  install_chat_services(std::move(services));  // the rest keeps the defaults

  auto collector = std::make_shared<session::CollectorContext>();
  // Makes the collector the current one for this test, so the usage booked during the call lands
  // in it.
  session::CollectorScope scope(collector);
  config::LoadedConfig config;
  config.model.name = "fake:m";
  // Called without services, so it uses the process-wide ones installed above.
  auto answer = complete_chat("s", "u", std::nullopt, config, std::nullopt, false, CompletionPurpose::advise);
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto usage = collector->answer->usage();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].label, "advise");
  EXPECT_EQ(usage[0].calls, 1u);
  EXPECT_EQ(usage[0].input_tokens, 12u);
  EXPECT_EQ(usage[0].output_tokens, 3u);
  // Puts the process's own services back, since the scripted provider would otherwise stay in
  // place for later tests.
  install_chat_services({});
}

}  // namespace
}  // namespace wendro::chat
