/*
 * Tells genuine user requests from the program's own blocks by how their text opens, and finds the
 * newest request on that basis. The position and the text come from the same search, so they refer
 * to the same message.
 */
#include "wendro/handlers/prompt_messages.hpp"

#include <openssl/evp.h>

#include <array>

#include "wendro/core/utf8.hpp"
#include "wendro/session/continuation_text.hpp"

namespace wendro::handlers::prompt_messages {

namespace {

// Compared exactly, as prefixes. An opener that ends in a space or a quote needs its attribute:
// `<skill name="x">` matches, `<skill>` does not.
constexpr std::array<std::string_view, 7> kInjectedOpeners{
    "<instructions>", "<continuation>", "<system-note>", "<background_job ", "<skill name=\"", "<pay-attention>",
    "<recall>"};

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // The buffer fits the largest digest; only the first `length` bytes are filled, 32 for SHA-256,
  // which gives 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> carried_request(const record::Message& message) {
  if (message.role != "user") return std::nullopt;
  auto text = session::continuation_request_text(message.content);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

bool is_injected_message_text(std::string_view text) {
  const std::string_view rest = utf8::trim_space_start(text);
  for (std::string_view opener : kInjectedOpeners) {
    if (rest.starts_with(opener)) return true;
  }
  return false;
}

bool is_user_request_message(const record::Message& message) {
  return message.role == "user" && !utf8::is_blank(message.content) && !is_injected_message_text(message.content);
}

std::string message_id_or_digest(const record::Message& message) {
  if (message.id) return *message.id;
  return std::to_string(message.timestamp) + ":" + sha256_hex(message.content);
}

std::optional<std::size_t> find_last_user_request(std::span<const record::Message> messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (is_user_request_message(messages[i])) return i;
  }
  // A separate pass, so that a genuine request wins even when it is older: with one at 2 and a
  // continuation block at 5, the answer is 2.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (carried_request(messages[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::string> last_user_request_text(std::span<const record::Message> messages) {
  auto at = find_last_user_request(messages);
  if (!at) return std::nullopt;
  if (is_user_request_message(messages[*at])) return messages[*at].content;
  return carried_request(messages[*at]);
}

}  // namespace wendro::handlers::prompt_messages
