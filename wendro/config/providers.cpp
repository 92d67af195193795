#include "wendro/config/providers.hpp"

#include <array>
#include <cstdlib>

#include "wendro/config/text.hpp"

namespace wendro::config {

namespace {

// The names the provider factory accepts; "kimi" is accepted but not listed.
constexpr std::string_view kSupportedList =
    "openai, chatgpt, anthropic, openrouter, cerebras, local, ollama, google-vertex, google-studio, groq, "
    "alibaba, amazon, cloudflare, deepseek, featherless, fireworks, hetzner, inception, isoquant, meta, "
    "minimax, moonshot, nvidia, stavrin, opencode-zen, opencode-go, reflection, tinker, together, webwright, "
    "xai, xiaomi, zai, byteplus, cli";

bool is_supported_provider(std::string_view lowered) {
  if (lowered == "kimi") return true;
  std::string_view list = kSupportedList;
  while (!list.empty()) {
    auto comma = list.find(", ");
    std::string_view item = list.substr(0, comma);
    if (item == lowered) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return false;
}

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
  std::string_view text = trim_unicode_space(model);
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return fail("Invalid model format '" + std::string(text) + "'. Must specify provider like 'provider:model'");
  std::string_view provider = trim_unicode_space(text.substr(0, colon));
  std::string_view rest = trim_unicode_space(text.substr(colon + 1));
  if (provider.empty() || rest.empty())
    return fail("Invalid model format. Use 'provider:model' (e.g., 'openai:gpt-4o')");
  std::string lowered = ascii_lower(provider);
  if (lowered == "cli") {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || trim_unicode_space(rest.substr(0, slash)).empty() ||
        trim_unicode_space(rest.substr(slash + 1)).empty())
      return fail("Invalid cli model format. Use 'cli:<backend>/<model>' (e.g., 'cli:codex/gpt-5.2-codex')");
    return {};
  }
  if (!is_supported_provider(lowered))
    return fail("Unsupported provider: " + std::string(provider) + ". Supported: " + std::string(kSupportedList));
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
