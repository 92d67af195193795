// The route table of the local API: the setup router, the record-page router
// by method and exact path, and the sub-path router for the paths with
// variable parts. A call that matches nothing is 404 "Not found.".
#include <charconv>

#include "wendro/import/api.hpp"
#include "wendro/ui/config_page.hpp"
#include "wendro/ui/routes.hpp"

namespace wendro::ui {

namespace {

ApiFailure not_found() { return new_api_failure(404, "Not found."); }
ApiFailure bad_address() { return new_api_failure(400, "The address is not valid."); }

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// An unsigned 64-bit decimal number: digits with one optional leading "+".
std::optional<std::uint64_t> parse_entry_id(std::string_view text) {
  // Only one sign is removed: "+7" gives 7, while "++7" fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow through `ec`, so 18446744073709551616, one above the largest
  // value, gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The largest request body in bytes for a method and path, or none where no limit is listed. A new
// route that reads a body needs its entry here as well as in the routing below.
std::optional<std::size_t> body_limit_for(std::string_view method, std::string_view path) {
  constexpr std::size_t k256 = 262'144;
  // A prefix test, so "/v1/config/validate" is covered along with "/v1/config".
  if ((method == "POST" || method == "PUT") && path.starts_with("/v1/config")) return k256;
  if (method != "POST") return std::nullopt;
  if (path == "/v1/import/start") return 4'194'304;
  if (path == "/v1/import/commit" || path == "/v1/import/preview" || path == "/v1/import/review-one") return k256;
  if (path.starts_with("/v1/boards/")) {
    auto rest = path.substr(11);
    // "/erase-all" does not match, in line with its route, which is given no body.
    if (rest.ends_with("/restore") || rest.ends_with("/erase")) return k256;
  }
  if (path == "/v1/setup/teams/check" || path == "/v1/setup/update" || path == "/v1/setup/restart") return k256;
  if (path.starts_with("/v1/setup/clients/")) {
    auto rest = path.substr(18);
    auto slash = rest.find('/');
    // Exactly one slash may remain, so "claude/install" is split into client and action, while
    // "claude/install/x" gets no limit.
    if (slash != std::string_view::npos && rest.find('/', slash + 1) == std::string_view::npos) {
      auto client = rest.substr(0, slash);
      auto action = rest.substr(slash + 1);
      bool known_client = client == "claude" || client == "codex" || client == "opencode" || client == "pi";
      bool known_action = action == "preview" || action == "install" || action == "uninstall" ||
                          action == "mcp-preview" || action == "mcp-install" || action == "mcp-uninstall";
      if (known_client && known_action) return k256;
    }
  }
  return std::nullopt;
}

// Exact paths are tried first, then the import routes, then the paths with variable parts. A known
// path with the wrong method falls through to the later steps.
RouteResult route_record_page_request(const ApiRequest& request, UiServerState& state) {
  const auto& m = request.method;
  const auto& p = request.path;
  const auto& q = request.query;
  if (m == "GET") {
    if (p == "/v1/me") return local_me_route();
    if (p == "/v1/rules") return rules_route(state);
    if (p == "/v1/boards") return boards_overview_route();
    if (p == "/v1/missed") return missed_route(q);
    if (p == "/v1/health") return health_route(q);
    if (p == "/v1/lessons") return list_local_lessons(q);
    if (p == "/v1/overview") return overview_route(q);
    if (p == "/v1/sessions") return sessions_route(q, state);
    if (p == "/v1/config") return get_config_route();
    if (p == "/v1/config/models") return config_models_route(q);
  } else if (m == "POST") {
    if (p == "/v1/rules/distill") return start_rule_scan(state);
    if (p == "/v1/config/validate") return validate_config_route(request.body);
  } else if (m == "PUT") {
    if (p == "/v1/config") return save_config_route(request.body);
  }
  if (memory_import::is_import_path(p)) {
    // Holds `request` by reference, so it must not be used after the request is gone.
    auto cancel = [&request] { return cancel_signal(request); };
    // An empty answer means the import router did not take the call, and it goes on to
    // route_record_subpath.
    if (auto a = memory_import::route_import_request(m, p, q, request.body, cancel)) {
      // The body is dereferenced unchecked, so a 200 answer has to carry one.
      if (a->status == 200) return JsonAnswer{std::move(*a->body)};
      if (a->status == 204) return NoContent{};
      return new_api_failure(static_cast<std::uint16_t>(a->status), std::move(a->error));
    }
  }
  return route_record_subpath(request, state);
}

RouteResult route_record_subpath(const ApiRequest& request, UiServerState& state) {
  const auto& m = request.method;
  const std::string_view p = request.path;
  // 13 is the length of "/v1/sessions/". The whole remainder is the id, slashes included, so a
  // longer session path would have to be matched before this.
  if (m == "GET" && p.size() >= 13 && p.starts_with("/v1/sessions/")) {
    auto id = decode_address_part(p.substr(13));
    if (!id) return bad_address();
    return session_detail_route(*id, state);
  }
  // Prefix and suffix take 12 and 9 bytes, so at least 21 are needed. "/v1/lessons/sessions" has
  // 20, with one slash serving both, and the length subtraction would wrap. The id is passed on
  // undecoded, unlike in the neighbouring routes.
  if (m == "GET" && p.starts_with("/v1/lessons/") && p.size() > 20 && ends_with(p, "/sessions"))
    return lesson_sessions_route(p.substr(12, p.size() - 12 - 9), request.query, state);
  // The same guard as above: 10 and 7 bytes make 17, which keeps out "/v1/rules/retire" with its
  // 16.
  if (m == "POST" && p.starts_with("/v1/rules/") && p.size() >= 17 && ends_with(p, "/retire")) {
    auto id = decode_address_part(p.substr(10, p.size() - 10 - 7));
    if (!id) return bad_address();
    return retire_rule_route(*id);
  }
  if (m == "DELETE" && p.starts_with("/v1/lessons/")) {
    auto id = decode_address_part(p.substr(12));
    if (!id) return bad_address();
    return delete_lesson_route(*id);
  }
  if (!p.starts_with("/v1/boards/")) return not_found();
  std::vector<std::string> parts;
  std::string_view rest = p.substr(11);
  // Splits at slashes before decoding, so a slash that decoding yields stays inside its part.
  // Empty parts are kept: "/v1/boards/a/b/" gives "a", "b" and "", which is three parts and no
  // longer matches the GET route.
  for (;;) {
    auto slash = rest.find('/');
    auto decoded = decode_address_part(rest.substr(0, slash));
    // One part that cannot be decoded makes the call a 400, even if no route would have matched.
    if (!decoded) return bad_address();
    parts.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // From here the method, the number of parts and the fixed word in third place choose the route.
  if (m == "GET" && parts.size() == 2) return board_view_route(parts[0], parts[1]);
  if (m == "DELETE" && parts.size() == 2) return clear_board_route(parts[0], parts[1]);
  if (m == "DELETE" && parts.size() == 4 && parts[2] == "entries") {
    // The number is checked here, so the route receives a valid integer and a bad one gets its own
    // 400 text.
    auto id = parse_entry_id(parts[3]);
    if (!id) return new_api_failure(400, "That is not an entry id.");
    return remove_entry_route(parts[0], parts[1], *id);
  }
  if (m == "POST" && parts.size() == 3) {
    if (parts[2] == "erase") return erase_entries_route(parts[0], parts[1], request.body);
    if (parts[2] == "restore") return restore_entries_route(parts[0], parts[1], request.body);
    if (parts[2] == "erase-all") return erase_board_route(parts[0], parts[1]);
  }
  return not_found();
}

}  // namespace wendro::ui
