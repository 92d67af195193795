// NVIDIA: any model, priced from the reference table.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

// Hands the ThinProvider base one constant settings record and adds a single behaviour of its own:
// how the cost of an answer is worked out.
inline constexpr std::string_view kNvidiaDefaultUrl = "https://integrate.api.nvidia.com/v1/chat/completions";

namespace {

const ThinSettings kNvidiaSettings{.name = "nvidia",
                                   .key_variable = key_variable_of("nvidia"),
                                   .url_variable = "NVIDIA_API_URL",
                                   .default_url = kNvidiaDefaultUrl,
                                   .use_reported_cost = true,
                                   .parallel_tool_calls = true};

}  // namespace

NvidiaProvider::NvidiaProvider() : ThinProvider(kNvidiaSettings) {}

// No price table is kept here, so the model name and the usage go unchanged to the reference
// lookup, whose result is returned as it comes.
std::optional<double> NvidiaProvider::answer_cost(std::string_view model, const TokenUsage& usage) const {
  return reference_usage_cost(model, usage);
}

}  // namespace lumolib::llm
