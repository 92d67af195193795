/*
 * Holds the error values of the provider layer, the texts they print and the means of keeping
 * secrets out of those texts. Structured-output, tool-call and message errors can be nested in a
 * ProviderError, whose to_string and debug ask the nested error for its own text. provider_failure
 * turns a ProviderError into a general wendro::Error that still carries it as a detail, so callers
 * can later ask for its kind. For redaction, a Redactor collects secrets, and redact_error applies
 * it to an error by rewriting the texts. The secrets must be added first, since a Redactor
 * replaces only what it holds at the time of the call.
 */
#include "lumolib/llm/error.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumolib::llm {

// ---- StructuredOutputError ----

StructuredOutputError StructuredOutputError::unsupported_provider(std::string provider) {
  // Each kind of this error carries a single string, and what it means depends on the kind: a
  // provider, a model or a reason. A new kind therefore needs a factory here and a case in both
  // message() and debug().
  return {Kind::UnsupportedProvider, std::move(provider)};
}
StructuredOutputError StructuredOutputError::invalid_schema(std::string reason) {
  return {Kind::InvalidSchema, std::move(reason)};
}
StructuredOutputError StructuredOutputError::validation_failed(std::string reason) {
  return {Kind::ValidationFailed, std::move(reason)};
}
StructuredOutputError StructuredOutputError::parsing_failed(std::string reason) {
  return {Kind::ParsingFailed, std::move(reason)};
}
StructuredOutputError StructuredOutputError::unsupported_model(std::string model) {
  return {Kind::UnsupportedModel, std::move(model)};
}
StructuredOutputError StructuredOutputError::schema_serialization(std::string writer_error) {
  return {Kind::SchemaSerializationError, std::move(writer_error)};
}

// Gives the wording for people. The same text is nested behind a prefix by MessageError and
// ProviderError, so a change here shows in their messages too.
std::string StructuredOutputError::message() const {
  switch (kind) {
    case Kind::UnsupportedProvider: return fmt::format("Provider {} does not support structured output", text);
    case Kind::InvalidSchema: return "Invalid JSON schema: " + text;
    case Kind::ValidationFailed: return "Schema validation failed: " + text;
    case Kind::ParsingFailed: return "Failed to parse structured output: " + text;
    case Kind::UnsupportedModel: return fmt::format("Model {} does not support structured output", text);
    case Kind::SchemaSerializationError: return "JSON schema serialization failed: " + text;
  }
  // Reached only when the kind matches no case; the bare text is then still reported.
  return text;
}

// Names the kind and its fields for diagnosis, with every string passed through debug_quoted.
// Kinds with a named field use braces, and the serialization kind, which wraps a plain reader or
// writer text, uses parentheses.
std::string StructuredOutputError::debug() const {
  switch (kind) {
    case Kind::UnsupportedProvider: return "UnsupportedProvider { provider: " + debug_quoted(text) + " }";
    case Kind::InvalidSchema: return "InvalidSchema { reason: " + debug_quoted(text) + " }";
    case Kind::ValidationFailed: return "ValidationFailed { reason: " + debug_quoted(text) + " }";
    case Kind::ParsingFailed: return "ParsingFailed { reason: " + debug_quoted(text) + " }";
    case Kind::UnsupportedModel: return "UnsupportedModel { model: " + debug_quoted(text) + " }";
    case Kind::SchemaSerializationError: return "SchemaSerializationError(" + debug_quoted(text) + ")";
  }
  return text;
}

// ---- ToolCallError ----

ToolCallError ToolCallError::deserialization(std::string reader_error) {
  // The three slots are kind, provider and text. Here the provider stays empty because this kind
  // does not print one.
  return {Kind::DeserializationError, {}, std::move(reader_error)};
}
ToolCallError ToolCallError::missing_field(std::string field) { return {Kind::MissingField, {}, std::move(field)}; }
// The one tool-call kind that fills both strings; message() prints the provider first and then the
// reason.
ToolCallError ToolCallError::invalid_format(std::string provider, std::string reason) {
  return {Kind::InvalidFormat, std::move(provider), std::move(reason)};
}
ToolCallError ToolCallError::no_tool_calls() { return {Kind::NoToolCalls, {}, {}}; }
ToolCallError ToolCallError::unsupported_provider(std::string provider) {
  // The name goes into the provider slot and the text stays empty, so message() and debug() must
  // read `provider` for this kind. Reading `text` would print nothing after the prefix.
  return {Kind::UnsupportedProvider, std::move(provider), {}};
}
ToolCallError ToolCallError::invalid_arguments(std::string reader_error) {
  return {Kind::InvalidArguments, {}, std::move(reader_error)};
}

