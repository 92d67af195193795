/*
 * Runs the one request sequence shared by the hosted providers, steered by the description that
 * `member()` returns. The request is checked first, then key and endpoint are read from the
 * environment, the body is sent, and the answer is parsed. The description also decides where the
 * cost comes from: the model's price, the price at the default endpoint alone, or the answer
 * itself.
 */
#include "lumolib/evaluation/providers/hosted.hpp"

#include "lumolib/evaluation/providers/shared.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

Json inline_image_assets(const std::map<std::string, ImageAsset>& images) {
  Json assets = Json::object();
  for (const auto& [name, asset] : images) {
    Json entry = Json::object();
    entry["data_base64"] = base64_encode(asset.data);
    entry["format"] = image_format_wire(asset.format);
    entry["type"] = "image";
    assets[name] = std::move(entry);
  }
  return assets;
}

bool is_nonblank_model(std::string_view model) { return !llm::trim_unicode_whitespace(model).empty(); }

EvaluationResult HostedEvaluationProvider::evaluate(EvaluationRequest request) const {
  const HostedMember& m = member();
  if (!m.accepts_images && has_images_or_box_questions(request))
    return tl::unexpected(EvaluationError::invalid_request(std::string(kImagesUnsupported)));
  if (auto invalid = validate_evaluation_request(request)) return tl::unexpected(std::move(*invalid));
  if (m.checks_model && !supports_model(request.model))
    return tl::unexpected(EvaluationError::unsupported_model(std::string(m.name), request.model));
  std::optional<std::string> key;
  // With an optional key, any failed read leaves `key` empty and the request goes on without one.
  if (auto read = read_evaluation_api_key(m.key_variable)) key = std::move(*read);
  else if (m.key_required) return tl::unexpected(read.error());
  std::string endpoint = read_env_text(m.endpoint_variable).value_or(std::string(m.default_endpoint));
  // Compared before the path is appended below; afterwards a base address would no longer equal
  // its default. An override with the default's exact text still counts as default.
  bool default_endpoint = endpoint == m.default_endpoint;
  if (m.endpoint_is_base) {
    while (endpoint.ends_with('/')) endpoint.pop_back();
    endpoint += kEvaluationsPath;
  }
  Json body = common_request_body(request);
  if (m.accepts_images && !request.images.empty()) body["assets"] = inline_image_assets(request.images);
  auto response = send_evaluation_request(m.name, request, json_post(endpoint, key, body));
  if (!response) return tl::unexpected(response.error());
  auto payload = read_evaluation_response(m.name, *response);
  if (!payload) return tl::unexpected(payload.error());
  std::optional<PricePair> price;
  if (m.cost == HostedMember::Cost::Price || (m.cost == HostedMember::Cost::PriceAtDefaultEndpoint && default_endpoint))
    price = model_price(request.model);
  auto result = parse_common_answer(m.name, *payload, price);
  if (result && m.cost == HostedMember::Cost::FromAnswer) {
    const Json* cost = nullptr;
    if (auto usage = payload->find("usage"); usage != payload->end() && usage->is_object())
      if (auto it = usage->find("cost"); it != usage->end()) cost = &*it;
    // Without a numeric `usage.cost`, the result keeps what the parser made of an empty price.
    if (cost != nullptr && cost->is_number()) result->cost = cost->get<double>();
  }
  return result;
}

}  // namespace lumolib::evaluation
