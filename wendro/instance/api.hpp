#pragma once
// The team API router: key, route, access, inputs, store work, answer.
#include <map>
#include <optional>
#include <string>

#include "wendro/instance/lessons.hpp"

namespace wendro::instance {

struct TeamApiRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
  std::optional<std::string> key;
};

struct ApiAnswer {
  unsigned status = 200;
  std::string body;  // empty for 204
};

// The router's answer to a request's key, given before its body is read: 401
// when the key is missing or opens nothing, else none. Looks the key up on
// `reader` (see `open_instance_reader`); a lookup that fails gives none, and
// the router meets the failure itself.
std::optional<ApiAnswer> key_refusal(InstanceStore& reader, const std::optional<std::string>& key);

// Never fails: every refusal is an answer with an error body.
ApiAnswer route_team_api_request(const StatePtr& state, const TeamApiRequest& request);

}  // namespace wendro::instance
