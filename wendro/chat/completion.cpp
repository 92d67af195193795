/*
 * Sends a system prompt and a user prompt to a language model and hands back the full response,
 * its text, or a JSON value found in it. The entry points settle the model profile and meet in
 * complete_chat_with_profile, which times run_chat, then logs a failure or books the usage.
 * run_chat validates the request and repeats it while answers come back empty. The service
 * callbacks are shared by the process behind a mutex, while the call deadline belongs to one
 * thread. A deadline must therefore be set on the thread that makes the call, as the timed form
 * does inside its worker.
 */
#include "wendro/chat/completion.hpp"

#include "wendro/core/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lumolib/llm/error.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/traits.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/recording.hpp"
#include "wendro/chat/retry_notice.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/log.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::chat {

namespace {

namespace llm = lumolib::llm;
using Clock = std::chrono::steady_clock;

// run_chat waits this long before it repeats a request, and gives up early when the pause alone
// would reach the call's deadline.
constexpr auto kEmptyAnswerPause = std::chrono::milliseconds(500);
// Counted in Unicode scalars, not bytes, and applied only to the log line: the end of the
// reasoning is kept, the start is cut.
constexpr std::size_t kReasoningTailChars = 2000;

// Configured seconds as a duration; values past what a duration holds are
// clamped (they mean "practically forever" either way).
llm::Duration seconds(std::uint64_t value) {
  // A hundred years is 3,153,600,000 seconds, about 3.15e18 nanoseconds, which still fits a signed
  // 64-bit count. The clamp comes before the cast, so a huge unsigned value cannot turn negative.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(value, kMax)));
}

// A missing token means the call cannot be cancelled, not that it already was.
bool cancelled(const std::optional<std::stop_token>& cancel) { return cancel && cancel->stop_requested(); }

// `None`, or `Some("reason")`.
std::string render_finish_reason(const std::optional<std::string>& reason) {
  // is_length_structured_failure searches error texts for this exact form, so a change here also
  // changes which failures it recognises.
  return reason ? "Some(" + llm::debug_quoted(*reason) + ")" : "None";
}

void info_line(const std::string& line) {
  if (config::info_logging_enabled()) log::write(log::Level::info, line);
}

void debug_line(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

llm::ReasoningEffort to_request_effort(config::ReasoningEffort effort) {
  switch (effort) {
    case config::ReasoningEffort::none: return llm::ReasoningEffort::None;
    case config::ReasoningEffort::low: return llm::ReasoningEffort::Low;
    case config::ReasoningEffort::medium: return llm::ReasoningEffort::Medium;
    case config::ReasoningEffort::high: return llm::ReasoningEffort::High;
    case config::ReasoningEffort::xhigh: return llm::ReasoningEffort::XHigh;
    case config::ReasoningEffort::max: return llm::ReasoningEffort::Max;
  }
  // The switch names its cases without a default, which lets a compiler warn when an enumerator is
  // added. This line is reached only by a value outside those named, and turns reasoning off for
  // it.
  return llm::ReasoningEffort::None;
}

std::vector<llm::Message> two_messages(std::string_view system_prompt, std::string_view user_prompt) {
  // Read once, so that both messages of a request carry the same timestamp.
  const std::uint64_t now = llm::unix_now();
  llm::Message system;
  system.role = "system";
  system.content = std::string(system_prompt);
  system.timestamp = now;
  llm::Message user;
  user.role = "user";
  user.content = std::string(user_prompt);
  user.timestamp = now;
  return {std::move(system), std::move(user)};
}

bool is_empty_answer(const llm::ProviderResponse& answer) {
  // Reasoning does not count as an answer: a response whose content is only spaces and newlines is
  // empty even if it holds long thinking. A structured value or at least one tool call makes it
  // usable; a tool call list that is present but has no items does not.
  return llm::trim_unicode_whitespace(answer.content).empty() && !answer.structured_output &&
         (!answer.tool_calls || answer.tool_calls->empty());
}

// The provider library's structured-output failure of a model that stopped at
// its output budget.
bool is_length_structured_failure(const Error& error) {
  if (!llm::has_provider_error(error, llm::ProviderError::Kind::StructuredOutputError)) return false;
  // The error kind alone does not tell why the output was unusable, so the text is searched for
  // finish_reason=Some("length"). Other structured-output failures give false, and run_chat
  // returns them without another attempt.
  return error.to_string().find("finish_reason=" + render_finish_reason(std::string("length"))) != std::string::npos;
}

Error empty_completion(std::string provider, std::string model, std::optional<std::string> finish_reason,
                       std::uint32_t attempts) {
  EmptyCompletionError detail;
  detail.provider = std::move(provider);
  detail.model = std::move(model);
  detail.finish_reason = std::move(finish_reason);
  detail.attempts = attempts;
  // The text is rendered before the detail is moved into the error; the other way round it would
  // be built from moved-from strings.
  std::string text = detail.message();
  return Error(std::move(text)).with_detail(std::move(detail));
}

std::shared_ptr<const ChatServices> default_services() {
  auto services = std::make_shared<ChatServices>();
  services->resolve_provider = [](std::string_view text) { return llm::ProviderFactory::get_provider_for_model(text); };
  services->list_session_tools = list_session_tools;
  services->book_model_call = [](const BookedCall& call) {
    // The usage pointer is read without a check, so whoever books a call must supply one. A call
    // whose cost is not known is booked with cost 0.
    record::UsageFigures usage;
    usage.input_tokens = call.usage->input_tokens;
    usage.output_tokens = call.usage->output_tokens;
    usage.reasoning_tokens = call.usage->reasoning_tokens;
    usage.cost = call.usage->cost.value_or(0);
    usage.api_time_ms = call.elapsed_ms;
    accounting::record_model_call(call.purpose, call.label, call.model, usage);
  };
  services->flush_task_detached_bank = [] { accounting::flush_task_detached_bank(); };
  services->log_model_call = [](std::string_view label, std::string_view model, std::uint64_t elapsed_ms,
                                FailureKind kind) {
    // A call refused for want of a key says so beside its kind.
    std::optional<std::string> cause;
    if (kind == FailureKind::auth) cause = config::missing_key_cause(false, model);
    accounting::log_model_call(label, model, elapsed_ms, kind, std::move(cause));
  };
  return services;
}

// One deadline per thread, empty until a CallDeadlineScope sets it. A new thread does not inherit
// it.
thread_local std::optional<Clock::time_point> t_call_deadline;

// Guards only the pointer below. Readers copy the shared pointer under the lock and then use the
// services without it, so a set that was replaced lives on until the last call using it is done.
std::mutex g_services_mutex;
std::shared_ptr<const ChatServices> g_services = default_services();

// The input size of a request with each text measured by `measure`.
std::uint64_t input_size(const std::vector<llm::Message>& messages, const std::vector<SessionTool>& tools,
                         std::uint64_t (*measure)(std::string_view)) {
  // Adds fixed overheads to the measured texts: 3 per message, 3 once for a list that is not
  // empty, 5 per tool and 10 once when there are tools. Measured in bytes, a system message of 100
  // bytes and a user message of 50 without tools give (6 + 3 + 100) + (4 + 3 + 50) + 3 = 169.
  std::uint64_t total = 0;
  for (const llm::Message& message : messages) {
    total += measure(message.role) + 3;
    if (!message.content.empty()) total += measure(message.content);
  }
  if (!messages.empty()) total += 3;
  if (tools.empty()) return total;
  for (const SessionTool& tool : tools) {
    // A tool is measured as compact JSON text. The ordered type keeps the keys in the order they
    // are set here, so the measured text is stable. With the replace handler, invalid UTF-8 in a
    // description gives replacement characters instead of an exception.
    nlohmann::ordered_json entry;
    entry["description"] = tool.description;
    entry["input_schema"] = tool.input_schema;
    entry["name"] = tool.name;
    total += measure(entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + 5;
  }
  return total + 10;
}

// No text has more tokens than bytes (each token stands for one byte or
// more; the estimate without a tokenizer is a quarter of them, at least 1).
std::uint64_t most_tokens(std::string_view text) { return std::max<std::uint64_t>(text.size(), 1); }

// The attempts of one call, from the cancel check before validation to the
// last answer; booking is the caller's.
Result<llm::ProviderResponse> run_chat(const std::vector<llm::Message>& messages,
                                       const std::optional<Json>& response_schema, const config::ModelProfile& profile,
                                       const std::optional<std::stop_token>& cancel, CompletionPurpose purpose,
                                       const ChatServices& services) {
  if (cancelled(cancel)) return fail("Request cancelled before validation");
  auto selection = services.resolve_provider(profile.name);
  if (!selection) return fail(std::move(selection.error()));
  // Both references reach through `selection`, which has to stay in scope and unchanged until the
  // last attempt is over.
  const llm::LlmProvider& provider = *selection->provider;
  const std::string& model = selection->model;
  if (response_schema && !provider.supports_structured_output(model))
    return fail(fmt::format("Model '{}' (provider '{}') does not support structured output — a JSON schema cannot "
                            "be enforced. Use a structured-output-capable model.",
                            profile.name, provider.provider_name()));
  const std::uint64_t limit = provider.max_input_tokens(model);
  const std::string name = provider.provider_name();
  // A request whose bytes are within the limit is within it in tokens too,
  // and is not counted.
  if (const std::vector<SessionTool> tools = services.list_session_tools();
      input_size(messages, tools, &most_tokens) > limit) {
    // The byte size is only an upper bound, so passing the limit there refuses nothing yet. With a
    // limit of 1000, a request of 900 bytes skips this count, while one of 3000 bytes is counted
    // and goes on if it comes to 800 tokens.
    const std::uint64_t estimate = estimate_input_tokens(messages, tools);
    if (estimate > limit)
      return fail(fmt::format("Input size ({} tokens) exceeds provider limit ({} tokens) for {} {}", estimate, limit,
                              name, model));
  }
  // Catches a stop raised while the provider was resolved and the input measured, before anything
  // is sent. The different wording tells the two stages apart in the error.
  if (cancelled(cancel)) return fail("Request cancelled before API call");

  // max_retries counts the repeats after the first attempt, so 4 gives 5 attempts and 0 gives one.
  // The value is widened before the addition: 4294967295 becomes 4294967296 attempts instead of
  // wrapping to 0.
  const std::uint64_t attempts = std::uint64_t{profile.max_retries} + 1;
  const std::optional<std::string> session_id = config::current_session_id();
  // Read from the calling thread's own slot, so the scope that set it must be open on this thread.
  const std::optional<Clock::time_point> deadline = current_call_deadline();
  // A copy, because the loop may lower the effort for later attempts while the profile stays as it
  // was configured.
  config::ReasoningEffort effort = profile.reasoning_effort;
  std::optional<std::string> finish_reason;
  // One notifier serves every retry of the request.
  const llm::RetryNotifier notifier =
      retry_notifier_for({purpose == CompletionPurpose::compression ? "compression" : "main", name, model});
  for (std::uint64_t n = 1; n <= attempts; ++n) {
    if (n > 1) {
      if (cancelled(cancel)) return fail("Request cancelled during empty-completion retry");
      // The caller stops waiting before the next attempt could start.
      if (deadline && Clock::now() + kEmptyAnswerPause >= *deadline)
        return fail(empty_completion(name, model, finish_reason, static_cast<std::uint32_t>(n - 1)));
      // The pause itself does not watch the token. A stop raised during it travels with the next
      // request, which carries the same token.
      std::this_thread::sleep_for(kEmptyAnswerPause);
    }
    // Built anew for each attempt since the effort may have changed. The parts only point at
    // locals, and build_chat_request reads through them before it returns.
    auto answer = provider.chat_completion(build_chat_request(
        {&messages, model, name, &profile, effort, session_id, cancel, &response_schema, notifier, deadline}));
    // Anything usable ends the loop, even when it stopped at the output budget: a cut-off text
    // with finish reason "length" is returned as it is, and the caller can see the reason in the
    // response.
    if (answer && !is_empty_answer(*answer)) return answer;
    if (!answer) {
      // Other errors go back unchanged at once; this loop repeats only for answers without
      // content. A structured-output failure at the budget is treated as an empty answer with
      // finish reason "length", so that it takes the same path below.
      if (!is_length_structured_failure(answer.error())) return fail(std::move(answer.error()));
      finish_reason = "length";
    } else {
      // Overwritten on each attempt, so the final error reports the reason of the last one.
      finish_reason = answer->finish_reason;
      if (finish_reason == "length" && answer->thinking) {
        const std::string& reasoning = answer->thinking->content;
        info_line(fmt::format("Provider '{}' spent the output budget on {} characters of reasoning, ending: {}", name,
                              utf8::count_scalars(reasoning), utf8::last_scalars(reasoning, kReasoningTailChars)));
      }
    }
    debug_line(fmt::format("Provider '{}' returned no usable answer (finish_reason={}, attempt {}/{})", name,
                           render_finish_reason(finish_reason), n, attempts));
    // Applies only if another attempt follows. A gate call keeps its effort; for other purposes
    // reasoning is switched off so that the budget is left for the answer. The change lasts for
    // all remaining attempts: with effort high and 5 attempts, a "length" on the first makes
    // attempts 2 to 5 run with none. Empty answers with other reasons are repeated with the effort
    // unchanged.
    if (finish_reason == "length" && n < attempts) {
      if (purpose == CompletionPurpose::gate) {
        info_line(fmt::format("Provider '{}' returned nothing within the output budget (reasoning consumed it) — "
                              "asking again with reasoning on",
                              name));
      } else {
        info_line(fmt::format("Provider '{}' returned nothing within the output budget (reasoning consumed it) — "
                              "retrying with reasoning off",
                              name));
        effort = config::ReasoningEffort::none;
      }
    }
  }
  // The error holds the attempt count in 32 bits, so the 64-bit count is capped rather than cut to
  // its low bits.
  return fail(empty_completion(name, model, finish_reason, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                                attempts, std::numeric_limits<std::uint32_t>::max()))));
}

// Declared ahead because complete_chat uses it before its definition. The unnamed namespace
// further down is the same one within this source file, so the two match.
Result<llm::ProviderResponse> complete_chat_with_profile(std::string_view system_prompt, std::string_view user_prompt,
                                                         const std::optional<Json>& response_schema,
                                                         const config::ModelProfile& profile,
                                                         const std::optional<std::stop_token>& cancel,
                                                         CompletionPurpose purpose, const ChatServices& services);

}  // namespace

