#pragma once
// A small read of the evolution registry for the record pages: the records of
// `<data>/learning/.evolution/registry.json` as JSON values, in file order.
// Only what the pages show is read; the registry's own reader and writer
// live with the evolution runtime.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"

namespace wendro::ui {

// `<data>/learning/.evolution/registry.json`.
Result<std::filesystem::path> evolution_registry_path();

// The registry's records; a missing file is an empty registry.
Result<std::vector<nlohmann::json>> load_registry_records();

// The record whose `id` equals `id` exactly, or none.
Result<std::optional<nlohmann::json>> find_evolution_record(const std::string& id);

// Whether the record page may retire the record: no `origin`, and its state
// is shadow, trial or active.
bool record_is_retirable(const nlohmann::json& record);

}  // namespace wendro::ui