// Picks the strings that the factory of the same kind filled. NoToolCalls has none and prints a
// fixed sentence.
std::string ToolCallError::message() const {
  switch (kind) {
    case Kind::DeserializationError: return "Failed to deserialize tool calls: " + text;
    case Kind::MissingField: return "Tool call missing required field: " + text;
    case Kind::InvalidFormat: return fmt::format("Invalid tool call format for provider {}: {}", provider, text);
    case Kind::NoToolCalls: return "No tool calls found in provider response";
    case Kind::UnsupportedProvider: return "Unsupported provider format: " + provider;
    case Kind::InvalidArguments: return "Invalid JSON in tool call arguments: " + text;
  }
  return text;
}

// Follows the same split as StructuredOutputError::debug: braces around named fields, parentheses
// around a wrapped reader text, and the bare kind name when there is nothing to show.
std::string ToolCallError::debug() const {
  switch (kind) {
    case Kind::DeserializationError: return "DeserializationError(" + debug_quoted(text) + ")";
    case Kind::MissingField: return "MissingField { field: " + debug_quoted(text) + " }";
    case Kind::InvalidFormat:
      return "InvalidFormat { provider: " + debug_quoted(provider) + ", reason: " + debug_quoted(text) + " }";
    case Kind::NoToolCalls: return "NoToolCalls";
    case Kind::UnsupportedProvider: return "UnsupportedProvider { provider: " + debug_quoted(provider) + " }";
    case Kind::InvalidArguments: return "InvalidArguments(" + debug_quoted(text) + ")";
  }
  return text;
}

// ---- MessageError ----

MessageError MessageError::missing_tool_field(std::string field) { return {Kind::MissingToolField, std::move(field), {}}; }
MessageError MessageError::invalid_role(std::string role) { return {Kind::InvalidRole, std::move(role), {}}; }
MessageError MessageError::missing_content() { return {Kind::MissingContent, {}, {}}; }
MessageError MessageError::invalid_timestamp(std::string clock_error) {
  return {Kind::InvalidTimestamp, std::move(clock_error), {}};
}
MessageError MessageError::image_conversion(std::string text) { return {Kind::ImageConversionError, std::move(text), {}}; }
MessageError MessageError::cache_marker(std::string reason) { return {Kind::CacheMarkerError, std::move(reason), {}}; }
MessageError MessageError::tool_calls(std::string reader_error) { return {Kind::ToolCallsError, std::move(reader_error), {}}; }
// Keeps the whole nested error and not its printed text, so its kind survives and map_texts can
// rewrite the string inside it.
MessageError MessageError::structured_output(llm::StructuredOutputError error) {
  return {Kind::StructuredOutputError, {}, std::move(error)};
}

std::string MessageError::message() const {
  switch (kind) {
    case Kind::MissingToolField: return "Tool message missing required field: " + text;
    case Kind::InvalidRole: return "Invalid role: " + text;
    case Kind::MissingContent: return "Missing required content for message";
    case Kind::InvalidTimestamp: return "Invalid timestamp: " + text;
    case Kind::ImageConversionError: return "Image conversion failed: " + text;
    case Kind::CacheMarkerError: return "Cache marker application failed: " + text;
    case Kind::ToolCallsError: return "Tool calls deserialization failed: " + text;
    case Kind::StructuredOutputError:
      // The nested error is optional by type, so an absent one prints as nothing after the prefix
      // and is not dereferenced.
      return "Structured output error: " + (structured ? structured->message() : std::string());
  }
  return text;
}

// Nests the debug form of the inner error, not its message, so the result shows the kinds at both
// levels.
std::string MessageError::debug() const {
  switch (kind) {
    case Kind::MissingToolField: return "MissingToolField { field: " + debug_quoted(text) + " }";
    case Kind::InvalidRole: return "InvalidRole { role: " + debug_quoted(text) + " }";
    case Kind::MissingContent: return "MissingContent";
    case Kind::InvalidTimestamp: return "InvalidTimestamp(" + debug_quoted(text) + ")";
    case Kind::ImageConversionError: return "ImageConversionError(" + debug_quoted(text) + ")";
    case Kind::CacheMarkerError: return "CacheMarkerError { reason: " + debug_quoted(text) + " }";
    case Kind::ToolCallsError: return "ToolCallsError(" + debug_quoted(text) + ")";
    case Kind::StructuredOutputError:
      return "StructuredOutputError(" + (structured ? structured->debug() : std::string()) + ")";
  }
  return text;
}

