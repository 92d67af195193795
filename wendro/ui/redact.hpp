#pragma once
// Keeps keys, tokens and credentials out of texts that leave the machine:
// the support file and the failure texts of the setup page.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"

namespace wendro::config {
struct LoadedConfig;
}

namespace wendro::ui {

// An absolute web address as the WHATWG URL standard reads it, for the
// forms that redaction meets: special schemes with their default ports, host
// names lower-cased, user information, IPv6 literals, query and fragment.
struct WebAddress {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string user;
  std::optional<std::string> password;
  std::string host;  // normalised; IPv6 in brackets
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string serialize() const;
};
std::optional<WebAddress> parse_web_address(std::string_view text);

// A letter or digit of any script, or one of `_ . - @ : / \ + ~ %`.
bool is_token_char(std::optional<char32_t> c);
// Whether text[start, end) stands as a token of its own.
bool is_standalone_token(std::string_view text, std::size_t start, std::size_t end);
bool has_non_scheme_char(std::string_view text);

// Key-shaped tokens (`wnk_…`, `wna_…`) of 16 bytes or more that stand alone.
std::string redact_key_patterns(std::string_view text);
// A text equal to a secret; every occurrence of a secret of 8 characters or
// more; then the key-shaped tokens.
std::string redact_text(std::string_view text, const std::vector<std::string>& secrets);
// Rewrites addresses in every string of `value` so they carry no user,
// password or query; with `redact_strings` every string also goes through
// redact_text.
void redact_value(nlohmann::json& value, const std::vector<std::string>& secrets, bool redact_strings);

// One Git remote reduced to scheme, host and path (or host ":" path for the
// short form); "<unparsed remote>" when it cannot be read.
std::string sanitize_git_remote(std::string_view remote);

// Replaces the value at a JSON pointer by "set" (a non-blank string) or
// "empty" (anything else).
Status hide_secret_setting(nlohmann::json& settings, std::string_view pointer);

// The values of the set key variables of every provider (main table, then
// decision table) and the key of every team.
std::vector<std::string> known_secret_values(const config::LoadedConfig& config);

}  // namespace wendro::ui
