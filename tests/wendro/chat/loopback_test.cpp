// The OpenAI-compatible loopback vendor, read with the provider library's
// HTTP client and event-stream reader, and the chat call driven through it.
#include <gtest/gtest.h>

#include <chrono>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/error.hpp"
#include "lumolib/llm/sse.hpp"
#include "tests/support/openai_fake.hpp"
#include "wendro/chat/completion.hpp"

namespace wendro::chat {
namespace {

using namespace std::chrono_literals;
namespace http = lumolib::http;
namespace llm = lumolib::llm;
using wendro::testing::ChatAnswer;
using wendro::testing::OpenAiFake;

// The body is serialized at the moment of the call, so a test must finish changing its JSON first.
http::Request chat_request(const OpenAiFake& fake, const Json& body) {
  http::Request request;
  request.url = fake.base_url() + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer test-key"}};
  request.body = body.dump();
  return request;
}

// There is no "stream" key, so the vendor answers with one plain document; the streaming tests
// copy this value and add the key.
const Json kBody = {{"model", "m-1"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};

// Fills every part that a stream has to carry and reassemble. The accented letters and the dash
// take several bytes in UTF-8, so a damaged encoding would show in the comparison.
ChatAnswer rich_answer() {
  ChatAnswer answer;
  answer.content = "Héllo, wörld — done.";
  answer.reasoning = "First I looked.";
  // The arguments are a string that itself contains JSON, as the Chat Completions format has it,
  // hence the escaped quotes.
  answer.tool_calls = Json::array({{{"id", "call_1"}, {"type", "function"},
                                    {"function", {{"name", "Bash"}, {"arguments", "{\"command\":\"ls\"}"}}}}});
  answer.finish_reason = "tool_calls";
  answer.prompt_tokens = 31;
  answer.completion_tokens = 7;
  answer.reasoning_tokens = 3;
  return answer;
}

// Shared by the plain and the streamed test, which holds the event reader to rebuilding the same
// document that an unstreamed answer delivers.
void expect_rich_document(const Json& document) {
  const Json& choice = document.at("choices").at(0);
  EXPECT_EQ(choice.at("message").at("content"), "Héllo, wörld — done.");
  EXPECT_EQ(choice.at("message").at("reasoning_content"), "First I looked.");
  EXPECT_EQ(choice.at("message").at("tool_calls").at(0).at("function").at("name"), "Bash");
  EXPECT_EQ(choice.at("finish_reason"), "tool_calls");
  EXPECT_EQ(document.at("usage").at("prompt_tokens"), 31);
  EXPECT_EQ(document.at("usage").at("completion_tokens_details").at("reasoning_tokens"), 3);
}

TEST(OpenAiFake, AnswersPlainJsonAndRecordsTheRequest) {
  OpenAiFake fake;
  fake.then(rich_answer());
  fake.start();
  auto answer = http::shared_http_client().send(chat_request(fake, kBody));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("content-type"), std::optional<std::string_view>("application/json"));
  expect_rich_document(Json::parse(answer->body));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, kBody);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer test-key");
}

TEST(OpenAiFake, StreamsChunksThatTheEventReaderAssembles) {
  OpenAiFake fake;
  ChatAnswer answer = rich_answer();
  // Set before the answer is queued and before its events are listed below, so that both use the
  // same cut.
  answer.piece_bytes = 3;
  fake.then(answer);
  fake.start();
  Json body = kBody;
  body["stream"] = true;
  // Lists the script's events without the network. The content is 24 bytes long, which makes 8
  // pieces of three bytes; the reasoning, the tool call and the end marker come on top, hence more
  // than 8.
  auto events = OpenAiFake::stream_events(answer, "m-1");
  EXPECT_GT(events.size(), 8u);  // the text really arrives in pieces
  EXPECT_EQ(events.back(), "[DONE]");

  // The 5 s limit the whole request, the 2 s the wait for the next data.
  auto streamed = llm::read_sse_stream(chat_request(fake, body), 5s, 2s,
                                       llm::ExtraHeaders{{"X-Model-Purpose", "supervisor"}}, llm::StreamDialect::Chat);
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(streamed->status, 200);
  expect_rich_document(Json::parse(streamed->body));
  EXPECT_EQ(fake.requests().at(0).header("x-model-purpose"), "supervisor");
  // chat_request sets no Accept header, so this one comes from the event reader.
  EXPECT_EQ(fake.requests().at(0).header("accept"), "text/event-stream");
}

// The three requests below take the scripted answers in the order they were queued, so calls and
// scripts must be kept in step.
TEST(OpenAiFake, PlaysScriptedFailuresDelaysAndCutStreams) {
  OpenAiFake fake;
  ChatAnswer limited;
  limited.status = 429;
  limited.error_message = "slow down";
  limited.headers = {{"Retry-After", "2"}};
  ChatAnswer stalled;
  stalled.content = "late";
  stalled.chunk_pause = 600ms;
  ChatAnswer cut;
  cut.content = "half an answer";
  cut.cut_stream = true;
  fake.then(limited).then(stalled).then(cut);
  fake.start();

  // A 429 is still a successful send: the client's error is for requests that got no response, and
  // judging the status is left to the caller.
  auto refused = http::shared_http_client().send(chat_request(fake, kBody));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->header("retry-after"), std::optional<std::string_view>("2"));
  EXPECT_EQ(Json::parse(refused->body).at("error").at("message"), "slow down");