// A nested scope can only tighten the deadline. Inside a scope ending in 10 seconds, one asking
// for 30 changes nothing and one asking for 5 takes effect until it closes. An empty deadline
// keeps the current one and does not lift it.
CallDeadlineScope::CallDeadlineScope(std::optional<Clock::time_point> deadline) : previous_(t_call_deadline) {
  if (deadline && (!t_call_deadline || *deadline < *t_call_deadline)) t_call_deadline = deadline;
}

// Puts back what the constructor found, so scopes must close in reverse order and on the thread
// that opened them.
CallDeadlineScope::~CallDeadlineScope() { t_call_deadline = previous_; }

std::optional<Clock::time_point> current_call_deadline() { return t_call_deadline; }

std::vector<SessionTool> list_session_tools() {
  std::vector<SessionTool> tools;
  // Outside a session the list is empty, and input_size then adds no tool overhead.
  const auto id = session::current_session_id();
  if (!id) return tools;
  for (const record::ToolInfo& tool : session::session_tools(*id)) {
    tools.push_back(SessionTool{tool.name, tool.description, tool.parameters.get(), tool.read_only});
  }
  return tools;
}

std::string_view completion_purpose_label(CompletionPurpose purpose) {
  // The enumerator's value is the index, so the names table has to follow the order of the
  // enumerators and cover each of them.
  return codec::Enum<CompletionPurpose>::names[static_cast<std::size_t>(purpose)];
}

