/*
 * Keeps the authorizer's working state per session in one process-wide map and carries it between
 * that map and the session's durable record. A sync seeds or refreshes an entry from the record,
 * finished calls are appended to the entry as they come, and a save folds its counters,
 * observations and actions back into the record. Entries are reached through callbacks that run
 * with the map's lock held; the lock is not recursive, so a callback must not call another
 * function here that takes it.
 */
#include "wendro/supervisor/authorizer/state.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "wendro/accounting/accounting.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/authorizer/inherit.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/compact_text.hpp"
#include "wendro/supervisor/token_estimate.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::authorizer {

namespace {

constexpr std::uint64_t kActionArgumentTokens = 1'000;
constexpr std::uint64_t kActionOutputTokens = 750;

struct SessionsMap {
  std::shared_mutex mutex;
  std::unordered_map<std::string, AuthorizerSession> entries;
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe; later access to the entries needs the mutex beside them.
SessionsMap& sessions_map() {
  static SessionsMap map;
  return map;
}

// Saved actions first, then the entry's own ones not saved yet; the last 16.
void merge_saved_actions(const std::vector<record::CompletedAction>& saved,
                         std::vector<record::CompletedAction>& actions) {
  std::vector<record::CompletedAction> merged = saved;
  for (record::CompletedAction& action : actions) {
    // The call id alone decides what is a duplicate, and the saved copy wins over the entry's.
    // That makes the merge repeatable: running it again with the same saved list adds nothing.
    const bool known = std::any_of(merged.begin(), merged.end(), [&](const record::CompletedAction& kept) {
      return kept.call_id == action.call_id;
    });
    if (!known) merged.push_back(std::move(action));
  }
  // The oldest actions sit at the front, so the cut is made there: 16 saved and 3 new ones make
  // 19, and the first 3 go.
  if (merged.size() > kMaxCompletedActions)
    merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(kMaxCompletedActions));
  actions = std::move(merged);
}

// Only these three fields make two observations the same; a difference in any other field does not
// keep both when a save merges them.
bool same_observation(const record::Observation& a, const record::Observation& b) {
  return a.tool == b.tool && a.arguments == b.arguments && a.user_source == b.user_source;
}

// The `created` of the latest stored rule with the same quote and content.
std::optional<std::string> stored_rule_created(const record::UserRuleProvenance& rule,
                                               const std::vector<record::StoredUserRule>& stored) {
  const record::StoredUserRule* latest = nullptr;
  for (const record::StoredUserRule& candidate : stored) {
    if (candidate.rule.quote != rule.quote || candidate.rule.content != rule.content) continue;
    // With equal `created` values the later one in the list wins, because the comparison is >= and
    // not >.
    if (latest == nullptr || candidate.created >= latest->created) latest = &candidate;
  }
  if (latest == nullptr || latest->created.empty()) return std::nullopt;
  return latest->created;
}

// Takes in the transcript's user turns that came after the last recorded one.
void take_in_user_turns(record::AuthorizationState& state, const std::vector<record::Message>& messages) {
  state.initialized = true;
  std::size_t from = 0;
  if (!state.users.empty()) {
    const std::string& last = state.users.back().transcript_key;
    // Searched from the end so that the newest match counts. With the last recorded turn at index
    // 4, reading resumes at 5 and earlier turns are not appended twice.
    for (std::size_t i = messages.size(); i-- > 0;) {
      if (session::message_id_or_digest(messages[i]) == last) {
        from = i + 1;
        break;
      }
    }
  }
  for (std::size_t i = from; i < messages.size(); ++i) user_turn_for_authorizer(state, messages[i]);
}

// Builds the context anew from the record, except for the completed actions, which it leaves
// empty: the sync carries those over from the entry.
record::AuthorizationContext context_from_record(const record::RecordFile& data) {
  const record::AuthorizationState& state = data.info.authorization;
  record::AuthorizationContext context;
  context.users = state.users;
  // The gate's resolved request is used only while its original request is still the latest user
  // text; after a newer turn with other text it would describe an older task.
  if (data.turn.gate_task && !state.users.empty() && data.turn.gate_task->original_request == state.users.back().text)
    context.resolved_task = data.turn.gate_task->resolved_request;
  for (const record::Message& message : data.messages)
    if (message.role == "system") context.standing_instructions.push_back(message.content);
  context.parent = state.parent;
  context.verification_policy = data.info.verification_policy;
  context.memories = data.turn.active_memory_pack.value_or("");
  for (const record::ActiveUserRule& active : data.turn.active_user_rules) {
    record::RememberedUserRule rule;
    rule.provenance = active.second;
    rule.created = stored_rule_created(active.second, data.turn.stored_user_rules);
    context.user_rules.push_back(std::move(rule));
  }
  return context;
}

}  // namespace

