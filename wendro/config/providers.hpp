#pragma once
// What the configuration needs of the provider library: whether a main model
// reference names a provider it knows, and the provider catalogues with the
// environment variables that hold each provider's key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/catalog.hpp"
#include "wendro/core/result.hpp"

namespace wendro::config {

// Accepts or refuses a main model reference through the provider factory
// (the provider is built and dropped; nothing is contacted). The error is the
// factory's message.
Status check_main_model_reference(std::string_view model);

struct ProviderChoice {
  std::string name;
  std::vector<std::string> key_variables;  // the key variable first
  std::vector<std::string> models;         // names to offer, in order; may be empty
  std::optional<std::string> list_address; // a web address that lists the provider's models
  lumolib::llm::ModelIdRule ids = lumolib::llm::ModelIdRule::any;  // which typed ids the provider takes
};

// For a provider that takes only the ids it offers (or versions of them),
// what the model picker's "other" entry adds in brackets, and the line shown
// under the refusal of a typed id; none for a provider that takes any id.
std::optional<std::string> other_entry_note(const ProviderChoice& choice);
std::optional<std::string> refused_id_note(const ProviderChoice& choice);

// The decision-model catalogue (six fixed entries) or the main-model catalogue.
std::vector<ProviderChoice> model_provider_choices(bool for_decision);

// The entry whose name equals `name` without regard to ASCII case.
std::optional<ProviderChoice> find_provider_choice(bool for_decision, std::string_view name);

// The entry whose key variables the provider of a model reference reads: the
// catalogue's entry, else the one of the provider the name stands for (kimi:
// Moonshot), else, for the decision model, a decision provider the catalogue
// does not offer (inception). Compared without regard to ASCII case.
std::optional<ProviderChoice> find_key_choice(bool for_decision, std::string_view name);

// True when the variable exists and its value is not empty.
bool env_var_present(const char* name);

// The key variables of the provider of a model reference that are not set,
// when that provider needs a key and has none; empty when it has its key,
// serves without one (`local`, `ollama`), signs in another way or is not
// known.
std::vector<std::string> missing_model_keys(bool for_decision, std::string_view model_reference);

// What the record of a call refused as not authorized says beside that kind
// when the model had no key: "No key is set: STAVRIN_API_KEY."; none when it
// had its key.
std::optional<std::string> missing_key_cause(bool for_decision, std::string_view model_reference);

// One or more lines, each ending in "\n", that say for each key variable of
// the reference's provider whether it is set. Never shows a value.
std::string key_variable_report(bool for_decision, std::string_view model_reference);

}  // namespace wendro::config
