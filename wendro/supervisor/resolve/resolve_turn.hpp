#pragma once
// The resolution of one submitted user turn: what it asks, its checklist,
// constraints, targets, rule changes and verification-policy update, and
// for a follow-up the self-contained request it stands for. It never
// fails: a model call or answer that fails gives a weaker task and a log line.
#include <stop_token>
#include <string>

#include "wendro/chat/completion.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/supervisor/resolve/input.hpp"

namespace wendro::supervisor::resolve {

// The task of a turn taken as it stands, every list empty and every flag false.
record::ResolvedTask self_contained_task(std::string request);
// The same with the plan text, marked as not classified.
record::ResolvedTask literal_resolved_task(std::string request, std::string plan);

// Runs in the session's context (its configuration snapshot and books); the
// calls go to the session's main model and are booked as `resolve`.
record::ResolvedTask resolve_user_turn(const ResolutionInput& input, const config::LoadedConfig& config,
                                       std::stop_token cancel);
record::ResolvedTask resolve_user_turn(const ResolutionInput& input, const config::LoadedConfig& config,
                                       std::stop_token cancel, const chat::ChatServices& services);

}  // namespace wendro::supervisor::resolve
