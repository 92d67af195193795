#pragma once
// The record-page routes of the local API and the two routers that reach
// them: the fixed paths first, then the paths with variable parts.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "wendro/ui/api.hpp"
#include "wendro/ui/state.hpp"

namespace wendro::ui {

class ClientWatch;

// An API call as the routers see it: method, path without the query, the
// query, and the body when the body rule read one.
struct ApiRequest {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> body;
  // The watch on the call's connection while the server runs the call.
  ClientWatch* client = nullptr;
};

// The call's cancel signal: raised when its client goes away. A call without
// a watch is never stopped.
std::stop_token cancel_signal(const ApiRequest& request);

// The body limit of a call that has a body, or none for a call whose body is
// not read.
std::optional<std::size_t> body_limit_for(std::string_view method, std::string_view path);

// The setup routes first (setup.cpp); every other call goes on to the
// record pages.
RouteResult route_setup_request(const ApiRequest& request, UiServerState& state);
RouteResult route_record_page_request(const ApiRequest& request, UiServerState& state);
RouteResult route_record_subpath(const ApiRequest& request, UiServerState& state);

// ---- the routes ----
RouteResult local_me_route();
RouteResult list_local_lessons(const std::optional<std::string>& query);
RouteResult overview_route(const std::optional<std::string>& query);
RouteResult health_route(const std::optional<std::string>& query);
RouteResult sessions_route(const std::optional<std::string>& query, UiServerState& state);
RouteResult missed_route(const std::optional<std::string>& query);
RouteResult session_detail_route(const std::string& id, UiServerState& state);
RouteResult lesson_sessions_route(std::string_view raw_ref, const std::optional<std::string>& query,
                                  UiServerState& state);
RouteResult delete_lesson_route(const std::string& id);
RouteResult retire_rule_route(const std::string& id);
RouteResult rules_route(UiServerState& state);
RouteResult start_rule_scan(UiServerState& state);

RouteResult boards_overview_route();
RouteResult board_view_route(const std::string& project, const std::string& board);
RouteResult clear_board_route(const std::string& project, const std::string& board);
RouteResult remove_entry_route(const std::string& project, const std::string& board, std::uint64_t id);
RouteResult restore_entries_route(const std::string& project, const std::string& board,
                                  const std::optional<std::string>& body);
RouteResult erase_entries_route(const std::string& project, const std::string& board,
                                const std::optional<std::string>& body);
RouteResult erase_board_route(const std::string& project, const std::string& board);

}  // namespace wendro::ui
