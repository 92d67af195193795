// The checks between values that the strict reader cannot express, and the
// build of the LoadedConfig.
#include <cmath>
#include <string>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "wendro/config/config_file.hpp"
#include "wendro/config/internal.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/config/remote_key.hpp"
#include "wendro/config/team_address.hpp"
#include "wendro/config/text.hpp"

namespace wendro::config {

namespace {

// Accepts `/srv/app`, `~` and `~/work`, but neither an empty nor a relative path, nor `~bob/x`.
// Parts between slashes are compared whole, so `/srv/../etc` is refused while `/srv/..a` passes.
bool is_allowed_team_folder(std::string_view folder) {
  bool home_based = folder == "~" || folder.substr(0, 2) == "~/";
  if (!home_based && (folder.empty() || folder.front() != '/')) return false;
  std::size_t pos = 0;
  // `<=` lets the loop look at the empty part after a trailing slash; find and substr both accept
  // a position equal to the size.
  while (pos <= folder.size()) {
    auto slash = folder.find('/', pos);
    std::string_view part = folder.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Returns the first failure only. The name is checked first because every later message quotes it.
Status check_team(const TeamLink& team) {
  if (trim_unicode_space(team.name).empty()) return fail("a [[teams]] entry needs a `name`");
  const std::string name = "team `" + team.name + "`";
  if (trim_unicode_space(team.key).empty()) return fail(name + " needs the `key` its admin issued");
  for (const auto& remote : team.remotes) {
    if (!project_key_from_remote(remote))
      return fail(name + " lists " + utf8::debug_quoted(remote) +
                  " in `remotes`, which is not a Git remote such as git@git.example.com:acme/app.git");
  }
  // One of the two lists is enough; this runs after the remotes are checked, so any listed remote
  // is already known to give a project key.
  if (team.remotes.empty() && team.folders.empty())
    return fail(name + " lists no `remotes` and no `folders`, so no session would use it");
  for (const auto& folder : team.folders) {
    if (!is_allowed_team_folder(folder))
      return fail(name + " lists " + utf8::debug_quoted(folder) +
                  " in `folders`: give a full path without `..`, or one that starts with `~/`");
  }
  // The result is a view into team.url, so that string must stay unchanged while `url` is used. An
  // absolute URI has no fragment in this grammar, which is why the refusal below is asked for with
  // `false`.
  auto url = boost::urls::parse_absolute_uri(team.url);
  if (!url)
    return fail(Error(name + " has an invalid `url`").caused_by(url_refusal_cause(team.url, url.error().message(), false)));
  std::string scheme = ascii_lower(url->scheme());
  // Plain http passes only for a loopback host, where the key does not leave the machine.
  if (!(scheme == "https" || (scheme == "http" && is_loopback_url_host(*url))))
    return fail(name + " must use an https:// address: its key would cross the network in clear text");
  return {};
}

}  // namespace

// Judges the host as written and resolves no names: any 127.x.x.x address counts, and so does
// `localhost` in any letter case, but another name that maps to loopback does not.
bool is_loopback_url_host(const boost::urls::url_view& url) {
  using boost::urls::host_type;
  switch (url.host_type()) {
    case host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
    case host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case host_type::name: return ascii_lower(url.host()) == "localhost";
    default: return false;
  }
}

// Explains a refusal the parser has already made; it does not decide validity and returns some
// text even for a good address. The checks go from the most specific cause to the parser's own
// message as the last resort.
std::string url_refusal_cause(std::string_view text, std::string_view parser_message, bool takes_fragment) {
  constexpr std::string_view shape = "write it as https://host, https://host:port or https://host/path";
  if (text.empty()) return "it is empty: " + std::string(shape);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::size_t colon = 0;
  while (colon < text.size() && (alpha(text[colon]) || (colon > 0 && (digit(text[colon]) || text[colon] == '+' ||
                                                                      text[colon] == '-' || text[colon] == '.'))))
    ++colon;
  if (colon == 0 || colon == text.size() || text[colon] != ':')
    return "it does not begin with a scheme such as https://: " + std::string(shape);
  // An IPv6 host stands in square brackets; anywhere else a bracket is out of place.
  const std::size_t host = text.substr(colon + 1).starts_with("//") ? colon + 3 : std::string_view::npos;
  // Without `//`, `host` is npos, and the size comparison keeps text[host] from being read.
  const bool bracketed = host < text.size() && text[host] == '[';
  const std::size_t host_end = bracketed ? text.find_first_of("/?#", host) : host;
  std::size_t hashes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ') return "it holds a space, which an address cannot hold: leave it out, or write it as %20";
    if (c < 0x20 || c == 0x7F) return "it holds a control character, which an address cannot hold";
    if (c >= 0x80)
      return "it holds a character outside ASCII, which an address holds only percent-encoded (a host name in its "
             "xn-- form)";
    const bool in_host_brackets = bracketed && i >= host && i < host_end;
    if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos ||
        ((c == '[' || c == ']') && !in_host_brackets))
      return fmt::format("it holds `{}`, which an address holds only percent-encoded (as %{:02X})",
                         static_cast<char>(c), static_cast<unsigned>(c));
    // The length test comes first so that both digits exist before they are read: in `a%4`, i + 2
    // is 3, the size, and the `%` is refused.
    if (c == '%' && (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])))
      return "it holds a `%` that two hexadecimal digits do not follow: write a `%` itself as %25";
    hashes += c == '#';
  }
  if (hashes > (takes_fragment ? 1u : 0u))
    return "it holds a `#`, which a team address does not take: leave out the `#` and what follows it";
  if (bracketed)
    return "its host in square brackets is not a whole IPv6 address such as [::1]";
  // These parser messages say nothing a user could act on, so the expected shape replaces them.
  for (std::string_view bare : {"mismatch", "leftover", "need more", "invalid"})
    if (parser_message == bare) return "it is not an address: " + std::string(shape);
  return std::string(parser_message);
}