std::string EmptyCompletionError::message() const {
  return fmt::format(
      "Provider '{}' returned an empty response (finish_reason={}, no content or tool calls) for model '{}' after {} "
      "attempt(s)",
      provider, render_finish_reason(finish_reason), model, attempts);
}

void install_chat_services(ChatServices services) {
  // Callbacks left empty are filled from the built-in defaults, not from the set installed before.
  // Installing a set with only resolve_provider therefore also undoes an earlier custom
  // book_model_call. The filling is done before the lock is taken, which then covers just the
  // swap.
  auto defaults = default_services();
  if (!services.resolve_provider) services.resolve_provider = defaults->resolve_provider;
  if (!services.list_session_tools) services.list_session_tools = defaults->list_session_tools;
  if (!services.book_model_call) services.book_model_call = defaults->book_model_call;
  if (!services.flush_task_detached_bank) services.flush_task_detached_bank = defaults->flush_task_detached_bank;
  if (!services.log_model_call) services.log_model_call = defaults->log_model_call;
  std::lock_guard lock(g_services_mutex);
  g_services = std::make_shared<const ChatServices>(std::move(services));
}

std::shared_ptr<const ChatServices> chat_services() {
  // The returned copy keeps the set alive for the caller even if another one is installed
  // meanwhile.
  std::lock_guard lock(g_services_mutex);
  return g_services;
}

