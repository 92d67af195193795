/*
 * Talks to a team server over HTTP with a bearer key. new_team_client checks and normalises the
 * address once and keeps its parts in a shared State; team_api_url joins those parts with path
 * segments and query pairs for each call. The get, post and delete functions all go through
 * send_team_request, which adds the headers and turns transport failures and statuses outside 200
 * to 299 into a TeamError. Calls that expect no record also check that the body is JSON null.
 */
#include "wendro/team/client.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "wendro/config/team_address.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/core/version.hpp"

namespace wendro::team {

// The parts stay percent-encoded, so team_api_url joins them without encoding them again.
// `has_query` is kept beside `query` because an address ending in a bare '?' has a query that is
// empty.
struct TeamClient::State {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host (normalised) and port, never a user part
  std::string path;       // encoded, as given
  std::string query;      // encoded, without '?', when the address has one
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;
  std::string key;
  lumolib::http::Client http;
};

}  // namespace wendro::team

namespace wendro::codec {

// `error` is required, so a body without it does not read as an API error, and send_team_request
// then reports only the status.
template <>
struct Record<wendro::team::ApiErrorBody> {
  using T = wendro::team::ApiErrorBody;
  static constexpr std::string_view display = "ApiError";
  static constexpr auto fields = std::tuple{required("error", &T::error)};
};

}  // namespace wendro::codec

namespace wendro::team {

namespace {

constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::seconds kCallLimit{20};

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One part of a host in the IPv4 forms the URL standard accepts: decimal,
// 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  // Both prefixes need at least two characters, so "0" alone stays decimal. "0x" with no digits
  // after it counts as 0, while "08" is refused, as 8 is no octal digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checking after each digit keeps the value within 32 bits, so the next multiplication by at
    // most 16 cannot overflow 64 bits.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// The host as the URL standard writes it when it is an IPv4 address in one
// of its forms ("127.1", "0x7f.0.0.1", "2130706433"); none for a name. A
// name whose last part is a number but is no valid address is refused.
Result<std::optional<std::string>> canonical_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  // The test for digits alone also catches a last part such as "09", which is no valid octal
  // number. Such a host is then refused instead of passing as a name.
  const bool last_numeric =
      !last.empty() && (last.find_first_not_of("0123456789") == std::string_view::npos || ipv4_number(last));
  if (!last_numeric) return std::optional<std::string>{};
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave. In "127.1" there are two numbers,
  // so the last may take three bytes: 1 is below 2^24, and 127 shifted by 24 bits is added to it,
  // which gives 127.0.0.1.
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (1ull << (8 * rest))) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::optional<std::string>(fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                                                (address >> 8) & 255, address & 255));
}

std::string_view default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// The path percent-encode set, with '/', '%' and '\' added.
void append_segment(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : segment) {
    // Encoding '/' keeps a segment from adding a path level, and encoding '%' keeps one that
    // already looks encoded as it was given: "a/b" becomes "a%2Fb" and "a%2Fb" becomes "a%252Fb".
    const bool encode = c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '%' || c == '/' ||
                        c == '<' || c == '>' || c == '?' || c == '\\' || c == '^' || c == '`' || c == '{' ||
                        c == '}';
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// application/x-www-form-urlencoded, as the URL standard serialises it.
void append_form(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // A space becomes '+', so a real '+' has to be encoded: "a b+c" is written "a+b%2Bc". '&' and
    // '=' are encoded too and cannot end a name or value early.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string status_text(std::uint16_t status) {
  const std::string_view phrase = lumolib::http::reason_phrase(status);
  if (phrase.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, phrase);
}

// The one place where requests are sent. `url` must be complete, as team_api_url gives it, and
// `json_body` must already be JSON text; it is sent unchanged.
TeamResult<std::string> send_team_request(const TeamClient& client, std::string method, std::string url,
                                          std::optional<std::string> json_body) {
  const TeamClient::State& state = client.state();
  lumolib::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
  request.stop = client.stop();
  request.headers.push_back({"User-Agent", fmt::format("wendro/{}", kProgramVersion)});
  // Without a body no Content-Type is set either, as for GET, DELETE and the empty POST.
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*json_body);
  }
  std::string bearer = "Bearer " + state.key;
  // The key is never part of a text: a key that cannot stand in a header is
  // named only as such.
  if (!lumolib::http::is_valid_header_value(bearer))
    return tl::unexpected(team_unreachable_error("the key cannot be sent in a request header"));
  request.headers.push_back({"Authorization", std::move(bearer)});

  auto answer = state.http.send(request);
  if (!answer) return tl::unexpected(team_unreachable_error(answer.error().message));
  if (answer->status < 200 || answer->status > 299) {
    // A body that reads as an API error gives Refused with the server's status and its text,
    // control characters replaced. Any other body, such as an HTML page, is left out of the
    // message, and the error is of kind Network with status 0.
    if (auto text = parse_api_error(answer->body))
      return tl::unexpected(TeamError{TeamError::Kind::Refused, answer->status, utf8::replace_controls(*text)});
    return tl::unexpected(TeamError{TeamError::Kind::Network, 0,
                                    fmt::format("The team server answered {}.", status_text(answer->status))});
  }
  // An empty body stands for JSON null, so an answer such as 204 passes expect_no_record.
  if (answer->body.empty()) return std::string("null");
  return std::move(answer->body);
}

}  // namespace

