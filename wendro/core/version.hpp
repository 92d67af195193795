#pragma once
// The program's version, as every part of it reports it.
#include <string_view>

namespace wendro {

inline constexpr std::string_view kProgramVersion = "0.11.0";

}  // namespace wendro
