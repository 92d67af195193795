#pragma once
// A loopback decisions service for tests of the decision-question client and
// the layers above it. It speaks the common decisions wire format: every POST
// (any path) is recorded and, unless a reply was queued, answered with one
// typed answer per question of the request.
//
//   DecisionsFake fake;                      // listens on 127.0.0.1, a free port
//   setenv("OLLAMA_EVALUATION_API_URL", fake.endpoint("/v1/systemone").c_str(), 1);
//   fake.push({.delay = 3s});                // 1st request: the default answer, 3 s late
//   fake.push({.status = 429, .body = R"({"error":{"message":"slow down"}})"});  // 2nd
//   ... then fake.requests() / fake.request_count()
//
// - `push` queues one reply per request, in arrival order; once the queue is
//   empty every request gets the default reply (`set_default_delay` delays it).
// - A reply with an empty body answers in the common format: for each id of
//   the request's "questions" (or "input"/"questions"), by its "type":
//   noul -> {"type":"noul","noul":0.9}; choice -> the first option, confidence
//   0.9 (or `set_confidences`' value for the question id; none: a refusal);
//   score -> the last level, with "legend" {"0": level 0, ...}; box ->
//   {"box":{0,0,1,1}}, confidence 0.9. "model" repeats the request's model and
//   "usage" is `set_usage` (default 1000 input, 20 output tokens).
// - A delay is a wait inside the server before the reply is written; it ends
//   early only when the fake is destroyed, so a client that gives up (a
//   cancelled or timed-out request) is not held back by it.
// - Multipart bodies are recorded as their parts (in order); `json` is the
//   body, or the "request" part of a form.
// Include only in test sources: it pulls in cpp-httplib.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_fake.hpp"

namespace wendro::testing {

struct DecisionsReply {
  int status = 200;
  std::string body;  // empty: the default common-format answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::string content_type = "application/json";
};

struct FormPartSeen {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct DecisionsRequest {
  std::string path;
  httplib::Headers headers;
  std::string body;              // raw bytes as received (empty for a form: see `parts`)
  nlohmann::json json;           // the JSON request (null when it did not parse)
  std::vector<FormPartSeen> parts;  // multipart bodies only, in order
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class DecisionsFake {
 public:
  DecisionsFake() {
    http_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) { handle(req, res, reader); });
    // One request per connection: a pooled client connection would keep
    // the server waiting for its keep-alive time when the fake stops.
    http_.server().set_keep_alive_max_count(1);
    http_.start();
  }
  ~DecisionsFake() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    http_.stop();
  }
  DecisionsFake(const DecisionsFake&) = delete;
  DecisionsFake& operator=(const DecisionsFake&) = delete;

  std::string url() const { return http_.url(); }
  std::string endpoint(const std::string& path) const { return http_.url() + path; }

