#pragma once
// Structured log events of the provider library: a target of the form
// `lumolib::<module path>`, a message and named fields. The process logger
// knows the levels info and debug; warnings are written at info level.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace lumolib::llm {

// The log target of the steps every vendor exchange shares.
inline constexpr std::string_view kSharedProvidersTarget = "lumolib::llm::providers::shared";

using LogFields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

void log_warning(std::string_view target, std::string_view message, LogFields fields = {});
// A warning that a crowd of requests can make many times a second, said once
// per burst (wendro::log::once_per_burst): the first in full, those that
// follow with the same target, message and `fields` counted. `details` (a
// time taken) are said on the first line alone.
void log_warning_once_per_burst(std::string_view target, std::string_view message, LogFields fields,
                                LogFields details);
void log_debug(std::string_view target, std::string_view message, LogFields fields = {});

}  // namespace lumolib::llm
