#include "wendro/server/rpc.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::server {

using nlohmann::json;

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

std::string write_rpc_response(uint64_t id, MethodOutcome outcome) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id);
  if (outcome.error) {
    // The message is written into the line as it is escaped, with no copy
    // of its own (an error may name what it refused, at any length).
    const json message(std::move(outcome.error->message));
    line += ",\"error\":{\"code\":" + std::to_string(outcome.error->code) + ",\"message\":";
    // Its quotation marks and the two braces that close the line.
    line.reserve(line.size() + message.get_ref<const std::string&>().size() + 4);
    nlohmann::detail::serializer<json>(nlohmann::detail::output_adapter<char>(line), ' ',
                                       json::error_handler_t::replace)
        .dump(message, false, false, 0);
    line += "}}";
  } else {
    line.reserve(line.size() + outcome.result.size() + 11);
    line += ",\"result\":";
    line += outcome.result;
    line += '}';
  }
  return line;
}

namespace {

// The params of a request as read, with where they stand in the message text.
struct CapturedParams {
  codec::JsonValue value;  // null when absent
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The request envelope. Unknown members are skipped; the array form lists the
// members in this order.
struct RpcRequest {
  std::string jsonrpc;
  std::optional<uint64_t> id;
  std::string method;
  CapturedParams params;
};

}  // namespace
}  // namespace wendro::server

template <>
struct wendro::codec::Codec<wendro::server::CapturedParams> {
  static constexpr std::string_view expecting = Codec<JsonValue>::expecting;
  static ReadResult<void> read(Source& src, wendro::server::CapturedParams& out) {
    auto* text = dynamic_cast<JsonText*>(&src);
    if (text) {
      if (auto kind = src.peek(); !kind) return read_fail(std::move(kind.error()));
      out.begin = text->offset();
    }
    if (auto r = Codec<JsonValue>::read(src, out.value); !r) return r;
    if (text) out.end = text->offset();
    return {};
  }
  static void write(Writer& w, const wendro::server::CapturedParams& value) { w.generic(value.value); }
};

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

namespace wendro::server {
namespace {

// The id of a message that is not a readable request, when it has a usable
// one: the text is a JSON object (read by the rules for what clients send)
// whose `id` is an unsigned integer, the last `id` when it has two.
std::optional<uint64_t> raw_id(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark is passed over
  codec::JsonText src(text, codec::client_text_options());
  auto kind = src.peek();
  if (!kind || *kind != codec::Kind::Object || !src.begin_object()) return std::nullopt;
  std::optional<uint64_t> id;
  std::string scratch;
  std::string_view key;
  for (;;) {
    auto more = src.next_key(scratch, key);
    if (!more) return std::nullopt;
    if (!*more) break;
    const bool is_id = key == "id";
    if (is_id) id.reset();
    auto kind_of_value = src.peek();
    if (!kind_of_value) return std::nullopt;
    if (!is_id || *kind_of_value != codec::Kind::Number) {
      if (!src.skip_value()) return std::nullopt;
      continue;
    }
    auto number = src.read_number();
    if (!number) return std::nullopt;
    if (number->type == codec::Number::Type::Unsigned) id = number->u;
  }
  if (!src.end_object() || !src.finish()) return std::nullopt;
  return id;
}

// The standard error line for a request whose params nested too deep to be
// kept whole: how many bytes were left out, and where.
std::string deep_values_line(const std::optional<uint64_t>& id, std::string_view method,
                             const std::vector<codec::DeepValue>& deep) {
  auto shown = [](std::string_view text) {
    constexpr std::size_t kShown = 200;
    std::string out(utf8::prefix_within(text, kShown));
    if (out.size() < text.size()) out += "…";
    return out;
  };
  std::uint64_t bytes = 0;
  for (const codec::DeepValue& value : deep) bytes += value.bytes;
  std::string line = id ? "request " + std::to_string(*id) : std::string("a notification");
  line += " (" + shown(method) + ") nests deeper than " + std::to_string(codec::kClientDepthLimit - 1) +
          " levels: its params were read with " + std::to_string(bytes) + " bytes nested deeper left out, at " +
          shown(deep.front().pointer);
  if (deep.size() > 1) line += " and " + std::to_string(deep.size() - 1) + " more places";
  return utf8::replace_controls(line);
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
    if (auto id = raw_id(text)) {
      // A message that is JSON, refused for what it costs: said, as its
      // sender may not look at the answer's text.
      if (codec::is_too_many_deep_values(reason)) return said_error_answer(*id, reason);
      return error_answer(*id, "invalid request: " + reason);
    }
    return unreadable_without_id(reason);
  }

