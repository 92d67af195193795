#pragma once
// The pinned re-anchoring blocks of each model request: the session's
// standing rules, the checklist of the current request (or selected excerpts
// of it), the verification boundary in force and the session's working
// protocol. Only blocks that changed since they were last sent go out; the
// record's `sent_pins` keeps the copies last sent.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/resolution.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::supervisor::recite {

inline constexpr std::string_view kForbiddenPolicySentence = "forbidden for this turn; do not execute verification";
inline constexpr std::string_view kAllowedPolicySentence =
    "allowed; any prior no-verification rule is revoked; verification is permitted, not required";

// The blocks to send for this request (possibly none). Nothing at all when
// the plugin takes no pins; the first three blocks only while the
// supervisor is on.
std::vector<record::Block> recite_task_anchor(session::LiveSession& session, bool supervisor_on);

// The blocks in order against the copies last sent: what to send, with
// `sent` brought up to date. A block pinned for the first time in front of
// pinned ones moves those behind it (a removal, then the block).
std::vector<record::Block> diff_pins(const std::vector<record::Block>& blocks,
                                     std::map<std::string, record::Block>& sent);

std::optional<std::string> render_anchor_body(const std::vector<std::string>& rules,
                                              record::VerificationPolicy policy);
std::optional<std::string> render_checklist_text(const std::vector<std::string>& conditions,
                                                 const std::vector<std::string>& excerpts,
                                                 const std::vector<std::string>& targets);
record::PinItemWire verification_policy_item(std::string_view sentence);

}  // namespace wendro::supervisor::recite