// Stops at the first bad value and returns its message. Only when all checks pass is the file
// moved into the result, so no partly checked configuration gets out.
Result<LoadedConfig> check_config_values(ConfigFile file) {
  if (trim_unicode_space(file.model.name).empty()) return fail("model.name cannot be empty");
  if (auto known = check_main_model_reference(file.model.name); !known)
    return fail("model.name '" + file.model.name + "' is invalid: " + known.error().to_string());

  const InjectConfig& inject = file.inject;
  // Zero is refused for each of these, so it cannot serve as a way to write "no limit".
  const std::pair<const char*, std::uint64_t> limits[] = {
      {"max_depth", inject.max_depth},
      {"max_files", inject.max_files},
      {"max_file_bytes", inject.max_file_bytes},
      {"max_unit_tokens", inject.max_unit_tokens},
      {"max_units_per_injection", inject.max_units_per_injection},
      {"max_tokens_per_injection", inject.max_tokens_per_injection},
      {"max_tokens_per_turn", inject.max_tokens_per_turn},
      {"max_live_tokens", inject.max_live_tokens},
  };
  for (const auto& [key, value] : limits)
    if (value == 0) return fail("`" + std::string(key) + "` in the [inject] section must be at least 1");

  if (file.activity.timeline_days == 0) return fail("`timeline_days` in the [activity] section must be at least 1");

  double similarity = file.authorizer.similarity;
  // The finiteness test is needed beside the sign test: NaN < 0 is false, so NaN would otherwise
  // pass. There is no upper bound; 1.5 is accepted.
  if (!std::isfinite(similarity) || (similarity < 0))
    return fail("authorizer.similarity must be a finite nonnegative threshold");

  for (std::size_t i = 0; i < file.teams.size(); ++i) {
    if (auto team = check_team(file.teams[i]); !team) return fail(Error(team.error().to_string()));
    // Looks only at earlier entries, so each pair is compared once. Names are compared byte for
    // byte: `Ops` and `ops` count as different teams.
    for (std::size_t j = 0; j < i; ++j)
      if (file.teams[j].name == file.teams[i].name)
        return fail("two [[teams]] entries are named `" + file.teams[i].name + "`");
  }

  // An owned copy, since the trimmed view points into `file`, which is moved from below.
  std::string decision_model(trim_unicode_space(file.decision.model));
  if (decision_model.empty())
    return fail(
        "a decision model is required: set `model` in the [decision] section, for example \"stavrin:auto\"");

  LoadedConfig loaded;
  // Moves the values into the ConfigFile base of `loaded`. From here on read `loaded`, not `file`.
  static_cast<ConfigFile&>(loaded) = std::move(file);
  loaded.decision.model = std::move(decision_model);
  loaded.supervisor = SupervisorRuntime{true, 0};
  // Has to follow the move, as it reads the profile from its new place.
  loaded.model_override = model_override_from_profile(loaded.model);
  return loaded;
}

// Values are passed by position, so their order must match ModelOverride's. A setting added there
// needs a place here and in overlay_model_profile.
ModelOverride model_override_from_profile(const ModelProfile& p) {
  return ModelOverride{p.name,          p.reasoning_effort,        p.max_tokens,
                       p.max_retries,   p.retry_timeout,           p.request_timeout_seconds,
                       p.stream_timeout_seconds, p.request_transport};
}

// Presence decides, not the value: an override of 0 retries on a base of 3 gives 0, while an unset
// one gives 3. Neither input is changed.
ModelProfile overlay_model_profile(const ModelOverride& o, const ModelProfile& base) {
  ModelProfile out;
  out.name = o.name ? *o.name : base.name;
  out.reasoning_effort = o.reasoning_effort.value_or(base.reasoning_effort);
  out.max_tokens = o.max_tokens.value_or(base.max_tokens);
  out.max_retries = o.max_retries.value_or(base.max_retries);
  out.retry_timeout = o.retry_timeout.value_or(base.retry_timeout);
  out.request_timeout_seconds = o.request_timeout_seconds.value_or(base.request_timeout_seconds);
  out.stream_timeout_seconds = o.stream_timeout_seconds.value_or(base.stream_timeout_seconds);
  out.request_transport = o.request_transport.value_or(base.request_transport);
  return out;
}

}  // namespace wendro::config
