#pragma once
// A loopback embedding vendor. It speaks one of three wire forms:
//   OpenAi  - POST {"input": [...] or "...", "model": ...} answered with
//             {"object":"list","data":[{"object":"embedding","embedding":[...],"index":i}],"model":...}
//             (OpenAI, OpenRouter, Jina, a local server and Voyage);
//   Gateway - the same request, answered with a bare array of numbers for a
//             string input and an array of arrays for a list;
//   Google  - POST {"content":{"parts":[{"text":...}]}} answered with
//             {"embedding":{"values":[...]}}.
// Every POST takes the next scripted reply (status, headers, body, delay);
// once the script has run out, or for a reply without a body, the fake
// answers in its wire form with a vector made from each text. GET routes
// answer fixed replies. Every request is recorded with the time it arrived.
// Include only in test sources: it pulls in cpp-httplib.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_fake.hpp"

namespace wendro::testing {

enum class EmbedDialect { OpenAi, Gateway, Google };

struct EmbedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the automatic answer
  std::chrono::milliseconds delay{0};  // before the answer head

  static EmbedReply with(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    EmbedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
  }
  static EmbedReply stall(std::chrono::milliseconds delay) {
    EmbedReply reply;
    reply.delay = delay;
    return reply;
  }
};

struct EmbedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // the bytes as received
  nlohmann::json json;  // null when the body is not JSON
  std::chrono::steady_clock::time_point received;
  int remote_port = 0;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    return std::nullopt;
  }
};

class EmbeddingFake {
 public:
  explicit EmbeddingFake(EmbedDialect dialect = EmbedDialect::OpenAi, std::size_t dimension = 3)
      : dialect_(dialect), dimension_(dimension) {
    // One request per connection: no idle connection keeps the server from stopping.
    server_.set_keep_alive_max_count(1);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    prime_http_library();
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EmbeddingFake() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  EmbeddingFake(const EmbeddingFake&) = delete;
  EmbeddingFake& operator=(const EmbeddingFake&) = delete;

  // The next POST's reply (in the order given).
  EmbeddingFake& then(EmbedReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
    return *this;
  }
  // The reply to every GET of `path`.
  void on_get(const std::string& path, EmbedReply reply) {
    std::lock_guard lock(mutex_);
    gets_[path] = std::move(reply);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<EmbedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  // The automatic vector of a text: `dimension` numbers made from its bytes.
  static std::vector<float> vector_for(std::string_view text, std::size_t dimension) {
    std::vector<float> out(dimension);
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    for (std::size_t i = 0; i < dimension; ++i) {
      h = h * 1103515245u + 12345u;
      out[i] = static_cast<float>(static_cast<int>((h >> 8) % 2001) - 1000) / 1000.0f;
    }
    return out;
  }

  // The answer the fake gives to `request` in its wire form.
  nlohmann::json automatic_answer(const nlohmann::json& request) const {
    using nlohmann::json;
    auto vector_json = [&](const std::string& text) { return json(vector_for(text, dimension_)); };
    if (dialect_ == EmbedDialect::Google) {
      std::string text;
      if (request.contains("content") && request["content"].contains("parts") && !request["content"]["parts"].empty())
        text = request["content"]["parts"][0].value("text", "");
      return json{{"embedding", {{"values", vector_json(text)}}}};
    }
    const json input = request.is_object() && request.contains("input") ? request["input"] : json();
    if (dialect_ == EmbedDialect::Gateway) {
      if (input.is_string()) return vector_json(input.get<std::string>());
      json out = json::array();
      for (const auto& text : input) out.push_back(text.is_string() ? vector_json(text.get<std::string>()) : json::array());
      return out;
    }
    json data = json::array();
    std::vector<std::string> texts;
    if (input.is_string()) texts.push_back(input.get<std::string>());
    else if (input.is_array())
      for (const auto& text : input) texts.push_back(text.is_string() ? text.get<std::string>() : std::string());
    for (std::size_t i = 0; i < texts.size(); ++i)
      data.push_back({{"object", "embedding"}, {"embedding", vector_json(texts[i])}, {"index", i}});
    return json{{"object", "list"}, {"data", data}, {"model", request.value("model", "")}};
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    EmbedRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.target = req.target;
    for (const auto& [name, value] : req.headers) seen.headers.emplace_back(name, value);
    seen.body = req.body;
    seen.json = nlohmann::json::parse(req.body, nullptr, false);
    if (seen.json.is_discarded()) seen.json = nullptr;
    seen.received = std::chrono::steady_clock::now();
    seen.remote_port = req.remote_port;

    EmbedReply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      if (req.method == "GET") {
        auto it = gets_.find(req.path);
        if (it == gets_.end()) {
          res.status = 404;
          return;
        }
        reply = it->second;
      } else if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, reply.delay, [this] { return stopping_; })) return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    std::string body = reply.body ? *reply.body : automatic_answer(seen.json).dump();
    res.set_content(body, "application/json");
  }

  EmbedDialect dialect_;
  std::size_t dimension_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<EmbedReply> script_;
  std::map<std::string, EmbedReply> gets_;
  std::vector<EmbedRequest> requests_;
};

}  // namespace wendro::testing
