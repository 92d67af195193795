#include "wendro/server/rpc.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/server/methods.hpp"

namespace wendro::server {

using nlohmann::json;

MethodOutcome MethodOutcome::ok(json value) {
  MethodOutcome o;
  o.result = std::make_unique<json>(std::move(value));
  return o;
}

MethodOutcome MethodOutcome::failed(int64_t code, std::string message) {
  MethodOutcome o;
  o.error = RpcError{code, std::move(message)};
  return o;
}

void report_problem(std::string_view text) {
  std::string line = "wendro: ";
  line.append(text);
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

std::string write_rpc_response(uint64_t id, const MethodOutcome& outcome) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id);
  if (outcome.error) {
    line += ",\"error\":{\"code\":" + std::to_string(outcome.error->code) +
            ",\"message\":" + json(outcome.error->message).dump(-1, ' ', false, json::error_handler_t::replace) + "}}";
  } else {
    line += ",\"result\":" + (outcome.result ? outcome.result->dump(-1, ' ', false, json::error_handler_t::replace)
                                             : std::string("null")) +
            "}";
  }
  return line;
}

namespace {

// The request envelope. Unknown members are skipped; the array form lists the
// members in this order.
struct RpcRequest {
  std::string jsonrpc;
  std::optional<uint64_t> id;
  std::string method;
  codec::JsonValue params;  // null when absent
};

struct CancelParams {
  uint64_t id = 0;
};

}  // namespace
}  // namespace wendro::server

template <>
struct wendro::codec::Record<wendro::server::RpcRequest> {
  using T = wendro::server::RpcRequest;
  static constexpr std::string_view display = "RpcRequest";
  static constexpr auto fields = std::tuple{
      codec::required("jsonrpc", &T::jsonrpc),
      codec::optional("id", &T::id),
      codec::required("method", &T::method),
      codec::optional("params", &T::params),
  };
};

template <>
struct wendro::codec::Record<wendro::server::CancelParams> {
  using T = wendro::server::CancelParams;
  static constexpr std::string_view display = "CancelParams";
  static constexpr auto fields = std::tuple{codec::required("id", &T::id)};
};

namespace wendro::server {
namespace {

// The id of a message that is not a readable request, when it has a usable one.
std::optional<uint64_t> raw_id(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<uint64_t>();
}

}  // namespace

struct MessageReader {
  static MessageOutcome error_answer(uint64_t id, std::string message) {
    MessageOutcome out;
    out.kind = MessageOutcome::Kind::run;
    out.task = std::make_unique<RequestTask>();
    out.task->id_ = id;
    out.task->ready_line_ = write_rpc_response(id, MethodOutcome::failed(-32600, std::move(message)));
    return out;
  }

  static MessageOutcome unreadable(std::string_view text, const std::string& reason) {
    if (auto id = raw_id(text)) return error_answer(*id, "invalid request: " + reason);
    report_problem("ignoring a message that is not a JSON-RPC request: " + reason);
    return {};
  }

  static MessageOutcome read(const std::shared_ptr<ServerState>& server, const std::shared_ptr<ClientState>& client,
                             std::string_view text) {
    auto envelope = codec::read_json<RpcRequest>(text);
    if (!envelope) return unreadable(text, envelope.error().to_string());
    if (envelope->jsonrpc != "2.0") {
      if (envelope->id)
        return error_answer(*envelope->id, "invalid request: jsonrpc must be \"2.0\", found " + envelope->jsonrpc);
      return unreadable(text, "jsonrpc must be \"2.0\"");
    }
    if (envelope->method == "cancel") {
      auto id = codec::read_value<CancelParams>(envelope->params);
      if (!id) {
        report_problem("ignoring a cancel without a request id: " + id.error().to_string());
      } else {
        std::lock_guard lock(client->inflight_mutex);
        if (auto it = client->inflight.find(id->id); it != client->inflight.end()) it->second.request_stop();
      }
      MessageOutcome out;
      out.kind = MessageOutcome::Kind::no_answer;
      return out;
    }
    auto task = std::make_unique<RequestTask>();
    task->id_ = envelope->id;
    task->method_ = std::move(envelope->method);
    task->params_ = std::make_unique<json>(std::move(envelope->params.get_mut()));
    task->server_ = server;
    task->client_ = client;
    if (envelope->id) {
      std::lock_guard lock(client->inflight_mutex);
      client->inflight.insert_or_assign(*envelope->id, task->cancel_);
    }
    if (task->params_->is_object()) {
      auto sid = task->params_->find("session_id");
      if (sid != task->params_->end() && sid->is_string())
        task->order_ = server->order.register_request(sid->get<std::string>());
    }
    MessageOutcome out;
    out.kind = MessageOutcome::Kind::run;
    out.task = std::move(task);
    return out;
  }
};

MessageOutcome read_rpc_message(const std::shared_ptr<ServerState>& server, const std::shared_ptr<ClientState>& client,
                                std::string_view text) {
  return MessageReader::read(server, client, text);
}

RequestTask::~RequestTask() = default;

std::optional<std::string> RequestTask::run() {
  if (ready_line_) return ready_line_;
  if (order_) order_->wait_previous();
  MethodOutcome outcome;
  if (method_ == "initialize") {
    outcome = handle_initialize(*params_, *client_);
  } else if (method_ == "server.stop") {
    outcome = handle_server_stop(*params_, server_);
  } else if (method_ == "server.version") {
    outcome = MethodOutcome::ok(json{{"version", kServerVersion}});
  } else {
    outcome = handle_hook_event(method_, *params_, id_.has_value(), server_, *client_, cancel_.get_token());
  }
  if (order_) order_->release();
  if (!id_) return std::nullopt;
  {
    // Remove only this request's own entry: a later request may reuse the id.
    std::lock_guard lock(client_->inflight_mutex);
    auto it = client_->inflight.find(*id_);
    if (it != client_->inflight.end() && it->second == cancel_) client_->inflight.erase(it);
  }
  return write_rpc_response(*id_, outcome);
}

}  // namespace wendro::server
