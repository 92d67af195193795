#pragma once
// The review of selected passages: a native lesson of the sibling agent kept
// as it is, or one memory proposed by the writing model, checked against the
// passage and the destination and reviewed by the decision model; and the job
// runs that advance a job batch by batch and review one passage again.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/import/catalog.hpp"
#include "wendro/import/journal.hpp"
#include "wendro/import/records.hpp"

namespace wendro::memory_import {

// The system text of the writing model's request.
extern const std::string_view kWritingSystemText;

// One draft per item, in item order, or the first error. Every model call
// watches `stop`.
Result<std::vector<Draft>> process_import_selection(const std::vector<Selection>& items, const PassageCatalog& catalog,
                                                    std::vector<Draft> earlier, const config::LoadedConfig& config,
                                                    std::stop_token stop = {});

// The preview: reviews up to 32 passages from the job's progress on. Once
// `stop` is raised no further passage is begun, and the one it cuts short is
// neither stored nor recorded as the job's fault.
struct BatchAnswer {
  std::vector<Draft> proposals;  // from the batch's offset on
  std::optional<std::string> fault;
};
Result<BatchAnswer> advance_import_job(Journal& journal, const PassageCatalog& catalog,
                                       const config::LoadedConfig& config, const BatchBody& batch,
                                       std::stop_token stop = {});

// The review of one passage whose save failed; the new draft.
Result<Draft> review_one_again(Journal& journal, const PassageCatalog& catalog, const RetryBody& retry,
                               std::stop_token stop = {});

}  // namespace wendro::memory_import
