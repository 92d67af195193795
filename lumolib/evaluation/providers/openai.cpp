/*
 * Translates between evaluation requests and OpenAI's Decisions format in both directions. On the
 * way out, questions and state become one JSON body, with limits and types checked as it is built.
 * The answer passes through a strict typed reader into wire records, then into the common
 * response, with a cost computed from the token counts. Reader failures travel upward as plain
 * text until `read_openai_decisions_answer` wraps them in an invalid-response error, while request
 * refusals are finished errors from the start. `evaluate` joins both halves around the network
 * call.
 */
#include "lumolib/evaluation/providers/openai.hpp"

#include <fmt/format.h>

#include "lumolib/evaluation/providers/shared.hpp"
#include "lumolib/evaluation/providers/wire_reader.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

namespace {

constexpr std::string_view kOpenAiProvider = "openai";
constexpr std::string_view kModel = "gpt-6-luna";
constexpr const char* kOpenAiKeyVariable = llm::key_variable_of("openai");
constexpr const char* kEndpointVariable = "OPENAI_EVALUATION_API_URL";
constexpr std::string_view kDefaultEndpoint = "https://api.openai.com/v1/decisions";
// Both limits are inclusive: 255 options or 10 levels pass, 256 or 11 are refused before anything
// is sent.
constexpr size_t kMaxOptions = 255;
constexpr size_t kMaxLevels = 10;

tl::unexpected<EvaluationError> refuse(std::string text) {
  return tl::unexpected(EvaluationError::invalid_request(std::move(text)));
}

// ---- reading the Decisions shape ----

using wire::Read;

struct WireAnswer {
  std::string name;
  Answer answer;
};

// The details counts start at zero and keep that value when the answer leaves them out, so the
// cost formula needs no special case.
struct WirePayload {
  std::string model;
  std::vector<WireAnswer> answers;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cached_tokens = 0;
  uint64_t cache_write_tokens = 0;
};

// A record read from an object by member names or from an array by position:
// the value of member `index` (`key`), or null when an optional trailing
// array element is absent.
class RecordView {
 public:
  // `members` and `required` bound the length of an array only. An object is accepted with any
  // members, and a missing one shows up later, when `required` or `get` asks for it.
  static Read<RecordView> of(const Json& value, std::string_view record, size_t members, size_t required) {
    if (value.is_object()) return RecordView(&value, false);
    if (value.is_array()) {
      if (value.size() > members || value.size() < required)
        return tl::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                          record, members));
      return RecordView(&value, true);
    }
    return tl::unexpected(wire::invalid_type(value, fmt::format("struct {}", record)));
  }
  bool is_array() const { return array_; }
  // The member, or nullptr when it is absent.
  const Json* get(size_t index, std::string_view key) const {
    // The bounds test matters because `operator[]` on a const array does not check the index. A
    // short array thus reads as an absent member, like a missing name in an object.
    if (array_) return index < value_->size() ? &(*value_)[index] : nullptr;
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  // The return type is that of `reader`, found by an unevaluated call on an empty value, so a
  // missing field and a failed read reach the caller in the same form.
  template <typename F>
  auto required(size_t index, std::string_view key, F reader) const -> decltype(reader(Json())) {
    const Json* v = get(index, key);
    if (v == nullptr) return tl::unexpected(fmt::format("missing field `{}`", key));
    return reader(*v);
  }

 private:
  // Holds a bare pointer into the parsed answer, so a view must not outlive the JSON it was made
  // from.
  RecordView(const Json* value, bool array) : value_(value), array_(array) {}
  const Json* value_;
  bool array_;
};

// Booleans become text because choices and probability keys are stored as strings: a JSON `true`
// and the string "true" end up as the same key.
Read<std::string> choice_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  return tl::unexpected(std::string("data did not match any variant of untagged enum WireChoiceValue"));
}

