#pragma once
// The providers a user can pick when choosing a model, with the variables
// each needs and the model names to offer. Setup and the configuration page
// show these entries; the library itself does not read them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumolib::llm {

// Which model ids a provider's factory takes beside the offered ones: any
// id; none; or only names built on an offered one (a dated version, say).
enum class ModelIdRule { any, listed, listed_or_built_on };

struct ProviderCatalogEntry {
  std::vector<std::string> default_models;
  std::string_view name;                       // as the factory accepts it
  std::vector<std::string_view> extra_env_vars;  // beside the key variable
  std::optional<std::string_view> api_key_env;
  std::optional<std::string_view> models_url;  // a web endpoint listing the provider's models
  ModelIdRule ids = ModelIdRule::any;

  // The key variable (when there is one), then the extra variables.
  std::vector<std::string_view> env_vars() const;
};

// The 34 entries in their fixed order; every call builds fresh lists.
std::vector<ProviderCatalogEntry> list_provider_catalog();

}  // namespace lumolib::llm
