#include "wendro/mcp/server.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "wendro/codec/codec.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/mcp/tools.hpp"
#include "wendro/server/sync.hpp"

namespace wendro::mcp {

namespace {

constexpr std::size_t kMaxLineBytes = 33554432;

nlohmann::json rpc_error_json(const nlohmann::json& id, int code, const std::string& message) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

nlohmann::json rpc_result_json(const nlohmann::json& id, nlohmann::json result) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string to_line(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads standard input line by line; a line longer than the limit is
// dropped with a note on standard error. A raised stop flag ends the input.
class LineReader {
 public:
  LineReader(int fd, const server::StopFlag& stop) : fd_(fd), stop_(stop) {}

  // The next line without its line end; none at the end of the input.
  std::optional<std::string> next() {
    for (;;) {
      if (stop_.raised()) return std::nullopt;
      auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (discarding_) {
          discarding_ = false;
          continue;
        }
        return line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxLineBytes) {
        log::failure("ignoring a message longer than " + std::to_string(kMaxLineBytes) + " bytes");
        buffer_.clear();
        scanned_ = 0;
        discarding_ = true;
      }
      pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (watched[1].revents != 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (buffer_.empty() || discarding_) return std::nullopt;
        std::string last = std::move(buffer_);
        buffer_.clear();
        return last;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  const server::StopFlag& stop_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool discarding_ = false;
};

// The requests in flight: their cancel signals, and a wait for all to end.
class InFlight {
 public:
  std::stop_token add(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++running_;
    return sources_[key].get_token();
  }
  void finish(const std::string& key) {
    std::lock_guard lock(mutex_);
    sources_.erase(key);
    if (--running_ == 0) idle_.notify_all();
  }
  void cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = sources_.find(key); it != sources_.end()) it->second.request_stop();
  }
  void cancel_all() {
    std::lock_guard lock(mutex_);
    for (auto& [key, source] : sources_) source.request_stop();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, std::stop_source> sources_;
  std::size_t running_ = 0;
};

// The writer: one thread writes every line, so lines never interleave. The
// first failed write is kept, raises the stop flag and drops every later line.
class Writer {
 public:
  Writer(int fd, server::StopFlag& stop) : fd_(fd), stop_(stop), thread_([this] { loop(); }) {}
  ~Writer() { close(); }
  void send(const nlohmann::json& message) { push(to_line(message)); }
  // Sends the message and waits until it is written; the failure when it was not.
  Status send_and_wait(const nlohmann::json& message) {
    const std::uint64_t mine = push(to_line(message));
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return done_ >= mine || failure_; });
    if (failure_) return fail(*failure_);
    return {};
  }
  void close() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    queued_.notify_all();
    thread_.join();
  }
  std::optional<Error> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // Whether the output is known to be lost: a write failed, or the reader of
  // a pipe is gone or the descriptor closed, which a look without waiting
  // shows before anything more is written. Kept as a failed write.
  bool lost() {
    std::lock_guard lock(mutex_);
    if (failure_) return true;
    pollfd out{fd_, POLLOUT, 0};
    if (::poll(&out, 1, 0) <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return false;
    failure_ = Error(errno_text((out.revents & POLLNVAL) ? EBADF : EPIPE)).context("could not write to standard output");
    stop_.raise();
    return true;
  }

 private:
  std::uint64_t push(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    queued_.notify_one();
    return ++pushed_;
  }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return closed_ || !lines_.empty(); });
      if (lines_.empty()) return;
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (!failure_) {
        lock.unlock();
        Status written = files::write_all(fd_, line);
        lock.lock();
        if (!written) {
          failure_ = Error(written.error().to_string()).context("could not write to standard output");
          stop_.raise();
        }
      }
      ++done_;
      written_.notify_all();
    }
  }
  int fd_;
  server::StopFlag& stop_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  std::deque<std::string> lines_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;
  bool closed_ = false;
  std::optional<Error> failure_;
  std::thread thread_;
};

