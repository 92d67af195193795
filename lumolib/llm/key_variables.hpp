#pragma once
// The environment variables that hold each provider's key, and for a few
// providers the second variable they need beside it. The providers, the model
// catalogue and the configuration all read them from this one table.
#include <array>
#include <string_view>

namespace lumolib::llm {

struct ProviderKeyVariables {
  std::string_view provider;  // as the factories accept it
  std::string_view key;       // empty: the provider takes no key variable
  std::string_view extra;     // empty: none
  bool in_catalog = true;     // offered in the model catalogue (false: decisions only)
};

// The model catalogue's providers in its fixed order, then the providers that
// only answer decision requests.
inline constexpr std::array<ProviderKeyVariables, 35> kProviderKeyVariables{{
    {"openrouter", "OPENROUTER_API_KEY", ""},
    {"openai", "OPENAI_API_KEY", ""},
    {"chatgpt", "", ""},
    {"cerebras", "CEREBRAS_API_KEY", ""},
    {"local", "LOCAL_API_KEY", ""},
    {"ollama", "OLLAMA_API_KEY", ""},
    {"anthropic", "ANTHROPIC_API_KEY", ""},
    {"google-vertex", "", ""},
    {"google-studio", "GOOGLE_STUDIO_API_KEY", ""},
    {"groq", "GROQ_API_KEY", ""},
    {"alibaba", "ALIBABA_API_KEY", ""},
    {"amazon", "AWS_BEARER_TOKEN_BEDROCK", ""},
    {"cloudflare", "CLOUDFLARE_API_KEY", "CLOUDFLARE_ACCOUNT_ID"},
    {"deepseek", "DEEPSEEK_API_KEY", ""},
    {"featherless", "FEATHERLESS_API_KEY", ""},
    {"fireworks", "FIREWORKS_API_KEY", ""},
    {"hetzner", "HETZNER_API_KEY", ""},
    {"inception", "INCEPTION_API_KEY", ""},
    {"isoquant", "ISOQUANT_API_KEY", ""},
    {"meta", "META_API_KEY", ""},
    {"minimax", "MINIMAX_API_KEY", ""},
    {"moonshot", "MOONSHOT_API_KEY", ""},
    {"nvidia", "NVIDIA_API_KEY", ""},
    {"stavrin", "STAVRIN_API_KEY", ""},
    {"opencode-zen", "OPENCODE_API_KEY", ""},
    {"opencode-go", "OPENCODE_API_KEY", ""},
    {"reflection", "REFLECTION_API_KEY", ""},
    {"tinker", "TINKER_API_KEY", ""},
    {"together", "TOGETHER_API_KEY", ""},
    {"webwright", "WEBWRIGHT_API_KEY", ""},
    {"xai", "XAI_API_KEY", ""},
    {"xiaomi", "XIAOMI_API_KEY", ""},
    {"zai", "ZAI_API_KEY", ""},
    {"byteplus", "BYTEPLUS_API_KEY", ""},
    {"reroziva", "REROZIVA_API_KEY", "", false},
}};

// The provider's entry, or null for a name the table does not hold (exact,
// case-sensitive).
constexpr const ProviderKeyVariables* find_key_variables(std::string_view provider) {
  for (const auto& entry : kProviderKeyVariables)
    if (entry.provider == provider) return &entry;
  return nullptr;
}

// For a provider's own constant: its key variable (or the extra one) as a
// C string. Naming a provider the table lacks, or one without that variable,
// does not compile.
// Whether the table holds the provider. Compile-time checks use this and the
// lookups below rather than find_key_variables: the sanitizer builds refuse a
// pointer compared to null in a constant expression.
constexpr bool has_key_variables(std::string_view provider) {
  for (const auto& entry : kProviderKeyVariables)
    if (entry.provider == provider) return true;
  return false;
}
consteval const ProviderKeyVariables& key_variables_entry(std::string_view provider) {
  for (const auto& entry : kProviderKeyVariables)
    if (entry.provider == provider) return entry;
  throw "provider not in the key variable table";
}
consteval const char* key_variable_of(std::string_view provider) {
  const ProviderKeyVariables& entry = key_variables_entry(provider);
  if (entry.key.empty()) throw "no key variable for this provider";
  return entry.key.data();
}
consteval const char* extra_variable_of(std::string_view provider) {
  const ProviderKeyVariables& entry = key_variables_entry(provider);
  if (entry.extra.empty()) throw "no extra variable for this provider";
  return entry.extra.data();
}

}  // namespace lumolib::llm
