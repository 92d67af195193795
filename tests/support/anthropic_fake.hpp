#pragma once
// A loopback server speaking the Anthropic Messages wire format: it answers
// POSTs to its messages path from a queue of replies, either as one JSON
// message or as the event stream a vendor sends for the same message
// (message_start, content blocks with their deltas, message_delta,
// message_stop). Every request is recorded. Include only in test sources.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http_fake.hpp"

namespace wendro::testing {

class AnthropicFake {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    httplib::Headers headers;
    // A wait before the reply is written; it ends early only when the fake
    // is destroyed, so a client that gives up is not held back by it.
    std::chrono::milliseconds delay{0};
  };

  // `extra_routes` may add further handlers (a models list, say) before the
  // server starts; with `tls` it serves https://.
  explicit AnthropicFake(std::string path = "/v1/messages",
                         const std::function<void(httplib::Server&)>& extra_routes = {},
                         const TlsFiles* tls = nullptr)
      : path_(std::move(path)), http_(tls) {
    last_ = plain(message({{{"type", "text"}, {"text", "ok"}}}));
    // One request per connection: a client never waits on a kept-alive one.
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post(path_, [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.method, req.path, req.body, req.headers});
        std::optional<Reply> routed;
        if (router_) {
          const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
          routed = router_(body);
        }
        if (routed) {
          reply = std::move(*routed);
        } else if (!replies_.empty()) {
          last_ = std::move(replies_.front());
          replies_.pop_front();
        }
        if (!routed) reply = last_;
      }
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        closed_.wait_for(lock, reply.delay, [this] { return closing_; });
      }
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name, value);
      res.set_content(reply.body, reply.content_type);
    });
    if (extra_routes) extra_routes(http_.server());
    http_.start();
  }
  ~AnthropicFake() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    closed_.notify_all();
    http_.stop();
  }
  AnthropicFake(const AnthropicFake&) = delete;
  AnthropicFake& operator=(const AnthropicFake&) = delete;

  // Replies in order; once they are used up the last one keeps answering
  // (a plain "ok" message before any is given).
  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }

  // Chooses the reply of a request by its body (its system text, say); a
  // router that answers none leaves the request to the queue.
  void route(std::function<std::optional<Reply>(const nlohmann::json& body)> router) {
    std::lock_guard lock(mutex_);
    router_ = std::move(router);
  }

  std::string url() const { return http_.url() + path_; }
  std::string base_url() const { return http_.url(); }
  // The requests to the messages path, bodies included.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  nlohmann::json body(size_t index) const { return nlohmann::json::parse(requests().at(index).body); }

  // A complete Messages answer.
  static nlohmann::json message(nlohmann::json content,
                                nlohmann::json usage = {{"input_tokens", 10}, {"output_tokens", 5}},
                                std::string stop_reason = "end_turn") {
    nlohmann::json out = {{"id", "msg_fake"},          {"type", "message"},  {"role", "assistant"},
                          {"model", "fake-model"},     {"content", content}, {"stop_reason", stop_reason},
                          {"stop_sequence", nullptr}};
    if (!usage.is_null()) out["usage"] = std::move(usage);
    return out;
  }

  static Reply plain(const nlohmann::json& message) { return {200, message.dump(), "application/json", {}}; }

  static Reply error(int status, std::string body, httplib::Headers headers = {}) {
    return {status, std::move(body), "application/json", std::move(headers)};
  }

  // The event stream of `message`: text and thinking arrive in two deltas
  // each, tool input as partial JSON, usage split between start and delta.
  static Reply stream(const nlohmann::json& message) {
    std::string out;
    auto event = [&](const std::string& name, const nlohmann::json& data) {
      out += "event: " + name + "\ndata: " + data.dump() + "\n\n";
    };
    nlohmann::json start = message;
    start["content"] = nlohmann::json::array();
    start["stop_reason"] = nullptr;
    nlohmann::json usage = message.value("usage", nlohmann::json::object());
    nlohmann::json output_usage = {{"output_tokens", usage.value("output_tokens", 0)}};
    if (usage.is_object()) {
      start["usage"] = usage;
      start["usage"]["output_tokens"] = 1;
    }
    event("message_start", {{"type", "message_start"}, {"message", start}});
    event("ping", {{"type", "ping"}});
    size_t index = 0;
    for (const auto& block : message["content"]) {
      std::string type = block.value("type", "");
      nlohmann::json opened = block;
      auto halves = [&](const std::string& key, const std::string& delta_type) {
        std::string text = block.value(key, "");
        opened[key] = "";
        event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", opened}});
        size_t half = text.size() / 2;
        for (const std::string& piece : {text.substr(0, half), text.substr(half)}) {
          event("content_block_delta",
                {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", delta_type}, {key, piece}}}});
        }
      };
      if (type == "text") {
        halves("text", "text_delta");
      } else if (type == "thinking") {
        halves("thinking", "thinking_delta");
      } else if (type == "tool_use") {
        opened["input"] = nlohmann::json::object();
        event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", opened}});
        event("content_block_delta", {{"type", "content_block_delta"},
                                      {"index", index},
                                      {"delta", {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}}}});
      } else {
        event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
      }
      event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
      ++index;
    }
    nlohmann::json delta = {{"type", "message_delta"},
                            {"delta", {{"stop_reason", message["stop_reason"]}, {"stop_sequence", nullptr}}}};
    if (usage.is_object() && !usage.empty()) delta["usage"] = output_usage;
    event("message_delta", delta);
    event("message_stop", {{"type", "message_stop"}});
    return {200, out, "text/event-stream", {}};
  }

 private:
  std::string path_;
  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::function<std::optional<Reply>(const nlohmann::json&)> router_;
  Reply last_;
  std::vector<RecordedRequest> requests_;
  std::condition_variable closed_;
  bool closing_ = false;
  HttpFake http_;  // last: stopped before the queue goes
};

}  // namespace wendro::testing
