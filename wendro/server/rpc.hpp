#pragma once
// The JSON-RPC 2.0 line protocol: reading one message, the request task, and
// the response line.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/server/state.hpp"

namespace wendro::server {

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// What a method gives back: a result value or an error.
struct MethodOutcome {
  std::unique_ptr<nlohmann::json> result;  // set on success
  std::optional<RpcError> error;
  static MethodOutcome ok(nlohmann::json value);
  static MethodOutcome failed(int64_t code, std::string message);
};

// One accepted request, ready to run on its own thread.
class RequestTask {
 public:
  ~RequestTask();
  std::optional<uint64_t> id() const { return id_; }
  // Runs the request to its end; gives the response line, or nothing for a
  // request without an id.
  std::optional<std::string> run();

 private:
  friend struct MessageReader;
  std::optional<uint64_t> id_;
  std::string method_;
  std::unique_ptr<nlohmann::json> params_;
  std::stop_source cancel_;
  std::unique_ptr<RequestOrderRegistry::Guard> order_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<ClientState> client_;
  std::optional<std::string> ready_line_;  // an answer known when reading
};

struct MessageOutcome {
  enum class Kind { run, no_answer, ignored };
  Kind kind = Kind::ignored;
  std::unique_ptr<RequestTask> task;  // for run
};

// Reads one message text (valid UTF-8). Writes the "ignoring …" lines itself.
MessageOutcome read_rpc_message(const std::shared_ptr<ServerState>& server,
                                const std::shared_ptr<ClientState>& client, std::string_view text);

// The compact response line for an id and a result or error.
std::string write_rpc_response(uint64_t id, const MethodOutcome& outcome);

// Writes one protocol problem line to standard error: "wendro: " + text.
void report_problem(std::string_view text);

// The version this server speaks of itself.
inline constexpr std::string_view kServerVersion = "0.11.0";

}  // namespace wendro::server