  void push(DecisionsReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
  }
  void set_default_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    default_delay_ = delay;
  }
  // The probability each yes-or-no question id is answered with in default
  // replies; none answers that question with a refusal.
  void set_confidences(std::function<std::optional<double>(const std::string& id)> confidence) {
    std::lock_guard lock(mutex_);
    confidence_ = std::move(confidence);
  }
  void set_usage(uint64_t input_tokens, uint64_t output_tokens) {
    std::lock_guard lock(mutex_);
    usage_ = {input_tokens, output_tokens};
  }

  std::vector<DecisionsRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Replies whose delay ran out and which were handed to the connection.
  size_t replies_written() const { return written_.load(); }

  // The default answer to a request body in the common format.
  static nlohmann::json common_answer(const nlohmann::json& request, uint64_t input_tokens = 1000,
                                      uint64_t output_tokens = 20) {
    nlohmann::json answers = nlohmann::json::object();
    const nlohmann::json* questions = nullptr;
    if (request.is_object() && request.contains("questions")) questions = &request["questions"];
    else if (request.is_object() && request.contains("input") && request["input"].is_object())
      questions = &request["input"]["questions"];
    if (questions != nullptr && questions->is_object()) {
      for (const auto& [id, q] : questions->items()) answers[id] = answer_for(q);
    }
    nlohmann::json model = request.is_object() && request.contains("model") ? request["model"] : nlohmann::json("fake");
    return {{"model", model},
            {"answers", answers},
            {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
  }

 private:
  static nlohmann::json answer_for(const nlohmann::json& q) {
    std::string type = q.value("type", "");
    if (type == "noul") return {{"type", "noul"}, {"noul", 0.9}};
    if (type == "choice") {
      std::string first;
      nlohmann::json probabilities = nlohmann::json::object();
      if (q.contains("criteria") && q["criteria"].is_object())
        for (const auto& [option, d] : q["criteria"].items()) {
          if (first.empty()) first = option;
          probabilities[option] = option == first ? 0.9 : 0.1;
        }
      return {{"type", "choice"}, {"choice", first}, {"probabilities", probabilities}, {"confidence", 0.9}};
    }
    if (type == "score") {
      nlohmann::json legend = nlohmann::json::object();
      nlohmann::json probabilities = nlohmann::json::object();
      size_t n = q.contains("criteria") && q["criteria"].is_array() ? q["criteria"].size() : 0;
      for (size_t i = 0; i < n; ++i) {
        legend[std::to_string(i)] = q["criteria"][i];
        probabilities[std::to_string(i)] = i + 1 == n ? 0.9 : 0.1 / static_cast<double>(n - 1);
      }
      return {{"type", "score"},
              {"score", n == 0 ? 0 : n - 1},
              {"legend", legend},
              {"probabilities", probabilities},
              {"confidence", 0.9}};
    }
    if (type == "box")
      return {{"type", "box"}, {"box", {{"left", 0}, {"top", 0}, {"right", 1}, {"bottom", 1}}}, {"confidence", 0.9}};
    return {{"type", "refusal"}};
  }

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    DecisionsRequest seen;
    seen.path = req.path;
    seen.headers = req.headers;
    std::string json_text;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            seen.parts.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&](const char* data, size_t length) {
            seen.parts.back().content.append(data, length);
            return true;
          });
      for (const auto& part : seen.parts)
        if (part.name == "request") json_text = part.content;
    } else {
      reader([&](const char* data, size_t length) {
        seen.body.append(data, length);
        return true;
      });
      json_text = seen.body;
    }
    seen.json = nlohmann::json::parse(json_text, nullptr, false);
    if (seen.json.is_discarded()) seen.json = nullptr;

    DecisionsReply reply;
    std::pair<uint64_t, uint64_t> usage;
    std::function<std::optional<double>(const std::string&)> confidence;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else {
        reply.delay = default_delay_;
      }
      usage = usage_;
      confidence = confidence_;
    }
    if (reply.body.empty() && reply.status == 200) {
      nlohmann::json answer = common_answer(seen.json, usage.first, usage.second);
      if (confidence)
        for (auto& [id, item] : answer["answers"].items()) {
          if (item.value("type", "") != "noul") continue;
          const std::optional<double> p = confidence(id);
          item = p ? nlohmann::json{{"type", "noul"}, {"noul", *p}} : nlohmann::json{{"type", "refusal"}};
        }
      reply.body = answer.dump();
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, reply.delay, [this] { return closing_; })) return;
    }
    res.status = reply.status;
    // Closing each connection keeps the fake's shutdown from waiting out a
    // client's idle keep-alive connection.
    res.set_header("Connection", "close");
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type);
    ++written_;
  }

  HttpFake http_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  std::deque<DecisionsReply> queue_;
  std::chrono::milliseconds default_delay_{0};
  std::pair<uint64_t, uint64_t> usage_{1000, 20};
  std::function<std::optional<double>(const std::string&)> confidence_;
  std::vector<DecisionsRequest> requests_;
  std::atomic<size_t> written_{0};
};

}  // namespace wendro::testing