Digest sha256_digest(std::string_view bytes) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string compact_json(const nlohmann::json& value) {
  // An indent of -1 gives one line without added spaces. The replace handler puts U+FFFD in place
  // of invalid UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The compact text into a SHA-256 hash.
class HashedText : public CompactSink {
 public:
  // Borrows the hash context; the caller keeps it alive and frees it.
  explicit HashedText(EVP_MD_CTX* hash) : hash_(hash) {}
  bool write(std::string_view piece) override {
    EVP_DigestUpdate(hash_, piece.data(), piece.size());
    return true;
  }

 private:
  EVP_MD_CTX* hash_;
};

}  // namespace

// Feeds the hash the object's text piece by piece: members a = 1 and b = true are hashed as
// {"a":1,"b":true}. The order given is the order hashed, so the same members in another order give
// another digest. The value pointers are dereferenced and must not be null.
Digest compact_object_digest(const std::vector<std::pair<std::string_view, const nlohmann::json*>>& members) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
  HashedText output(hash.get());
  output.write("{");
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) output.write(",");
    // The key goes through the JSON writer as a string value, which gives it its quotes and
    // escapes.
    write_compact_text(nlohmann::json(std::string(members[i].first)), output);
    output.write(":");
    write_compact_text(*members[i].second, output);
  }
  output.write("}");
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash.get(), digest.data(), &length);
  return digest;
}

bool with_authorizer_session(const std::string& session_id, const std::function<void(AuthorizerSession&)>& change) {
  auto& map = sessions_map();
  std::unique_lock lock(map.mutex);
  auto it = map.entries.find(session_id);
  if (it == map.entries.end()) return false;
  // The reference is good only inside the callback: once the lock is released, another thread may
  // erase the entry.
  change(it->second);
  return true;
}

bool read_authorizer_session(const std::string& session_id,
                             const std::function<void(const AuthorizerSession&)>& read) {
  auto& map = sessions_map();
  std::shared_lock lock(map.mutex);
  auto it = map.entries.find(session_id);
  if (it == map.entries.end()) return false;
  read(it->second);
  return true;
}

namespace {
// One pointer per thread, so a scope affects only the thread that opened it.
thread_local const TaskObservations* tl_task_observations = nullptr;
}  // namespace

// Stores the address of `held`, not a copy, so `held` must outlive the scope. The previous pointer
// is kept so that nested scopes restore the outer one, provided they end in reverse order on the
// same thread.
TaskObservationsScope::TaskObservationsScope(const TaskObservations& held) : previous_(tl_task_observations) {
  tl_task_observations = &held;
}

TaskObservationsScope::~TaskObservationsScope() { tl_task_observations = previous_; }

std::vector<record::Observation> session_authorizer_observations(const std::string& session_id) {
  // Held observations count only for their own session; a question about another session still
  // goes to the map.
  if (tl_task_observations && tl_task_observations->session_id == session_id)
    return tl_task_observations->observations;
  std::vector<record::Observation> out;
  read_authorizer_session(session_id, [&](const AuthorizerSession& entry) { out = entry.observations; });
  return out;
}

bool insert_authorizer_session(const std::string& session_id, AuthorizerSession entry) {
  auto& map = sessions_map();
  std::unique_lock lock(map.mutex);
  return map.entries.try_emplace(session_id, std::move(entry)).second;
}

