#pragma once
// The similarity gate for a plain file read: when the user's request is
// literally "read <path>" and the agent's only call reads exactly that file,
// the call is cleared without the decision model when no instruction that
// could restrict it resembles it (embedding similarity below the configured
// threshold). Whenever it cannot vouch for the call it routes to screening.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/record/authorization.hpp"

namespace wendro::config {
struct LoadedConfig;
}

namespace wendro::supervisor::authorizer {

struct InstructionSource;

enum class SimilarityRoute { clear, screen };

// Whether the text holds the term as a whole word (the slash-only flag: only
// where a '/' stands right before or after it).
bool mentions_term(std::string_view text, std::string_view term, bool slash_only);

// (usable, highest similarity of the first vector to the others).
std::pair<bool, float> max_rule_similarity(const std::vector<std::vector<float>>& vectors);

// The call under review and what it is held against. The caller has checked
// that the batch is this one call, that it has no rule trip and an empty
// generated-guards entry, that the context has no parent and that
// `similarity_usable` holds.
struct SimilarityInput {
  std::string call_id;
  std::string tool;
  const nlohmann::json* arguments = nullptr;
  const record::AuthorizationContext* context = nullptr;
  const std::vector<InstructionSource>* sources = nullptr;  // the chosen source variant
  const std::vector<record::StandingRule>* standing_rules = nullptr;
  std::filesystem::path workdir;  // the event's working folder
  const config::LoadedConfig* config = nullptr;
};

SimilarityRoute similarity_gate(const SimilarityInput& input);

}  // namespace wendro::supervisor::authorizer
