#pragma once
// The evidence the proposing and verifying models see: one memory object per
// lesson, transcript evidence items, the handles that select messages, and
// the recurrence facts of a store batch.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/memory/lesson.hpp"
#include "wendro/record/message.hpp"

namespace wendro::evolution {

inline constexpr std::size_t kEvidenceItemLimit = 4000;
inline constexpr std::size_t kEvidenceBudget = 16000;

struct ScopeBasis {
  std::vector<std::string> projects;
  std::vector<std::string> domains;
  std::vector<std::string> sources;
  std::uint64_t total_use_count = 0;
  bool universal = false;
};

nlohmann::json scope_basis_json_value(const ScopeBasis& basis);
nlohmann::json user_rule_provenance_json_value(const memory::UserRuleProvenance& provenance);
nlohmann::json source_memory_json_value(const memory::Lesson& lesson, std::string_view session_source,
                                        bool store_mode);
bool is_evidence_message(const record::Message& message);
nlohmann::json transcript_evidence_items(const std::vector<record::Message>& transcript);
nlohmann::json cited_evidence_items(const std::vector<record::Message>& transcript,
                                    const std::set<std::uint64_t>& positions);
void add_cited_message_index(std::string_view prefix, std::string_view entry, std::set<std::uint64_t>& positions);

}  // namespace wendro::evolution
