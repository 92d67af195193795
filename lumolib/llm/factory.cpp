/*
 * Turns a "provider:model" text into a provider object plus model name, and reads the environment
 * settings that accompany that choice. ProviderFactory::get_provider_for_model splits the text and
 * lower-cases the provider part, then takes one of two paths: "cli" goes through
 * resolve_cli_provider, which finds a local command, and other names go through build_provider.
 * Either way the resulting object has the last word on whether it supports the model. Environment
 * access runs through read_env, so an unset variable and one with invalid UTF-8 look the same to
 * the callers. Nothing is cached, so a changed variable takes effect on the next call.
 */
#include "lumolib/llm/factory.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/providers/alibaba.hpp"
#include "lumolib/llm/providers/amazon.hpp"
#include "lumolib/llm/providers/anthropic.hpp"
#include "lumolib/llm/providers/deepseek.hpp"
#include "lumolib/llm/providers/isoquant.hpp"
#include "lumolib/llm/providers/local.hpp"
#include "lumolib/llm/providers/minimax.hpp"
#include "lumolib/llm/providers/moonshot.hpp"
#include "lumolib/llm/providers/openai.hpp"
#include "lumolib/llm/providers/opencode.hpp"
#include "lumolib/llm/providers/stavrin.hpp"
#include "lumolib/llm/providers/tinker.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"
#include "lumolib/llm/providers/xai.hpp"
#include "lumolib/llm/providers/xiaomi.hpp"
#include "lumolib/llm/providers/zai.hpp"
#include "lumolib/llm/providers/chatgpt/provider.hpp"
#include "lumolib/llm/providers/cli.hpp"
#include "lumolib/llm/providers/cloudflare.hpp"
#include "lumolib/llm/providers/google.hpp"
#include "lumolib/llm/providers/openrouter.hpp"
#include "lumolib/llm/providers/together.hpp"
#include "lumolib/llm/providers/pending.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

// The match is case-sensitive, so callers pass a lower-cased name. The result may view the
// argument's own characters and must not outlive them.
std::string_view canonical_provider_name(std::string_view name) {
  return name == "kimi" ? std::string_view("moonshot") : name;
}

