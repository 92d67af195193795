#pragma once
// The instructions a tool call is held against, as instruction sources with
// ids that decisions and standing rules cite; their fitting into the token
// budget of a request; the coverage of sources by standing rules, and the
// keys that tell whether static standing rules still fit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor::authorizer {

struct InstructionSource {
  std::string id;
  std::string kind;  // "user", "delegated", "role" or "remembered_user"
  std::string text;
  bool current_user = false;
  bool operator==(const InstructionSource&) const = default;
};

struct FittedSources {
  std::vector<InstructionSource> sources;
  std::uint64_t omitted = 0;
  std::uint64_t shortened = 0;
};

// One tool call of a batch and the generated guards matched to a call.
struct BatchCall {
  std::string tool;
  nlohmann::json arguments;
  // The arguments (JSON pointers into them) that the request's reader left
  // parts of out, for nesting too deep, with the bytes left out.
  std::vector<std::pair<std::string, std::uint64_t>> left_out;
};
using GuardList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t kStateCeilingTokens = 24'000;
inline constexpr std::uint64_t kMarginTokens = 1'000;
inline constexpr std::uint64_t kSourceFloorTokens = 120;
// The most the calls take of a request shortened for its check: half of what
// the sources are fitted to.
inline constexpr std::uint64_t kShortenedCallsTokens = (kStateCeilingTokens - kMarginTokens) / 2;

// 23,000 less the count of the request's compact JSON; 0 above that.
std::uint64_t source_budget(const nlohmann::json& request);
// Its two steps: the count of the request's compact JSON when it is at most
// 23,000 (else 23,001: the count stops there), and the budget that leaves.
std::uint64_t request_tokens_for_budget(const nlohmann::json& request);
std::uint64_t budget_for_request_tokens(std::uint64_t tokens);

std::vector<InstructionSource> collect_instruction_sources(const record::AuthorizationContext& context);
nlohmann::json source_to_json(const InstructionSource& source);
nlohmann::json sources_to_json(const std::vector<InstructionSource>& sources);
FittedSources fit_sources(const record::AuthorizationContext& context, std::uint64_t budget);
std::string shorten_source_text(std::string_view text, std::uint64_t budget);
bool is_instruction_line(std::string_view line);
nlohmann::json request_with_sources(nlohmann::json request, const FittedSources& fitted);
// `rest_tokens`: the count of the request without its sources when the
// caller has it already; counted here otherwise.
FittedSources fit_sources_to_request(const record::AuthorizationContext& context, const nlohmann::json& request,
                                     std::uint64_t budget, std::optional<std::uint64_t> rest_tokens = std::nullopt);
struct KeptSources {
  std::vector<InstructionSource> sources;
  bool complete = false;
};
KeptSources fit_sources_keeping_remembered(const record::AuthorizationContext& context,
                                           const nlohmann::json& request, std::uint64_t budget,
                                           std::optional<std::uint64_t> rest_tokens = std::nullopt);
// The sources' array within the budget, shortening only the current request
// and only when allowed; none when they cannot fit. Asked to shorten sources
// that lack the current request, it fails: the caller broke its promise.
Result<std::optional<nlohmann::json>> fit_precheck_sources(const std::vector<InstructionSource>& sources,
                                                           std::uint64_t budget, bool shorten_current);
nlohmann::json call_to_json(std::size_t position, const std::vector<BatchCall>& calls,
                            const std::vector<GuardList>& guards);
nlohmann::json guards_to_json(const GuardList& guards);

// ---------------------------------------------------------------------------
// Sources of an authorization and their coverage by standing rules.

// The user turns [first, last) of a context: "user:N" in a root (depth none),
// "delegated:D:N" below it.
std::vector<InstructionSource> user_turn_sources(const record::AuthorizationContext& context,
                                                 std::optional<std::uint64_t> depth, std::size_t first,
                                                 std::size_t last);
std::vector<InstructionSource> role_sources(const std::vector<std::string>& texts, std::uint64_t depth);
std::vector<InstructionSource> remembered_rule_sources(const std::vector<record::RememberedUserRule>& rules,
                                                       std::uint64_t depth);

struct SourcesWithRules {
  std::vector<InstructionSource> sources;
  std::vector<record::StandingRule> rules;
};
SourcesWithRules root_sources_with_coverage(const config::LoadedConfig& config,
                                            const record::AuthorizationContext& root,
                                            record::StandingRules standing);
SourcesWithRules authorization_sources(const config::LoadedConfig& config,
                                       const record::AuthorizationContext& context,
                                       record::StandingRules standing);

// The key of a set of static standing rules ("" without standing
// instructions) and the digest of the instruction texts.
std::string standing_rules_cache_key(const config::LoadedConfig& config, const record::AuthorizationContext& context);
std::string sources_digest(const std::vector<std::string>& texts);

bool quote_in_text(std::string_view text, std::string_view quote);
bool quote_grounded(const std::vector<InstructionSource>& sources, std::string_view source_id,
                    std::string_view quote);

}  // namespace wendro::supervisor::authorizer
