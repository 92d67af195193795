// The common decisions wire format: the request body most providers send and
// the answer payload (the "Jev shape") they read back.
#include <fmt/format.h>

#include "lumolib/evaluation/providers/shared.hpp"
#include "lumolib/evaluation/providers/wire_reader.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

namespace {

// Builds the wire form of one question. "criteria" changes its JSON type with the kind: an object
// for predicates and choices, an array for scores, and no member at all for boxes.
Json question_object(const EvaluationQuestion& question) {
  Json out = Json::object();
  out["type"] = question_type_name(question.kind);
  out["instructions"] = question.instructions;
  switch (question.kind) {
    case EvaluationQuestion::Kind::Predicate:
      // Unset criteria leave the member out. Criteria with only the true side set give {"true":
      // ...}, and with neither side set an empty object.
      if (question.criteria) {
        Json criteria = Json::object();
        if (question.criteria->true_criterion) criteria["true"] = *question.criteria->true_criterion;
        if (question.criteria->false_criterion) criteria["false"] = *question.criteria->false_criterion;
        out["criteria"] = std::move(criteria);
      }
      break;
    case EvaluationQuestion::Kind::Choice: {
      Json criteria = Json::object();
      // An option without a description is kept as a null member, because the member name itself
      // is what offers the option. Options "a" (described as "first") and "b" (no description)
      // give {"a": "first", "b": null}.
      for (const auto& [name, description] : question.options) criteria[name] = description ? *description : Json();
      out["criteria"] = std::move(criteria);
      break;
    }
    case EvaluationQuestion::Kind::Score: {
      // Starts as an explicit array so that no levels serialize as [] and not as null. The
      // position in the array carries the order of the levels.
      Json levels = Json::array();
      for (const auto& level : question.levels) levels.push_back(level);
      out["criteria"] = std::move(levels);
      break;
    }
    case EvaluationQuestion::Kind::Box: break;
  }
  return out;
}

using wire::Read;

// Reads an object of numbers. The first value that is not a number fails the whole map, so no
// partial map is returned.
Read<std::map<std::string, double>> read_probabilities(const Json& value) {
  if (!value.is_object()) return tl::unexpected(wire::invalid_type(value, "a map"));
  std::map<std::string, double> out;
  for (const auto& [key, p] : value.items()) {
    auto number = wire::number(p);
    if (!number) return tl::unexpected(number.error());
    out[key] = *number;
  }
  return out;
}

// Reads one answer by its "type" tag, which decides the other members that are required. Failures
// are plain texts here; `parse_common_answer` adds the provider and the context. Members the
// chosen type does not use are ignored.
Read<Answer> read_answer(const Json& value) {
  if (!value.is_object()) return tl::unexpected(wire::invalid_type(value, "internally tagged enum Answer"));
  auto type = wire::member(value, "type", wire::text);
  if (!type) return tl::unexpected(type.error());
  // A refusal needs nothing but its tag, so it returns before any other member is looked at.
  if (*type == "refusal") return Answer::refusal();
  if (*type == "noul") {
    auto noul = wire::member(value, "noul", wire::number);
    if (!noul) return tl::unexpected(noul.error());
    return Answer::make_noul(*noul);
  }
  if (*type == "choice") {
    auto choice = wire::member(value, "choice", wire::text);
    if (!choice) return tl::unexpected(choice.error());
    auto probabilities = wire::member(value, "probabilities", read_probabilities);
    if (!probabilities) return tl::unexpected(probabilities.error());
    auto confidence = wire::member(value, "confidence", wire::number);
    if (!confidence) return tl::unexpected(confidence.error());
    return Answer::make_choice(std::move(*choice), std::move(*probabilities), *confidence);
  }
  if (*type == "score") {
    auto score = wire::member(value, "score", wire::number);
    if (!score) return tl::unexpected(score.error());
    // The legend is only checked to be an object and then passed on as raw JSON; its entries are
    // not converted. `wire::field` gives access to the member itself, hence the double
    // dereference.
    auto legend = wire::field(value, "legend");
    if (!legend) return tl::unexpected(legend.error());
    if (!(*legend)->is_object()) return tl::unexpected(wire::invalid_type(**legend, "a map"));
    auto probabilities = wire::member(value, "probabilities", read_probabilities);
    if (!probabilities) return tl::unexpected(probabilities.error());
    auto confidence = wire::member(value, "confidence", wire::number);
    if (!confidence) return tl::unexpected(confidence.error());
    return Answer::make_score(*score, **legend, std::move(*probabilities), *confidence);
  }
  if (*type == "box") {
    auto box = wire::field(value, "box");
    if (!box) return tl::unexpected(box.error());
    BoundingBox b;
    // Pairs each wire name with the field it fills, so the four sides share one read and one error
    // path. `b` is used only after all four have been read.
    for (auto [key, slot] : {std::pair{"left", &b.left}, std::pair{"top", &b.top}, std::pair{"right", &b.right},
                             std::pair{"bottom", &b.bottom}}) {
      auto side = wire::member(**box, key, wire::number);
      if (!side) return tl::unexpected(side.error());
      *slot = *side;
    }
    auto confidence = wire::member(value, "confidence", wire::number);
    if (!confidence) return tl::unexpected(confidence.error());
    return Answer::make_box(b, *confidence);
  }
  // This list has to name the same tags as the branches above; a new answer type needs an entry in
  // both places.
  return tl::unexpected(wire::unknown_variant(*type, {"noul", "choice", "score", "box", "refusal"}));
}

}  // namespace