// Removes the user part, so that a password in the address does not show in messages. It works on
// the raw text, because new_team_client needs it for addresses that do not parse as well.
std::string displayed_address(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  const std::size_t start = scheme_end + 3;
  std::size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  const std::size_t at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + std::string(address.substr(start + at + 1));
}

Result<TeamClient> new_team_client(std::string_view address, std::string_view key) {
  const std::string shown = displayed_address(address);
  const auto invalid = [&](std::string reason) {
    return fail(Error(fmt::format("`{}` is not a valid server address", shown)).caused_by(std::move(reason)));
  };
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return invalid(parsed.error().message());
  // An owned copy, because the host may be rewritten below.
  boost::urls::url url(*parsed);
  const std::string scheme = ascii_lower(url.scheme());
  const bool special = scheme == "http" || scheme == "https";
  if (special) {
    if (!url.has_authority() || url.encoded_host().empty()) return invalid("empty host");
    // The URL parser takes only full dotted addresses as IPv4, so short forms such as "127.1"
    // arrive here as names. They are rewritten before the loopback test, which then sees the
    // address and not its spelling.
    if (url.host_type() == boost::urls::host_type::name) {
      const std::string host = ascii_lower(url.encoded_host());
      auto ipv4 = canonical_ipv4(host);
      if (!ipv4) return invalid(ipv4.error().to_string());
      if (*ipv4)
        url.set_host_ipv4(boost::urls::parse_ipv4_address(**ipv4).value());
      else
        url.set_encoded_host(host);
    }
  }
  // Plain http is accepted only for a loopback host, where the key does not cross the network.
  // Every scheme other than http and https is refused.
  if (!special || (scheme == "http" && !config::is_loopback_url_host(url)))
    return fail(fmt::format("`{}` must be an https:// address: the key would cross the network in clear text", shown));

  auto state = std::make_shared<TeamClient::State>(TeamClient::State{
      .scheme = scheme,
      .authority = {},
      .path = std::string(url.encoded_path()),
      .query = std::string(url.encoded_query()),
      .has_query = url.has_query(),
      .fragment = std::string(url.encoded_fragment()),
      .has_fragment = url.has_fragment(),
      .key = std::string(key),
      .http = lumolib::http::build_http_client(
          false, lumolib::http::ClientSettings{.connect_limit = std::chrono::milliseconds(kConnectLimit)}),
  });
  // Built from the host and port alone, which leaves out any user part. encoded_host_address gives
  // an IPv6 address without its brackets, so they are put back.
  state->authority = std::string(url.encoded_host_address());
  if (url.host_type() == boost::urls::host_type::ipv6) state->authority = "[" + state->authority + "]";
  if (url.has_port() && !url.port().empty() && url.port() != default_port(scheme))
    state->authority += ":" + std::string(url.port());
  return TeamClient(std::move(state));
}

