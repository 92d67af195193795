#include "wendro/supervisor/gate/ground_truth.hpp"

namespace wendro::supervisor::gate {

std::vector<std::string> changed_files_since(const record::EvidenceLedger& ledger,
                                             const std::optional<record::StampMap>&) {
  return ledger.mutated_paths;
}
std::vector<std::string> changed_files_since(const record::EvidenceLedger& ledger,
                                             const std::optional<record::StampMap>&,
                                             const std::optional<record::StampMap>&, const std::filesystem::path&) {
  return ledger.mutated_paths;
}
std::string assemble_diff_text(std::vector<FileDiff>, std::uint64_t) { return {}; }
ShownText build_ground_truth(const record::EvidenceLedger&, const std::vector<std::string>&,
                             const std::set<std::string>&, std::string, std::uint64_t, std::uint64_t,
                             const std::filesystem::path&, std::stop_token) {
  return {};
}

}  // namespace wendro::supervisor::gate
