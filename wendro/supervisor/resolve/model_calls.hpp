#pragma once
// The one way the turn resolution asks the session's main model: a system
// prompt and one user message, booked as `resolve`, watching the job's
// cancel signal.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "wendro/chat/completion.hpp"

namespace wendro::supervisor::resolve {

struct ResolveCalls {
  const config::LoadedConfig& config;
  const chat::ChatServices& services;
  std::stop_token cancel;

  // The answer text, or the call's error. `max_tokens` replaces the profile's limit.
  Result<std::string> ask(std::string_view system, std::string user,
                          std::optional<std::uint32_t> max_tokens = std::nullopt) const;
  // The main model profile's output limit.
  std::uint32_t profile_max_tokens() const;
};

}  // namespace wendro::supervisor::resolve
