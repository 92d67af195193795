#pragma once
// The diff of the files the task changed: collected from git, reduced to the
// hunks that matter when large (decision questions, at most four batches in
// flight), and given a byte budget from the verifier model's input limit.
// `gather_ground_truth` runs the whole preparation for the gate driver.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/record/ledger.hpp"
#include "wendro/supervisor/gate/ground_truth.hpp"
#include "wendro/supervisor/gate/shown_text.hpp"

namespace wendro::supervisor::gate {

// Runs git in `folder` with the safe options (no fsmonitor, no optional
// locks, literal pathspecs, stdin /dev/null, 30 s, cancelled by `cancel`).
// Only the child's exit code and standard output are kept.
struct GitRun {
  int exit_code = -1;  // -1 when killed (time-out or cancel)
  std::string out;     // invalid UTF-8 replaced
};
// None when git cannot be started.
std::optional<GitRun> run_gate_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                   std::stop_token cancel = {});

// Per changed path, in order, its diff (skipped when empty or when git fails).
// Empty when git cannot be started.
std::vector<FileDiff> collect_file_diffs(const std::vector<std::string>& changed_files,
                                         const std::filesystem::path& workdir, std::stop_token cancel = {});

// A file's diff split into its header and its hunks.
struct FileHunks {
  std::string path;
  std::string header;
  std::vector<std::string> hunks;
  bool operator==(const FileHunks&) const = default;
};
std::vector<FileHunks> split_file_hunks(const std::vector<FileDiff>& diffs);

// The task text as the decision state carries it.
std::string task_context_for_condense(std::string_view text);
// The question item of hunk `number` (counted across all files).
nlohmann::json hunk_question_item(const std::vector<FileHunks>& files, std::uint64_t number);
// The rebuilt diffs: dropped hunks become their @@ line and a placeholder.
std::vector<FileDiff> rebuild_diffs_from_kept_hunks(const std::vector<FileHunks>& files,
                                                    const std::vector<bool>& keep);

// Asks which hunks matter when the diffs exceed 10,000 bytes; the rebuilt
// diffs when at least one hunk is kept, else none (use the full diffs).
std::optional<std::vector<FileDiff>> select_diff_hunks(const config::ConfigFile& config,
                                                       const std::vector<FileDiff>& diffs, std::string_view task,
                                                       const std::vector<std::string>& checklist);

// What the budget of a reduced diff is computed from.
struct DiffBudgetInputs {
  std::optional<std::uint64_t> max_input_tokens;  // none: no provider for the verifier's model
  std::uint64_t fixed_request_tokens = 0;         // the verifier request's fixed texts
  std::uint64_t max_tokens = 0;                   // the answer reserve of the profile
};
// The byte budget of the kept hunks' text: at least 10,000.
std::uint64_t diff_budget(const DiffBudgetInputs& inputs, std::string_view kept_text);

// The gate's preparation of the ground truth.
struct GroundTruthRequest {
  std::string task;                         // the resolved request
  std::vector<std::string> checklist;       // the evidence conditions
  // Called only when a reduced diff needs its budget.
  std::function<DiffBudgetInputs()> budget_inputs;
  std::filesystem::path workdir;            // empty: the session's current folder
  // The snapshot of the working tree the caller took a moment before; none:
  // taken here when the ledger has a task-start tree.
  const std::optional<record::StampMap>* current_tree = nullptr;
};
struct PreparedGroundTruth {
  std::vector<std::string> changed_files;   // against the ledger's task-start tree
  ShownText ground_truth;
  std::uint64_t diff_budget = kDefaultDiffBudget;
};
PreparedGroundTruth gather_ground_truth(const config::ConfigFile& config, const record::EvidenceLedger& ledger,
                                        const GroundTruthRequest& request, std::stop_token cancel = {});

}  // namespace wendro::supervisor::gate
