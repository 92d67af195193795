/*
 * Answers a decision request through Cloudflare's run endpoint. The model name selects a row of a
 * fixed table, and that row decides the prices, the address and the layout of the body. The shared
 * helpers send the request and read the answer, `unwrap` opens the envelope around it, and the
 * common parser turns the payload into the result. Model and questions are checked before the key
 * and the address are read from the environment, so a refused request causes no traffic.
 */
#include "lumolib/evaluation/providers/cloudflare.hpp"

#include <fmt/format.h>

#include "lumolib/evaluation/providers/shared.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::evaluation {

namespace {

constexpr std::string_view kCloudflareProvider = "cloudflare";
constexpr const char* kCloudflareKeyVariable = llm::key_variable_of("cloudflare");
constexpr const char* kAccountVariable = llm::extra_variable_of("cloudflare");
constexpr const char* kAddressVariable = "CLOUDFLARE_EVALUATION_API_URL";
constexpr std::string_view kAccountBase = "https://api.cloudflare.com/client/v4/accounts";
constexpr std::string_view kDirectPrefix = "@cf/cloudflare/";

// The last column selects both the request layout in `evaluate` and the extra envelope layer in
// `unwrap`, so a row with the wrong flag fails on both sides.
constexpr CloudflareDecisionModel kModels[] = {
    {"reroziva/jev", 0.042, 0.0, true},
    {"@cf/cloudflare/clef", 0.24, 0.0, false},
    {"@cf/cloudflare/clef-omni", 0.15, 0.0, false},
    {"@cf/cloudflare/clef-flash", 0.038, 0.0, false},
};

// The identifier becomes a path segment of the run address, so a character such as "/" or "?"
// would change which resource is called. Length is not tested here: an empty text passes the loop.
bool is_account_identifier(std::string_view id) {
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

tl::unexpected<EvaluationError> invalid_response(std::string message) {
  return tl::unexpected(EvaluationError::invalid_response(std::string(kCloudflareProvider), std::move(message)));
}

// The decisions payload inside Cloudflare's envelope (and, for the gateway
// model, inside the gateway's result record).
tl::expected<const Json*, EvaluationError> unwrap(const Json& answer, bool gateway) {
  if (!answer.is_object()) return invalid_response("response has no result field");
  auto result = answer.find("result");
  if (result == answer.end()) return invalid_response("response has no result field");
  // The pointer leads into `answer`, which must therefore outlive the use of the payload;
  // `evaluate` keeps it in a local until parsing is done.
  if (!gateway) return &*result;
  if (!result->is_object()) return invalid_response("gateway result carries no state");
  auto state = result->find("state");
  if (state == result->end() || !state->is_string()) return invalid_response("gateway result carries no state");
  // The comparison is exact, so any other state, even "completed" in lower case, becomes an error
  // that quotes it.
  if (state->get_ref<const std::string&>() != "Completed")
    return invalid_response(
        fmt::format("gateway reported state '{}' instead of Completed", state->get_ref<const std::string&>()));
  auto inner = result->find("result");
  if (inner == result->end()) return invalid_response("gateway result has no inner result");
  return &*inner;
}

}  // namespace

const CloudflareDecisionModel* find_cloudflare_decision_model(std::string_view model) {
  std::string_view name = llm::trim_unicode_whitespace(model);
  // Rows have static storage, so the returned pointer stays valid after `model` is gone. "
  // REROZIVA/JEV " finds the first row, and callers then send the row's spelling, not the
  // caller's.
  for (const auto& row : kModels)
    if (wendro::ascii::iequals(name, row.name)) return &row;
  return nullptr;
}

bool CloudflareEvaluationProvider::supports_model(std::string_view model) const {
  return find_cloudflare_decision_model(model) != nullptr;
}

std::optional<PricePair> CloudflareEvaluationProvider::model_price(std::string_view model) const {
  const auto* row = find_cloudflare_decision_model(model);
  if (row == nullptr) return std::nullopt;
  return PricePair{row->input_price, row->output_price};
}

EvaluationResult CloudflareEvaluationProvider::evaluate(EvaluationRequest request) const {
  if (has_images_or_box_questions(request))
    return tl::unexpected(EvaluationError::invalid_request(std::string(kImagesUnsupported)));
  if (auto invalid = validate_evaluation_request(request)) return tl::unexpected(std::move(*invalid));
  const auto* row = find_cloudflare_decision_model(request.model);
  if (row == nullptr) return tl::unexpected(EvaluationError::unsupported_model(std::string(kCloudflareProvider), request.model));
  auto key = read_evaluation_api_key(kCloudflareKeyVariable);
  if (!key) return tl::unexpected(key.error());
  std::string run_address;
  // An address from the environment replaces the whole run address, account part included, so the
  // account variable is neither read nor required in that case.
  if (auto address = read_env_text(kAddressVariable)) {
    run_address = std::move(*address);
  } else {
    auto account = read_evaluation_api_key(kAccountVariable);
    if (!account) return tl::unexpected(account.error());
    if (!is_account_identifier(*account))
      return tl::unexpected(EvaluationError::invalid_request("CLOUDFLARE_ACCOUNT_ID must be an account identifier"));
    run_address = fmt::format("{}/{}/ai/run", kAccountBase, *account);
  }

  Json body = Json::object();
  std::string endpoint;
  // The gateway model is named in the body and posted to the run address itself; the direct models
  // have their full name appended to the address.
  if (row->gateway) {
    Json input = Json::object();
    input["questions"] = serialize_common_questions(request.questions);
    input["state"] = request.state;
    body["input"] = std::move(input);
    body["model"] = row->name;
    endpoint = std::move(run_address);
  } else {
    std::string_view model = row->name;
    while (model.starts_with(kDirectPrefix)) model.remove_prefix(kDirectPrefix.size());
    body["model"] = model;
    body["questions"] = serialize_common_questions(request.questions);
    body["state"] = request.state;
    endpoint = fmt::format("{}/{}", run_address, row->name);
  }

  auto response = send_evaluation_request(kCloudflareProvider, request, json_post(std::move(endpoint), *key, body));
  if (!response) return tl::unexpected(response.error());
  auto answer = read_evaluation_response(kCloudflareProvider, *response);
  if (!answer) return tl::unexpected(answer.error());
  if (answer->is_object()) {
    auto success = answer->find("success");
    // The type test comes first because `get<bool>` throws on another type. A missing or
    // non-boolean flag goes on to `unwrap`; the 200 below is a fixed value, not the status
    // received.
    if (success != answer->end() && success->is_boolean() && !success->get<bool>())
      return tl::unexpected(
          EvaluationError::api(std::string(kCloudflareProvider), 200, extract_error_message(dump_json(*answer))));
  }
  auto payload = unwrap(*answer, row->gateway);
  if (!payload) return tl::unexpected(payload.error());
  return parse_common_answer(kCloudflareProvider, **payload, PricePair{row->input_price, row->output_price});
}

}  // namespace lumolib::evaluation
