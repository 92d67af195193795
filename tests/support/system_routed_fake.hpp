#pragma once
// A loopback Messages vendor that answers each request by the first route
// whose text starts the request's system prompt, and every other request
// with a fixed default text. A route answers with a fixed text or with what a
// function makes of the request body. It keeps every request body it was sent.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/http_fake.hpp"

namespace wendro::testing {

class SystemRoutedFake {
 public:
  explicit SystemRoutedFake(std::string default_answer) : default_answer_(std::move(default_answer)) {
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      const std::string system = system_text(body);
      std::string text = default_answer_;
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
        for (const auto& [start, answer] : routes_)
          if (system.starts_with(start)) text = answer(body);
      }
      res.set_content(AnthropicFake::message({{{"type", "text"}, {"text", text}}}).dump(), "application/json");
    });
    http_.start();
  }
  void route(const std::string& start, std::string answer) {
    route(start, [answer = std::move(answer)](const nlohmann::json&) { return answer; });
  }
  void route(const std::string& start, std::function<std::string(const nlohmann::json& body)> answer) {
    std::lock_guard lock(mutex_);
    routes_[start] = std::move(answer);
  }
  // The bodies of the requests whose system prompt starts with `start`.
  std::vector<nlohmann::json> asked(const std::string& start) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& body : bodies_)
      if (system_text(body).starts_with(start)) out.push_back(body);
    return out;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return bodies_.size();
  }
  std::string url() const { return http_.url() + "/v1/messages"; }

 private:
  static std::string system_text(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("system")) return {};
    const nlohmann::json& system = body["system"];
    if (system.is_string()) return system.get<std::string>();
    return system.is_array() && !system.empty() ? system[0].value("text", "") : "";
  }
  const std::string default_answer_;
  mutable std::mutex mutex_;
  std::map<std::string, std::function<std::string(const nlohmann::json&)>> routes_;
  std::vector<nlohmann::json> bodies_;
  HttpFake http_;
};

}  // namespace wendro::testing