std::string team_api_url(const TeamClient& client, const Segments& segments, const QueryPairs& query) {
  const TeamClient::State& state = client.state();
  std::string out = state.scheme + "://" + state.authority;
  std::string_view path = state.path;
  // One trailing empty segment (the address's final '/') goes; no more.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out += path;
  out += "/v1";
  for (const std::string& segment : segments) {
    // append_segment does not encode dots, so these two would be taken as steps within the path
    // and could lead out of "/v1". They are left out.
    if (segment == "." || segment == "..") continue;
    out += '/';
    append_segment(out, segment);
  }
  if (state.has_query || !query.empty()) {
    out += '?';
    out += state.query;
    // The address's own query comes first, and '&' is needed only when it holds something: "x=1"
    // with the pair y, 2 gives "?x=1&y=2", while a bare '?' gives "?y=2".
    bool first = !state.has_query || state.query.empty();
    for (const auto& [name, value] : query) {
      if (!first) out += '&';
      first = false;
      append_form(out, name);
      out += '=';
      append_form(out, value);
    }
  }
  if (state.has_fragment) out += "#" + state.fragment;
  return out;
}

TeamError team_unreachable_error(std::string_view description) {
  return TeamError{TeamError::Kind::Network, 0, fmt::format("Could not reach the team server: {}", description)};
}

TeamError unreadable_answer(std::string_view reason) {
  return TeamError{TeamError::Kind::Network, 0, fmt::format("The team server's answer cannot be read: {}", reason)};
}

// Fails when the body is not JSON of the expected form; send_team_request uses that to tell a
// server's refusal from any other error page.
Result<std::string> parse_api_error(std::string_view body) {
  auto record = codec::read_json<ApiErrorBody>(body);
  if (!record) return fail(record.error());
  return std::move(record->error);
}

// Takes the body as send_team_request returns it, where an empty answer has already become "null".
// Any other JSON value is an unreadable answer, even though the status was a success.
TeamResult<void> expect_no_record(const std::string& body) {
  auto read = codec::read_json<NoRecord>(body);
  if (!read) return tl::unexpected(unreadable_answer(read.error().to_string()));
  return {};
}

TeamResult<std::string> team_get_body(const TeamClient& client, const Segments& segments, const QueryPairs& query) {
  return send_team_request(client, "GET", team_api_url(client, segments, query), std::nullopt);
}

TeamResult<std::string> team_post_body(const TeamClient& client, const Segments& segments, std::string json_body) {
  return send_team_request(client, "POST", team_api_url(client, segments), std::move(json_body));
}

TeamResult<std::string> team_post_empty_body(const TeamClient& client, const Segments& segments) {
  return send_team_request(client, "POST", team_api_url(client, segments), std::nullopt);
}

TeamResult<std::string> team_delete_body(const TeamClient& client, const Segments& segments) {
  return send_team_request(client, "DELETE", team_api_url(client, segments), std::nullopt);
}

// A failed request returns its own error unchanged; the body is checked only after a successful
// one.
TeamResult<void> team_post_empty(const TeamClient& client, const Segments& segments) {
  auto body = team_post_empty_body(client, segments);
  if (!body) return tl::unexpected(std::move(body.error()));
  return expect_no_record(*body);
}

TeamResult<void> team_delete(const TeamClient& client, const Segments& segments) {
  auto body = team_delete_body(client, segments);
  if (!body) return tl::unexpected(std::move(body.error()));
  return expect_no_record(*body);
}

}  // namespace wendro::team

namespace wendro::codec {

// The answer of a call that expects no record: JSON `null` only.
ReadResult<void> Codec<wendro::team::NoRecord>::read(Source& src, wendro::team::NoRecord&) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  // The kind is tested before the read, so a body such as {} is reported as a wrong type against
  // `expecting`.
  if (*kind != Kind::Null) return read_fail(src.invalid_type(expecting));
  return src.read_null();
}

}  // namespace wendro::codec
