#include "wendro/supervisor/authorizer/standing_refresh.hpp"

namespace wendro::supervisor::authorizer {

void start_standing_rules_refresh(const std::string&, const config::LoadedConfig&,
                                  std::shared_ptr<session::PendingAnswer>) {}
Result<std::vector<record::StandingRule>> distill_static_rules(const std::vector<InstructionSource>&,
                                                               const config::LoadedConfig&, const std::string&,
                                                               const std::string&) {
  return std::vector<record::StandingRule>{};
}

}  // namespace wendro::supervisor::authorizer
