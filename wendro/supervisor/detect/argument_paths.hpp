#pragma once
// The paths a tool call names: the non-blank texts under every argument key
// whose lower-cased name holds "path" or "file" (a text, or the texts of an
// array), at any depth. The round fold hashes them and the advisor names an
// alarm by the first of them.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wendro::supervisor::detect {

// Untrimmed, in the order the walk meets them.
std::vector<std::string> argument_paths(const nlohmann::json& arguments);

}  // namespace wendro::supervisor::detect
