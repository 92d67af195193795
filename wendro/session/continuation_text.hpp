#pragma once
// The request a continuation message names.
#include <optional>
#include <string>
#include <string_view>

namespace wendro::session {

// The request named by a "<continuation>" message (in a "<request>" or
// "<task>" element at the start of a line), or nothing.
std::optional<std::string> continuation_request_text(std::string_view message);

}  // namespace wendro::session
