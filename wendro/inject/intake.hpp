#pragma once
// Document intake at every hook event: the live units kept true to what the
// agent's context holds, and the instruction files the plugin sent taken into
// the session's corpus.
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/session/inject_state.hpp"

namespace wendro::inject {

void update_live_inject_units(session::InjectState& state, record::SavedInject& saved,
                              const config::InjectConfig& config, const std::vector<hooks::FileText>& files,
                              bool messages_reset, const std::vector<record::Message>& messages);

// A path document intake never takes: not relative, climbing out with '..'
// ('/' and '\' both separate), or naming a file of secrets.
bool is_refused_document_path(std::string_view path);

}  // namespace wendro::inject
