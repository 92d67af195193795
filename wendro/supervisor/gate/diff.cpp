#include "wendro/supervisor/gate/diff.hpp"

#include <nlohmann/json.hpp>

namespace wendro::supervisor::gate {

std::optional<GitRun> run_gate_git(const std::filesystem::path&, const std::vector<std::string>&, std::stop_token) {
  return std::nullopt;
}
std::vector<FileDiff> collect_file_diffs(const std::vector<std::string>&, const std::filesystem::path&,
                                         std::stop_token) {
  return {};
}
std::vector<FileHunks> split_file_hunks(const std::vector<FileDiff>&) { return {}; }
std::string task_context_for_condense(std::string_view) { return {}; }
nlohmann::json hunk_question_item(const std::vector<FileHunks>&, std::uint64_t) { return nlohmann::json::object(); }
std::vector<FileDiff> rebuild_diffs_from_kept_hunks(const std::vector<FileHunks>&, const std::vector<bool>&) {
  return {};
}
std::optional<std::vector<FileDiff>> select_diff_hunks(const config::ConfigFile&, const std::vector<FileDiff>&,
                                                       std::string_view, const std::vector<std::string>&) {
  return std::nullopt;
}
std::uint64_t diff_budget(const DiffBudgetInputs&, std::string_view) { return kDefaultDiffBudget; }
PreparedGroundTruth gather_ground_truth(const config::ConfigFile&, const record::EvidenceLedger&,
                                        const GroundTruthRequest&, std::stop_token) {
  return {};
}

}  // namespace wendro::supervisor::gate