// ---- ProviderError ----

ProviderError ProviderError::provider_not_found(std::string provider) {
  ProviderError e;
  e.kind = Kind::ProviderNotFound;
  e.provider = std::move(provider);
  return e;
}
ProviderError ProviderError::model_not_supported(std::string provider, std::string model) {
  ProviderError e;
  e.kind = Kind::ModelNotSupported;
  e.provider = std::move(provider);
  e.model = std::move(model);
  return e;
}
// Takes the name of the variable to set, not its value; to_string turns it into the advice at the
// end of the message.
ProviderError ProviderError::api_key_not_found(std::string provider, std::string env_var) {
  ProviderError e;
  e.kind = Kind::ApiKeyNotFound;
  e.provider = std::move(provider);
  e.env_var = std::move(env_var);
  return e;
}
ProviderError ProviderError::invalid_api_key(std::string provider) {
  ProviderError e;
  e.kind = Kind::InvalidApiKey;
  e.provider = std::move(provider);
  return e;
}
ProviderError ProviderError::rate_limit_exceeded(std::string provider) {
  ProviderError e;
  e.kind = Kind::RateLimitExceeded;
  e.provider = std::move(provider);
  return e;
}
// The only factory that sets a status. For provider "acme", status 503 and message "busy",
// to_string gives "Provider API error: acme - 503: busy".
ProviderError ProviderError::api_error(std::string provider, uint16_t status, std::string message) {
  ProviderError e;
  e.kind = Kind::ApiError;
  e.provider = std::move(provider);
  e.status = status;
  e.message = std::move(message);
  return e;
}
// The client's text goes into `detail`, not `message`, and no provider is recorded.
ProviderError ProviderError::network(std::string client_error) {
  ProviderError e;
  e.kind = Kind::NetworkError;
  e.detail = std::move(client_error);
  return e;
}
ProviderError ProviderError::timeout(std::string provider) {
  ProviderError e;
  e.kind = Kind::TimeoutError;
  e.provider = std::move(provider);
  return e;
}
// The three `from` overloads are chosen by the type of the nested error. Each stores it in its own
// optional field and sets the matching kind, so the kind tells which optional to read.
ProviderError ProviderError::from(llm::MessageError error) {
  ProviderError e;
  e.kind = Kind::MessageError;
  e.message_error = std::move(error);
  return e;
}
ProviderError ProviderError::from(llm::ToolCallError error) {
  ProviderError e;
  e.kind = Kind::ToolCallError;
  e.tool_call_error = std::move(error);
  return e;
}
ProviderError ProviderError::configuration(std::string message) {
  ProviderError e;
  e.kind = Kind::ConfigurationError;
  e.message = std::move(message);
  return e;
}
ProviderError ProviderError::unsupported_operation(std::string provider, std::string operation) {
  ProviderError e;
  e.kind = Kind::UnsupportedOperation;
  e.provider = std::move(provider);
  e.operation = std::move(operation);
  return e;
}
// Carries no text at all, so both printed forms are fixed strings.
ProviderError ProviderError::cancelled() {
  ProviderError e;
  e.kind = Kind::Cancelled;
  return e;
}
// Shares the `detail` field with network errors; the kind alone tells the two apart.
ProviderError ProviderError::response_parsing(std::string reader_error) {
  ProviderError e;
  e.kind = Kind::ResponseParsingError;
  e.detail = std::move(reader_error);
  return e;
}
ProviderError ProviderError::from(llm::StructuredOutputError error) {
  ProviderError e;
  e.kind = Kind::StructuredOutputError;
  e.structured_output_error = std::move(error);
  return e;
}