// The text of a tools/call request's `params.arguments` as the line holds
// it (of each key the last, as the parsed message keeps it), so the tool reads
// its parameters from the text and a repeated argument is seen. The line has
// read as JSON already.
std::optional<std::string> tool_arguments_text(std::string_view line) {
  codec::JsonText src(line, codec::client_text_options());
  std::optional<std::string> found;
  std::string scratch;
  std::string_view key;
  auto skip = [&] { return static_cast<bool>(src.skip_value()); };
  if (!src.begin_object()) return std::nullopt;
  for (;;) {
    auto more = src.next_key(scratch, key);
    if (!more || !*more) break;
    if (key != "params") {
      if (!skip()) return std::nullopt;
      continue;
    }
    found.reset();
    auto kind = src.peek();
    if (!kind) return std::nullopt;
    if (*kind != codec::Kind::Object) {
      if (!skip()) return std::nullopt;
      continue;
    }
    if (!src.begin_object()) return std::nullopt;
    for (;;) {
      auto inner = src.next_key(scratch, key);
      if (!inner || !*inner) break;
      const bool arguments = key == "arguments";
      if (arguments && !src.peek()) return std::nullopt;
      const std::size_t begin = src.offset();
      if (!skip()) return std::nullopt;
      if (arguments) found = std::string(line.substr(begin, src.offset() - begin));
    }
    if (!src.end_object()) return std::nullopt;
  }
  return found;
}

bool valid_id(const nlohmann::json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// The `id` of a line that is JSON but refused for what reading it would
// cost: its last top-level `id`, when that is a usable one.
std::optional<nlohmann::json> refused_line_id(std::string_view line) {
  codec::JsonText src(line, codec::client_text_options());
  std::optional<nlohmann::json> id;
  std::string scratch;
  std::string_view key;
  if (!src.begin_object()) return std::nullopt;
  for (;;) {
    auto more = src.next_key(scratch, key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (key != "id") {
      if (!src.skip_value()) return std::nullopt;
      continue;
    }
    auto kind = src.peek();
    if (!kind) return std::nullopt;
    id.reset();
    if (*kind == codec::Kind::Array || *kind == codec::Kind::Object) {
      if (!src.skip_value()) return std::nullopt;
      continue;
    }
    auto value = src.read_generic();
    if (!value) return std::nullopt;
    if (valid_id(value->get())) id = std::move(value->get_mut());
  }
  return id;
}

}  // namespace

std::string negotiate_protocol_version(const nlohmann::json& requested) {
  if (requested.is_string()) {
    const std::string& asked = requested.get_ref<const std::string&>();
    for (int i = 0; i < 4; ++i)
      if (asked == kProtocolVersions[i]) return asked;
  }
  return kProtocolVersions[3];
}

Status serve_mcp(const McpServer& server, int in_fd, int out_fd) {
  // Raised when standard output fails: serving stops, the input is left.
  server::StopFlag output_failed;
  LineReader reader(in_fd, output_failed);
  // Shared with the request threads, which may still be unwinding when the
  // last of them has reported its end.
  auto writer_ptr = std::make_shared<Writer>(out_fd, output_failed);
  auto in_flight_ptr = std::make_shared<InFlight>();
  Writer& writer = *writer_ptr;
  InFlight& in_flight = *in_flight_ptr;
  nlohmann::json client_params = nlohmann::json::object();
  bool initialized = false;

  auto handle = [&](const std::string& line) -> Status {
    if (utf8::is_blank(line)) return {};
    // Read as the hook server reads a message: what nests too deep is left
    // out (a tool reads its arguments from the line itself, and refuses
    // them when they nest too deep for it).
    auto parsed = codec::read_client_json(line);
    if (!parsed) {
      if (!initialized) return fail(std::move(parsed.error()).context("the first message is not JSON"));
      const std::string reason = parsed.error().to_string();
      // JSON that would cost too much to keep is answered for its id.
      if (codec::is_too_many_deep_values(reason)) {
        if (auto id = refused_line_id(line)) {
          log::failure("wendro: request " + id->dump() + " is answered with an error: " + reason);
          writer.send(rpc_error_json(*id, -32600, "Invalid Request: " + reason));
          return {};
        }
      }
      writer.send(rpc_error_json(nullptr, -32700, "Parse error: " + reason));
      return {};
    }
    nlohmann::json message = std::move(parsed->get_mut());
    if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
      if (!initialized) return fail("the first message is not an initialize request");
      if (message.is_object() && (message.contains("result") || message.contains("error"))) return {};
      writer.send(rpc_error_json(message.is_object() && message.contains("id") ? message["id"] : nlohmann::json(),
                                 -32600, "Invalid Request"));
      return {};
    }
    const std::string method = message["method"];
    const bool is_request = message.contains("id");
    nlohmann::json params = message.contains("params") ? message["params"] : nlohmann::json::object();
    if (is_request && !valid_id(message["id"])) {
      writer.send(rpc_error_json(nullptr, -32600, "Invalid Request"));
      return {};
    }
    if (!initialized) {
      if (method != "initialize" || !is_request)
        return fail(fmt::format("expected an initialize request, got `{}`", method));
      client_params = params.is_object() ? params : nlohmann::json::object();
      nlohmann::json info = build_server_info();
      info["protocolVersion"] = negotiate_protocol_version(client_params.value("protocolVersion", nlohmann::json()));
      if (auto sent = writer.send_and_wait(rpc_result_json(message["id"], std::move(info))); !sent) return sent;
      initialized = true;
      return {};
    }
    if (!is_request) {
      if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId"))
        in_flight.cancel(params["requestId"].dump());
      return {};
    }
    // No request starts once the answers cannot reach the client: serving
    // stops at the next line.
    if (writer.lost()) return {};
    nlohmann::json id = message["id"];
    const std::string key = id.dump();
    RequestContext context{client_params, params.is_object() ? params : nlohmann::json::object(),
                           in_flight.add(key)};
    if (method == "tools/call") context.arguments_text = tool_arguments_text(line);
    // Every request runs on its own thread; answers go out as they are ready.
    std::thread([&server, writer_ptr, in_flight_ptr, method, id, key, context = std::move(context)] {
      RpcOutcome outcome = dispatch_mcp_request(server, method, context);
      // A cancelled request gets no answer.
      if (!context.cancelled.stop_requested()) {
        if (outcome)
          writer_ptr->send(rpc_result_json(id, std::move(*outcome)));
        else
          writer_ptr->send(rpc_error_json(id, outcome.error().code, outcome.error().message));
      }
      in_flight_ptr->finish(key);
    }).detach();
    return {};
  };

  // Ends serving: the requests still running are cancelled when the output
  // failed, and waited for. Once the handshake is done, an output that is
  // gone ends the connection as the input's end does: successfully, with the
  // reason on standard error.
  auto end = [&](std::optional<Error> error) -> Status {
    if (writer.failure()) in_flight.cancel_all();
    in_flight.wait_idle();
    writer.close();
    if (!error && initialized) {
      if (auto lost = writer.failure()) log::failure("the MCP server ended: " + lost->to_string());
      return {};
    }
    if (!error) error = writer.failure();
    if (!error) error = Error("the input ended before the client's initialize request");
    return fail(std::move(*error).context(initialized ? "the MCP server stopped" : "the MCP server did not start"));
  };
  for (;;) {
    auto line = reader.next();
    if (!line) break;
    if (auto bad = utf8::find_invalid(*line)) {
      if (!initialized) return end(Error(*bad));
      writer.send(rpc_error_json(nullptr, -32700, "Parse error"));
      continue;
    }
    if (auto s = handle(*line); !s) return end(std::move(s.error()));
  }
  return end(std::nullopt);
}

