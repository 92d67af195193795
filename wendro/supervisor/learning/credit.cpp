/*
 * Judges which of the lessons shown in a turn the agent applied. The turn's input becomes numbered
 * evidence and a state for the main model, with a schema that lists the allowed ids; the reply is
 * read strictly and then filtered against the same input. The evidence is rebuilt at each step
 * instead of being passed along, so its numbering must depend on the input alone, and the input
 * must not change between the request and the filtering.
 */
#include "wendro/supervisor/learning/credit.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/accounting/accounting.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::codec {

// Both specializations have to stand before the reading functions below, which instantiate the
// codec with them. The order of `fields` matters when a record comes as an array.
template <>
struct Record<supervisor::learning::Verdict> {
  static constexpr std::string_view display = "Verdict";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      required("id", &supervisor::learning::Verdict::id),
      required("evidence", &supervisor::learning::Verdict::evidence),
      required("needed", &supervisor::learning::Verdict::needed),
  };
};

template <>
struct Record<supervisor::learning::CreditResponse> {
  static constexpr std::string_view display = "CreditResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      required("credits", &supervisor::learning::CreditResponse::credits),
  };
};

}  // namespace wendro::codec

namespace wendro::supervisor::learning {

namespace {

using nlohmann::json;

constexpr std::size_t kAnswerItems = 12;
constexpr std::size_t kAnswerChars = 400;
constexpr std::size_t kActionItems = 30;
constexpr std::size_t kArgumentChars = 200;
constexpr std::uint64_t kRequestTokens = 500;
constexpr std::uint64_t kLessonTokens = 300;

// The empty evidence id and the words yes and no are fixed values: the answer schema lists them
// and `credited_ids` tests for them, so all three change together.
constexpr std::string_view kSystemText =
    "You decide which remembered lessons the agent applied in this turn. For each lesson, `evidence` is the id of the "
    "one evidence item that shows the agent doing what the lesson says, or empty when no item shows it. `needed` is "
    "yes only when that behaviour would not be expected from the user's request alone, so that the lesson, not the "
    "request, explains it. A lesson that merely agrees with what the request already asks for is not needed. When "
    "unsure, answer empty and no.";

void credit_debug(std::string_view line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, utf8::replace_controls(line));
}

struct Evidence {
  json items = json::array();
  std::vector<std::string> ids;
};

// Keeps the first 12 answers but the last 30 tool calls, with long texts cut. `ids` repeats the
// ids of `items` in the same order, so callers need not dig them out of the JSON.
Evidence build_evidence(const CreditInput& input) {
  Evidence out;
  std::string_view rest = input.answers;
  std::size_t answer = 0;
  while (answer < kAnswerItems) {
    const std::size_t cut = rest.find("\n\n");
    const std::string_view piece = utf8::trim_space(rest.substr(0, cut));
    if (!piece.empty()) {
      // The number goes up only for a piece with text, so blank pieces leave no gap: `a` and `b`
      // with four line breaks between them become answer:0 and answer:1.
      std::string id = fmt::format("answer:{}", answer++);
      out.items.push_back({{"id", id}, {"text", std::string(utf8::first_scalars(piece, kAnswerChars))}});
      out.ids.push_back(std::move(id));
    }
    if (cut == std::string_view::npos) break;
    // Skips the two line breaks as well, or the next search would find the same ones again and the
    // loop would not end.
    rest.remove_prefix(cut + 2);
  }
  // With 35 calls the first five are dropped: the call at index 5 becomes action:0 and the last
  // one action:29.
  const std::size_t from = input.calls.size() > kActionItems ? input.calls.size() - kActionItems : 0;
  for (std::size_t i = from; i < input.calls.size(); ++i) {
    const CreditToolCall& call = input.calls[i];
    std::string id = fmt::format("action:{}", i - from);
    out.items.push_back({{"id", id},
                         {"tool", call.tool},
                         {"arguments", std::string(utf8::first_scalars(call.arguments, kArgumentChars))},
                         {"changed_state", call.changed_state}});
    out.ids.push_back(std::move(id));
  }
  return out;
}

}  // namespace

