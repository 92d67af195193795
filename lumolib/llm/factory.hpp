#pragma once
// `provider:model` resolution and the small environment helpers providers
// share to find their endpoint and protocol style.
//
// The factory does no network work and keeps no state: a caller may use it
// just to check that a model text names a provider that will take the model.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/traits.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::llm {

struct ProviderSelection {
  std::unique_ptr<LlmProvider> provider;
  std::string model;  // the model part; for `cli` the whole `<backend>/<model>`
};

class ProviderFactory {
 public:
  // Failures are plain messages (no ProviderError).
  static wendro::Result<ProviderSelection> get_provider_for_model(std::string_view text);
  // The names the factory knows, in the order the refusal lists them ("kimi" is not listed).
  static const std::vector<std::string_view>& supported_provider_names();
};

// The provider a (lower-cased) name of the factory's table stands for: "kimi"
// is Moonshot's other name; every other name stands for itself.
std::string_view canonical_provider_name(std::string_view name);

// The protocol style of an endpoint.
enum class ApiMode : uint8_t { Anthropic, OpenAi };

// The variable's value when set (empty included), else the default. A value
// that is not valid UTF-8 counts as unset.
std::string api_url_from_env(const char* variable, std::string_view default_url);
// The variable's value, or empty when unset or not valid UTF-8.
std::string env_var_or_empty(const char* variable);
// "anthropic" or "openai" (trimmed, any ASCII case); else a ConfigurationError.
wendro::Result<ApiMode> parse_api_mode(std::string_view variable, std::string_view value);
// From the URL's path: ".../messages" or ".../chat/completions".
std::optional<ApiMode> api_mode_from_url(std::string_view url);

// ---- the command-line provider's resolution ----

enum class CliBackendKind : uint8_t { Codex, Claude, Cursor, Gemini, Other };

struct CliBackend {
  std::string name;  // normalised
  CliBackendKind kind = CliBackendKind::Other;
};

// What the factory resolves for a `cli:<backend>/<model>` text.
struct CliProviderConfig {
  CliBackendKind kind = CliBackendKind::Other;
  std::string backend;
  std::string model;
  std::string command_path;
  std::string model_flag;
  std::string prompt_flag;
  std::vector<std::string> extra_args;
  std::string reasoning_effort;
  bool skip_git_check = false;
};

// (backend, model), both trimmed; none without a '/' or with an empty side.
std::optional<std::pair<std::string, std::string>> parse_cli_model(std::string_view text);
CliBackend normalize_cli_backend(std::string_view backend);
// "CLI_" + backend upper-cased + "_" + suffix, or the default when unset.
std::string cli_env_flag(std::string_view backend, std::string_view suffix, std::string_view default_value);
// "1", "on", "yes" or "true" (trimmed, any ASCII case).
bool env_truthy(const char* variable);
// Resolves the command, flags and settings of one backend from the environment.
wendro::Result<CliProviderConfig> resolve_cli_provider(std::string_view backend_and_model);

}  // namespace lumolib::llm
