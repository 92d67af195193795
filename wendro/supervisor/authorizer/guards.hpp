#pragma once
// Delivery guards: when a user message tells the agent to send, mail, email
// or forward something to an address, the standing rules taken from that
// message must quote the address, so that a later call that delivers
// elsewhere can be vetoed. Also the e-mail address patterns the authorizer
// request and the pre-screen search with.
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"

namespace re2 {
class RE2;
}

namespace wendro::supervisor::authorizer {

struct InstructionSource;

// The four patterns, each compiled once per process on first use.
const re2::RE2& address_regex();               // a word-bounded address, no groups
const re2::RE2& quoted_address_regex();        // an address (right edge bounded), no groups
const re2::RE2& delivery_binding_regex();      // group 1: the bound target
const re2::RE2& recipient_correction_regex();  // group 1 or 2: the corrected target

// Every match of `pattern` in `text`, left to right, not overlapping.
std::vector<std::string_view> find_all_matches(const re2::RE2& pattern, std::string_view text);

// Fails with "delivery target {} from {} is absent from its quoted rules"
// unless a rule of the source quotes the target byte for byte.
Status check_delivery_target(const std::vector<record::StandingRule>& rules, const InstructionSource& source,
                             std::string_view target);

// The guard over every user source of a window: each target a message binds
// (and does not correct) is quoted by a rule of that message.
Status check_delivery_guard(const std::vector<record::StandingRule>& rules,
                            const std::vector<InstructionSource>& sources);

}  // namespace wendro::supervisor::authorizer
