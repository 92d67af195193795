#pragma once
// What every decision provider shares: the common decisions wire format,
// request validation with the image header checks, the key reader, the send
// loop with its retries, and the mapping of an HTTP answer to JSON or an
// `EvaluationError`.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/evaluation/provider.hpp"
#include "lumolib/http/client.hpp"

namespace lumolib::evaluation {

// ---- the common wire format ----

// The questions object: question id to {"criteria"?, "instructions", "type"}.
Json serialize_common_questions(const std::map<std::string, EvaluationQuestion>& questions);
// {"model": the trimmed model, "questions", "state"}.
Json common_request_body(const EvaluationRequest& request);
// Reads an answer payload {"model", "answers", "usage"}; every failure is
// `InvalidResponse` naming `provider`. With a price pair the cost is computed
// from the token counts.
EvaluationResult parse_common_answer(std::string_view provider, const Json& payload,
                                     std::optional<PricePair> price);
// The non-negative integer at "/usage/{name}", else "usage is missing {name}".
tl::expected<uint64_t, EvaluationError> read_usage_count(const Json& payload, std::string_view provider,
                                                         std::string_view name);

// ---- validation ----

// Nothing, or `InvalidRequest` with the first failure.
std::optional<EvaluationError> validate_evaluation_request(const EvaluationRequest& request);
// The request carries an image asset or a `Box` question.
bool has_images_or_box_questions(const EvaluationRequest& request);
// `name` occurs inside some JSON string of `value` (member names excluded).
bool json_mentions_name(const Json& value, std::string_view name);

struct DetectedImage {
  ImageFormat format = ImageFormat::Png;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DetectedImage&) const = default;
};
// Reads the PNG or JPEG header (never the image data); the failure text.
tl::expected<DetectedImage, std::string> detect_image_format(std::string_view data);

// The text refusing images and box questions on providers without image support.
inline constexpr std::string_view kImagesUnsupported =
    "images and box questions are only supported on the reroziva and openrouter providers";

// ---- sending ----

// An environment variable that is set, not empty and valid UTF-8.
std::optional<std::string> read_env_text(const char* name);
// The key in `variable`, untrimmed; `MissingApiKey` when unset, not UTF-8 or blank.
tl::expected<std::string, EvaluationError> read_evaluation_api_key(const char* variable);

// One attempt's request: POST to `url` with `headers` and `body`.
struct EvaluationHttpRequest {
  std::string url;
  http::Headers headers;  // "Authorization" is never logged
  std::string body;
};

// Sends with the retry loop: time-outs are never retried, connection failures
// and 429 / 5xx answers are, up to `max_retries` times, after the back-off
// delay or the answer's retry hint. The request's stop token ends the
// transfer and any wait at once.
tl::expected<http::Response, EvaluationError> send_evaluation_request(std::string_view provider,
                                                                      const EvaluationRequest& request,
                                                                      const EvaluationHttpRequest& http_request);
// 0.5 s x 2^attempt, 2^attempt being 32-bit (0 from attempt 32 on).
std::chrono::milliseconds evaluation_backoff_delay(uint32_t attempt);
// "retry-after-ms", else "retry-after" (seconds); each capped at 30 s.
std::optional<std::chrono::milliseconds> retry_delay_from_headers(const http::Headers& headers);
// 2xx: the body as JSON; other statuses: the error they map to.
tl::expected<Json, EvaluationError> read_evaluation_response(std::string_view provider,
                                                             const http::Response& response);
// A short message from an error body.
std::string extract_error_message(std::string_view body);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);

// Compact JSON text; bytes that are not UTF-8 inside strings become U+FFFD.
std::string dump_json(const Json& value);

// One part of a multipart/form-data body (no file name).
struct FormPart {
  std::string name;
  std::string content_type;
  std::string content;
};
struct MultipartForm {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
// The parts in order, under a random boundary that occurs in no part.
MultipartForm multipart_form(const std::vector<FormPart>& parts);

// A JSON POST with "Content-Type: application/json" and, with a key,
// "Authorization: Bearer {key}".
EvaluationHttpRequest json_post(std::string url, const std::optional<std::string>& key, const Json& body);

}  // namespace lumolib::evaluation
