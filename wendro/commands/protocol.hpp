#pragma once
// The /protocol command: show, remove, clear and load the session's notes.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wendro/memory/notes.hpp"

namespace wendro::commands {

// `text` is what followed /protocol. Never fails: a failure is the "error"
// answer.
nlohmann::json protocol_slash_command(const memory::MemoryContext& context, std::string_view text);

}  // namespace wendro::commands