config::ModelProfile effective_model_profile(const config::LoadedConfig& config, bool quick_retry) {
  config::ModelProfile profile = config::overlay_model_profile(config.model_override, config.model);
  // Applied after the overlay, so these values win over whatever was configured: a base delay of 1
  // second and 4 retries, which makes 5 attempts in run_chat.
  if (quick_retry) {
    profile.retry_timeout = 1;
    profile.max_retries = 4;
  }
  return profile;
}

std::uint64_t estimate_input_tokens(const std::vector<llm::Message>& messages, const std::vector<SessionTool>& tools) {
  // Uses the same formula as the byte bound in run_chat. The overheads must stay equal in both, or
  // a request that passes on its bytes could still exceed the limit in tokens.
  return input_size(messages, tools, &tokens::count_tokens);
}

llm::ChatRequest build_chat_request(const ChatRequestParts& parts) {
  // The messages and profile pointers must not be null; both are read without a check. The schema
  // pointer may be null.
  const config::ModelProfile& profile = *parts.profile;
  llm::ChatRequest request;
  request.messages = *parts.messages;
  request.model = std::string(parts.model);
  request.max_tokens = profile.max_tokens;
  request.max_retries = profile.max_retries;
  request.retry_base_delay = seconds(profile.retry_timeout);
  // A timeout of 0 in the profile means "not set": the request's field is then left as it was
  // constructed.
  if (profile.request_timeout_seconds) request.request_timeout = seconds(profile.request_timeout_seconds);
  if (profile.stream_timeout_seconds) request.stream_timeout = seconds(profile.stream_timeout_seconds);
  request.reasoning_effort = to_request_effort(parts.reasoning_effort);
  request.extra_headers = std::map<std::string, std::string>{{"X-Model-Purpose", "supervisor"}};
  // The flag is set only on the field that belongs to the named provider, and there also when it
  // is false. For other providers both fields stay untouched.
  const bool websocket = profile.request_transport == config::RequestTransport::websocket;
  if (parts.provider_name == "chatgpt") request.chatgpt_websocket = websocket;
  if (parts.provider_name == "stavrin") request.stavrin_websocket = websocket;
  request.session_id = parts.session_id;
  request.cancel_signal = parts.cancel;
  request.retry_notifier = parts.retry_notifier;
  request.deadline = parts.deadline;
  // Two checks for two levels: the pointer may be null, and the optional it points to may be
  // empty. Only a schema that is really there asks for strictly matching output.
  if (parts.response_schema && *parts.response_schema) {
    llm::ResponseFormat format;
    format.schema = **parts.response_schema;
    format.kind = llm::ResponseFormat::Kind::MatchSchema;
    format.strict = true;
    request.response_format = std::move(format);
  }
  return request;
}

