/*
 * Works out which providers and models can be chosen, which environment variables hold their keys,
 * and whether a model reference still lacks one. Decision choices are put together from three
 * arrays that share one index, while main-model choices are copied from the library's catalogue. A
 * key question goes from the reference to its provider part, through find_key_choice to the
 * variable names, and then to the environment; for a main model the provider itself may have the
 * last word. Choices are built anew and the environment is read again on each call, so a changed
 * variable shows at the next one.
 */
#include "wendro/config/providers.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "lumolib/evaluation/selection.hpp"
#include "lumolib/llm/catalog.hpp"
#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "wendro/config/text.hpp"

namespace wendro::config {

namespace {

// The decision-model catalogue, in its fixed order; the main-model catalogue
// is every provider the key-variable table offers in the model catalogue.
constexpr std::array<std::string_view, 6> kDecisionCatalog{"cloudflare", "stavrin",    "ollama",
                                                           "openai",     "openrouter", "reroziva"};
// model_provider_choices dereferences the row found for each of these names without a null test,
// so a name without key variables has to stop the build here.
static_assert(std::ranges::all_of(kDecisionCatalog,
                                  [](std::string_view name) { return lumolib::llm::has_key_variables(name); }));

// Which other ids each decision provider takes, in the order above: cloudflare
// and openai answer only for the models they offer, reroziva for its `jev-`
// models.
constexpr std::array<lumolib::llm::ModelIdRule, 6> kDecisionIds{
    lumolib::llm::ModelIdRule::listed, lumolib::llm::ModelIdRule::any,
    lumolib::llm::ModelIdRule::any,    lumolib::llm::ModelIdRule::listed,
    lumolib::llm::ModelIdRule::any,    lumolib::llm::ModelIdRule::listed_or_built_on};

// The model names offered for each decision provider, in the order above.
const std::array<std::vector<std::string>, 6>& decision_models() {
  // Rows pair with kDecisionCatalog by position: the third, empty one is ollama's, which offers no
  // names, and the fourth is openai's. A row left out at the end still compiles and leaves an
  // empty list, so a change to the catalogue must be made here and in kDecisionIds too.
  static const std::array<std::vector<std::string>, 6> models{{
      {"reroziva/jev", "@cf/cloudflare/clef", "@cf/cloudflare/clef-omni", "@cf/cloudflare/clef-flash"},
      {"auto"},
      {},
      {"gpt-6-luna"},
      {"openai/gpt-6-luna-decisions", "perplexity/pplx-decider-v1.2", "perplexity/pplx-decider-flash-v1.2",
       "liquid/d1.1", "liquid/d1-ultra", "upstage/solar-decide", "nace-ai/drex-max", "microsoft/microsoft-decision-1"},
      {"jev-latest"},
  }};
  return models;
}

// Providers that serve without a key: the key variable they read may stay
// unset.
bool serves_without_key(std::string_view provider) { return provider == "local" || provider == "ollama"; }

// Empty names in the row are left out, so a provider without key variables gets an empty list,
// which key_variable_report words as another way of signing in. Models stay empty and `ids` stays
// at `any` until the caller sets them.
ProviderChoice to_choice(const lumolib::llm::ProviderKeyVariables& row) {
  ProviderChoice choice{std::string(row.provider), {}, {}, std::nullopt};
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
    for (std::size_t i = 0; i < kDecisionCatalog.size(); ++i) {
      out.push_back(to_choice(*lumolib::llm::find_key_variables(kDecisionCatalog[i])));
      out.back().models = decision_models()[i];
      out.back().ids = kDecisionIds[i];
    }
  } else {
    // Names, models, variables and the id rule come from the library's entry; `list_address` stays
    // empty when the entry has no models address.
    for (const auto& entry : lumolib::llm::list_provider_catalog()) {
      ProviderChoice choice{std::string(entry.name), {}, entry.default_models, std::nullopt};
      for (auto variable : entry.env_vars()) choice.key_variables.emplace_back(variable);
      if (entry.models_url) choice.list_address = std::string(*entry.models_url);
      choice.ids = entry.ids;
      out.push_back(std::move(choice));
    }
  }
  return out;
}

std::optional<std::string> other_entry_note(const ProviderChoice& choice) {
  switch (choice.ids) {
    case lumolib::llm::ModelIdRule::any: return std::nullopt;
    case lumolib::llm::ModelIdRule::listed: return choice.name + " takes no other";
    case lumolib::llm::ModelIdRule::listed_or_built_on: return choice.name + " takes only versions of these";
  }
  // Reached only by a value outside the three named rules. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point here when a rule is added.
  return std::nullopt;
}

std::optional<std::string> refused_id_note(const ProviderChoice& choice) {
  // Completes the sentence begun in the two refusing cases below, hence the leading semicolon.
  const std::string back = "; Esc goes back, and choosing " + choice.name + " again shows the list.";
  switch (choice.ids) {
    case lumolib::llm::ModelIdRule::any: return std::nullopt;
    case lumolib::llm::ModelIdRule::listed: return choice.name + " takes only the models of its list" + back;
    case lumolib::llm::ModelIdRule::listed_or_built_on:
      return choice.name + " takes only the models of its list and versions of them (a dated one, say)" + back;
  }
  return std::nullopt;
}

std::optional<ProviderChoice> find_provider_choice(bool for_decision, std::string_view name) {
  // Only the asked name is lowered, so a catalogue name must be in lower case itself to be found.
  std::string lowered = ascii_lower(name);
  for (auto& choice : model_provider_choices(for_decision))
    if (choice.name == lowered) return choice;
  return std::nullopt;
}

std::optional<ProviderChoice> find_key_choice(bool for_decision, std::string_view name) {
  if (auto choice = find_provider_choice(for_decision, name)) return choice;
  const std::string lowered = ascii_lower(name);
  if (for_decision) {
    // A decision provider the catalogue does not offer still reads its key.
    const auto* row = lumolib::llm::find_key_variables(lowered);
    // Both tests are needed: a provider may have key variables and yet not serve decisions. The
    // choice returned below has no models and the rule `any`, since the tables here say nothing
    // about it.
    if (row == nullptr || !lumolib::evaluation::is_evaluation_provider(lowered)) return std::nullopt;
    return to_choice(*row);
  }
  const std::string_view canonical = lumolib::llm::canonical_provider_name(lowered);
  // An unchanged name is no alias, and the search under it has already failed above. Otherwise the
  // choice found carries the canonical name, not the one that was asked for.
  if (canonical == lowered) return std::nullopt;
  return find_provider_choice(false, canonical);
}

bool env_var_present(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

std::vector<std::string> missing_model_keys(bool for_decision, std::string_view model_reference) {
  // The first colon ends the provider, so `stavrin:auto` gives `stavrin`. Without a colon, find
  // returns npos and the whole reference is taken as the provider.
  const std::string_view provider = trim_unicode_space(model_reference.substr(0, model_reference.find(':')));
  auto choice = find_key_choice(for_decision, provider);
  // The test uses the catalogue's lower-case name rather than the typed one, so `Ollama:x` is
  // recognised as well.
  if (!choice || serves_without_key(choice->name)) return {};
  std::vector<std::string> unset;
  for (const auto& variable : choice->key_variables)
    if (!env_var_present(variable.c_str())) unset.push_back(variable);
  // For a decision model the unset variables are the answer, without asking the provider.
  if (unset.empty() || for_decision) return unset;
  // A main-model provider may hold its credential beside its key variable
  // (an OAuth token): it lacks a key only when it gives none or says that
  // its key was not found.
  auto selection = lumolib::llm::ProviderFactory::get_provider_for_model(model_reference);
  // A reference that cannot be built has some other trouble, so it is not reported as a missing
  // key.
  if (!selection) return {};
  auto key = selection->provider->api_key();
  // A non-empty key, or an error that does not contain "not found", ends with nothing missing. An
  // empty key or a "not found" error falls through to the unset variables. The answer hangs on
  // those words in the library's message, so a change of its wording changes the result here.
  if (key ? !key->empty() : key.error().to_string().find("not found") == std::string::npos) return {};
  return unset;
}

std::optional<std::string> missing_key_cause(bool for_decision, std::string_view model_reference) {
  const std::vector<std::string> unset = missing_model_keys(for_decision, model_reference);
  if (unset.empty()) return std::nullopt;
  // Two unset variables A and B give "No key is set: A and B."
  return fmt::format("No key is set: {}.", fmt::join(unset, " and "));
}

// Unlike missing_model_keys, this does not leave out providers that serve without a key: an unset
// variable of `ollama` is listed as "not set" here, though nothing is missing there.
std::string key_variable_report(bool for_decision, std::string_view model_reference) {
  std::string_view provider = model_reference.substr(0, model_reference.find(':'));
  auto choice = find_key_choice(for_decision, trim_unicode_space(provider));
  // The name is shown as written, with any spaces around it, although the lookup used the trimmed
  // form.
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
