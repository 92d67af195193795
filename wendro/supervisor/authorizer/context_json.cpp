/*
 * Writes authorization contexts, rules, receipts and model profiles as JSON values. The full form
 * goes through the codec's text and is parsed back, while the others are built member by member.
 * The request view calls itself for the parent context, one level deeper, and uses the writer of
 * completed actions at each level.
 */
#include "wendro/supervisor/authorizer/context_json.hpp"

#include "wendro/codec/codec.hpp"

namespace wendro::supervisor::authorizer {

using nlohmann::json;

Result<json> authorization_to_json_value(const record::AuthorizationContext& context) {
  auto text = codec::to_json_text(context);
  if (!text) return fail(text.error());
  // Parsed back into a value whose objects keep their members in key order.
  json value = json::parse(*text, nullptr, false);
  // Parsing runs with exceptions off, so bad text arrives here as a discarded value instead of a
  // throw.
  if (value.is_discarded()) return fail(Error("the authorization context is not valid JSON"));
  return value;
}

// A child with one user entry at depth 0, under a root with three, shows "delegated:0:0" and its
// parent "user:2". A context without a parent is named "user" whatever its depth.
json authorization_view_json(const record::AuthorizationContext& context, std::uint64_t depth) {
  json view = json::object();
  // An empty list has no last entry, and size() - 1 would wrap, so the source is null.
  if (context.users.empty()) {
    view["current_request_source"] = nullptr;
  } else {
    const std::size_t last = context.users.size() - 1;
    view["current_request_source"] = context.parent ? "delegated:" + std::to_string(depth) + ":" + std::to_string(last)
                                                    : "user:" + std::to_string(last);
  }
  view["resolved_task"] = context.resolved_task ? json(*context.resolved_task) : json(nullptr);
  view["verification_policy"] = std::string(record::verification_policy_json(context.verification_policy));
  view["memories"] = context.memories;
  view["completed_actions"] = completed_actions_json(context.completed_actions);
  // The recursion ends at the context that has no parent.
  view["parent"] = context.parent ? authorization_view_json(*context.parent, depth + 1) : json(nullptr);
  return view;
}

Result<record::AuthorizationContext> read_authorization_context(const json& value) {
  return codec::read_value<record::AuthorizationContext>(value);
}

json completed_actions_json(const std::vector<record::CompletedAction>& actions) {
  json array = json::array();
  for (const record::CompletedAction& action : actions) {
    // A receipt without arguments keeps the member as null, which tells it from a call with empty
    // arguments.
    array.push_back({{"call_id", action.call_id},
                     {"tool", action.tool},
                     {"arguments", action.arguments ? action.arguments->get() : json(nullptr)},
                     {"succeeded", action.succeeded},
                     {"workdir", action.workdir},
                     {"output_untrusted", action.output_untrusted}});
  }
  return array;
}

void standing_rule_to_json(json& array, const record::StandingRule& rule) {
  array.push_back({{"source_id", rule.source_id}, {"kind", rule.kind}, {"quote", rule.quote}});
}

json standing_rules_to_json(const std::vector<record::StandingRule>& rules) {
  json array = json::array();
  for (const record::StandingRule& rule : rules) standing_rule_to_json(array, rule);
  return array;
}

json model_profile_to_json(const config::ModelProfile& profile) {
  return {{"name", profile.name},
          {"reasoning_effort", std::string(config::reasoning_effort_name(profile.reasoning_effort))},
          {"max_tokens", profile.max_tokens},
          {"max_retries", profile.max_retries},
          {"retry_timeout", profile.retry_timeout},
          {"request_timeout_seconds", profile.request_timeout_seconds},
          {"stream_timeout_seconds", profile.stream_timeout_seconds},
          {"request_transport", profile.request_transport == config::RequestTransport::websocket ? "websocket" : "http"}};
}

}  // namespace wendro::supervisor::authorizer