  static MessageOutcome said_error_answer(uint64_t id, const std::string& reason) {
    report_problem("request " + std::to_string(id) + " is answered with an error: " + reason);
    return error_answer(id, "invalid request: " + reason);
  }

  static MessageOutcome unreadable_without_id(const std::string& reason) {
    report_problem("ignoring a message that is not a JSON-RPC request: " + reason);
    return {};
  }

  static MessageOutcome no_answer() {
    MessageOutcome out;
    out.kind = MessageOutcome::Kind::no_answer;
    return out;
  }

  static MessageOutcome read(const std::shared_ptr<ServerState>& server, const std::shared_ptr<ClientState>& client,
                             std::string_view text) {
    std::vector<codec::DeepValue> deep;
    auto envelope = codec::read_json<RpcRequest>(text, codec::ReadOptions{.text = codec::client_text_options(&deep)});
    if (!envelope) return unreadable(text, envelope.error().to_string());
    if (envelope->jsonrpc != "2.0") {
      if (envelope->id)
        return error_answer(*envelope->id, "invalid request: jsonrpc must be \"2.0\", found " + envelope->jsonrpc);
      return unreadable(text, "jsonrpc must be \"2.0\"");
    }
    const MethodEntry& entry = server->methods->find(envelope->method);
    if (entry.at_read) {
      entry.run(MethodCall{.method = envelope->method,
                           .params = envelope->params.value.get(),
                           .has_id = envelope->id.has_value(),
                           .server = server,
                           .client = *client});
      return no_answer();
    }
    if (!deep.empty()) report_problem(deep_values_line(envelope->id, envelope->method, deep));
    if (!server->requests.try_start()) return no_answer();  // serving has ended
    auto task = std::make_unique<RequestTask>();
    task->server_ = server;
    task->client_ = client;
    task->counted_ = true;
    // A stop ends the request's waits, also those of a request still
    // queued behind its session's earlier ones: none asks a model after it.
    task->on_stop_.emplace(server->stop.token(), [source = task->cancel_]() mutable { source.request_stop(); });
    task->id_ = envelope->id;
    task->entry_ = &entry;
    const CapturedParams& params = envelope->params;
    if (entry.wants_params_text) task->params_text_ = text.substr(params.begin, params.end - params.begin);
    task->method_ = std::move(envelope->method);
    task->params_ = std::make_unique<json>(std::move(envelope->params.value.get_mut()));
    task->deep_values_ = std::move(deep);
    if (envelope->id) {
      std::lock_guard lock(client->inflight_mutex);
      client->inflight.insert_or_assign(*envelope->id, task->cancel_);
    }
    if (entry.order_key) {
      if (auto key = entry.order_key(*task->params_)) task->order_ = server->order.register_request(*key);
    }
    MessageOutcome out;
    out.kind = MessageOutcome::Kind::run;
    out.task = std::move(task);
    return out;
  }
};

MessageOutcome answer_too_long_message(std::optional<uint64_t> id, std::size_t bound) {
  const std::string reason = "the line is longer than " + std::to_string(bound) + " bytes";
  return id ? MessageReader::said_error_answer(*id, reason) : MessageReader::unreadable_without_id(reason);
}

namespace {
constexpr bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The longest text of an `id` key, each of its letters escaped, and the
// longest number that can be an unsigned 64-bit id.
constexpr std::size_t kLongestIdKey = 12;
constexpr std::size_t kLongestId = 20;
constexpr std::size_t kKeptNesting = 1 << 16;
}  // namespace

void MessageIdScan::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (at_ == At::broken) return;
    step(c);
    ++offset_;
  }
}

