#pragma once
// The ChatGPT sign-in stored on disk: where it lives, how it is read, and how
// an access token about to expire is renewed at the token endpoint and
// written back, with refreshes serialised across processes by a lock file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/llm/error.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::llm {

// The stored sign-in, members in the order they are written.
struct ChatGptRegistration {
  std::string client_id;
  std::string subject;
  std::optional<std::string> email;
  std::string id_token;
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_at = 0;  // Unix seconds at which access_token stops being valid
  std::string scope;
  bool operator==(const ChatGptRegistration&) const = default;
};

// A stored token expiring within this many seconds is renewed first.
inline constexpr uint64_t kChatGptFreshnessMarginSeconds = 300;
inline constexpr std::string_view kChatGptTokenUrl = "https://auth.openai.com/api/accounts/oauth/token";
inline constexpr std::string_view kChatGptTokenResource = "https://api.openai.com/v1";
inline constexpr std::string_view kChatGptResponsesUrl = "https://api.openai.com/v1/responses";

// The two addresses the provider talks to. Tests point them at loopback
// fakes; nothing a user configures reaches them.
struct ChatGptEndpoints {
  std::string responses_url;
  std::string token_url;
};
ChatGptEndpoints chatgpt_endpoints();
void set_chatgpt_endpoints(std::optional<ChatGptEndpoints> endpoints);

// ${XDG_CONFIG_HOME:-$HOME/.config}/lumolib/chatgpt, or "Could not determine
// config directory".
wendro::Result<std::filesystem::path> chatgpt_credentials_dir();
wendro::Result<std::filesystem::path> chatgpt_credentials_path();

wendro::Result<ChatGptRegistration> parse_chatgpt_registration(std::string_view text);
// Two-space indentation, members in order, email null when none, no final newline.
std::string serialize_chatgpt_registration(const ChatGptRegistration& record);

// Reads the record; takes no lock and changes nothing.
wendro::Result<ChatGptRegistration> read_stored_chatgpt_credentials(const std::filesystem::path& path);

wendro::Result<uint64_t> unix_now_seconds();

// The access token to send: the stored one while it is fresh (and not the
// one the server just refused), else a renewed one. Failure texts never hold
// a token.
wendro::Result<std::string> ensure_chatgpt_access_token(const std::filesystem::path& path,
                                                        const std::string& token_url,
                                                        const std::optional<std::string>& rejected_token);

}  // namespace lumolib::llm
