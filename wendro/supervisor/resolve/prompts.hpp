#pragma once
// The system prompts of the turn resolution. The first line of each names
// the request; the tests' fake models route their answers by it.
#include <string_view>

namespace wendro::supervisor::resolve {

extern const std::string_view kClassifierPrompt;
extern const std::string_view kClassifierRetrySuffix;
extern const std::string_view kResolverPrompt;
extern const std::string_view kTakenUpPrompt;
extern const std::string_view kOpenItemsPrompt;

}  // namespace wendro::supervisor::resolve
