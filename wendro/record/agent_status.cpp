#include "wendro/record/agent_status.hpp"

#include <algorithm>

namespace wendro::record {

bool effect_allowed(const AllowedEffects& effects, std::string_view event, std::string_view effect) {
  auto it = effects.find(std::string(event));
  if (it == effects.end()) return false;
  return std::find(it->second.begin(), it->second.end(), effect) != it->second.end();
}

bool effect_listed_anywhere(const AllowedEffects& effects, std::string_view effect) {
  for (const auto& [event, list] : effects) {
    if (std::find(list.begin(), list.end(), effect) != list.end()) return true;
  }
  return false;
}

}  // namespace wendro::record
