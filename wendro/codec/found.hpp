#pragma once
// A parsed JSON value as the reading messages name what was found:
// integer `5`, string "x", null, sequence, map.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace wendro::codec {

std::string found_json_value(const nlohmann::json& value);

}  // namespace wendro::codec
