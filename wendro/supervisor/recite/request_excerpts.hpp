#pragma once
// The sentences of a request that state prohibitions or obligations ("do not
// …", "never …", "must …"), picked without a model so that the agent keeps
// them in view during long work.
#include <string>
#include <string_view>
#include <vector>

namespace wendro::supervisor::recite {

inline constexpr std::size_t kMaxRequestExcerpts = 8;

// At most eight sentences of the request, in their order and their own
// letter case, each without its list marker and surrounding white space.
// Code fences, untrusted blocks, decoration lines, questions, fragments and
// quotations are skipped.
std::vector<std::string> select_request_excerpts(std::string_view request);

}  // namespace wendro::supervisor::recite