Result<llm::ProviderResponse> complete_chat(std::string_view system_prompt, std::string_view user_prompt,
                                            const std::optional<Json>& response_schema,
                                            const config::LoadedConfig& config,
                                            const std::optional<std::stop_token>& cancel, bool quick_retry,
                                            CompletionPurpose purpose) {
  // The local pointer holds the services for the whole call, so the reference passed on stays
  // valid if another set is installed while the model is answering.
  auto services = chat_services();
  return complete_chat(system_prompt, user_prompt, response_schema, config, cancel, quick_retry, purpose, *services);
}

Result<llm::ProviderResponse> complete_chat(std::string_view system_prompt, std::string_view user_prompt,
                                            const std::optional<Json>& response_schema,
                                            const config::LoadedConfig& config,
                                            const std::optional<std::stop_token>& cancel, bool quick_retry,
                                            CompletionPurpose purpose, const ChatServices& services) {
  return complete_chat_with_profile(system_prompt, user_prompt, response_schema,
                                    effective_model_profile(config, quick_retry), cancel, purpose, services);
}

namespace {

Result<llm::ProviderResponse> complete_chat_with_profile(std::string_view system_prompt, std::string_view user_prompt,
                                                         const std::optional<Json>& response_schema,
                                                         const config::ModelProfile& profile,
                                                         const std::optional<std::stop_token>& cancel,
                                                         CompletionPurpose purpose, const ChatServices& services) {
  // The clock starts before the prompts are copied, so the logged or booked time includes
  // validation, token counting, all attempts and the pauses between them.
  const Clock::time_point start = Clock::now();
  const std::vector<llm::Message> messages = two_messages(system_prompt, user_prompt);
  auto answer = run_chat(messages, response_schema, profile, cancel, purpose, services);
  const auto elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  const std::string_view label = completion_purpose_label(purpose);
  // A failed call is logged with its kind and not booked. That covers failures before any request
  // was sent, such as a cancelled call or an input over the limit.
  if (!answer) {
    services.log_model_call(label, profile.name, elapsed_ms, classify_call_failure(answer.error()));
    return answer;
  }
  // The usage is passed as a pointer into the answer and is valid only while the callback runs.
  // The flush comes after the booking, so that the call just booked is already recorded when it
  // runs.
  services.book_model_call({purpose, label, profile.name, &answer->exchange.usage, elapsed_ms});
  services.flush_task_detached_bank();
  return answer;
}

// Runs `work` on a counted thread of its own, in the caller's task values.
// Its stop token is raised when the handle is dropped, when `outer` is
// raised, or when the exit flush stops the thread.
template <typename T, typename Work>
PendingCompletion<T> start_pending(std::optional<std::stop_token> outer, Work work) {
  auto [sender, receiver] = one_shot::channel<T>();
  auto stop = std::make_shared<std::stop_source>();
  auto owned = std::make_shared<one_shot::Sender<T>>(std::move(sender));
  // The capture list is evaluated on the calling thread, which is why the task values are captured
  // here and only entered inside the new thread.
  detached_threads::start([owned, dropped = stop->get_token(), outer = std::move(outer),
                           values = accounting::TaskValues::capture(),
                           work = std::move(work)](std::stop_token exit) mutable {
    accounting::TaskValues::Enter enter(values);
    // The work takes a single token, so three signals are joined into this source. A callback
    // registered on a token that was already raised runs at once, so an early stop is not lost.
    // The callbacks refer to `inner` and must be declared after it: they are then destroyed first.
    std::stop_source inner;
    using Callback = std::stop_callback<std::function<void()>>;
    Callback on_exit(exit, [&inner] { inner.request_stop(); });
    Callback on_drop(dropped, [&inner] { inner.request_stop(); });
    // Optional because there may be no outer token; a stop_callback can be neither copied nor
    // moved, so it is built in place.
    std::optional<Callback> on_cancel;
    if (outer) on_cancel.emplace(*outer, [&inner] { inner.request_stop(); });
    owned->send(work(inner.get_token()));
    // Lets go of the sender as soon as the result is sent, instead of when the thread's closure is
    // destroyed.
    owned.reset();
  });
  return PendingCompletion<T>(std::move(receiver), std::move(stop));
}

}  // namespace