// Unlike an insert, this replaces an entry already stored under the copy's id. The copy also
// starts without observations and with `refreshing` off, while the context, the standing part and
// the cached answers come along.
void copy_authorizer_session(const std::string& session_id, const std::string& copy_id) {
  auto& map = sessions_map();
  std::unique_lock lock(map.mutex);
  auto it = map.entries.find(session_id);
  if (it == map.entries.end()) return;
  AuthorizerSession copy = it->second;
  copy.checked = copy.blocked = copy.cached = copy.unavailable = 0;
  copy.observations.clear();
  copy.refreshing = false;
  map.entries.insert_or_assign(copy_id, std::move(copy));
}

bool has_authorizer_session(const std::string& session_id) {
  auto& map = sessions_map();
  std::shared_lock lock(map.mutex);
  return map.entries.contains(session_id);
}

std::optional<record::AuthorizationContext> authorizer_session_context(const std::string& session_id) {
  std::optional<record::AuthorizationContext> copy;
  read_authorizer_session(session_id, [&](const AuthorizerSession& entry) { copy = entry.context; });
  return copy;
}

bool similarity_usable(const config::LoadedConfig& config) {
  // Written as a negated comparison so that NaN is turned away too, along with zero and negative
  // values.
  if (!(config.authorizer.similarity > 0.0)) return false;
  if (config.authorizer.enabled && config.supervisor.enabled && !config.decision.model.empty()) return true;
  // The flag is static, so the warning appears once per process, however many sessions or
  // configurations reach this point.
  static std::once_flag warned;
  std::call_once(warned, [] {
    std::fputs(
        "wendro: authorizer.similarity is set but does nothing: it needs the supervisor, the authorizer and a "
        "decision model\n",
        stderr);
  });
  return false;
}

bool authorizer_active(const config::LoadedConfig& config) {
  return config.supervisor.enabled && config.authorizer.enabled;
}

void user_turn_for_authorizer(record::AuthorizationState& state, const record::Message& message) {
  if (!state.initialized || !session::is_user_request_message(message)) return;
  record::UserInstruction turn;
  // A message without an id is numbered by its place among the recorded turns: with two recorded,
  // the next becomes "u3".
  turn.id = message.id ? *message.id : "u" + std::to_string(state.users.size() + 1);
  turn.text = message.content;
  turn.transcript_key = session::message_id_or_digest(message);
  state.users.push_back(std::move(turn));
}

// Runs in a fixed order: inherit the parent, decide whether to follow the session at all, take in
// user turns, build the context, then change the entry under the write lock. The reads before that
// take and release the lock themselves, so they must stay ahead of it.
void sync_authorizer_session(session::LiveSession& session, const config::LoadedConfig& config) {
  (void)similarity_usable(config);
  record::AuthorizationState& state = session.data.info.authorization;

  // A child's state made in process at its parent's subagent.start brings the
  // parent context and the standing part the child's record does not hold yet.
  if (!state.parent) {
    read_authorizer_session(session.id, [&](const AuthorizerSession& entry) {
      if (entry.installed_for_child && entry.context.parent) state.parent = entry.context.parent;
    });
  }

  if (!authorizer_active(config) && !state.parent) {
    forget_authorizer_session(session.id);
    // While this is false, new user turns are not appended. A later sync with the authorizer on
    // catches up from the transcript.
    state.initialized = false;
    return;
  }

  bool has_users = false;
  read_authorizer_session(session.id,
                          [&](const AuthorizerSession& entry) { has_users = !entry.context.users.empty(); });
  // Skipped once the record is initialised and the entry has users.
  if (!(state.initialized && has_users)) take_in_user_turns(state, session.data.messages);

  record::AuthorizationContext context = context_from_record(session.data);

  auto& map = sessions_map();
  std::unique_lock lock(map.mutex);
  auto [it, created] = map.entries.try_emplace(session.id);
  AuthorizerSession& entry = it->second;
  // Only a newly created entry takes the record's observations; an existing one keeps its own,
  // which may be newer than the last save.
  if (created) entry.observations = state.observations;
  if (!entry.seeded) {
    // A child's entry arrived with its standing part, and copying the record's over it would lose
    // that. Both flags then flip, so seeding happens once per entry.
    if (!entry.installed_for_child) entry.standing = state.standing;
    merge_saved_actions(state.completed_actions, entry.context.completed_actions);
    entry.seeded = true;
    entry.installed_for_child = false;
  }
  // Must come before the assignment below, which would otherwise wipe the actions with the new
  // context's empty list.
  context.completed_actions = std::move(entry.context.completed_actions);
  entry.context = std::move(context);
}

