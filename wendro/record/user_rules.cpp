/*
 * Gives the field tables for a user rule's provenance and for the stored rule that wraps it, then
 * defines both codecs.
 */
#include "wendro/record/user_rules.hpp"

namespace wendro::codec {

using namespace wendro::record;

template <>
struct Record<UserRuleProvenance> {
  static constexpr std::string_view display = "UserRuleProvenance";
  // extra is listed without a key of its own: its entries sit beside the seven texts, not inside a
  // nested object.
  static constexpr auto fields = std::tuple{
      required("quote", &UserRuleProvenance::quote),     required("session", &UserRuleProvenance::session),
      required("message_id", &UserRuleProvenance::message_id), required("content", &UserRuleProvenance::content),
      required("scope", &UserRuleProvenance::scope),     required("project", &UserRuleProvenance::project),
      required("role", &UserRuleProvenance::role),       flatten(&UserRuleProvenance::extra),
  };
};

template <>
struct Record<StoredUserRule> {
  static constexpr std::string_view display = "StoredUserRule";
  static constexpr auto fields = std::tuple{
      required("rule", &StoredUserRule::rule),
      required("created", &StoredUserRule::created),
  };
};

}  // namespace wendro::codec

// Both tables must be declared before this point, where the codecs use them.
WENDRO_RECORD_CODEC_DEFINE(wendro::record::UserRuleProvenance)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::StoredUserRule)
