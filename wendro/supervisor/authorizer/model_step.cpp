#include "wendro/supervisor/authorizer/model_step.hpp"

namespace wendro::supervisor::authorizer {

Status check_inspection_budget(const nlohmann::json&, std::string_view, const nlohmann::json&) { return {}; }
std::string_view authorizer_system_prompt() { return {}; }

}  // namespace wendro::supervisor::authorizer
