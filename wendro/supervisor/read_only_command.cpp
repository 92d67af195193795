#include "wendro/supervisor/read_only_command.hpp"

#include <nlohmann/json.hpp>

namespace wendro::supervisor {

DeclaredToolKind tool_kind_for_name(const std::string&) { return DeclaredToolKind::unknown; }
bool is_read_only_command(std::string_view) { return false; }
bool classify_read_only_call(const std::string&, const nlohmann::json&) { return false; }

}  // namespace wendro::supervisor
