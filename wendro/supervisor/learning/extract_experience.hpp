#pragma once
// The one experience an extraction run may store: the value gate, the
// request to the main model, the card read strictly from its answer, the
// verification against the cited messages with at most one repair, and the
// storing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/message.hpp"
#include "wendro/supervisor/learning/extract.hpp"

namespace wendro::supervisor::learning {

struct CardContext {
  const std::vector<record::Message>* messages = nullptr;
  std::string_view transcript;
  const std::vector<memory::Lesson>* existing = nullptr;
  std::string role;
  std::string project;
  std::string session_id;
  std::vector<std::string> advice_ids;
  memory::Outcome outcome = memory::Outcome::unknown;
};

struct ExperienceCard {
  memory::Lesson lesson;
  std::vector<std::uint64_t> cited;  // the user and tool messages, first-citation order
};

std::optional<ExperienceCard> parse_experience_card(std::string_view answer, const CardContext& context);

struct ExperienceVerdict {
  bool supported = false;
  std::vector<std::string> issues;
};
// The verdict in the text from its first "{" to its last "}".
Result<ExperienceVerdict> read_experience_verdict(std::string_view answer);

// The share of the distinct words of `a` (lower-cased, split at white space) found in `b`.
double word_overlap(std::string_view a, std::string_view b);

// Whether the session is worth asking for an experience.
bool passes_experience_gate(const std::vector<record::Message>& messages, std::string_view transcript,
                            memory::Outcome outcome);

struct ExperienceStep {
  const ExtractionRequest* request = nullptr;
  CardContext context;
  std::string existing_text;
  const std::vector<memory::Lesson>* scoped = nullptr;
};
// The stored experience, or none (nothing here fails the run).
std::optional<memory::Lesson> extract_experience(const ExperienceStep& step);

}  // namespace wendro::supervisor::learning
