/*
 * Sends the resolution's prompts through the shared text completion with the struct's own cancel,
 * config and services, and reads the token limit from the effective model profile of that same
 * config.
 */
#include "wendro/supervisor/resolve/model_calls.hpp"

namespace wendro::supervisor::resolve {

Result<std::string> ResolveCalls::ask(std::string_view system, std::string user,
                                      std::optional<std::uint32_t> max_tokens) const {
  chat::TextRequest request{std::string(system), std::move(user), cancel, chat::CompletionPurpose::resolve, max_tokens};
  return chat::complete_to_text(request, config, services);
}

std::uint32_t ResolveCalls::profile_max_tokens() const {
  return chat::effective_model_profile(config, false).max_tokens;
}

}  // namespace wendro::supervisor::resolve