  Json body = kBody;
  body["stream"] = true;
  // Without an overall limit, only the 200 ms wait for data can end this call, and the scripted
  // pause of 600 ms exceeds it.
  auto timed_out = llm::read_sse_stream(chat_request(fake, body), std::nullopt, 200ms, std::nullopt,
                                        llm::StreamDialect::Chat);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().outermost(), "Stream timed out after 200ms without response data");

  // The limits are generous here, so the failure comes from the missing end marker. Half an answer
  // has to be an error and must not pass as a complete one.
  auto ended = llm::read_sse_stream(chat_request(fake, body), 5s, 2s, std::nullopt, llm::StreamDialect::Chat);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().outermost(), "Chat stream ended before its terminal event");
  // One request per call: the reader does not retry by itself.
  EXPECT_EQ(fake.requests().size(), 3u);
}

// A provider of the tests that speaks the OpenAI-compatible protocol to the
// loopback vendor with streaming on.
class LoopbackProvider : public llm::LlmProvider {
 public:
  // The URL is expected without a trailing slash, since the endpoint path is appended with its
  // own.
  explicit LoopbackProvider(std::string base_url) : base_url_(std::move(base_url)) {}
  std::string provider_name() const override { return "loopback"; }
  Result<std::string> api_key() const override { return std::string("test-key"); }

  // Turns the request into a Chat Completions body, reads the stream as one assembled document and
  // maps that back to a ProviderResponse. Reader errors are passed on as they are, while a status
  // other than 200 becomes a provider error, so the caller can tell the two apart.
  Result<llm::ProviderResponse> chat_completion(llm::ChatRequest request) const override {
    // Indexed by the numeric value of the effort, so the order must match the enum's. A level
    // added to the enum needs its name at the same position here.
    static constexpr std::string_view kEfforts[] = {"none", "low", "medium", "high", "xhigh", "max"};
    Json body = {{"model", request.model}, {"stream", true}, {"stream_options", {{"include_usage", true}}}};
    body["messages"] = Json::array();
    for (const llm::Message& message : request.messages)
      body["messages"].push_back({{"role", message.role}, {"content", message.content}});
    if (request.max_tokens) body["max_tokens"] = request.max_tokens;
    if (request.reasoning_effort) body["reasoning_effort"] = kEfforts[static_cast<int>(*request.reasoning_effort)];
    http::Request wire;
    wire.url = base_url_ + "/chat/completions";
    wire.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer test-key"}};
    wire.body = body.dump();
    if (request.cancel_signal) wire.stop = *request.cancel_signal;
    auto answer = llm::read_sse_stream(std::move(wire), request.request_timeout, request.stream_timeout,
                                       request.extra_headers, llm::StreamDialect::Chat);
    if (!answer) return fail(std::move(answer.error()));
    // Must come before the parsing below, because a refusal's body has no "choices" to read.
    if (answer->status != 200)
      return fail(llm::provider_failure(llm::ProviderError::api_error("loopback", answer->status, answer->body)));
    Json document = Json::parse(answer->body);
    const Json& choice = document.at("choices").at(0);
    llm::ProviderResponse response;
    // An answer that ended while still reasoning may carry no content key; the default then gives
    // an empty string.
    response.content = choice.at("message").value("content", std::string());
    // The format allows a null finish reason, which could not be converted to a string.
    if (choice.at("finish_reason").is_string()) response.finish_reason = choice.at("finish_reason");
    if (auto reasoning = choice.at("message").find("reasoning_content"); reasoning != choice.at("message").end())
      response.thinking = llm::ThinkingBlock{*reasoning, 0};
    response.exchange.usage.input_tokens = document.at("usage").at("prompt_tokens");
    response.exchange.usage.output_tokens = document.at("usage").at("completion_tokens");
    return response;
  }

