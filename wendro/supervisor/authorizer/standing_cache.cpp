#include "wendro/supervisor/authorizer/standing_cache.hpp"

namespace wendro::supervisor::authorizer {

Result<std::filesystem::path> standing_rules_cache_folder() { return fail("not built"); }
std::string write_standing_rules_json(const StandingRuleList&) { return "[]"; }
Result<std::optional<StandingRuleList>> read_standing_rules_entry(const std::filesystem::path&,
                                                                   const std::vector<InstructionSource>&) {
  return std::optional<StandingRuleList>{};
}
Result<StandingRuleList> cached_static_rules(const std::string&, const std::vector<InstructionSource>&,
                                             const std::function<Result<StandingRuleList>()>& distill) {
  return distill();
}
Result<StandingRuleList> cached_static_rules_in(const std::filesystem::path&, const std::string&,
                                                const std::vector<InstructionSource>&,
                                                const std::function<Result<StandingRuleList>()>& distill) {
  return distill();
}

}  // namespace wendro::supervisor::authorizer
