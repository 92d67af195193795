#pragma once
// The provider library's error vocabulary and the failure value every
// provider operation returns.
//
// `ProviderError` and its three nested payloads each carry a fixed English
// message (what reaches logs and users) and a debug form for diagnostics.
// A provider call fails with a `wendro::Error` whose chain may carry a
// `ProviderError` as a detail, so callers can ask which kind of failure
// happened (`provider_error_of`).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "wendro/core/result.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

struct StructuredOutputError {
  enum class Kind : uint8_t {
    UnsupportedProvider,       // provider
    InvalidSchema,             // reason
    ValidationFailed,          // reason
    ParsingFailed,             // reason
    UnsupportedModel,          // model
    SchemaSerializationError,  // the JSON writer's error text
  };
  Kind kind = Kind::ParsingFailed;
  std::string text;

  static StructuredOutputError unsupported_provider(std::string provider);
  static StructuredOutputError invalid_schema(std::string reason);
  static StructuredOutputError validation_failed(std::string reason);
  static StructuredOutputError parsing_failed(std::string reason);
  static StructuredOutputError unsupported_model(std::string model);
  static StructuredOutputError schema_serialization(std::string writer_error);

  std::string message() const;
  std::string debug() const;
  bool operator==(const StructuredOutputError&) const = default;
};

struct ToolCallError {
  enum class Kind : uint8_t {
    DeserializationError,  // text: the JSON reader's error
    MissingField,          // text: field
    InvalidFormat,         // provider, text: reason
    NoToolCalls,
    UnsupportedProvider,   // provider
    InvalidArguments,      // text: the JSON reader's error
  };
  Kind kind = Kind::NoToolCalls;
  std::string provider;
  std::string text;

  static ToolCallError deserialization(std::string reader_error);
  static ToolCallError missing_field(std::string field);
  static ToolCallError invalid_format(std::string provider, std::string reason);
  static ToolCallError no_tool_calls();
  static ToolCallError unsupported_provider(std::string provider);
  static ToolCallError invalid_arguments(std::string reader_error);

  std::string message() const;
  std::string debug() const;
  bool operator==(const ToolCallError&) const = default;
};

struct MessageError {
  enum class Kind : uint8_t {
    MissingToolField,       // text: field
    InvalidRole,            // text: role
    MissingContent,
    InvalidTimestamp,       // text: the clock's error
    ImageConversionError,   // text
    CacheMarkerError,       // text: reason
    ToolCallsError,         // text: the JSON reader's error
    StructuredOutputError,  // structured
  };
  Kind kind = Kind::MissingContent;
  std::string text;
  std::optional<llm::StructuredOutputError> structured;

  // The clock's own error text, carried by `InvalidTimestamp`.
  static constexpr std::string_view kClockBeforeEpoch = "second time provided was later than self";

  static MessageError missing_tool_field(std::string field);
  static MessageError invalid_role(std::string role);
  static MessageError missing_content();
  static MessageError invalid_timestamp(std::string clock_error = std::string(kClockBeforeEpoch));
  static MessageError image_conversion(std::string text);
  static MessageError cache_marker(std::string reason);
  static MessageError tool_calls(std::string reader_error);
  static MessageError structured_output(llm::StructuredOutputError error);

  std::string message() const;
  std::string debug() const;
  bool operator==(const MessageError&) const = default;
};

struct ProviderError : wendro::ErrorDetail {
  enum class Kind : uint8_t {
    ProviderNotFound,       // provider
    ModelNotSupported,      // provider, model
    ApiKeyNotFound,         // provider, env_var
    InvalidApiKey,          // provider
    RateLimitExceeded,      // provider
    ApiError,               // provider, status, message
    NetworkError,           // detail: the HTTP client's error text
    TimeoutError,           // provider
    MessageError,           // message_error
    ToolCallError,          // tool_call_error
    ConfigurationError,     // message
    UnsupportedOperation,   // provider, operation
    Cancelled,
    ResponseParsingError,   // detail: the JSON reader's error text
    StructuredOutputError,  // structured_output_error
  };
  Kind kind = Kind::Cancelled;
  std::string provider;
  std::string model;      // ModelNotSupported
  std::string env_var;    // ApiKeyNotFound
  std::string operation;  // UnsupportedOperation
  std::string message;    // ApiError, ConfigurationError
  std::string detail;     // NetworkError, ResponseParsingError: the wrapped error's text
  uint16_t status = 0;    // ApiError
  std::optional<llm::MessageError> message_error;
  std::optional<llm::ToolCallError> tool_call_error;
  std::optional<llm::StructuredOutputError> structured_output_error;

  static ProviderError provider_not_found(std::string provider);
  static ProviderError model_not_supported(std::string provider, std::string model);
  static ProviderError api_key_not_found(std::string provider, std::string env_var);
  static ProviderError invalid_api_key(std::string provider);
  static ProviderError rate_limit_exceeded(std::string provider);
  static ProviderError api_error(std::string provider, uint16_t status, std::string message);
  static ProviderError network(std::string client_error);
  static ProviderError timeout(std::string provider);
  static ProviderError from(llm::MessageError error);
  static ProviderError from(llm::ToolCallError error);
  static ProviderError configuration(std::string message);
  static ProviderError unsupported_operation(std::string provider, std::string operation);
  static ProviderError cancelled();
  static ProviderError response_parsing(std::string reader_error);
  static ProviderError from(llm::StructuredOutputError error);

  // The fixed English text of the variant.
  std::string to_string() const;
  // Names the variant and its fields; diagnostics only.
  std::string debug() const;
  // The same error with `rewrite` applied to every text field it holds.
  ProviderError map_texts(const std::function<std::string(std::string_view)>& rewrite) const;
  std::shared_ptr<const wendro::ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const override;
};

// A list of secrets to scrub from texts: every occurrence, left to right,
// without overlap, becomes "[redacted]". Empty secrets are ignored.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(std::vector<std::string> secrets);
  Redactor& add(std::optional<std::string_view> secret);
  bool empty() const { return secrets_.empty(); }
  std::string apply(std::string_view text) const;
  bool occurs_in(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;
};

// Replaces every occurrence of `key` in `text` by "[redacted]"; with no key
// or an empty key the text comes back unchanged.
std::string redact_call_key(std::string_view text, const std::optional<std::string>& key);

// A failure carrying `error` as its detail; its message is the error's text.
wendro::Error provider_failure(ProviderError error);
// The first `ProviderError` in the failure's chain, outermost first.
const ProviderError* provider_error_of(const wendro::Error& error);
bool has_provider_error(const wendro::Error& error, ProviderError::Kind kind);
// The failure with every secret of `redactor` removed from every message of
// its chain and from the texts of its details.
wendro::Error redact_error(const wendro::Error& error, const Redactor& redactor);

// Shared constructors.
ProviderError api_key_not_found_error(std::string_view provider, std::string_view env_var);
// Nothing when the request has no per-call key; otherwise the failure for
// providers that cannot take one (an empty key counts as a key).
std::optional<wendro::Error> per_call_key_unsupported_error(std::string_view provider,
                                                      const std::optional<std::string>& per_call_api_key);
ProviderError configuration_error(std::string_view message);

// Debug notation of a text (in double quotes, with escapes).
using wendro::utf8::debug_quoted;

}  // namespace lumolib::llm
