#pragma once
// User rules of the turn block and their provenance.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Writes the provenance's members into an object the caller has opened and
// closes: the seven texts, then the other keys in key order. Other keys that
// share a name with one of the seven, or with `reserved`, are not written, so
// no key is ever written twice.
void write_provenance_members(codec::Writer& w, const UserRuleProvenance& provenance,
                              std::string_view reserved = {});

// Builds a provenance from members that shared an object with other fields
// and were set aside as generic values, in the order they came.
codec::ReadResult<void> read_flattened_provenance(std::vector<std::pair<std::string, codec::JsonValue>>& members,
                                                  UserRuleProvenance& out);

}  // namespace wendro::record

namespace wendro::codec {

// An object only; every key besides the seven is kept.
template <>
struct Codec<record::UserRuleProvenance> {
  static constexpr std::string_view expecting = "struct UserRuleProvenance";
  static ReadResult<void> read(Source& src, record::UserRuleProvenance& out);
  static void write(Writer& w, const record::UserRuleProvenance& value);
};

template <>
struct Codec<record::StoredUserRule> {
  static constexpr std::string_view expecting = "struct StoredUserRule";
  static ReadResult<void> read(Source& src, record::StoredUserRule& out);
  static void write(Writer& w, const record::StoredUserRule& value);
};

}  // namespace wendro::codec