Result<std::string> complete_to_text(const TextRequest& request, const config::LoadedConfig& config) {
  auto services = chat_services();
  return complete_to_text(request, config, *services);
}

Result<std::string> complete_to_text(const TextRequest& request, const config::LoadedConfig& config,
                                     const ChatServices& services) {
  config::ModelProfile profile = effective_model_profile(config, false);
  // Changes only this call's copy of the profile. Without a value the configured output budget
  // applies.
  if (request.max_tokens) profile.max_tokens = *request.max_tokens;
  auto answer = complete_chat_with_profile(request.system_text, request.user_text, std::nullopt, profile,
                                           request.cancel, request.purpose, services);
  if (!answer) return fail(std::move(answer.error()));
  return std::move(answer->content);
}

PendingCompletion<Result<std::string>> poll_complete_to_text(TextRequest request, const config::LoadedConfig& config) {
  // Copied before the call below, because the order in which arguments are evaluated is not fixed
  // and the other argument moves the request away.
  std::optional<std::stop_token> outer = request.cancel;
  return start_pending<Result<std::string>>(
      std::move(outer), [request = std::move(request), config](std::stop_token stop) mutable {
        // Replaces the request's own token with the joined one, which still follows the original
        // through `outer`. The configuration is captured by value, so the caller need not keep its
        // own alive.
        request.cancel = stop;
        return complete_to_text(request, config);
      });
}

