#pragma once
// A loopback HTTP server whose answers are scripted per path: each request
// to a path takes the next reply queued for it (the last one repeats once
// the queue runs out; a path without replies answers 404). Every request is
// recorded with its method, path, query, headers and body.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_fake.hpp"

namespace wendro::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ScriptedRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw query, without "?"
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class ScriptedHttp {
 public:
  ScriptedHttp() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      ScriptedReply reply;
      {
        std::lock_guard lock(mutex_);
        log_.push_back({req.method, req.path, req.target.find('?') == std::string::npos
                                                  ? std::string()
                                                  : req.target.substr(req.target.find('?') + 1),
                        req.body, req.headers});
        auto& queue = replies_[req.path];
        if (queue.empty()) {
          reply.status = 404;
          reply.body = "not found";
        } else {
          reply = queue.front();
          if (queue.size() > 1) queue.pop_front();
        }
      }
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name, value);
      res.set_content(reply.body, reply.content_type);
    };
    // One request per connection, so that stopping never waits on an idle one.
    fake_.server().set_keep_alive_max_count(1);
    fake_.server().Get(".*", handle);
    fake_.server().Post(".*", handle);
    fake_.start();
  }

  // Queues a reply for a path.
  ScriptedHttp& on(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path].push_back(std::move(reply));
    return *this;
  }
  // Drops the replies of a path.
  void clear(const std::string& path) {
    std::lock_guard lock(mutex_);
    replies_.erase(path);
  }

  std::string url() const { return fake_.url(); }

  std::vector<ScriptedRequest> requests(const std::string& path = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<ScriptedRequest> out;
    for (const auto& r : log_)
      if (path.empty() || r.path == path) out.push_back(r);
    return out;
  }

 private:
  HttpFake fake_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedReply>> replies_;
  std::vector<ScriptedRequest> log_;
};

}  // namespace wendro::testing
