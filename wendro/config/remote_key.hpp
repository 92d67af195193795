#pragma once
// The project key of a Git remote: host and path, lower-cased, without user,
// port, a trailing ".git" and surrounding slashes.
#include <optional>
#include <string>
#include <string_view>

namespace wendro::config {

// Nothing when the text is not a Git remote (URL form or scp-like form).
std::optional<std::string> project_key_from_remote(std::string_view remote);

}  // namespace wendro::config
