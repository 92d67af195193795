/*
 * Maps the authorization data to saved records and manages the chain of parent contexts.
 * AuthorizationContext holds a ContextParent, which owns another AuthorizationContext on the heap
 * or nothing, so reading and writing call each other level by level until a parent is empty.
 * StandingRules keeps user and role rules in two lists in memory but in one list when saved: write
 * joins them, and split_role_coverage parts them again after a read. Both types therefore have
 * hand-written codecs instead of a define line.
 */
#include "wendro/record/authorization.hpp"

#include <string_view>

namespace wendro::codec {

using namespace wendro::record;

template <>
struct Record<UserInstruction> {
  static constexpr std::string_view display = "UserInstruction";
  static constexpr auto fields = std::tuple{
      required("id", &UserInstruction::id),
      required("text", &UserInstruction::text),
      defaulted("transcript_key", &UserInstruction::transcript_key),
  };
};

template <>
struct Record<CompletedAction> {
  static constexpr std::string_view display = "CompletedAction";
  static constexpr auto fields = std::tuple{
      required("call_id", &CompletedAction::call_id),
      required("tool", &CompletedAction::tool),
      optional("arguments", &CompletedAction::arguments),
      required("succeeded", &CompletedAction::succeeded),
      required("workdir", &CompletedAction::workdir),
      required("output_untrusted", &CompletedAction::output_untrusted),
  };
};

// One flat object: the provenance's members and `created`; no array form.
template <>
struct Record<RememberedUserRule> {
  static constexpr std::string_view display = "RememberedUserRule";
  static constexpr auto fields = std::tuple{
      flatten(&RememberedUserRule::provenance),
      defaulted("created", &RememberedUserRule::created).omit_when_none(),
  };
};

template <>
struct Record<AuthorizationContext> {
  static constexpr std::string_view display = "AuthorizationContext";
  static constexpr auto fields = std::tuple{
      required("users", &AuthorizationContext::users),
      defaulted("resolved_task", &AuthorizationContext::resolved_task),
      required("standing_instructions", &AuthorizationContext::standing_instructions),
      optional("parent", &AuthorizationContext::parent),
      required("verification_policy", &AuthorizationContext::verification_policy),
      required("memories", &AuthorizationContext::memories),
      defaulted("user_rules", &AuthorizationContext::user_rules),
      defaulted("completed_actions", &AuthorizationContext::completed_actions),
  };
};

template <>
struct Record<Observation> {
  static constexpr std::string_view display = "Observation";
  static constexpr auto fields = std::tuple{
      required("tool", &Observation::tool),
      required("arguments", &Observation::arguments),
      required("reason", &Observation::reason),
      required("user_source", &Observation::user_source),
      required("user_quote", &Observation::user_quote),
  };
};

// Unknown keys are refused here, unlike in the neighbouring tables, which do not set this flag.
template <>
struct Record<StandingRule> {
  static constexpr std::string_view display = "StandingRule";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      required("source_id", &StandingRule::source_id),
      required("kind", &StandingRule::kind),
      required("quote", &StandingRule::quote),
  };
};

template <>
struct Record<StandingRules> {
  static constexpr std::string_view display = "SavedStandingRules";
  static StandingRules default_instance() { return {}; }
  // Runs the split on the freshly read list, because the saved form has no key for role_rules.
  // Without it, role rules would stay mixed in with the user rules.
  static ReadResult<void> after_read(StandingRules& standing) {
    split_role_coverage(standing);
    return {};
  }
  static constexpr auto fields = std::tuple{
      defaulted("users_covered", &StandingRules::users_covered),
      defaulted("rules", &StandingRules::rules),
      defaulted("static_key", &StandingRules::static_key),
      defaulted("role_covered", &StandingRules::role_covered),
  };
};

template <>
struct Record<AuthorizationState> {
  static constexpr std::string_view display = "AuthorizationState";
  static AuthorizationState default_instance() { return {}; }
  static constexpr auto fields = std::tuple{
      defaulted("initialized", &AuthorizationState::initialized),
      defaulted("users", &AuthorizationState::users),
      defaulted("parent", &AuthorizationState::parent),
      defaulted("observations", &AuthorizationState::observations),
      defaulted("completed_actions", &AuthorizationState::completed_actions),
      defaulted("checked", &AuthorizationState::checked),
      defaulted("blocked", &AuthorizationState::blocked),
      defaulted("cached", &AuthorizationState::cached),
      defaulted("unavailable", &AuthorizationState::unavailable),
      defaulted("standing", &AuthorizationState::standing),
  };
};