Json serialize_common_questions(const std::map<std::string, EvaluationQuestion>& questions) {
  Json out = Json::object();
  for (const auto& [id, question] : questions) out[id] = question_object(question);
  return out;
}

// The state is copied in unchanged. Only the model name is trimmed, so surrounding blanks accepted
// in a request do not reach the service.
Json common_request_body(const EvaluationRequest& request) {
  Json body = Json::object();
  body["model"] = std::string(llm::trim_unicode_whitespace(request.model));
  body["questions"] = serialize_common_questions(request.questions);
  body["state"] = request.state;
  return body;
}

// An absent usage object, an absent count and a count `wire::unsigned64` refuses all end in the
// same message. For {"usage": {}} and the name "input_tokens" it is "usage is missing
// input_tokens".
tl::expected<uint64_t, EvaluationError> read_usage_count(const Json& payload, std::string_view provider,
                                                         std::string_view name) {
  auto missing = [&] {
    return tl::unexpected(
        EvaluationError::invalid_response(std::string(provider), fmt::format("usage is missing {}", name)));
  };
  if (!payload.is_object()) return missing();
  auto usage = payload.find("usage");
  if (usage == payload.end() || !usage->is_object()) return missing();
  auto count = usage->find(name);
  if (count == usage->end()) return missing();
  auto value = wire::unsigned64(*count);
  if (!value) return missing();
  return *value;
}

// Checks the model, the answers and then the token counts, and reports the first failure. One
// unreadable answer fails the whole payload, so a returned response holds every answer the payload
// carried. An empty answers object passes and gives no answers.
EvaluationResult parse_common_answer(std::string_view provider, const Json& payload, std::optional<PricePair> price) {
  auto fail = [&](std::string message) {
    return tl::unexpected(EvaluationError::invalid_response(std::string(provider), std::move(message)));
  };
  if (!payload.is_object()) return fail("payload is missing model");
  auto model = payload.find("model");
  if (model == payload.end() || !model->is_string()) return fail("payload is missing model");
  auto answers = payload.find("answers");
  if (answers == payload.end()) return fail("payload is missing answers");
  EvaluationResponse response;
  response.model = model->get<std::string>();
  if (!answers->is_object())
    return fail("answers did not match the Jev shape: " + wire::invalid_type(*answers, "a map"));
  for (const auto& [id, value] : answers->items()) {
    auto answer = read_answer(value);
    if (!answer) return fail("answers did not match the Jev shape: " + answer.error());
    response.answers.emplace(id, std::move(*answer));
  }
  auto input = read_usage_count(payload, provider, "input_tokens");
  if (!input) return tl::unexpected(input.error());
  auto output = read_usage_count(payload, provider, "output_tokens");
  if (!output) return tl::unexpected(output.error());
  response.input_tokens = *input;
  response.output_tokens = *output;
  // Prices are per million tokens: 250,000 input and 10,000 output tokens at {0.042, 0.0} cost
  // 0.25 x 0.042 + 0 = 0.0105. Without a price pair the cost is not touched here.
  if (price)
    response.cost = static_cast<double>(*input) / 1'000'000.0 * price->first +
                    static_cast<double>(*output) / 1'000'000.0 * price->second;
  return response;
}

}  // namespace lumolib::evaluation