// provider_failure uses this text as the message of the general error, so its wording is what
// callers of that function see.
std::string ProviderError::to_string() const {
  switch (kind) {
    case Kind::ProviderNotFound: return "Provider not found: " + provider;
    case Kind::ModelNotSupported: return fmt::format("Model not supported by provider {}: {}", provider, model);
    case Kind::ApiKeyNotFound: return fmt::format("API key not found for provider {}: set {}", provider, env_var);
    case Kind::InvalidApiKey: return "Invalid API key for provider: " + provider;
    case Kind::RateLimitExceeded: return "Rate limit exceeded for provider: " + provider;
    case Kind::ApiError: return fmt::format("Provider API error: {} - {}: {}", provider, status, message);
    case Kind::NetworkError: return "Network error: " + detail;
    case Kind::TimeoutError: return "Timeout error for provider: " + provider;
    // Three levels can be joined here: a structured-output error inside a message error inside
    // this one prints all three prefixes in turn.
    case Kind::MessageError:
      return "Message processing failed: " + (message_error ? message_error->message() : std::string());
    case Kind::ToolCallError:
      return "Tool call processing failed: " + (tool_call_error ? tool_call_error->message() : std::string());
    case Kind::ConfigurationError: return "Configuration error: " + message;
    case Kind::UnsupportedOperation: return fmt::format("Unsupported operation for provider {}: {}", provider, operation);
    case Kind::Cancelled: return "Request cancelled";
    case Kind::ResponseParsingError: return "Response parsing failed: " + detail;
    case Kind::StructuredOutputError:
      return "Structured output error: " +
             (structured_output_error ? structured_output_error->message() : std::string());
  }
  // Here `message` is the field, the fallback for a kind that matches no case.
  return message;
}

// Shows the same fields as to_string for each kind, but quoted and labelled, and with nested
// errors in their own debug form.
std::string ProviderError::debug() const {
  switch (kind) {
    case Kind::ProviderNotFound: return "ProviderNotFound { provider: " + debug_quoted(provider) + " }";
    case Kind::ModelNotSupported:
      return "ModelNotSupported { provider: " + debug_quoted(provider) + ", model: " + debug_quoted(model) + " }";
    case Kind::ApiKeyNotFound:
      return "ApiKeyNotFound { provider: " + debug_quoted(provider) + ", env_var: " + debug_quoted(env_var) + " }";
    case Kind::InvalidApiKey: return "InvalidApiKey { provider: " + debug_quoted(provider) + " }";
    case Kind::RateLimitExceeded: return "RateLimitExceeded { provider: " + debug_quoted(provider) + " }";
    case Kind::ApiError:
      // Doubled braces are how fmt writes a literal brace; the single pairs are the three
      // arguments.
      return fmt::format("ApiError {{ provider: {}, status: {}, message: {} }}", debug_quoted(provider), status,
                         debug_quoted(message));
    case Kind::NetworkError: return "NetworkError(" + debug_quoted(detail) + ")";
    case Kind::TimeoutError: return "TimeoutError { provider: " + debug_quoted(provider) + " }";
    case Kind::MessageError: return "MessageError(" + (message_error ? message_error->debug() : std::string()) + ")";
    case Kind::ToolCallError:
      return "ToolCallError(" + (tool_call_error ? tool_call_error->debug() : std::string()) + ")";
    case Kind::ConfigurationError: return "ConfigurationError { message: " + debug_quoted(message) + " }";
    case Kind::UnsupportedOperation:
      return "UnsupportedOperation { provider: " + debug_quoted(provider) + ", operation: " + debug_quoted(operation) + " }";
    case Kind::Cancelled: return "Cancelled";
    case Kind::ResponseParsingError: return "ResponseParsingError(" + debug_quoted(detail) + ")";
    case Kind::StructuredOutputError:
      return "StructuredOutputError(" + (structured_output_error ? structured_output_error->debug() : std::string()) +
             ")";
  }
  return message;
}

// ---- Redaction ----

Redactor::Redactor(std::vector<std::string> secrets) {
  // Goes through add, so a list given at construction gets the same handling of empty, repeated
  // and differently sized secrets.
  for (auto& secret : secrets) add(secret);
}

