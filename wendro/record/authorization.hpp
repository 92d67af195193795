#pragma once
// The tool authorizer's saved state and the authorization context a session
// hands down to its subagents' sessions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/codec/json_value.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/record/user_rules.hpp"

namespace wendro::record {

struct UserInstruction {
  std::string id;
  std::string text;
  std::string transcript_key;
  bool operator==(const UserInstruction&) const = default;
};

struct CompletedAction {
  std::string call_id;
  std::string tool;
  std::optional<codec::JsonValue> arguments;
  bool succeeded = false;
  std::string workdir;
  std::string output_untrusted;
  bool operator==(const CompletedAction&) const = default;
};

// A user rule remembered from earlier sessions: its provenance and when it
// was recorded. On disk both share one flat object (the provenance flattened).
struct RememberedUserRule {
  UserRuleProvenance provenance;
  std::optional<std::string> created;
  bool operator==(const RememberedUserRule&) const = default;
};

struct AuthorizationContext;

// Owns a context one level up; copies deeply.
class ContextParent {
 public:
  ContextParent() = default;
  explicit ContextParent(AuthorizationContext context);
  ContextParent(const ContextParent& other);
  ContextParent(ContextParent&&) noexcept = default;
  ContextParent& operator=(const ContextParent& other);
  ContextParent& operator=(ContextParent&&) noexcept = default;
  ~ContextParent();

  bool has_value() const { return static_cast<bool>(value_); }
  explicit operator bool() const { return has_value(); }
  const AuthorizationContext& operator*() const { return *value_; }
  AuthorizationContext& operator*() { return *value_; }
  const AuthorizationContext* operator->() const { return value_.get(); }
  AuthorizationContext* operator->() { return value_.get(); }
  bool operator==(const ContextParent& other) const;

 private:
  std::unique_ptr<AuthorizationContext> value_;
};

struct AuthorizationContext {
  std::vector<UserInstruction> users;
  std::optional<std::string> resolved_task;
  std::vector<std::string> standing_instructions;
  ContextParent parent;
  VerificationPolicy verification_policy{};
  std::string memories;
  std::vector<RememberedUserRule> user_rules;
  std::vector<CompletedAction> completed_actions;
  bool operator==(const AuthorizationContext&) const = default;
};

struct Observation {
  std::string tool;
  codec::JsonValue arguments;
  std::string reason;
  std::string user_source;
  std::string user_quote;
  bool operator==(const Observation&) const = default;
};

struct StandingRule {
  std::string source_id;
  std::string kind;
  std::string quote;
  bool operator==(const StandingRule&) const = default;
};

// The standing rules as the authorizer holds them: user rules and role rules
// apart. On disk they are one `rules` list, user rules first.
struct StandingRules {
  std::vector<StandingRule> rules;
  std::string static_key;
  std::string role_covered;
  std::vector<StandingRule> role_rules;
  std::uint64_t users_covered = 0;
  bool operator==(const StandingRules&) const = default;
};

// Keeps the rules whose source id begins with "user:" in `rules`, moves those
// beginning with "role:" to `role_rules` and drops every other rule; each
// group keeps its order.
void split_role_coverage(StandingRules& standing);

struct AuthorizationState {
  bool initialized = false;
  std::vector<UserInstruction> users;
  ContextParent parent;
  std::vector<Observation> observations;
  std::vector<CompletedAction> completed_actions;
  std::uint64_t checked = 0;
  std::uint64_t blocked = 0;
  std::uint64_t cached = 0;
  std::uint64_t unavailable = 0;
  StandingRules standing;
  bool operator==(const AuthorizationState&) const = default;
};

}  // namespace wendro::record

namespace wendro::codec {

// null gives none; the context above is read and written like any other.
template <>
struct Codec<record::ContextParent> {
  static constexpr std::string_view expecting = "struct AuthorizationContext";
  static ReadResult<void> read(Source& src, record::ContextParent& out);
  static void write(Writer& w, const record::ContextParent& value);
};

// The saved form of the standing rules (`SavedStandingRules`): one `rules`
// list, user rules first, divided again when read.
template <>
struct Codec<record::StandingRules> {
  static constexpr std::string_view expecting = "struct SavedStandingRules";
  static ReadResult<void> read(Source& src, record::StandingRules& out);
  static void write(Writer& w, const record::StandingRules& value);
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::record::AuthorizationState);
WENDRO_RECORD_CODEC(wendro::record::AuthorizationContext);
WENDRO_RECORD_CODEC(wendro::record::StandingRule);
WENDRO_RECORD_CODEC(wendro::record::Observation);