namespace {

constexpr std::string_view kFactoryTarget = "lumolib::llm::factory";

// A set variable holding valid UTF-8.
std::optional<std::string> read_env(const std::string& variable) {
  // A variable set to the empty string is still a value here, so callers that test only for
  // presence do not fall back to their defaults. The text is copied because a later change to the
  // environment may invalidate the pointer.
  const char* value = std::getenv(variable.c_str());
  if (!value || !wendro::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

// Changes only a to z; digits, punctuation and non-ASCII bytes pass through, so "my-tool" becomes
// "MY-TOOL".
std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Feeds the "Supported:" part of the error text, in this order, and the public name list.
// build_provider does not consult it, so a new name also needs a branch there or a rule from
// pending_model_rule.
const std::vector<std::string_view> kSupportedNames = {
    "openai",      "chatgpt",  "anthropic", "openrouter",   "cerebras",    "local",      "ollama",
    "google-vertex", "google-studio", "groq", "alibaba",   "amazon",      "cloudflare", "deepseek",
    "featherless", "fireworks", "hetzner",  "inception",    "isoquant",    "meta",       "minimax",
    "moonshot",    "nvidia",   "stavrin",   "opencode-zen", "opencode-go", "reflection", "tinker",
    "together",    "webwright", "xai",      "xiaomi",       "zai",         "byteplus",   "cli",
};

std::string supported_list() {
  std::string out;
  for (std::string_view name : kSupportedNames) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The provider object for a (lower-cased) name of the table, or null.
std::unique_ptr<LlmProvider> build_provider(std::string_view name) {
  // Resolving the alias first lets "kimi" reach the "moonshot" branch below.
  std::string_view provider = canonical_provider_name(name);
  // A command-line provider needs the backend and model from the other half of the text, which
  // this function does not receive. get_provider_for_model therefore handles "cli" before calling
  // here.
  if (provider == "cli") return nullptr;
  if (provider == "openai") return std::make_unique<OpenAiProvider>();
  if (provider == "chatgpt") return std::make_unique<ChatGptProvider>();
  if (provider == "xai") return std::make_unique<XaiProvider>();
  if (provider == "local") return std::make_unique<LocalProvider>();
  if (provider == "alibaba") return std::make_unique<AlibabaProvider>();
  if (provider == "isoquant") return std::make_unique<IsoquantProvider>();
  if (provider == "minimax") return std::make_unique<MinimaxProvider>();
  if (provider == "tinker") return std::make_unique<TinkerProvider>();
  if (provider == "xiaomi") return std::make_unique<XiaomiProvider>();
  if (provider == "deepseek") return std::make_unique<DeepSeekProvider>();
  if (provider == "moonshot") return std::make_unique<MoonshotProvider>();
  if (provider == "zai") return std::make_unique<ZaiProvider>();
  if (provider == "anthropic") return std::make_unique<AnthropicProvider>();
  if (provider == "cerebras") return std::make_unique<CerebrasProvider>();
  if (provider == "ollama") return std::make_unique<OllamaProvider>();
  if (provider == "byteplus") return std::make_unique<BytePlusProvider>();
  if (provider == "groq") return std::make_unique<GroqProvider>();
  if (provider == "featherless") return std::make_unique<FeatherlessProvider>();
  if (provider == "fireworks") return std::make_unique<FireworksProvider>();
  if (provider == "hetzner") return std::make_unique<HetznerProvider>();
  if (provider == "inception") return std::make_unique<InceptionProvider>();
  if (provider == "meta") return std::make_unique<MetaProvider>();
  if (provider == "nvidia") return std::make_unique<NvidiaProvider>();
  if (provider == "reflection") return std::make_unique<ReflectionProvider>();
  if (provider == "webwright") return std::make_unique<WebwrightProvider>();
  if (provider == "opencode-zen") return std::make_unique<OpenCodeZenProvider>();
  if (provider == "opencode-go") return std::make_unique<OpenCodeGoProvider>();
  if (provider == "amazon") return std::make_unique<AmazonBedrockProvider>();
  if (provider == "stavrin") return std::make_unique<StavrinProvider>();
  if (provider == "openrouter") return std::make_unique<OpenRouterProvider>();
  if (provider == "together") return std::make_unique<TogetherProvider>();
  if (provider == "google-vertex") return std::make_unique<GoogleVertexProvider>();
  if (provider == "google-studio") return std::make_unique<GoogleStudioProvider>();
  if (provider == "cloudflare") return std::make_unique<CloudflareProvider>();
  // Names without a branch above are served by a generic provider driven by a rule. No rule means
  // the name is unknown, and the null result becomes the caller's "Unsupported provider" failure.
  ModelRule rule = pending_model_rule(provider);
  if (!rule) return nullptr;
  return std::make_unique<PendingProvider>(std::string(provider), rule);
}

}  // namespace

const std::vector<std::string_view>& ProviderFactory::supported_provider_names() { return kSupportedNames; }

// For " OpenAI : gpt-4o " the parts are "OpenAI" and "gpt-4o", and the lookup uses "openai". The
// model keeps its letter case.
wendro::Result<ProviderSelection> ProviderFactory::get_provider_for_model(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  // Only the first colon separates, so a model may contain colons itself: "ollama:llama3:8b" gives
  // "ollama" and "llama3:8b".
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos)
    return wendro::fail(fmt::format("Invalid model format '{}'. Must specify provider like 'provider:model'", trimmed));
  std::string_view provider_part = trim_unicode_whitespace(trimmed.substr(0, colon));
  std::string_view model_part = trim_unicode_whitespace(trimmed.substr(colon + 1));
  // Checked after trimming, so "openai: " and ":gpt-4o" both end here.
  if (provider_part.empty() || model_part.empty())
    return wendro::fail("Invalid model format. Use 'provider:model' (e.g., 'openai:gpt-4o')");

  std::unique_ptr<LlmProvider> provider;
  // The lowered copy serves the lookup only; the messages below quote the provider as the user
  // typed it.
  std::string lowered = ascii_lowercase(provider_part);
  if (lowered == "cli") {
    auto config = resolve_cli_provider(model_part);
    // Passed on unchanged so the user sees the specific cause, such as a command that was not
    // found.
    if (!config) return tl::unexpected(config.error());
    provider = std::make_unique<CliProvider>(std::move(*config));
  } else {
    provider = build_provider(lowered);
    if (!provider) return wendro::fail(fmt::format("Unsupported provider: {}. Supported: {}", provider_part, supported_list()));
  }
  // Both branches have left a non-null provider by now. For "cli" the model part is still the
  // whole "codex/gpt-5.2-codex", and that full text is also what the selection returns.
  if (!provider->supports_model(model_part))
    return wendro::fail(fmt::format("Provider '{}' does not support model '{}'", provider_part, model_part));
  return ProviderSelection{std::move(provider), std::string(model_part)};
}

// ---- environment helpers ----

std::string api_url_from_env(const char* variable, std::string_view default_url) {
  auto value = read_env(variable);
  return value ? *value : std::string(default_url);
}

std::string env_var_or_empty(const char* variable) { return read_env(variable).value_or(std::string()); }

// The variable name is used only in the failure text; the caller has already read the value. The
// failure carries a ProviderError as its detail, unlike the plain-text failures of
// get_provider_for_model.
wendro::Result<ApiMode> parse_api_mode(std::string_view variable, std::string_view value) {
  std::string_view trimmed = trim_unicode_whitespace(value);
  std::string lowered = ascii_lowercase(trimmed);
  if (lowered == "anthropic") return ApiMode::Anthropic;
  if (lowered == "openai") return ApiMode::OpenAi;
  return tl::unexpected(
      provider_failure(configuration_error(fmt::format("{} must be `anthropic` or `openai`, got `{}`", variable, trimmed))));
}

// Guesses the protocol from the end of the URL's path. Nothing comes back for a text without a
// scheme, which parse_uri rejects, or for a path with neither ending, so the caller must decide
// then.
std::optional<ApiMode> api_mode_from_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  // Taking the path alone drops query and fragment. A path of "/v1/messages/" loses its trailing
  // slash and then matches as Anthropic.
  std::string path(parsed->path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with("/messages")) return ApiMode::Anthropic;
  if (path.ends_with("/chat/completions")) return ApiMode::OpenAi;
  return std::nullopt;
}

// ---- the command-line provider ----

std::optional<std::pair<std::string, std::string>> parse_cli_model(std::string_view text) {
  // The first slash separates, so "codex/a/b" gives backend "codex" and model "a/b".
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view backend = trim_unicode_whitespace(text.substr(0, slash));
  std::string_view model = trim_unicode_whitespace(text.substr(slash + 1));
  if (backend.empty() || model.empty()) return std::nullopt;
  return std::make_pair(std::string(backend), std::string(model));
}

// Folds spellings into one name, which later forms the environment variable prefix: " Claude-Code
// " becomes "claude" with kind Claude. An unknown backend is not an error; it keeps its
// lower-cased name with kind Other.
CliBackend normalize_cli_backend(std::string_view backend) {
  std::string name = ascii_lowercase(trim_unicode_whitespace(backend));
  if (name == "codex-cli" || name == "codex_cli") name = "codex";
  else if (name == "claude-code" || name == "claude_code") name = "claude";
  else if (name == "cursor-agent" || name == "cursor_agent") name = "cursor";
  else if (name == "gemini-cli" || name == "gemini_cli") name = "gemini";
  CliBackendKind kind = name == "codex"    ? CliBackendKind::Codex
                        : name == "claude" ? CliBackendKind::Claude
                        : name == "cursor" ? CliBackendKind::Cursor
                        : name == "gemini" ? CliBackendKind::Gemini
                                           : CliBackendKind::Other;
  return CliBackend{std::move(name), kind};
}

// Backend "codex" with suffix "MODEL_FLAG" reads CLI_CODEX_MODEL_FLAG. Pass the normalized backend
// name, or an alias would look up a different variable.
std::string cli_env_flag(std::string_view backend, std::string_view suffix, std::string_view default_value) {
  auto value = read_env(fmt::format("CLI_{}_{}", ascii_uppercase(backend), suffix));
  return value ? *value : std::string(default_value);
}

// Unset, empty and unrecognized values all count as false; case and surrounding whitespace do not
// matter.
bool env_truthy(const char* variable) {
  auto value = read_env(variable);
  if (!value) return false;
  std::string lowered = ascii_lowercase(trim_unicode_whitespace(*value));
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

// Locates the command and gathers its options without starting it. A malformed text or a command
// that cannot be found is a failure, while a bad reasoning effort only logs a warning.
wendro::Result<CliProviderConfig> resolve_cli_provider(std::string_view backend_and_model) {
  auto parsed = parse_cli_model(backend_and_model);
  if (!parsed)
    return wendro::fail("Invalid cli model format. Use 'cli:<backend>/<model>' (e.g., 'cli:codex/gpt-5.2-codex')");
  CliBackend backend = normalize_cli_backend(parsed->first);
  std::string prefix = "CLI_" + ascii_uppercase(backend.name);
  std::string command_variable = prefix + "_COMMAND";

  std::optional<std::string> command = read_env(command_variable);
  // For Codex the order is CLI_CODEX_COMMAND, then CODEX_COMMAND, then the plain name "codex" from
  // the next line.
  if (!command && backend.kind == CliBackendKind::Codex) command = read_env("CODEX_COMMAND");
  // Cursor is the one known backend whose default executable differs from its normalized name.
  if (!command) command = backend.kind == CliBackendKind::Cursor ? std::string("cursor-agent") : backend.name;

  namespace fs = std::filesystem;
  // The error_code overload makes a missing or unreadable path count as "no file" instead of
  // throwing.
  auto is_file = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  };
  std::string command_path;
  // A command containing a slash or backslash is taken as a path and checked as it stands, without
  // a PATH search.
  if (command->find_first_of("\\/") != std::string::npos) {
    if (!is_file(*command))
      return wendro::fail(
          fmt::format("CLI command not found at '{}'. Set {} to a valid path.", *command, command_variable));
    command_path = *command;
  } else {
    if (auto path = read_env("PATH")) {
      std::string_view rest = *path;
      while (true) {
        size_t colon = rest.find(':');
        // On the last entry colon is npos, and substr then takes all that remains.
        fs::path folder(std::string(rest.substr(0, colon)));
        fs::path candidate = folder / *command;
        // Empty and relative entries name the current folder (the project
        // the agent works in), where anyone could plant a tool: skipped.
        if (folder.is_absolute() && is_file(candidate)) {
          // The first match wins, so the order of PATH entries decides between commands of the
          // same name.
          command_path = candidate.string();
          break;
        }
        // Tested after the lookup so that the last entry is searched too.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    // Reached with an empty path when PATH is unreadable or no entry held the command.
    if (command_path.empty())
      return wendro::fail(
          fmt::format("CLI command '{}' not found in PATH. Install it or set {}.", *command, command_variable));
  }

  CliProviderConfig config;
  config.kind = backend.kind;
  config.backend = backend.name;
  // Only the part after the slash goes into the configuration.
  config.model = parsed->second;
  config.command_path = std::move(command_path);
  if (auto extra = read_env(prefix + "_EXTRA_ARGS")) {
    std::string_view rest = *extra;
    size_t i = 0;
    // Splits on whitespace alone; quotes have no meaning, so --a "b c" yields three arguments. The
    // cast to unsigned char is needed because isspace is undefined for negative values.
    while (i < rest.size()) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      size_t start = i;
      while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      // Trailing whitespace leaves start equal to i, and this test keeps an empty argument out.
      if (i > start) config.extra_args.emplace_back(rest.substr(start, i - start));
    }
  }
  config.model_flag = cli_env_flag(backend.name, "MODEL_FLAG", "-m");
  config.prompt_flag = cli_env_flag(backend.name, "PROMPT_FLAG", "-p");

  // The CLI_ variable takes precedence, and an invalid value in it does not bring the second
  // variable into play.
  auto effort = read_env("CLI_CODEX_REASONING_EFFORT");
  if (!effort) effort = read_env("CODEX_REASONING_EFFORT");
  // Set first so that an unset or invalid value leaves "high"; " Medium " is accepted as "medium".
  config.reasoning_effort = "high";
  if (effort) {
    std::string lowered = ascii_lowercase(trim_unicode_whitespace(*effort));
    if (lowered == "low" || lowered == "medium" || lowered == "high") config.reasoning_effort = lowered;
    else
      log_warning(kFactoryTarget,
                  fmt::format("Invalid {} value '{}'; using 'high'", "CLI_CODEX_REASONING_EFFORT", *effort));
  }
  // Either variable can switch this on, and a "0" in one does not cancel a "1" in the other.
  config.skip_git_check = env_truthy("CLI_CODEX_SKIP_GIT_CHECK") || env_truthy("CODEX_SKIP_GIT_CHECK");
  return config;
}

}  // namespace lumolib::llm