Result<std::string> ask_extraction_model(std::string system_text, std::string user_text,
                                         const config::LoadedConfig& config) {
  // A signal of its own that nothing raises: a hook request that goes away
  // does not stop an extraction already asked.
  std::stop_source own;
  TextRequest request{std::move(system_text), std::move(user_text), own.get_token(), CompletionPurpose::distill, {}};
  // Runs on the calling thread and returns only when the answer or the failure is there.
  return complete_to_text(request, config);
}

std::optional<Result<Json>> poll_timed_completion(std::string system_text, std::string user_text,
                                                  std::optional<Json> response_schema,
                                                  const config::LoadedConfig& config, CompletionPurpose purpose,
                                                  std::chrono::milliseconds limit,
                                                  std::optional<std::stop_token> cancel) {
  // Taken before the thread starts, so the time to start it counts against the limit. The wait and
  // the worker share this one point in time.
  const auto deadline = Clock::now() + limit;
  auto pending = start_pending<Result<Json>>(
      cancel, [system_text = std::move(system_text), user_text = std::move(user_text),
               response_schema = std::move(response_schema), config, purpose, deadline](std::stop_token stop) {
        // The deadline slot is per thread, so the scope has to open here in the worker. Through it
        // run_chat hands the deadline to the request and skips a retry that could not start in
        // time.
        CallDeadlineScope bounded(deadline);
        return ask_model_for_json(system_text, user_text, response_schema, config, stop, false, purpose);
      });
  // Leaving the function drops `pending`, which raises the worker's stop token if it is still
  // running after the deadline.
  return pending.wait_until(deadline);
}

