#pragma once
// The parts of session start that other handlers share.
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/inject/select.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

// Removes the messages of the injected memory pack (named
// "__active_memory_pack").
void remove_memory_pack_messages(session::LiveSession& session);

// Removes the injected memory pack (the messages named
// "__active_memory_pack") and empties the turn's recalled learning: the pack
// itself, the active, stored and user-wide rules, the recalled references and
// the used memory ids.
void reset_turn_learning_state(session::LiveSession& session);

// Adds the document units selected for the event's targets to the answer's
// notes, one item each, when document injection is on and the agent accepts
// notes on the event.
void inject_documents_for_event(session::LiveSession& session, const config::LoadedConfig& config,
                                std::string_view event_name, const std::vector<inject::InjectTarget>& targets,
                                hooks::HookAnswer& answer);

}  // namespace wendro::handlers
