#pragma once
// The specialist brief: a short summary of the agent's standing context
// (role prompt, project instructions, active skills) that the condenser reads
// instead of the whole context. The main model writes it once per change of
// that context.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/chat/completion.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/turn_state.hpp"

namespace wendro::supervisor {

inline constexpr std::uint64_t kBriefContextTokens = 16000;
inline constexpr std::uint64_t kBriefTokens = 600;

// The system prompt of the brief request.
extern const std::string_view kSpecialistBriefPrompt;

// The key of a fitted standing context: SipHash-1-3 (zero keys) over its
// bytes and one byte 0xFF.
std::uint64_t standing_context_hash(std::string_view fitted);

// Refreshes the session's brief from its messages: none without a standing
// context; unchanged when the brief was written from the same context;
// otherwise one request to the main model. A failed request stores the empty
// brief, so the same context is not asked about again. Never fails.
void refresh_specialist_brief(const std::vector<record::Message>& messages,
                              record::Lenient<record::SpecialistBrief>& brief, const config::LoadedConfig& config,
                              std::optional<std::stop_token> cancel);
// The same with the chat services given.
void refresh_specialist_brief(const std::vector<record::Message>& messages,
                              record::Lenient<record::SpecialistBrief>& brief, const config::LoadedConfig& config,
                              std::optional<std::stop_token> cancel, const chat::ChatServices& services);

}  // namespace wendro::supervisor
