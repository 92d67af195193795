/*
 * Asks each configured team server who the key belongs to and turns the replies into JSON for the
 * setup page. A URL is first split into an address and a host to show, then stripped of user
 * information, checked for a scheme that may carry the key, and extended to the identity path. The
 * reply is read up to a size limit and must be a well-formed identity object in team mode. Trouble
 * with one server is recorded in its own probe, while a URL that cannot be used ends the whole run
 * with an error.
 */
#include "wendro/ui/team_probe.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/config/team_address.hpp"
#include "wendro/ui/redact.hpp"

namespace wendro::ui {

namespace {

// Reads the head, and the body of a 200 answer up to the limit.
class IdentityReader : public lumolib::http::StreamHandler {
 public:
  // Only a 200 has a body worth reading; for other answers the status alone decides the outcome.
  bool on_head(const lumolib::http::Response& head) override {
    status = head.status;
    return status == 200;
  }
  bool on_data(std::string_view piece) override {
    // Tested before appending, so `body` never grows past the limit. A body of exactly the limit
    // is accepted. After an overflow `body` holds only the pieces before it, so `too_large` must
    // be looked at before parsing.
    if (body.size() + piece.size() > kTeamIdentityLimit) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  }
  std::uint16_t status = 0;
  std::string body;
  bool too_large = false;
};

// Gives for example "HTTP 404 Not Found"; a status without a known phrase gets a fixed
// placeholder, so the message never ends after the number.
std::string http_status_text(std::uint16_t status) {
  auto phrase = lumolib::http::reason_phrase(status);
  return "HTTP " + std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Takes the address by value because it rewrites the URL. Each failure becomes the probe's outcome
// and not an error, so the remaining teams are still tried.
TeamProbe probe_one(const lumolib::http::Client& client, const config::TeamLink& team, TeamAddress address,
                    TeamProbePath path, std::chrono::milliseconds limit) {
  TeamProbe probe;
  probe.name = team.name;
  probe.host = std::move(address.host);
  auto problem = [&](std::string message) {
    probe.outcome = TeamProbe::Problem{std::move(message)};
    return probe;
  };
  boost::urls::url& url = address.url;
  // A user name or password is never sent; neither is an empty user
  // information part ("https://:@host").
  url.remove_userinfo();
  // Lower-cased for the comparison, since a scheme may be written "HTTPS". This test comes before
  // the request is built, so a refused address gets no request and no key.
  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && !(scheme == "http" && config::is_loopback_url_host(url)))
    return problem("The team key is sent only over https, or over http to this machine; this address would carry it in clear text.");
  if (path == TeamProbePath::replace) {
    url.set_path("/v1/me");
  } else {
    // Appends to the address's own path. An address ending in "/base/" has an empty last segment;
    // without dropping it the result would be "/base//v1/me" instead of "/base/v1/me".
    auto segments = url.segments();
    if (!segments.empty() && segments.back().empty()) segments.pop_back();
    segments.push_back("v1");
    segments.push_back("me");
  }

  lumolib::http::Request request;
  request.method = "GET";
  request.url = std::string(url.buffer());
  request.timeout = limit;
  request.headers.push_back({"Authorization", "Bearer " + team.key});
  IdentityReader reader;
  auto sent = client.exchange(request, reader);
  // No usable exchange took place, so `answered_200` keeps its default and the transport error
  // becomes the message.
  if (!sent) return problem(lumolib::http::to_error(sent.error()).to_string());
  // Set before the body is judged, so it can be true for a probe whose outcome is a problem, such
  // as a 200 with a body that is no identity.
  probe.answered_200 = reader.status == 200;
  if (reader.status == 200) {
    if (reader.too_large)
      return problem("The team identity response exceeds " + std::to_string(kTeamIdentityLimit) + " bytes.");
    auto mode = parse_me_answer(reader.body);
    if (!mode) return problem("Invalid team identity in the response.");
    // A well-formed answer is not enough: a server in local mode is a valid program of the same
    // kind but no team server.
    if (*mode == "local") return problem("The address is not a team server.");
    probe.outcome = TeamProbe::Ok{};
    return probe;
  }
  // Both statuses mean that the server was reached and turned the key down, which the page shows
  // apart from an unreachable server.
  if (reader.status == 401 || reader.status == 403) {
    probe.outcome = TeamProbe::KeyRefused{};
    return probe;
  }
  return problem(http_status_text(reader.status));
}

}  // namespace

Result<TeamAddress> read_team_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return fail(Error("Invalid team URL").caused_by(config::url_refusal_cause(text, parsed.error().message(), true)));
  if (!parsed->has_authority() || parsed->host().empty()) return fail("Team URL has no host");
  // The parsed view points into `text`, so the address takes copies of its own. The host shown is
  // the encoded one unless parse_web_address can read the text and gives its own form.
  TeamAddress address{boost::urls::url(*parsed), std::string(parsed->encoded_host())};
  if (auto web = parse_web_address(text)) address.host = web->host;
  return address;
}

