// The kind of a session's project, from its git history.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

record::ProjectKind classify_project_kind(const std::string&) { return record::ProjectKind::personal(); }

}  // namespace wendro::handlers