 private:
  std::string base_url_;
};

// The first answer spends its budget on reasoning and stops with "length" and no text. The call
// must then ask once more with reasoning turned off and return the second answer.
TEST(CompleteChatEndToEnd, RetriesAnAnswerCutByTheBudgetOverTheWire) {
  OpenAiFake fake;
  ChatAnswer cut;
  cut.reasoning = "thinking and thinking";
  cut.finish_reason = "length";
  ChatAnswer done;
  done.content = "The work is complete.";
  done.prompt_tokens = 40;
  done.completion_tokens = 6;
  fake.then(cut).then(done);
  fake.start();

  ChatServices services;
  // Drops the provider prefix, so "loopback:m-2" gives "m-2". A name without a colon would pass
  // whole, since npos + 1 wraps round to 0.
  services.resolve_provider = [&](std::string_view text) -> Result<llm::ProviderSelection> {
    return llm::ProviderSelection{std::make_unique<LoopbackProvider>(fake.base_url()),
                                  std::string(text.substr(text.find(':') + 1))};
  };
  services.list_session_tools = [] { return std::vector<SessionTool>{}; };
  std::vector<llm::TokenUsage> booked;
  // Copies the usage out, so nothing here depends on how long the booked call lives.
  services.book_model_call = [&](const BookedCall& call) { booked.push_back(*call.usage); };
  services.flush_task_detached_bank = [] {};
  services.log_model_call = [](std::string_view, std::string_view, std::uint64_t, FailureKind) {};

  config::LoadedConfig config;
  config.model.name = "loopback:m-2";
  // A high effort to begin with makes the drop to "none" on the retry visible.
  config.model.reasoning_effort = config::ReasoningEffort::high;
  // One retry is exactly what the script needs: the cut answer, then the complete one.
  config.model.max_retries = 1;
  config.model.stream_timeout_seconds = 5;
  auto answer = complete_chat("You verify.", "Done?", std::nullopt, config, std::nullopt, false,
                              CompletionPurpose::condense, services);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "The work is complete.");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests carry the same two messages, so the reasoning that was cut off is not fed back
  // into the retry.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("x-model-purpose"), "supervisor");
    EXPECT_EQ(request.body.at("model"), "m-2");
    EXPECT_EQ(request.body.at("messages"), Json::parse(R"([{"role":"system","content":"You verify."},
                                                            {"role":"user","content":"Done?"}])"));
  }
  EXPECT_EQ(requests[0].body.at("reasoning_effort"), "high");
  EXPECT_EQ(requests[1].body.at("reasoning_effort"), "none");
  // Two requests but one booking: the 40 and 6 tokens belong to the second answer, and the cut one
  // does not reach this hook.
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0].input_tokens, 40u);
  EXPECT_EQ(booked[0].output_tokens, 6u);
}

}  // namespace
}  // namespace wendro::chat
