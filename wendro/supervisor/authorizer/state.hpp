#pragma once
// The tool authorizer's per-session state. The durable half is the record's
// `info.authorization`; the working half is one entry per live session in a
// process-wide map behind one reader-writer lock, the authorizer sessions
// lock. Readers copy what they need; writers look the entry up again, change
// it and release at once. The lock is never held across a model call, a file
// operation or a wait.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/record/message.hpp"
#include "wendro/supervisor/authorizer/decision.hpp"

namespace wendro::session {
struct LiveSession;
}

namespace wendro::supervisor::authorizer {

// A 32-byte SHA-256 digest, the key of the content-keyed caches.
using Digest = std::array<unsigned char, 32>;
Digest sha256_digest(std::string_view bytes);

// The standing-rules state: `rules` holds the session rules, `role_rules`
// the static rules (those quoted from role sources).
using StandingPart = record::StandingRules;

// The refresh that failed last: the user-turn count and the cache key it ran for.
struct FailedRefresh {
  std::uint64_t users = 0;
  std::string key;
  bool operator==(const FailedRefresh&) const = default;
};

inline constexpr std::size_t kMaxObservations = 16;
inline constexpr std::size_t kMaxCompletedActions = 16;
inline constexpr std::size_t kMaxCachedVetoes = 128;
inline constexpr std::size_t kMaxReadRestrictionAnswers = 32;

// The working half of one session's state.
struct AuthorizerSession {
  record::AuthorizationContext context;
  std::vector<record::Observation> observations;
  StandingPart standing;
  std::optional<FailedRefresh> failed_refresh;
  bool refreshing = false;
  std::map<Digest, Decision> cached_vetoes;
  std::map<Digest, bool> read_restriction_answers;
  std::uint64_t checked = 0;
  std::uint64_t blocked = 0;
  std::uint64_t cached = 0;
  std::uint64_t unavailable = 0;
  bool seeded = false;
  // Made in process for a subagent at its parent's `subagent.start`: the
  // context's parent and the standing part came with it, and the child's
  // first synchronisation keeps both (its record holds neither yet).
  bool installed_for_child = false;
};

// ---------------------------------------------------------------------------
// The sessions map. Each function takes the authorizer sessions lock for its
// own duration only.

// Runs `change` on the session's entry under the write lock; false when the
// session has no entry (nothing runs).
bool with_authorizer_session(const std::string& session_id, const std::function<void(AuthorizerSession&)>& change);
// Runs `read` on the session's entry under the read lock; false when none.
bool read_authorizer_session(const std::string& session_id,
                             const std::function<void(const AuthorizerSession&)>& read);
// The observations a background task took along for its session when it
// was started; while a scope holds them, the task reads them instead of the
// map (whose entry may be gone by then).
struct TaskObservations {
  std::string session_id;
  std::vector<record::Observation> observations;
};
class TaskObservationsScope {
 public:
  explicit TaskObservationsScope(const TaskObservations& held);
  ~TaskObservationsScope();
  TaskObservationsScope(const TaskObservationsScope&) = delete;
  TaskObservationsScope& operator=(const TaskObservationsScope&) = delete;

 private:
  const TaskObservations* previous_;
};
// The authorizer's observations of the session: the running task's own when
// it holds the session's, else the map entry's; empty when there are none.
std::vector<record::Observation> session_authorizer_observations(const std::string& session_id);

// Stores `entry` under the session id unless an entry is there already;
// false (and nothing stored) when one is.
bool insert_authorizer_session(const std::string& session_id, AuthorizerSession entry);
// Whether the session has an entry.
bool has_authorizer_session(const std::string& session_id);

// Registers a copy of the session's entry (its counts at 0) under another id,
// for the one check of a child agent's calls; nothing when it has none.
void copy_authorizer_session(const std::string& session_id, const std::string& copy_id);

// A deep copy of the entry's context, or none.
std::optional<record::AuthorizationContext> authorizer_session_context(const std::string& session_id);

// ---------------------------------------------------------------------------
// Moving state between the record and the entry.

// Whether similarity routing is in force: a positive `authorizer.similarity`
// with the authorizer, the supervisor and a decision model all on. A positive
// threshold without them writes a one-time warning to standard error.
bool similarity_usable(const config::LoadedConfig& config);

// Whether the authorizer follows sessions under this configuration.
bool authorizer_active(const config::LoadedConfig& config);

// Brings the session's entry up to date from its record (creating and seeding
// it on first use), or forgets it when the authorizer is off and the session
// inherited nothing.
void sync_authorizer_session(session::LiveSession& session, const config::LoadedConfig& config);

// Appends the message as a user instruction when the state is initialised and
// the message is a genuine user request.
void user_turn_for_authorizer(record::AuthorizationState& state, const record::Message& message);

// Records one finished call as a completed action of the session's entry
// (once per call id; at most 16, the oldest dropped).
struct FinishedCall {
  std::string call_id;
  std::string tool;
  const nlohmann::json* arguments = nullptr;
  std::string output;  // the tool outcome's text
  bool is_error = false;
  std::string workdir;
};
void authorizer_note_outcome(const std::string& session_id, const FinishedCall& call);

// Copies the entry's state into the record's `info.authorization` (counters
// added and reset, observations merged, standing part copied once seeded).
void save_authorizer_session(session::LiveSession& session);

// Removes the session's entry and its kept request text.
void forget_authorizer_session(const std::string& session_id);

// The compact JSON text of a value, as digests and token budgets measure it.
std::string compact_json(const nlohmann::json& value);

// The digest of the compact JSON text of an object with these members, given
// in ascending key order (as a JSON object lists them), written into the hash
// as it is made: neither the object nor its text is built.
Digest compact_object_digest(const std::vector<std::pair<std::string_view, const nlohmann::json*>>& members);

}  // namespace wendro::supervisor::authorizer
