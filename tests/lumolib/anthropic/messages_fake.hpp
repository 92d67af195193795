#pragma once
// A loopback stand-in for Anthropic's Messages API and Models API. Messages
// answers come from a queue; a request that asks for a stream gets the
// answer as the Messages event stream, otherwise as one JSON body.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fake.hpp"

namespace lumolib::llm::testing {

using nlohmann::json;

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  httplib::Headers headers;
};

// A Messages answer with one text block (none when `text` is empty).
inline json messages_answer(const std::string& text, const std::string& stop_reason = "end_turn",
                            json usage = {{"input_tokens", 10}, {"output_tokens", 5}},
                            const std::string& id = "msg_1") {
  json content = json::array();
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  return {{"id", id},       {"type", "message"},         {"role", "assistant"}, {"model", "m"},
          {"content", content}, {"stop_reason", stop_reason}, {"usage", usage}};
}

// The same answer as the Messages event stream.
inline std::string messages_event_stream(const json& answer) {
  std::string out;
  auto event = [&](const std::string& name, const json& data) {
    out += "event: " + name + "\ndata: " + data.dump() + "\n\n";
  };
  json start = answer;
  start["content"] = json::array();
  start["stop_reason"] = nullptr;
  event("message_start", {{"type", "message_start"}, {"message", start}});
  size_t index = 0;
  for (const json& block : answer["content"]) {
    json opened = block;
    json delta;
    if (block["type"] == "text") {
      opened["text"] = "";
      delta = {{"type", "text_delta"}, {"text", block["text"]}};
    } else if (block["type"] == "thinking") {
      opened["thinking"] = "";
      delta = {{"type", "thinking_delta"}, {"thinking", block["thinking"]}};
    } else if (block["type"] == "tool_use") {
      opened["input"] = json::object();
      delta = {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}};
    }
    event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", opened}});
    if (!delta.is_null())
      event("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  event("message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", answer["stop_reason"]}}},
                          {"usage", {{"output_tokens", answer["usage"]["output_tokens"]}}}});
  event("message_stop", {{"type", "message_stop"}});
  return out;
}

class MessagesFake {
 public:
  MessagesFake() {
    fake_.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        posts_.push_back({req.method, req.path, req.body, req.headers});
      }
      ScriptedAnswer answer = next();
      for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      res.status = answer.status;
      json request = json::parse(req.body, nullptr, false);
      bool stream = request.is_object() && request.value("stream", false) == true;
      if (answer.status == 200 && stream)
        res.set_content(messages_event_stream(json::parse(answer.body)), "text/event-stream");
      else
        res.set_content(answer.body, "application/json");
    });
    fake_.server().Get(R"(/v1/models/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(models_delay);
      std::lock_guard lock(mutex_);
      if (!models_.empty()) {
        last_model_ = models_.front();
        models_.pop_front();
      }
      const ScriptedAnswer& answer = last_model_;
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    });
    // One request per connection: pooled client connections would otherwise
    // hold the fake's stop until its keep-alive wait ends.
    fake_.server().set_keep_alive_max_count(1);
    fake_.start();
  }

  // Queues answers for the Messages endpoint; with none queued it says "ok".
  void answer(const json& body, int status = 200, httplib::Headers headers = {}) {
    std::lock_guard lock(mutex_);
    answers_.push_back({status, body.dump(), std::move(headers)});
  }
  void answer_text(int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_.push_back({status, std::move(body), {}});
  }
  // Models API answers in order; the last one served repeats.
  void models_answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    models_.push_back({status, std::move(body), {}});
  }

  std::string messages_url() const { return fake_.url() + "/v1/messages"; }
  std::string models_url() const { return fake_.url() + "/v1/models"; }

  std::vector<wendro::testing::RecordedRequest> requests(const std::string& method) const {
    std::vector<wendro::testing::RecordedRequest> out;
    for (auto& request : fake_.requests())
      if (request.method == method) out.push_back(request);
    return out;
  }
  // Messages requests with their bodies, in order.
  std::vector<wendro::testing::RecordedRequest> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  json body(size_t i) const { return json::parse(posts().at(i).body); }

  std::chrono::milliseconds models_delay{0};

 private:
  ScriptedAnswer next() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return {200, messages_answer("ok").dump(), {}};
    ScriptedAnswer answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
  std::deque<ScriptedAnswer> models_;
  std::vector<wendro::testing::RecordedRequest> posts_;
  ScriptedAnswer last_model_{200, R"({"id":"m"})", {}};
  wendro::testing::HttpFake fake_;  // stops first, before the queues go
};

}  // namespace lumolib::llm::testing
