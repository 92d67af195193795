#include "wendro/mcp/server.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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
// dropped with a note on standard error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line end; none at the end of the input.
  std::optional<std::string> next() {
    for (;;) {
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
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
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

// The writer: one thread writes every line, so lines never interleave.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~Writer() { close(); }
  void send(const nlohmann::json& message) { queue_.push(to_line(message)); }
  void close() {
    if (thread_.joinable()) {
      queue_.close();
      thread_.join();
    }
  }
  bool failed() const { return failed_; }

 private:
  void loop() {
    while (auto line = queue_.pop()) {
      if (failed_) continue;
      line->push_back('\n');
      if (!files::write_all(fd_, *line)) failed_ = true;
    }
  }
  int fd_;
  server::OutputQueue queue_;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

bool valid_id(const nlohmann::json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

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
  LineReader reader(in_fd);
  // Shared with the request threads, which may still be unwinding when the
  // last of them has reported its end.
  auto writer_ptr = std::make_shared<Writer>(out_fd);
  auto in_flight_ptr = std::make_shared<InFlight>();
  Writer& writer = *writer_ptr;
  InFlight& in_flight = *in_flight_ptr;
  nlohmann::json client_params = nlohmann::json::object();
  bool initialized = false;

  auto handle = [&](const std::string& line) -> Status {
    if (utf8::is_blank(line)) return {};
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      if (!initialized) return fail("the first message is not JSON");
      writer.send(rpc_error_json(nullptr, -32700, "Parse error"));
      return {};
    }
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
      writer.send(rpc_result_json(message["id"], std::move(info)));
      initialized = true;
      return {};
    }
    if (!is_request) {
      if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId"))
        in_flight.cancel(params["requestId"].dump());
      return {};
    }
    nlohmann::json id = message["id"];
    const std::string key = id.dump();
    RequestContext context{client_params, params.is_object() ? params : nlohmann::json::object(),
                           in_flight.add(key)};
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

  for (;;) {
    auto line = reader.next();
    if (!line) break;
    if (auto bad = utf8::find_invalid(*line)) {
      if (!initialized) return fail(*bad);
      writer.send(rpc_error_json(nullptr, -32700, "Parse error"));
      continue;
    }
    if (auto s = handle(*line); !s) {
      in_flight.wait_idle();
      writer.close();
      return fail(std::move(s.error()).context("the MCP server did not start"));
    }
  }
  in_flight.wait_idle();
  writer.close();
  if (!initialized)
    return fail(Error("the input ended before the client's initialize request").context("the MCP server did not start"));
  return {};
}

Status run_mcp_server() {
  auto loaded = config::load_config();
  if (!loaded) return fail(std::move(loaded.error()));
  config::install_config(*loaded);
  switch (loaded->log_level) {
    case config::LogLevel::none: log::set_level(log::Level::none); break;
    case config::LogLevel::info: log::set_level(log::Level::info); break;
    case config::LogLevel::debug: log::set_level(log::Level::debug); break;
  }
  std::error_code ec;
  auto workdir = std::filesystem::current_path(ec);
  if (ec) return fail(Error(ec.message()).context("read the current folder"));
  McpServer server{workdir};
  return serve_mcp(server, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace wendro::mcp