Result<JsonAnswer> ask_model_for_json_answer(std::string_view system_prompt, std::string_view user_prompt,
                                             const std::optional<Json>& response_schema,
                                             const config::LoadedConfig& config,
                                             const std::optional<std::stop_token>& cancel, bool quick_retry,
                                             CompletionPurpose purpose) {
  auto services = chat_services();
  return ask_model_for_json_answer(system_prompt, user_prompt, response_schema, config, cancel, quick_retry, purpose,
                                   *services);
}

Result<JsonAnswer> ask_model_for_json_answer(std::string_view system_prompt, std::string_view user_prompt,
                                             const std::optional<Json>& response_schema,
                                             const config::LoadedConfig& config,
                                             const std::optional<std::stop_token>& cancel, bool quick_retry,
                                             CompletionPurpose purpose, const ChatServices& services) {
  const config::ModelProfile profile = effective_model_profile(config, quick_retry);
  // The schema is sent only to a model that can enforce it strictly. For others it is left out, so
  // the request passes the structured-output check in run_chat and the JSON is looked for in the
  // answer text.
  bool strict = false;
  {
    auto selection = services.resolve_provider(profile.name);
    if (!selection) return fail(std::move(selection.error()));
    strict = selection->provider->supports_strict_schema(selection->model);
  }
  auto answer = complete_chat(system_prompt, user_prompt, strict ? response_schema : std::nullopt, config, cancel,
                              quick_retry, purpose, services);
  if (!answer) return fail(std::move(answer.error()));
  // Done before the structured value is looked at, because a matching text is worth keeping in the
  // model's own spelling.
  auto found = extract_json_value(answer->content);
  // The structured value decides. If it is {"a":2} and the text holds {"a":1}, the result is
  // {"a":2} with a text made from it.
  if (answer->structured_output) {
    // The answer text, when it holds this very value; else the value's own text.
    if (found && found->value == *answer->structured_output) return std::move(*found);
    // Dumped before the value is moved into the result on the next line.
    std::string text = answer->structured_output->dump(-1, ' ', false, Json::error_handler_t::replace);
    return JsonAnswer{std::move(*answer->structured_output), std::move(text)};
  }
  // Reached without structured output. The value is returned as found and is not compared with the
  // schema here.
  if (found) return std::move(*found);
  return fail(fmt::format("model '{}' returned no JSON object (schema enforced: {})", profile.name, strict));
}

Result<Json> ask_model_for_json(std::string_view system_prompt, std::string_view user_prompt,
                                const std::optional<Json>& response_schema, const config::LoadedConfig& config,
                                const std::optional<std::stop_token>& cancel, bool quick_retry,
                                CompletionPurpose purpose) {
  auto services = chat_services();
  return ask_model_for_json(system_prompt, user_prompt, response_schema, config, cancel, quick_retry, purpose,
                            *services);
}

Result<Json> ask_model_for_json(std::string_view system_prompt, std::string_view user_prompt,
                                const std::optional<Json>& response_schema, const config::LoadedConfig& config,
                                const std::optional<std::stop_token>& cancel, bool quick_retry,
                                CompletionPurpose purpose, const ChatServices& services) {
  auto answer = ask_model_for_json_answer(system_prompt, user_prompt, response_schema, config, cancel, quick_retry,
                                          purpose, services);
  if (!answer) return fail(std::move(answer.error()));
  // Keeps the value and drops the text that came with it; callers who need both use
  // ask_model_for_json_answer.
  return std::move(answer->value);
}

}  // namespace wendro::chat
