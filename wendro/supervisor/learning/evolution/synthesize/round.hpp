#pragma once
// Synthesis rounds: over the whole lesson store (the daily cycle and the
// store distill) and over one session's lessons (the retention run), with
// the linking of similar lessons they share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/message.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/context.hpp"

namespace wendro::evolution {

inline constexpr double kRuleImportanceThreshold = 0.9;
inline constexpr std::size_t kSampleSize = 8;
inline constexpr std::uint64_t kUserProcedureUses = 10;
inline constexpr double kTextLinkThreshold = 0.35;
inline constexpr float kEmbeddingLinkThreshold = 0.75f;
inline constexpr std::size_t kEmbeddingTokenLimit = 256;

using Embeddings = std::vector<std::vector<float>>;

struct ClusterSummary {
  std::size_t projects = 0;
  std::size_t sources = 0;
  std::uint64_t uses = 0;
  std::vector<std::size_t> members;
};

bool members_linked(const std::vector<memory::Lesson>& lessons, const std::optional<Embeddings>& embeddings,
                    std::size_t i, std::size_t j);
std::optional<Embeddings> cluster_store_members(const std::vector<memory::Lesson>& lessons);
std::vector<memory::Lesson> collect_cluster_lessons(const std::vector<memory::Lesson>& lessons, std::size_t k,
                                                    const std::optional<Embeddings>& embeddings, std::size_t limit);

std::optional<memory::Lesson> admit_synthesis_member(const memory::Lesson& lesson, bool trust_global_rules,
                                                     std::string_view project);
std::optional<ClusterSummary> summarize_cluster(const std::vector<memory::Lesson>& members,
                                                const std::vector<std::size_t>& indices);
std::size_t find_cluster_root(std::vector<std::size_t>& parents, std::size_t index);
bool cited_by_one_record(const std::vector<std::string>& ids, const std::vector<EvolutionRecord>& records);
std::vector<memory::Lesson> pick_user_procedure_lesson(const std::vector<memory::Lesson>& members,
                                                       const std::vector<EvolutionRecord>& records);
// The batch a store round hands to the passes (empty: no model call), from
// the store's lessons and the registry's records.
std::vector<memory::Lesson> choose_store_batch(const std::vector<memory::Lesson>& lessons,
                                               const std::vector<EvolutionRecord>& records, bool trust_global_rules,
                                               const std::optional<Embeddings>* embeddings_for_test = nullptr);
ScopeBasis build_scope_basis(const std::vector<memory::Lesson>& batch);

// `ask` replaces the configured model (tests); empty uses it.
Result<std::vector<std::string>> synthesize_from_store(const std::string& role, const std::string& project,
                                                       const config::LoadedConfig& config, bool trust_global_rules,
                                                       const EvolutionAsk& ask = {});

// The session-mode round of the retention run: the session's members and
// linked earlier ones, at most eight, with the transcript as evidence.
// Writes its own debug lines and never fails towards the caller.
void run_session_synthesis(const config::LoadedConfig& config, std::string_view role, std::string_view project,
                           std::string_view session_id, const std::vector<record::Message>& messages,
                           const EvolutionAsk& ask = {});

}  // namespace wendro::evolution
