#pragma once
// The judgement behind lesson credit: at the end of a turn the main model is
// shown the turn's request, the agent's answers and recent tool calls as
// numbered evidence, and the lessons shown in the turn; it names, per lesson,
// the one evidence item that shows the agent applying it and whether the
// lesson rather than the request explains that. Only lessons shown, with a
// real evidence item and "yes", are credited.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/chat/completion.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"

namespace wendro::supervisor::learning {

struct CreditToolCall {
  std::string tool;
  std::string arguments;
  bool changed_state = false;
};

struct CreditShownLesson {
  std::string id;  // the label it was shown under
  std::string content;
};

struct CreditInput {
  std::string request;
  std::string answers;  // the turn's answers, a blank line between them
  std::vector<CreditToolCall> calls;  // oldest first
  std::vector<CreditShownLesson> lessons;
};

// The model's answer.
struct Verdict {
  std::string id;
  std::string evidence;
  std::string needed;
};
struct CreditResponse {
  std::vector<Verdict> credits;
};

// Reads an answer strictly: every field required, unknown fields refused, and
// each record also as the array of its field values.
Result<CreditResponse> read_credit_response(const nlohmann::json& value);
Result<CreditResponse> read_credit_response_text(std::string_view text);

// The state shown to the model (keys sorted) and the answer schema.
nlohmann::json credit_state(const CreditInput& input);
nlohmann::json credit_answer_schema(const CreditInput& input);
std::string_view credit_system_text();

// The shown lesson ids credited by the answer.
std::set<std::string, std::less<>> credited_ids(const CreditInput& input, const CreditResponse& response);

// The whole judgement; the empty set when nothing is shown, there is no
// evidence, or the call or its answer fails. Model services: the process's
// when null.
std::set<std::string, std::less<>> credit_shown_lessons(const CreditInput& input, const config::LoadedConfig& config,
                                                        const chat::ChatServices* services = nullptr);

}  // namespace wendro::supervisor::learning
