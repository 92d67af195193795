/*
 * Sends one decision request to the service and turns the answer into a priced result. The request
 * is validated, then the model and the key are checked, so nothing goes out for a request that
 * fails one of these. The common JSON body is posted as it is when there are no images; otherwise
 * it becomes the first part of a multipart form, with one further part per image. Retries, status
 * mapping and answer parsing come from the shared helpers.
 */
#include "lumolib/evaluation/providers/reroziva.hpp"

#include <fmt/format.h>

#include "lumolib/evaluation/providers/shared.hpp"
#include "lumolib/evaluation/selection.hpp"
#include "lumolib/llm/key_variables.hpp"

namespace lumolib::evaluation {

namespace {

constexpr std::string_view kRerozivaProvider = "reroziva";
constexpr const char* kRerozivaKeyVariable = llm::key_variable_of("reroziva");
constexpr const char* kBaseVariable = "REROZIVA_BASE_URL";
constexpr std::string_view kDefaultBase = "https://api.reroziva.com";
constexpr std::string_view kPath = "/v1/systemone";
// Per million tokens: 500,000 input tokens cost 0.021, and output tokens add nothing.
constexpr PricePair kPrice{0.042, 0.0};

}  // namespace

bool ReroZivaEvaluationProvider::supports_model(std::string_view model) const { return is_reroziva_model(model); }

std::optional<PricePair> ReroZivaEvaluationProvider::model_price(std::string_view model) const {
  if (!supports_model(model)) return std::nullopt;
  return kPrice;
}

EvaluationResult ReroZivaEvaluationProvider::evaluate(EvaluationRequest request) const {
  if (auto invalid = validate_evaluation_request(request)) return tl::unexpected(std::move(*invalid));
  if (!supports_model(request.model))
    return tl::unexpected(EvaluationError::unsupported_model(std::string(kRerozivaProvider), request.model));
  auto key = read_evaluation_api_key(kRerozivaKeyVariable);
  if (!key) return tl::unexpected(key.error());
  // An unset or empty variable falls back to the default base. Trailing slashes are dropped
  // because `kPath` starts with one.
  std::string endpoint = read_env_text(kBaseVariable).value_or(std::string(kDefaultBase));
  while (endpoint.ends_with('/')) endpoint.pop_back();
  endpoint += kPath;

  Json body = common_request_body(request);
  std::vector<FormPart> parts;
  if (!request.images.empty()) {
    Json assets = Json::object();
    // Reserves the first place for the JSON; its content can be filled in only after the loop has
    // completed "assets".
    parts.push_back({"request", "application/json", {}});
    size_t n = 0;
    for (const auto& [name, asset] : request.images) {
      // The first image becomes part "image-0", the second "image-1". The asset entry copies this
      // name before it is moved into the part, and that shared name links the two.
      std::string part = fmt::format("image-{}", n++);
      Json entry = Json::object();
      entry["format"] = image_format_wire(asset.format);
      entry["part"] = part;
      entry["type"] = "image";
      assets[name] = std::move(entry);
      parts.push_back({std::move(part), std::string(image_media_type(asset.format)), asset.data});
    }
    body["assets"] = std::move(assets);
    parts.front().content = dump_json(body);
  }
  EvaluationHttpRequest http_request = json_post(std::move(endpoint), *key, body);
  // With images, the form replaces the plain JSON body, and the content type must change with it
  // to announce the boundary.
  if (!parts.empty()) {
    auto form = multipart_form(parts);
    http::set_header(http_request.headers, "Content-Type", std::move(form.content_type));
    http_request.body = std::move(form.body);
  }
  // Tested apart from `parts`: a box question without images sets the header too, while the body
  // stays plain JSON.
  if (has_images_or_box_questions(request)) http_request.headers.push_back({std::string(kReroZivaImagesHeader), "true"});

  auto response = send_evaluation_request(kRerozivaProvider, request, http_request);
  if (!response) return tl::unexpected(response.error());
  auto payload = read_evaluation_response(kRerozivaProvider, *response);
  if (!payload) return tl::unexpected(payload.error());
  return parse_common_answer(kRerozivaProvider, *payload, kPrice);
}

}  // namespace lumolib::evaluation
