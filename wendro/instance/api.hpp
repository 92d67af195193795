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
  // Who holds `key`, as the gate found it before the body was read: the
  // router then only confirms the key, rather than looking it up again.
  std::optional<KeyHolder> holder;
};

struct ApiAnswer {
  unsigned status = 200;
  std::string body;  // empty for 204
};

// What the router makes of a request's key, before its body is read: the
// 401 when the key is missing or opens nothing, else who holds it. Looks
// the key up on `reader` (see `open_instance_reader`); a lookup that fails
// gives neither, and the router meets the failure itself.
struct KeyCheck {
  std::optional<ApiAnswer> refusal;
  std::optional<KeyHolder> holder;
};
KeyCheck check_key(InstanceStore& reader, const std::optional<std::string>& key);

// Never fails: every refusal is an answer with an error body.
ApiAnswer route_team_api_request(const StatePtr& state, const TeamApiRequest& request);

}  // namespace wendro::instance
