// Hetzner: a two-model catalogue; every answer costs nothing.
#include "lumolib/llm/providers/thin_provider.hpp"

#include "lumolib/llm/key_variables.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kHetznerDefaultUrl = "https://api.hetzner.ai/api/v1/chat/completions";

namespace {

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

HetznerProvider::HetznerProvider() : ThinProvider(kHetznerSettings) {}

bool HetznerProvider::supports_model(std::string_view model) const {
  return find_known_model(kHetznerModels, model) != nullptr;
}

uint64_t HetznerProvider::max_input_tokens(std::string_view model) const {
  const KnownModel* row = find_known_model(kHetznerModels, model);
  return row ? row->context_window : 262144;
}

bool HetznerProvider::supports_vision(std::string_view model) const {
  const KnownModel* row = find_known_model(kHetznerModels, model);
  return row && row->image_input;
}

std::string HetznerProvider::canonical_model(std::string_view model) const {
  const KnownModel* row = find_known_model(kHetznerModels, model);
  return std::string(row ? row->name : model);
}

}  // namespace lumolib::llm
