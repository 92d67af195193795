/*
 * Turns the decoded events of one response stream into a final answer or a failure.
 * handle_chatgpt_event files finished output items in a map owned by the caller, and the completed
 * event drains that map into the response. Failure events go through chatgpt_event_error, which
 * chooses by error code between an error carrying a ChatGptStreamError detail and a plain one. One
 * map must serve all events of a stream, and the next stream needs an empty one. The remaining
 * functions keep no state and serve request building, digests and rejected HTTP answers.
 */
#include "lumolib/llm/providers/chatgpt/events.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kSharingLimitCode = "subscription_sharing_usage_limit_exceeded";
constexpr std::string_view kSharingUnavailableCode = "subscription_sharing_usage_unavailable";
constexpr std::string_view kSharingLimitText =
    "ChatGPT plan usage limit reached for this app. It can be an app-specific limit while the account still has "
    "usage in ChatGPT or Codex, and signing in again does not clear it. Check ChatGPT settings \u2192 Usage for your "
    "limits and reset time, or use an API-key provider until then.";
constexpr std::string_view kSharingUnavailableText =
    "ChatGPT could not check this plan's usage availability; try again later. Your sign-in is still valid.";

// The result is a reference into `value`, or to one static null, so it must not outlive `value`.
// Because null is not an object either, calls can be nested: a missing "response" gives null, and
// looking up "error" in that gives null again instead of throwing.
const Json& member_or_null(const Json& value, const char* name) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(name);
  return it == value.end() ? kNull : *it;
}

}  // namespace

// Details are shared as const, so a new one is built. The kind is carried over and only the text
// goes through `rewrite`, which lets the error still be recognised as a stream error afterwards.
std::shared_ptr<const wendro::ErrorDetail> ChatGptStreamError::rewrite_texts(
    const std::function<std::string(std::string_view)>& rewrite) const {
  return std::make_shared<const ChatGptStreamError>(kind, rewrite(message));
}

wendro::Error chatgpt_stream_transient(std::string message) {
  // The text is needed both in the error and in its detail, so it is copied here and moved only in
  // the next statement.
  wendro::Error error(message);
  return std::move(error).with_detail(ChatGptStreamError(ChatGptStreamError::Kind::Transient, std::move(message)));
}

bool is_chatgpt_transient_error_code(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kCodes = {
      "server_error", "server_is_overloaded", "rate_limit_exceeded", "slow_down", "previous_response_not_found",
      "websocket_connection_limit_reached"};
  for (std::string_view known : kCodes)
    if (code == known) return true;
  return false;
}

wendro::Error chatgpt_api_error(const std::optional<std::string>& code, std::string message) {
  // Both plan-usage codes give a plain error without a stream detail. The explanation comes first
  // and the given message follows on a new line.
  if (code && *code == kSharingLimitCode) return wendro::Error(fmt::format("{}\n{}", kSharingLimitText, message));
  if (code && *code == kSharingUnavailableCode)
    return wendro::Error(fmt::format("{}\n{}", kSharingUnavailableText, message));
  return wendro::Error(std::move(message));
}

wendro::Error chatgpt_event_error(const Json& error_value, std::string message) {
  std::optional<std::string> code;
  const Json& member = member_or_null(error_value, "code");
  // A code that is absent or not a string leaves `code` empty, which leads to the plain error
  // below.
  if (member.is_string()) code = member.get<std::string>();
  if (code && is_chatgpt_transient_error_code(*code)) return chatgpt_stream_transient(std::move(message));
  return chatgpt_api_error(code, std::move(message));
}

