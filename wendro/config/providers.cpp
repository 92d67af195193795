#include "wendro/config/providers.hpp"

#include <array>
#include <cstdlib>

#include "lumolib/llm/factory.hpp"
#include "wendro/config/text.hpp"

namespace wendro::config {

namespace {

struct CatalogRow {
  std::string_view name;
  std::string_view key;    // empty: no key variable
  std::string_view extra;  // empty: none
};

// The main-model provider catalogue, in its fixed order.
constexpr std::array<CatalogRow, 34> kMainCatalog{{
    {"openrouter", "OPENROUTER_API_KEY", ""},   {"openai", "OPENAI_API_KEY", ""},
    {"chatgpt", "", ""},                         {"cerebras", "CEREBRAS_API_KEY", ""},
    {"local", "LOCAL_API_KEY", ""},              {"ollama", "OLLAMA_API_KEY", ""},
    {"anthropic", "ANTHROPIC_API_KEY", ""},      {"google-vertex", "", ""},
    {"google-studio", "GOOGLE_STUDIO_API_KEY", ""}, {"groq", "GROQ_API_KEY", ""},
    {"alibaba", "ALIBABA_API_KEY", ""},          {"amazon", "AWS_BEARER_TOKEN_BEDROCK", ""},
    {"cloudflare", "CLOUDFLARE_API_KEY", "CLOUDFLARE_ACCOUNT_ID"},
    {"deepseek", "DEEPSEEK_API_KEY", ""},        {"featherless", "FEATHERLESS_API_KEY", ""},
    {"fireworks", "FIREWORKS_API_KEY", ""},      {"hetzner", "HETZNER_API_KEY", ""},
    {"inception", "INCEPTION_API_KEY", ""},      {"isoquant", "ISOQUANT_API_KEY", ""},
    {"meta", "META_API_KEY", ""},                {"minimax", "MINIMAX_API_KEY", ""},
    {"moonshot", "MOONSHOT_API_KEY", ""},        {"nvidia", "NVIDIA_API_KEY", ""},
    {"stavrin", "STAVRIN_API_KEY", ""},          {"opencode-zen", "OPENCODE_API_KEY", ""},
    {"opencode-go", "OPENCODE_API_KEY", ""},     {"reflection", "REFLECTION_API_KEY", ""},
    {"tinker", "TINKER_API_KEY", ""},            {"together", "TOGETHER_API_KEY", ""},
    {"webwright", "WEBWRIGHT_API_KEY", ""},      {"xai", "XAI_API_KEY", ""},
    {"xiaomi", "XIAOMI_API_KEY", ""},            {"zai", "ZAI_API_KEY", ""},
    {"byteplus", "BYTEPLUS_API_KEY", ""},
}};

constexpr std::array<CatalogRow, 6> kDecisionCatalog{{
    {"cloudflare", "CLOUDFLARE_API_KEY", "CLOUDFLARE_ACCOUNT_ID"},
    {"stavrin", "STAVRIN_API_KEY", ""},
    {"ollama", "OLLAMA_API_KEY", ""},
    {"openai", "OPENAI_API_KEY", ""},
    {"openrouter", "OPENROUTER_API_KEY", ""},
    {"reroziva", "REROZIVA_API_KEY", ""},
}};

ProviderChoice to_choice(const CatalogRow& row) {
  ProviderChoice choice{std::string(row.name), {}};
  if (!row.key.empty()) choice.key_variables.emplace_back(row.key);
  if (!row.extra.empty()) choice.key_variables.emplace_back(row.extra);
  return choice;
}

}  // namespace

Status check_main_model_reference(std::string_view model) {
  auto selection = lumolib::llm::ProviderFactory::get_provider_for_model(model);
  if (!selection) return fail(selection.error().to_string());
  return {};
}

std::vector<ProviderChoice> model_provider_choices(bool for_decision) {
  std::vector<ProviderChoice> out;
  if (for_decision) {
    for (const auto& row : kDecisionCatalog) out.push_back(to_choice(row));
  } else {
    for (const auto& row : kMainCatalog) out.push_back(to_choice(row));
  }
  return out;
}

std::optional<ProviderChoice> find_provider_choice(bool for_decision, std::string_view name) {
  std::string lowered = ascii_lower(name);
  for (auto& choice : model_provider_choices(for_decision))
    if (choice.name == lowered) return choice;
  return std::nullopt;
}

bool env_var_present(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

std::string key_variable_report(bool for_decision, std::string_view model_reference) {
  std::string_view provider = model_reference.substr(0, model_reference.find(':'));
  auto choice = find_provider_choice(for_decision, trim_unicode_space(provider));
  if (!choice) return "  no key variable is known for the provider `" + std::string(provider) + "`\n";
  if (choice->key_variables.empty())
    return "  no key variable: the provider signs in with a login or a credentials file\n";
  std::string out;
  for (const auto& variable : choice->key_variables) {
    out += "  " + variable + ": ";
    out += env_var_present(variable.c_str()) ? "set" : "not set";
    out += "\n";
  }
  return out;
}

}  // namespace wendro::config
