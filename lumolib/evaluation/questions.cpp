/*
 * Builds the questions, answers and errors of the decision client and turns them into text. Each
 * builder starts from a default record, sets the kind and fills only the fields that kind uses,
 * leaving the rest at their defaults. The kind then steers the later functions: it selects the
 * type names, the criteria written for a question and the wording of an error. A new kind
 * therefore needs a builder and a case in each switch over that enum.
 */
#include "lumolib/evaluation/questions.hpp"

#include <fmt/format.h>

#include "lumolib/llm/error.hpp"

namespace lumolib::evaluation {

// ---- questions ----

EvaluationQuestion EvaluationQuestion::predicate(Json instructions, std::optional<PredicateCriteria> criteria) {
  // Missing criteria stay distinct from criteria with both sides empty, and question_standard_text
  // writes the two differently.
  EvaluationQuestion q;
  q.kind = Kind::Predicate;
  q.instructions = std::move(instructions);
  q.criteria = std::move(criteria);
  return q;
}

// An option may have no description; its name alone then makes the choice. The minimum of two
// options is checked at validation, not here.
EvaluationQuestion EvaluationQuestion::choice(Json instructions, std::map<std::string, std::optional<Json>> options) {
  EvaluationQuestion q;
  q.kind = Kind::Choice;
  q.instructions = std::move(instructions);
  q.options = std::move(options);
  return q;
}

// The position in the vector is the level number, so the order of the levels carries meaning and
// must be kept.
EvaluationQuestion EvaluationQuestion::score(Json instructions, std::vector<Json> levels) {
  EvaluationQuestion q;
  q.kind = Kind::Score;
  q.instructions = std::move(instructions);
  q.levels = std::move(levels);
  return q;
}

EvaluationQuestion EvaluationQuestion::box(Json instructions) {
  EvaluationQuestion q;
  q.kind = Kind::Box;
  q.instructions = std::move(instructions);
  return q;
}

std::string_view question_type_name(EvaluationQuestion::Kind kind) {
  switch (kind) {
    case EvaluationQuestion::Kind::Predicate: return "noul";
    case EvaluationQuestion::Kind::Choice: return "choice";
    case EvaluationQuestion::Kind::Score: return "score";
    case EvaluationQuestion::Kind::Box: return "box";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind lacks its case.
  return "noul";
}

// Uses ordered_json because plain Json would sort the members and put "criteria" before "type".
// Objects nested inside the instructions or criteria keep the sorted order they already had.
std::string question_standard_text(const EvaluationQuestion& question) {
  nlohmann::ordered_json out;
  out["type"] = question_type_name(question.kind);
  out["instructions"] = question.instructions;
  switch (question.kind) {
    case EvaluationQuestion::Kind::Predicate:
      // Without criteria the member is left out; with criteria whose sides are both unset it is
      // written as an empty object.
      if (question.criteria) {
        nlohmann::ordered_json criteria = nlohmann::ordered_json::object();
        if (question.criteria->true_criterion) criteria["true"] = *question.criteria->true_criterion;
        if (question.criteria->false_criterion) criteria["false"] = *question.criteria->false_criterion;
        out["criteria"] = std::move(criteria);
      }
      break;
    case EvaluationQuestion::Kind::Choice: {
      nlohmann::ordered_json criteria = nlohmann::ordered_json::object();
      // An option without a description is written as null, so its name is not lost: options a
      // (none) and b ("x") give {"a":null,"b":"x"}.
      for (const auto& [name, description] : question.options)
        criteria[name] = description ? nlohmann::ordered_json(*description) : nlohmann::ordered_json();
      out["criteria"] = std::move(criteria);
      break;
    }
    // Levels become an array rather than an object, as their position is their key.
    case EvaluationQuestion::Kind::Score: {
      nlohmann::ordered_json levels = nlohmann::ordered_json::array();
      for (const auto& level : question.levels) levels.push_back(nlohmann::ordered_json(level));
      out["criteria"] = std::move(levels);
      break;
    }
    case EvaluationQuestion::Kind::Box: break;
  }
  // dump throws if a string is not valid UTF-8, so this function can throw on such input.
  return out.dump();
}

// ---- images ----

std::string_view image_format_label(ImageFormat format) { return format == ImageFormat::Png ? "Png" : "Jpeg"; }
// The short name is "jpg" while the media type below says "jpeg"; the two are not interchangeable.
std::string_view image_format_wire(ImageFormat format) { return format == ImageFormat::Png ? "png" : "jpg"; }
std::string_view image_media_type(ImageFormat format) {
  return format == ImageFormat::Png ? "image/png" : "image/jpeg";
}

// ---- answers ----

Answer Answer::make_noul(double probability) {
  // The probability is stored as given, with no range check.
  Answer a;
  a.kind = Kind::Noul;
  a.noul = probability;
  return a;
}

Answer Answer::make_choice(std::string choice, std::map<std::string, double> probabilities, double confidence) {
  Answer a;
  a.kind = Kind::Choice;
  a.choice = std::move(choice);
  a.probabilities = std::move(probabilities);
  a.confidence = confidence;
  return a;
}

// The legend should be an object with one member per level, since score_fraction derives the
// length of the scale from its size.
Answer Answer::make_score(double score, Json legend, std::map<std::string, double> probabilities, double confidence) {
  Answer a;
  a.kind = Kind::Score;
  a.score = score;
  a.legend = std::move(legend);
  a.probabilities = std::move(probabilities);
  a.confidence = confidence;
  return a;
}

Answer Answer::make_box(BoundingBox box, double confidence) {
  Answer a;
  a.kind = Kind::Box;
  a.box = box;
  a.confidence = confidence;
  return a;
}

// A default Answer already has the kind Refusal, so an answer nobody filled in reads as a refusal.
Answer Answer::refusal() { return Answer{}; }

std::string_view answer_type_name(Answer::Kind kind) {
  switch (kind) {
    case Answer::Kind::Noul: return "noul";
    case Answer::Kind::Choice: return "choice";
    case Answer::Kind::Score: return "score";
    case Answer::Kind::Box: return "box";
    case Answer::Kind::Refusal: return "refusal";
  }
  return "refusal";
}

// With five legend members the scale runs from 0 to 4, so a score of 3 gives 3 / 4 = 0.75.
// Requiring two members keeps the divisor from being zero.
std::optional<double> score_fraction(const Answer& answer) {
  if (answer.kind != Answer::Kind::Score || !answer.legend.is_object() || answer.legend.size() < 2)
    return std::nullopt;
  // The result is not clamped: a score beyond the last level gives a fraction above 1.
  return answer.score / static_cast<double>(answer.legend.size() - 1);
}

// ---- the error ----

using llm::debug_quoted;

EvaluationError EvaluationError::invalid_model_format(std::string text) {
  EvaluationError e;
  e.kind = Kind::InvalidModelFormat;
  e.text = std::move(text);
  return e;
}

EvaluationError EvaluationError::unsupported_provider(std::string provider) {
  EvaluationError e;
  e.kind = Kind::UnsupportedProvider;
  e.provider = std::move(provider);
  return e;
}

EvaluationError EvaluationError::unsupported_model(std::string provider, std::string model) {
  EvaluationError e;
  e.kind = Kind::UnsupportedModel;
  e.provider = std::move(provider);
  e.model = std::move(model);
  return e;
}

EvaluationError EvaluationError::invalid_request(std::string text) {
  EvaluationError e;
  e.kind = Kind::InvalidRequest;
  e.text = std::move(text);
  return e;
}

// The text field holds the name of the environment variable, never a key, and message() prints it.
EvaluationError EvaluationError::missing_api_key(std::string variable) {
  EvaluationError e;
  e.kind = Kind::MissingApiKey;
  e.text = std::move(variable);
  return e;
}

namespace {
// Common part of the errors that carry a provider and a message; callers add the status or the
// retry delay afterwards.
EvaluationError with_provider(EvaluationError::Kind kind, std::string provider, std::string message) {
  EvaluationError e;
  e.kind = kind;
  e.provider = std::move(provider);
  e.text = std::move(message);
  return e;
}
}  // namespace

EvaluationError EvaluationError::authentication(std::string provider, std::string message) {
  return with_provider(Kind::Authentication, std::move(provider), std::move(message));
}

EvaluationError EvaluationError::permission(std::string provider, std::string message) {
  return with_provider(Kind::Permission, std::move(provider), std::move(message));
}

// An absent delay stays absent rather than becoming 0, so a caller can tell "not given" from
// "retry at once".
EvaluationError EvaluationError::rate_limit(std::string provider, std::string message,
                                            std::optional<uint64_t> retry_after_secs) {
  EvaluationError e = with_provider(Kind::RateLimit, std::move(provider), std::move(message));
  e.retry_after_secs = retry_after_secs;
  return e;
}

EvaluationError EvaluationError::api(std::string provider, uint16_t status, std::string message) {
  EvaluationError e = with_provider(Kind::Api, std::move(provider), std::move(message));
  e.status = status;
  return e;
}

EvaluationError EvaluationError::invalid_response(std::string provider, std::string message) {
  return with_provider(Kind::InvalidResponse, std::move(provider), std::move(message));
}

// Keeps the whole HTTP error, because cancelled() looks at its kind to tell a stopped request from
// other transport failures.
EvaluationError EvaluationError::transport_failure(http::Error error) {
  EvaluationError e;
  e.kind = Kind::Transport;
  e.transport = std::move(error);
  return e;
}

// Which fields are read depends on the kind, so an error assembled by hand must fill the ones its
// kind uses. For example, Api with provider "x", status 404 and text "m" gives "x API error (404):
// m".
std::string EvaluationError::message() const {
  switch (kind) {
    case Kind::InvalidModelFormat: return fmt::format("invalid evaluation model '{}'; expected provider:model", text);
    case Kind::UnsupportedProvider: return fmt::format("unsupported evaluation provider: {}", provider);
    case Kind::UnsupportedModel: return fmt::format("provider {} does not serve evaluation model {}", provider, model);
    case Kind::InvalidRequest: return fmt::format("invalid evaluation request: {}", text);
    case Kind::MissingApiKey: return fmt::format("API key not found in environment variable {}", text);
    case Kind::Authentication: return fmt::format("authentication failed for provider {}: {}", provider, text);
    case Kind::Permission: return fmt::format("permission denied by provider {}: {}", provider, text);
    case Kind::RateLimit: return fmt::format("rate limited by provider {}: {}", provider, text);
    case Kind::Api: return fmt::format("{} API error ({}): {}", provider, status, text);
    case Kind::InvalidResponse: return fmt::format("invalid {} response: {}", provider, text);
    case Kind::Transport: return fmt::format("evaluation transport error: {}", transport.message);
  }
  return text;
}

// Texts go through debug_quoted, unlike in message(), which inserts them as they are.
std::string EvaluationError::debug() const {
  auto named = [](std::string_view variant, std::string_view provider, std::string_view message) {
    // Doubled braces are fmt's escape for a literal brace; single ones would be taken as a
    // placeholder.
    return fmt::format("{} {{ provider: {}, message: {} }}", variant, debug_quoted(provider), debug_quoted(message));
  };
  switch (kind) {
    case Kind::InvalidModelFormat: return "InvalidModelFormat(" + debug_quoted(text) + ")";
    case Kind::UnsupportedProvider: return "UnsupportedProvider(" + debug_quoted(provider) + ")";
    case Kind::UnsupportedModel:
      return fmt::format("UnsupportedModel {{ provider: {}, model: {} }}", debug_quoted(provider), debug_quoted(model));
    case Kind::InvalidRequest: return "InvalidRequest(" + debug_quoted(text) + ")";
    case Kind::MissingApiKey: return "MissingApiKey(" + debug_quoted(text) + ")";
    case Kind::Authentication: return named("Authentication", provider, text);
    case Kind::Permission: return named("Permission", provider, text);
    case Kind::RateLimit:
      // The delay appears here and not in message(): 30 is written as Some(30), an absent one as
      // None.
      return fmt::format("RateLimit {{ provider: {}, message: {}, retry_after_secs: {} }}", debug_quoted(provider),
                         debug_quoted(text),
                         retry_after_secs ? fmt::format("Some({})", *retry_after_secs) : std::string("None"));
    case Kind::Api:
      return fmt::format("Api {{ provider: {}, status: {}, message: {} }}", debug_quoted(provider), status,
                         debug_quoted(text));
    case Kind::InvalidResponse: return named("InvalidResponse", provider, text);
    case Kind::Transport: return "Transport(" + debug_quoted(transport.message) + ")";
  }
  return text;
}

// Written out by hand so that the transport error is compared by kind and message only; other
// details of it do not affect equality. A field added to EvaluationError must be added here too,
// or differences in it go unnoticed.
bool EvaluationError::operator==(const EvaluationError& other) const {
  return kind == other.kind && text == other.text && provider == other.provider && model == other.model &&
         status == other.status && retry_after_secs == other.retry_after_secs &&
         transport.kind == other.transport.kind && transport.message == other.transport.message;
}

}  // namespace lumolib::evaluation