// Returns "local" or "team" once the whole object has passed; the other fields are checked but not
// returned. Optional `person` and `people` may be absent or null.
Result<std::string> parse_me_answer(std::string_view body) {
  bool duplicate = false;
  // One list of names for each object still open, the innermost last. The check has to run during
  // parsing, because the finished value keeps one entry per name. {"a":{"x":1},"b":{"x":2}}
  // passes, as each `x` has its own list, while {"x":1,"x":2} is refused.
  std::vector<std::vector<std::string>> keys;
  nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty()) {
      const auto& key = value.get_ref<const std::string&>();
      if (std::find(keys.back().begin(), keys.back().end(), key) != keys.back().end()) duplicate = true;
      keys.back().push_back(key);
    }
    return true;
  };
  nlohmann::json me;
  try {
    me = nlohmann::json::parse(body.begin(), body.end(), check);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
  if (duplicate) return fail("a key is given twice");
  if (!me.is_object()) return fail("not an object");
  auto mode = me.find("mode");
  if (mode == me.end() || !mode->is_string() || (*mode != "local" && *mode != "team")) return fail("no valid `mode`");
  auto version = me.find("version");
  if (version == me.end() || !version->is_string()) return fail("no valid `version`");
  auto admin = me.find("admin");
  if (admin == me.end() || !admin->is_boolean()) return fail("no valid `admin`");
  if (auto person = me.find("person"); person != me.end() && !person->is_null() && !person->is_object())
    return fail("no valid `person`");
  if (auto people = me.find("people"); people != me.end() && !people->is_null()) {
    // A whole number from 0 to 4294967295. A negative number or one with a fraction is not stored
    // as unsigned and is refused.
    if (!people->is_number_unsigned() || people->get<std::uint64_t>() > 0xFFFFFFFFu) return fail("no valid `people`");
  }
  return mode->get<std::string>();
}

// Probes one team after another and keeps their order. An address that cannot be read, or a
// refused user name or password, returns an error and drops the results gathered so far.
Result<std::vector<TeamProbe>> probe_team_addresses(const std::vector<config::TeamLink>& teams, TeamUserInfo user_info,
                                                    TeamProbePath path, std::chrono::milliseconds limit) {
  std::vector<TeamProbe> out;
  if (teams.empty()) return out;
  const lumolib::http::Client client = lumolib::http::build_http_client(false);
  for (const auto& team : teams) {
    auto address = read_team_url(team.url);
    if (!address) return fail(address.error());
    if (user_info == TeamUserInfo::refuse) {
      // The refusal's own words come first; the cause names the team, so
      // that a list of several says which entry to mend.
      if (!address->url.encoded_user().empty())
        return fail(Error("Invalid team URL username")
                        .caused_by(fmt::format("the url of team `{}` holds a user name: take it out", team.name)));
      if (!address->url.encoded_password().empty())
        return fail(Error("Invalid team URL password")
                        .caused_by(fmt::format("the url of team `{}` holds a password: take it out", team.name)));
    }
    out.push_back(probe_one(client, team, std::move(*address), path, limit));
  }
  return out;
}

// For the support file: says only whether a 200 came back, without the outcome or its message.
nlohmann::json team_probes_json(const std::vector<TeamProbe>& probes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& probe : probes)
    out.push_back({{"answered_200", probe.answered_200}, {"host", probe.host}, {"name", probe.name}});
  return out;
}

// Maps each outcome to the page's word. "unreachable" covers every problem, also a server that
// answered with an unexpected status or body, and is the only state with an "error" text.
nlohmann::json team_checks_json(const std::vector<TeamProbe>& probes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& probe : probes) {
    nlohmann::json item = {{"host", probe.host}, {"name", probe.name}};
    if (std::holds_alternative<TeamProbe::Ok>(probe.outcome)) item["state"] = "accepted";
    else if (std::holds_alternative<TeamProbe::KeyRefused>(probe.outcome)) item["state"] = "refused";
    else {
      item["state"] = "unreachable";
      item["error"] = std::get<TeamProbe::Problem>(probe.outcome).message;
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace wendro::ui
