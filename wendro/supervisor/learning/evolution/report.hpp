#pragma once
// The report of a generated behaviour's change of state: one supervisor
// notice ("evolution <event>: <name> (<kind>, <project>/<domain>)") and,
// inside a session's event at log level info or debug, a JSON notification
// line on standard error.
#include <string_view>

#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::evolution {

void report_evolution_change(const EvolutionRecord& record, std::string_view event);

}  // namespace wendro::evolution
