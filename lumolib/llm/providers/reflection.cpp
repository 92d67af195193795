// Reflection: one Beam model with a ten-minute prompt cache.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

// Handed to the base as default_url, next to the name REFLECTION_API_URL in the settings below.
inline constexpr std::string_view kReflectionDefaultUrl = "https://api.reflection.ai/openai/v1/chat/completions";

namespace {

// The 1048576 is repeated as the third constructor argument below.
constexpr KnownModel kReflectionModels[] = {{"Beam-1.0-501B-A23B", 1048576}};
// Keyed by the same model spelling as kReflectionModels.
constexpr PriceRow kReflectionPrices[] = {{"Beam-1.0-501B-A23B", {0.125, 0.4, 0.125, 0.015}}};

// The provider name stands here twice, as the name and as the argument that finds the key
// variable; both must agree.
const ThinSettings kReflectionSettings{.name = "reflection",
                                       .key_variable = key_variable_of("reflection"),
                                       .url_variable = "REFLECTION_API_URL",
                                       .default_url = kReflectionDefaultUrl,
                                       .strict_schema = true,
                                       .reasoning_effort = true,
                                       .parallel_tool_calls = true};

}  // namespace

// The span points into a constexpr array of static storage, so it stays valid for the whole run.
std::span<const PriceRow> reflection_price_table() { return kReflectionPrices; }

ReflectionProvider::ReflectionProvider()
    : CatalogueProvider(kReflectionSettings, kReflectionModels, 1048576, kReflectionPrices) {}

}  // namespace lumolib::llm