void authorizer_note_outcome(const std::string& session_id, const FinishedCall& call) {
  record::CompletedAction action;
  action.call_id = call.call_id;
  action.tool = call.tool;
  // Arguments over 1,000 tokens are left out whole, not cut; the action is still recorded.
  // Measuring and truncating happen before the lock is taken, which keeps the locked part short.
  if (call.arguments != nullptr && json_tokens_up_to(*call.arguments, kActionArgumentTokens) <= kActionArgumentTokens)
    action.arguments = codec::JsonValue(*call.arguments);
  action.workdir = call.workdir;
  action.succeeded = !call.is_error;
  action.output_untrusted = tokens::truncate_to_tokens(call.output, kActionOutputTokens);
  with_authorizer_session(session_id, [&](AuthorizerSession& entry) {
    auto& actions = entry.context.completed_actions;
    if (std::any_of(actions.begin(), actions.end(),
                    [&](const record::CompletedAction& known) { return known.call_id == action.call_id; }))
      return;
    actions.push_back(std::move(action));
    // The list grows by one at a time, so dropping one restores the limit of 16.
    if (actions.size() > kMaxCompletedActions) actions.erase(actions.begin());
  });
}

// Can be called repeatedly: counters are zeroed once added, and actions and observations are
// matched against those already kept. With 5 checked in the record and 2 in the entry, the record
// gets 7 and the entry 0. Without an entry the record stays unchanged.
void save_authorizer_session(session::LiveSession& session) {
  record::AuthorizationState& state = session.data.info.authorization;
  std::uint64_t blocked = 0;
  with_authorizer_session(session.id, [&](AuthorizerSession& entry) {
    if (entry.seeded) {
      state.standing = entry.standing;
    } else {
      // An unseeded entry has not yet taken in the record's actions, so they are merged first; a
      // plain copy would drop them. Its standing part is not written back for the same reason.
      merge_saved_actions(state.completed_actions, entry.context.completed_actions);
    }
    state.completed_actions = entry.context.completed_actions;
    state.checked += entry.checked;
    state.blocked += entry.blocked;
    state.cached += entry.cached;
    state.unavailable += entry.unavailable;
    // Kept before the reset below, for the booking after the lock is released.
    blocked = entry.blocked;
    entry.checked = entry.blocked = entry.cached = entry.unavailable = 0;
    for (const record::Observation& observation : entry.observations) {
      const bool known = std::any_of(state.observations.begin(), state.observations.end(),
                                     [&](const record::Observation& kept) { return same_observation(kept, observation); });
      if (!known) state.observations.push_back(observation);
    }
    if (state.observations.size() > kMaxObservations)
      state.observations.erase(state.observations.begin(),
                               state.observations.end() - static_cast<std::ptrdiff_t>(kMaxObservations));
  });
  // Booked once the sessions lock is released: the activity row is a write.
  accounting::count_mechanic_outcome(accounting::Mechanic::authorize, accounting::MechanicOutcome::blocked, blocked);
}

void forget_authorizer_session(const std::string& session_id) {
  auto& map = sessions_map();
  {
    std::unique_lock lock(map.mutex);
    map.entries.erase(session_id);
  }
  // Called after the inner block has released the sessions lock, so the two steps are not one
  // atomic change.
  forget_handed_out_authorizations(session_id);
}

}  // namespace wendro::supervisor::authorizer
