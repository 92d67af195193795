#include "wendro/supervisor/authorizer/similarity.hpp"

#include <nlohmann/json.hpp>

namespace wendro::supervisor::authorizer {

bool mentions_term(std::string_view, std::string_view, bool) { return false; }
std::pair<bool, float> max_rule_similarity(const std::vector<std::vector<float>>&) { return {false, 0.0f}; }
SimilarityRoute similarity_gate(const SimilarityInput&) { return SimilarityRoute::screen; }

}  // namespace wendro::supervisor::authorizer
