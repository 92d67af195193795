/*
 * Takes credentials, known secret values and key-shaped tokens out of plain strings, JSON trees
 * and Git remotes. redact_value walks a JSON tree and runs each string through parse_web_address,
 * strips the resulting WebAddress, writes it back with serialize, and on request hands the string
 * to redact_text. redact_text replaces the listed secrets and ends with redact_key_patterns, which
 * asks is_standalone_token about matches that are long enough. The secrets are a plain argument,
 * and known_secret_values can build that list. No state is kept between calls apart from the
 * compiled key pattern.
 */
#include "wendro/ui/redact.hpp"

#include <unicode/uchar.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "wendro/config/config_file.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::ui {

namespace {

// Bytes outside A to Z pass unchanged, so UTF-8 text stays valid and the locale plays no part.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `file` has no entry here, which is why special() tests for it by name.
std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

// The character that starts at `at`, or none at the end.
std::optional<char32_t> char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  auto d = utf8::decode(text, at);
  // Broken UTF-8 reads as U+FFFD, which is_token_char does not accept, so a bad byte beside a
  // token counts as a boundary.
  return d.valid ? std::optional<char32_t>(d.scalar) : std::optional<char32_t>(U'\uFFFD');
}

// The start of the character that ends just before `at`.
std::size_t previous_start(std::string_view text, std::size_t at) {
  // `at` must be above 0, or the unsigned subtraction wraps. The walk stops after four bytes, the
  // longest UTF-8 character, even in a run of stray continuation bytes.
  std::size_t i = at - 1;
  while (i > 0 && utf8::is_continuation(static_cast<unsigned char>(text[i])) && at - i < 4) --i;
  return i;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_opening_char(char32_t c) {
  return c == '\'' || c == '"' || c == '`' || c == '<' || c == '>' || c == '(' || c == ')' || c == '{' || c == '}';
}

const RE2& key_token_pattern() {
  static const RE2 pattern("wn[ak]_[A-Za-z0-9_-]+");
  return pattern;
}

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kInvalidUrl = "[invalid URL]";
constexpr std::string_view kUnparsedRemote = "<unparsed remote>";

}  // namespace

bool WebAddress::special() const { return default_port(scheme).has_value() || scheme == "file"; }

