#pragma once
// The supervisor's one path to its main model: one system prompt and one user
// prompt sent to the model of the configuration's `[model]` profile, with the
// input size checked against the model's limit, answers that come back empty
// asked again, and every call booked under its purpose.
//
// Calls block the calling thread; the cancel signal is the request's stop
// token, which the provider call watches as well.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "wendro/accounting/mechanics.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/core/one_shot.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/accounting.hpp"

namespace wendro::chat {

using lumolib::llm::Json;

// What a call is for: the thirteen purposes a main-model call is booked under.
using CompletionPurpose = record::CallKind;
// The booking label: the purpose's own name ("recall", "gate", …, "evaluate").
std::string_view completion_purpose_label(CompletionPurpose purpose);

// How a failed model call is recorded.
using accounting::FailureKind;
// The kind of a failed call, read from the whole error chain.
FailureKind classify_call_failure(const Error& error);

// Every attempt came back empty. Message: "Provider '{}' returned an empty
// response (finish_reason={}, no content or tool calls) for model '{}' after {} attempt(s)".
struct EmptyCompletionError : ErrorDetail {
  std::string provider;
  std::string model;
  std::optional<std::string> finish_reason;
  std::uint32_t attempts = 0;
  std::string message() const;
};

// One tool the agent declared for its session.
struct SessionTool {
  std::string name;
  std::string description;
  Json input_schema;
  std::optional<bool> read_only_hint;  // the declared read-only flag, when the tool states one
};

// The current session's declared tools, in their order; empty outside a session.
std::vector<SessionTool> list_session_tools();

// What one successful call books.
struct BookedCall {
  CompletionPurpose purpose = CompletionPurpose::gate;
  std::string_view label;
  std::string_view model;  // the profile's "provider:model"
  const lumolib::llm::TokenUsage* usage = nullptr;
  std::uint64_t elapsed_ms = 0;
};

// The services a call uses beyond the provider library. The process-wide set
// resolves providers with the factory, books with the accounting and lists the
// session's declared tools.
struct ChatServices {
  std::function<Result<lumolib::llm::ProviderSelection>(std::string_view)> resolve_provider;
  // The current session's declared tools; empty outside a session.
  std::function<std::vector<SessionTool>()> list_session_tools;
  std::function<void(const BookedCall&)> book_model_call;
  std::function<void()> flush_task_detached_bank;
  std::function<void(std::string_view label, std::string_view model, std::uint64_t elapsed_ms, FailureKind kind)>
      log_model_call;
};
// Each member left empty keeps the default.
void install_chat_services(ChatServices services);
std::shared_ptr<const ChatServices> chat_services();

// Model calls made on this thread while the scope lives are made for a caller
// that stops waiting at `deadline`: they give up rather than start a retry
// wait that would end at or after it. A nested scope keeps the earlier of
// the two deadlines.
class CallDeadlineScope {
 public:
  explicit CallDeadlineScope(std::optional<std::chrono::steady_clock::time_point> deadline);
  ~CallDeadlineScope();
  CallDeadlineScope(const CallDeadlineScope&) = delete;
  CallDeadlineScope& operator=(const CallDeadlineScope&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};
std::optional<std::chrono::steady_clock::time_point> current_call_deadline();

// The model profile a call uses: the override laid over `[model]`; with
// `quick_retry`, a 1-second retry base delay and 4 retries.
config::ModelProfile effective_model_profile(const config::LoadedConfig& config, bool quick_retry);

// The input size of a request in tokens: per message its role's tokens + 3
// and its content's tokens, + 3 once; per tool its {"description",
// "input_schema", "name"} JSON's tokens + 5, + 10 once when there are tools.
std::uint64_t estimate_input_tokens(const std::vector<lumolib::llm::Message>& messages,
                                    const std::vector<SessionTool>& tools);

// The provider request of one attempt.
struct ChatRequestParts {
  const std::vector<lumolib::llm::Message>* messages = nullptr;
  std::string_view model;          // the model part, without the provider
  std::string_view provider_name;  // decides whether the request transport is passed
  const config::ModelProfile* profile = nullptr;
  config::ReasoningEffort reasoning_effort = config::ReasoningEffort::none;
  std::optional<std::string> session_id;
  std::optional<std::stop_token> cancel;
  const std::optional<Json>* response_schema = nullptr;
  lumolib::llm::RetryNotifier retry_notifier;  // null: retries print nothing
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: the caller waits as long as it takes
};
lumolib::llm::ChatRequest build_chat_request(const ChatRequestParts& parts);

// Sends the two prompts and returns the last attempt's answer.
Result<lumolib::llm::ProviderResponse> complete_chat(std::string_view system_prompt, std::string_view user_prompt,
                                                     const std::optional<Json>& response_schema,
                                                     const config::LoadedConfig& config,
                                                     const std::optional<std::stop_token>& cancel, bool quick_retry,
                                                     CompletionPurpose purpose);
Result<lumolib::llm::ProviderResponse> complete_chat(std::string_view system_prompt, std::string_view user_prompt,
                                                     const std::optional<Json>& response_schema,
                                                     const config::LoadedConfig& config,
                                                     const std::optional<std::stop_token>& cancel, bool quick_retry,
                                                     CompletionPurpose purpose, const ChatServices& services);

// One request for plain answer text: the two prompts, the cancel signal the
// call watches and the purpose it is booked under. The session the call
// belongs to is the one whose context the calling thread runs in.
struct TextRequest {
  std::string system_text;
  std::string user_text;
  std::optional<std::stop_token> cancel;
  CompletionPurpose purpose = CompletionPurpose::gate;
  // The output limit of this call in place of the profile's `max_tokens`.
  std::optional<std::uint32_t> max_tokens;
};

// Runs `complete_chat` for the request and keeps only the answer text (empty
// when the model answered nothing). Errors come back unchanged; no time limit
// or retry is added to those of `complete_chat`.
Result<std::string> complete_to_text(const TextRequest& request, const config::LoadedConfig& config);
Result<std::string> complete_to_text(const TextRequest& request, const config::LoadedConfig& config,
                                     const ChatServices& services);

// A model call running on a thread of its own, in the task values (session,
// accounting, collector) of the thread that started it. Dropping it before
// the answer is in stops the inner call; the exit flush stops it as well.
template <typename T>
class PendingCompletion {
 public:
  PendingCompletion(one_shot::Receiver<T> answer, std::shared_ptr<std::stop_source> stop)
      : answer_(std::move(answer)), stop_(std::move(stop)) {}
  PendingCompletion(PendingCompletion&&) noexcept = default;
  PendingCompletion& operator=(PendingCompletion&& other) noexcept {
    if (this != &other) {
      drop();
      answer_ = std::move(other.answer_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  PendingCompletion(const PendingCompletion&) = delete;
  PendingCompletion& operator=(const PendingCompletion&) = delete;
  ~PendingCompletion() { drop(); }

  // Waits for the answer; none when `cancel` is raised first.
  std::optional<T> wait(std::stop_token cancel = {}) {
    std::optional<T> out;
    answer_.wait(cancel, out);
    return out;
  }
  // Waits at most until `deadline`; an answer that is ready wins over a
  // deadline that has passed too. None when the deadline came first.
  template <typename Clock, typename Duration>
  std::optional<T> wait_until(std::chrono::time_point<Clock, Duration> deadline, std::stop_token cancel = {}) {
    std::optional<T> out;
    answer_.wait_until(cancel, deadline, out);
    return out;
  }

 private:
  void drop() {
    if (stop_) stop_->request_stop();
    stop_.reset();
  }
  one_shot::Receiver<T> answer_;
  std::shared_ptr<std::stop_source> stop_;
};

// Moves the request into `complete_to_text` on a thread of its own. The
// request's own cancel signal still stops the call.
PendingCompletion<Result<std::string>> poll_complete_to_text(TextRequest request, const config::LoadedConfig& config);

// The extraction's request to the main model: booked as `distill`, with a
// cancel signal of its own that nothing outside raises.
Result<std::string> ask_extraction_model(std::string system_text, std::string user_text,
                                         const config::LoadedConfig& config);

// One request for a JSON answer (`ask_model_for_json`) raced against a time
// limit: the answer as that call gives it when it comes in time, none when
// the limit passes first (the inner call is then stopped).
std::optional<Result<Json>> poll_timed_completion(std::string system_text, std::string user_text,
                                                  std::optional<Json> response_schema,
                                                  const config::LoadedConfig& config, CompletionPurpose purpose,
                                                  std::chrono::milliseconds limit,
                                                  std::optional<std::stop_token> cancel = std::nullopt);

// A JSON value found in a model's answer and its text as the answer gives it.
// A reader of records reads the text, where a key given twice in one object
// still shows; the value keeps one of them.
struct JsonAnswer {
  Json value;
  std::string text;
};

// Runs `complete_chat` (the schema is sent only to a model with strict
// schemas) and returns the structured output, else the JSON value found in
// the answer text.
Result<JsonAnswer> ask_model_for_json_answer(std::string_view system_prompt, std::string_view user_prompt,
                                             const std::optional<Json>& response_schema,
                                             const config::LoadedConfig& config,
                                             const std::optional<std::stop_token>& cancel, bool quick_retry,
                                             CompletionPurpose purpose);
Result<JsonAnswer> ask_model_for_json_answer(std::string_view system_prompt, std::string_view user_prompt,
                                             const std::optional<Json>& response_schema,
                                             const config::LoadedConfig& config,
                                             const std::optional<std::stop_token>& cancel, bool quick_retry,
                                             CompletionPurpose purpose, const ChatServices& services);
// The value of `ask_model_for_json_answer` alone.
Result<Json> ask_model_for_json(std::string_view system_prompt, std::string_view user_prompt,
                                const std::optional<Json>& response_schema, const config::LoadedConfig& config,
                                const std::optional<std::stop_token>& cancel, bool quick_retry,
                                CompletionPurpose purpose);
Result<Json> ask_model_for_json(std::string_view system_prompt, std::string_view user_prompt,
                                const std::optional<Json>& response_schema, const config::LoadedConfig& config,
                                const std::optional<std::stop_token>& cancel, bool quick_retry,
                                CompletionPurpose purpose, const ChatServices& services);

// One JSON value in a model's answer: the whole trimmed text, a fenced block,
// or the first bracketed span that parses; none when there is none.
std::optional<JsonAnswer> extract_json_value(std::string_view text);

}  // namespace wendro::chat
