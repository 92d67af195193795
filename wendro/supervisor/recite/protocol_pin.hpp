#pragma once
// The session's working protocol as a standing pin: the notes the agent keeps
// with the `memory` tool (scope `session`) and the notes the user loaded, and
// the notice that tells the user when the protocol was first pinned or when
// notes came or went.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/notes.hpp"
#include "wendro/record/session_records.hpp"

namespace wendro::supervisor::recite {

inline constexpr std::string_view kProtocolBlockName = "session_protocol";
inline constexpr std::size_t kProtocolNotesBudget = 2000;

// The session's notes, oldest `created` first (ties by id).
Result<std::vector<memory::MemoryEntry>> collect_recite_excerpts(std::string_view session_id);

// The protocol text of the notes; every note's content escaped for the prompt.
std::string render_protocol_text(const std::vector<memory::MemoryEntry>& notes);

// The "session_protocol" block: without text when the session has no notes;
// none when the session id is blank or the notes cannot be read.
std::optional<record::Block> protocol_block(std::string_view session_id);

// A note line of a protocol text: (id with its label, text).
using ProtocolNote = std::pair<std::string, std::string>;
std::optional<ProtocolNote> parse_protocol_line(std::string_view line);
std::vector<ProtocolNote> parse_protocol_notes(std::string_view text);
// "+ text" for notes new in `now`, then "- text" for notes gone from
// `before`; notes compare by id only.
std::vector<std::string> protocol_note_changes(const std::vector<ProtocolNote>& before,
                                               const std::vector<ProtocolNote>& now);

// The supervisor notice for a protocol block sent over the one sent before
// (none), if the change warrants one.
std::optional<std::string> protocol_change_notice(const std::optional<record::Block>& old_block,
                                                  const record::Block& new_block);
// Emits that notice.
void notify_protocol_change(const std::optional<record::Block>& old_block, const record::Block& new_block);

}  // namespace wendro::supervisor::recite
