#pragma once
// The main model's authorization answer and the audit's answer: their
// schemas, their strict readers, and the checks that hold each decision
// against the batch's actual calls, the instruction sources and the standing
// rules before it counts.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/supervisor/authorizer/decision.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"

namespace wendro::supervisor::authorizer {

// One element of the answer's `decisions`: its value, by which it is matched
// to a call, and its text, from which it is read (a key given twice in it
// makes it unreadable).
struct AnswerEntry {
  nlohmann::json value;
  std::string text;
};

struct AuthorizerResponse {
  std::vector<AnswerEntry> decisions;
};

nlohmann::json authorizer_answer_schema(const std::vector<InstructionSource>& sources,
                                        const std::vector<record::StandingRule>& rules,
                                        const std::vector<BatchCall>& calls);
// The answer's text (the model's JSON value as it wrote it).
Result<AuthorizerResponse> read_authorizer_response(std::string_view answer);
Decision default_allow_decision(std::size_t call_id);
// One decision per call id, in order; the ids whose allow stood as written
// are added to `complete_allow`.
std::vector<Decision> check_call_decisions(const std::vector<std::size_t>& call_ids, const AuthorizerResponse& response,
                                           const std::vector<InstructionSource>& sources,
                                           const std::vector<record::StandingRule>& rules,
                                           const std::vector<GuardList>& guards, const std::vector<BatchCall>& calls,
                                           std::set<std::size_t>& complete_allow);
nlohmann::json decisions_to_json(const std::vector<Decision>& decisions);

nlohmann::json veto_audit_schema();
// The confirmed ids among `asked`, or "invalid veto verification".
Result<std::set<std::string>> read_veto_confirmations(std::string_view answer, const std::vector<std::string>& asked);

}  // namespace wendro::supervisor::authorizer
