#pragma once
// The vocabulary of the decision-question client: a batch of short questions
// (`EvaluationRequest`), one typed `Answer` per question id
// (`EvaluationResponse`), and the one error of the subsystem
// (`EvaluationError`).
//
// JSON objects are `nlohmann::json`, whose objects keep their members in
// ascending byte order of their names; the maps here iterate their keys in the
// same order, which is the order questions, images and answers go on the wire.
// These records hold JSON values by value, so this header includes the full
// JSON library.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "lumolib/http/client.hpp"

namespace lumolib::evaluation {

using Json = nlohmann::json;

// ---- questions ----

struct PredicateCriteria {
  std::optional<Json> true_criterion;
  std::optional<Json> false_criterion;
  bool operator==(const PredicateCriteria&) const = default;
};

// One question; exactly one of four kinds, each with its instructions
// (normally a JSON string). Build one with the named constructors.
struct EvaluationQuestion {
  enum class Kind : uint8_t { Predicate, Choice, Score, Box };
  Kind kind = Kind::Predicate;
  Json instructions;
  std::optional<PredicateCriteria> criteria;         // Predicate
  std::map<std::string, std::optional<Json>> options;  // Choice: option name to its description
  std::vector<Json> levels;                          // Score: level 0 first

  static EvaluationQuestion predicate(Json instructions, std::optional<PredicateCriteria> criteria = std::nullopt);
  static EvaluationQuestion choice(Json instructions, std::map<std::string, std::optional<Json>> options);
  static EvaluationQuestion score(Json instructions, std::vector<Json> levels);
  static EvaluationQuestion box(Json instructions);

  bool operator==(const EvaluationQuestion&) const = default;
};

// The wire type name of a question kind in the common format: "noul",
// "choice", "score" or "box".
std::string_view question_type_name(EvaluationQuestion::Kind kind);

// The question's standard serialised form: its common-format object written
// with "type" first, then "instructions", then "criteria" (and "true" before
// "false" inside a predicate's criteria). Used to measure a question.
std::string question_standard_text(const EvaluationQuestion& question);

// ---- images ----

enum class ImageFormat : uint8_t { Png, Jpeg };
// "Png" or "Jpeg", as messages write it.
std::string_view image_format_label(ImageFormat format);
// "png" or "jpg", as image-capable providers send it.
std::string_view image_format_wire(ImageFormat format);
// "image/png" or "image/jpeg".
std::string_view image_media_type(ImageFormat format);

inline constexpr std::size_t kMaxImageBytes = 16u * 1024 * 1024;

struct ImageAsset {
  std::string data;  // the whole file, bytes
  ImageFormat format = ImageFormat::Png;
  bool operator==(const ImageAsset&) const = default;
};

// ---- the request ----

struct EvaluationRequest {
  std::string model;  // sent trimmed of white space
  // Limits each single HTTP attempt.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  Json state;  // the material the questions are about; sent unchanged
  std::map<std::string, EvaluationQuestion> questions;
  // Asset name to image; an asset is used by naming it inside a string of the
  // state, of an instruction or of a criterion.
  std::map<std::string, ImageAsset> images;
  uint32_t max_retries = 0;  // 0: one attempt only
  // Abandons the request: the transfer in flight and any wait between
  // attempts end at once, with a `Transport` error of kind `Cancelled`.
  std::stop_token stop;
};

// ---- answers ----

struct BoundingBox {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  bool operator==(const BoundingBox&) const = default;
};

// One typed answer. Only the fields of its kind are meaningful.
struct Answer {
  enum class Kind : uint8_t { Noul, Choice, Score, Box, Refusal };
  Kind kind = Kind::Refusal;
  double noul = 0;                            // Noul: probability the predicate holds
  std::string choice;                         // Choice: the chosen option
  std::map<std::string, double> probabilities;  // Choice: per option; Score: per level key
  double confidence = 0;                      // Choice, Score, Box
  double score = 0;                           // Score: position on the scale, 0 .. n-1
  Json legend;                                // Score: object, level key to level label
  BoundingBox box;                            // Box

  static Answer make_noul(double probability);
  static Answer make_choice(std::string choice, std::map<std::string, double> probabilities, double confidence);
  static Answer make_score(double score, Json legend, std::map<std::string, double> probabilities,
                           double confidence);
  static Answer make_box(BoundingBox box, double confidence);
  static Answer refusal();

  bool operator==(const Answer&) const = default;
};

// The wire type name of an answer kind: "noul", "choice", "score", "box" or
// "refusal".
std::string_view answer_type_name(Answer::Kind kind);

// A `Score` answer as a fraction from 0 (first level) to 1 (last level):
// score / (legend members - 1). Nothing for another kind or a legend of fewer
// than two members.
std::optional<double> score_fraction(const Answer& answer);

struct EvaluationResponse {
  std::string model;  // as the provider reports it
  std::map<std::string, Answer> answers;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<double> cost;  // US dollars
  bool operator==(const EvaluationResponse&) const = default;
};

// ---- the error ----

struct EvaluationError {
  enum class Kind : uint8_t {
    InvalidModelFormat,   // text: the decision-model string
    UnsupportedProvider,  // provider
    UnsupportedModel,     // provider, model
    InvalidRequest,       // text
    MissingApiKey,        // text: the environment variable
    Authentication,       // provider, text: message
    Permission,           // provider, text: message
    RateLimit,            // provider, text: message, retry_after_secs
    Api,                  // provider, status, text: message
    InvalidResponse,      // provider, text: message
    Transport,            // transport: the HTTP client's error
  };
  Kind kind = Kind::InvalidRequest;
  std::string text;
  std::string provider;
  std::string model;
  uint16_t status = 0;
  std::optional<uint64_t> retry_after_secs;  // not part of the displayed text
  http::Error transport;

  static EvaluationError invalid_model_format(std::string text);
  static EvaluationError unsupported_provider(std::string provider);
  static EvaluationError unsupported_model(std::string provider, std::string model);
  static EvaluationError invalid_request(std::string text);
  static EvaluationError missing_api_key(std::string variable);
  static EvaluationError authentication(std::string provider, std::string message);
  static EvaluationError permission(std::string provider, std::string message);
  static EvaluationError rate_limit(std::string provider, std::string message, std::optional<uint64_t> retry_after_secs);
  static EvaluationError api(std::string provider, uint16_t status, std::string message);
  static EvaluationError invalid_response(std::string provider, std::string message);
  static EvaluationError transport_failure(http::Error error);

  // The displayed text, for example "{provider} API error ({status}): {message}".
  std::string message() const;
  // The diagnostic form for logs: `Api { provider: "x", status: 404, message: "m" }`,
  // `InvalidRequest("text")`.
  std::string debug() const;
  // True for a `Transport` failure caused by the request's stop token.
  bool cancelled() const { return kind == Kind::Transport && transport.kind == http::ErrorKind::Cancelled; }

  bool operator==(const EvaluationError& other) const;
};

using EvaluationResult = tl::expected<EvaluationResponse, EvaluationError>;

}  // namespace lumolib::evaluation
