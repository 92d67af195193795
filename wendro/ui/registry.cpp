/*
 * Reads the evolution registry from disk and answers questions about single records.
 * load_registry_records opens the file afresh on each call, and find_evolution_record searches its
 * result, so nothing is cached and two calls may see different contents. record_is_retirable works
 * on a record already in hand.
 */
#include "wendro/ui/registry.hpp"

#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"

namespace wendro::ui {

Result<std::filesystem::path> evolution_registry_path() {
  auto data = config::data_dir();
  if (!data) return fail(std::move(data.error()));
  return *data / "learning" / ".evolution" / "registry.json";
}

Result<std::vector<nlohmann::json>> load_registry_records() {
  auto path = evolution_registry_path();
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return std::vector<nlohmann::json>{};
  auto text = files::read_file(*path);
  if (!text) return fail(Error(text.error()).context("Failed to read " + path->string()));
  // With exceptions off, malformed JSON gives a discarded value, which is no object, so the next
  // check reports it too.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return fail("the evolution registry " + path->string() + " is not a JSON object");
  auto records = value.find("records");
  if (records == value.end()) return std::vector<nlohmann::json>{};
  if (!records->is_array()) return fail("the evolution registry " + path->string() + " has no list of records");
  std::vector<nlohmann::json> out;
  // Entries that are not objects are dropped silently, so callers may use find on each record.
  for (const auto& record : *records)
    if (record.is_object()) out.push_back(record);
  return out;
}

// The first match wins. An unknown id is a success holding no record, distinct from a failed read.
Result<std::optional<nlohmann::json>> find_evolution_record(const std::string& id) {
  auto records = load_registry_records();
  if (!records) return fail(std::move(records.error()));
  for (auto& record : *records) {
    auto it = record.find("id");
    if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == id)
      return std::optional<nlohmann::json>(std::move(record));
  }
  return std::optional<nlohmann::json>{};
}

bool record_is_retirable(const nlohmann::json& record) {
  auto origin = record.find("origin");
  // An `origin` of null counts as absent.
  if (origin != record.end() && !origin->is_null()) return false;
  auto state = record.find("state");
  if (state == record.end() || !state->is_string()) return false;
  const auto& s = state->get_ref<const std::string&>();
  return s == "shadow" || s == "trial" || s == "active";
}

}  // namespace wendro::ui