// Stops at the first bad item and returns its error; the items read before it are dropped. An
// empty array gives an empty vector.
template <typename Entry, typename F>
Read<std::vector<Entry>> sequence(const Json& value, F reader) {
  if (!value.is_array()) return tl::unexpected(wire::invalid_type(value, "a sequence"));
  std::vector<Entry> out;
  for (const auto& item : value) {
    auto entry = reader(item);
    if (!entry) return tl::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// Accepts {"value": "a", "probability": 0.7} as well as ["a", 0.7]; the array form needs exactly
// two elements.
Read<std::pair<std::string, double>> choice_probability(const Json& value) {
  auto view = RecordView::of(value, "WireChoiceProbability", 2, 2);
  if (!view) return tl::unexpected(view.error());
  auto v = view->required(0, "value", choice_value);
  if (!v) return tl::unexpected(v.error());
  auto p = view->required(1, "probability", wire::number);
  if (!p) return tl::unexpected(p.error());
  return std::pair{std::move(*v), *p};
}

struct ScoreProbability {
  uint32_t value;
  std::string label;
  double probability;
};

// The positions 0, 1 and 2 define the array form, so their order is part of the format: [3,
// "good", 0.6] reads as value 3, label "good", probability 0.6.
Read<ScoreProbability> score_probability(const Json& value) {
  auto view = RecordView::of(value, "WireScoreProbability", 3, 3);
  if (!view) return tl::unexpected(view.error());
  auto v = view->required(0, "value", wire::unsigned32);
  if (!v) return tl::unexpected(v.error());
  auto label = view->required(1, "label", wire::text);
  if (!label) return tl::unexpected(label.error());
  auto p = view->required(2, "probability", wire::number);
  if (!p) return tl::unexpected(p.error());
  return ScoreProbability{*v, std::move(*label), *p};
}

Read<WireAnswer> named_answer(const Json& value) {
  // Unlike the records read through `RecordView`, an answer has no array form, since its fields
  // depend on `type`.
  if (!value.is_object()) return tl::unexpected(wire::invalid_type(value, "struct WireNamedAnswer"));
  auto name = wire::member(value, "name", wire::text);
  if (!name) return tl::unexpected(name.error());
  auto type = wire::member(value, "type", wire::text);
  if (!type) return tl::unexpected(type.error());
  // Starting from a refusal lets the "refusal" type return at once without asking for other
  // fields; the other branches replace this value.
  WireAnswer out{std::move(*name), Answer::refusal()};
  if (*type == "refusal") return out;
  if (*type == "predicate") {
    auto p = wire::member(value, "probability", wire::number);
    if (!p) return tl::unexpected(p.error());
    out.answer = Answer::make_noul(*p);
    return out;
  }
  if (*type == "choice") {
    auto choice = wire::member(value, "choice", choice_value);
    if (!choice) return tl::unexpected(choice.error());
    auto entries = wire::member(value, "probabilities", [](const Json& v) {
      return sequence<std::pair<std::string, double>>(v, choice_probability);
    });
    if (!entries) return tl::unexpected(entries.error());
    auto confidence = wire::member(value, "confidence", wire::number);
    if (!confidence) return tl::unexpected(confidence.error());
    std::map<std::string, double> probabilities;
    // Assignment keeps the last of several entries with the same key, so `true` and "true" in one
    // answer collapse into one.
    for (auto& [key, p] : *entries) probabilities[key] = p;
    out.answer = Answer::make_choice(std::move(*choice), std::move(probabilities), *confidence);
    return out;
  }
  if (*type == "score") {
    auto score = wire::member(value, "score", wire::number);
    if (!score) return tl::unexpected(score.error());
    auto entries = wire::member(value, "probabilities",
                                [](const Json& v) { return sequence<ScoreProbability>(v, score_probability); });
    if (!entries) return tl::unexpected(entries.error());
    auto confidence = wire::member(value, "confidence", wire::number);
    if (!confidence) return tl::unexpected(confidence.error());
    Json legend = Json::object();
    std::map<std::string, double> probabilities;
    for (auto& entry : *entries) {
      // The numeric value becomes the text key of both maps, which keeps label and probability
      // joined: value 3, label "good", probability 0.6 gives legend "3": "good" and probability
      // "3": 0.6.
      std::string key = std::to_string(entry.value);
      legend[key] = entry.label;
      probabilities[key] = entry.probability;
    }
    out.answer = Answer::make_score(*score, std::move(legend), std::move(probabilities), *confidence);
    return out;
  }
  // A type outside these four fails the whole payload, not just this answer.
  return tl::unexpected(wire::unknown_variant(*type, {"predicate", "choice", "score", "refusal"}));
}

Read<WirePayload> read_payload(const Json& body) {
  auto view = RecordView::of(body, "WirePayload", 3, 3);
  if (!view) return tl::unexpected(view.error());
  WirePayload out;
  auto model = view->required(0, "model", wire::text);
  if (!model) return tl::unexpected(model.error());
  out.model = std::move(*model);
  auto answers = view->required(1, "answers", [](const Json& v) { return sequence<WireAnswer>(v, named_answer); });
  if (!answers) return tl::unexpected(answers.error());
  out.answers = std::move(*answers);
  const Json* usage_value = view->get(2, "usage");
  if (usage_value == nullptr) return tl::unexpected(std::string("missing field `usage`"));
  // In array form usage needs all three positions, so absent details must be written as null
  // there. In object form the details member may simply be missing.
  auto usage = RecordView::of(*usage_value, "WireUsage", 3, 3);
  if (!usage) return tl::unexpected(usage.error());
  auto input = usage->required(0, "input_tokens", wire::unsigned64);
  if (!input) return tl::unexpected(input.error());
  auto output = usage->required(1, "output_tokens", wire::unsigned64);
  if (!output) return tl::unexpected(output.error());
  out.input_tokens = *input;
  out.output_tokens = *output;
  const Json* details = usage->get(2, "input_tokens_details");
  if (details != nullptr && !details->is_null()) {
    // Zero required elements lets a short array through: [40] sets `cached_tokens` to 40 and
    // leaves `cache_write_tokens` at 0.
    auto d = RecordView::of(*details, "WireInputDetails", 2, 0);
    if (!d) return tl::unexpected(d.error());
    for (auto [index, key, slot] : {std::tuple{size_t{0}, "cached_tokens", &out.cached_tokens},
                                    std::tuple{size_t{1}, "cache_write_tokens", &out.cache_write_tokens}}) {
      const Json* v = d->get(index, key);
      // An absent count is skipped, but one that is present must be read as an unsigned number or
      // the payload fails.
      if (v == nullptr) continue;
      auto n = wire::unsigned64(*v);
      if (!n) return tl::unexpected(n.error());
      *slot = *n;
    }
  }
  return out;
}

}  // namespace

// ---- the request body ----

tl::expected<Json, EvaluationError> openai_question_object(const std::string& id, const EvaluationQuestion& question) {
  // Called by the predicate, choice and score cases before they finish, so the instructions copied
  // after the switch are known to be a string.
  auto string_instructions = [&]() -> tl::expected<void, EvaluationError> {
    if (!question.instructions.is_string()) return refuse(fmt::format("question '{}' needs string instructions", id));
    return {};
  };
  Json out = Json::object();
  switch (question.kind) {
    case EvaluationQuestion::Kind::Predicate:
      // Criteria are refused rather than dropped, because without them the model would answer a
      // different question from the one asked.
      if (question.criteria)
        return refuse(fmt::format("openai predicates take no true/false criteria; question '{}' sets them", id));
      if (auto ok = string_instructions(); !ok) return tl::unexpected(ok.error());
      out["type"] = "predicate";
      break;
    case EvaluationQuestion::Kind::Choice: {
      if (question.options.size() > kMaxOptions)
        return refuse(fmt::format("choice question '{}' has {} options; openai accepts at most {}", id,
                                  question.options.size(), kMaxOptions));
      Json choices = Json::array();
      for (const auto& [option, description] : question.options) {
        Json entry = Json::object();
        entry["value"] = option;
        // An option without a description is sent with its value alone; one with a description
        // that is not a string refuses the whole question.
        if (description) {
          if (!description->is_string())
            return refuse(fmt::format("choice question '{}' option '{}' needs a string description", id, option));
          entry["description"] = *description;
        }
        choices.push_back(std::move(entry));
      }
      if (auto ok = string_instructions(); !ok) return tl::unexpected(ok.error());
      out["choices"] = std::move(choices);
      out["type"] = "choice";
      break;
    }
    case EvaluationQuestion::Kind::Score: {
      if (question.levels.size() > kMaxLevels)
        return refuse(fmt::format("score question '{}' has {} levels; openai accepts at most {}", id,
                                  question.levels.size(), kMaxLevels));
      Json levels = Json::array();
      for (const auto& level : question.levels) {
        if (!level.is_string()) return refuse(fmt::format("score question '{}' needs string levels", id));
        // The double braces build an object with one member, {"label": level}.
        levels.push_back(Json{{"label", level}});
      }
      if (auto ok = string_instructions(); !ok) return tl::unexpected(ok.error());
      out["levels"] = std::move(levels);
      out["type"] = "score";
      break;
    }
    case EvaluationQuestion::Kind::Box: return refuse("openai does not support box questions");
  }
  out["instructions"] = question.instructions;
  out["name"] = id;
  return out;
}

Json openai_content_item(const Json& item, const std::map<std::string, ImageAsset>& images,
                         std::set<std::string>& used) {
  Json out = Json::object();
  if (item.is_string()) {
    const auto& text = item.get_ref<const std::string&>();
    // A string equal to an asset name is taken as a reference to that image and never sent as
    // text. The name goes into `used` so that the caller can find assets nobody referenced.
    if (auto image = images.find(text); image != images.end()) {
      used.insert(text);
      out["image_url"] = fmt::format("data:{};base64,{}", image_media_type(image->second.format),
                                     base64_encode(image->second.data));
      out["type"] = "input_image";
      return out;
    }
    out["text"] = item;
    out["type"] = "input_text";
    return out;
  }
  // Objects, numbers, booleans, nulls and nested arrays go out whole. Strings inside them are not
  // looked up, so an image name there stays plain data.
  out["data"] = item;
  out["type"] = "input_json";
  return out;
}

tl::expected<Json, EvaluationError> build_openai_decisions_body(const EvaluationRequest& request) {
  Json questions = Json::array();
  for (const auto& [id, question] : request.questions) {
    auto object = openai_question_object(id, question);
    if (!object) return tl::unexpected(object.error());
    questions.push_back(std::move(*object));
  }
  std::set<std::string> used;
  Json content = Json::array();
  // Each element of an array becomes its own content item; any other state becomes a single item.
  if (request.state.is_array()) {
    for (const auto& item : request.state) content.push_back(openai_content_item(item, request.images, used));
  } else {
    content.push_back(openai_content_item(request.state, request.images, used));
  }
  // Must run after all content is built, when `used` is complete. With state {"photo": "cat"} and
  // an asset "cat", the name is nested, so it is never marked and the request is refused instead
  // of silently losing the image.
  for (const auto& [name, asset] : request.images)
    if (!used.contains(name))
      return refuse(
          fmt::format("openai reads images only as top-level state items; asset '{}' is referenced elsewhere", name));
  Json body = Json::object();
  // A string state that names no image is sent bare. If the string is an asset's name, `used` is
  // not empty and the message form carries the image.
  if (request.state.is_string() && used.empty()) {
    body["input"] = request.state;
  } else {
    Json message = Json::object();
    message["content"] = std::move(content);
    message["role"] = "user";
    message["type"] = "message";
    body["input"] = Json::array({std::move(message)});
  }
  // Trimmed as in `supports_model`, so a name accepted with surrounding white space goes out
  // without it.
  body["model"] = std::string(llm::trim_unicode_whitespace(request.model));
  body["questions"] = std::move(questions);
  return body;
}

// ---- the answer ----

EvaluationResult read_openai_decisions_answer(const Json& body) {
  auto payload = read_payload(body);
  if (!payload)
    return tl::unexpected(EvaluationError::invalid_response(
        std::string(kOpenAiProvider), "response did not match the Decisions shape: " + payload.error()));
  EvaluationResponse response;
  response.model = std::move(payload->model);
  for (auto& entry : payload->answers) {
    // Tested first because `emplace` would silently keep the earlier answer and drop the second.
    if (response.answers.contains(entry.name))
      return tl::unexpected(
          EvaluationError::invalid_response(std::string(kOpenAiProvider), fmt::format("duplicate answer '{}'", entry.name)));
    response.answers.emplace(std::move(entry.name), std::move(entry.answer));
  }
  response.input_tokens = payload->input_tokens;
  response.output_tokens = payload->output_tokens;
  uint64_t cached = payload->cached_tokens;
  uint64_t written = payload->cache_write_tokens;
  // Cached and written tokens are treated as parts of the input count and taken off it. Unsigned
  // subtraction would wrap round to a huge number, so each step stops at zero.
  uint64_t uncached = payload->input_tokens > cached ? payload->input_tokens - cached : 0;
  uncached = uncached > written ? uncached - written : 0;
  // Rates are dollars per million tokens. With 1000 input tokens, 300 cached and 200 written, 500
  // stay uncached: 50 + 3 + 25 = 78, or 0.000078 dollars. Output tokens add nothing.
  response.cost = (static_cast<double>(uncached) * 0.1 + static_cast<double>(cached) * 0.01 +
                   static_cast<double>(written) * 0.125) /
                  1'000'000.0;
  return response;
}

// ---- the provider ----

bool OpenAiEvaluationProvider::supports_model(std::string_view model) const {
  return llm::trim_unicode_whitespace(model) == kModel;
}

std::optional<PricePair> OpenAiEvaluationProvider::model_price(std::string_view model) const {
  if (!supports_model(model)) return std::nullopt;
  // The input rate also appears as a literal in `read_openai_decisions_answer`, which does not
  // call this method, so a price change must be made in both places.
  return PricePair{0.1, 0.0};
}

EvaluationResult OpenAiEvaluationProvider::evaluate(EvaluationRequest request) const {
  if (auto invalid = validate_evaluation_request(request)) return tl::unexpected(std::move(*invalid));
  if (!supports_model(request.model))
    return tl::unexpected(EvaluationError::unsupported_model(std::string(kOpenAiProvider), request.model));
  if (request.questions.size() > kOpenAiMaxQuestions)
    return refuse(fmt::format("openai accepts at most {} questions: {}", kOpenAiMaxQuestions, request.questions.size()));
  // Built before the key is read, so a request that cannot be expressed is refused with its own
  // error even when no key is set.
  auto body = build_openai_decisions_body(request);
  if (!body) return tl::unexpected(body.error());
  auto key = read_evaluation_api_key(kOpenAiKeyVariable);
  if (!key) return tl::unexpected(key.error());
  std::string endpoint = read_env_text(kEndpointVariable).value_or(std::string(kDefaultEndpoint));
  llm::log_debug("lumolib::evaluation::providers::openai", "sending evaluation request",
                 {{"provider", kOpenAiProvider}, {"url", http::describe_target(endpoint)}});
  auto response = send_evaluation_request(kOpenAiProvider, request, json_post(endpoint, *key, *body));
  if (!response) return tl::unexpected(response.error());
  auto json = read_evaluation_response(kOpenAiProvider, *response);
  if (!json) return tl::unexpected(json.error());
  return read_openai_decisions_answer(*json);
}

}  // namespace lumolib::evaluation
