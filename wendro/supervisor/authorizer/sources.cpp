#include "wendro/supervisor/authorizer/sources.hpp"

namespace wendro::supervisor::authorizer {

std::uint64_t count_tokens_digits_apart(std::string_view) { return 0; }
std::uint64_t source_budget(const nlohmann::json&) { return 0; }
std::vector<InstructionSource> collect_instruction_sources(const record::AuthorizationContext&) { return {}; }
nlohmann::json source_to_json(const InstructionSource&) { return nlohmann::json::object(); }
nlohmann::json sources_to_json(const std::vector<InstructionSource>&) { return nlohmann::json::array(); }
FittedSources fit_sources(const record::AuthorizationContext&, std::uint64_t) { return {}; }
std::string shorten_source_text(std::string_view text, std::uint64_t) { return std::string(text); }
bool is_instruction_line(std::string_view) { return false; }
nlohmann::json request_with_sources(nlohmann::json request, const FittedSources&) { return request; }
FittedSources fit_sources_to_request(const record::AuthorizationContext&, const nlohmann::json&, std::uint64_t) {
  return {};
}
KeptSources fit_sources_keeping_remembered(const record::AuthorizationContext&, const nlohmann::json&,
                                           std::uint64_t) {
  return {};
}
std::optional<nlohmann::json> fit_precheck_sources(const std::vector<InstructionSource>&, std::uint64_t, bool) {
  return std::nullopt;
}
nlohmann::json call_to_json(std::size_t, const std::vector<BatchCall>&, const std::vector<GuardList>&) {
  return nlohmann::json::object();
}
nlohmann::json guards_to_json(const GuardList&) { return nlohmann::json::array(); }
std::vector<InstructionSource> user_turn_sources(const record::AuthorizationContext&, std::optional<std::uint64_t>,
                                                 std::size_t, std::size_t) {
  return {};
}
std::vector<InstructionSource> role_sources(const std::vector<std::string>&, std::uint64_t) { return {}; }
std::vector<InstructionSource> remembered_rule_sources(const std::vector<record::RememberedUserRule>&,
                                                       std::uint64_t) {
  return {};
}
SourcesWithRules root_sources_with_coverage(const config::LoadedConfig&, const record::AuthorizationContext&,
                                            record::StandingRules) {
  return {};
}
SourcesWithRules authorization_sources(const config::LoadedConfig&, const record::AuthorizationContext&,
                                       record::StandingRules) {
  return {};
}
std::string standing_rules_cache_key(const config::LoadedConfig&, const record::AuthorizationContext&) { return {}; }
std::string sources_digest(const std::vector<std::string>&) { return {}; }
bool quote_in_text(std::string_view, std::string_view) { return false; }
bool quote_grounded(const std::vector<InstructionSource>&, std::string_view, std::string_view) { return false; }

}  // namespace wendro::supervisor::authorizer
