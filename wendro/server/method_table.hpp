#pragma once
// The methods a hook server answers, by name. The framing (reading a message,
// running its request, the transports) looks a method up here and knows no
// method by name itself.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wendro/codec/source.hpp"

namespace wendro::server {

struct ServerState;
struct ClientState;

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// What a method gives back: its result as written JSON text, which the
// response embeds as it stands, or an error.
struct MethodOutcome {
  std::string result = "null";  // unused when `error` is set
  std::optional<RpcError> error;
  static MethodOutcome ok(std::string written);
  static MethodOutcome failed(int64_t code, std::string message);
};

// One call of a method.
struct MethodCall {
  std::string_view method;
  const nlohmann::json& params;
  // The params as the message gave them; set only for a method that asks.
  std::string_view params_text;
  // The arrays and objects of the params that nested too deep to be kept
  // (each in its place as "[... N bytes left out ...]").
  std::span<const codec::DeepValue> deep_values;
  bool has_id = false;
  const std::shared_ptr<ServerState>& server;
  ClientState& client;
  std::stop_token cancel;
};

struct MethodEntry {
  std::function<MethodOutcome(const MethodCall&)> run;
  // The key under which requests run one after another in reading order (a
  // session id), or none.
  std::function<std::optional<std::string>(const nlohmann::json& params)> order_key;
  // Run while the message is read and never answered.
  bool at_read = false;
  // Done before any later message of the same connection is dispatched.
  bool before_next = false;
  // Wants its params as the message gave them.
  bool wants_params_text = false;
};

class MethodTable {
 public:
  void add(std::string name, MethodEntry entry);
  // The entry of every method not added by name.
  void set_fallback(MethodEntry entry);
  const MethodEntry& find(std::string_view name) const;

 private:
  std::map<std::string, MethodEntry, std::less<>> entries_;
  MethodEntry fallback_;
};

// The `session_id` member of object params when it is a text.
std::optional<std::string> session_id_key(const nlohmann::json& params);

}  // namespace wendro::server
