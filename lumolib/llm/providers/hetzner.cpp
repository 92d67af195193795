// Hetzner: a two-model catalogue; every answer costs nothing.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kHetznerDefaultUrl = "https://api.hetzner.ai/api/v1/chat/completions";

namespace {

// Both rows carry the same 262144 that the constructor below passes as its third argument, so look
// at all three places when a number changes.
constexpr KnownModel kHetznerModels[] = {
    {"Qwen3.8-27B", 262144, true},
    {"Qwen/Qwen3.6-35B-A3B-FP8", 262144, true},
};

const ThinSettings kHetznerSettings{.name = "hetzner",
                                    .key_variable = key_variable_of("hetzner"),
                                    .url_variable = "HETZNER_API_URL",
                                    .default_url = kHetznerDefaultUrl,
                                    .strict_schema = true,
                                    .parallel_tool_calls = true};

}  // namespace

// The empty last argument sits where InceptionProvider passes its price rows; this provider has
// none to pass.
HetznerProvider::HetznerProvider() : CatalogueProvider(kHetznerSettings, kHetznerModels, 262144, {}) {}

// A name known() does not find yields a null row, so an unlisted model reports no vision.
bool HetznerProvider::supports_vision(std::string_view model) const {
  const KnownModel* row = known(model);
  return row && row->image_input;
}

}  // namespace lumolib::llm
