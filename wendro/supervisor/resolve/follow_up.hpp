#pragma once
// A context-dependent turn rewritten into a self-contained request backed by
// cited excerpts, the check of which assistant statements the turn takes
// up, and the checklist that keeps the open request's items.
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/resolution.hpp"
#include "wendro/supervisor/resolve/classifier.hpp"
#include "wendro/supervisor/resolve/input.hpp"
#include "wendro/supervisor/resolve/model_calls.hpp"

namespace wendro::supervisor::resolve {

// The resolver's user message: one compact JSON object, keys in byte order.
std::string resolver_payload(const ResolutionInput& input);

// The follow-up task of a reply, or the ambiguous task when the reply is not
// usable or cites nothing found in its source.
record::ResolvedTask parse_resolver_reply(const ResolutionInput& input, std::string_view reply);

// One resolver request and its reading; a failed call gives the ambiguous task.
record::ResolvedTask resolve_follow_up(const ResolveCalls& calls, const ResolutionInput& input);

std::vector<HistoryTurn> history_without_statements(const std::vector<HistoryTurn>& turns,
                                                    const std::vector<std::string>& statements);

// The taken-up check and, when the turn leaves assistant statements aside,
// the second resolver pass on a history without them.
record::ResolvedTask check_taken_up_statements(const ResolveCalls& calls, const ResolutionInput& input,
                                               record::ResolvedTask task);

// Sets the verdict's fields on the task and builds its checklist: for a
// follow-up, the resolved request classified again, with the open items
// that the turn neither kept in other words nor withdrew in front.
void finish_follow_up_task(const ResolveCalls& calls, const ResolutionInput& input, const ClassifierVerdict& verdict,
                           record::ResolvedTask& task);

}  // namespace wendro::supervisor::resolve
