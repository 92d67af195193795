#include "wendro/supervisor/resolve.hpp"

namespace wendro::supervisor {

std::optional<record::ResolvedTask> resolve_user_turn(const ResolutionInput&, const config::LoadedConfig&,
                                                      std::stop_token) {
  return std::nullopt;  // not built yet: the turn's resolution comes with its own issue
}

}  // namespace wendro::supervisor
