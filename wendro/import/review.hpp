#pragma once
// The review of selected passages: a native lesson of the sibling agent kept
// as it is, or one memory proposed by the writing model, checked against the
// passage and the destination and reviewed by the decision model; and the job
// runs that advance a job batch by batch and review one passage again.
#include <cstdint>
#include <optional>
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

// One draft per item, in item order, or the first error.
Result<std::vector<Draft>> process_import_selection(const std::vector<Selection>& items, const PassageCatalog& catalog,
                                                    std::vector<Draft> earlier, const config::LoadedConfig& config);

// The preview: reviews up to 32 passages from the job's progress on.
struct BatchAnswer {
  std::vector<Draft> proposals;  // from the batch's offset on
  std::optional<std::string> fault;
};
Result<BatchAnswer> advance_import_job(Journal& journal, const PassageCatalog& catalog,
                                       const config::LoadedConfig& config, const BatchBody& batch);

// The review of one passage whose save failed; the new draft.
Result<Draft> review_one_again(Journal& journal, const PassageCatalog& catalog, const RetryBody& retry);

}  // namespace wendro::memory_import
