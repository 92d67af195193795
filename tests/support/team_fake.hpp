#pragma once
// A loopback team server for tests: it records every request (method, path,
// query, headers, body) and answers from a script of statuses and bodies per
// method and path. Include only in test sources: it pulls in cpp-httplib.
#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_fake.hpp"

namespace wendro::testing {

struct TeamRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded
  std::string query;  // the text after '?', as sent
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct TeamAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

class TeamFake {
 public:
  TeamFake() { start(); }
  ~TeamFake() { stop(); }
  TeamFake(const TeamFake&) = delete;
  TeamFake& operator=(const TeamFake&) = delete;

  // The answers for `method path` (the path as sent), replacing earlier ones,
  // used in turn; the last one stays for every later request. A route without
  // answers gets 404 with an `ApiError` body.
  void answer(const std::string& method, const std::string& path, std::vector<TeamAnswer> answers) {
    std::lock_guard lock(mutex_);
    script_[method + " " + path] = std::deque<TeamAnswer>(answers.begin(), answers.end());
  }
  void answer(const std::string& method, const std::string& path, TeamAnswer one) {
    answer(method, path, std::vector<TeamAnswer>{std::move(one)});
  }

  std::vector<TeamRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Waits until `n` requests have come, at most `limit`.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count() >= n;
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void start() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      TeamAnswer reply;
      {
        std::lock_guard lock(mutex_);
        const std::size_t mark = req.target.find('?');
        TeamRequest seen{req.method, req.target.substr(0, mark),
                         mark == std::string::npos ? std::string() : req.target.substr(mark + 1), req.body,
                         req.headers};
        requests_.push_back(seen);
        auto found = script_.find(seen.method + " " + seen.path);
        if (found == script_.end() || found->second.empty()) {
          reply = {404, R"({"error":"no such route"})"};
        } else {
          reply = found->second.front();
          if (found->second.size() > 1) found->second.pop_front();
        }
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type.c_str());
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Delete(".*", handle);
    prime_http_library();
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<TeamRequest> requests_;
  std::map<std::string, std::deque<TeamAnswer>> script_;
};

}  // namespace wendro::testing
