#pragma once
// What the prompt and request handlers ask of a transcript: the key of a
// message, whether it is a genuine user request rather than a block the
// program put there, and the newest such request.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/message.hpp"

namespace wendro::handlers::prompt_messages {

// Whether the text, after its leading white space, opens with one of the
// program's own blocks (instructions, continuation, system note, background
// job, skill, pay-attention or recall).
bool is_injected_message_text(std::string_view text);

// A user message with some non-blank text that is not one of those blocks.
bool is_user_request_message(const record::Message& message);

// The message's id, else "{timestamp}:{SHA-256 hex of its content}".
std::string message_id_or_digest(const record::Message& message);

// The position of the newest genuine user request; when there is none, of
// the newest user message that is a continuation block carrying a request.
std::optional<std::size_t> find_last_user_request(std::span<const record::Message> messages);

// The text of that request: the content of a plain request, the carried
// request of a continuation block.
std::optional<std::string> last_user_request_text(std::span<const record::Message> messages);

}  // namespace wendro::handlers::prompt_messages
