#pragma once
// The transcript an extraction model reads: each message worth showing as a
// labelled entry "[M<n> ...]" with n its 1-based position in the session,
// clipped per message and kept within a token budget (newest first, then
// filled up from the start).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/message.hpp"

namespace wendro::supervisor::learning {

// A tool message reporting the supervisor's own denial.
bool is_supervisor_denial_message(const record::Message& message);
// Whether a message takes part in the transcript (and may be cited).
bool is_transcript_message(const record::Message& message);
// The text when it has at most `limit` bytes; else its head and tail around
// "...[middle truncated]...", cut at character boundaries.
std::string clip_middle_bytes(std::string_view text, std::size_t limit);
// The transcript; empty when no message takes part.
std::string render_extraction_transcript(const std::vector<record::Message>& messages);
// Whether the transcript shows message `number` ("[M<n> ").
bool transcript_shows(std::string_view transcript, std::uint64_t number);

}  // namespace wendro::supervisor::learning
