#pragma once
// Consolidation of one lesson folder: groups by memory type held within token
// caps, at most one merge of the closest pair per group over its cap, then the
// lowest-ranked lessons cold-archived down to four fifths of the cap.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::chat {
struct ChatServices;
}

namespace wendro::supervisor::learning {

struct ConsolidationCounts {
  std::uint64_t pairs = 0;     // pairs consolidated
  std::uint64_t archived = 0;  // records archived (two per merge, one per trimmed lesson)
  bool operator==(const ConsolidationCounts&) const = default;
};

// The system text of the merge request.
extern const std::string_view kMergeSystemText;

// Tokens of title, content, tags, related ids and evidence (one line each),
// plus the user rule's quote.
std::uint64_t lesson_token_size(const memory::Lesson& lesson);
// The view of a lesson shown to a model: id, title, content, memory type,
// confidence, outcome, evidence and related ids.
nlohmann::json lesson_review_view(const memory::Lesson& lesson);
// Ranks a lesson for cold archiving, lowest first.
double retention_score(const memory::Lesson& lesson);

// The replacement of two overlapping lessons, or none: the main model writes
// it, fixed checks and the decision model confirm it. Never writes a file.
// `services` replaces the process's chat services (tests).
std::optional<memory::Lesson> merge_lesson_pair(const memory::Lesson& a, const memory::Lesson& b,
                                                const config::LoadedConfig& config,
                                                const chat::ChatServices* services = nullptr);

// Consolidates the lessons of one folder (`global` for the global one); works
// on copies of the given list.
Result<ConsolidationCounts> consolidate_lessons(const std::vector<memory::Lesson>& lessons, bool global,
                                                const config::LoadedConfig& config,
                                                const chat::ChatServices* services = nullptr);

}  // namespace wendro::supervisor::learning