wendro::Result<ChatGptEventOutcome> handle_chatgpt_event(CollectedOutputItems& items, Json event) {
  const Json& type = member_or_null(event, "type");
  if (!type.is_string()) return wendro::fail("ChatGPT event is missing type");
  const std::string& kind = type.get_ref<const std::string&>();
  if (kind == "response.output_item.done") {
    const Json& index = member_or_null(event, "output_index");
    // A JSON integer may be held as signed or unsigned, so a signed one is tested for its sign
    // before it is read as uint64_t; -1 would otherwise become a huge index. A number such as 2.0
    // is a float and is refused.
    if (!index.is_number_integer() || (!index.is_number_unsigned() && index.get<int64_t>() < 0))
      return tl::unexpected(wendro::Error("ChatGPT output item is missing output_index")
                                .caused_by(index.is_null() ? "missing field `output_index`"
                                                           : "invalid value, expected u64"));
    const Json& item = member_or_null(event, "item");
    if (!item.is_object()) return wendro::fail("ChatGPT output event is missing item");
    uint64_t at = index.get<uint64_t>();
    // emplace leaves an existing entry alone and reports false, so a repeated index fails the
    // stream instead of silently dropping or replacing an item.
    if (!items.emplace(at, item).second) return wendro::fail(fmt::format("Duplicate ChatGPT output_index {}", at));
    return ChatGptEventAbsorbed{};
  }
  if (kind == "response.completed") {
    const Json& response = member_or_null(event, "response");
    if (!response.is_object()) return wendro::fail("ChatGPT completed event is missing response");
    Json copy = response;
    // With nothing collected, the response keeps the "output" it arrived with; otherwise the
    // collected items replace it.
    if (!items.empty()) {
      Json output = Json::array();
      uint64_t expected = 0;
      for (auto& [index, item] : items) {
        // The map runs in ascending order, so a counter is enough to find a gap: with indexes 0, 1
        // and 3 the counter stands at 2 when 3 comes up, and the error names 2.
        if (index != expected) return wendro::fail(fmt::format("ChatGPT response is missing output_index {}", expected));
        output.push_back(std::move(item));
        ++expected;
      }
      items.clear();
      copy["output"] = std::move(output);
    }
    return ChatGptEventOutcome(std::move(copy));
  }
  if (kind == "response.failed") {
    const Json& error = member_or_null(member_or_null(event, "response"), "error");
    return tl::unexpected(chatgpt_event_error(error, "ChatGPT response failed: " + compact_json(error)));
  }
  if (kind == "response.incomplete") {
    const Json& details = member_or_null(member_or_null(event, "response"), "incomplete_details");
    return wendro::fail("ChatGPT response incomplete: " + compact_json(details));
  }
  if (kind == "error")
    return tl::unexpected(chatgpt_event_error(member_or_null(event, "error"), "ChatGPT stream error: " + compact_json(event)));
  // Event types not handled above are accepted and ignored, so an unfamiliar one does not end the
  // stream.
  return ChatGptEventAbsorbed{};
}

Json adapt_chatgpt_input_item(Json item) {
  if (!item.is_object()) return item;
  if (auto role = item.find("role"); role != item.end() && role->is_string() && *role == "system") *role = "developer";
  // The namespace has to match the one under which build_chatgpt_request_body declares the tools.
  if (auto type = item.find("type"); type != item.end() && type->is_string() && *type == "function_call")
    item["namespace"] = "tools";
  return item;
}

void digest_json_item(EVP_MD_CTX* state, const Json& value) {
  std::string text;
  text.reserve(128);
  text = compact_json(value);
  uint64_t length = text.size();
  unsigned char prefix[8];
  // Filled from the last byte backwards, low byte first: a length of 258 gives six zero bytes,
  // then 1 and 2. The prefix keeps item boundaries in the digest, so items 1 and 23 do not feed
  // the same bytes as 12 and 3.
  for (int i = 7; i >= 0; --i) {
    prefix[i] = static_cast<unsigned char>(length & 0xff);
    length >>= 8;
  }
  EVP_DigestUpdate(state, prefix, sizeof prefix);
  EVP_DigestUpdate(state, text.data(), text.size());
}

std::optional<std::string> chatgpt_error_code_of(std::string_view body) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is not
  // an object, so an HTML error page simply yields no code.
  Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace lumolib::llm
