// The user's request for the authorizer and the start of the turn's
// resolution job.
#include "wendro/handlers/original_request.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "lumolib/http/client.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/detached_job.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/resolve/normalize.hpp"
#include "wendro/supervisor/resolve/resolve_turn.hpp"

namespace wendro::handlers {

using session::find_last_user_request;
using session::is_user_request_message;
using session::last_user_request_text;
using session::message_id_or_digest;

namespace {

// Sessions share this table, so both functions below hold the mutex for their whole access. They
// move entries in and out, and no reference into the map outlives the lock.
struct OriginalPromptTable {
  std::mutex mutex;
  std::map<std::string, OriginalPrompt> entries;
};

OriginalPromptTable& original_prompts() {
  static OriginalPromptTable table;
  return table;
}

constexpr std::size_t kHistoryTextChars = 1500;
constexpr std::size_t kHistoryExchanges = 3;
constexpr std::size_t kSessionContextChars = 6000;
constexpr std::size_t kEarlierRequests = 8;
constexpr std::size_t kEarlierRequestChars = 1000;
// Half of kEarlierRequestChars, so the head and the tail of a clipped request can't overlap. The
// two limits have to change together.
constexpr std::size_t kEarlierRequestHalf = 500;
constexpr std::string_view kEllipsis = "\u2026";

using supervisor::resolve::HistoryTurn;
using supervisor::resolve::ResolutionInput;
using supervisor::resolve::truncate_with_ellipsis;

// The last three exchanges before the request, flattened oldest first.
std::vector<HistoryTurn> recent_history(const std::vector<record::Message>& messages, std::size_t end) {
  // A request and the last answer with text that followed it. The answer stays unset when there
  // was none, and then the request is listed alone.
  struct Exchange {
    std::string user;
    std::optional<std::string> assistant;
  };
  std::vector<Exchange> exchanges;
  // The message at `end` is the current request, which travels separately, so the walk stops
  // before it.
  for (std::size_t i = 0; i < end; ++i) {
    const auto& message = messages[i];
    if (is_user_request_message(message)) {
      exchanges.push_back({truncate_with_ellipsis(utf8::trim_space(message.content), kHistoryTextChars), {}});
    } else if (message.role == "assistant" && !exchanges.empty()) {
      // An answer before the first request belongs to no exchange and is dropped. Later text
      // replaces earlier text, so a turn of several assistant messages is represented by its final
      // words, and a blank message leaves them standing.
      const std::string_view text = utf8::trim_space(message.content);
      if (!text.empty()) exchanges.back().assistant = truncate_with_ellipsis(text, kHistoryTextChars);
    }
  }
  // With five exchanges this is 2 and the exchanges at 2, 3 and 4 are listed. The comparison keeps
  // the unsigned subtraction from wrapping when there are fewer than three.
  const std::size_t first = exchanges.size() > kHistoryExchanges ? exchanges.size() - kHistoryExchanges : 0;
  std::vector<HistoryTurn> items;
  for (std::size_t i = first; i < exchanges.size(); ++i) {
    items.push_back({std::move(exchanges[i].user), record::Speaker::User});
    if (exchanges[i].assistant) items.push_back({std::move(*exchanges[i].assistant), record::Speaker::Assistant});
  }
  return items;
}

// Up to eight earlier genuine requests, oldest first; a long one keeps its
// head and tail around an ellipsis.
std::vector<std::string> earlier_user_requests(const std::vector<record::Message>& messages, std::size_t end) {
  std::vector<std::string> texts;
  // Walking back from the current request makes the newest eight win; the reversal at the end
  // restores the order. The index is tested before it is decremented, so message 0 is visited and
  // an `end` of 0 stops at once.
  for (std::size_t i = end; i-- > 0 && texts.size() < kEarlierRequests;) {
    if (!is_user_request_message(messages[i])) continue;
    const std::string_view text = utf8::trim_space(messages[i].content);
    // The limit counts scalars, not bytes. A text of exactly 1000 stays whole; one of 1200 keeps
    // its first and last 500 and loses the 200 between.
    if (utf8::count_scalars(text) > kEarlierRequestChars) {
      std::string clipped(utf8::first_scalars(text, kEarlierRequestHalf));
      clipped += "\n";
      clipped += kEllipsis;
      clipped += "\n";
      clipped += utf8::last_scalars(text, kEarlierRequestHalf);
      texts.push_back(std::move(clipped));
    } else {
      texts.emplace_back(text);
    }
  }
  std::reverse(texts.begin(), texts.end());
  return texts;
}

// The job: resolves the turn on its own thread, in the session's scope, and
// sends the resolution. A job that ends without one closes the channel.
void spawn_resolution_job(const session::LiveSession& session, ResolutionInput input,
                          const config::LoadedConfig& config, one_shot::Sender<record::ResolvedTask> sender) {
  // The sender goes with the job, closing the channel when nothing was sent.
  accounting::start_detached_job(
      session.id, "a turn's resolution", session.pending,
      [input = std::move(input), config = config,
       sender = std::make_shared<one_shot::Sender<record::ResolvedTask>>(std::move(sender))](std::stop_token stop) {
        // The job reads its own input and copy of the configuration, so the session may move on
        // meanwhile. The result goes back through the channel alone.
        record::ResolvedTask resolved = supervisor::resolve::resolve_user_turn(input, config, stop);
        // A resolution made while the stop ended its questions is none: the
        // prompt is resolved again after the next start.
        if (!stop.stop_requested() && !lumolib::http::sending_ended().stop_requested())
          sender->send(std::move(resolved));
      });
}

}  // namespace

void keep_original_prompt(const std::string& session_id, OriginalPrompt entry) {
  auto& table = original_prompts();
  std::lock_guard lock(table.mutex);
  table.entries[session_id] = std::move(entry);
}

// The prompt-submit handler also calls this just to clear the entry, so that wording left from an
// earlier prompt can't be matched with a later one.
std::optional<OriginalPrompt> take_original_prompt(const std::string& session_id) {
  auto& table = original_prompts();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(session_id);
  if (it == table.entries.end()) return std::nullopt;
  OriginalPrompt entry = std::move(it->second);
  table.entries.erase(it);
  return entry;
}

bool authorizer_on_for_session(const std::string& session_id, const config::LoadedConfig& config) {
  return supervisor::authorizer::authorizer_active(config) ||
         supervisor::authorizer::has_authorizer_session(session_id);
}

// Gives the authorizer the newest genuine request, in the user's own wording where that was kept.
// The first call for a session also feeds it the other messages of the transcript; later calls add
// the request alone. The transcript ends up as it was.
void take_in_original_request(session::LiveSession& session) {
  auto& messages = session.data.messages;
  auto& authorization = session.data.info.authorization;
  std::optional<std::size_t> at;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (is_user_request_message(messages[i])) {
      at = i;
      break;
    }
  }
  if (!at) return;
  const std::string key = message_id_or_digest(messages[*at]);
  // The request was taken in by an earlier call. The key comes from the transcript's message and
  // not from the copy below: without an id it is a digest of the content, which changes with the
  // wording.
  if (!authorization.users.empty() && authorization.users.back().transcript_key == key) return;