// A null gives an empty parent; any other kind is read as a full context, whose own parent field
// comes back through this function.
ReadResult<void> Codec<ContextParent>::read(Source& src, ContextParent& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind == Kind::Null) {
    out = ContextParent();
    return src.read_null();
  }
  // The context is read into a local first, so a failed read returns its error and leaves out
  // unchanged.
  AuthorizationContext context;
  if (auto r = Codec<AuthorizationContext>::read(src, context); !r) return r;
  out = ContextParent(std::move(context));
  return {};
}

void Codec<ContextParent>::write(Writer& w, const ContextParent& value) {
  if (value) {
    Codec<AuthorizationContext>::write(w, *value);
  } else {
    w.null();
  }
}

ReadResult<void> Codec<StandingRules>::read(Source& src, StandingRules& out) { return read_record(src, out); }

// Written as one list, user rules first, then role rules.
void Codec<StandingRules>::write(Writer& w, const StandingRules& value) {
  // A temporary record carries the joined list, so value stays untouched. Its own role_rules stays
  // empty, since the table would not write it. For example, two user rules and one role rule are
  // saved as three entries, with the role rule last.
  StandingRules saved;
  saved.users_covered = value.users_covered;
  saved.static_key = value.static_key;
  saved.role_covered = value.role_covered;
  saved.rules.reserve(value.rules.size() + value.role_rules.size());
  saved.rules.insert(saved.rules.end(), value.rules.begin(), value.rules.end());
  saved.rules.insert(saved.rules.end(), value.role_rules.begin(), value.role_rules.end());
  // Goes to write_record directly, because calling this codec's write again would recurse without
  // end.
  write_record(w, saved);
}

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::AuthorizationContext)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::StandingRule)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::Observation)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::AuthorizationState)


namespace wendro::record {

// The context sits behind a pointer because a type cannot contain itself by value.
ContextParent::ContextParent(AuthorizationContext context)
    : value_(std::make_unique<AuthorizationContext>(std::move(context))) {}

// Makes a deep copy: copying the context copies its parent through this same constructor, so the
// two chains share nothing and each frees its own.
ContextParent::ContextParent(const ContextParent& other)
    : value_(other.value_ ? std::make_unique<AuthorizationContext>(*other.value_) : nullptr) {}

ContextParent& ContextParent::operator=(const ContextParent& other) {
  if (this != &other) {
    // The new copy is complete before the old context is released. That matters when other lies
    // inside this object's own chain, and it also keeps the old value if copying throws.
    value_ = other.value_ ? std::make_unique<AuthorizationContext>(*other.value_) : nullptr;
  }
  return *this;
}

// A chain of parents is taken apart level by level, so its depth never
// becomes the depth of the call stack.
ContextParent::~ContextParent() {
  std::unique_ptr<AuthorizationContext> next = std::move(value_);
  while (next) {
    // The parent above is taken out before this level is freed, so the destructor that reset
    // triggers finds an empty pointer and returns at once. With A above B above C, C is freed
    // first, then B, then A.
    std::unique_ptr<AuthorizationContext> above = std::move(next->parent.value_);
    next.reset();
    next = std::move(above);
  }
}

bool ContextParent::operator==(const ContextParent& other) const {
  // Two empty parents are equal, and an empty one never equals a filled one. Past this line both
  // pointers are set and can be followed.
  if (!value_ || !other.value_) return !value_ && !other.value_;
  return *value_ == *other.value_;
}

namespace {
// The size test comes first, so a shorter text fails without a comparison, while a text equal to
// the prefix passes.
bool has_prefix(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}
}  // namespace

// Sorts the rules by the prefix of source_id, keeping their order. Ids "user:3", "role:x" and
// "note:1" leave the first in rules, append the second to role_rules and keep the third in
// neither. Entries already in role_rules stay, and a second call moves nothing more, since rules
// then holds only user entries.
void split_role_coverage(StandingRules& standing) {
  std::vector<StandingRule> users;
  for (auto& rule : standing.rules) {
    if (has_prefix(rule.source_id, "user:")) {
      users.push_back(std::move(rule));
    } else if (has_prefix(rule.source_id, "role:")) {
      standing.role_rules.push_back(std::move(rule));
    }
  }
  // Replaces the whole list, because the loop has left moved-from entries in the old one.
  standing.rules = std::move(users);
}

}  // namespace wendro::record