// Joins the parts without escaping, because parse_web_address stores them still percent-encoded.
std::string WebAddress::serialize() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    // A password without a user still needs this block, which then writes `:pw@`.
    if (!user.empty() || password) {
      out += user;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + *port;
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WebAddress> parse_web_address(std::string_view text) {
  // parse_uri insists on a scheme, so relative references give no address. The view points into
  // `text`, hence the string copies below.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  WebAddress out;
  out.scheme = lower_ascii(url.scheme());
  out.has_authority = url.has_authority();
  const bool special = out.special();
  if (special && out.scheme != "file" && !out.has_authority) return std::nullopt;
  if (out.has_authority) {
    out.user = std::string(url.encoded_user());
    if (url.has_password()) out.password = std::string(url.encoded_password());
    // An empty password counts as none, so `u:@h` is written back as `u@h`.
    if (out.password && out.password->empty()) out.password.reset();
    std::string host(url.encoded_host_and_port());
    // Cuts the port and its colon: "example.com:8080" has 16 bytes, less 4 and 1 leaves the 11 of
    // "example.com". A bare trailing colon goes the same way.
    if (url.has_port()) host.resize(host.size() - url.port().size() - 1);
    // Hosts of other schemes keep their case, except IPv6 literals, which the next line
    // lower-cases for every scheme.
    out.host = special ? lower_ascii(host) : host;
    if (url.host_type() == boost::urls::host_type::ipv6) out.host = lower_ascii(host);
    if (special && out.scheme != "file" && out.host.empty()) return std::nullopt;
    if (url.has_port() && !url.port().empty()) {
      std::string port(url.port());
      // Leading zeros go, as the standard writes a port as a number.
      std::size_t nz = port.find_first_not_of('0');
      port = nz == std::string::npos ? "0" : port.substr(nz);
      // The length test comes first, so a long run of digits never reaches stoul, which would
      // throw on overflow.
      if (port.size() > 5 || std::stoul(port) > 65535) return std::nullopt;
      if (default_port(out.scheme) != port) out.port = port;
    }
  }
  out.path = std::string(url.encoded_path());
  if (special && out.has_authority && out.path.empty()) out.path = "/";
  if (url.has_query()) out.query = std::string(url.encoded_query());
  if (url.has_fragment()) out.fragment = std::string(url.encoded_fragment());
  return out;
}

bool is_token_char(std::optional<char32_t> c) {
  if (!c) return false;
  switch (*c) {
    case '_': case '.': case '-': case '@': case ':': case '/': case '\\': case '+': case '~': case '%':
      return true;
    default:
      break;
  }
  auto u = static_cast<UChar32>(*c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_standalone_token(std::string_view text, std::size_t start, std::size_t end) {
  // Text edges give no character and so never block a match.
  if (start > 0 && is_token_char(char_at(text, previous_start(text, start)))) return false;
  if (auto after = char_at(text, end); is_token_char(after)) {
    // A full stop may follow if it ends the sentence: "wnk_abc." passes, while "wnk_abc.txt" does
    // not. The stop is one byte, so `end + 1` is where the next character starts.
    if (*after != '.') return false;
    if (is_token_char(char_at(text, end + 1))) return false;
  }
  if (start == 0) return true;
  // Walks back to see what the token belongs to. In "/p?key=wnk_abc" the walk meets `?` first and
  // accepts it; in "/p=wnk_abc" it meets `/` first and takes the token for part of a path.
  std::size_t at = start;
  while (at > 0) {
    at = previous_start(text, at);
    char32_t c = *char_at(text, at);
    if (is_white_space(c) || is_opening_char(c)) return true;
    if (c == '/' || c == '\\' || c == ':') return false;
    if (c == '?' || c == '#') return true;
  }
  return true;
}

// Empty text gives false, so a caller that needs a scheme must check for emptiness itself.
bool has_non_scheme_char(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
              c == '-';
    if (!ok) return true;
  }
  return false;
}

std::string redact_key_patterns(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (from <= text.size() &&
         key_token_pattern().Match(input, from, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = start + match.size();
    // A refused match moves `from` but not `copied`, so its text is carried over with the next
    // piece. In "key wnk_0123456789ab" the match runs from 4 to 20, exactly 16 bytes, and the
    // result is "key [redacted]".
    if (match.size() >= 16 && is_standalone_token(text, start, end)) {
      out.append(text.substr(copied, start - copied));
      out += kRedacted;
      copied = end;
    }
    from = end > start ? end : end + 1;
  }
  // A replaced token ends past 0, so 0 here means nothing was replaced.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string redact_text(std::string_view text, const std::vector<std::string>& secrets) {
  // This test has no minimum length, so a short secret is still hidden when it is the whole text.
  if (!text.empty())
    for (const auto& secret : secrets)
      if (text == secret) return std::string(kRedacted);
  std::string current(text);
  for (const auto& secret : secrets) {
    // Known secrets go wherever they stand, glued to other text or not: a
    // support file must never carry a key.
    if (secret.empty() || utf8::count_scalars(secret) < 8) continue;
    if (current.find(secret) == std::string::npos) continue;
    std::string next;
    std::size_t at = 0;
    for (std::size_t hit; (hit = current.find(secret, at)) != std::string::npos; at = hit + secret.size()) {
      next.append(current, at, hit - at);
      next += kRedacted;
    }
    next.append(current, at);
    current = std::move(next);
  }
  return redact_key_patterns(current);
}

// Changes `value` in place and recurses through arrays and objects. Numbers, booleans and null
// stay as they are.
void redact_value(nlohmann::json& value, const std::vector<std::string>& secrets, bool redact_strings) {
  if (value.is_array() || value.is_object()) {
    for (auto& element : value) redact_value(element, secrets, redact_strings);
    return;
  }
  if (!value.is_string()) return;
  std::string& s = value.get_ref<std::string&>();
  if (auto address = parse_web_address(s)) {
    if (address->user.empty() && !address->password) {
      if (address->query) {
        address->query.reset();
        s = address->serialize();
      }
    } else if (!address->has_authority || address->host.empty() || address->scheme == "file") {
      s = std::string(kInvalidUrl);
    } else {
      address->user.clear();
      address->password.reset();
      address->query.reset();
      s = address->serialize();
    }
  } else {
    std::string_view t = utf8::trim_space(s);
    auto h = t.find("://");
    if (h != std::string_view::npos && h > 0 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) &&
        !has_non_scheme_char(t.substr(0, h))) {
      // `t` points into `s`, so it must not be used after this assignment.
      s = std::string(kInvalidUrl);
    }
  }
  // A rewritten address goes on through the text redaction as well, so a key
  // in its path or fragment does not survive.
  if (redact_strings) s = redact_text(s, secrets);
}

std::string sanitize_git_remote(std::string_view remote) {
  std::string_view t = utf8::trim_space(remote);
  if (t.find("://") != std::string_view::npos) {
    auto address = parse_web_address(t);
    // A path of at most one byte is empty or "/", which names no repository.
    if (!address || !address->has_authority || address->host.empty() || address->path.size() <= 1)
      return std::string(kUnparsedRemote);
    // The port is dropped along with the user, password, query and fragment.
    return address->scheme + "://" + address->host + address->path;
  }
  std::string_view cut = t.substr(0, t.find_first_of("?#"));
  auto colon = cut.find(':');
  if (colon == std::string_view::npos) return std::string(kUnparsedRemote);
  // In "git@[::1]:repo" the first colon lies inside the brackets, so the separator is the one
  // after "]".
  if (cut.substr(0, colon).find('[') != std::string_view::npos) {
    auto bracket = cut.find("]:");
    if (bracket == std::string_view::npos) return std::string(kUnparsedRemote);
    colon = bracket + 1;
  }
  std::string_view host = cut.substr(0, colon);
  // One letter before the colon is a drive, as in "C:\repo", and a slash there means a file path.
  if (host.size() < 2 || host.find_first_of("/\\") != std::string_view::npos) return std::string(kUnparsedRemote);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  auto address = parse_web_address("https://" + std::string(host));
  if (!address || address->host.empty()) return std::string(kUnparsedRemote);
  std::string_view path = cut.substr(colon + 1);
  if (path.find_first_not_of('/') == std::string_view::npos) return std::string(kUnparsedRemote);
  return address->host + ":" + std::string(path);
}

Status hide_secret_setting(nlohmann::json& settings, std::string_view pointer) {
  const std::string missing = "The settings have no " + std::string(pointer) + " to hide";
  nlohmann::json* target = nullptr;
  // A malformed pointer makes the library throw, and the caller gets the same failure as for an
  // absent setting.
  try {
    nlohmann::json::json_pointer ptr{std::string(pointer)};
    if (!settings.contains(ptr)) return fail(missing);
    target = &settings.at(ptr);
  } catch (const nlohmann::json::exception&) {
    return fail(missing);
  }
  // Has to be worked out before the assignment, which overwrites the value it reads.
  bool set = target->is_string() && !utf8::trim_space(target->get_ref<const std::string&>()).empty();
  *target = set ? "set" : "empty";
  return {};
}

// Repeats and empty team keys may be in the list; redact_text skips the empty ones.
std::vector<std::string> known_secret_values(const config::LoadedConfig& config) {
  std::vector<std::string> out;
  for (bool decision : {false, true})
    for (const auto& choice : config::model_provider_choices(decision))
      for (const auto& variable : choice.key_variables)
        if (const char* value = std::getenv(variable.c_str()); value != nullptr && value[0] != '\0')
          out.emplace_back(value);
  for (const auto& team : config.teams) out.push_back(team.key);
  return out;
}

}  // namespace wendro::ui