  // The request leaves the transcript while the earlier messages are taken
  // in, and comes back at its place afterwards.
  record::Message request = std::move(messages[*at]);
  // If the request stayed in place, the first call's loop would feed it in the transcript's
  // wording and the copy would follow as a second turn.
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*at));
  record::Message copy = request;
  // The entry is used up even when it doesn't match. The comparison ties the wording to this very
  // request; on a mismatch the transcript's text is what the authorizer gets.
  if (auto entry = take_original_prompt(session.id); entry && entry->prompt == request.content) {
    copy.content = std::move(entry->original);
  }
  if (!authorization.initialized) {
    authorization.initialized = true;
    for (const auto& message : messages) supervisor::authorizer::user_turn_for_authorizer(authorization, message);
  }
  supervisor::authorizer::user_turn_for_authorizer(authorization, copy);
  if (is_user_request_message(copy) && !authorization.users.empty()) {
    authorization.users.back().transcript_key = key;
  }
  // The index still holds because the list hasn't changed since the removal. The untouched request
  // goes back, not the copy with the typed wording.
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(*at), std::move(request));
}

std::optional<ResolutionInput> build_resolution_input(const session::LiveSession& session,
                                                                  const std::optional<std::string>& plan_text) {
  const record::RecordFile& data = session.data;
  const auto at = find_last_user_request(data.messages);
  if (!at) return std::nullopt;
  auto request = last_user_request_text(data.messages);
  if (!request) return std::nullopt;

  ResolutionInput input;
  input.current_user_request = std::move(*request);
  input.recent_history = recent_history(data.messages, *at);
  if (data.carried_summary) {
    input.session_context = utf8::first_scalars(utf8::trim_space(*data.carried_summary), kSessionContextChars);
  }
  if (plan_text) input.active_plan = utf8::trim_space(*plan_text);
  input.role_context = standing_instructions_text(data.messages);
  // Earlier requests are gathered only while the session has no verification policy; once one is
  // set, it is passed on by itself.
  if (data.info.verification_policy == record::VerificationPolicy::Unspecified) {
    input.recent_user_policy_context = earlier_user_requests(data.messages, *at);
  }
  input.session_rules = data.info.session_rules;
  if (data.turn.gate_task) input.open_items = data.turn.gate_task->evidence_conditions;
  input.verification_policy = data.info.verification_policy;

  // A queued prompt takes precedence over the request found in the transcript, though the
  // transcript must hold one for the code to get here.
  if (!data.resolutions.empty()) {
    const record::SubmittedPrompt& newest = data.resolutions.back();
    input.current_user_request = newest.text;
    // A joining prompt continues an open turn, so what the turn was asked before goes in as the
    // oldest history item, outside the limit of three exchanges. With a gate task for A and the
    // queue B, C, the current request is C and the history opens with A and B, a blank line
    // between them.
    if (newest.joining) {
      std::vector<std::string_view> parts;
      if (data.turn.gate_task) parts.push_back(data.turn.gate_task->original_request);
      for (std::size_t i = 0; i + 1 < data.resolutions.size(); ++i) parts.push_back(data.resolutions[i].text);
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += parts[i];
      }
      input.recent_history.insert(input.recent_history.begin(), {std::move(joined), record::Speaker::User});
    }
  }
  return input;
}