void MessageIdScan::step(char c) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  switch (at_) {
    case At::start:
      if (mark_ == offset_ && mark_ < kByteOrderMark.size() && c == kByteOrderMark[mark_]) {
        ++mark_;
        return;
      }
      if (mark_ > 0 && mark_ < kByteOrderMark.size()) {
        at_ = At::broken;  // a byte order mark cut short
      } else if (c == '{') {
        at_ = At::key_or_end;
      } else if (!json_space(c)) {
        at_ = At::broken;
      }
      return;
    case At::key_or_end:
    case At::key:
      if (json_space(c)) return;
      if (c == '"') {
        at_ = At::in_key;
        key_.clear();
        key_too_long_ = false;
      } else if (c == '}' && at_ == At::key_or_end) {
        at_ = At::after;
      } else {
        at_ = At::broken;
      }
      return;
    case At::in_key:
      if (!escaped_ && c == '"') {
        is_id_ = false;
        if (!key_too_long_) {
          // The reader keeps a view of its text: the quoted key lives as long.
          const std::string quoted = "\"" + key_ + "\"";
          codec::JsonText src(quoted, codec::client_text_options());
          std::string scratch;
          auto key = src.read_string(scratch);
          is_id_ = key && *key == "id";
        }
        at_ = At::colon;
        return;
      }
      escaped_ = !escaped_ && c == '\\';
      if (key_.size() < kLongestIdKey) key_.push_back(c);
      else key_too_long_ = true;
      return;
    case At::colon:
      if (json_space(c)) return;
      at_ = c == ':' ? At::value : At::broken;
      return;
    case At::value:
      if (json_space(c)) return;
      if (is_id_) id_.reset();  // the last `id` is the one that counts
      if (c == '"') {
        at_ = At::in_string;
      } else if (c == '{' || c == '[') {
        at_ = At::in_nested;
        depth_ = 1;
        opened_.assign(1, c == '{');
        in_nested_string_ = false;
      } else if (c == ',' || c == '}' || c == ']' || c == ':') {
        at_ = At::broken;
      } else {
        at_ = At::in_scalar;
        scalar_.assign(1, c);
        scalar_too_long_ = false;
      }
      return;
    case At::in_string:
      if (!escaped_ && c == '"') at_ = At::comma_or_end;
      escaped_ = !escaped_ && c == '\\';
      return;
    case At::in_scalar:
      if (json_space(c) || c == ',' || c == '}') {
        end_scalar();
        at_ = At::comma_or_end;
        step(c);
        return;
      }
      if (scalar_.size() < kLongestId) scalar_.push_back(c);
      else scalar_too_long_ = true;
      return;
    case At::in_nested:
      if (in_nested_string_) {
        if (!escaped_ && c == '"') in_nested_string_ = false;
        escaped_ = !escaped_ && c == '\\';
        return;
      }
      if (c == '"') {
        in_nested_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
        if (opened_.size() < kKeptNesting) opened_.push_back(c == '{');
      } else if (c == '}' || c == ']') {
        if (depth_ <= opened_.size()) {
          if (opened_.back() != (c == '}')) {
            at_ = At::broken;
            return;
          }
          opened_.pop_back();
        }
        if (--depth_ == 0) at_ = At::comma_or_end;
      }
      return;
    case At::comma_or_end:
      if (json_space(c)) return;
      if (c == ',') at_ = At::key;
      else if (c == '}') at_ = At::after;
      else at_ = At::broken;
      return;
    case At::after:
      if (!json_space(c)) at_ = At::broken;
      return;
    case At::broken:
      return;
  }
}

void MessageIdScan::end_scalar() {
  if (!is_id_ || scalar_too_long_) return;
  codec::JsonText src(scalar_, codec::client_text_options());
  auto number = src.read_number();
  if (number && src.finish() && number->type == codec::Number::Type::Unsigned) id_ = number->u;
}

std::optional<uint64_t> MessageIdScan::finish() { return at_ == At::after ? id_ : std::nullopt; }

MessageOutcome read_rpc_message(const std::shared_ptr<ServerState>& server, const std::shared_ptr<ClientState>& client,
                                std::string_view text) {
  return MessageReader::read(server, client, text);
}

RequestTask::~RequestTask() {
  order_.reset();  // an unrun request lets the next one of its key go
  if (counted_) server_->requests.finished();
}

void RequestTask::when_runnable(std::function<void()> go) {
  if (order_) {
    order_->when_previous_done(std::move(go));
  } else {
    go();
  }
}

std::optional<std::string> RequestTask::run() {
  if (ready_line_) return ready_line_;
  if (order_) order_->wait_previous();
  MethodOutcome outcome = entry_->run(MethodCall{.method = method_,
                                                 .params = *params_,
                                                 .params_text = params_text_,
                                                 .deep_values = deep_values_,
                                                 .has_id = id_.has_value(),
                                                 .server = server_,
                                                 .client = *client_,
                                                 .cancel = cancel_.get_token()});
  if (order_) order_->release();
  if (!id_) return std::nullopt;
  {
    // Remove only this request's own entry: a later request may reuse the id.
    std::lock_guard lock(client_->inflight_mutex);
    auto it = client_->inflight.find(*id_);
    if (it != client_->inflight.end() && it->second == cancel_) client_->inflight.erase(it);
  }
  return write_rpc_response(*id_, std::move(outcome));
}

}  // namespace wendro::server
