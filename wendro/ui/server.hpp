#pragma once
// The `ui` command: a loopback HTTP/1.1 server for the record web
// application and its API, its key, and its request gate.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/ui/routes.hpp"
#include "wendro/ui/state.hpp"

namespace wendro::ui {

struct UiOptions {
  std::uint16_t port = 0;
  bool no_open = false;
  RuleGenerator rule_generator;  // empty: rule scans finish with a failure
};

// Runs until SIGINT or SIGTERM; fails when the server cannot start.
Status run_ui_server(const UiOptions& options);

// 32 random bytes in base64url without padding: 43 characters.
Result<std::string> make_ui_key();

// The head of a request as the gate reads it: the first value of each
// header it checks, as raw bytes.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> authorization;
  std::optional<std::string> origin;
};

// One HTTP answer before the gate's own headers are added.
struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: none
  std::optional<std::string> cache_control;
  std::string body;
  std::optional<std::string> content_disposition;
};

// The gate's decision on a head: an answer now, or an API call to route,
// whose body is read first when `body_limit` is set.
struct RouteCall {
  ApiRequest request;
  std::optional<std::size_t> body_limit;
};
using GateDecision = std::variant<HttpAnswer, RouteCall>;

GateDecision gate_ui_request(const UiServerState& state, const RequestHead& head);
// The answer of a routed call (setup router, record pages, sub-paths).
HttpAnswer answer_api_call(UiServerState& state, const ApiRequest& request);
HttpAnswer error_json_response(const ApiFailure& failure);
HttpAnswer json_response(unsigned status, std::string body);

// Whether a path is an API call: "/v1" or below "/v1/".
bool is_api_path(std::string_view path);

// The headers every answer gets (and "cache-control: no-store" for API calls).
std::vector<std::pair<std::string, std::string>> answer_headers(const HttpAnswer& answer, bool api_call);

// The debug line of a connection that ended with an error, bright red when `color`.
std::string connection_error_line(std::string_view error, bool color);

}  // namespace wendro::ui
