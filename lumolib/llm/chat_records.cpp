/*
 * Builds and checks the records of a chat completion, and reads and writes the short texts that go
 * with them. build_message turns loose optional parts into a checked Message, while the exchange
 * builders wrap a raw request and answer. Both take the time from unix_now, a message only when
 * its caller gave none. A cache lifetime goes from text through parse_cache_ttl to a count with
 * its unit, which can then be printed again or turned into nanoseconds. Bad input comes back as an
 * error value, and no state is kept between calls.
 */
#include "lumolib/llm/chat_records.hpp"
#include "wendro/core/ascii.hpp"

#include <charconv>

#include <fmt/format.h>

namespace lumolib::llm {

namespace {

}  // namespace

uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would wrap to a huge
  // unsigned number.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// Checks everything before moving anything, in the order role, content, then the rules of the
// role. Only an absent part fails: an empty content string counts as present.
tl::expected<Message, MessageError> build_message(MessageParts parts) {
  if (!parts.role) return tl::unexpected(MessageError::missing_tool_field("role"));
  if (!parts.content) return tl::unexpected(MessageError::missing_content());
  const std::string& role = *parts.role;
  // Only tool messages must carry an id and a name. For the other three roles both are passed on
  // unchecked.
  if (role == "tool") {
    if (!parts.tool_call_id) return tl::unexpected(MessageError::missing_tool_field("tool_call_id"));
    if (!parts.name) return tl::unexpected(MessageError::missing_tool_field("name"));
  } else if (role != "assistant" && role != "system" && role != "user") {
    return tl::unexpected(MessageError::invalid_role(role));
  }
  Message message;
  // The reference `role` looks into the string moved from here, so it must not be read below this
  // line.
  message.role = std::move(*parts.role);
  message.content = std::move(*parts.content);
  message.cache_ttl = std::move(parts.cache_ttl);
  message.tool_call_id = std::move(parts.tool_call_id);
  message.name = std::move(parts.name);
  message.images = std::move(parts.images);
  message.videos = std::move(parts.videos);
  message.thinking = std::move(parts.thinking);
  message.id = std::move(parts.id);
  message.tool_calls = std::move(parts.tool_calls);
  // A given timestamp of 0 is kept; only an absent one asks the clock.
  message.timestamp = parts.timestamp ? *parts.timestamp : unix_now();
  message.cached = parts.cached;
  message.tool_result_status = parts.tool_result_status;
  return message;
}

Json ToolChoice::to_wire() const {
  switch (kind) {
    case Kind::Auto: return "auto";
    case Kind::Required: return "required";
    case Kind::None: return "none";
    // The JSON library turns a braced list into an object when each element is a pair starting
    // with a string, which is why the inner name needs its double braces.
    case Kind::Function: return Json{{"type", "function"}, {"function", Json{{"name", function_name}}}};
  }
  return "auto";
}

// The pointer looks into this request, so it lasts only while the request lives and its response
// format is left alone.
const Json* ChatRequest::requested_schema() const {
  if (!response_format || response_format->kind != ResponseFormat::Kind::MatchSchema || !response_format->schema)
    return nullptr;
  return &*response_format->schema;
}

ChatRequest new_chat_request(const std::vector<Message>& messages, std::string_view model, uint32_t max_tokens) {
  ChatRequest request;
  request.messages = messages;
  request.model = std::string(model);
  request.max_tokens = max_tokens;
  return request;
}

ProviderExchange new_provider_exchange(Json request, Json response, TokenUsage usage, std::string provider) {
  ProviderExchange exchange;
  exchange.usage = usage;
  exchange.provider = std::move(provider);
  exchange.request = std::move(request);
  exchange.response = std::move(response);
  exchange.timestamp = unix_now();
  return exchange;
}

// Leaves the stamping to new_provider_exchange. The limits are present afterwards even when the
// map is empty, unlike in the plain builder, where they stay absent.
ProviderExchange new_provider_exchange_with_limits(Json request, Json response, TokenUsage usage,
                                                   std::string provider,
                                                   std::map<std::string, std::string> rate_limits) {
  ProviderExchange exchange =
      new_provider_exchange(std::move(request), std::move(response), usage, std::move(provider));
  exchange.rate_limits = std::move(rate_limits);
  return exchange;
}

std::optional<std::string> ProviderHttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (wendro::ascii::iequals(key, name)) return value;
  return std::nullopt;
}

// The chrono types convert to nanoseconds on return: 5 with Minutes becomes 300,000,000,000.
Duration DurationWithUnit::to_duration() const {
  switch (unit) {
    case Unit::Minutes: return std::chrono::minutes(value);
    case Unit::Hours: return std::chrono::hours(value);
    case Unit::Seconds: return std::chrono::seconds(value);
  }
  return std::chrono::seconds(value);
}

// Keeps the unit as held, so 60 minutes prints "60m" and not "1h"; parse_cache_ttl reads that back
// to an equal value.
std::string format_duration_with_unit(const DurationWithUnit& value) {
  switch (value.unit) {
    case DurationWithUnit::Unit::Minutes: return fmt::format("{}m", value.value);
    case DurationWithUnit::Unit::Hours: return fmt::format("{}h", value.value);
    case DurationWithUnit::Unit::Seconds: return fmt::format("{}s", value.value);
  }
  return fmt::format("{}s", value.value);
}

wendro::Result<DurationWithUnit> parse_cache_ttl(std::string_view text) {
  if (text.empty()) return wendro::fail("invalid `cache_ttl`: the value is empty");
  // The unit starts at the first alphabetic character. A byte beyond ASCII
  // starts the unit too: no unit spelling holds one, so such a text is
  // refused either way.
  size_t unit_start = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) {
      unit_start = i;
      break;
    }
  }
  // "30" fails here for want of a unit, and "m" for want of a count.
  if (unit_start == std::string_view::npos || unit_start == 0)
    return wendro::fail(fmt::format("invalid `cache_ttl` '{}': expected a count followed by a unit (s, m or h)", text));
  std::string_view count = text.substr(0, unit_start);
  // One leading plus is dropped, so "+5m" equals "5m", while "++5m" still fails the digit check.
  if (!count.empty() && count.front() == '+') count.remove_prefix(1);
  uint32_t value = 0;
  bool digits_only = !count.empty();
  for (char c : count)
    if (c < '0' || c > '9') digits_only = false;
  // from_chars reports a count too large for 32 bits through ec, so "4294967296s" is refused and
  // not wrapped.
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
  if (!digits_only || ec != std::errc() || end != count.data() + count.size())
    return wendro::fail(fmt::format("invalid `cache_ttl` '{}': the count is not a whole number up to 4294967295", text));
  std::string unit;
  // The whole rest is the unit: "2HOURS" matches as "hours", but "1h30m" yields "h30m" and is
  // refused.
  for (char c : text.substr(unit_start)) unit += wendro::ascii::lower(c);
  DurationWithUnit result;
  result.value = value;
  if (unit == "s" || unit == "sec" || unit == "second" || unit == "seconds") result.unit = DurationWithUnit::Unit::Seconds;
  else if (unit == "m" || unit == "min" || unit == "minute" || unit == "minutes") result.unit = DurationWithUnit::Unit::Minutes;
  else if (unit == "h" || unit == "hr" || unit == "hour" || unit == "hours") result.unit = DurationWithUnit::Unit::Hours;
  else return wendro::fail(fmt::format("invalid `cache_ttl` '{}': unknown unit (use s, m or h)", text));
  return result;
}

}  // namespace lumolib::llm