Result<CreditResponse> read_credit_response(const json& value) { return codec::read_value<CreditResponse>(value); }

Result<CreditResponse> read_credit_response_text(std::string_view text) {
  return codec::read_json<CreditResponse>(text);
}

std::string_view credit_system_text() { return kSystemText; }

// Texts are cut to bound the size of the request, but ids are sent whole because the answer has to
// repeat them exactly.
json credit_state(const CreditInput& input) {
  json lessons = json::array();
  for (const CreditShownLesson& lesson : input.lessons)
    lessons.push_back({{"id", lesson.id}, {"text", tokens::truncate_to_tokens(lesson.content, kLessonTokens)}});
  return {{"request", tokens::truncate_to_tokens(input.request, kRequestTokens)},
          {"lessons", std::move(lessons)},
          {"evidence", build_evidence(input).items}};
}

json credit_answer_schema(const CreditInput& input) {
  json lesson_ids = json::array();
  for (const CreditShownLesson& lesson : input.lessons) lesson_ids.push_back(lesson.id);
  // The empty id is listed so that the model can answer that nothing shows the lesson at work.
  json evidence_ids = json::array({""});
  for (const std::string& id : build_evidence(input).ids) evidence_ids.push_back(id);
  const json verdict{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"id", "evidence", "needed"}},
      {"properties",
       {{"id", {{"type", "string"}, {"enum", std::move(lesson_ids)}}},
        {"evidence", {{"type", "string"}, {"enum", std::move(evidence_ids)}}},
        {"needed", {{"type", "string"}, {"enum", {"yes", "no"}}}}}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"credits"}},
          {"properties", {{"credits", {{"type", "array"}, {"items", verdict}}}}}};
}

// Checks each id against the input again instead of relying on the model to have kept to the
// schema. Several verdicts for one lesson credit it once, and one passing verdict is enough even
// beside a failing one.
std::set<std::string, std::less<>> credited_ids(const CreditInput& input, const CreditResponse& response) {
  const std::vector<std::string> evidence = build_evidence(input).ids;
  std::set<std::string, std::less<>> out;
  for (const Verdict& verdict : response.credits) {
    if (verdict.needed != "yes" || verdict.evidence.empty()) continue;
    if (std::find(evidence.begin(), evidence.end(), verdict.evidence) == evidence.end()) continue;
    const bool shown = std::any_of(input.lessons.begin(), input.lessons.end(),
                                   [&](const CreditShownLesson& lesson) { return lesson.id == verdict.id; });
    if (shown) out.insert(verdict.id);
  }
  return out;
}

std::set<std::string, std::less<>> credit_shown_lessons(const CreditInput& input, const config::LoadedConfig& config,
                                                        const chat::ChatServices* services) {
  // Without a lesson the schema would have no id to allow, and without evidence no verdict could
  // pass, so no request is made.
  if (input.lessons.empty() || build_evidence(input).ids.empty()) return {};
  const std::string state = credit_state(input).dump();
  const json schema = credit_answer_schema(input);
  accounting::MechanicInterval interval = accounting::open_mechanic_interval(accounting::Mechanic::recall);
  const auto purpose = chat::CompletionPurpose::recall;
  auto answer = services ? chat::ask_model_for_json_answer(kSystemText, state, schema, config, std::nullopt, false,
                                                           purpose, *services)
                         : chat::ask_model_for_json_answer(kSystemText, state, schema, config, std::nullopt, false,
                                                           purpose);
  if (!answer) {
    credit_debug(fmt::format("Lesson credit judgment failed: {}", answer.error().to_string()));
    return {};
  }
  auto response = read_credit_response_text(answer->text);
  // An unreadable answer gives the same empty set as a failed call or a turn without credits; the
  // caller cannot tell them apart.
  if (!response) return {};
  return credited_ids(input, *response);
}

}  // namespace wendro::supervisor::learning
