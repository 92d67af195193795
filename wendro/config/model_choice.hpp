#pragma once
// Choosing the main and the decision model: which key variables each
// provider still needs, the check of a chosen `provider:model` pair, and the
// model list that some providers publish. The configuration page and the
// `configure` command share these.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/config/providers.hpp"
#include "wendro/core/result.hpp"

namespace wendro::config {

// For each choice in order: its name and those of its key variables that are
// not set to a non-empty value.
std::vector<std::pair<std::string, std::vector<std::string>>> missing_key_variables(
    const std::vector<ProviderChoice>& choices);

// "provider:model" when the provider library can build it (nothing is
// contacted); otherwise the library's own error.
Result<std::string> check_model_choice(bool for_decision, std::string_view provider, std::string_view model);

// {"model": reference}
std::string model_choice_json(std::string_view reference);

// The `id` and `created` (0 when absent) of each entry of an OpenAI-style
// model list: {"data": [{"id": ..., "created": ...}, ...]}.
Result<std::vector<std::pair<std::string, std::int64_t>>> parse_model_catalog(std::string_view body);

// The model names of a provider's list address, newest first (a stable
// order among equal times). GET without a key, 10 s for the whole request.
Result<std::vector<std::string>> fetch_model_list(const std::string& address,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// The configuration file's bytes (read as files::read_file reads, at most
// files::kSettingsFileLimit of them), or "Failed to read {path}" over the
// read error.
Result<std::string> read_config_file(const std::filesystem::path& path);

// Writes the configuration file through a temporary file beside it and a
// rename, the new file carrying `mode` (the permission bits of the file it
// replaces).
Status replace_config_file(const std::filesystem::path& path, std::string_view text, unsigned mode);

}  // namespace wendro::config