// Stores its own copy of the secret, so the caller's view need not outlive the call. An absent,
// empty or already known secret changes nothing, and returning the object lets calls be chained.
Redactor& Redactor::add(std::optional<std::string_view> secret) {
  // An empty secret must never be stored: it would be found at every position, and the loop in
  // apply would never move forward.
  if (secret && !secret->empty()) {
    for (const auto& known : secrets_)
      if (known == *secret) return *this;
    secrets_.emplace_back(*secret);
    // Longer secrets first, so a key that contains another is replaced whole.
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  return *this;
}

// Looks for exact bytes, so a secret in another letter case or encoding does not count. With no
// secrets held the answer is false.
bool Redactor::occurs_in(std::string_view text) const {
  for (const auto& secret : secrets_)
    if (text.find(secret) != std::string_view::npos) return true;
  return false;
}

// Makes one pass per secret, each over the result of the pass before, in the stored order. With
// "abc" and "abc123" held, "key=abc123" becomes "key=[redacted]"; taking "abc" first would leave
// "123" behind.
std::string Redactor::apply(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    // Spares building a second string for a secret that does not occur.
    if (out.find(secret) == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(secret, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += "[redacted]";
      // Continues behind the hit in the old string, so the marker just written is not searched in
      // this pass. For secret "k1" in "a k1 b k1" the hits are at 2 and 7, and the position moves
      // to 4 and then 9.
      pos = hit + secret.size();
    }
    // Copies what follows the last hit. When a secret ends the text, the position equals the
    // length, which append accepts and adds nothing.
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Covers a key that applies to a single call, using a Redactor that lives only for this call.
// Without a key, or with an empty one, the text comes back as a plain copy.
std::string redact_call_key(std::string_view text, const std::optional<std::string>& key) {
  if (!key || key->empty()) return std::string(text);
  return Redactor().add(*key).apply(text);
}

// Works on a copy and leaves this error as it was. The kind and the status carry over unchanged,
// so the result still answers has_provider_error in the same way.
ProviderError ProviderError::map_texts(const std::function<std::string(std::string_view)>& rewrite) const {
  ProviderError copy = *this;
  // Rewrites all six strings whatever the kind, so a factory that starts to use another of them
  // needs no change here. A new string field must be added to this list, or its text would pass
  // through unrewritten. The rewrite function also gets the empty strings.
  for (std::string* field : {&copy.provider, &copy.model, &copy.env_var, &copy.operation, &copy.message, &copy.detail})
    *field = rewrite(*field);
  // Used for both places a structured-output error can sit: directly in this error, or inside its
  // message error.
  auto map_structured = [&](StructuredOutputError& error) { error.text = rewrite(error.text); };
  if (copy.message_error) {
    copy.message_error->text = rewrite(copy.message_error->text);
    if (copy.message_error->structured) map_structured(*copy.message_error->structured);
  }
  // A tool-call error holds two strings, and both are printed for a bad format, so both are
  // rewritten.
  if (copy.tool_call_error) {
    copy.tool_call_error->provider = rewrite(copy.tool_call_error->provider);
    copy.tool_call_error->text = rewrite(copy.tool_call_error->text);
  }
  if (copy.structured_output_error) map_structured(*copy.structured_output_error);
  return copy;
}

// Wraps map_texts for code that holds the error only as a general detail. The result is a new
// shared object.
std::shared_ptr<const wendro::ErrorDetail> ProviderError::rewrite_texts(
    const std::function<std::string(std::string_view)>& rewrite) const {
  return std::make_shared<const ProviderError>(map_texts(rewrite));
}

// ---- Failures ----

wendro::Error provider_failure(ProviderError error) {
  // The text must be taken before the error is moved into the detail, or it would be built from
  // emptied fields.
  std::string text = error.to_string();
  return wendro::Error(std::move(text)).with_detail(std::move(error));
}

// Hands back a plain pointer without ownership. Test it for null before use, as has_provider_error
// does.
const ProviderError* provider_error_of(const wendro::Error& error) { return error.find_detail<ProviderError>(); }

// Answers false both when no provider error is attached and when one of another kind is.
bool has_provider_error(const wendro::Error& error, ProviderError::Kind kind) {
  const ProviderError* found = provider_error_of(error);
  return found && found->kind == kind;
}

// With no secrets to look for, the error is returned as a copy without rewriting. Otherwise every
// text the general error offers for rewriting goes through the redactor.
wendro::Error redact_error(const wendro::Error& error, const Redactor& redactor) {
  if (redactor.empty()) return error;
  return error.rewrite_texts([&](std::string_view text) { return redactor.apply(text); });
}

// ---- Shared constructors ----

ProviderError api_key_not_found_error(std::string_view provider, std::string_view env_var) {
  return ProviderError::api_key_not_found(std::string(provider), std::string(env_var));
}

std::optional<wendro::Error> per_call_key_unsupported_error(std::string_view provider,
                                                      const std::optional<std::string>& per_call_api_key) {
  // Any key that is present counts, even an empty string, whereas redact_call_key treats an empty
  // key as none. No result means the call may go on.
  if (!per_call_api_key) return std::nullopt;
  // The key itself is not put into the error, only the provider's name and the fixed name of the
  // operation.
  return provider_failure(
      ProviderError::unsupported_operation(std::string(provider), "per-call API key authentication"));
}

ProviderError configuration_error(std::string_view message) { return ProviderError::configuration(std::string(message)); }

}  // namespace lumolib::llm
