#include "wendro/supervisor/learning/retention.hpp"

namespace wendro::supervisor::learning {

std::uint64_t run_retention_maintenance(const config::LoadedConfig&, std::string_view, std::string_view,
                                        std::string_view, const std::vector<record::Message>&,
                                        const std::vector<std::string>& stored_refs) {
  return stored_refs.size();
}

}  // namespace wendro::supervisor::learning