// Starts at most one job for each queued prompt, and can be called repeatedly. With an empty
// queue, a gate task means there is nothing to resolve; without one, the transcript's request is
// queued here first.
void start_turn_resolution(session::LiveSession& session, const config::LoadedConfig& config) {
  record::RecordFile& data = session.data;
  if (!config.supervisor.enabled || !data.turn.completion_gate_eligible) return;
  if (!config.gate.enabled && !config.plan.enabled && !config.authorizer.enabled) return;
  if (data.open_user_request == false) return;

  std::optional<std::string> plan_text;
  if (!data.resolutions.empty()) {
    if (data.resolutions.back().classification_started) return;
    plan_text = data.resolutions.back().plan;
  } else if (data.turn.gate_task) {
    return;
  }
  // The plan recorded with the prompt, else the live plan.
  if (!plan_text || plan_text->empty()) {
    // Rendering the plan takes no session argument; the scope tells it which session is meant.
    session::SessionIdScope scope(session.id);
    plan_text = session::render_plan_summary();
  }

  // Built before the queue is filled below, so for an empty queue the text comes from the
  // transcript and is then queued unchanged.
  auto input = build_resolution_input(session, plan_text);
  if (!input) return;
  if (data.resolutions.empty()) {
    record::SubmittedPrompt queued;
    queued.text = input->current_user_request;
    queued.plan = plan_text.value_or("");
    data.resolutions.push_back(std::move(queued));
    data.open_user_request = true;
  }

  auto [sender, receiver] = one_shot::channel<record::ResolvedTask>();
  // Taken after the push above, which may move the queue's elements. The mark and the receiver are
  // in place before the job starts, so a repeated call returns early and a quick result finds its
  // receiver.
  record::SubmittedPrompt& newest = data.resolutions.back();
  newest.classification_started = true;
  newest.job.channel = std::move(receiver);  // a receiver held before is dropped
  spawn_resolution_job(session, std::move(*input), config, std::move(sender));
}

}  // namespace wendro::handlers
