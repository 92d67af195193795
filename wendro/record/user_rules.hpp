#pragma once
// User rules of the turn block and their provenance.
#include <map>
#include <string>
#include <utility>

#include "wendro/codec/codec.hpp"
#include "wendro/codec/json_value.hpp"

namespace wendro::record {

// Where and how the user stated a rule: seven texts, then every other key the
// provenance carried (`stated_in` among them), kept with its value.
struct UserRuleProvenance {
  std::string quote;
  std::string session;
  std::string message_id;
  std::string content;
  std::string scope;
  std::string project;
  std::string role;
  std::map<std::string, codec::JsonValue> extra;
  bool operator==(const UserRuleProvenance&) const = default;
};

// An element of `active_user_rules`: the rule's text and its provenance.
using ActiveUserRule = std::pair<std::string, UserRuleProvenance>;

struct StoredUserRule {
  UserRuleProvenance rule;
  std::string created;
  bool operator==(const StoredUserRule&) const = default;
};

}  // namespace wendro::record

// An object only; every key besides the seven is kept.
WENDRO_RECORD_CODEC(wendro::record::UserRuleProvenance);
WENDRO_RECORD_CODEC(wendro::record::StoredUserRule);