Status run_mcp_server() {
  auto loaded = config::load_config();
  if (!loaded) return fail(std::move(loaded.error()).with_detail(StartRefused{}));
  config::install_config(*loaded);
  // It asks no model, so its start says nothing of the models.
  switch (loaded->log_level) {
    case config::LogLevel::none: log::set_level(log::Level::none); break;
    case config::LogLevel::info: log::set_level(log::Level::info); break;
    case config::LogLevel::debug: log::set_level(log::Level::debug); break;
  }
  // Its folders' places in the layers of an overlay that shows them are
  // taken now, and layers it cannot place are said at start.
  (void)config::own_folders();
  std::error_code ec;
  auto workdir = std::filesystem::current_path(ec);
  if (ec) return fail(Error(errno_text(ec.value())).with_detail(StartRefused{}));
  McpServer server{workdir};
  return serve_mcp(server, STDIN_FILENO, STDOUT_FILENO);
}

void answer_refused_start(const Error& refusal, int in_fd, int out_fd) {
  // A person at a terminal reads the reason on standard error.
  if (::isatty(in_fd)) return;
  // A client sends its initialize request as soon as it has started the
  // server; an initialize request is a few hundred bytes.
  constexpr std::size_t kFirstMessageLimit = 1 << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string input;
  char buffer[4096];
  while (input.find('\n') == std::string::npos && input.size() < kFirstMessageLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{in_fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return;
    const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the input ended: what came is the message
    input.append(buffer, static_cast<std::size_t>(n));
  }
  input.resize(std::min(input.find('\n'), input.size()));
  if (!input.empty() && input.back() == '\r') input.pop_back();
  auto parsed = codec::read_client_json(input);
  if (!parsed) return;
  const nlohmann::json& message = parsed->get();
  if (!message.is_object() || !message.contains("id") || !valid_id(message["id"]) ||
      message.value("method", nlohmann::json()) != "initialize")
    return;
  const std::string line =
      to_line(rpc_error_json(message["id"], kInternalError, "the MCP server did not start: " + refusal.to_string()));
  (void)files::write_all(out_fd, line + "\n");
}

}  // namespace wendro::mcp
