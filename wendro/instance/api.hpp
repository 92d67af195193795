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

// Never fails: every refusal is an answer with an error body.
ApiAnswer route_team_api_request(const StatePtr& state, const TeamApiRequest& request);

}  // namespace wendro::instance
